// The small configuration readers and the local-address tests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxset/qxset.h"
#include "lib/qxsys/qxlocal.h"
#include "lib/qxu/qxsym.h"
#include "tests/lib/qxu/qxdir_fixture.h"

namespace {

using ReadersTest = TempInstallTest;

TEST_F(ReadersTest, ControlVersion) {
    std::filesystem::create_directories(path("state"));
    struct Case {
        const char* name;
        const char* text;  // null: no file
        mode_t mode;
        int result;
        uint32_t version;
    } cases[] = {
        {"missing", nullptr, 0644, 3, 0x20000000},
        {"read", "41000000\n", 0644, 1, 0x41000000},
        {"no number", "version\n", 0644, 2, 0x20000000},
        {"empty", "", 0644, 2, 0x20000000},
        {"unreadable", "41000000\n", 0000, 2, 0x20000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string f = path("state/local.ctlver");
        std::filesystem::remove(f);
        if (c.text) {
            write_file(f, c.text);
            ::chmod(f.c_str(), c.mode);
        }
        if (c.mode == 0 && ::geteuid() == 0) {
            // root reads every file: the case cannot arise.
            continue;
        }
        load_control_version("state");  // leaves something else behind first
        EXPECT_EQ(load_control_version("state"), c.result);
        EXPECT_EQ(qx_control_version(), c.version);
    }
}

TEST_F(ReadersTest, ServerPorts) {
    const std::string long_line = "qxd=1" + std::string(300, '1') + "\nqxd=999\n";
    struct Case {
        const char* name;
        const char* text;  // null: no file
        const char* service;
        int port;
    } cases[] = {
        {"no file", nullptr, "qxd", 256},
        {"given", "qxd=18191\n", "qxd", 18191},
        {"zero", "qxd=0\n", "qxd", 256},
        {"first line wins", "qxd=300\nqxd=400\n", "qxd", 300},
        {"exact name", "qxdx=300\nqx=301\n", "qxd", 256},
        {"comment", "#qxd=300\nqxd=301\n", "qxd", 301},
        {"crlf", "qxd=18191\r\n", "qxd", 18191},
        {"junk value", "qxd=12ab\n", "qxd", 256},
        {"negative", "qxd=-5\n", "qxd", 256},
        {"too large", "qxd=70000\n", "qxd", 256},
        {"no value", "qxd\n", "qxd", 256},
        {"binary junk", "\x01\xff=\x02\n", "qxd", 256},
        {"other service", "qxd=300\nfwm=18190\n", "fwm", 18190},
        {"long line skipped", long_line.c_str(), "qxd", 999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path("conf/ports.conf"));
        if (c.text) write_file(path("conf/ports.conf"), c.text);
        EXPECT_EQ(qx_get_server_port(c.service, 256), c.port);
    }
}

TEST_F(ReadersTest, LocalAddresses) {
    // An address of one of this host's interfaces, whatever it is.
    uint32_t mine = 0;
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (ifaddrs* i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            mine = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    freeifaddrs(list);
    ASSERT_NE(mine, 0u);
    struct Case {
        const char* name;
        uint32_t addr;
        int local;
    } cases[] = {
        {"loopback", htonl(0x7f000001), 1},
        {"an interface's", mine, 1},
        {"documentation net", htonl(0xc0000201), 0},
        {"zero", 0, 0},
        {"host order loopback", 0x7f000001, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qx_is_local_address(c.addr), c.local);
    }
}

TEST_F(ReadersTest, LocalHostNames) {
    char host[256] = "";
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(qx_is_local_host(nullptr), 1);
    EXPECT_EQ(qx_is_local_host(host), 1);
    EXPECT_EQ(qx_is_local_host("no-such-host.invalid"), 0);
    int old = qx_set_no_local_hosts(1);
    EXPECT_EQ(qx_is_local_host(host), 0);
    EXPECT_EQ(qx_is_local_host(nullptr), 0);
    qx_set_no_local_hosts(old);
}

// A name found in the current objects database goes by the object's address;
// only a name whose objects have no address goes by the "hosts" symbol.
TEST_F(ReadersTest, LocalHostNamesFromObjectsAndSymbols) {
    QxSet* netobj = qxset_new("netobj");
    QxSet_ref(netobj);
    struct Obj {
        const char* name;
        const char* addr;  // null: no ipaddr
    } objs[] = {
        {"obj-loop", "127.0.0.1"},
        {"obj-far", "192.0.2.7"},
        {"obj-blank", ""},
        {"obj-none", nullptr},
    };
    for (const Obj& o : objs) {
        QxSet* s = qxobj_new_typed(netobj, o.name, "host");
        if (o.addr) qxobj_set_str(s, "ipaddr", o.addr);
    }
    qxobj_db_set_class("netobj", netobj);
    sym_reset();
    sym_add("hosts", "obj-far", htonl(0x7f000001), 0);
    sym_add("hosts", "obj-blank", htonl(0x7f000001), 0);
    sym_add("hosts", "sym-loop", htonl(0x7f000001), 0);
    sym_add("hosts", "sym-far", htonl(0xc0000209), 0);
    // The symbol itself is there: only the object's address makes it 0.
    uint32_t v = 0;
    EXPECT_TRUE(getsym("obj-far", "hosts", &v));
    EXPECT_EQ(v, htonl(0x7f000001));
    struct Case {
        const char* name;
        int local;
    } cases[] = {
        {"obj-loop", 1},
        {"obj-far", 0},    // the object's address decides, not the symbol
        {"obj-blank", 1},  // blank address: the symbol decides
        {"obj-none", 0},   // no address, no symbol
        {"sym-loop", 1},
        {"sym-far", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qx_is_local_host(c.name), c.local);
    }
    const int old = qx_set_no_local_hosts(1);
    EXPECT_EQ(qx_is_local_host("obj-loop"), 0);
    EXPECT_EQ(qx_is_local_host("sym-loop"), 0);
    qx_set_no_local_hosts(old);
    qxobj_db_set_class("netobj", nullptr);
    QxSet_unref(netobj);
    sym_reset();
}

}  // namespace

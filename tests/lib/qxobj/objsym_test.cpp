// Names of the objects database in the symbol tables, and the object readers
// that look names up through them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxobj/qxobjtype.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxdns.h"
#include "lib/qxu/qxnames.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxresolver.h"
#include "lib/qxu/qxsym.h"
#include "tests/lib/qxobj/install_fixture.h"

namespace fs = std::filesystem;

namespace {

uint32_t ip(const char* text) { return inet_addr(text); }

using qxtest::spit;

const char kObjects[] =
    "(\n"
    "\t:netobj (netobj\n"
    "\t\t: (web\n\t\t\t:type (host)\n\t\t\t:ipaddr (10.3.3.3)\n\t\t)\n"
    "\t\t: (alias-web\n\t\t\t:type (logical)\n\t\t\t:ipaddr (10.3.3.3)\n\t\t)\n"
    "\t\t: (edge\n\t\t\t:type (Gateway)\n\t\t\t:ipaddr (10.3.3.1)\n\t\t)\n"
    "\t\t: (core\n\t\t\t:type (router)\n\t\t\t:ipaddr (10.3.3.254)\n\t\t)\n"
    "\t\t: (corp\n\t\t\t:type (net)\n\t\t\t:ipaddr (10.3.0.0)\n\t\t)\n"
    "\t\t: (byname\n\t\t\t:type (host)\n\t\t\t:ipaddr (web)\n\t\t)\n"
    "\t\t: (noaddr\n\t\t\t:type (host)\n\t\t)\n"
    "\t\t: (mail-dom\n\t\t\t:type (domain)\n\t\t\t:ipaddr (10.3.3.9)\n\t\t)\n"
    "\t)\n"
    "\t:servobj (servobj\n"
    "\t\t: (myapp\n\t\t\t:type (tcp)\n\t\t\t:port (4444)\n\t\t)\n"
    "\t\t: (mydgram\n\t\t\t:type (udp)\n\t\t\t:port (5555)\n\t\t)\n"
    "\t\t: (ftp\n\t\t\t:type (tcp)\n\t\t)\n"
    "\t)\n"
    ")\n";

// An installation directory with the objects database, a hosts file for the
// resolver and no DNS server (a closed loopback port).
class ObjSym : public qxtest::InstallDir {
protected:
    void SetUp() override {
        InstallDir::SetUp();
        spit(root_ / "hosts", "10.8.8.8 resolved.test\n");
        qx_resolver_set_hosts_file((root_ / "hosts").c_str());
        qxdns_set_server(htonl(INADDR_LOOPBACK), 9);
        qxdns_set_timeout(200);
        sym_set_database_dir("/etc");
        sym_set_netmasks_file((root_ / "netmasks").c_str());
        spit(conf("objects.C"), kObjects);
        spit(lib("setup.C"), "(\n\t:actobj (actobj)\n)\n");
    }
    void TearDown() override {
        sym_set_database_dir(nullptr);
        sym_set_netmasks_file(nullptr);
        qx_resolver_set_hosts_file(nullptr);
        InstallDir::TearDown();
    }
    static QxSet* net(const char* name) { return qxobj_find_by_name(qxobj_db_class("netobj"), name); }
    static QxSet* serv(const char* name) { return qxobj_find_by_name(qxobj_db_class("servobj"), name); }

};

TEST_F(ObjSym, ObjectsDatabaseNamesAndNumbersResolveBothWays) {
    ASSERT_EQ(objfile_reload(nullptr), 0);
    struct Case {
        const char* name;
        const char* tables;
        const char* table;
        uint32_t value;
        const char* back;  // the name the value gives back
    } cases[] = {
        {"web", "hosts", "hosts", ip("10.3.3.3"), "web"},
        // A logical object never takes an address over.
        {"alias-web", "hosts", "hosts", ip("10.3.3.3"), "web"},
        {"edge", "hosts", "hosts", ip("10.3.3.1"), "edge"},
        {"core", "hosts,networks", "hosts", ip("10.3.3.254"), "core"},
        {"corp", "hosts,networks", "networks", ip("10.3.0.0"), "corp"},
        {"myapp", "tcp", "tcp", htons(4444), "myapp"},
        {"myapp", "services", "services", htons(4444), "myapp"},
        {"mydgram", "udp", "udp", htons(5555), "mydgram"},
        // Service objects without a port take it from the services file.
        {"ftp", "tcp", "tcp", htons(21), "ftp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in " + c.tables);
        uint32_t v = 0;
        EXPECT_STREQ(getsym(c.name, c.tables, &v), c.table);
        EXPECT_EQ(v, c.value);
        const char* table = nullptr;
        EXPECT_STREQ(getname(c.value, c.table, &table), c.back);
        EXPECT_STREQ(table, c.table);
    }
    EXPECT_STREQ(names_host_name(ip("10.3.3.1")), "edge");
    EXPECT_STREQ(names_service_name(htons(5555)), "mydgram");
    EXPECT_EQ(qx_host_addr("core"), ip("10.3.3.254"));
    EXPECT_EQ(qx_same_host("web", "10.3.3.3"), 0);
    // Objects without an address of their own, and domains, add nothing: the
    // name goes on to the resolver.
    uint32_t v = 0;
    EXPECT_EQ(getsym("noaddr", "hosts", &v), nullptr);
    EXPECT_EQ(getsym("byname", "hosts", &v), nullptr);
    EXPECT_EQ(getsym("mail-dom", "hosts,networks", &v), nullptr);
    EXPECT_STREQ(getsym("resolved.test", "hosts", &v), "hosts");
    EXPECT_EQ(v, ip("10.8.8.8"));
}

TEST_F(ObjSym, ReadersLookNamesUpThroughTheTables) {
    ASSERT_EQ(objfile_reload(nullptr), 0);
    // Addresses given as names.
    EXPECT_EQ(qxobj_addr_of(net("byname"), 1), ip("10.3.3.3"));
    EXPECT_EQ(qxobj_addr_numeric(net("byname"), 1), 0xffffffffu);
    EXPECT_EQ(qxobj_addr_from_text("edge"), ip("10.3.3.1"));
    EXPECT_EQ(qxobj_host_addr("resolved.test", nullptr), ip("10.8.8.8"));
    EXPECT_EQ(qxobj_host_addr("unknown.test", nullptr), 0u);
    QxSet* unknown = qxset_new("unknown.test");
    QxSet_ref(unknown);
    qxobj_set_str(unknown, "type", "host");
    EXPECT_EQ(qxobj_addr_of(unknown, 1), 0xffffffffu);
    EXPECT_NE(log().find("Cannot get address for 'unknown.test'"), std::string::npos);
    QxSet_unref(unknown);

    // Masks: the netmasks file before the class of the address.
    spit(root_ / "netmasks", "10.3.0.0 255.255.0.0\n");
    sym_set_netmasks_file((root_ / "netmasks").c_str());
    ASSERT_EQ(objfile_reload(nullptr), 0);
    EXPECT_EQ(qxobj_netmask(net("corp"), 1), ip("255.255.0.0"));
    qxobj_set_str(net("corp"), "ipaddr", "10.4.0.0");
    EXPECT_EQ(qxobj_netmask(net("corp"), 1), ip("255.0.0.0"));

    // Services: the port, the services file, the protocols file.
    struct Svc {
        const char* name;
        const char* want;
    } svcs[] = {{"myapp", "4444"}, {"ftp", "21"}, {"ssh", "22"}, {"icmp", "1"}, {"gre", "47"}, {"nosuchsvc", nullptr}};
    for (const auto& s : svcs) {
        SCOPED_TRACE(s.name);
        QxSet* svc = serv(s.name);
        QxSet* made = nullptr;
        if (!svc) {
            made = svc = qxset_new(s.name);
            QxSet_ref(made);
            qxobj_set_str(svc, "type", "tcp");
        }
        char* port = qxobj_service_port(svc, 1);
        if (s.want) {
            ASSERT_NE(port, nullptr);
            EXPECT_STREQ(port, s.want);
        } else {
            EXPECT_EQ(port, nullptr);
        }
        std::free(port);
        QxSet_unref(made);
    }
    EXPECT_NE(log().find("Unknown service 'nosuchsvc'"), std::string::npos);
    EXPECT_EQ(qxobj_service_port_n(serv("ftp"), 0), htons(21));
}

// A cluster whose members are named by address or by host name.
TEST_F(ObjSym, ClustersAndSchemesThroughTheTables) {
    QxSet* db = qxset_new("netobj");
    QxSet_ref(db);
    QxSet* cluster = qxset_new("clu");
    qxobj_set_str(cluster, "type", "gateway_cluster");
    qxobj_set_str(cluster, "ipaddr", "10.9.0.100");
    qxobj_set_str(cluster, "isakmpkeymanager", "");
    qxobj_add_member(db, cluster);
    QxSet* member = qxset_new("gw-a");
    qxobj_set_str(member, "type", "gateway");
    qxobj_set_str(member, "cluster_member", "true");
    qxobj_set_str(member, "ipaddr", "10.9.0.1");
    qxobj_set_member(member, "gateway_cluster", qxobj_make_ref(cluster));
    qxobj_add_member(db, member);
    // The same gateway as seen elsewhere, addressed by its host name.
    QxSet* byname = qxset_new("gw-a-alias");
    qxobj_set_str(byname, "type", "host");
    qxobj_set_str(byname, "cluster_member", "true");
    qxobj_set_str(byname, "ipaddr", "gw-a");
    qxobj_add_member(db, byname);
    qxobj_db_set_class("netobj", db);

    ASSERT_EQ(sym_refresh_class(db), 0);
    EXPECT_EQ(sym_refresh_class(nullptr), -1);
    uint32_t v = 0;
    EXPECT_STREQ(getsym("gw-a", "hosts", &v), "hosts");
    EXPECT_EQ(v, ip("10.9.0.1"));
    // A member answers for its cluster's name too.
    EXPECT_STREQ(getsym("clu", "hosts", &v), "hosts");
    EXPECT_EQ(v, ip("10.9.0.100"));

    EXPECT_EQ(qxGWC_getClusterObj_FromObj(byname), cluster);
    EXPECT_EQ(is_isakmphost(byname), 1);
    EXPECT_EQ(is_ipsechost(byname), 0);
    EXPECT_EQ(qxobj_cluster_addr(ntohl(ip("10.9.0.1"))), ntohl(ip("10.9.0.100")));

    qxobj_db_set_class("netobj", nullptr);
    QxSet_unref(db);
}

// The first non-loopback IPv4 address of this host, as the identity search
// sees it; 0 when there is none.
uint32_t first_local_address() {
    uint32_t out = 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    for (ifaddrs* i = list; i && !out; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_UP) &&
            !(i->ifa_flags & IFF_LOOPBACK))
            out = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    freeifaddrs(list);
    return out;
}

// Runs body in a child with a fresh identity cache; its exit status.
int in_child(const std::function<bool()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Candidate {
    const char* name;
    const char* type;
    const char* ipaddr;  // "LOCAL" for this host's first address
    bool installed_internal;
};

// The name of the object qxobj_get_myself finds among the candidates, in
// order, or "" for none.
std::string myself_among(std::initializer_list<Candidate> objs, uint32_t local, int report = 0) {
    QxSet* db = qxset_new("netobj");
    QxSet_ref(db);
    for (const auto& c : objs) {
        QxSet* o = qxset_new(c.name);
        qxobj_set_str(o, "type", c.type);
        if (c.ipaddr)
            qxobj_set_str(o, "ipaddr", std::strcmp(c.ipaddr, "LOCAL") == 0 ? qx_inet_ntoa(local) : c.ipaddr);
        if (c.installed_internal) {
            qxobj_set_str(o, "firewall", "installed");
            qxobj_set_str(o, "location", "internal");
        }
        qxobj_add_member(db, o);
    }
    qxobj_db_set_class("netobj", db);
    QxSet* me = qxobj_get_myself(report);
    std::string name = me ? qxset_name(me) : "";
    qxobj_db_set_class("netobj", nullptr);
    QxSet_unref(db);
    return name;
}

TEST_F(ObjSym, ThisHostsOwnObject) {
    char host[256] = "";
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    static std::string full, shortname;
    full = host;
    shortname = full.substr(0, full.find('.'));
    static uint32_t local;
    local = first_local_address();

    // By name when no object has this host's address.
    EXPECT_EQ(in_child([] {
                  return myself_among({{"other", "host", "192.0.2.200", false},
                                       {shortname.c_str(), "host", nullptr, false},
                                       {full.c_str(), "gateway", nullptr, false}},
                                      local) == full;
              }),
              0)
        << "the full name comes before the short one";
    EXPECT_EQ(in_child([] { return myself_among({{shortname.c_str(), "host", nullptr, false}}, local) == shortname; }),
              0);
    // Not found: without the report flag the search goes on next time; with
    // it the failure is kept.
    EXPECT_EQ(in_child([] {
                  if (!myself_among({{"other", "host", "192.0.2.200", false}}, local).empty()) return false;
                  if (myself_among({{shortname.c_str(), "host", nullptr, false}}, local) != shortname) return false;
                  return true;
              }),
              0);
    EXPECT_EQ(in_child([] {
                  if (!myself_among({{"other", "host", "192.0.2.200", false}}, local, 1).empty()) return false;
                  return myself_among({{shortname.c_str(), "host", nullptr, false}}, local).empty();
              }),
              0);
    EXPECT_NE(log().find("WARNING: Cannot locate my Network Object"), std::string::npos);
    // Clusters are never this host, nor are objects of other types.
    EXPECT_EQ(in_child([] {
                  return myself_among({{shortname.c_str(), "gateway_cluster", nullptr, false},
                                       {shortname.c_str(), "router", nullptr, false}},
                                      local)
                      .empty();
              }),
              0);

    if (!local) GTEST_SKIP() << "this host has no non-loopback IPv4 address to match by address";
    // By address: an installed internal enforcement point at once, else the
    // first object with this address, before any match by name.
    EXPECT_EQ(in_child([] {
                  return myself_among({{shortname.c_str(), "host", nullptr, false},
                                       {"plain", "host", "LOCAL", false},
                                       {"fw", "gateway", "LOCAL", true},
                                       {"later", "host", "LOCAL", false}},
                                      local) == "fw";
              }),
              0);
    EXPECT_EQ(in_child([] {
                  return myself_among({{full.c_str(), "host", nullptr, false},
                                       {"plain", "host", "LOCAL", false},
                                       {"later", "host", "LOCAL", false}},
                                      local) == "plain";
              }),
              0);
}

}  // namespace

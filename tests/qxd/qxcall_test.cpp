// Remote calls against a loopback server made of the same wire primitives.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <thread>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxnames.h"
#include "platform/win/token.h"
#include "lib/qxu/qxrop.h"
#include "lib/qxu/qxsym.h"
#include "qxd/qxargs.h"
#include "qxd/qxconnect.h"
#include "qxd/qxdclient.h"
#include "qxd/qxrefresh.h"
#include "lib/qxu/qxclient.h"
#include "tests/lib/qxu/log_capture.h"
#include "tests/qxd/qxd_fixture.h"

namespace {

uint32_t addr_of(const char* dotted) { return inet_addr(dotted); }

using qxdtest::greet_local;
using qxdtest::Server;

bool is_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

TEST(Call, RefreshReadsItsReturnCode) {
    Server s("127.0.0.1", [](int fd) {
        greet_local(fd, AL_REFRESH);
        al_put_return_code(fd, 7);
        EXPECT_EQ(ReadInt(fd), 0);  // the session's end
    });
    int fd = qxd_connect_addr(addr_of("127.0.0.1"), s.port(), 5);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(is_blocking(fd));
    ASSERT_EQ(al_call(fd, AL_REFRESH), 0);
    int rc = -1;
    ASSERT_EQ(al_getout(fd, AL_REFRESH, &rc), 0);
    EXPECT_EQ(rc, 7);
    EXPECT_EQ(al_call(fd, 0), 0);
    ::close(fd);
    s.join();
    EXPECT_FALSE(s.failed());
}

TEST(Call, GettopoByStatus) {
    struct Case {
        int32_t peer_version;
        bool sends_status;
        int32_t status;
        int result;
    };
    const Case cases[] = {
        {0x41000000, true, 0, 0},
        {0x41000000, true, AL_TOPO_NEEDS_SSL, AL_TOPO_NEEDS_SSL},
        {0x31000000, true, AL_TOPO_REFUSED, AL_TOPO_REFUSED},
        {0x41000000, true, 3, -1},
        {0x30000004, false, 0, 0},  // older peers send no status
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status) + " version " + std::to_string(c.peer_version));
        Server s("127.0.0.1", [&](int fd) {
            greet_local(fd, AL_GETTOPO, c.peer_version);
            if (c.sends_status) WriteInt(fd, c.status);
            if (c.result != 0) return;
            char* site = nullptr;
            ReadString(fd, &site, 0);
            EXPECT_STREQ(site, "site-a");
            std::free(site);
            al_put_return_code(fd, 0);
            WriteString(fd, "(topology)");
            EXPECT_EQ(ReadInt(fd), 0);
        });
        int fd = qxd_connect_addr(addr_of("127.0.0.1"), s.port(), 5);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(al_call(fd, AL_GETTOPO, "site-a"), c.result);
        if (c.result == 0) {
            int rc = -1;
            char* topo = nullptr;
            ASSERT_EQ(al_getout(fd, AL_GETTOPO, &rc, &topo), 0);
            EXPECT_EQ(rc, 0);
            EXPECT_STREQ(topo, "(topology)");
            std::free(topo);
            al_call(fd, 0);
            ::close(fd);
        }
        s.join();
    }
}

TEST(Call, PeerVersionIsSettled) {
    struct Case {
        int32_t sent;
        uint32_t kept;
    };
    const Case cases[] = {{0, 0x12000000}, {0x50000000, 0x41000000}, {0x41000000, 0x41000000}, {0x30000002, 0x30000002}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        Server s("127.0.0.1", [&](int fd) {
            greet_local(fd, AL_REFRESH, c.sent);
            al_put_return_code(fd, 0);
            ReadInt(fd);
        });
        int fd = qxd_connect_addr(addr_of("127.0.0.1"), s.port(), 5);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(al_call(fd, AL_REFRESH), 0);
        EXPECT_EQ(qxcomm_getversion(fd), c.kept);
        int rc = -1;
        al_getout(fd, AL_REFRESH, &rc);
        al_call(fd, 0);
        ::close(fd);
        s.join();
    }
    // A peer that refuses the session.
    Server s("127.0.0.1", [](int fd) {
        ReadInt(fd);
        ReadInt(fd);
        WriteInt(fd, -1);
        WriteInt(fd, 17);
    });
    int fd = qxd_connect_addr(addr_of("127.0.0.1"), s.port(), 5);
    ASSERT_GE(fd, 0);
    qxd_errno = 0;
    EXPECT_EQ(al_call(fd, AL_REFRESH), -1);
    EXPECT_EQ(qxd_errno, -1);
}

// 127.0.0.2 is loopback but not this host's address: a remote peer.
bool second_loopback_usable() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr_of("127.0.0.2");
    bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(s);
    return ok;
}

TEST(Call, RemotePeerExchangesAddressesByVersion) {
    if (!second_loopback_usable()) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
    struct Case {
        int32_t version;
        std::vector<uint32_t> peer_addrs;  // what the client must keep
    };
    const uint32_t other = addr_of("10.1.2.3");
    const uint32_t lo2 = addr_of("127.0.0.2");
    const Case cases[] = {
        {0x41000000, {lo2, other}},
        {0x30000003, {lo2, other}},
        {0x30000002, {other}},
        {0x20000000, {other}},
        {0x1fffffff, {lo2}},  // nothing exchanged: the socket's peer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        Server s("127.0.0.2", [&](int fd) {
            EXPECT_EQ(static_cast<uint32_t>(ReadInt(fd)), QXD_VERSION);
            EXPECT_EQ(static_cast<uint32_t>(ReadInt(fd)), AL_GETTOPO);
            WriteInt(fd, c.version);
            uint32_t caller = qx_peer_address(fd);
            if (c.version > 0x30000002) {
                char* b = nullptr;
                int len = 0;
                ReadBuf(fd, &b, &len);
                ASSERT_EQ(len, 4);
                EXPECT_EQ(std::memcmp(b, &caller, 4), 0);
                std::free(b);
                WriteBuf(fd, c.peer_addrs.data(), static_cast<int>(c.peer_addrs.size() * 4));
            } else if (c.version >= 0x20000000) {
                EXPECT_EQ(static_cast<uint32_t>(ReadInt(fd)), ntohl(caller));
                WriteInt(fd, static_cast<int32_t>(ntohl(other)));
            }
            WriteString(fd, "none");
            if (c.version >= 0x31000000) WriteInt(fd, 0);
            char* site = nullptr;
            ReadString(fd, &site, 0);
            EXPECT_STREQ(site, "s");
            std::free(site);
        });
        int fd = qxd_connect_addr(lo2, s.port(), 5);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(al_call(fd, AL_GETTOPO, "s"), 0);
        QxPeer* peer = qxcomm_getpeer(fd);
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(peer->addrs, c.peer_addrs);
        s.join();
        ::close(fd);
    }
}

TEST(Call, RemotePeerRefusals) {
    if (!second_loopback_usable()) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
    struct Case {
        const char* name;
        uint32_t word;
        const char* auth;      // null: the peer is not asked anything
        bool list_too_long;    // the peer announces 300 bytes of addresses
        int expected_errno;
    };
    const Case cases[] = {
        {"local-only refresh", AL_REFRESH, nullptr, false, 0},
        {"local-only rop", AL_ROP, nullptr, false, 0},
        {"a scheme this side cannot perform", AL_GETTOPO, "skey", false, -5},
        {"address list above 256 bytes", AL_GETTOPO, "none", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> saw_end{false};
        Server s("127.0.0.2", [&](int fd) {
            ReadInt(fd);
            EXPECT_EQ(static_cast<uint32_t>(ReadInt(fd)), c.word);
            if (!c.auth) {
                // Refused before anything is read: the caller just closes.
                int32_t v = 0;
                saw_end = readint(fd, &v) == 0;
                return;
            }
            WriteInt(fd, 0x41000000);
            char* b = nullptr;
            int len = 0;
            ReadBuf(fd, &b, &len);
            std::free(b);
            std::vector<uint32_t> many(c.list_too_long ? 75 : 1, addr_of("127.0.0.2"));
            WriteBuf(fd, many.data(), static_cast<int>(many.size() * 4));
            WriteString(fd, c.auth);
            int32_t v = 0;
            saw_end = readint(fd, &v) == 0;
        });
        int fd = qxd_connect_addr(addr_of("127.0.0.2"), s.port(), 5);
        ASSERT_GE(fd, 0);
        qxd_errno = 0;
        EXPECT_EQ(al_call(fd, c.word, "x"), -1);
        EXPECT_EQ(qxd_errno, c.expected_errno);
        s.join();
        EXPECT_TRUE(saw_end);
    }
}

TEST(Call, StillRunningPrintsAndIsBounded) {
    struct Case {
        int busy_rounds;
        int max_rounds;
        int result;
        const char* printed;
    };
    const Case cases[] = {
        {1, 3600, 0, "Please wait..."},
        {3, 3600, 0, "Please wait........."},
        {5, 2, -1, "Please wait......"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.busy_rounds);
        Server s("127.0.0.1", [&](int fd) {
            greet_local(fd, AL_REFRESH);
            for (int i = 0; i < c.busy_rounds; i++) {
                WriteInt(fd, -1);
                WriteInt(fd, AL_STILL_RUNNING);
            }
            WriteInt(fd, 4);
            int32_t v = 0;
            readint(fd, &v);
        });
        int fd = qxd_connect_addr(addr_of("127.0.0.1"), s.port(), 5);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(al_call(fd, AL_REFRESH), 0);
        al_set_max_wait_rounds(c.max_rounds);
        testing::internal::CaptureStdout();
        int rc = -1;
        int r = al_getout(fd, AL_REFRESH, &rc);
        std::string out = testing::internal::GetCapturedStdout();
        al_set_max_wait_rounds(3600);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(out, c.printed);
        if (r == 0) {
            EXPECT_EQ(rc, 4);
        }
        ::close(fd);
        s.join();
    }
}

TEST(Call, RopRoundTripsABlock) {
    std::vector<uint32_t> seen;
    Server s("127.0.0.1", [&](int fd) {
        greet_local(fd, AL_ROP);
        for (int call = 0;; call++) {
            if (call > 0) {
                int32_t w = ReadInt(fd);
                if (w == 0 || QxCommFailure::pending()) return;
                EXPECT_EQ(static_cast<uint32_t>(w), AL_ROP);
                WriteInt(fd, 0x41000000);
                WriteInt(fd, 0);
            }
            char* b = nullptr;
            int len = 0;
            ReadBuf(fd, &b, &len);
            for (int i = 0; i + 4 <= len; i += 4) {
                uint32_t w;
                std::memcpy(&w, b + i, 4);
                seen.push_back(ntohl(w));
            }
            al_put_return_code(fd, 100 + call);
            WriteBuf(fd, b, len);
            std::free(b);
        }
    });
    qx_rop_set_port(s.port());
    const uint32_t block[] = {4, 2, 0x11223344, 0xfffffffe};
    EXPECT_EQ(qx_rop("127.0.0.1", block, 4), 100);
    const uint32_t second[] = {1, 9};
    EXPECT_EQ(qx_rop("127.0.0.1", second, 2), 101);
    EXPECT_EQ(qx_rop("127.0.0.1", nullptr, 0), 0);
    s.join();
    EXPECT_EQ(seen, (std::vector<uint32_t>{4, 2, 0x11223344, 0xfffffffe, 1, 9}));
    // A block that does not convert is not sent.
    const uint32_t bad[] = {9};
    EXPECT_EQ(qx_rop("127.0.0.1", bad, 1), -1);
    qx_rop_set_port(0);
}

TEST(Connect, ClosedPortIsRefused) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr_of("127.0.0.1");
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(s);
    qxd_errno = 0;
    EXPECT_EQ(qx_get_connected_tcp(addr_of("127.0.0.1"), ntohs(sa.sin_port), 5), -1);
    EXPECT_EQ(os_sock_errno(), WSAECONNREFUSED);
    EXPECT_EQ(qxd_errno, WSAECONNREFUSED);
    EXPECT_EQ(qxd_connect_host("127.0.0.1", ntohs(sa.sin_port), 5), -1);
    EXPECT_EQ(qxd_connect_host("name.that.does.not.resolve.invalid", 1, 1), -1);
}

TEST(Connect, ConnectedSocketIsBlockingAndSendsTheOpeningWord) {
    std::atomic<uint32_t> first{0};
    Server s("127.0.0.1", [&](int fd) { first = static_cast<uint32_t>(ReadInt(fd)); });
    int fd = qxd_connect_host("127.0.0.1", s.port(), 5);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(is_blocking(fd));
    s.join();
    EXPECT_EQ(first.load(), QXD_VERSION);
    ::close(fd);
}

TEST(Call, CommandClientProtocolTable) {
    const qxclient_protocol* proto = qxd_client_protocol();
    ASSERT_NE(proto, nullptr);
    struct Case {
        int number;
        const char* name;
    };
    const Case cases[] = {{0x0d, "refresh"}, {0x240d, "refresh"}, {0x21, "gettopo"}, {0x24, "gettopossl"},
                          {0x31, "db_download"}, {0x22, "rop"}, {0x99, nullptr}};
    for (const Case& c : cases) {
        const qxclient_command* cmd = proto->command_by_number(c.number);
        if (!c.name) {
            EXPECT_EQ(cmd, nullptr);
            continue;
        }
        ASSERT_NE(cmd, nullptr) << c.number;
        EXPECT_STREQ(cmd->name, c.name);
        EXPECT_EQ(cmd->number & 0xff, c.number & 0xff);
    }
    EXPECT_EQ(proto->exchange_names, &exchange_names);
    EXPECT_STREQ(proto->auth_method("stat", "ssl", nullptr), "ssl");
}

TEST(Call, UnknownServiceAndTrapStub) {
    qxdtest::Pair p;
    int fd = ::dup(p.a);
    EXPECT_EQ(al_call(fd, 0x99), -1);  // no service ends in 0x99
    EXPECT_EQ(trap_execute(), -1);
    EXPECT_EQ(std::string(al_service_name(AL_ROP)), "rop");
    EXPECT_EQ(std::string(al_service_name(0x246c531)), "db_download");
}

}  // namespace

namespace {

al_ssl_login* g_login_seen = nullptr;
void* g_key_seen = nullptr;
int g_cert_len_seen = -2;
int accept_login(int, al_ssl_login* login) {
    g_key_seen = login->key;
    g_cert_len_seen = login->cert_len;
    g_login_seen = login;
    return 0;
}

TEST(Call, TopologyLoginRequestIsCheckedBeforeAnyProof) {
    int key_object = 0, store_object = 0;
    uint32_t key_token = qx_token_put(&key_object);
    uint32_t store_token = qx_token_put(&store_object);
    struct Case {
        const char* name;
        const char* auth_type;
        long key;    // -1: no member
        long store;
        const char* cert;
        size_t password_len;
        int32_t version;
        bool connect_hook;
        int result;
        bool roots_sent;
    };
    const long kt = static_cast<long>(key_token), st = static_cast<long>(store_token);
    const Case cases[] = {
        {"password, no management CA: nothing sent", "password", -1, -1, nullptr, 8, 0x41000000, false, 1004, true},
        {"password, connected", "password", -1, -1, nullptr, 8, 0x41000000, true, 0, true},
        {"older peer gets no root CAs", "password", -1, -1, nullptr, 8, 0x40000000, true, 0, false},
        {"password too long", "password", -1, -1, nullptr, 249, 0x41000000, true, 1031, false},
        {"key number that is no token", "certfile", 0x7fff1234, st, "3082", 0, 0x41000000, true, 1028, false},
        {"store number that is no token", "certfile", kt, 99, "3082", 0, 0x41000000, true, 1028, false},
        {"no certificate", "certfile", kt, st, nullptr, 0, 0x41000000, true, 1028, false},
        {"certificate mode", "certfile", kt, st, "308201", 0, 0x41000000, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QxSet* req = qxset_new("request");
        QxSet_ref(req);
        qxobj_set_str(req, "auth_type", c.auth_type);
        qxobj_set_str(req, "username", "alice");
        qxobj_set_str(req, "password", std::string(c.password_len, 'p').c_str());
        if (c.key != -1) qxobj_set_int(req, "RsaKey", static_cast<int>(c.key));
        if (c.store != -1) qxobj_set_int(req, "EntrustCtx", static_cast<int>(c.store));
        if (c.cert) qxobj_set_str(req, "MyCert", c.cert);
        std::atomic<bool> got_roots{false};
        Server s("127.0.0.1", [&](int fd) {
            greet_local(fd, AL_GETTOPOSSL, c.version);
            if (c.roots_sent) {
                char* roots = nullptr;
                ReadString(fd, &roots, 0);
                got_roots = roots != nullptr;
                std::free(roots);
            }
            if (c.result == 0) {
                char* site = nullptr;
                ReadString(fd, &site, 0);
                EXPECT_STREQ(site, "site-b");
                std::free(site);
            }
            int32_t v;
            EXPECT_EQ(readint(fd, &v), 0) << "nothing more from the caller";
        });
        al_set_ssl_login(c.connect_hook ? accept_login : nullptr);
        g_key_seen = nullptr;
        int fd = qxd_connect_addr(addr_of("127.0.0.1"), s.port(), 5);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(al_call(fd, AL_GETTOPOSSL, req, "site-b"), c.result);
        if (c.result == 0) {
            ::close(fd);
            if (std::string(c.auth_type) == "certfile") {
                EXPECT_EQ(g_key_seen, &key_object);
                EXPECT_EQ(g_cert_len_seen, 3);
            }
        }
        s.join();
        EXPECT_EQ(got_roots.load(), c.roots_sent);
        al_set_ssl_login(nullptr);
        QxSet_unref(req);
    }
    qx_token_take(key_token);
    qx_token_take(store_token);
}

}  // namespace

namespace {

// The refresh of the local daemon, whose port comes from ports.conf and
// whose process id from qxd.pid of the installation.
class Refresh : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qxrefresh-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        for (const char* sub : {"/conf", "/tmp", "/log"}) std::filesystem::create_directories(dir_ + sub);
        setenv("QXDIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QXDIR");
        std::filesystem::remove_all(dir_);
    }
    void port(int p) { std::ofstream(dir_ + "/conf/ports.conf") << "qxd=" << p << "\n"; }
    void pid_file(const char* dir, long pid) { std::ofstream(dir_ + "/" + dir + "/qxd.pid") << pid << "\n"; }
    std::string dir_;
};

TEST_F(Refresh, AnswersOfTheDaemon) {
    struct Case {
        const char* name;
        std::function<void(int)> daemon;
        int result;
        const char* message;
    } cases[] = {
        {"accepted",
         [](int fd) {
             greet_local(fd, AL_REFRESH);
             al_put_return_code(fd, 0);
             EXPECT_EQ(ReadInt(fd), 0);
         },
         0, "qx_r_refresh: rc = 0, errno = 0"},
        {"refused",
         [](int fd) {
             greet_local(fd, AL_REFRESH);
             qxd_errno = 13;
             al_put_return_code(fd, -1);
             ReadInt(fd);
         },
         1, "qx_r_refresh: rc = -1, errno = 13"},
        {"broken off after the greeting",
         [](int fd) { greet_local(fd, AL_REFRESH); },
         1, "qx_r_refresh: aborting on localhost"},
        {"broken off at once", [](int) {}, 1, "qx_r_refresh: aborting on localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Server s("127.0.0.1", c.daemon);
        port(s.port());
        pid_file("tmp", 1);  // some other process
        EXPECT_EQ(qx_r_refresh(), c.result);
        s.join();
        EXPECT_NE(log.text().find("qx_r_refresh: refreshing localhost"), std::string::npos);
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    }
}

TEST_F(Refresh, NoDaemonToAsk) {
    // A port nobody listens on.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(probe);
    int closed = ntohs(sa.sin_port);
    port(closed);
    LogCapture log;
    EXPECT_EQ(qx_r_refresh(), 1);
    EXPECT_NE(log.text().find("qx_r_refresh: cannot connect to localhost." + std::to_string(closed)), std::string::npos)
        << log.text();
}

TEST_F(Refresh, TheDaemonItselfDoesNotCallItself) {
    for (const char* dir : {"tmp", "log"}) {
        SCOPED_TRACE(dir);
        std::filesystem::remove(dir_ + "/tmp/qxd.pid");
        pid_file(dir, getpid());
        LogCapture log;
        EXPECT_EQ(qx_r_refresh(), 1);
        EXPECT_EQ(log.text().find("refreshing"), std::string::npos);
    }
}

}  // namespace

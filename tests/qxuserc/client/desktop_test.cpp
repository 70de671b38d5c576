// Desktop security on the client: the payload byte exchanged with a gateway,
// the desktop-policy session glue and its commands, and the binding report.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dtm/DtmClient.h"
#include "lib/qxcrypto/schemes/qxipsec_spi.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxevent.h"
#include "platform/win/handle.h"
#include "platform/win/osinfo.h"
#include "qxuserc/client/qxuserc_bindings.h"
#include "qxuserc/client/qxuserc_cmdchan.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_dtm.h"
#include "qxuserc/client/qxuserc_encrypt.h"
#include "qxuserc/client/qxuserc_payload.h"
#include "qxuserc/client/qxuserc_policy.h"
#include "tests/dtm/policy_server.h"
#include "tests/lib/qxu/async_fixture.h"
#include "tests/qxuserc/client/engine_fixture.h"

namespace {

using engine_test::EngineTest;

constexpr uint32_t kGw = 0xc0000201;  // 192.0.2.1
constexpr uint32_t kWords[] = {0x0000ffff, 0x00021211, 0x00021111, 0x00020201, 0x00020000};

struct Queued {
    int command;
    std::string text;
};
std::vector<Queued>* g_queued = nullptr;
bool g_run_commands = false;  // also dispatch 27, 28 and 29 as the engine would
int record_switch(int command, QxusercError* error, int code, QxSet* set) {
    if (g_queued) g_queued->push_back({command, set ? qxset_sprint(nullptr, 0, set) : ""});
    if (g_run_commands && command >= QXUSERC_CMD_SCV_REPORT && command <= QXUSERC_CMD_MISCONFIGURED)
        return qxuserc_exec_switch(command, error, code, set);
    return 0;
}

class DesktopTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        std::filesystem::create_directories(dir_ + "/bin");
        qxkern_stub("exit 0", "exit 0");
        ASSERT_EQ(qxuserc_msg_start(), 0);
        g_queued = &queued;
        qxuserc_set_switch(record_switch);
    }
    void TearDown() override {
        qxuserc_dtm_terminate();
        drain();
        g_queued = nullptr;
        g_run_commands = false;
        qxuserc_msg_end();
        qxuserc_set_run_timeout_ms(60000);
        qx_os_set_version(3, 0, 0);
        if (qxuserc_db_is_open()) qxuserc_db_close();
        EngineTest::TearDown();
    }
    // qxkern: the shell lines run for -x and for -y ("" leaves it out).
    void qxkern_stub(const std::string& x, const std::string& y) {
        const std::string path = dir_ + "/bin/qxkern.exe";
        std::filesystem::remove(path);
        if (x.empty() && y.empty()) return;
        std::ofstream(path) << "#!/bin/sh\ncase \"$1\" in\n-x) " << x << ";;\n-y) " << y << ";;\nesac\n";
        chmod(path.c_str(), 0755);
    }
    void open_db(bool zlan, int policy, uint32_t last_server) {
        std::ostringstream options;
        options << "\t\t:zlan_enabled (" << (zlan ? "true" : "false") << ")\n\t\t:policy (" << policy
                << ")\n\t\t:last_policy_server (" << ((last_server >> 24) & 255) << "." << ((last_server >> 16) & 255)
                << "." << ((last_server >> 8) & 255) << "." << (last_server & 255) << ")\n\t\t:no_policy (true)\n";
        open_options_db(options.str());
    }
    void driver_policy(int policy) {
        drv->reset();
        for (const char* t : {"userc_mode", "userc_verified_connections", "userc_blocked_connections", "connections"})
            drv->define_table(t, {{256, 5, 0}});
        ASSERT_EQ(drv->table_put("userc_mode", {0}, {kWords[policy]}), 0);
    }
    uint32_t mode(uint32_t key) const { return mode_word(key, 0xdeadbeef); }
    // Runs the commands queued so far through the recording switch.
    void drain() { drain_commands(); }

public:
    // One turn of the engine: the queued commands run; the loop ends once
    // the session is gone.
    void pump_once() {
        drain();
        if (sink.count(26) > disconnects_before) T_event_do_exit(T_event_default_env());
    }

    size_t disconnects_before = 0;

protected:
    std::vector<Queued> queued;
};

const char* const kChanged =
    "The security policy on your computer has changed.\nThe new policy will not be applied to existing connections. \n";
const char* const kRemoved = "The security policy on your computer has been removed.\n";

struct PayloadCase {
    const char* what;
    bool zlan;
    int current;       // the policy in the driver
    bool last_server;  // the gateway is option last_policy_server
    int support;
    std::vector<std::vector<uint8_t>> bytes;  // each received in turn
    int receive_result;                       // of the last receive
    int apply_result;
    int policy_after;
    uint32_t last_server_after;
    uint32_t verified;  // key 1 of userc_mode (0xdeadbeef: not set)
    bool connects;      // command 25 with Address queued
    std::string message;
};

TEST_F(DesktopTest, PayloadFromTheGateway) {
    const uint32_t other = 0xc0000263;
    const PayloadCase cases[] = {
        {"0x8B on policy 1: policy 3 from the policy server", true, 1, false, 1, {{0x8b}}, 0, 0, 3, kGw, 1, true,
         kChanged},
        {"0x00 from the last policy server on policy 2: removed", true, 2, true, 1, {{0x00}}, 0, 0, 0, 0, 0xdeadbeef,
         false, std::string(kRemoved) + "You are no longer authorized to have a policy!"},
        {"the same byte twice is accepted", true, 1, false, 1, {{0x8b}, {0x8b}}, 0, 0, 3, kGw, 1, true, kChanged},
        {"a second, different byte fails", true, 1, false, 1, {{0x8b}, {0x8a}}, -1, -1, 1, other, 0xdeadbeef, false,
         "Internal Error."},
        {"peer support 0 ignores even a malformed payload", true, 1, false, 0, {{0x8b, 0x00}}, 0, 0, 1, other,
         0xdeadbeef, false, ""},
        {"two bytes from a supporting peer fail", true, 1, false, 1, {{0x8b, 0x00}}, -1, 0, 1, other, 0xdeadbeef, false,
         "Internal Error."},
        {"no bytes from a supporting peer fail", true, 1, false, 1, {{}}, -1, 0, 1, other, 0xdeadbeef, false,
         "Internal Error."},
        {"policy 5 from the policy server", true, 1, false, 1, {{0x0d}}, 0, -1, 1, other, 0xdeadbeef, false,
         "Internal Error."},
        {"policy 7 from the policy server", true, 1, false, 1, {{0x0f}}, 0, -1, 1, other, 0xdeadbeef, false,
         "Internal Error."},
        {"ZLan off: nothing applied, no message", false, 1, false, 1, {{0x8b}}, 0, 0, 1, other, 0xdeadbeef, false, ""},
        {"checks reported: an inappropriate policy", true, 2, false, 1, {{0xc3}}, 0, 0, 2, other, 0xdeadbeef, false,
         "You are using an inappropriate policy.\nLoad a new policy from your Policy Server."},
    };
    for (const PayloadCase& c : cases) {
        SCOPED_TRACE(c.what);
        open_db(c.zlan, c.current, c.last_server ? kGw : other);
        driver_policy(c.current);
        queued.clear();
        QxusercClientPayload* h = qxuserc_isa_entry_new(kGw);
        ASSERT_NE(h, nullptr);
        qxuserc_client_payload_set_peer(h, c.support);
        int r = 0;
        for (const auto& b : c.bytes) r = qxuserc_client_payload_receive(h, b.empty() ? nullptr : b.data(), static_cast<int>(b.size()));
        EXPECT_EQ(r, c.receive_result);
        if (r == 0) {
            EXPECT_EQ(qxuserc_client_payload_apply(h), c.apply_result);
        }
        EXPECT_EQ(qxuserc_getpolicy(), c.policy_after);
        EXPECT_EQ(qxuserc_db_get_last_policy_server(), c.last_server_after);
        EXPECT_EQ(mode(1), c.verified);
        EXPECT_EQ(qxuserc_client_payload_message(h), c.message);
        drain();
        bool connect = false;
        for (const Queued& q : queued) {
            if (q.command != QXUSERC_CMD_DTM_CONNECT) continue;
            connect = true;
            QxSet* set = qxset_read_text(q.text.c_str());
            ASSERT_NE(set, nullptr);
            unsigned a = 0;
            EXPECT_TRUE(qxobj_get_uint(set, "Address", &a));
            EXPECT_EQ(a, kGw);
            qxset_free(set);
        }
        EXPECT_EQ(connect, c.connects);
        qxuserc_client_payload_free(h);
    }
    // The null handler.
    EXPECT_EQ(qxuserc_client_payload_receive(nullptr, nullptr, 0), -1);
    EXPECT_EQ(qxuserc_client_payload_apply(nullptr), -1);
    EXPECT_EQ(qxuserc_client_payload_message(nullptr), nullptr);
    qxuserc_client_payload_set_peer(nullptr, 1);
    qxuserc_client_payload_free(nullptr);
}

TEST_F(DesktopTest, ClientByte) {
    struct Case {
        int policy;
        bool last_server;
        std::string x, y;  // qxkern
        uint8_t byte;
    } cases[] = {
        {3, true, "exit 0", "exit 0", 0x3b},
        {1, false, "exit 1", "exit 0", 0x21},
        {2, false, "exit 0", "exit 3", 0x12},
        {4, false, "", "", 0x04},  // qxkern missing: neither protected
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        open_db(true, c.policy, c.last_server ? kGw : 0);
        driver_policy(c.policy);
        qxkern_stub(c.x, c.y);
        QxusercClientPayload* h = qxuserc_isa_entry_new(kGw);
        const uint8_t* bytes = nullptr;
        int n = 0;
        ASSERT_EQ(h->build(&bytes, &n), 0);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(bytes[0], c.byte);
        EXPECT_EQ(h->build(nullptr, &n), -1);
        qxuserc_client_payload_free(h);
    }
}

// A registry value the binding scan reads: under "Enum\..." a key; a Bind
// list of devices ("a|b") under a service's Linkage; or DialupOnly.
struct Seed {
    std::string key;
    std::string name;
    std::string devices;  // for Bind; empty with a key under Enum
};

void seed_registry(const std::string& dir, const std::vector<Seed>& seeds) {
    std::filesystem::remove_all(dir + "/registry");
    std::filesystem::create_directories(dir + "/registry");
    for (const Seed& v : seeds) {
        HKEY k;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, v.key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  0);
        if (v.name == "DialupOnly") {
            const DWORD one = 1;
            EXPECT_EQ(RegSetValueEx(k, "DialupOnly", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one), 0);
        } else if (v.name == "Bind") {
            std::string multi = v.devices;
            for (char& c : multi)
                if (c == '|') c = '\0';
            multi.append(2, '\0');
            EXPECT_EQ(RegSetValueEx(k, "Bind", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                                    static_cast<DWORD>(multi.size())),
                      0);
        } else {
            const char empty = 0;
            EXPECT_EQ(RegSetValueEx(k, v.name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(&empty), 1), 0);
        }
        RegCloseKey(k);
    }
}

Seed bind(const char* service, const char* devices) {
    return {std::string("SYSTEM\\CurrentControlSet\\Services\\") + service + "\\Linkage", "Bind", devices};
}
// A 9x adapter key and one of its binding names.
Seed adapter(const char* adapter_key, const char* binding) {
    return {std::string("Enum\\") + adapter_key + "\\Bindings", binding, ""};
}
const Seed kDialupOnly{"SYSTEM\\CurrentControlSet\\Services\\QX9\\Parameters", "DialupOnly", ""};

TEST_F(DesktopTest, BindingReport) {
    qxuserc_set_run_timeout_ms(300);
    constexpr DWORD kNT = VER_PLATFORM_WIN32_NT, k9x = VER_PLATFORM_WIN32_WINDOWS;
    const char* const lan = "PCI\\VEN_8086&DEV_1229\\0001";
    const char* const lan2 = "PCI\\VEN_10EC&DEV_8139\\0002";
    struct Case {
        const char* what;
        DWORD platform, major;
        std::string x, y;  // qxkern, from Windows 2000 on
        std::vector<Seed> registry;
        uint32_t report;
    } cases[] = {
        {"both exit 0", kNT, 5, "exit 0", "exit 0", {}, 0x00},
        {"an adapter not bound", kNT, 5, "exit 1", "exit 0", {}, 0x02},
        {"non-IP protocols", kNT, 5, "exit 0", "exit 1", {}, 0x20},
        {"qxkern missing", kNT, 5, "", "", {}, 0x11},
        {"-x hangs", kNT, 5, "sleep 30", "exit 0", {}, 0x01},
        // NT 4 reads the protocols' Linkage; qxkern is not asked.
        {"NT4 driver on the adapter", kNT, 4, "exit 1", "exit 1",
         {bind("Tcpip", "\\Device\\QX9_E100B1"), bind("QX9", "\\Device\\E100B1")}, 0},
        {"NT4 driver on both adapters", kNT, 4, "", "",
         {bind("Tcpip", "\\Device\\A|\\Device\\B"), bind("QX9", "\\Device\\A|\\Device\\B")}, 0},
        {"NT4 nothing bound", kNT, 4, "", "", {}, 1 + 2},
        {"NT4 driver unbound", kNT, 4, "", "", {bind("Tcpip", "\\Device\\E100B1")}, 1 + 2},
        {"NT4 one adapter of two", kNT, 4, "", "",
         {bind("Tcpip", "\\Device\\A|\\Device\\B"), bind("QXTDI", "\\Device\\A")}, 2},
        {"NT4 IPX beside TCP/IP", kNT, 4, "", "",
         {bind("Tcpip", "\\Device\\A"), bind("NwlnkIpx", "\\Device\\A"), bind("QX9", "\\Device\\A")}, 16},
        {"NT4 a Bind of two characters binds nothing", kNT, 4, "", "",
         {bind("Tcpip", "\\Device\\A"), bind("AppleTalk", "ab"), bind("QX9", "\\Device\\A")}, 0},
        {"NT4 dial-up only, driver on the LAN only", kNT, 4, "", "",
         {kDialupOnly, bind("Tcpip", "\\Device\\A"), bind("QX9", "\\Device\\A")}, 2},
        {"NT4 dial-up only, driver on NdisWan", kNT, 4, "", "",
         {kDialupOnly, bind("Tcpip", "\\Device\\NdisWan5"), bind("QX9", "\\Device\\A|\\DEVICE\\NDISWAN5")}, 0},
        // 9x reads the adapters' Bindings under Enum.
        {"98 driver on the adapter", k9x, 4, "", "", {adapter(lan, "MSTCP\\0000"), adapter(lan, "QX9\\0001")}, 0},
        {"98 no Enum tree", k9x, 4, "", "", {}, 1 + 2},
        {"98 one adapter of two", k9x, 4, "", "",
         {adapter(lan, "MSTCP\\0000"), adapter(lan, "QX9\\0001"), adapter(lan2, "MSTCP\\0002")}, 2},
        {"98 NetBEUI beside TCP/IP", k9x, 4, "", "",
         {adapter(lan, "MSTCP\\0000"), adapter(lan, "NETBEUI\\0003"), adapter(lan, "QX9\\0001")}, 16},
        {"98 driver not bound", k9x, 4, "", "", {adapter(lan, "MSTCP\\0000")}, 1 + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qx_os_set_version(c.platform, c.major, 10);
        seed_registry(dir_, c.registry);
        qxkern_stub(c.x, c.y);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(GetBindingsReport(), c.report);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
}

TEST_F(DesktopTest, BindingChangeSendsReport) {
    qxkern_stub("exit 0", "exit 0");
    qxuserc_bindings_forget();
    const size_t before = queued.size();
    // The first check only learns the state; a repeat of it is silent too.
    CheckBindingsChange();
    CheckBindingsChange();
    drain();
    EXPECT_EQ(queued.size(), before);
    qxkern_stub("exit 1", "exit 0");
    EXPECT_EQ(CheckBindingsChange(), 0x02u);
    drain();
    ASSERT_EQ(queued.size(), before + 1);
    EXPECT_EQ(queued.back().command, QXUSERC_CMD_SCV_REPORT);
}

TEST_F(DesktopTest, RegistryTests) {
    struct Case {
        DWORD major;
        const char* key;
        const char* name;
        DWORD value;
        int routing;
    } cases[] = {
        {5, "System\\CurrentControlSet\\Services\\QX9\\Parameters", "RoutingEnabled", 1, 1},
        {5, "System\\CurrentControlSet\\Services\\QX9\\Parameters", "RoutingEnabled", 0, 0},
        {5, "Software\\Marvisk\\Kestrevane", "IPForwarding", 1, 0},
        {4, "Software\\Marvisk\\Kestrevane", "IPForwarding", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_ + "/registry");
        std::filesystem::create_directories(dir_ + "/registry");
        qx_os_set_version(2, c.major, 0);
        HKEY k;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, c.key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
        ASSERT_EQ(RegSetValueEx(k, c.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&c.value), sizeof c.value), 0);
        RegCloseKey(k);
        EXPECT_EQ(qxuserc_get_routing_enabled(), c.routing);
    }
    EXPECT_EQ(IsWindowsNT(), 1);
    qx_os_set_version(1, 4, 10);
    EXPECT_EQ(IsWindowsNT(), 0);
}

struct DaemonRequest {
    int type;
    uint32_t peer;
};
std::vector<DaemonRequest> g_daemon;
int g_daemon_rc = 0;
int record_daemon(int type, uint32_t peer, const uint8_t*, const uint8_t*, uint8_t, const uint8_t*) {
    g_daemon.push_back({type, peer});
    return g_daemon_rc;
}

// Command 22 reaches the policy server through its gateway's scheme: a QXZ
// gateway gets the credential prompt of a key exchange, any other an IKE
// request for this host and the server.
TEST_F(DesktopTest, PolicyServerLogin) {
    constexpr uint32_t kIkePeer = 0xc0000209;  // 192.0.2.9, in no site
    if (qxuserc_db_is_open()) qxuserc_db_close();
    std::ofstream(dir_ + "/database/userc.C", std::ios::trunc)
        << "(database\n\t:gws (\n\t\t: (acme.gw1\n\t\t\t:obj (\n\t\t\t\t: (192.0.2.1)\n\t\t\t)\n"
           "\t\t\t:keymanager (\n\t\t\t\t:type (refobj)\n\t\t\t\t:refname (#_acme)\n\t\t\t)\n"
           "\t\t\t:is_qxz (true)\n\t\t)\n\t)\n"
           "\t:managers (\n\t\t: (acme\n\t\t\t:obj (\n\t\t\t\t: (192.0.2.1)\n\t\t\t)\n"
           "\t\t\t:key (\n\t\t\t\t:keyid (0a1b2c3d4e5f)\n\t\t\t)\n\t\t)\n\t)\n"
           "\t:policy_servers ()\n\t:options ()\n)\n";
    ASSERT_EQ(qxuserc_db_open(), 0);
    ASSERT_EQ(qxuserc_gw_uses_qxz_key(kGw), 1);
    qxipsec_set_daemon_sender(record_daemon);
    const uint32_t me = qxuserc_local_host_address();
    struct Case {
        const char* what;
        bool with_lms;
        uint32_t lms;
        int daemon_rc;
        int result;
        bool prompt;    // report type 3 for the key exchange
        bool requests;  // a type-8 request for the host pair
    } cases[] = {
        {"no LMS_ip: nothing", false, 0, 0, 0, false, false},
        {"QXZ gateway: the exchange's prompt", true, kGw, 0, 0, true, false},
        {"IKE peer: SAs for the host pair", true, kIkePeer, 0, 0, false, true},
        {"IKE daemon not reached", true, kIkePeer, -1, -1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_daemon.clear();
        g_daemon_rc = c.daemon_rc;
        const size_t prompts = sink.count(3);
        QxSet* set = qxset_new("LMS GW");
        if (c.with_lms) qxobj_set_str(set, "LMS_ip", std::to_string(c.lms).c_str());
        EXPECT_EQ(qxuserc_exec_switch(QXUSERC_CMD_POLICY_LOGIN, nullptr, 0, set), c.result);
        qxset_free(set);
        ASSERT_EQ(sink.count(3), prompts + (c.prompt ? 1 : 0));
        if (c.prompt) {
            QxSet* p = qxset_read_text(sink.seen().back().text.c_str());
            ASSERT_NE(p, nullptr);
            for (const char* field : {"dst", "gw"}) {
                unsigned v = 0;
                EXPECT_TRUE(qxobj_get_uint(p, field, &v)) << field;
                EXPECT_EQ(v, kGw) << field;
            }
            unsigned src = 1;
            EXPECT_TRUE(qxobj_get_uint(p, "src", &src));
            EXPECT_EQ(src, me);
            qxset_free(p);
        }
        ASSERT_EQ(g_daemon.size(), c.requests ? 1u : 0u);
        if (c.requests) {
            EXPECT_EQ(g_daemon[0].type, 8);
            EXPECT_EQ(g_daemon[0].peer, c.lms);
        }
    }
    qxipsec_set_daemon_sender(nullptr);
}

// A DTM client whose state the test sets, recording what the glue asks.
struct FakeClient : DtmClientApi {
    DtmClientCallbacks* callbacks = nullptr;
    std::atomic<int> sessions{0};
    int state = 0;
    int connect_result = 0;
    std::vector<std::string> calls;
    int Init(DtpTransport*, DtmClientCallbacks* cb) override {
        callbacks = cb;
        return 0;
    }
    QxSet* NewSession() override {
        ++sessions;
        last = qxset_new("");
        qxobj_set_int(last, "n", sessions);
        return last;
    }
    QxSet* last = nullptr;  // the glue's current session
    int Connect(QxSet* s, uint32_t a, int port) override {
        calls.push_back("connect " + std::to_string(a) + ":" + std::to_string(port));
        qxobj_set_str(s, "PeerAddress", std::to_string(a).c_str());
        return connect_result;
    }
    int Disconnect(QxSet*) override {
        calls.push_back("disconnect");
        return 0;
    }
    int SCVReport(QxSet*, QxSet* report) override {
        calls.push_back(std::string("report ") + qxset_sprint(nullptr, 0, report));
        return 0;
    }
    int GetConnState(QxSet*) override { return state; }
    int GetPrevState(QxSet*) override { return 0; }
    int GetSubState(QxSet*) override { return state; }
};

TEST_F(DesktopTest, QueriesBeforeInitAnswerAtOnce) {
    EXPECT_EQ(qxuserc_dtm_session_op_a(), -1);
    EXPECT_EQ(qxuserc_dtm_session_op_b(), -1);
    EXPECT_EQ(qxuserc_dtm_substate(), -1);
    EXPECT_EQ(qxuserc_dtm_policy(), -1);
    EXPECT_EQ(qxuserc_dtm_get_scv_params(), nullptr);
    EXPECT_EQ(qxuserc_dtm_connect(1, 2), -1);
    EXPECT_EQ(qxuserc_dtm_disconnect(), -1);
    EXPECT_EQ(qxuserc_dtm_get_peer(nullptr, nullptr), 0);
}

TEST_F(DesktopTest, SessionGlue) {
    open_db(true, 3, 0);
    driver_policy(3);
    auto* client = new FakeClient;
    ASSERT_EQ(qxuserc_dtm_init(client, nullptr), 0);
    ASSERT_NE(client->callbacks, nullptr);

    // Command 25 connects to the address at the dtm port (18207 by default).
    QxSet* set = qxset_read_text("(\n\t:Address (3221225985)\n)");
    EXPECT_EQ(qxuserc_exec_switch(QXUSERC_CMD_DTM_CONNECT, nullptr, 0, set), 0);
    ASSERT_EQ(client->calls.size(), 1u);
    EXPECT_EQ(client->calls[0], "connect 3221225985:18207");
    // A connect the client refuses fails the command.
    client->connect_result = -1;
    EXPECT_EQ(qxuserc_exec_switch(QXUSERC_CMD_DTM_CONNECT, nullptr, 0, set), -1);
    // Verified with that peer already: a fresh report instead of a connect.
    client->state = 3;
    client->calls.clear();
    EXPECT_EQ(qxuserc_exec_switch(QXUSERC_CMD_DTM_CONNECT, nullptr, 0, set), 0);
    EXPECT_TRUE(client->calls.empty());
    qxset_free(set);
    drain();
    ASSERT_FALSE(queued.empty());
    EXPECT_EQ(queued.back().command, QXUSERC_CMD_SCV_REPORT);

    // Command 27: the report the client sends.
    client->calls.clear();
    QxSet* empty = qxset_new("");
    EXPECT_EQ(qxuserc_exec_switch(QXUSERC_CMD_SCV_REPORT, nullptr, 0, empty), 0);
    ASSERT_EQ(client->calls.size(), 1u);
    QxSet* report = qxset_read_text(client->calls[0].substr(7).c_str());
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(qxobj_get_int_default(report, "DT_policy", -1), 3);
    EXPECT_EQ(qxobj_get_int_default(report, "policy_on_all_ifc", -1), 1);
    EXPECT_EQ(qxobj_get_int_default(report, "only_ip_protocols", -1), 1);
    qxset_free(report);

    // The callbacks: connect of the current session posts type 25; a
    // disconnect makes a fresh session before type 26; verified and
    // misconfigured queue 28 and 29; a report request queues 27 with the
    // session's parameters.
    uint32_t peer = 0;
    ASSERT_EQ(qxuserc_dtm_get_peer(&peer, nullptr), 1);
    EXPECT_EQ(peer, 3221225985u);
    client->callbacks->OnConnect(client->last);
    EXPECT_EQ(sink.count(25), 1u);
    QxSet* stranger = qxset_new("");
    client->calls.clear();
    client->callbacks->OnConnect(stranger);
    EXPECT_EQ(sink.count(25), 1u);
    ASSERT_EQ(client->calls.size(), 1u);
    EXPECT_EQ(client->calls[0], "disconnect");
    qxset_free(stranger);
    client->callbacks->OnDisconnect(client->last);
    EXPECT_EQ(client->sessions, 2);
    EXPECT_EQ(sink.count(26), 1u);
    // The fresh session knows no peer yet.
    EXPECT_EQ(qxuserc_dtm_get_peer(&peer, nullptr), 1);
    EXPECT_EQ(peer, 0u);
    queued.clear();
    const int made = client->sessions;
    client->callbacks->OnStateVerified(nullptr);
    client->callbacks->OnStateMisconfigured(nullptr);
    drain();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].command, QXUSERC_CMD_VERIFIED);
    EXPECT_EQ(queued[1].command, QXUSERC_CMD_MISCONFIGURED);
    EXPECT_EQ(client->sessions, made);
    // SCV report request: command 27 with the session's parameters.
    QxSet* params = qxset_read_text("(\n\t:DT_policy (3)\n)");
    qxobj_set_member(client->last, "SCVParams", params);  // the session takes it
    EXPECT_EQ(qxuserc_dtm_policy(), 3);
    client->callbacks->OnRequestSCVReport(client->last);
    drain();
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[2].command, QXUSERC_CMD_SCV_REPORT);
    EXPECT_NE(queued[2].text.find("DT_policy"), std::string::npos);
    qxset_free(empty);
}

// Queries from another thread while callbacks run: the glue's lock keeps the
// session whole (a ThreadSanitizer build checks the order).
TEST_F(DesktopTest, QueriesDuringCallbacks) {
    auto* client = new FakeClient;
    ASSERT_EQ(qxuserc_dtm_init(client, nullptr), 0);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            qxuserc_dtm_session_op_a();
            uint32_t a;
            qxuserc_dtm_get_peer(&a, nullptr);
            QxSet* p = qxuserc_dtm_get_scv_params();
            if (p) qxset_free(p);
        }
    });
    // Each disconnect of the current session replaces it under the lock
    // while the reader walks it.
    for (int i = 0; i < 200; ++i) client->callbacks->OnDisconnect(client->last);
    stop = true;
    reader.join();
    EXPECT_EQ(client->sessions, 201);
    EXPECT_EQ(sink.count(26), 200u);
}

DesktopTest* g_test = nullptr;
void pump(void*) {
    g_test->pump_once();
}

TEST_F(DesktopTest, SessionAgainstPolicyServer) {
    // The client runs policy 3; the server asks for 3 (verified) or for 2
    // (misconfigured: the verified connections become blocked ones).
    struct Case {
        int asked;
        int verdict;  // report type 28 or 29
        size_t verified_rows, blocked_rows;
        uint32_t verification;
    } cases[] = {{3, 28, 1, 0, 1}, {2, 29, 0, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        // Parameters out, the report in, then the end word.
        std::vector<std::string> reports;
        dtmtest::PolicyServer server([&](dtmtest::Peer& p) {
            p.read_set();
            p.send(dtmtest::set_message(dtmtest::params_set(c.asked)));
            const uint32_t w = p.read_word();
            reports.push_back(std::to_string(w) + " " + p.read_set());
            p.send(dtmtest::word(0));
            p.closed_by_client();
        });
        if (qxuserc_db_is_open()) qxuserc_db_close();
        std::ofstream(dir_ + "/database/userc.C", std::ios::trunc)
            << "(database\n\t:gws ()\n\t:managers ()\n\t:policy_servers ()\n\t:options (\n\t\t:zlan_enabled (true)\n"
            << "\t\t:policy (3)\n\t\t:dtm_port (" << server.port() << ")\n\t)\n)\n";
        ASSERT_EQ(qxuserc_db_open(), 0);
        driver_policy(3);
        ASSERT_EQ(drv->table_put("userc_verified_connections", {0x7f000001, 0x7f000002, 80}, {}), 0);
        ASSERT_EQ(qxuserc_dtm_init(qxdtm_client_create(), qxdtm_config_create()), 0);
        g_run_commands = true;
        g_test = this;
        const size_t seen = sink.seen().size();
        disconnects_before = sink.count(26);

        QxSet* set = qxset_read_text("(\n\t:Address (2130706433)\n)");
        EXPECT_EQ(qxuserc_exec_switch(QXUSERC_CMD_DTM_CONNECT, nullptr, 0, set), 0);
        qxset_free(set);
        T_event_periodic(5, pump, nullptr);
        asynctest::run(T_event_default_env(), 10000);
        T_event_untimeout(pump, nullptr);
        server.join();
        g_test = nullptr;
        g_run_commands = false;

        std::vector<int> types;
        const auto all = sink.seen();
        for (size_t i = seen; i < all.size(); ++i) types.push_back(all[i].type);
        // Connected, judged, and disconnected when the server ended.
        EXPECT_EQ(types, (std::vector<int>{25, c.verdict, 26}));
        ASSERT_EQ(reports.size(), 1u);
        const std::string& r = reports[0];
        EXPECT_EQ(r.substr(0, 4), "102 ");
        QxSet* rep = qxset_read_text(r.substr(4).c_str());
        ASSERT_NE(rep, nullptr);
        EXPECT_EQ(qxobj_get_int_default(rep, "DT_policy", -1), 3);
        EXPECT_EQ(qxobj_get_int_default(rep, "policy_on_all_ifc", -1), 1);
        EXPECT_EQ(qxobj_get_int_default(rep, "only_ip_protocols", -1), 1);
        qxset_free(rep);
        EXPECT_EQ(drv->table_rows("userc_verified_connections").size(), c.verified_rows);
        EXPECT_EQ(drv->table_rows("userc_blocked_connections").size(), c.blocked_rows);
        EXPECT_EQ(mode(1), c.verification);
        // After the disconnect a fresh, idle session is current.
        EXPECT_EQ(qxuserc_dtm_session_op_a(), 0);
        uint32_t peer = 1;
        EXPECT_EQ(qxuserc_dtm_get_peer(&peer, nullptr), 1);
        EXPECT_EQ(peer, 0u);
        qxuserc_dtm_terminate();
    }
}

}  // namespace

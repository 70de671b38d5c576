// The DTP transport against a scripted policy server on loopback: the
// version sets, reports, heartbeats, later sets and the end word, and
// damaged server streams that must end the connection and change nothing.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dtm/DtmClient.h"
#include "dtm/DtpQxasyncClient.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxevent.h"
#include "tests/dtm/policy_server.h"
#include "tests/lib/qxu/async_fixture.h"

namespace {

using dtmtest::params_set;
using dtmtest::Peer;
using dtmtest::PolicyServer;
using dtmtest::set_message;
using dtmtest::text_of;
using dtmtest::word;

QxSet* report(int policy) {
    QxSet* r = qxset_new("");
    qxobj_set_int(r, "DT_policy", policy);
    qxobj_set_int(r, "policy_on_all_ifc", 1);
    qxobj_set_int(r, "only_ip_protocols", 1);
    return r;
}

// Parameters out, one report in, then the wait for the client's close.
std::function<void(Peer&)> one_report_then_wait(bool* closed) {
    return [closed](Peer& p) {
        p.read_set();
        p.send(set_message(params_set(5)));
        p.read_word();
        p.read_set();
        *closed = p.closed_by_client();
    };
}

struct Engine : DtmClientCallbacks {
    DtmClientApi* client = nullptr;
    std::vector<std::string> calls;
    std::vector<int> report_policies;  // one report per request, in turn
    size_t next_report = 0;
    void OnConnect(QxSet*) override { calls.push_back("OnConnect"); }
    void OnDisconnect(QxSet*) override {
        calls.push_back("OnDisconnect");
        T_event_do_exit(T_event_default_env());
    }
    void OnStateVerified(QxSet*) override { calls.push_back("OnStateVerified"); }
    void OnStateMisconfigured(QxSet*) override { calls.push_back("OnStateMisconfigured"); }
    void OnNewSCVParams(QxSet*) override { calls.push_back("OnNewSCVParams"); }
    void OnRequestSCVReport(QxSet* s) override {
        calls.push_back("OnRequestSCVReport");
        if (next_report < report_policies.size()) {
            QxSet* r = report(report_policies[next_report++]);
            client->SCVReport(s, r);
            qxset_free(r);
        }
    }
};

struct DtmRig {
    DtmClientApi* client = qxdtm_client_create();
    DtpTransport* transport = qxdtm_config_create();
    Engine engine;
    QxSet* session = nullptr;
    DtmRig() {
        engine.client = client;
        client->Init(transport, &engine);
        session = client->NewSession();
    }
    ~DtmRig() {
        qxset_free(session);
        delete client;
        delete transport;
    }
};

TEST(DtpWire, FullExchange) {
    const std::string first = params_set(5);
    const std::string second = params_set(6);
    std::vector<std::string> got;
    uint32_t answer[2] = {0, 0};
    bool closed = false;
    PolicyServer srv([&](Peer& p) {
        got.push_back(p.read_set());  // the client's version
        p.send(set_message(first));
        uint32_t w = p.read_word();
        got.push_back(std::to_string(w) + " " + p.read_set());
        p.send(word(103) + word(7));
        answer[0] = p.read_word();
        answer[1] = p.read_word();
        p.send(word(1) + set_message(second));
        w = p.read_word();
        got.push_back(std::to_string(w) + " " + p.read_set());
        p.send(word(0));
        closed = p.closed_by_client();
    });
    DtmRig s;
    s.engine.report_policies = {5, 5};
    ASSERT_EQ(s.client->Connect(s.session, 0x7f000001, srv.port()), 0);
    EXPECT_EQ(s.client->GetSubState(s.session), 1);
    asynctest::run(T_event_default_env(), 8000);
    srv.join();
    // A later set reaches the engine as new parameters and a request; the
    // client takes the repeated connect event in a judged state as an error.
    EXPECT_EQ(s.engine.calls, (std::vector<std::string>{"OnConnect", "OnNewSCVParams", "OnRequestSCVReport",
                                                       "OnStateVerified", "OnNewSCVParams",
                                                       "OnRequestSCVReport", "OnStateMisconfigured", "OnDisconnect"}));
    ASSERT_EQ(got.size(), 3u);
    QxSet* v = qxset_read_text(got[0].c_str());
    int version = 0;
    EXPECT_EQ(qxobj_get_int(v, "Version", &version), 1);
    EXPECT_EQ(version, 1000);
    qxset_free(v);
    QxSet* r = report(5);
    EXPECT_EQ(got[1], "102 " + text_of(r));
    EXPECT_EQ(got[2], "102 " + text_of(r));
    qxset_free(r);
    EXPECT_EQ(answer[0], 104u);
    EXPECT_EQ(answer[1], 7u);
    EXPECT_TRUE(closed);
    // The session holds the peer, the local end and the latest parameters.
    unsigned u = 0;
    EXPECT_EQ(qxobj_get_uint(s.session, "PeerAddress", &u), 1);
    EXPECT_EQ(u, 0x7f000001u);
    EXPECT_EQ(qxobj_get_uint(s.session, "PeerPort", &u), 1);
    EXPECT_EQ(u, srv.port());
    EXPECT_EQ(qxobj_get_uint(s.session, "LocalAddress", &u), 1);
    EXPECT_EQ(u, 0x7f000001u);
    EXPECT_EQ(qxobj_get_uint(s.session, "LocalPort", &u), 1);
    EXPECT_NE(u, 0u);
    QxSet* params = qxobj_find_or_add(s.session, "SCVParams", 0);
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(qxobj_get_int_default(params, "DT_policy", -1), 6);
    EXPECT_EQ(qxobj_find_or_add(s.session, "QxConn", 0), nullptr);
    EXPECT_EQ(s.client->GetSubState(s.session), 2);
}

TEST(DtpWire, DisconnectEndsTheConnection) {
    bool closed = false;
    PolicyServer srv(one_report_then_wait(&closed));
    DtmRig s;
    s.engine.report_policies = {5};
    ASSERT_EQ(s.client->Connect(s.session, 0x7f000001, srv.port()), 0);
    // Disconnect once verified: the state goes to 4 and the engine hears of
    // the lost verification, then of the end.
    struct Later {
        static void run(void* p) {
            auto* st = static_cast<DtmRig*>(p);
            if (st->client->GetSubState(st->session) == 3) st->client->Disconnect(st->session);
            else T_event_timeout(5, run, p);
        }
    };
    T_event_timeout(5, Later::run, &s);
    asynctest::run(T_event_default_env(), 8000);
    T_event_untimeout(Later::run, &s);
    srv.join();
    EXPECT_EQ(s.engine.calls, (std::vector<std::string>{"OnConnect", "OnNewSCVParams", "OnRequestSCVReport",
                                                       "OnStateVerified", "OnStateMisconfigured", "OnDisconnect"}));
    EXPECT_EQ(s.client->GetSubState(s.session), 4);
    EXPECT_EQ(s.client->Disconnect(s.session), 1);
    EXPECT_TRUE(closed);
}

TEST(DtpWire, RefusedConnect) {
    uint16_t port = 0;
    int l = asynctest::listen_on_loopback(&port);
    ::close(l);
    DtmRig s;
    ASSERT_EQ(s.client->Connect(s.session, 0x7f000001, port), 0);
    asynctest::run(T_event_default_env(), 5000);
    EXPECT_EQ(s.engine.calls, std::vector<std::string>{"OnDisconnect"});
}

TEST(DtpWire, DamagedStreams) {
    const std::string good = set_message(params_set(5));
    struct Case {
        const char* name;
        bool handshake;     // a valid first set goes before the bytes
        std::string bytes;
        size_t piece;       // bytes per write (0: all at once)
        int params_events;  // OnNewSCVParams the engine gets
    };
    const Case cases[] = {
        {"length beyond any buffer", false, word(0x7fffffff), 0, 0},
        {"length above the setting", false, word(65537) + std::string(64, 'x'), 0, 0},
        {"length 0", false, word(0), 0, 0},
        {"set without its zero byte", false, word(5) + "abcde", 0, 0},
        {"zero byte inside the set", false, word(6) + std::string("ab\0cd\0", 6), 0, 0},
        {"set that does not parse", false, set_message("(((( :"), 0, 0},
        {"set without parameters", false, set_message("(\n\t:Version (1000)\n)"), 0, 0},
        {"unknown command word", true, word(2), 0, 1},
        {"report word from the server", true, word(102), 0, 1},
        {"heartbeat answer word from the server", true, word(104), 0, 1},
        {"later set too long", true, word(1) + word(1 << 30), 0, 1},
        {"later set that does not parse", true, word(1) + set_message("garbage ("), 0, 1},
        {"valid stream in single bytes, then the end word", false, good + word(103) + word(9) + word(0), 1, 1},
        {"valid stream in pieces of three", false, good + word(1) + good + word(0), 3, 2},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        bool closed = false;
        PolicyServer srv([&](Peer& p) {
            p.read_set();
            if (k.handshake) p.send(good);
            p.send(k.bytes, k.piece);
            closed = p.closed_by_client();
        });
        DtmRig s;
        ASSERT_EQ(s.client->Connect(s.session, 0x7f000001, srv.port()), 0);
        asynctest::run(T_event_default_env(), 8000);
        srv.join();
        int params = 0;
        for (const auto& c : s.engine.calls) params += c == "OnNewSCVParams";
        EXPECT_EQ(params, k.params_events);
        ASSERT_FALSE(s.engine.calls.empty());
        EXPECT_EQ(s.engine.calls.back(), "OnDisconnect");
        QxSet* p = qxobj_find_or_add(s.session, "SCVParams", 0);
        if (k.params_events) {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(qxobj_get_int_default(p, "DT_policy", -1), 5);
        } else {
            EXPECT_EQ(p, nullptr);
        }
        EXPECT_EQ(s.client->GetSubState(s.session), 1);
        EXPECT_TRUE(closed);
    }
}

}  // namespace

namespace {

// The engine calls Connect and Disconnect from its own threads while the
// loop runs on another one.
TEST(DtpWire, ConnectAndDisconnectFromAnotherThread) {
    bool closed = false;
    PolicyServer srv(one_report_then_wait(&closed));
    struct Watch : Engine {
        std::atomic<bool> verified{false};
        void OnStateVerified(QxSet* s) override {
            Engine::OnStateVerified(s);
            verified = true;
        }
    };
    DtmClientApi* client = qxdtm_client_create();
    DtpTransport* transport = qxdtm_config_create();
    Watch engine;
    engine.client = client;
    engine.report_policies = {5};
    client->Init(transport, &engine);
    QxSet* session = client->NewSession();
    // Bounds only: under load the exchange may take seconds; the loop ends by
    // itself once the session is gone.
    std::thread loop([] { asynctest::run(T_event_default_env(), 30000); });
    // Wait for the loop to run, so the calls below come from off its thread.
    while (T_event_do_on_loop_thread(nullptr)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(client->Connect(session, 0x7f000001, srv.port()), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    while (!engine.verified && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(engine.verified);
    EXPECT_EQ(client->Disconnect(session), 0);
    loop.join();
    srv.join();
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"OnConnect", "OnNewSCVParams", "OnRequestSCVReport",
                                                     "OnStateVerified", "OnStateMisconfigured", "OnDisconnect"}));
    EXPECT_TRUE(closed);
    qxset_free(session);
    delete client;
    delete transport;
}

}  // namespace

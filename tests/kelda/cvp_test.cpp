// CVP client and server in one process, over the internal comm and TCP.
#include "kelda/cvp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>

#include "tests/kelda/kelda_fixture.h"

using namespace keldatest;

namespace {

struct Cvp;
Cvp* g_cvp = nullptr;

// What the server does on a request, and what both sides saw.
struct Cvp {
    std::function<void(kelda_session*)> on_request;
    std::function<int(kelda_session*)> on_refill;
    std::function<void(kelda_session*, int)> on_dst_chunk;
    std::string dst;
    int dst_eof = 0;
    int max_chunk = 0;
    std::string at_server;
    int server_eof = 0;
    int replies = 0;
    int32_t reply_code = -1;
    std::string reply_text;
    int client_deleted = 0;
    int server_deleted = 0;
    std::vector<int> events;
    kelda_session* server_session = nullptr;
    int requests = 0;
};

void c_data(kelda_session* s, const char* p, int n) {
    if (!p) {
        EXPECT_EQ(n, -1);
        ++g_cvp->dst_eof;
        return;
    }
    g_cvp->dst.append(p, static_cast<size_t>(n));
    g_cvp->max_chunk = std::max(g_cvp->max_chunk, n);
    if (g_cvp->on_dst_chunk) g_cvp->on_dst_chunk(s, n);
}
void c_reply(kelda_session*, int32_t code, const char* text, kelda_info*) {
    ++g_cvp->replies;
    g_cvp->reply_code = code;
    g_cvp->reply_text = text;
}
void c_event(kelda_session*, int ev, void*) { g_cvp->events.push_back(ev); }
void c_deleted(kelda_session*) { ++g_cvp->client_deleted; }
int s_request(kelda_session* s, kelda_info*) {
    g_cvp->server_session = s;
    ++g_cvp->requests;
    if (g_cvp->on_request) g_cvp->on_request(s);
    return 0;
}
void s_data(kelda_session*, const char* p, int n) {
    if (!p) ++g_cvp->server_eof;
    else g_cvp->at_server.append(p, static_cast<size_t>(n));
}
int s_refill(kelda_session* s) { return g_cvp->on_refill ? g_cvp->on_refill(s) : 0; }
void s_deleted(kelda_session* s) {
    ++g_cvp->server_deleted;
    if (g_cvp->server_session == s) g_cvp->server_session = nullptr;
}

std::string content(size_t n, uint32_t seed) {
    std::mt19937 r(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(r());
    return s;
}

class CvpPair : public ::testing::TestWithParam<int> {
public:
    void SetUp() override {
        g_cvp = &cvp;
        env = kelda_init(0);
        kelda_env_set_loop(env, loop.get());
        server = kelda_init_entity(env, &cvp_server_type, CVP_ATTR_REQUEST_HANDLER, s_request,
                                   CVP_ATTR_SRV_DATA_HANDLER, s_data, CVP_ATTR_REFILL_HANDLER, s_refill,
                                   KELDA_ATTR_SESSION_DELETER, s_deleted, KELDA_ATTR_ADDRESS, htonl(INADDR_LOOPBACK),
                                   KELDA_ATTR_PORT, 0, 0);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(kelda_server_start(server, GetParam() == KELDA_COMM_TCP), 0);
        kelda_env* cenv = env;
        if (GetParam() == KELDA_COMM_TCP) {
            // The client's environment does not have the server running.
            far = kelda_init(0);
            kelda_env_set_loop(far, loop.get());
            cenv = far;
            peer = kelda_init_entity(far, &cvp_server_type, KELDA_ATTR_ADDRESS, htonl(INADDR_LOOPBACK), KELDA_ATTR_PORT,
                                     static_cast<int>(kelda_entity_port(server)), 0);
        } else {
            peer = server;
        }
        client = kelda_init_entity(cenv, &cvp_client_type, CVP_ATTR_DATA_HANDLER, c_data, CVP_ATTR_REPLY_HANDLER,
                                   c_reply, KELDA_ATTR_EVENT_HANDLER, c_event, KELDA_ATTR_SESSION_DELETER, c_deleted, 0);
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override {
        if (far) kelda_env_destroy(far);
        kelda_env_destroy(env);
        loop.run_for(5);
        g_cvp = nullptr;
    }
    kelda_session* start() {
        kelda_info* info = kelda_info_init();
        cvp_request_info_set(info, "file.txt", 1, 2, 3, 4, 7);
        kelda_session* s = cvp_init_request(client, peer, info);
        kelda_info_destroy(info);
        EXPECT_NE(s, nullptr);
        EXPECT_TRUE(loop.run_until([&] { return cvp.requests == 1; }));
        return s;
    }
    // Pushes all of data in random sizes as room allows, then its end. Each
    // turn of the loop serves the sockets as well as the timers, so room
    // that needs the server's words comes; a stall fails instead of spinning.
    void push_all(kelda_session* s, const std::string& data, uint32_t seed) {
        std::mt19937 r(seed);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        size_t at = 0;
        while (at < data.size()) {
            int n = static_cast<int>(std::min<size_t>(1 + r() % 20000, data.size() - at));
            if (cvp_client_held(s) + n <= CVP_BUFFER_SIZE) {
                ASSERT_EQ(cvp_push_data(s, data.data() + at, n), 0);
                at += static_cast<size_t>(n);
            }
            loop.turn();
            ASSERT_EQ(cvp.client_deleted, 0) << "at " << at;
            ASSERT_LT(std::chrono::steady_clock::now(), end)
                << "no room for " << n << " bytes: " << at << " of " << data.size() << " pushed, "
                << cvp_client_held(s) << " held";
        }
        ASSERT_EQ(cvp_push_data(s, nullptr, 0), 0);
    }
    Loop loop;
    Cvp cvp;
    kelda_env* env = nullptr;
    kelda_env* far = nullptr;
    kelda_entity *server = nullptr, *client = nullptr, *peer = nullptr;
};

void pass_through(kelda_session* s) {
    cvp_server_send_interval(s, CVP_FLAG_SERVER_FLOW | CVP_FLAG_SKIP, CVP_OPEN_ENDED);
    cvp_server_send_interval(s, 0, CVP_OPEN_ENDED);
    cvp_server_send_reply(s, 0, "clean", nullptr);
}

TEST_P(CvpPair, PassThroughDeliversInChunksThenEnds) {
    struct Case {
        const char* name;
        bool with_request;  // else the intervals come once the data has filled the buffer
    } cases[] = {{"intervals answer the request", true}, {"intervals come after the data", false}};
    for (auto& c : cases) {
        TearDown();
        cvp = Cvp{};
        SetUp();
        if (c.with_request) cvp.on_request = pass_through;
        kelda_session* s = start();
        // Sent now, the intervals leave the server only once the pushing has
        // begun: the room it waits for needs the loop to serve the sockets.
        if (!c.with_request) pass_through(cvp.server_session);
        std::string data = content(300000, 1);
        ASSERT_NO_FATAL_FAILURE(push_all(s, data, 2)) << c.name;
        // The client's end goes to the server; the server answers with its own.
        ASSERT_TRUE(loop.run_until([&] { return cvp.server_eof == 1; })) << c.name;
        EXPECT_EQ(cvp.dst_eof, 0) << c.name;
        cvp_server_send_eof(cvp.server_session);
        EXPECT_TRUE(loop.run_until([&] { return cvp.client_deleted == 1 && cvp.server_deleted == 1; })) << c.name;
        EXPECT_EQ(cvp.dst_eof, 1) << c.name;
        EXPECT_EQ(cvp.dst.size(), data.size()) << c.name;
        EXPECT_TRUE(cvp.dst == data) << c.name;
        EXPECT_LE(cvp.max_chunk, CVP_DST_CHUNK) << c.name;
        EXPECT_EQ(cvp.replies, 1) << c.name;
        EXPECT_EQ(cvp.reply_text, "clean") << c.name;
        EXPECT_TRUE(cvp.at_server.empty()) << c.name;
    }
}

TEST_P(CvpPair, IntervalsPassSkipAndReplaceExactly) {
    const std::string server_bytes = content(3000, 9);
    struct Case {
        const char* name;
        bool server_reads;
    } cases[] = {{"server skips the content", false}, {"server reads the content", true}};
    for (auto& c : cases) {
        cvp = Cvp{};
        bool reads = c.server_reads;
        cvp.on_request = [&, reads](kelda_session* s) {
            cvp_server_send_interval(s, CVP_FLAG_SERVER_FLOW | (reads ? 0 : CVP_FLAG_SKIP), CVP_OPEN_ENDED);
            cvp_server_send_interval(s, 0, 100000);
            cvp_server_send_interval(s, CVP_FLAG_SKIP, 50000);
            cvp_server_send_data(s, server_bytes.data(), 1000);
            cvp_server_send_data(s, server_bytes.data() + 1000, 2000);
            cvp_server_send_interval(s, 0, 200000);
            cvp_server_send_interval(s, CVP_FLAG_SKIP, 1000);
            cvp_server_send_interval(s, 0, CVP_OPEN_ENDED);
            cvp_server_send_reply(s, 3, "replaced", nullptr);
        };
        kelda_session* s = start();
        std::string data = content(3 * 1024 * 1024 + 17, 3);
        ASSERT_NO_FATAL_FAILURE(push_all(s, data, 4)) << c.name;
        ASSERT_TRUE(loop.run_until([&] { return cvp.server_eof == 1; }, 10000)) << c.name;
        cvp_server_send_eof(cvp.server_session);
        EXPECT_TRUE(loop.run_until([&] { return cvp.client_deleted == 1; })) << c.name;
        std::string want = data.substr(0, 100000) + server_bytes + data.substr(150000, 200000) + data.substr(351000);
        EXPECT_EQ(cvp.dst.size(), want.size()) << c.name;
        EXPECT_TRUE(cvp.dst == want) << c.name;
        EXPECT_EQ(cvp.at_server.size(), reads ? data.size() : 0u) << c.name;
        EXPECT_TRUE(!reads || cvp.at_server == data) << c.name;
        EXPECT_EQ(cvp.dst_eof, 1) << c.name;
        EXPECT_EQ(cvp.reply_code, 3) << c.name;
    }
}

TEST_P(CvpPair, ClientDataStaysUntilBothFlowsPassedIt) {
    // No interval on the server flow: nothing is released.
    cvp.on_request = [](kelda_session* s) { cvp_server_send_interval(s, 0, CVP_OPEN_ENDED); };
    kelda_session* s = start();
    loop.run_for(10);
    std::string data = content(CVP_BUFFER_SIZE, 5);
    for (int at = 0; at < CVP_BUFFER_SIZE; at += 8192) ASSERT_EQ(cvp_push_data(s, data.data() + at, 8192), 0);
    EXPECT_EQ(cvp_push_data(s, data.data(), 1), -1);
    EXPECT_TRUE(loop.run_until([&] { return cvp.dst.size() == data.size(); }));
    EXPECT_EQ(cvp_client_held(s), CVP_BUFFER_SIZE);
    EXPECT_EQ(cvp_push_data(s, data.data(), 1), -1);
    EXPECT_EQ(cvp_push_data(s, data.data(), 0), 0);
    EXPECT_EQ(cvp_push_data(s, data.data(), -5), 0);
}

TEST_P(CvpPair, TooMuchAtOnceIsRefused) {
    kelda_session* s = start();
    std::string data(70000, 'x');
    EXPECT_EQ(cvp_push_data(s, data.data(), 70000), -1);
    EXPECT_EQ(cvp_client_held(s), 0);
}

TEST_P(CvpPair, BadIntervalsEndTheSession) {
    struct Case {
        const char* name;
        std::function<void(kelda_session*)> send;
    } cases[] = {
        {"a 101st interval",
         [](kelda_session* s) {
             for (int i = 0; i < 101; ++i) cvp_server_send_interval(s, 0, 1);
         }},
        {"a negative length", [](kelda_session* s) { cvp_server_send_interval(s, 0, -5); }},
        {"an unknown datagram", [](kelda_session* s) { kelda_session_send_type(s, 771); }},
        {"a reply cut short", [](kelda_session* s) { kelda_session_send_type(s, CVP_DG_REPLY); }},
    };
    for (auto& c : cases) {
        TearDown();
        cvp = Cvp{};
        SetUp();
        cvp.on_request = c.send;
        start();
        // The server hears of the end as a drop or a session ended.
        EXPECT_TRUE(loop.run_until([&] { return cvp.client_deleted == 1 && cvp.server_deleted == 1; })) << c.name;
    }
}

TEST_P(CvpPair, HundredIntervalsAreKept) {
    cvp.on_request = [](kelda_session* s) {
        for (int i = 0; i < 100; ++i) cvp_server_send_interval(s, 0, 1);
    };
    start();
    loop.run_for(50);
    EXPECT_EQ(cvp.client_deleted, 0);
}

TEST_P(CvpPair, ConsumedReportsEvery16KAndWhenEmptied) {
    struct Case {
        int suspend_at;  // the destination flow stops after this much
        std::vector<int64_t> reports;  // server data arrives as 4000-byte intervals
    } cases[] = {{20000, {20000, 40000}}, {8192, {40000}}, {0, {40000}}};
    for (auto& c : cases) {
        TearDown();
        cvp = Cvp{};
        SetUp();
        std::vector<int64_t> reports;
        int64_t sent = 0;
        cvp.on_request = [&](kelda_session* s) {
            cvp_server_send_interval(s, CVP_FLAG_SERVER_FLOW | CVP_FLAG_SKIP, CVP_OPEN_ENDED);
        };
        // The refill check also runs on "ready" events: each report is the
        // consumed offset seen to change.
        cvp.on_refill = [&](kelda_session* s) {
            int64_t consumed = cvp_server_room(s) - CVP_BUFFER_SIZE + sent;
            if (consumed > 0 && (reports.empty() || reports.back() != consumed)) reports.push_back(consumed);
            return 0;
        };
        kelda_session* s = start();
        cvp_suspend_dst_flow(s);
        std::string bytes = content(40000, 7);
        for (int at = 0; at < 40000; at += 4000) {
            ASSERT_EQ(cvp_server_send_data(cvp.server_session, bytes.data() + at, 4000), 0);
            sent += 4000;
        }
        int suspend_at = c.suspend_at;
        cvp.on_dst_chunk = [&, suspend_at](kelda_session* cs, int) {
            if (suspend_at && static_cast<int>(cvp.dst.size()) >= suspend_at) {
                cvp_suspend_dst_flow(cs);
                cvp.on_dst_chunk = nullptr;
            }
        };
        loop.run_for(30);
        cvp_resume_dst_flow(s);
        loop.run_for(30);
        if (suspend_at) {
            EXPECT_LT(cvp.dst.size(), 40000u);
            cvp_resume_dst_flow(s);
        }
        EXPECT_TRUE(loop.run_until([&] { return cvp.dst.size() == 40000u && !reports.empty() && reports.back() == 40000; }))
            << c.suspend_at;
        EXPECT_EQ(reports, c.reports) << c.suspend_at;
        EXPECT_TRUE(cvp.dst == bytes);
    }
}

TEST_P(CvpPair, SendEofDropsTheSession) {
    kelda_session* s = start();
    EXPECT_EQ(cvp_client_send_eof(s), 0);
    EXPECT_TRUE(loop.run_until([&] { return cvp.client_deleted == 1 && cvp.server_deleted == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Comms, CvpPair, ::testing::Values(KELDA_COMM_INTERNAL, KELDA_COMM_TCP),
                         [](const auto& info) { return info.param == KELDA_COMM_TCP ? "tcp" : "internal"; });

}  // namespace

namespace {

class CvpInternal : public CvpPair {};

TEST_P(CvpInternal, RefillAnswersDecideTheSession) {
    struct Case {
        int rc;
        bool ends;
    } cases[] = {{0, false}, {1, true}, {-1, true}, {5, true}};
    for (auto& c : cases) {
        TearDown();
        cvp = Cvp{};
        SetUp();
        int calls = 0;
        int rc = c.rc;
        cvp.on_request = [](kelda_session* s) {
            cvp_server_send_interval(s, CVP_FLAG_SERVER_FLOW | CVP_FLAG_SKIP, CVP_OPEN_ENDED);
        };
        cvp.on_refill = [&calls, rc](kelda_session*) {
            ++calls;
            return rc;
        };
        start();
        std::string bytes(20000, 'r');
        ASSERT_EQ(cvp_server_send_data(cvp.server_session, bytes.data(), 20000), 0);
        // 20000 sent: 45536 free, past a quarter of 65536, once the
        // client reports what it took.
        EXPECT_TRUE(loop.run_until([&] { return calls > 0; })) << c.rc;
        loop.run_for(20);
        EXPECT_EQ(cvp.server_deleted, c.ends ? 1 : 0) << c.rc;
    }
}

// A stream past 1 GiB: offsets are 64-bit, so an interval that starts at
// 2^30 is an interval like any other.
TEST_P(CvpInternal, OffsetsPastOneGiB) {
    cvp.on_request = [](kelda_session* s) {
        cvp_server_send_interval(s, CVP_FLAG_SERVER_FLOW | CVP_FLAG_SKIP, CVP_OPEN_ENDED);
        cvp_server_send_interval(s, CVP_FLAG_SKIP, CVP_OPEN_ENDED - 1000);
        cvp_server_send_interval(s, CVP_FLAG_SKIP, 1000);
        cvp_server_send_interval(s, 0, 10);
        cvp_server_send_reply(s, 0, "ok", nullptr);
    };
    kelda_session* s = start();
    loop.run_for(10);
    std::string chunk(CVP_BUFFER_SIZE, 'z');
    int64_t total = static_cast<int64_t>(CVP_OPEN_ENDED) + CVP_BUFFER_SIZE;
    for (int64_t at = 0; at < total; at += CVP_BUFFER_SIZE) {
        if (at == CVP_OPEN_ENDED) chunk.replace(0, 10, "0123456789");
        ASSERT_EQ(cvp_push_data(s, chunk.data(), CVP_BUFFER_SIZE), 0) << at;
        T_event_do_timeout(loop.get(), 0, [](void* l) { T_event_do_exit(static_cast<T_env*>(l)); }, loop.get());
        T_event_do_mainloop(loop.get());
    }
    EXPECT_TRUE(loop.run_until([&] { return cvp.dst.size() == 10; }));
    EXPECT_EQ(cvp.dst, "0123456789");
}

INSTANTIATE_TEST_SUITE_P(Comms, CvpInternal, ::testing::Values(KELDA_COMM_INTERNAL),
                         [](const auto&) { return "internal"; });

}  // namespace

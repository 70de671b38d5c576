// The CVP front end against a KELDA CVP server entity on 127.0.0.1 that
// hands back what it was sent in capitals: bytes out, checked bytes back,
// and the channel's end in each way it can come.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cctype>
#include <string>
#include <vector>

#include "kelda/cvp.h"
#include "kelda/kelda.h"
#include "kelda/kelda_conf.h"
#include "qxauth/auto_sense_av_client.h"
#include "qxauth/kelda_auto_sense.h"
#include "tests/kelda/kelda_fixture.h"

using namespace keldatest;

namespace {

struct ServerSeen {
    int requests = 0;
    std::string name;
} g_srv;

int srv_request(kelda_session* s, kelda_info* info) {
    ++g_srv.requests;
    const char* n = kelda_info_get(info, "av_req_", "name", nullptr);
    g_srv.name = n ? n : "";
    cvp_server_send_interval(s, CVP_FLAG_SERVER_FLOW, CVP_OPEN_ENDED);
    return 0;
}
void srv_data(kelda_session* s, const char* bytes, int len) {
    if (!bytes) {
        cvp_server_send_reply(s, 0, "clean", nullptr);
        cvp_server_send_eof(s);
        return;
    }
    std::string up(bytes, static_cast<size_t>(len));
    for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    cvp_server_send_data(s, up.data(), len);
}

struct Seen {
    std::vector<std::pair<uint32_t, int>> ready;
    std::vector<int> statuses;
    std::string out;
    std::vector<int> ends;  // 0 or -1
    std::vector<void*> end_ctx;
};
bool g_drop_in_callbacks = false;
uint32_t g_id = 0;
void on_ready(void* u, uint32_t id, int status) {
    static_cast<Seen*>(u)->ready.emplace_back(id, status);
    if (g_drop_in_callbacks && status != 0) qxav_drop(g_id);
}
void on_status(void* u, uint32_t, int status, int, const char*, kelda_info*) {
    static_cast<Seen*>(u)->statuses.push_back(status);
}
Seen* g_seen = nullptr;  // a drop's output comes without a context
void on_output(void* u, uint32_t, const char* bytes, int len) {
    Seen* s = u ? static_cast<Seen*>(u) : g_seen;
    if (len > 0) s->out.append(bytes, static_cast<size_t>(len));
    else {
        s->ends.push_back(len);
        s->end_ctx.push_back(u);
        if (g_drop_in_callbacks && u) qxav_drop(g_id);
    }
}

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

class AvClient : public ::testing::Test {
protected:
    void SetUp() override {
        g_srv = ServerSeen{};
        g_seen = &seen;
        g_drop_in_callbacks = false;
        kelda_env_set_loop(auto_sense_env(), loop.get());
        server_env = kelda_init(0);
        kelda_env_set_loop(server_env, loop.get());
        server = kelda_init_entity(server_env, &cvp_server_type, CVP_ATTR_REQUEST_HANDLER, srv_request,
                                   CVP_ATTR_SRV_DATA_HANDLER, srv_data, KELDA_ATTR_ADDRESS, kLoopback,
                                   KELDA_ATTR_PORT, 0, 0);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(kelda_server_start(server, true), 0);
        req.url = "http://v.example/file";
    }
    void TearDown() override {
        qxav_reset();
        kelda_env_destroy(server_env);
        kelda_info_clear(kelda_env_info(auto_sense_env()));
        loop.run_for(5);
        g_seen = nullptr;
    }
    uint16_t port() const { return htons(kelda_entity_port(server)); }
    Loop loop;
    kelda_env* server_env = nullptr;
    kelda_entity* server = nullptr;
    av_request req;
    Seen seen;
};

TEST_F(AvClient, BytesOutCheckedBytesBack) {
    uint32_t id = 0;
    ASSERT_EQ(qxav_init_request(kLoopback, port(), &seen, on_ready, on_status, on_output, req, &id), 0);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(loop.run_until([&] { return !seen.ready.empty(); }));
    EXPECT_EQ(seen.ready[0], std::make_pair(id, 0));
    ASSERT_EQ(qxav_send(id, "hello ", 6), 0);
    ASSERT_EQ(qxav_send(id, "world", 5), 0);
    ASSERT_EQ(qxav_send(id, nullptr, 0), 0);  // the end of the resource
    ASSERT_TRUE(loop.run_until([&] { return !seen.ends.empty(); }));
    EXPECT_EQ(seen.out, "HELLO WORLD");
    EXPECT_EQ(seen.ends, std::vector<int>{0});
    EXPECT_EQ(seen.statuses, std::vector<int>{0});
    EXPECT_EQ(g_srv.name, "http://v.example/file");
    EXPECT_EQ(qxav_live(), 0) << "freed at the end of the output";
    EXPECT_EQ(qxav_send(id, "x", 1), -1);

    // A requester that drops from inside the end of the output frees nothing twice.
    g_drop_in_callbacks = true;
    ASSERT_EQ(qxav_init_request(kLoopback, port(), &seen, on_ready, on_status, on_output, req, &g_id), 0);
    ASSERT_TRUE(loop.run_until([&] { return seen.ready.size() == 2; }));
    ASSERT_EQ(qxav_send(g_id, "again", 5), 0);
    ASSERT_EQ(qxav_send(g_id, nullptr, 0), 0);
    ASSERT_TRUE(loop.run_until([&] { return seen.ends.size() >= 2; }));
    loop.run_for(20);
    EXPECT_EQ(seen.out, "HELLO WORLDAGAIN");
    EXPECT_EQ(qxav_live(), 0);
}

// Dropped before the ping answers: -1 at once, the context goes when the
// ping ends, and the server never sees a request.
TEST_F(AvClient, DropBeforeThePingAnswers) {
    uint32_t id = 0;
    ASSERT_EQ(qxav_init_request(kLoopback, port(), &seen, on_ready, on_status, on_output, req, &id), 0);
    qxav_drop(id);
    EXPECT_EQ(seen.ends, std::vector<int>{-1});
    EXPECT_EQ(seen.end_ctx, std::vector<void*>{nullptr});
    EXPECT_EQ(qxav_live(), 1);
    EXPECT_TRUE(loop.run_until([&] { return qxav_live() == 0; }));
    loop.run_for(30);
    EXPECT_TRUE(seen.ready.empty());
    EXPECT_EQ(g_srv.requests, 0);
}

// A server fixed to the direct protocol has no CVP client here: the ready
// step fails, the channel is freed, later calls find nothing.
TEST_F(AvClient, AFailedReadyFreesTheChannel) {
    ASSERT_EQ(kelda_info_set(kelda_env_info(auto_sense_env()), "server", "127.0.0.1",
                             std::to_string(ntohs(port())).c_str(), "protocol", nullptr),
              0);
    uint32_t id = 0;
    ASSERT_EQ(qxav_init_request(kLoopback, port(), &seen, on_ready, on_status, on_output, req, &id), 0);
    ASSERT_TRUE(loop.run_until([&] { return !seen.ready.empty(); }));
    EXPECT_EQ(seen.ready[0], std::make_pair(0u, 3));
    EXPECT_EQ(qxav_live(), 0);
    EXPECT_EQ(qxav_send(id, "x", 1), -1);
    EXPECT_EQ(qxav_accept_data(id), -1);

    // A requester that drops from inside its failed-ready callback frees
    // nothing twice.
    g_drop_in_callbacks = true;
    ASSERT_EQ(qxav_init_request(kLoopback, port(), &seen, on_ready, on_status, on_output, req, &g_id), 0);
    ASSERT_TRUE(loop.run_until([&] { return seen.ready.size() == 2; }));
    EXPECT_EQ(qxav_live(), 0);
}

// A drop of an open channel ends the KELDA session; the server's later
// answers reach nobody.
TEST_F(AvClient, DropOfAnOpenChannel) {
    uint32_t id = 0;
    ASSERT_EQ(qxav_init_request(kLoopback, port(), &seen, on_ready, on_status, on_output, req, &id), 0);
    ASSERT_TRUE(loop.run_until([&] { return !seen.ready.empty(); }));
    ASSERT_EQ(qxav_send(id, "abc", 3), 0);
    qxav_drop(id);
    EXPECT_EQ(seen.ends, std::vector<int>{-1});
    EXPECT_EQ(qxav_live(), 0);
    EXPECT_EQ(av_kelda_live(), 0);
    loop.run_for(50);
    EXPECT_EQ(seen.ends.size(), 1u);
}

}  // namespace

// A client and a server entity in one process, over the internal comm and
// over TCP on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tests/kelda/kelda_fixture.h"

using namespace keldatest;

namespace {

class Sessions : public Pair, public ::testing::WithParamInterface<int> {
protected:
    kelda_session* open() {
        kelda_session* s = kelda_session_new(client, server, GetParam());
        EXPECT_NE(s, nullptr);
        EXPECT_TRUE(loop.run_until([&] { return server_side.created == 1; }));
        return s;
    }
    int send(kelda_session* s, int type) { return kelda_session_send_type(s, type); }
};

TEST_P(Sessions, CreatedAndEndedFromTheClient) {
    kelda_session* s = open();
    ASSERT_NE(server_side.last, nullptr);
    EXPECT_EQ(kelda_session_id(server_side.last), kelda_session_id(s));
    kelda_end_session(s);
    // The server's comm empties and says so; the client then closes its own.
    EXPECT_TRUE(loop.run_until([&] { return server_side.deleted == 1 && kelda_entity_comm_count(client) == 0; }));
    EXPECT_EQ(client_side.deleted, 1);
    EXPECT_TRUE(loop.run_until([&] { return kelda_entity_comm_count(server) == 0; }));
}

TEST_P(Sessions, EndedFromTheServer) {
    kelda_session* s = open();
    (void)s;
    kelda_end_session(server_side.last);
    EXPECT_TRUE(loop.run_until([&] { return client_side.deleted == 1; }));
    EXPECT_EQ(server_side.deleted, 1);
}

TEST_P(Sessions, DroppedByTheClientIsNotAnsweredWithEnded) {
    kelda_session* s = open();
    ASSERT_EQ(send(s, KELDA_DG_DROP), 0);
    EXPECT_TRUE(loop.run_until([&] { return server_side.deleted == 1; }));
    loop.run_for(20);
    // The client's own session stays: a drop is not answered.
    EXPECT_EQ(client_side.deleted, 0);
}

TEST_P(Sessions, UnknownSessionIsAnsweredWith4) {
    kelda_session* s = open();
    // The server forgets the session without telling the client.
    kelda_session_set_flags(server_side.last, KELDA_SF_DROPPED);
    kelda_end_session(server_side.last);
    ASSERT_TRUE(loop.run_until([&] { return server_side.deleted == 1; }));
    EXPECT_EQ(client_side.deleted, 0);
    ASSERT_EQ(send(s, 0x2900), 0);
    EXPECT_TRUE(loop.run_until([&] { return client_side.deleted == 1; }));
}

TEST_P(Sessions, DatagramOfAnotherEntityTypeEndsTheSession) {
    kelda_session* s = open();
    ASSERT_EQ(send(s, 0x2901), 0);  // fits: 0x29 & 254 == 40
    ASSERT_EQ(send(s, 600), 0);     // 0x258 belongs to type 2
    EXPECT_TRUE(loop.run_until([&] { return client_side.deleted == 1; }));
    EXPECT_EQ(server_side.types, std::vector<int>{0x2901});
}

TEST_P(Sessions, DemultiplexerAnswersEndTheSession) {
    for (int rc : {1, -1, -2, 7}) {
        client_side = Side{};
        server_side = Side{};
        server_side.demux_rc = rc;
        kelda_session* s = open();
        ASSERT_EQ(send(s, 0x2800), 0);
        EXPECT_TRUE(loop.run_until([&] { return client_side.deleted == 1; })) << rc;
    }
}

struct RpcSeen {
    int calls = 0;
    int nulls = 0;
    int32_t first = 0;
    std::string text;
};
void rpc_cb(kelda_session*, kelda_dg* dg, void* data) {
    auto* r = static_cast<RpcSeen*>(data);
    if (!dg) {
        ++r->nulls;
        return;
    }
    ++r->calls;
    int32_t a = 0, b = 0, c = 0;
    const char *t1 = nullptr, *t2 = nullptr;
    if (dg->type == KELDA_DG_VERSION_REPLY && dg_scanf(dg, "dddss", &a, &b, &c, &t1, &t2) == 5) {
        r->first = a;
        r->text = std::string(t1) + "|" + t2 + "|" + std::to_string(b) + "|" + std::to_string(c);
    }
}

TEST_P(Sessions, RpcWaitsRefusalAndVersionQuery) {
    kelda_session* s = open();
    RpcSeen server_seen, version, pending;
    ASSERT_EQ(kelda_rpc_wait_for_dg(server_side.last, 300, rpc_cb, &server_seen), 0);
    EXPECT_EQ(kelda_rpc_wait_for_dg(s, 600, rpc_cb, &pending), -1);
    EXPECT_EQ(kelda_rpc_wait_for_dg(s, 256, rpc_cb, &pending), -1);
    ASSERT_EQ(kelda_rpc_wait_for_dg(s, KELDA_DG_VERSION_REPLY, rpc_cb, &version), 0);
    ErrorLines log;
    ASSERT_EQ(send(s, 300), 0);
    ASSERT_EQ(send(s, 300), 0);  // the wait was used up: refused
    ASSERT_EQ(send(s, KELDA_DG_VERSION), 0);
    EXPECT_TRUE(loop.run_until([&] { return version.calls == 1 && log.has("Peer does not wait for dgtype 12c"); }));
    EXPECT_EQ(server_seen.calls, 1);
    EXPECT_EQ(version.first, 4100);
    EXPECT_EQ(version.text, "Kelda SDK 4.1|IM9 4.1|0|1212");
    // A waiter still waiting hears of the session's end.
    ASSERT_EQ(kelda_rpc_wait_for_dg(s, 400, rpc_cb, &pending), 0);
    kelda_end_session(s);
    EXPECT_TRUE(loop.run_until([&] { return pending.nulls == 1; }));
}

TEST_P(Sessions, ReadSuspensionHoldsDatagramsUntilTheLastResume) {
    kelda_session* a = open();
    kelda_session* b = kelda_session_new(client, server, GetParam());
    ASSERT_TRUE(loop.run_until([&] { return server_side.created == 2; }));
    kelda_session* sa = nullptr;
    kelda_session* sb = server_side.last;
    std::pair<kelda_session**, kelda_session*> pick(&sa, sb);
    kelda_entity_foreach_session(server, [](kelda_session* s, void* d) {
        auto* p = static_cast<std::pair<kelda_session**, kelda_session*>*>(d);
        if (s != p->second) *p->first = s;
    }, &pick);
    ASSERT_NE(sa, nullptr);
    kelda_suspend_read(sa);
    kelda_suspend_read(sa);  // once per session
    kelda_suspend_read(sb);
    EXPECT_EQ(kelda_comm_suspend_count(kelda_session_comm(sa)), 2);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(send(i % 2 ? a : b, 0x2800 + i), 0);
    loop.run_for(30);
    EXPECT_TRUE(server_side.types.empty());
    kelda_resume_read(sa);
    loop.run_for(30);
    EXPECT_TRUE(server_side.types.empty());
    kelda_resume_read(sb);
    kelda_resume_read(sb);  // already resumed: the count stays at 0
    EXPECT_EQ(kelda_comm_suspend_count(kelda_session_comm(sa)), 0);
    EXPECT_TRUE(loop.run_until([&] { return server_side.types.size() == 3; }));
    EXPECT_EQ(server_side.types, (std::vector<int>{0x2800, 0x2801, 0x2802}));
}

TEST_P(Sessions, CommLostUnderLiveSessions) {
    kelda_session* s1 = open();
    kelda_session* s2 = kelda_session_new(client, server, GetParam());
    (void)s1;
    (void)s2;
    ASSERT_TRUE(loop.run_until([&] { return server_side.created == 2; }));
    kelda_destroy_entity(server);
    server = nullptr;
    EXPECT_EQ(server_side.deleted, 2);
    EXPECT_TRUE(loop.run_until([&] { return client_side.deleted == 2 && kelda_entity_comm_count(client) == 0; }));
}

TEST_P(Sessions, UnaskedPingReplyLeavesTheCommAlone) {
    kelda_session* s = open();
    ErrorLines log;
    // A reply to a ping nobody sent, from the client's side.
    ASSERT_EQ(kelda_send_on_comm(kelda_session_comm(s), KELDA_DG_PING_REPLY, 0), 0);
    EXPECT_TRUE(loop.run_until([&] { return log.has("sent no ping"); }));
    ASSERT_EQ(send(s, 0x2800), 0);
    EXPECT_TRUE(loop.run_until([&] { return server_side.types.size() == 1; }));
    EXPECT_EQ(server_side.deleted, 0);
}

INSTANTIATE_TEST_SUITE_P(Comms, Sessions, ::testing::Values(KELDA_COMM_INTERNAL, KELDA_COMM_TCP),
                         [](const auto& info) { return info.param == KELDA_COMM_TCP ? "tcp" : "internal"; });

}  // namespace

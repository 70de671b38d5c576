// A held first packet to a QXZ site: the credential prompt, the key exchange
// with the stub gateway, the session in the driver, and the ways an
// exchange ends without a key.
#include "qxz_fixture.h"

#include <unistd.h>

#include "lib/qxset/qxsettext.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "qxuserc/client/qxuserc_topo.h"

using namespace qxz_test;

namespace {

std::string member_text(const std::string& set_text, const char* name) {
    SetHolder s(qxset_read_text(set_text.c_str()));
    const char* v = s.get() ? qxobj_get_str(s.get(), name) : nullptr;
    return v ? v : "";
}

unsigned member_uint(const std::string& set_text, const char* name) {
    SetHolder s(qxset_read_text(set_text.c_str()));
    unsigned v = 0;
    if (s.get()) qxobj_get_uint(s.get(), name, &v);
    return v;
}

// The answer to a type-10 prompt built from the prompt's set, as the user
// interface builds it.
QxSet* auth_answer(const QxSet* prompt, const char* user) {
    QxSet* s = qxset_new("");
    if (!prompt) return s;
    qxobj_set_member(s, "request", qxobj_copy(prompt->find_member(QxAtom("request"))));
    qxobj_set_member(s, "reply", qxobj_copy(prompt->find_member(QxAtom("reply"))));
    for (const char* m : {"packet_id", "rdp_addr", "opqlen", "opaque", "gw"})
        if (const char* v = qxobj_get_str(prompt, m)) qxobj_set_str(s, m, v);
    qxobj_set_str(s, "user_name", user);
    qxobj_set_str(s, "user_password", "123456");
    return s;
}

}  // namespace

TEST_F(QxzTest, FirstPacketPromptsAndTheAnswerKeysTheConnection) {
    const uint32_t id = hold_and_trap();
    std::vector<engine_test::Seen> seen = prompts.seen();
    ASSERT_EQ(prompts.count(3), 1u) << log_text();
    const std::string prompt = seen.back().text;
    EXPECT_EQ(member_uint(prompt, "src"), kSrc);
    EXPECT_EQ(member_uint(prompt, "dst"), kDst);
    EXPECT_EQ(member_uint(prompt, "gw"), kGw);
    EXPECT_EQ(member_uint(prompt, "packet_id"), id);
    EXPECT_EQ(drv->packet_state(id), QxDrvPacket::held);

    ASSERT_EQ(command(QXUSERC_CMD_EXCHANGE, exchange_command(id, "alice")), 0)
        << log_text();
    EXPECT_EQ(qxuserc_status_depth(), 1);  // "Exchanging keys" while it runs
    run(3000, [&] { return session_installed(); });
    ASSERT_EQ(gw.requests.size(), 1u);
    ASSERT_TRUE(session_installed()) << log_text();

    const std::vector<QxDrvEntry> sessions = drv->table_rows("userc_session");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].key, (std::vector<uint32_t>{kSrc, kGw}));
    ASSERT_EQ(sessions[0].value.size(), 1u);
    EXPECT_TRUE(drv->kbuf_bytes(sessions[0].value[0]).has_value());
    const std::vector<uint32_t> pair{kSrc, kDst};
    std::optional<QxDrvEntry> resolved = drv->table_get("userc_resolved_gw", pair);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->value, (std::vector<uint32_t>{kGw}));
    EXPECT_EQ(drv->packet_state(id), QxDrvPacket::passed);
    EXPECT_EQ(qxuserc_pending_exchanges(), 0u);
    EXPECT_EQ(qxuserc_status_depth(), 0);
    EXPECT_TRUE(drv->faults().empty());
}

TEST_F(QxzTest, AGatewayPromptIsAnsweredAndTheExchangeGoesOn) {
    gw.prompt = true;
    const uint32_t id = hold_and_trap();
    ASSERT_EQ(command(QXUSERC_CMD_EXCHANGE, exchange_command(id, "alice")), 0);
    run(3000, [&] { return prompts.count(10) > 0; });
    ASSERT_EQ(prompts.count(10), 1u) << log_text();
    std::string prompt;
    for (const engine_test::Seen& s : prompts.seen())
        if (s.type == 10) prompt = s.text;
    EXPECT_EQ(member_text(prompt, "prompt"), "Enter the token code:");
    EXPECT_EQ(member_text(prompt, "rdp_addr").size(), 2 * sizeof(RdpAddr));
    EXPECT_FALSE(session_installed());
    EXPECT_EQ(drv->packet_state(id), QxDrvPacket::held);

    ASSERT_EQ(command(QXUSERC_CMD_AUTH_ANSWER, auth_answer(prompts.last_prompt(), "alice")), 0)
        << log_text();
    run(3000, [&] { return session_installed(); });
    EXPECT_EQ(gw.epilogues.size(), 1u);
    ASSERT_TRUE(session_installed()) << log_text();
    EXPECT_EQ(drv->packet_state(id), QxDrvPacket::passed);
    EXPECT_EQ(qxuserc_pending_exchanges(), 0u);
}

// Every way the user declines ends the exchange and discards the packet.
TEST_F(QxzTest, ACancelledAnswerDiscardsThePacket) {
    struct Case {
        const char* what;
        bool at_prompt;  // answered at the gateway's prompt (command 10)
        const char* user;
        const char* flag;  // added to the answer (or to its reply set: "done")
    };
    const Case cases[] = {
        {"empty user name at the credential prompt", false, "", nullptr},
        {"canceled at the gateway's prompt", true, "alice", "canceled"},
        {"the gateway's reply is done", true, "alice", "done"},
        {"empty user name at the gateway's prompt", true, "", nullptr},
    };
    gw.prompt = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = prompts.count(10);
        const uint32_t id = hold_and_trap();
        if (!c.at_prompt) {
            EXPECT_EQ(command(QXUSERC_CMD_EXCHANGE, exchange_command(id, c.user)), 0);
        } else {
            ASSERT_EQ(command(QXUSERC_CMD_EXCHANGE, exchange_command(id, "alice")), 0);
            run(3000, [&] { return prompts.count(10) > before; });
            QxSet* answer = auth_answer(prompts.last_prompt(), c.user);
            if (c.flag && std::string(c.flag) == "done") qxobj_set_str(answer->find_member(QxAtom("reply")), "done", "");
            else if (c.flag) qxobj_set_str(answer, c.flag, "");
            EXPECT_EQ(command(QXUSERC_CMD_AUTH_ANSWER, answer), 0);
        }
        EXPECT_EQ(drv->packet_state(id), QxDrvPacket::discarded);
        EXPECT_EQ(qxuserc_pending_exchanges(), 0u);
        EXPECT_EQ(qxuserc_status_depth(), 0);
        EXPECT_FALSE(session_installed());
    }
    EXPECT_TRUE(drv->faults().empty());
}

TEST_F(QxzTest, NoAnswerInTimeReportsTheSiteAndDiscardsThePacket) {
    gw.silent = true;
    qxuserc_set_exchange_timeout(600);
    const uint32_t id = hold_and_trap();
    ASSERT_EQ(command(QXUSERC_CMD_EXCHANGE, exchange_command(id, "alice")), 0);
    run(5000, [&] { return prompts.count(19) > 0; });
    ASSERT_EQ(prompts.count(19), 1u) << log_text();
    for (const engine_test::Seen& s : prompts.seen())
        if (s.type == 19) {
            EXPECT_EQ(s.code, 1002);
        }
    EXPECT_EQ(drv->packet_state(id), QxDrvPacket::discarded);
    EXPECT_EQ(qxuserc_pending_exchanges(), 0u);
    EXPECT_EQ(qxuserc_status_depth(), 0);
    EXPECT_NE(log_text().find("RDP timout. Giving up!"), std::string::npos);
}

// A gateway whose scheme nobody serves gets error 1039, and its packet a
// verdict: discarded rather than held for good.
TEST_F(QxzTest, APacketNoSchemeTakesIsDiscarded) {
    {
        QxusercDbLock lock;
        qxobj_remove_member(qxuserc_db_find_gw_by_addr("127.0.0.1", 0), "is_qxz");
        QxSet* site = qxobj_member_at(qxuserc_db_get_managers(), 0);
        qxobj_remove_member(site, "key");
    }
    const uint32_t id = drv->hold_packet({kSrc, 1025, kDst, 80, 6});
    const size_t errors_before = prompts.count(5);  // the start may have posted its own
    EXPECT_EQ(qxusercgold_encrypt_invoke(kSrc, 1025, kDst, 80, kGw, 6, id, 0, 0, 0, 0), 0);
    EXPECT_EQ(drv->packet_state(id), QxDrvPacket::discarded);
    ASSERT_EQ(prompts.count(5), errors_before + 1);
    EXPECT_EQ(prompts.seen().back().code, 1039);
    EXPECT_EQ(prompts.count(3), 0u);
}

namespace {

class QxzEngineThreadTest : public QxzTest {
public:
    QxzEngineThreadTest() { engine_thread = true; }
};

}  // namespace

// As the program runs it: the trap comes through the driver's log channel
// and the answer through the command channel, both to the engine's thread.
TEST_F(QxzEngineThreadTest, TheEngineThreadKeysTheConnection) {
    const uint32_t id = drv->hold_packet({kSrc, 1025, kDst, 80, 6});
    const uint32_t args[] = {kSrc, 1025, kDst, 80, kGw, 6, id, 0, 0, 0, 0};
    ASSERT_EQ(drv->raise_trap(0x12a, args), 0);
    ASSERT_EQ(prompts.wait_for(3, 1).size() > 0 && prompts.count(3) == 1, true) << log_text();
    ASSERT_EQ(qxuserc_exec(QXUSERC_CMD_EXCHANGE, exchange_command(id, "alice")), 0);
    for (int i = 0; i < 1000 && drv->packet_state(id) == QxDrvPacket::held; ++i) {
        loop.deliver();
        usleep(5000);
    }
    EXPECT_EQ(drv->packet_state(id), QxDrvPacket::passed) << log_text();
    EXPECT_EQ(gw.requests.size(), 1u);
    const std::vector<uint32_t> pair{kSrc, kDst};
    std::optional<QxDrvEntry> resolved = drv->table_get("userc_resolved_gw", pair);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->value, (std::vector<uint32_t>{kGw}));
    EXPECT_TRUE(session_installed());
}

// Nobody can be asked for credentials: the packet is not left held.
TEST_F(QxzTest, APromptNobodyTakesDiscardsThePacket) {
    qxuserc_set_report_sink(nullptr);
    const uint32_t id = drv->hold_packet({kSrc, 1025, kDst, 80, 6});
    EXPECT_EQ(qxusercgold_encrypt_invoke(kSrc, 1025, kDst, 80, kGw, 6, id, 0, 0, 0, 0), 0);
    qxuserc_set_report_sink(&prompts);
    EXPECT_EQ(drv->packet_state(id), QxDrvPacket::discarded);
    EXPECT_NE(log_text().find("readlog: failed to pass message."), std::string::npos);
}

// What the exchange's reply handler makes of each kind of reply and event,
// and what the authentication answer makes of damaged members.
#include <cstring>

#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "lib/qxset/qxsettext.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "qxz_fixture.h"

using namespace qxz_test;

namespace {

// A payload handler whose steps answer as the case says.
struct TestHandler {
    qxkey_auth_handler ops;
    int payload_rc = 0;
    int policy_rc = 0;
    const char* message = nullptr;
    int payload_length = -1;
};
TestHandler g_mode;

qxkey_auth_handler* make_handler(uint32_t) {
    auto* h = new TestHandler(g_mode);
    h->ops.support_payload = [](qxkey_auth_handler*, int) {};
    h->ops.process_payload = [](qxkey_auth_handler* x, const uint8_t*, int n) {
        auto* t = reinterpret_cast<TestHandler*>(x);
        g_mode.payload_length = n;
        return t->payload_rc;
    };
    h->ops.get_payload = [](qxkey_auth_handler*, const uint8_t** b, int* n) {
        *b = nullptr;
        *n = 0;
    };
    h->ops.apply_policy = [](qxkey_auth_handler* x) { return reinterpret_cast<TestHandler*>(x)->policy_rc; };
    h->ops.release = [](qxkey_auth_handler* x) { delete reinterpret_cast<TestHandler*>(x); };
    h->ops.policy_message = [](qxkey_auth_handler* x) { return reinterpret_cast<TestHandler*>(x)->message; };
    return &h->ops;
}

void* context_of(uint32_t token) { return reinterpret_cast<void*>(static_cast<uintptr_t>(token)); }

class ExchangeReplyTest : public QxzTest {
protected:
    void TearDown() override {
        qxuserc_set_auth_handler_factory(nullptr);
        QxzTest::TearDown();
    }
    // A pending exchange whose request the silent gateway holds.
    uint32_t pending(uint32_t* token) {
        gw.silent = true;
        const size_t before = gw.requests.size();
        const uint32_t id = hold_and_trap();
        EXPECT_EQ(command(QXUSERC_CMD_EXCHANGE, exchange_command(id, "alice")), 0);
        run(2000, [&] { return gw.requests.size() > before; });
        *token = qxuserc_exchange_token(id);
        return id;
    }
    // The stub's answer to the latest request, edited before and after it is
    // signed.
    QxSet* answer(void (*edit)(QxSet*), void (*after)(QxSet*)) {
        SetHolder wire(qxset_read_text(gw.requests.back().c_str()));
        QxSet* reply = gw.server.answer(wire.get());
        if (edit) edit(reply);
        gw.server.sign(reply, wire.get());
        if (after) after(reply);
        return reply;
    }
    RdpAddr fake_addr() const {
        RdpAddr a;
        a.tag = 0x1234;
        a.command = RDP_CMD_ENCRYPT;
        a.peer.sin_family = AF_INET;
        a.peer.sin_addr.s_addr = htonl(kGw);
        a.peer.sin_port = htons(gw.ep->port());
        return a;
    }
};

void authenticated(QxSet* y) { qxobj_set_str(y, "authenticated", ""); }

}  // namespace

TEST_F(ExchangeReplyTest, DispositionsOfRepliesAndEvents) {
    struct Case {
        const char* what;
        bool handler;
        TestHandler mode;
        void (*edit)(QxSet*);
        void (*after)(QxSet*);
        int event;
        bool with_reply;
        int result;
        bool keyed;        // a session in the driver
        bool still_open;   // the exchange waits on
        int report;        // a report type posted (0: none checked)
        int code;          // its error code
        const char* log;
    };
    const Case cases[] = {
        {"a good reply", false, {}, nullptr, nullptr, RDP_REPLY, true, 4, true, false, 0, 0, nullptr},
        {"a bad signature", false, {}, nullptr, [](QxSet* y) { qxobj_set_str(y, "cypher-method", "CAST"); },
         RDP_REPLY, true, 6, false, true, 0, 0, "Peer failed to authenticate its reply"},
        {"no signature", false, {}, nullptr, [](QxSet* y) { qxobj_remove_member(y, "signature"); }, RDP_REPLY,
         true, 6, false, true, 0, 0, "Peer failed to authenticate its reply"},
        {"no encrypted key", false, {}, [](QxSet* y) { qxobj_remove_member(y, "ekey"); }, nullptr, RDP_REPLY, true,
         6, false, true, 0, 0, "Peer failed to authenticate its reply"},
        {"the payload fails", true, {{}, -1, 0, nullptr}, nullptr, nullptr, RDP_REPLY, true, 4, false, false, 5,
         1001, "failed to receive payload"},
        {"the policy cannot be applied", true, {{}, 0, -1, nullptr}, authenticated, nullptr, RDP_REPLY, true, 4,
         false, false, 5, 1001, "failed to apply policy"},
        {"no policy message", true, {{}, 0, 0, nullptr}, authenticated, nullptr, RDP_REPLY, true, 4, false, false, 5,
         1001, "failed to generate message"},
        {"authenticated with a policy message", true, {{}, 0, 0, "Desktop policy: allow all"}, authenticated,
         nullptr, RDP_REPLY, true, 4, true, false, 10, 0, nullptr},
        {"a prompt before authentication", false, {},
         [](QxSet* y) { qxobj_set_str(y, "au_last_io", "PIN:"); }, nullptr, RDP_REPLY, true, 0, false, true, 10, 0,
         nullptr},
        {"an epilogue the gateway no longer waits for", false, {},
         [](QxSet* y) {
             authenticated(y);
             qxobj_set_str(y, "au_last_io", "PIN:");
         },
         nullptr, RDP_REPLY, true, 4, false, false, 5, 1036, "failed to send epilogue to server"},
        {"a payload over 256 bytes", true, {{}, 0, 0, nullptr},
         [](QxSet* y) {
             std::vector<uint8_t> big(300, 0x5a);
             qxobj_set_hex(y, "payload", big.data(), static_cast<int>(big.size()));
         },
         nullptr, RDP_REPLY, true, 4, true, false, 0, 0, nullptr},
        {"the request timed out", false, {}, nullptr, nullptr, RDP_EXPIRED, false, 4, false, false, 19, 1002,
         "RDP timout. Giving up!"},
        {"the gateway is still at it", false, {}, nullptr, nullptr, RDP_IN_PROGRESS, false, 5, false, true, 0, 0,
         nullptr},
        {"an acknowledgement without a reply", false, {}, nullptr, nullptr, RDP_NO_HANDLER, false, 6, false, true, 0,
         0, "bad msg."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_mode = c.mode;
        qxuserc_set_auth_handler_factory(c.handler ? make_handler : nullptr);
        uint32_t token = 0;
        const uint32_t id = pending(&token);
        ASSERT_NE(token, 0u);
        SetHolder reply(c.with_reply ? answer(c.edit, c.after) : nullptr);
        const RdpAddr addr = fake_addr();
        uint8_t payload[RDP_PAYLOAD] = {};
        const size_t reports = prompts.count(c.report);
        const size_t log_before = log_text().size();
        EXPECT_EQ(encryption_handler(c.event, &addr, reply.get(), payload, RDP_PAYLOAD, context_of(token)), c.result);
        EXPECT_EQ(session_installed(), c.keyed);
        EXPECT_EQ(qxuserc_exchange_token(id) != 0, c.still_open);
        EXPECT_EQ(drv->packet_state(id), c.keyed        ? QxDrvPacket::passed
                                         : c.still_open ? QxDrvPacket::held
                                                        : QxDrvPacket::discarded);
        if (c.report) {
            ASSERT_EQ(prompts.count(c.report), reports + 1);
            std::vector<engine_test::Seen> seen = prompts.seen();
            for (auto it = seen.rbegin(); it != seen.rend(); ++it)
                if (it->type == c.report) {
                    EXPECT_EQ(it->code, c.code);
                    if (c.mode.message) {
                        EXPECT_NE(it->text.find(c.mode.message), std::string::npos);
                    }
                    break;
                }
        }
        if (c.log) {
            EXPECT_NE(log_text().find(c.log, log_before), std::string::npos) << log_text().substr(log_before);
        }
        if (c.handler && c.edit && c.result == 4 && c.keyed && !c.mode.message) {
            EXPECT_EQ(g_mode.payload_length, 256);  // bounded by the key client
        }
        qxuserc_end_pending_exchanges();
        drop_sessions();
    }
    EXPECT_TRUE(drv->faults().empty());
}

TEST_F(ExchangeReplyTest, ATokenThatNamesNoExchangeIsIgnored) {
    uint32_t token = 0;
    const uint32_t id = pending(&token);
    SetHolder reply(answer(nullptr, nullptr));
    const RdpAddr addr = fake_addr();
    for (uint32_t forged : {0u, token + 1, token ^ 0x00100000u}) {
        EXPECT_EQ(encryption_handler(RDP_REPLY, &addr, reply.get(), nullptr, 0, context_of(forged)), 4);
    }
    EXPECT_EQ(drv->packet_state(id), QxDrvPacket::held);
    EXPECT_NE(qxuserc_exchange_token(id), 0u);
    // A command 10 naming a forged exchange touches nothing either.
    QxSet* answer10 = qxset_new("");
    QxSet* req = qxset_new("");
    qxobj_set_typed(req, "_key_client", kQxTypedHex, static_cast<int32_t>(token + 1));
    qxobj_set_member(answer10, "request", req);
    qxobj_set_member(answer10, "reply", qxset_new(""));
    qxobj_set_str(answer10, "user_name", "alice");
    qxobj_set_str(answer10, "user_password", "x");
    qxobj_set_str(answer10, "canceled", "");
    qxobj_set_int(answer10, "packet_id", static_cast<int>(id));
    EXPECT_EQ(command(QXUSERC_CMD_AUTH_ANSWER, answer10), -1);
    EXPECT_EQ(drv->packet_state(id), QxDrvPacket::held);
    // The real one ends it: one verdict.
    EXPECT_EQ(encryption_handler(RDP_EXPIRED, &addr, nullptr, nullptr, 0, context_of(token)), 4);
    EXPECT_EQ(drv->packet_state(id), QxDrvPacket::discarded);
    EXPECT_TRUE(drv->faults().empty());
}

// Damaged members of the authentication answer end the exchange with one
// verdict for its packet.
TEST_F(ExchangeReplyTest, DamagedAuthenticationAnswers) {
    struct Case {
        const char* what;
        void (*damage)(QxSet* answer);
    };
    const Case cases[] = {
        {"an address record of 27 bytes",
         [](QxSet* a) { qxobj_set_str(a, "rdp_addr", std::string(54, 'a').c_str()); }},
        {"an address record of 29 bytes",
         [](QxSet* a) { qxobj_set_str(a, "rdp_addr", std::string(58, 'a').c_str()); }},
        {"an address record in bad hex", [](QxSet* a) { qxobj_set_str(a, "rdp_addr", std::string(56, 'g').c_str()); }},
        {"no address record", [](QxSet* a) { qxobj_remove_member(a, "rdp_addr"); }},
        {"opqlen beyond the opaque bytes", [](QxSet* a) { qxobj_set_int(a, "opqlen", 65); }},
        {"opqlen longer than what is given", [](QxSet* a) { qxobj_set_str(a, "opaque", "0102"); }},
        {"a negative opqlen", [](QxSet* a) { qxobj_set_int(a, "opqlen", -4); }},
        {"opaque in bad hex", [](QxSet* a) { qxobj_set_str(a, "opaque", std::string(128, 'z').c_str()); }},
        {"an odd count of hex digits", [](QxSet* a) { qxobj_set_str(a, "opaque", std::string(127, 'a').c_str()); }},
    };
    gw.prompt = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = prompts.count(10);
        const uint32_t id = hold_and_trap();
        ASSERT_EQ(command(QXUSERC_CMD_EXCHANGE, exchange_command(id, "alice")), 0);
        run(3000, [&] { return prompts.count(10) > before; });
        QxSet* prompt = prompts.last_prompt();
        ASSERT_NE(prompt, nullptr);
        QxSet* a = qxset_new("");
        qxobj_set_member(a, "request", qxobj_copy(prompt->find_member(QxAtom("request"))));
        qxobj_set_member(a, "reply", qxobj_copy(prompt->find_member(QxAtom("reply"))));
        for (const char* m : {"packet_id", "rdp_addr", "opqlen", "opaque"})
            qxobj_set_str(a, m, qxobj_get_str(prompt, m));
        qxobj_set_str(a, "user_name", "alice");
        qxobj_set_str(a, "user_password", "123456");
        c.damage(a);
        EXPECT_EQ(command(QXUSERC_CMD_AUTH_ANSWER, a), -1);
        EXPECT_EQ(drv->packet_state(id), QxDrvPacket::discarded);
        EXPECT_EQ(qxuserc_exchange_token(id), 0u);
        EXPECT_TRUE(gw.epilogues.empty());
    }
    EXPECT_EQ(qxuserc_status_depth(), 0);
    EXPECT_TRUE(drv->faults().empty());
}

// A gateway whose key the client does not hold answers with its manager's
// signed answer for it: stored when it checks, else the exchange ends or
// the reply is refused.
TEST_F(ExchangeReplyTest, ANewServerKeyInTheReply) {
    Bytes der = pki_bytes("rsa1024_priv.der");
    RsaKey ca(der.data(), der.size(), true);
    Bytes other_der = pki_bytes("rsa2048_priv.der");
    RsaKey other(other_der.data(), other_der.size(), true);
    ASSERT_FALSE(ca.IsBad() || other.IsBad());
    const std::string keyid = ca.GetHash();
    {
        QxusercDbLock lock;
        QxSet* pub = ca.ToObject();
        qxobj_remove_member(pub, "private");
        qxobj_set_member(qxobj_member_at(qxuserc_db_get_managers(), 0), "key", pub);
        qxobj_remove_member(qxuserc_db_find_gw_by_addr("127.0.0.1", 0), "key");
    }
    struct Case {
        const char* what;
        RsaKey* signer;
        const char* name;  // the answer's name: the manager's key id, or another
        int result;
        bool stored;
        int report, code;
        const char* log;
    };
    const Case cases[] = {
        // Stored; the epilogue's address names no open message here: 1036.
        {"a key the manager signed", &ca, nullptr, 4, true, 5, 1036, "failed to send epilogue to server"},
        {"a manager with a newer key", &ca, "ffffffffffffffffffffffff", 4, false, 5, 1011,
         "The manager is using a newer key than what we have."},
        {"an answer signed by another key", &other, nullptr, 6, false, 0, 0, "Failed to update the server's key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            QxusercDbLock lock;
            qxobj_remove_member(qxuserc_db_find_gw_by_addr("127.0.0.1", 0), "key");
        }
        uint32_t token = 0;
        const uint32_t id = pending(&token);
        ASSERT_NE(token, 0u);
        SetHolder wire(qxset_read_text(gw.requests.back().c_str()));
        ASSERT_NE(wire.get(), nullptr);
        SetHolder reply(gw.server.answer(wire.get()));
        QxSet* val = qxset_new("");
        QxSet* desc = qxset_new("");
        qxobj_set_str(desc, "type", "node");
        qxobj_add_member(desc, qxset_new("127.0.0.1"));
        qxobj_set_member(val, "obj", desc);
        qxobj_set_member(val, "key", qxobj_copy(gw_pub.get()));
        QxSet* sync = c.signer->SignObject(val);
        qxobj_set_str(sync, nullptr, c.name ? c.name : keyid.c_str());
        QxSet* dst = qxset_new("key-sync");
        qxobj_set_member(dst, "key-sync", sync);
        qxobj_set_member(reply.get(), "dst", dst);
        gw.server.sign(reply.get(), wire.get());
        const RdpAddr addr = fake_addr();
        uint8_t payload[RDP_PAYLOAD] = {};
        const size_t reports = prompts.count(5);
        const size_t log_before = log_text().size();
        EXPECT_EQ(encryption_handler(RDP_REPLY, &addr, reply.get(), payload, RDP_PAYLOAD, context_of(token)),
                  c.result);
        {
            QxusercDbLock lock;
            EXPECT_EQ(qxuserc_db_find_gw_by_addr("127.0.0.1", 0)->find_member(QxAtom("key")) != nullptr, c.stored);
        }
        if (c.report) {
            ASSERT_EQ(prompts.count(5), reports + 1);
            std::vector<engine_test::Seen> seen = prompts.seen();
            for (auto it = seen.rbegin(); it != seen.rend(); ++it)
                if (it->type == 5) {
                    EXPECT_EQ(it->code, c.code);
                    break;
                }
        }
        EXPECT_NE(log_text().find(c.log, log_before), std::string::npos) << log_text().substr(log_before);
        EXPECT_EQ(qxuserc_exchange_token(id) != 0, c.result == 6);
        qxuserc_end_pending_exchanges();
        EXPECT_NE(drv->packet_state(id), QxDrvPacket::held);
    }
    EXPECT_TRUE(drv->faults().empty());
}

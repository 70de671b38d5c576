// The engine's machine state, its role rules and the credentials pause,
// and main mode against a scripted gateway whose packets may be damaged.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "lib/qxcrypto/qxenc/qxcryptalg.h"
#include "lib/qxcrypto/qxmd/qxskipmac.h"
#include "qxisakmp/isakmp_engine.h"
#include "qxisakmp/isakmp_engine_frame.h"
#include "qxisakmp/isakmp_layout.h"
#include "qxisakmp/isakmp_mm.h"
#include "qxisakmp/isakmp_sarows.h"
#include "tests/platform/entrust/pki_fixture.h"
#include "tests/qxisakmp/profile_login.h"
#include "tests/qxisakmp/dh_groups.h"
#include "tests/qxisakmp/engine_driver.h"
#include "tests/qxisakmp/sa_fixture.h"
#include "tests/qxisakmp/scripted_gateway.h"

namespace {

// The three levels of a machine state as plain numbers, so that a table row can be written as {1,
// 2, 6} and compared as a whole. levels_of reads them from a machine and set_levels puts them into
// one.
struct Levels {
    int role, exch, packet;
    bool operator==(const Levels&) const = default;
};

// GoogleTest uses this to print a failed comparison. It finds the operator through the type of its
// argument, so it has to stay in the same namespace as Levels.
std::ostream& operator<<(std::ostream& o, const Levels& l) {
    return o << "{" << l.role << ", " << l.exch << ", " << l.packet << "}";
}

Levels levels_of(const cQxIkeMachineState& m) { return {m.role.value(), m.exch.value(), m.packet.value()}; }

// Assigns the fields directly, because SetState would clear the levels below whenever a value
// changes, and the result would depend on the order of the calls.
void set_levels(cQxIkeMachineState& m, Levels l) {
    m.role = cQxIkeRoleState(l.role);
    m.exch = cQxIkeExchState(l.exch);
    m.packet = cQxIkePacketState(l.packet);
}

// The notify type of a clear or encrypted informational packet's N
// payload (clear only), or -1.
int clear_notify_type(const Bytes& p) {
    // The ISAKMP header is 28 bytes long. Byte 18 holds the exchange type, 5 for informational,
    // and bit 0 of byte 19 marks an encrypted body, in which no payload could be found.
    if (p.size() < 28 || p[18] != 5 || (p[19] & 1)) return -1;
    const size_t n = find_payload_at(p, PA_NOTIFY);
    // Offset 0 is the header itself, so it can stand for "not found". The notify type follows 4
    // bytes of generic payload header, 4 of DOI, 1 of protocol and 1 of SPI size, hence n + 10.
    return n == 0 ? -1 : get_be16(&p[n + 10]);
}

}  // namespace

TEST(MachineState, SettingALevelResetsTheLevelsBelowOnlyOnChange) {
    struct Case {
        const char* name;
        Levels before;
        int level, value;
        Levels after;
    };
    // From {1, 2, 6}, setting exchange 5 gives {1, 5, 0}, while setting exchange 2 again leaves
    // packet 6 alone. Code that repeats the present level therefore does not lose its place in the
    // exchange.
    const Case cases[] = {
        {"same exchange keeps the packet", {1, 2, 6}, QXIKE_LEVEL_EXCH, 2, {1, 2, 6}},
        {"new exchange restarts the packet", {1, 2, 6}, QXIKE_LEVEL_EXCH, 5, {1, 5, 0}},
        {"new role restarts exchange and packet", {1, 2, 6}, QXIKE_LEVEL_ROLE, 2, {2, 0, 0}},
        {"same role changes nothing", {1, 2, 6}, QXIKE_LEVEL_ROLE, 1, {1, 2, 6}},
        {"packet alone", {1, 2, 6}, QXIKE_LEVEL_PACKET, 11, {1, 2, 11}},
        {"unknown level", {1, 2, 6}, 3, 9, {1, 2, 6}},
    };
    for (const Case& c : cases) {
        cQxIkeMachineState m;
        set_levels(m, c.before);
        // The level is carried by the class of the argument, so each case builds its own class.
        // The default builds the general state with a level number outside the three, which must
        // change nothing.
        switch (c.level) {
        case QXIKE_LEVEL_ROLE: m.SetState(cQxIkeRoleState(c.value)); break;
        case QXIKE_LEVEL_EXCH: m.SetState(cQxIkeExchState(c.value)); break;
        case QXIKE_LEVEL_PACKET: m.SetState(cQxIkePacketState(c.value)); break;
        default: m.SetState(cQxIkeState(c.level, c.value)); break;
        }
        EXPECT_EQ(levels_of(m), c.after) << c.name;
    }
}

TEST(MachineState, ResetsAndAcceptAcrossLevels) {
    const struct {
        int level;
        Levels after;
    } resets[] = {{0, {0, 0, 0}}, {1, {1, 0, 0}}, {2, {1, 2, 0}}, {5, {1, 2, 6}}};
    // The argument is the number of levels to keep, counted from the role down: 1 turns {1, 2, 6}
    // into {1, 0, 0}, and 5, more than there are, clears nothing.
    for (const auto& r : resets) {
        cQxIkeMachineState m;
        set_levels(m, {1, 2, 6});
        m.ResetLevels(r.level);
        EXPECT_EQ(levels_of(m), r.after) << "level " << r.level;
    }
    cQxIkeExchState exch(2);
    // AcceptState returns 1 only when the value changes. A state of another level is ignored even
    // though its number differs, and an equal value of the same level returns 0.
    EXPECT_EQ(exch.AcceptState(cQxIkePacketState(5)), 0);
    EXPECT_EQ(exch.value(), 2);
    EXPECT_EQ(exch.AcceptState(cQxIkeExchState(2)), 0);
    EXPECT_EQ(exch.AcceptState(cQxIkeExchState(4)), 1);
    EXPECT_EQ(exch.value(), 4);
    EXPECT_FALSE(exch.isEmpty());
    exch.reset();
    EXPECT_TRUE(exch.isEmpty());
}

TEST(MachineState, NegotiationIdsNeverZero) {
    // The counter is raised before it is used, and a result of 0 is skipped: 0xffffffff wraps to 0
    // and so gives 1. The counter is shared by all machines, so each row sets it first.
    const struct {
        uint32_t counter, next;
    } cases[] = {{0xfffffffeu, 0xffffffffu}, {0xffffffffu, 1}, {0, 1}, {41, 42}};
    for (const auto& c : cases) {
        qxike_set_neg_id_counter(c.counter);
        cQxIkeMachineState m;
        EXPECT_EQ(m.id, c.next) << c.counter;
    }
    qxike_set_neg_id_counter(7);
    QxIkeNegCxt* cxt = nullptr;
    ASSERT_EQ(EngineOnEnter(&cxt, "text"), 1);
    // The number comes back on the heap and is the caller's to delete, separately from the
    // context. With the counter at 7 it is 8.
    uint32_t* id = NewNegID(cxt);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(*id, 8u);
    EXPECT_EQ(cxt->message, "text");
    delete id;
    EXPECT_EQ(QxIkeDeleteNegCxt(cxt), 1);
    // A null context is accepted and told apart by the return value, 0 in place of 1.
    EXPECT_EQ(QxIkeDeleteNegCxt(nullptr), 0);
}

TEST(NotifyTypes, WireNumbersOfTheSystemsOwnTypes) {
    // A wire number of 0 means the type has no form on the wire. In these rows 1, 24 and 30 pass
    // unchanged and 31 does not; of the types above 9000, 9101 keeps its number, some map to a
    // lower one such as 9103 to 18, and the rest give 0.
    const struct {
        int type, wire;
    } cases[] = {{1, 1}, {24, 24}, {30, 30}, {9101, 9101}, {9103, 18}, {9104, 16}, {9106, 16},
                 {9100, 0},  {9102, 0}, {9105, 0}, {9107, 0},    {0, 0},     {31, 0}};
    for (const auto& c : cases) EXPECT_EQ(qxike_notify_wire_type(c.type), c.wire) << c.type;
}

// Runs the engine with recording hooks in place of the daemon's and with the test groups installed
// as the Diffie-Hellman database. The hooks write to one shared log, which SetUp clears through
// install_test_hooks, so counts such as asked start at 0 in each test.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        install_test_hooks();
        groups_.emplace();
    }
    // The hooks are global to the engine, so the recording ones are replaced with default ones
    // before another test runs.
    void TearDown() override { qxike_set_engine_hooks(QxIkeEngineHooks{}); }

    void start(EngineDriver& e) {
        QxIkeCall& r = e.request();
        r.initiator = 1;
        r.peer = inet_addr("10.1.2.3");
        // The peer address is in network byte order, but the ranges are in host order: 0x0a000002
        // is 10.0.0.2. With phase1_only set, a finished main mode ends the run with
        // QXIKE_END_TEST_MM.
        r.ranges.own_first = r.ranges.own_last = 0x0a000002;
        r.phase1_only = 1;
    }
    // Up to packet 1 sent, the credentials given.
    Bytes packet1(EngineDriver& e, const std::string& secret = "secret") {
        // The order is fixed: the first call creates the context and pauses, the credentials are
        // given to that context, and the second call builds the packet. The checks are EXPECT and
        // not ASSERT because ASSERT can only be used in a function that returns void.
        start(e);
        EXPECT_EQ(e.call(), QXIKE_PENDING);
        QxIkeCredentials answer;
        answer.user_name = "alice@test";
        answer.preshared = secret;
        EXPECT_EQ(qxike_give_credentials(e.cxt(), answer), 0);
        EXPECT_EQ(e.call(), QXIKE_CONTINUE);
        return e.output();
    }

    // Destroyed with the fixture, after the test body has ended, so the drivers declared there
    // delete their contexts while the groups are still installed.
    std::optional<IkeGroups> groups_;
};

TEST_F(EngineTest, CredentialsPauseAsksOnceAndResumes) {
    EngineDriver e;
    start(e);
    EXPECT_EQ(e.call(), QXIKE_PENDING);
    EXPECT_TRUE(e.output().empty());
    EXPECT_EQ(hook_log().asked, 1);
    // The request carries the id of the machine state, so that whoever answers later can find the
    // negotiation that is waiting.
    EXPECT_EQ(hook_log().asked_id, qxike_machine(e.cxt())->id);
    // The pause leaves the machine at the step that takes up the credentials, not at the one that
    // asks for them. That is why the next call goes on to packet 1 and asked stays at 1.
    EXPECT_EQ(levels_of(*qxike_machine(e.cxt())),
              (Levels{QXIKE_ROLE_INITIATOR, QXIKE_EXCH_GOT_CREDENTIALS_FOR_KV, QXIKE_PACKET_START}));
    QxIkeCredentials answer;
    answer.user_name = "alice@test";
    answer.preshared = "secret";
    qxike_give_credentials(e.cxt(), answer);
    EXPECT_EQ(e.call(), QXIKE_CONTINUE);
    EXPECT_EQ(hook_log().asked, 1);
    const Bytes p = e.output();
    ASSERT_GE(p.size(), 28u);
    // Byte 18 is the exchange type, 2 for main mode, and byte 16 names the first payload.
    EXPECT_EQ(p[18], 2);
    EXPECT_EQ(p[16], PA_SA);
    EXPECT_NE(find_payload_at(p, PA_VENDORID), 0u);
    EXPECT_EQ(e.p1().first_packet, p);
}

TEST_F(EngineTest, CancelledOrRefusedCredentialsEndWithoutAPacket) {
    {
        EngineDriver e;
        start(e);
        ASSERT_EQ(e.call(), QXIKE_PENDING);
        // A cancel is delivered the same way as an answer. The negotiation fails only in the next
        // engine call, which is where the error and the result of -1 appear.
        QxIkeCredentials cancel;
        cancel.cancelled = 1;
        qxike_give_credentials(e.cxt(), cancel);
        EXPECT_EQ(e.call(), QXIKE_ERROR);
        EXPECT_EQ(e.result(), -1);
        EXPECT_TRUE(e.output().empty());
    }
    {
        // Copies the installed hooks and replaces one, so the others still record. A refusal by
        // the hook ends the first call at once, with no pending state in between.
        QxIkeEngineHooks h = qxike_engine_hooks();
        h.ask_credentials = [](uint32_t, uint32_t, int, int) { return -1; };
        qxike_set_engine_hooks(h);
        EngineDriver e;
        start(e);
        EXPECT_EQ(e.call(), QXIKE_ERROR);
        EXPECT_TRUE(e.output().empty());
    }
}

TEST_F(EngineTest, APhaseOneSaIsUsedUnlessQuestionable) {
    QxIkeSa sa;
    sa.peer = inet_addr("10.1.2.3");
    // Cookie-I becomes 1 to 8 and Cookie-R 9 to 16. The test hooks look up a stored SA by these
    // and by the peer address.
    for (int i = 0; i < 8; ++i) sa.icookie[i] = static_cast<uint8_t>(i + 1), sa.rcookie[i] = static_cast<uint8_t>(i + 9);
    sa.enc_row = -1;
    sa.hash_row = -1;
    {
        // An SA marked questionable is cleared, written back and not used.
        QxIkeSa q = sa;
        // find_sa still returns this SA, but the engine asks for credentials as if there were
        // none. The write-back reaches the store through write_sa, which finds the entry by
        // Cookie-I, so the store must still hold one SA with the mark cleared.
        q.questionable = 1;
        hook_log().store = {q};
        EngineDriver e;
        start(e);
        EXPECT_EQ(e.call(), QXIKE_PENDING);
        EXPECT_EQ(hook_log().asked, 1);
        ASSERT_EQ(hook_log().store.size(), 1u);
        EXPECT_EQ(hook_log().store[0].questionable, 0);
    }
    {
        // A valid one: no credentials asked; the request's Delete goes
        // under it at once.
        hook_log() = HookLog{};
        install_test_hooks();
        EngineDriver e;
        start(e);
        // The Delete is encrypted under this SA, so it needs real cipher and hash rows and
        // matching key lengths. The -1 rows were enough above, where the SA was not used.
        sa.enc_row = qxskipcrypt_by_ike_id(5, 1);
        sa.hash_row = qxskipmac_by_ike_id(2, 1);
        sa.keys.prf_len = 20;
        sa.keys.enc_key_len = 24;
        // Has to come after install_test_hooks, which empties the store.
        hook_log().store = {sa};
        e.request().send_info = 1;
        e.request().delete_flag = 1;
        e.request().esp_spi = 0x11223344;
        EXPECT_EQ(e.call(), QXIKE_SND_DELETE_SA);
        EXPECT_EQ(hook_log().asked, 0);
        const Bytes p = e.output();
        ASSERT_GE(p.size(), 28u);
        EXPECT_EQ(p[18], 5);
        // The Delete is an encrypted informational packet that carries the stored SA's Cookie-I,
        // which shows that it went out under that SA and not under a new negotiation.
        EXPECT_EQ(p[19] & 1, 1);
        EXPECT_EQ(std::memcmp(p.data(), sa.icookie, 8), 0);
    }
}

TEST_F(EngineTest, AFailureWithANotifyTypeIsToldInTheSameCall) {
    struct Case {
        const char* name;
        Bytes packet;
        int rc;
        int wire;  // -1: no packet
    };
    Bytes bad_exchange = packet({{PA_SA, Bytes(8, 0)}}, 1);
    // One byte less than an ISAKMP header. No notification can be expected, and the call ends in a
    // plain error.
    Bytes short_one(27, 0);
    const Case cases[] = {
        {"exchange type 1", bad_exchange, QXIKE_SND_NOTIFY, 7},
        {"27 bytes", short_one, QXIKE_ERROR, -1},
    };
    for (const Case& c : cases) {
        EngineDriver e;
        e.request().initiator = 0;
        e.request().peer = inet_addr("10.1.2.3");
        // One call both takes the damaged packet and leaves the notification in the output buffer,
        // so the caller needs no second call to fetch it.
        EXPECT_EQ(e.call(&c.packet), c.rc) << c.name;
        const Bytes out = e.output();
        if (c.wire < 0)
            EXPECT_TRUE(out.empty()) << c.name;
        else
            EXPECT_EQ(clear_notify_type(out), c.wire) << c.name;
        // The context remembers that a notification was built, and the flag must stay 0 when none
        // was.
        EXPECT_EQ(e.cxt()->notified, c.wire >= 0 ? 1 : 0) << c.name;
    }
}

TEST_F(EngineTest, NotificationsThatAreNeverSentAndTheirWireNumbers) {
    struct Case {
        int type;
        int rc;
        int wire;
    };
    const Case cases[] = {{9104, QXIKE_SND_NOTIFY, 16}, {9103, QXIKE_SND_NOTIFY, 18}, {14, QXIKE_SND_NOTIFY, 14},
                          {9105, QXIKE_ERROR, -1}};
    for (const Case& c : cases) {
        EngineDriver e;
        // The context is made by hand so that InformationalInitiator can be called directly. The
        // driver only lends its call structure and never owns this context, hence the explicit
        // delete at the end of the loop.
        QxIkeNegCxt* cxt = nullptr;
        ASSERT_EQ(EngineOnEnter(&cxt, nullptr), 1);
        cxt->p1 = newPhase1State(inet_addr("10.1.2.3"));
        for (int i = 0; i < 8; ++i) cxt->p1->icookie[i] = static_cast<uint8_t>(0x40 + i);
        e.request().notify.type = c.type;
        Bytes out(4096);
        e.request().out = out.data();
        e.request().out_size = out.size();
        int rc = 0;
        // rc counts only when the function says that the loop has ended; every other return is
        // treated as an error here. That lets a type with no wire number, such as 9105, share the
        // table with those that are sent.
        EXPECT_EQ(InformationalInitiator(&rc, cxt, &e.request()) == QXIKE_LOOP_ENDED ? rc : QXIKE_ERROR, c.rc) << c.type;
        // Cut to the length actually written. For 9105 that must leave too little to be a header,
        // and clear_notify_type then gives the expected -1.
        out.resize(e.request().out_len);
        EXPECT_EQ(clear_notify_type(out), c.wire) << c.type;
        if (c.wire > 0) {
            EXPECT_EQ(std::memcmp(out.data(), cxt->p1->icookie, 8), 0);
        }
        QxIkeDeleteNegCxt(cxt);
    }
}

// Main mode against the scripted gateway; each row damages one packet.
TEST_F(EngineTest, DamagedGatewayPacketsEndWithTheirNotification) {
    using Damage = ScriptedGateway::Damage;
    struct Case {
        const char* name;
        int packet;  // 2, 4 or 6
        Damage damage;
        int rc;
        int wire;  // the notify sent in the clear; 0 none; -1 no packet at all
        // Applied to the plain text of packet 6. A wrong hash must still decrypt correctly, which
        // a change to the encrypted bytes could not ensure.
        Damage before_encryption = nullptr;
    };
    auto flip = [](size_t at) { return [at](Bytes& p) { p[at] ^= 0x01; }; };
    // The offsets are those of the ISAKMP header: 0 to 7 Cookie-I, 8 to 15 Cookie-R, 16 first
    // payload, 17 version, 18 exchange type, 19 flags. So flip(3) alters Cookie-I and flip(12)
    // Cookie-R.
    auto set = [](size_t at, uint8_t v) { return [at, v](Bytes& p) { p[at] = v; }; };
    // The version byte holds the major number in its high half and the minor in its low half, so
    // 0x20 is 2.0 and 0x11 is 1.1, and each is refused with its own notification. Of the flag rows
    // for packet 2, only the commit bit is let through.
    const Case cases[] = {
        {"packet 2 as aggressive mode", 2, set(18, 4), QXIKE_SND_NOTIFY, 7},
        {"packet 2 not starting with SA", 2, set(16, PA_KEY), QXIKE_SND_NOTIFY, 1},
        {"packet 2 with another Cookie-I", 2, flip(3), QXIKE_SND_NOTIFY, 4},
        {"packet 2 marked encrypted", 2, set(19, 1), QXIKE_SND_NOTIFY, 8},
        {"packet 2 of version 2.0", 2, set(17, 0x20), QXIKE_SND_NOTIFY, 5},
        {"packet 2 of version 1.1", 2, set(17, 0x11), QXIKE_SND_NOTIFY, 6},
        {"packet 2 with flag 4", 2, set(19, 4), QXIKE_SND_NOTIFY, 8},
        {"packet 2 with the commit bit", 2, set(19, 2), QXIKE_CONTINUE, 0},
        {"packet 4 with another Cookie-R", 4, flip(12), QXIKE_SND_NOTIFY, 4},
        {"packet 4 marked encrypted", 4, set(19, 1), QXIKE_SND_NOTIFY, 8},
        {"packet 4 as quick mode", 4, set(18, 32), QXIKE_SND_NOTIFY, 7},
        {"packet 6 in the clear", 6, set(19, 0), QXIKE_SND_NOTIFY, 8},
        {"packet 6 with another Cookie-I", 6, flip(0), QXIKE_SND_NOTIFY, 4},
        {"packet 6 body that does not decrypt", 6, [](Bytes& p) {
             // Three bytes fewer leave a body that is not a whole number of cipher blocks. The
             // header length is corrected to match, so the failure comes from decryption and not
             // from a length that disagrees with the packet.
             p.erase(p.end() - 3, p.end());
             hdrSetLength(p.data(), static_cast<uint32_t>(p.size()));
         },
         QXIKE_ERROR, -1},
        {"packet 6 body of garbage", 6, [](Bytes& p) { for (size_t i = 28; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 37); },
         QXIKE_SND_NOTIFY, 16},
        {"packet 6 with a bad HASH_R", 6, nullptr, QXIKE_SND_NOTIFY, 24, [](Bytes& p) { p[p.size() - 1] ^= 0x80; }},
        {"packet 6 as sent", 6, nullptr, QXIKE_END_TEST_MM, 0},
    };
    for (const Case& c : cases) {
        // The hook log outlives the rows, so the stored SAs are cleared for the count at the end
        // of each one.
        hook_log().stored.clear();
        EngineDriver e;
        ScriptedGateway gw("secret");
        const Bytes p1 = packet1(e);
        // Damage is applied only to the packet named in the row. The exchange before it runs
        // undamaged, and the ASSERTs on QXIKE_CONTINUE stop the test if it does not reach that
        // packet.
        Bytes p2 = gw.packet2(p1, nullptr, c.packet == 2 ? c.damage : nullptr);
        int rc = e.call(&p2);
        if (c.packet > 2) {
            ASSERT_EQ(rc, QXIKE_CONTINUE) << c.name;
            Bytes p4 = gw.packet4(e.output(), c.packet == 4 ? c.damage : nullptr);
            rc = e.call(&p4);
        }
        if (c.packet > 4) {
            ASSERT_EQ(rc, QXIKE_CONTINUE) << c.name;
            Bytes p6 = gw.packet6(e.output(), c.before_encryption, c.damage);
            rc = e.call(&p6);
        }
        EXPECT_EQ(rc, c.rc) << c.name;
        const Bytes out = e.output();
        // For a wire value of 0 the output is not checked, since the row with the commit bit goes
        // on and leaves packet 3 there.
        if (c.wire > 0) {
            EXPECT_EQ(clear_notify_type(out), c.wire) << c.name;
        } else if (c.wire < 0) {
            EXPECT_TRUE(out.empty()) << c.name;
        }
        // An SA may be stored only by a main mode that ran to its end, so every refused row must
        // leave the list empty.
        EXPECT_EQ(hook_log().stored.size(), c.rc == QXIKE_END_TEST_MM ? 1u : 0u) << c.name;
    }
}

TEST_F(EngineTest, ProposalsTheGatewayMayNotAnswer) {
    struct Case {
        const char* name;
        // Alters a valid reply before it is encoded, so the packet stays well formed and only the
        // choice in it is at fault.
        std::function<void(IsakmpProposalList&)> change;
        int wire;
    };
    const Case cases[] = {
        {"two proposals", [](IsakmpProposalList& l) { l.count = 2; l.proposals[1] = l.proposals[0]; }, 15},
        {"two transforms", [](IsakmpProposalList& l) {
             IsakmpProtoProposal& s = l.proposals[0].slot[SLOT_ISAKMP];
             s.transforms[1] = s.transforms[0];
             s.trans_count = 2;
         }, 15},
        {"a transform not offered", [](IsakmpProposalList& l) {
             // The third attribute, type 3, is the authentication method. The client was given a
             // pre-shared secret, so a reply that chooses signatures was not among its offers and
             // gives 14, while a reply with more than one choice gives 15.
             l.proposals[0].slot[SLOT_ISAKMP].transforms[0].attrs[2] = basic_attr(3, AUTH_RSA_SIG);
         }, 14},
    };
    for (const Case& c : cases) {
        EngineDriver e;
        ScriptedGateway gw("secret");
        const Bytes p1 = packet1(e);
        IsakmpProposalList reply{};
        // Starts from the client's own kind of offer and cuts it to a single transform, which
        // makes it an answer the client could accept. Each row then spoils one thing.
        main_mode_offer(&reply, 1);
        reply.proposals[0].slot[SLOT_ISAKMP].trans_count = 1;
        c.change(reply);
        Bytes p2 = gw.packet2(p1, &reply);
        EXPECT_EQ(e.call(&p2), QXIKE_SND_NOTIFY) << c.name;
        EXPECT_EQ(clear_notify_type(e.output()), c.wire) << c.name;
    }
}

TEST_F(EngineTest, TheResponderAnswersPacketOneOfRemoteUsers) {
    struct Case {
        const char* name;
        int method;
        bool same_cookies;
        int rc;
        int wire;  // the clear notification; 0: packet 2 instead
    };
    const Case cases[] = {
        {"signatures", AUTH_RSA_SIG, false, QXIKE_CONTINUE, 0},
        {"pre-shared key, not allowed for remote users", AUTH_PRESHARED, false, QXIKE_SND_NOTIFY, 9101},
        {"Cookie-R equal to Cookie-I", AUTH_RSA_SIG, true, QXIKE_SND_NOTIFY, 4},
    };
    for (const Case& c : cases) {
        // Packet 1 comes from a second engine acting as the client, so the responder is tested on
        // a packet the engine really builds. The method given with the credentials decides what
        // that packet offers.
        EngineDriver client;
        start(client);
        ASSERT_EQ(client.call(), QXIKE_PENDING);
        QxIkeCredentials answer;
        answer.user_name = "alice@test";
        answer.auth_method = c.method;
        qxike_give_credentials(client.cxt(), answer);
        ASSERT_EQ(client.call(), QXIKE_CONTINUE);
        Bytes p1 = client.output();
        // Copies Cookie-I over the bytes of Cookie-R, so the two are equal in the packet that
        // arrives.
        if (c.same_cookies) std::memcpy(p1.data() + 8, p1.data(), 8);
        EngineDriver gw;
        gw.request().peer = inet_addr("10.0.0.2");
        EXPECT_EQ(gw.call(&p1), c.rc) << c.name;
        const Bytes out = gw.output();
        if (c.wire != 0) {
            EXPECT_EQ(clear_notify_type(out), c.wire) << c.name;
            continue;
        }
        ASSERT_GE(out.size(), 28u) << c.name;
        EXPECT_EQ(std::memcmp(out.data(), p1.data(), 8), 0) << c.name;
        EXPECT_EQ(out[16], PA_SA) << c.name;
        EXPECT_EQ(gw.p1().user_peer, 1) << c.name;
        EXPECT_EQ(gw.p1().auth_method, AUTH_RSA_SIG) << c.name;
        // The client takes the answer (then stops at packet 3: it has no
        // profile to name its CA).
        client.call(&out);
        // The client has taken Cookie-R from bytes 8 to 15 of the answer and moved on to stage 3,
        // which shows that packet 2 was accepted before the client stopped.
        EXPECT_EQ(std::memcmp(client.p1().rcookie, out.data() + 8, 8), 0) << c.name;
        EXPECT_EQ(client.p1().stage, 3) << c.name;
    }
}

// The frame's run: a hosts request (phase 1 only) from the credentials to
// the end of phase 1, the ranges and port handed through.
TEST_F(EngineTest, AFrameRunOfAHostsRequestEndsAfterPhaseOne) {
    const uint32_t ids[5] = {1, 0x0a000002, 0x0a000002, 0x0a010000, 0x0a01ffff};
    Bytes out(16384);
    // The negotiation lives in this slot between runs: the first run fills it and later ones
    // continue it. Each run structure is new, so nothing else is carried over from one call to the
    // next.
    QxIkeNegCxt* slot = nullptr;
    auto run_once = [&](const Bytes* in) {
        IkeEngineRun run;
        run.in = in ? in->data() : nullptr;
        run.in_len = in ? in->size() : 0;
        run.out = out.data();
        run.out_room = out.size();
        // The frame takes the peer in host order, unlike QxIkeCall, which takes it in network
        // order. The second word of ids is in host order too and reaches phase 1 as own_addr in
        // network order, as checked below.
        run.peer = ntohl(inet_addr("10.1.2.3"));
        run.ids = ids;
        run.hosts_request = 1;
        const int rc = qxike_engine_run(&run, &slot, 1);
        out.resize(16384);
        return std::make_pair(rc, Bytes(out.begin(), out.begin() + static_cast<long>(run.out_len)));
    };
    EXPECT_EQ(run_once(nullptr).first, QXIKE_PENDING);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->p1->own_addr, htonl(0x0a000002u));
    QxIkeCredentials answer;
    answer.user_name = "alice@test";
    answer.preshared = "secret";
    qxike_give_credentials(slot, answer);
    auto [rc1, p1] = run_once(nullptr);
    ASSERT_EQ(rc1, QXIKE_CONTINUE);
    ScriptedGateway gw("secret");
    const Bytes p2 = gw.packet2(p1);
    auto [rc3, p3] = run_once(&p2);
    ASSERT_EQ(rc3, QXIKE_CONTINUE);
    const Bytes p4 = gw.packet4(p3);
    auto [rc5, p5] = run_once(&p4);
    ASSERT_EQ(rc5, QXIKE_CONTINUE);
    const Bytes p6 = gw.packet6(p5);
    auto [rc, none] = run_once(&p6);
    // The engine ends after packet 6 because hosts_request is set. There is nothing left to send,
    // so the output of this run is empty.
    EXPECT_EQ(rc, QXIKE_END_TEST_MM);
    EXPECT_TRUE(none.empty());
    const IkeEngine engine = qxike_frame_engine();
    EXPECT_EQ(engine.state_id(slot), qxike_machine(slot)->id);
    // The slot belongs to the caller, so it is released through the engine table. Its id has to be
    // read before that.
    engine.destroy(slot);
}

// A gateway the site database does not know has nothing to match its
// certificate against: the chain is refused, never taken on the CA alone.
TEST_F(EngineTest, AGatewayWithoutAMatchingRecordIsRefused) {
    EXPECT_EQ(create_matching_info(inet_addr("10.9.9.9")), nullptr);
    for (int user_peer : {0, 1}) {
        QxIkeNegCxt* cxt = nullptr;
        ASSERT_EQ(EngineOnEnter(&cxt, nullptr), 1);
        cxt->p1 = newPhase1State(inet_addr("10.9.9.9"));
        cxt->p1->auth_method = AUTH_RSA_SIG;
        cxt->p1->user_peer = user_peer;
        // The bytes are an empty DER SEQUENCE and hold no usable certificate or key.
        cxt->p1->peer_certs.push_back(CertInfo{4, {0x30, 0x00}});
        QxIkeCall call;
        int rc = QXIKE_CONTINUE, notify = 0;
        // The handler does not report the refusal itself; it lets the machine go on, and
        // QxIkeCheckCertResult then gives the verdict and the notify type. The two have to be
        // called in this order.
        EXPECT_EQ(QxIkeHandlePeerCertAndKey(cxt, &call, &rc), QXIKE_MACHINE_STATE_SET_AND_GO);
        EXPECT_EQ(QxIkeCheckCertResult(cxt, &notify), QXIKE_MACHINE_STATE_ERROR);
        // A remote user is told 9101 and a gateway 20. In both cases no peer key is kept, so
        // nothing later could verify a signature with one.
        EXPECT_EQ(notify, user_peer ? 9101 : 20);
        EXPECT_EQ(cxt->p1->peer_rsa, nullptr);
        QxIkeDeleteNegCxt(cxt);
    }
}

TEST(EngineServices, SaSummaryWordsAndSpiOwnership) {
    // The ESP word packs, from the low byte up, the transform, cipher row, hash row and PFS flag:
    // 3, 7, 2 and 1 give 0x01020703. The AH word has no cipher, so 2 and 1 give 0x0102, and PFS
    // adds 0x10000.
    EspSa esp{};
    esp.transform_id = 3;
    esp.crypt_row = 7;
    esp.mac_row = 2;
    esp.flags = SA_FLAG_PFS;
    esp.spi = htonl(0x1234);
    AhSa ah{};
    ah.transform_id = 2;
    ah.mac_row = 1;
    ah.spi = htonl(0x5678);
    const struct {
        const char* name;
        const EspSa* esp;
        const AhSa* ah;
        uint32_t words[2];
    } cases[] = {
        {"both", &esp, &ah, {0x01020703u, 0x0102u}},
        {"ESP only", &esp, nullptr, {0x01020703u, 0}},
        {"AH only", nullptr, &ah, {0, 0x0102u}},
    };
    for (const auto& c : cases) {
        // Filled with 9 first, so that a zero in the result must have been written for the missing
        // SA and was not simply left there.
        uint32_t words[2] = {9, 9};
        EXPECT_EQ(qxike_sa_summary(c.esp, c.ah, words), 1) << c.name;
        EXPECT_EQ(words[0], c.words[0]) << c.name;
        EXPECT_EQ(words[1], c.words[1]) << c.name;
    }
    EspSa none = esp;
    // An SA whose SPI is 0 counts as not set up, and its word is 0 whatever the other fields hold.
    none.spi = 0;
    ah.flags = SA_FLAG_PFS;
    EXPECT_EQ(qxike_esp_word(&none), 0u);
    EXPECT_EQ(qxike_ah_word(&ah), 0x10102u);

    QxIkeNegCxt cxt;
    EXPECT_EQ(qxike_neg_has_spi(&cxt, 1, htonl(1)), 0);  // no phase-2 state
    cxt.p2 = std::make_unique<IkePhase2State>();
    IkePhase2State& p2 = *cxt.p2;
    p2.offered.count = 2;
    // Placed in the second proposal, so the search must look past the first.
    p2.offered.proposals[1].slot[SLOT_ESP].init_spi = htonl(0xa1);
    p2.received.count = 1;
    p2.received.proposals[0].slot[SLOT_AH].resp_spi = htonl(0xb2);
    p2.chosen.slot[SLOT_ESP].resp_spi = htonl(0xc3);
    // An inbound SPI is looked for among the initiator SPIs of the offer, an outbound one among
    // the responder SPIs received or chosen. 0xa1 is therefore found only as inbound and 0xb2 only
    // as outbound, and SPI 0 is not owned.
    const struct {
        int inbound;
        uint32_t spi;
        int has;
    } spis[] = {{1, 0xa1, 1}, {0, 0xa1, 0}, {0, 0xb2, 1}, {1, 0xb2, 0}, {0, 0xc3, 1}, {1, 0xd4, 0}, {1, 0, 0}};
    for (const auto& s : spis)
        EXPECT_EQ(qxike_neg_has_spi(&cxt, s.inbound, htonl(s.spi)), s.has) << std::hex << s.spi << " " << s.inbound;
}

// The responder runs as far as this program can take it: its own
// certificate requests need CA objects the client has none of, so packet 4
// is never built; nothing reaches the wire and no notification is sent.
TEST_F(EngineTest, TheResponderStopsAtPacketFourWithoutCaObjects) {
    entpki::Pki& pki = entpki::Pki::get();
    ASSERT_TRUE(pki.ok());
    // The credentials carry only a raw pointer to this login. It is declared before both drivers,
    // so it is destroyed after them and stays valid while their contexts exist.
    ProfileLogin profile;
    ASSERT_EQ(profile.error(), "");
    kvEntCntx* ent = profile.get();
    EngineDriver client;
    start(client);
    ASSERT_EQ(client.call(), QXIKE_PENDING);
    QxIkeCredentials answer;
    answer.auth_method = AUTH_RSA_SIG;
    answer.user_name = "alice";
    answer.ent = ent;
    qxike_give_credentials(client.cxt(), answer);
    ASSERT_EQ(client.call(), QXIKE_CONTINUE);
    const Bytes p1 = client.output();
    EngineDriver gw;
    gw.request().peer = inet_addr("10.0.0.2");
    ASSERT_EQ(gw.call(&p1), QXIKE_CONTINUE);
    const Bytes p2 = gw.output();
    ASSERT_EQ(client.call(&p2), QXIKE_CONTINUE);
    const Bytes p3 = client.output();
    // With a profile the client gets past stage 3 and asks for a certificate in packet 3, which is
    // what takes the responder on to packet 4.
    EXPECT_NE(find_payload_at(p3, PA_CERTREQ), 0u);
    EXPECT_EQ(gw.call(&p3), QXIKE_ERROR);
    EXPECT_TRUE(gw.output().empty());
    // It read packet 3 before it stopped.
    EXPECT_EQ(std::memcmp(gw.p1().init_nonce.data, client.p1().init_nonce.data, client.p1().init_nonce.length), 0);
    // The cause lies with the responder and not in the packet received, so the peer is told
    // nothing.
    EXPECT_EQ(gw.cxt()->notified, 0);
}

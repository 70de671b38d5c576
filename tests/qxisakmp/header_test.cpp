// The packet header per stage and exchange kind: cookies, exchange type,
// flags and message ID.
#include <gtest/gtest.h>

#include <cstring>

#include "qxisakmp/isakmp_codec.h"
#include "qxisakmp/isakmp_layout.h"
#include "tests/qxisakmp/ike_fixture.h"

namespace {

// Each table row sets up a negotiation state, has IsakmpHeaderCreate write the 28-byte header and
// compares the fields with the row's expectations. Cookies and MsgId say how the result relates to
// the preset bytes, because a freshly drawn value cannot be listed in a table. The sequence test
// instead carries one context through two calls, as the message ID drawn by the first must come
// back in the second. The last test covers the length field alone.
enum class Cookies { Kept, NewInitiator, NewResponder, Given };
// KeptP2 means exactly the value preset in the phase-2 state; Fresh means neither that value nor
// zero.
enum class MsgId { Zero, Fresh, KeptP2 };

// The rows are positional initializers, so the order of these fields gives the bare numbers below
// their meaning. Everything up to give_cookies is input; exchange, cookies and msgid are the
// expected result.
struct Case {
    const char* what;
    int p1_stage, p2_stage, kind;
    uint8_t first;
    int informational, encrypted, aggressive, user_peer, vendor;
    bool give_cookies;
    uint8_t exchange;
    Cookies cookies;
    MsgId msgid;
};

// Stage alone does not decide: at phase-1 stage 1 a leading PA_SA draws an initiator cookie, while
// a leading PA_NOTIFY keeps both cookies. Likewise quick mode packet 1 draws its message ID with
// PA_HASH but keeps the stored one with PA_NOTIFY.
const Case kCases[] = {
    {"main mode packet 1", 1, 0, 1, PA_SA, 0, 0, 0, 0, 0, false, 2, Cookies::NewInitiator, MsgId::Zero},
    {"main mode packet 1 opening with a notification", 1, 0, 1, PA_NOTIFY, 0, 0, 0, 0, 0, false, 2,
     Cookies::Kept, MsgId::Zero},
    {"main mode packet 2", 2, 0, 1, PA_SA, 0, 0, 0, 0, 0, false, 2, Cookies::NewResponder, MsgId::Zero},
    {"main mode packet 2 opening with a notification", 2, 0, 1, PA_NOTIFY, 0, 0, 0, 0, 0, false, 2,
     Cookies::Kept, MsgId::Zero},
    {"main mode packet 5", 5, 0, 1, PA_ID, 0, 1, 0, 0, 0, false, 2, Cookies::Kept, MsgId::Zero},
    {"aggressive mode packet 1", 1, 0, 1, PA_SA, 0, 0, 1, 0, 0, false, 4, Cookies::NewInitiator, MsgId::Zero},
    {"quick mode packet 1", 7, 1, 2, PA_HASH, 0, 1, 0, 0, 0, true, 32, Cookies::Given, MsgId::Fresh},
    {"quick mode packet 1 opening with a notification", 7, 1, 2, PA_NOTIFY, 0, 1, 0, 0, 0, true, 32,
     Cookies::Given, MsgId::KeptP2},
    {"quick mode packet 2", 7, 2, 2, PA_HASH, 0, 1, 0, 0, 0, true, 32, Cookies::Given, MsgId::KeptP2},
    {"informational in phase 2", 7, 10, 2, PA_HASH, 1, 1, 0, 0, 0, true, 5, Cookies::Given, MsgId::Fresh},
    {"configuration mode", 7, 1, 6, PA_HASH, 0, 1, 0, 0, 0, true, 6, Cookies::Given, MsgId::KeptP2},
    {"phase-1 informational to a gateway", 10, 0, 1, PA_NOTIFY, 1, 0, 0, 0, 0, false, 5, Cookies::Kept,
     MsgId::Fresh},
    {"phase-1 informational to a remote user", 10, 0, 1, PA_NOTIFY, 1, 0, 0, 1, 0, false, 5, Cookies::Kept,
     MsgId::Zero},
    {"phase-1 informational to one of ours", 10, 0, 1, PA_NOTIFY, 1, 0, 0, 1, 1, false, 5, Cookies::Kept,
     MsgId::Fresh},
};

class HeaderTest : public IkeTest, public ::testing::WithParamInterface<Case> {};

}  // namespace

TEST_P(HeaderTest, FieldsByStageAndKind) {
    const Case& c = GetParam();
    p1().stage = c.p1_stage;
    p1().aggressive = c.aggressive;
    p1().user_peer = c.user_peer;
    p1().vendor = c.vendor;
    // The two fills differ from each other and from the given bytes 0x40 to 0x4f, so a cookie
    // taken from the wrong source or put in the wrong half shows.
    std::memset(p1().icookie, 0xa1, 8);
    std::memset(p1().rcookie, 0xb2, 8);
    p2().stage = c.p2_stage;
    p2().msgid = 0x01020304;
    uint8_t given[16];
    for (int i = 0; i < 16; ++i) given[i] = static_cast<uint8_t>(0x40 + i);
    uint8_t h[28];
    // A nonzero fill exposes checked bytes that the function leaves unwritten, such as the length,
    // which must come out as zero.
    std::memset(h, 0xee, sizeof h);
    ASSERT_EQ(IsakmpHeaderCreate(&cxt, h, c.kind, c.give_cookies ? given : nullptr, c.first, c.informational,
                                 c.encrypted),
              28);
    EXPECT_EQ(h[16], c.first);
    EXPECT_EQ(h[17], 0x10);
    EXPECT_EQ(h[18], c.exchange);
    EXPECT_EQ(h[19], c.encrypted ? 1 : 0);
    EXPECT_EQ(get_be32(h + 24), 0u);
    const Bytes ic(h, h + 8), rc(h + 8, h + 16);
    const Bytes old_i(8, 0xa1), old_r(8, 0xb2), zero(8, 0);
    switch (c.cookies) {
    case Cookies::Kept:
        EXPECT_EQ(ic, old_i);
        EXPECT_EQ(rc, old_r);
        break;
    case Cookies::NewInitiator:
        EXPECT_NE(ic, old_i);
        // The responder half must be cleared although the state held 0xb2 bytes, and the drawn
        // cookie must also be stored in the state.
        EXPECT_EQ(rc, zero);
        EXPECT_EQ(ic, Bytes(p1().icookie, p1().icookie + 8));
        break;
    case Cookies::NewResponder:
        EXPECT_EQ(ic, old_i);
        EXPECT_NE(rc, old_r);
        EXPECT_EQ(rc, Bytes(p1().rcookie, p1().rcookie + 8));
        break;
    case Cookies::Given: EXPECT_EQ(Bytes(h, h + 16), Bytes(given, given + 16)); break;
    }
    const uint32_t id = get_be32(h + 20);
    switch (c.msgid) {
    case MsgId::Zero: EXPECT_EQ(id, 0u); break;
    case MsgId::KeptP2: EXPECT_EQ(id, 0x01020304u); break;
    case MsgId::Fresh:
        EXPECT_NE(id, 0x01020304u);
        EXPECT_NE(id, 0u);
        // Only the kind 2 rows require the drawn ID to be stored in the phase-2 state.
        if (c.kind == 2) {
            EXPECT_EQ(p2().msgid, id);
        }
        break;
    }
}

// Names use the row index because the descriptions hold spaces, which test names may not contain.
INSTANTIATE_TEST_SUITE_P(Stages, HeaderTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

using HeaderSequenceTest = IkeTest;

TEST_F(HeaderSequenceTest, QuickModeMessageIdDrawnOnceThenRepeated) {
    p2().stage = 1;
    uint8_t a[28], b[28];
    const uint8_t cookies[16] = {};
    IsakmpHeaderCreate(&cxt, a, 2, cookies, PA_HASH, 0, 1);
    p2().stage = 2;
    IsakmpHeaderCreate(&cxt, b, 2, cookies, PA_HASH, 0, 1);
    EXPECT_EQ(get_be32(a + 20), get_be32(b + 20));
    EXPECT_EQ(get_be32(a + 20), p2().msgid);
}

TEST(HeaderLength, SetAndGet) {
    uint8_t h[28] = {};
    // Four different bytes make the order visible: the high byte 1 lands at offset 24, the low
    // byte 4 at 27.
    hdrSetLength(h, 0x01020304);
    EXPECT_EQ(h[24], 1);
    EXPECT_EQ(h[27], 4);
    EXPECT_EQ(hdrGetLength(h), 0x01020304u);
}

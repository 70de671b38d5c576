// SA, Proposal and Transform payloads: written offers read back, the rules
// for keeping proposals, damaged payloads, and the SA attribute checks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "lib/qxu/qxfile.h"
#include "qxisakmp/isakmp_layout.h"
#include "qxisakmp/isakmp_sa.h"
#include "tests/qxisakmp/sa_fixture.h"

namespace {

class SaTest : public IkeTest {
protected:
    int read(const Bytes& p, int phase, IsakmpProposalList* list, int initiator = 0) {
        notify = 0;
        return processSAPayload(p.data(), static_cast<int>(p.size()), phase, &cxt, list, initiator, 0, &notify);
    }
    Bytes write(int phase, const IsakmpProposalList& list, int initiator = 1) {
        Bytes buf(8192);
        const int n = createSAPayload(buf.data(), phase, &cxt, list, initiator, 0);
        EXPECT_GT(n, 0);
        buf.resize(static_cast<size_t>(std::max(n, 0)));
        return buf;
    }
};

bool same_transform(const IsakmpTransform& a, const IsakmpTransform& b) {
    if (a.id != b.id || a.attr_count != b.attr_count) return false;
    for (uint32_t i = 0; i < a.attr_count; ++i) {
        const IsakmpValue &x = a.attrs[i], &y = b.attrs[i];
        if (x.basic != y.basic || x.type != y.type || x.value != y.value) return false;
        if (!x.basic && std::memcmp(x.bytes, y.bytes, ntohs(x.value)) != 0) return false;
    }
    return true;
}

}  // namespace

TEST_F(SaTest, OffersReadBackAsWritten) {
    struct Case {
        const char* what;
        int phase;
        bool with_ah;
        int proposals;
    };
    const Case cases[] = {{"main mode, one proposal", 1, false, 1},
                          {"aggressive mode, three proposals", 3, false, 3},
                          {"quick mode, 16 ESP transforms", 2, false, 1}};
    for (const Case& c : cases) {
        IsakmpProposalList offer{};
        if (c.phase == 2)
            quick_mode_offer(&offer, 16, c.with_ah);
        else
            main_mode_offer(&offer, c.proposals);
        const Bytes sa = write(c.phase, offer);
        auto got = std::make_unique<IsakmpProposalList>();
        ASSERT_EQ(read(sa, c.phase, got.get()), static_cast<int>(sa.size())) << c.what << " notify " << notify;
        ASSERT_EQ(got->count, offer.count) << c.what;
        for (uint32_t p = 0; p < offer.count; ++p)
            for (int s = 0; s < 3; ++s) {
                const IsakmpProtoProposal &a = offer.proposals[p].slot[s], &b = got->proposals[p].slot[s];
                ASSERT_EQ(a.trans_count, b.trans_count) << c.what;
                // The responder keeps the initiator's SPI as the initiator's.
                EXPECT_EQ(a.init_spi, b.init_spi) << c.what;
                for (uint32_t t = 0; t < a.trans_count; ++t)
                    EXPECT_TRUE(same_transform(a.transforms[t], b.transforms[t])) << c.what << " transform " << t;
            }
    }
}

TEST_F(SaTest, QuickModeWritesEspThenAh) {
    IsakmpProposalList offer{};
    quick_mode_offer(&offer, 1, false);
    Bytes sa = write(2, offer);
    // One ESP proposal, the last: next 0, SPI size 4, the SPI as stored.
    EXPECT_EQ(sa[12], 0);
    EXPECT_EQ(sa[17], PROTO_ESP);
    EXPECT_EQ(sa[18], 4);
    EXPECT_EQ(Bytes(sa.begin() + 20, sa.begin() + 24), (Bytes{0x10, 0x00, 0xa0, 0x01}));
    quick_mode_offer(&offer, 1, true);
    sa = write(2, offer);
    EXPECT_EQ(sa[12], PA_PROPOSAL);
    const size_t ah = 12 + get_be16(sa.data() + 14);
    EXPECT_EQ(sa[ah], 0);
    EXPECT_EQ(sa[ah + 4], 1);  // the same proposal number
    EXPECT_EQ(sa[ah + 5], PROTO_AH);
    // A responder drops a proposal number used twice (ESP with AH).
    auto got = std::make_unique<IsakmpProposalList>();
    EXPECT_EQ(read(sa, 2, got.get()), -1);
    EXPECT_EQ(notify, 14);
}

TEST_F(SaTest, ProposalKeepingRules) {
    const Bytes esp = transforms(1);
    auto p = [&](uint8_t next, uint8_t number, uint8_t protocol = PROTO_ESP) {
        return prop_pl(next, number, protocol, {1, 2, 3, 4}, 1, esp);
    };
    struct Case {
        const char* what;
        Bytes sa;
        int initiator;
        int count;  // kept, or -notify
    };
    Bytes nine;
    for (int i = 1; i <= 9; ++i) {
        const Bytes one = p(i < 9 ? PA_PROPOSAL : 0, static_cast<uint8_t>(i));
        nine.insert(nine.end(), one.begin(), one.end());
    }
    const Case cases[] = {
        {"one", sa_pl(p(0, 1)), 0, 1},
        {"DOI 0 as DOI 1", sa_pl(p(0, 1), 0), 0, 1},
        {"DOI 2", sa_pl(p(0, 1), 2), 0, -2},
        {"situation 2", sa_pl(p(0, 1), 1, 2), 0, -3},
        {"two numbers", sa_pl(cat({p(2, 1), p(0, 2)})), 0, 2},
        {"ESP and AH under one number", sa_pl(cat({p(2, 1), p(0, 1, PROTO_AH)})), 0, -14},
        {"a pair dropped, the next kept", sa_pl(cat({p(2, 1), p(2, 1, PROTO_AH), p(0, 2)})), 0, 1},
        {"nine proposals keep eight", sa_pl(nine), 0, 8},
        {"IPCOMP ignored", sa_pl(cat({p(2, 1, PROTO_IPCOMP), p(0, 2)})), 0, 1},
        {"only IPCOMP", sa_pl(p(0, 1, PROTO_IPCOMP)), 0, -14},
        {"ignored proposal to the initiator", sa_pl(cat({p(2, 1, PROTO_IPCOMP), p(0, 2)})), 1, -14},
        {"ISAKMP in quick mode", sa_pl(prop_pl(0, 1, PROTO_ISAKMP, {}, 1, esp)), 0, -10},
        {"illegal next field", sa_pl(p(5, 1)), 0, -1},
    };
    for (const Case& c : cases) {
        auto list = std::make_unique<IsakmpProposalList>();
        list->count = 77;
        const int n = read(c.sa, 2, list.get(), c.initiator);
        if (c.count > 0) {
            EXPECT_EQ(n, static_cast<int>(c.sa.size())) << c.what << " notify " << notify;
            EXPECT_EQ(list->count, static_cast<uint32_t>(c.count)) << c.what;
        } else {
            EXPECT_EQ(n, -1) << c.what;
            EXPECT_EQ(notify, -c.count) << c.what;
            EXPECT_EQ(list->count, 77u) << c.what;
        }
    }
}

TEST_F(SaTest, DamagedPayloads) {
    const Bytes one = transforms(1);
    auto prop = [&](const Bytes& spi, uint8_t count, const Bytes& ts, uint8_t protocol = PROTO_ESP) {
        return sa_pl(prop_pl(0, 1, protocol, spi, count, ts));
    };
    Bytes eleven;
    for (int i = 0; i < 11; ++i) eleven.insert(eleven.end(), {0x80, 4, 0, 1});
    struct Case {
        const char* what;
        int phase;
        Bytes sa;
        int notify;  // 0: accepted
    };
    std::vector<Case> cases = {
        {"SPI of 17 bytes in quick mode", 2, prop(Bytes(17, 1), 1, one), 11},
        {"SPI of 17 bytes in main mode", 1, prop(Bytes(17, 1), 1, one, PROTO_ISAKMP), 11},
        {"SPI of 17 bytes cut by the payload", 2, sa_pl(prop_pl(0, 1, 3, Bytes(17, 1), 1, {}, 12)), 11},
        {"SPI of 16 bytes", 2, prop(Bytes(16, 1), 1, one), 0},
        {"17 transforms", 2, prop({1, 2, 3, 4}, 17, transforms(17)), 0},
        {"128 transforms", 2, prop({1, 2, 3, 4}, 128, transforms(128)), 0},
        {"fewer transforms than announced", 2, prop({1, 2, 3, 4}, 2, one), 15},
        {"more transforms than announced", 2, prop({1, 2, 3, 4}, 1, transforms(2)), 15},
        {"transform chain past the proposal", 2,
         prop({1, 2, 3, 4}, 2, trans_pl(PA_TRANSFORM, 1, 3, {0x80, 4, 0, 1})), 15},
        {"trailing bytes in a proposal", 2, prop({1, 2, 3, 4}, 1, cat({one, {0, 0, 0, 0}})), 16},
        {"trailing bytes after the last proposal", 2,
         sa_pl(cat({prop_pl(0, 1, 3, {1, 2, 3, 4}, 1, one), prop_pl(0, 2, 3, {1, 2, 3, 4}, 1, one)})), 16},
        {"proposal chain past the SA", 2, sa_pl(prop_pl(PA_PROPOSAL, 1, 3, {1, 2, 3, 4}, 1, one)), 16},
        {"proposal past the SA", 2, sa_pl(prop_pl(0, 1, 3, {1, 2, 3, 4}, 1, one, 40)), 16},
        {"transform past the proposal", 2, prop({1, 2, 3, 4}, 1, trans_pl(0, 1, 3, {0x80, 4, 0, 1}, 20)), 16},
        {"transform reserved word", 2, prop({1, 2, 3, 4}, 1, payload(0, {1, 3, 0, 1})), 0xff},
        {"transform reserved byte", 2, prop({1, 2, 3, 4}, 1, payload(0, {1, 3, 0, 0}, -1, 1)), 16},
        {"SA under its fixed part", 2, payload(0, {0, 0, 0, 1, 0, 0}), 16},
        {"SA length past the bytes present", 2, sa_pl(prop_pl(0, 1, 3, {1, 2, 3, 4}, 1, one), 1, 1, 90), 16},
        {"SA reserved byte", 2, payload(0, cat({be32(1), be32(1), prop_pl(0, 1, 3, {1, 2, 3, 4}, 1, one)}), -1, 1), 16},
        {"proposal under its fixed part", 2, sa_pl(payload(0, {1, 3, 0})), 16},
        {"cut attribute", 2, prop({1, 2, 3, 4}, 1, trans_pl(0, 1, 3, {0x80, 4, 0, 1, 0x80, 4})), 0},
    };
    for (int spi = 1; spi <= 3; ++spi)
        cases.push_back({"short SPI", 2, prop(Bytes(static_cast<size_t>(spi), 1), 1, one), 11});
    for (int len = 0; len < 4; ++len) {
        cases.push_back({"transform length under 4", 2, prop({1, 2, 3, 4}, 1, trans_pl(0, 1, 3, {}, len)), 16});
        cases.push_back({"proposal length under 4", 2, sa_pl(prop_pl(0, 1, 3, {1, 2, 3, 4}, 1, one, len)), 16});
    }
    // Past the eighth proposal a damaged one is still refused.
    Bytes many;
    for (int i = 1; i <= 8; ++i) {
        const Bytes p = prop_pl(PA_PROPOSAL, static_cast<uint8_t>(i), 3, {1, 2, 3, 4}, 1, one);
        many.insert(many.end(), p.begin(), p.end());
    }
    cases.push_back({"ninth proposal of length 2", 2, sa_pl(cat({many, prop_pl(0, 9, 3, {1, 2, 3, 4}, 1, one, 2)})), 16});
    for (const Case& c : cases) {
        auto list = std::make_unique<IsakmpProposalList>();
        list->count = 77;
        const int n = read(c.sa, c.phase, list.get());
        if (c.notify == 0) {
            EXPECT_EQ(n, static_cast<int>(c.sa.size())) << c.what << " notify " << notify;
            continue;
        }
        EXPECT_EQ(n, -1) << c.what;
        EXPECT_EQ(notify, c.notify == 0xff ? 0 : c.notify) << c.what;
        EXPECT_EQ(list->count, 77u) << c.what;
    }
}

TEST_F(SaTest, TransformLimits) {
    struct Case {
        const char* what;
        Bytes attrs;
        uint32_t kept;
        uint32_t rejected;
    };
    Bytes eleven, cut;
    for (int i = 0; i < 11; ++i) eleven.insert(eleven.end(), {0x80, 4, 0, 1});
    const Case cases[] = {
        {"eleven attributes", eleven, 10, 1},
        {"variable of 20", cat({{0, 2, 0, 20}, Bytes(20, 1)}), 1, 0},
        {"variable of 21", cat({{0, 2, 0, 21}, Bytes(21, 1)}), 0, 1},
        {"cut attribute header", {0x80, 4, 0, 1, 0x80, 4}, 1, 1},
        {"value past the transform", {0, 2, 0, 8, 1, 2}, 0, 1},
    };
    for (const Case& c : cases) {
        const Bytes t = trans_pl(0, 1, 3, c.attrs);
        IsakmpTransform got{};
        int next = -1;
        notify = 0;
        EXPECT_EQ(processTransPayload(t.data(), static_cast<int>(t.size()), 2, &cxt, &got, PROTO_ESP, 0, &next, 0, &notify),
                  static_cast<int>(t.size()))
            << c.what;
        EXPECT_EQ(next, 0);
        EXPECT_EQ(got.attr_count, c.kept) << c.what;
        EXPECT_EQ(got.rejected, c.rejected) << c.what;
    }
}

TEST_F(SaTest, InitiatorChecksAndAppliesTheAnswer) {
    IsakmpProposalList answer{};
    main_mode_offer(&answer);
    answer.proposals[0].slot[SLOT_ISAKMP].trans_count = 1;
    const Bytes sa = write(1, answer, 1);
    auto got = std::make_unique<IsakmpProposalList>();
    notify = 0;
    ASSERT_EQ(processSAPayload(sa.data(), static_cast<int>(sa.size()), 1, &cxt, got.get(), 1, 1, &notify),
              static_cast<int>(sa.size()));
    EXPECT_GE(p1().enc_row, 0);
    EXPECT_EQ(p1().mac_len, 20);
    EXPECT_EQ(p1().auth_method, AUTH_PRESHARED);
    EXPECT_EQ(p1().dh_group, 2);
    EXPECT_GT(p1().expiry, qx_time());
    // An encryption number the table does not have.
    answer.proposals[0].slot[SLOT_ISAKMP].transforms[0].attrs[0] = basic_attr(1, 7);
    const Bytes bad = write(1, answer, 1);
    EXPECT_EQ(processSAPayload(bad.data(), static_cast<int>(bad.size()), 1, &cxt, got.get(), 1, 1, &notify), -1);
    EXPECT_EQ(notify, 13);
}

TEST_F(SaTest, AttributeChecks) {
    struct Case {
        int phase;
        IsakmpValue value;
        uint8_t protocol;
        int result;
        std::string error;
    };
    const Case cases[] = {
        {1, basic_attr(1, 5), 1, 0, ""},
        {1, basic_attr(1, 7), 1, 1, "unsupported encryption algorithm 7\n"},
        {1, basic_attr(2, 1), 1, 0, ""},
        {1, basic_attr(2, 4), 1, 1, "unsupported hash algorithm 4\n"},
        {1, basic_attr(3, 1), 1, 0, ""},
        {1, basic_attr(3, 64221), 1, 0, ""},
        {1, basic_attr(3, 2), 1, 1, "unsupported authentication method 2\n"},
        {1, basic_attr(4, 2), 1, 0, ""},
        {1, basic_attr(4, 5), 1, 1, "non-default groups not supported 5\n"},
        {1, basic_attr(5, 2), 1, 1, "non-modular exponentiation groups not support\n"},
        {1, basic_attr(11, 2), 1, 0, ""},
        {1, basic_attr(11, 3), 1, 1, "life type 3 is not supported\n"},
        {3, basic_attr(6, 1), 1, 1, "unsupported attribute 6\n"},
        {2, basic_attr(1, 3), 3, 1, "SA life type 3 not supported\n"},
        {2, basic_attr(3, 14), 3, 1, "do not support non-default groups 14\n"},
        {2, basic_attr(4, 2), 3, 1, "transport mode not supported 2\n"},
        {2, basic_attr(4, 61440), 3, 0, ""},
        {2, basic_attr(5, 3), 2, 1, "support only MD5 and SHA-1 HMAC Algorithms\n"},
        {2, basic_attr(5, 3), 3, 1, "support only MD5 and SHA-1 HMAC Algorithms fo\n"},
        {2, basic_attr(5, 3), 4, 0, ""},
        {2, basic_attr(6, 128), 2, 1, "keylen attribute not supported for AH\n"},
        {2, basic_attr(6, 128), 3, 0, ""},
        {2, basic_attr(7, 1), 3, 1, "unsupported attribute 7\n"},
        {6, basic_attr(99, 1), 0, 0, ""},
    };
    for (const Case& c : cases) {
        char error[64] = {};
        EXPECT_EQ(parseAttrValuePair(c.value, c.phase, &cxt, c.protocol, 0, 0, nullptr, error), c.result)
            << c.phase << "/" << ntohs(c.value.type);
        EXPECT_EQ(std::string(error), c.error);
    }
}

TEST_F(SaTest, LifetimeFromThePeer) {
    struct Case {
        int user_peer;
        uint32_t received;
        time_t duration;
    };
    const time_t configured = ISAKMP_SA_expiry();
    const Case cases[] = {{0, 3600, 3600}, {1, 86400, 86400}, {0, 86400, configured}, {1, 3000000, 3000000}};
    for (const Case& c : cases) {
        p1().user_peer = c.user_peer;
        const time_t before = qx_time();
        ASSERT_EQ(parseAttrValuePair(long_attr(12, c.received), 1, &cxt, 1, 0, 1, nullptr, nullptr), 0);
        EXPECT_GE(p1().expiry, before + c.duration);
        EXPECT_LE(p1().expiry, qx_time() + c.duration);
    }
    // A kilobyte life type skips the duration that follows it.
    p1().expiry = 0;
    int skip = 0;
    EXPECT_EQ(parseAttrValuePair(basic_attr(11, 2), 1, &cxt, 1, 0, 1, &skip, nullptr), 0);
    EXPECT_EQ(skip, 1);
    EXPECT_EQ(parseAttrValuePair(basic_attr(12, 100), 1, &cxt, 1, 0, 1, &skip, nullptr), 0);
    EXPECT_EQ(p1().expiry, 0);
}

TEST(IkeSaLifetime, OfferedValueLiesInTheAllowedRange) {
    struct Case {
        int seconds, want;
    };
    const Case cases[] = {{43200, 43200}, {5, 5}, {144000, 144000}, {4, 5}, {144001, 5}, {2592000, 5}, {0, 5}};
    for (const Case& c : cases) EXPECT_EQ(qxisakmp_sa_lifetime_allowed(c.seconds), c.want) << c.seconds;
    EXPECT_EQ(ISAKMP_SA_expiry(), 43200);
}

TEST_F(SaTest, WritersRefuseAttributesLongerThanTheRecord) {
    IsakmpProposalList offer{};
    main_mode_offer(&offer);
    // A group prime defaults to 96 bytes.
    IsakmpValue prime{};
    prime.type = htons(6);
    offer.proposals[0].slot[SLOT_ISAKMP].transforms[0].attrs[6] = prime;
    offer.proposals[0].slot[SLOT_ISAKMP].transforms[0].attr_count = 7;
    Bytes buf(4096);
    EXPECT_EQ(createSAPayload(buf.data(), 1, &cxt, offer, 1, 0), -1);
    IsakmpValue stored = long_attr(2, 1);
    stored.value = htons(21);
    EXPECT_EQ(createIsakmpValue(buf.data(), stored, 2), -1);
    stored.value = htons(0);
    EXPECT_EQ(createIsakmpValue(buf.data(), stored, 2), 8);
}

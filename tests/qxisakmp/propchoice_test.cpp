// Proposal choice against a small catalogue: order, exact IDs, required and
// must-match attributes, group and durations.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "qxisakmp/isakmp_propchoice.h"
#include "qxisakmp/isakmp_sarows.h"
#include "tests/qxisakmp/sa_fixture.h"

namespace {

// Builds a variable-length attribute: value holds the number of bytes, in network order, and the
// content goes to bytes. The basic flag stays 0 from the initialisation.
IsakmpValue var(uint16_t type, std::initializer_list<uint8_t> bytes) {
    IsakmpValue v{};
    v.type = htons(type);
    v.value = htons(static_cast<uint16_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), v.bytes);
    return v;
}

struct Slot {
    int which;
    std::vector<IsakmpTransform> transforms;
};

// Each slot gets SPIs that carry its own number, 0x1111000n for the initiator and 0x2222000n for
// the responder, so a test can tell which slot and which side an SPI in the result came from.
IsakmpProposal proposal(std::initializer_list<Slot> slots) {
    IsakmpProposal p{};
    for (const Slot& s : slots) {
        IsakmpProtoProposal& out = p.slot[s.which];
        for (const IsakmpTransform& t : s.transforms) out.transforms[out.trans_count++] = t;
        out.init_spi = htonl(0x11110000u + static_cast<uint32_t>(s.which));
        out.resp_spi = htonl(0x22220000u + static_cast<uint32_t>(s.which));
    }
    return p;
}

IsakmpProposalList list(std::initializer_list<IsakmpProposal> proposals) {
    IsakmpProposalList l{};
    for (const IsakmpProposal& p : proposals) l.proposals[l.count++] = p;
    return l;
}

}  // namespace

class ChoiceTest : public IkeTest {
protected:
    ChoiceTest() {
        // Attribute numbers depend on the phase: 3 is the group in the ESP and AH transforms but
        // the authentication method in the ISAKMP one, where the group is 4. The two ESP
        // transforms differ in both 5 and 4, and just the first names a group, which lets the
        // cases below miss or meet one of them on purpose.
        catalogue_ = list({proposal({
            {SLOT_ESP,
             {make_transform(2, {basic_attr(1, 1), basic_attr(2, 300), basic_attr(3, 1), basic_attr(5, 1), basic_attr(4, 61440)}), make_transform(2, {basic_attr(1, 1), basic_attr(2, 300), basic_attr(5, 2), basic_attr(4, 1)})}},
            {SLOT_AH, {make_transform(2, {basic_attr(1, 1), basic_attr(2, 300), basic_attr(4, 1), basic_attr(5, 1)}), make_transform(3, {basic_attr(1, 1), basic_attr(2, 300), basic_attr(4, 1), basic_attr(5, 2)})}},
            {SLOT_ISAKMP, {make_transform(1, {basic_attr(1, 5), basic_attr(2, 2), basic_attr(3, 1), basic_attr(4, 2), basic_attr(11, 1), basic_attr(12, 28800)})}},
        })});
        // The groups that group_check compares with, pfs_group in phase 2 and dh_group in phase 1.
        // A received group 1 is therefore refused when the check is on, even where the catalogue
        // transform names no group.
        p2().pfs_group = 2;
        p1().dh_group = 2;
    }
    IsakmpProposalList catalogue_;
};

TEST_F(ChoiceTest, ChoosesAsTheCatalogueAllows) {
    // Has the attributes of the catalogue's second ESP transform under ID 3 instead of 2, so that
    // the exact-ID flag alone decides whether it matches.
    const IsakmpTransform esp3des = make_transform(3, {basic_attr(1, 1), basic_attr(2, 300), basic_attr(5, 2), basic_attr(4, 1)});
    struct Case {
        const char* what;
        IsakmpProposalList received;
        // The three flags go to chooseProposalFromList unchanged. With all of them 0, a received
        // ESP transform may still have another ID or other durations than the catalogue's.
        int phase, group_check, exact_id, duration_check;
        int chosen_slot;    // the slot whose transform is looked at; -1: no match
        // The ID expected in the result is the received one: esp3des is chosen as 3 although the
        // catalogue has 2 for ESP.
        uint32_t chosen_id;
        uint16_t chosen_attr5;  // the HMAC value of that transform (0: not looked at)
    };
    // In the must-match case, 5=1 with 4=1 fails the first catalogue transform on 4 (61440) and
    // the second on 5 (2), since attributes of two transforms are not mixed. ESP ID 4 is refused
    // even without exact IDs, and AH IDs are compared whatever the flag says. A proposal with ESP
    // and AH needs a match in both slots. Received order decides: among 5=1/4=1, 5=2/4=1 and a
    // third that would match, the second wins.
    const Case cases[] = {
        {"another cipher with the catalogue's attributes", list({proposal({{SLOT_ESP, {esp3des}}})}), 2, 0, 0, 0,
         SLOT_ESP, 3, 2},
        {"exact IDs refuse another cipher", list({proposal({{SLOT_ESP, {esp3des}}})}), 2, 0, 1, 0, -1, 0, 0},
        {"exact IDs take the same one", list({proposal({{SLOT_ESP, {make_transform(2, {basic_attr(5, 2), basic_attr(4, 1)})}}})}), 2, 0, 1, 0,
         SLOT_ESP, 2, 2},
        {"no HMAC attribute", list({proposal({{SLOT_ESP, {make_transform(3, {basic_attr(1, 1), basic_attr(2, 300), basic_attr(4, 1)})}}})}), 2, 0, 0, 0, -1,
         0, 0},
        {"a cipher the table lacks", list({proposal({{SLOT_ESP, {make_transform(4, {basic_attr(5, 2), basic_attr(4, 1)})}}})}), 2, 0, 0, 0, -1, 0,
         0},
        {"must-match attribute differs from every catalogue transform",
         list({proposal({{SLOT_ESP, {make_transform(2, {basic_attr(5, 1), basic_attr(4, 1)})}}})}), 2, 0, 0, 0, -1, 0, 0},
        {"a type the received transform lacks passes", list({proposal({{SLOT_ESP, {make_transform(2, {basic_attr(5, 1), basic_attr(4, 61440)})}}})}),
         2, 0, 0, 0, SLOT_ESP, 2, 1},
        {"a type the catalogue transform lacks passes",
         list({proposal({{SLOT_ESP, {make_transform(2, {basic_attr(3, 2), basic_attr(5, 2), basic_attr(4, 1)})}}})}), 2, 0, 0, 0, SLOT_ESP, 2, 2},
        {"the first received transform that matches",
         list({proposal({{SLOT_ESP, {make_transform(2, {basic_attr(5, 1), basic_attr(4, 1)}), make_transform(2, {basic_attr(5, 2), basic_attr(4, 1)}), make_transform(3, {basic_attr(5, 1), basic_attr(4, 61440)})}}})}),
         2, 0, 0, 0, SLOT_ESP, 2, 2},
        {"the first received proposal that matches",
         list({proposal({{SLOT_ESP, {make_transform(4, {basic_attr(5, 2)})}}}), proposal({{SLOT_ESP, {make_transform(3, {basic_attr(5, 1), basic_attr(4, 61440)})}}}),
               proposal({{SLOT_ESP, {esp3des}}})}),
         2, 0, 0, 0, SLOT_ESP, 3, 1},
        {"a rejected transform is passed over",
         list({proposal({{SLOT_ESP, {make_transform(2, {basic_attr(5, 2), basic_attr(4, 1)}, 1), make_transform(3, {basic_attr(5, 1), basic_attr(4, 61440)})}}})}), 2, 0, 0, 0,
         SLOT_ESP, 3, 1},
        {"group of the state", list({proposal({{SLOT_ESP, {make_transform(2, {basic_attr(3, 2), basic_attr(5, 2), basic_attr(4, 1)})}}})}), 2, 1, 0, 0,
         SLOT_ESP, 2, 2},
        {"group other than the state's", list({proposal({{SLOT_ESP, {make_transform(2, {basic_attr(3, 1), basic_attr(5, 2), basic_attr(4, 1)})}}})}), 2, 1, 0,
         0, -1, 0, 0},
        {"equal durations", list({proposal({{SLOT_ESP, {esp3des}}})}), 2, 0, 0, 1, SLOT_ESP, 3, 2},
        {"other durations", list({proposal({{SLOT_ESP, {make_transform(3, {basic_attr(1, 1), basic_attr(2, 600), basic_attr(5, 2), basic_attr(4, 1)})}}})}), 2, 0, 0, 1,
         -1, 0, 0},
        {"other durations unchecked", list({proposal({{SLOT_ESP, {make_transform(3, {basic_attr(1, 1), basic_attr(2, 600), basic_attr(5, 2), basic_attr(4, 1)})}}})}),
         2, 0, 0, 0, SLOT_ESP, 3, 2},
        {"AH by exact ID", list({proposal({{SLOT_AH, {make_transform(3, {basic_attr(5, 2), basic_attr(4, 1)})}}})}), 2, 0, 0, 0, SLOT_AH, 3, 2},
        {"AH with another ID", list({proposal({{SLOT_AH, {make_transform(4, {basic_attr(5, 2), basic_attr(4, 1)})}}})}), 2, 0, 0, 0, -1, 0, 0},
        {"ESP matches but AH does not", list({proposal({{SLOT_ESP, {esp3des}}, {SLOT_AH, {make_transform(3, {basic_attr(5, 2), basic_attr(4, 2)})}}})}), 2, 0,
         0, 0, -1, 0, 0},
        {"phase 1", list({proposal({{SLOT_ISAKMP, {make_transform(1, {basic_attr(1, 5), basic_attr(2, 2), basic_attr(3, 1), basic_attr(4, 2), basic_attr(11, 1), basic_attr(12, 3600)})}}})}),
         1, 1, 1, 0, SLOT_ISAKMP, 1, 0},
        {"phase 1, other hash", list({proposal({{SLOT_ISAKMP, {make_transform(1, {basic_attr(1, 5), basic_attr(2, 1), basic_attr(3, 1), basic_attr(4, 2)})}}})}), 1, 0,
         1, 0, -1, 0, 0},
        {"phase 1 without an authentication method", list({proposal({{SLOT_ISAKMP, {make_transform(1, {basic_attr(1, 5), basic_attr(2, 2), basic_attr(4, 2)})}}})}),
         1, 0, 1, 0, -1, 0, 0},
        {"nothing received", list({}), 2, 0, 0, 0, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IsakmpProposal result;
        // Filled with a nonzero pattern so that the counts checked below must have been written by
        // the call; a zeroed result would hide a slot left untouched.
        std::memset(&result, 0x6b, sizeof result);
        const int rc = chooseProposalFromList(&catalogue_, &c.received, &result, c.phase, &cxt, 0, c.group_check,
                                              c.exact_id, c.duration_check);
        // Without a match the return code is the whole expectation; the content of result is not
        // looked at.
        if (c.chosen_slot < 0) {
            EXPECT_EQ(rc, -1);
            continue;
        }
        ASSERT_EQ(rc, 0);
        const IsakmpProtoProposal& s = result.slot[c.chosen_slot];
        // However many transforms were received, the chosen slot ends with a single one.
        EXPECT_EQ(s.trans_count, 1u);
        EXPECT_EQ(s.transforms[0].id, c.chosen_id);
        if (c.chosen_attr5) {
            bool found = false;
            // The attribute's place in the list is not fixed, so it is searched by type. Type and
            // value are stored in network order, while the transform ID above is compared without
            // conversion. The found flag keeps a missing attribute from passing unnoticed.
            for (uint32_t i = 0; i < s.transforms[0].attr_count; ++i)
                if (ntohs(s.transforms[0].attrs[i].type) == 5) {
                    EXPECT_EQ(ntohs(s.transforms[0].attrs[i].value), c.chosen_attr5);
                    found = true;
                }
            EXPECT_TRUE(found);
        }
        // A slot that the first received proposal left empty must be empty in the result too,
        // despite the pattern written before the call.
        for (int other = 0; other < 3; ++other)
            if (other != c.chosen_slot && c.received.proposals[0].slot[other].trans_count == 0) {
                EXPECT_EQ(result.slot[other].trans_count, 0u);
            }
    }
}

TEST_F(ChoiceTest, SpisOfTheResult) {
    // The AH transform names just attribute 5. The catalogue's attribute 4 does not stand in the
    // way, because a type the received transform lacks is no mismatch.
    const IsakmpProposalList received =
        list({proposal({{SLOT_ESP, {make_transform(2, {basic_attr(5, 2), basic_attr(4, 1)})}}, {SLOT_AH, {make_transform(3, {basic_attr(5, 2)})}}})});
    struct Case {
        int fresh;
        uint32_t esp_resp, ah_resp;
    };
    // With fresh 0 the responder SPIs are the received ones; with 1 they come from the counter,
    // 5000 for ESP and then 5001 for AH. The initiator's SPIs stay as received in both cases.
    for (const Case& c : {Case{0, 0x22220000, 0x22220001}, Case{1, 5000, 5001}}) {
        // The counter moves on with each SPI drawn, so it is set again to make the expected
        // numbers independent of earlier calls.
        qxisakmp_set_spi_counter(5000);
        IsakmpProposal result{};
        ASSERT_EQ(chooseProposalFromList(&catalogue_, &received, &result, 2, &cxt, c.fresh, 0, 0, 0), 0);
        EXPECT_EQ(ntohl(result.slot[SLOT_ESP].init_spi), 0x11110000u);
        EXPECT_EQ(ntohl(result.slot[SLOT_ESP].resp_spi), c.esp_resp);
        EXPECT_EQ(ntohl(result.slot[SLOT_AH].init_spi), 0x11110001u);
        EXPECT_EQ(ntohl(result.slot[SLOT_AH].resp_spi), c.ah_resp);
    }
}

TEST(ChoiceHelpers, AttributeComparison) {
    struct Case {
        const char* what;
        IsakmpValue a, b;
        int result;
    };
    // The result is 1 for equal values, -1 for the same type with another value, and 0 where no
    // comparison is made. Across the two forms, bytes are read as a big-endian number: 0x7080 is
    // 28800 and 0x0258 is 600. There a differing value also gives 0, not -1, as with 0x00017080
    // (94336) against 28800.
    const Case cases[] = {
        {"basic equal", basic_attr(5, 2), basic_attr(5, 2), 1},
        {"basic differs", basic_attr(5, 2), basic_attr(5, 1), -1},
        {"other types", basic_attr(5, 2), basic_attr(4, 2), 0},
        {"variable equal", var(2, {0, 0, 0x70, 0x80}), var(2, {0, 0, 0x70, 0x80}), 1},
        {"variable differs", var(2, {0, 0, 0x70, 0x80}), var(2, {0, 0, 0x70, 0x81}), -1},
        {"four bytes against basic, equal", var(2, {0, 0, 0x70, 0x80}), basic_attr(2, 28800), 1},
        {"basic against two bytes, equal", basic_attr(2, 600), var(2, {0x02, 0x58}), 1},
        {"four bytes against basic, other", var(2, {0, 1, 0x70, 0x80}), basic_attr(2, 28800), 0},
        {"three bytes cannot be compared", var(2, {0, 0x70, 0x80}), basic_attr(2, 28800), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(attrsMatch(c.a, c.b), c.result) << c.what;

    const IsakmpValue *seconds = nullptr, *kbytes = nullptr;
    // The life type in attribute 1 says what the duration following it counts. Here the kilobytes
    // (type 2, 1000) come before the seconds (type 1, 300), so a look-up by position alone would
    // swap them.
    const IsakmpTransform both = make_transform(2, {basic_attr(1, 2), basic_attr(2, 1000), basic_attr(1, 1), basic_attr(2, 300)});
    ASSERT_EQ(getTransfromDuration(&both, &seconds, &kbytes, 2), 0);
    ASSERT_NE(seconds, nullptr);
    ASSERT_NE(kbytes, nullptr);
    EXPECT_EQ(ntohs(seconds->value), 300);
    EXPECT_EQ(ntohs(kbytes->value), 1000);
    // Here the duration comes before any life type and the type has no duration after it, so no
    // pair can be formed and the call fails.
    const IsakmpTransform cut = make_transform(2, {basic_attr(2, 1000), basic_attr(1, 1)});
    EXPECT_EQ(getTransfromDuration(&cut, &seconds, &kbytes, 2), -1);
    // Phase 1 uses attributes 11 and 12 for the pair, which the last argument selects.
    const IsakmpTransform phase1 = make_transform(1, {basic_attr(11, 1), basic_attr(12, 3600)});
    ASSERT_EQ(getTransfromDuration(&phase1, &seconds, &kbytes, 1), 0);
    ASSERT_NE(seconds, nullptr);
    EXPECT_EQ(ntohs(seconds->value), 3600);
    // kbytes was set by the first call, so null here shows that a duration the transform lacks
    // does not leave an old pointer behind.
    EXPECT_EQ(kbytes, nullptr);
}

// The prepared proposal lists and their pair encoding.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qxisakmp/isakmp_propchoice.h"
#include "qxisakmp/isakmp_proplists.h"
#include "qxisakmp/isakmp_sarows.h"
#include "tests/qxisakmp/sa_fixture.h"

namespace {

// A transform as text: "id: type=value ..." (variable values as numbers).
std::string text(const IsakmpTransform& t) {
    std::string s = std::to_string(t.id) + ":";
    for (uint32_t i = 0; i < t.attr_count; ++i) {
        const IsakmpValue& v = t.attrs[i];
        uint32_t n = ntohs(v.value);
        // For a variable attribute the value field is the byte length, so the number is read from
        // the first four bytes, high byte first. The text shows the form as well: "=" for basic,
        // "~" for variable, so a change of form fails a comparison even if the number stays.
        if (!v.basic) n = static_cast<uint32_t>(v.bytes[0]) << 24 | v.bytes[1] << 16 | v.bytes[2] << 8 | v.bytes[3];
        s += " " + std::to_string(ntohs(v.type)) + (v.basic ? "=" : "~") + std::to_string(n);
    }
    return s;
}

}  // namespace

TEST(PreparedLists, TablesAsBuilt) {
    struct Case {
        const char* what;
        int kbytes;
        bool offer;
        int proposal, slot;
        uint32_t count;
        // Just the listed positions are compared, the number of transforms being checked through
        // count. The text keeps the attributes in stored order, so a reordered table fails too.
        std::vector<std::pair<uint32_t, std::string>> transforms;  // index, text
    };
    // With kilobytes on, a second pair, 1=2 2~60, follows the seconds, and the catalogue's ESP
    // slot shrinks from 8 transforms to 4. The offer puts AH into a proposal of its own, which
    // makes it an alternative to ESP; in one proposal both would have to match. Its 16 ESP
    // transforms fill the slot completely.
    const Case cases[] = {
        {"catalogue ISAKMP", 0, false, 0, SLOT_ISAKMP, 3,
         {{0, "1: 1=1 2=1 3=1 4=1 11=1 12~31536000"}, {1, "1: 1=1 2=1 3=3 4=1 11=1 12~31536000"},
          {2, "1: 1=5 2=2 3=1 4=1 11=1 12~31536000"}}},
        {"catalogue ESP", 0, false, 0, SLOT_ESP, 8,
         {{0, "2: 1=1 2~300 3=1 5=1 4=61440"}, {1, "2: 1=1 2~300 5=1 4=61440"}, {3, "2: 1=1 2~300 5=2 4=61440"},
          {7, "2: 1=1 2~300 5=2 4=1"}}},
        {"catalogue AH", 0, false, 0, SLOT_AH, 4,
         {{0, "2: 1=1 2~300 4=1 5=1"}, {1, "2: 3=1 1=1 2~300 4=1 5=1"}, {3, "3: 3=1 1=1 2~300 4=1 5=2"}}},
        {"catalogue ESP with kilobytes", 1, false, 0, SLOT_ESP, 4,
         {{0, "2: 1=1 2~300 1=2 2~60 4=1 3=1 5=1"}, {3, "2: 1=1 2~300 1=2 2~60 4=1 5=2"}}},
        {"catalogue AH with kilobytes", 1, false, 0, SLOT_AH, 4, {{0, "2: 1=1 2~300 1=2 2~60"}, {3, "3: 1=1 2~300 1=2 2~60 3=1"}}},
        // The offer's durations are the configured 600 seconds.
        {"offer ESP", 0, true, 0, SLOT_ESP, 16,
         {{0, "3: 1=1 2~600 5=2 4=61440"}, {3, "3: 1=1 2~600 5=1 4=1"}, {4, "2: 1=1 2~600 5=2 4=61440"},
          {8, "6: 1=1 2~600 6=40 5=2 4=61440"}, {15, "249: 1=1 2~600 6=40 5=1 4=1"}}},
        {"offer AH", 0, true, 1, SLOT_AH, 4, {{0, "2: 1=1 2~600 4=1 5=1"}, {3, "3: 3=1 1=1 2~600 4=1 5=2"}}},
        {"offer has no AH in proposal 1", 0, true, 0, SLOT_AH, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The lists are prepared again for each case because kbytes changes their content, and the
        // list pointers are fetched after that.
        ASSERT_EQ(qxisakmp_prepare_lists(c.kbytes), 0);
        const IsakmpProposalList* list = c.offer ? Kv_propList() : catalogue_propList();
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->count, c.offer ? 2u : 1u);
        const IsakmpProtoProposal& s = list->proposals[c.proposal].slot[c.slot];
        EXPECT_EQ(s.trans_count, c.count);
        for (const auto& [index, want] : c.transforms) EXPECT_EQ(text(s.transforms[index]), want) << index;
    }
}

TEST(PreparedLists, TheCatalogueIsTheChoicesDefault) {
    ASSERT_EQ(qxisakmp_prepare_lists(0), 0);
    QxIkeNegCxt cxt;
    cxt.p1 = std::make_unique<IkePhaseContext>();
    cxt.p2 = std::make_unique<IkePhase2State>();
    // Our own offer's DES transforms are in the catalogue once durations are
    // not compared.
    IsakmpProposalList received{};
    // Takes the ESP slot of the first proposal alone, so the choice rests on ESP.
    received.count = 1;
    received.proposals[0].slot[SLOT_ESP] = Kv_propList()->proposals[0].slot[SLOT_ESP];
    IsakmpProposal result{};
    // The null list selects the prepared catalogue. Exact IDs are on, so the offer's first
    // transform, ID 3, is refused; the one at index 4 (ID 2, 5=2, 4=61440) agrees with the
    // catalogue's index 3. The duration check has to be off, since the offer has 600 seconds and
    // the catalogue 300.
    ASSERT_EQ(chooseProposalFromList(nullptr, &received, &result, 2, &cxt, 0, 0, 1, 0), 0);
    EXPECT_EQ(result.slot[SLOT_ESP].transforms[0].id, 2u);
}

TEST(PairEncoding, RefusedInputs) {
    struct Case {
        const char* what;
        int protocol;
        std::vector<uint8_t> pairs;
        int number;
    };
    // The last two cases use pairs that are well formed, so the proposal number alone causes the
    // refusal: numbers start at 1, and 9 is too high.
    const Case cases[] = {
        {"IPComp", 4, {0, 1, 1, 1}, 1},
        {"unknown phase-2 attribute", PROTO_ESP, {0, 2, 99, 1}, 1},
        {"a variable attribute other than the duration", PROTO_ISAKMP, {0, 1, 6, 1}, 1},
        {"proposal 0", PROTO_ESP, {0, 2, 5, 1}, 0},
        {"proposal 9", PROTO_ESP, {0, 2, 5, 1}, 9},
    };
    for (const Case& c : cases) {
        std::unique_ptr<IsakmpProposalList> list(Isakmp_MakeProposalList());
        ASSERT_NE(list, nullptr);
        // The count argument is one less than the number of pairs, so the four bytes {0, 2, 5, 1}
        // are passed as 1.
        EXPECT_EQ(qxIsakmp_AddProtocolToList(c.protocol, list.get(), c.pairs.data(),
                                             static_cast<int>(c.pairs.size() / 2) - 1, c.number),
                  -1)
            << c.what;
    }
    // Seventeen transforms do not fit a slot.
    std::vector<uint8_t> many;
    // The pair {0, 0} stands between two transforms, not before the first. Seventeen of them make
    // 4 + 16 * 6 = 100 bytes, or 50 pairs, passed as 49.
    for (int i = 0; i < 17; ++i) {
        if (i) many.insert(many.end(), {0, 0});
        many.insert(many.end(), {0, 2, 5, 1});
    }
    std::unique_ptr<IsakmpProposalList> list(Isakmp_MakeProposalList());
    EXPECT_EQ(qxIsakmp_AddProtocolToList(PROTO_ESP, list.get(), many.data(), static_cast<int>(many.size() / 2) - 1, 1),
              -1);
}

using ike_test::fixed_clock;
using ike_test::kNow;

TEST(PeerOffer, TransformsInOrder) {
    struct Case {
        const char* label;
        int method;
        time_t expiry;
        std::vector<std::string> want;
    };
    // The order is fixed: attribute 1 goes from 5 to 1, and within each value attribute 2 goes
    // from 2 to 1. Attribute 3 repeats the state's method. An expiry 1000 seconds ahead gives
    // lifetime 1000, while 0 or a time already past gives 43200.
    const Case cases[] = {
        {"no lifetime yet: the IKE SA lifetime", 1, 0,
         {"1: 1=5 2=2 3=1 4=2 11=1 12~43200", "1: 1=5 2=1 3=1 4=2 11=1 12~43200", "1: 1=1 2=2 3=1 4=2 11=1 12~43200",
          "1: 1=1 2=1 3=1 4=2 11=1 12~43200"}},
        {"the state's remaining lifetime", 3, kNow + 1000,
         {"1: 1=5 2=2 3=3 4=2 11=1 12~1000", "1: 1=5 2=1 3=3 4=2 11=1 12~1000", "1: 1=1 2=2 3=3 4=2 11=1 12~1000",
          "1: 1=1 2=1 3=3 4=2 11=1 12~1000"}},
        {"an expired state: the IKE SA lifetime", 64221, kNow - 5,
         {"1: 1=5 2=2 3=64221 4=2 11=1 12~43200", "1: 1=5 2=1 3=64221 4=2 11=1 12~43200",
          "1: 1=1 2=2 3=64221 4=2 11=1 12~43200", "1: 1=1 2=1 3=64221 4=2 11=1 12~43200"}},
    };
    // The clock is pinned to kNow so that the remaining lifetime is exactly expiry minus kNow; the
    // null at the end takes the fixed clock out again for later tests.
    qxisakmp_set_clock(fixed_clock);
    for (const Case& c : cases) {
        IkePhaseContext p1;
        p1.auth_method = c.method;
        p1.expiry = c.expiry;
        IsakmpProposalList list;
        // Starts from a dirty list: the zero counts expected below in the unused slots prove that
        // the call clears what it does not fill.
        std::memset(&list, 0xa5, sizeof list);
        ASSERT_EQ(proposalListFromPeer(&p1, &list), 0) << c.label;
        EXPECT_EQ(list.count, 1u) << c.label;
        const IsakmpProtoProposal& slot = list.proposals[0].slot[SLOT_ISAKMP];
        std::vector<std::string> got;
        for (uint32_t i = 0; i < slot.trans_count; ++i) got.push_back(text(slot.transforms[i]));
        EXPECT_EQ(got, c.want) << c.label;
        EXPECT_EQ(list.proposals[0].slot[SLOT_ESP].trans_count, 0u) << c.label;
        EXPECT_EQ(list.proposals[1].slot[SLOT_ISAKMP].trans_count, 0u) << c.label;
    }
    qxisakmp_set_clock(nullptr);
    EXPECT_EQ(proposalListFromPeer(nullptr, nullptr), -1);
}

TEST(PeerOffer, ChoosesWhatAPeerOffers) {
    // A main-mode offer of 3DES/SHA or DES/MD5 with group 2 meets the first
    // transform it shares with this side's offer.
    IkePhaseContext p1;
    p1.auth_method = 1;
    IsakmpProposalList own;
    ASSERT_EQ(proposalListFromPeer(&p1, &own), 0);
    IsakmpProposalList received;
    main_mode_offer(&received);
    QxIkeNegCxt cxt;
    cxt.p1 = std::make_unique<IkePhaseContext>();
    IsakmpProposal chosen{};
    // This side's offer takes the place of the catalogue, and the duration check is off, so
    // lifetimes need not agree.
    ASSERT_EQ(chooseProposalFromList(&own, &received, &chosen, 1, &cxt, 0, 0, 1, 0), 0);
    // The lifetime 28800 is the peer's, because the result is the received transform and not this
    // side's counterpart.
    EXPECT_EQ(text(chosen.slot[SLOT_ISAKMP].transforms[0]), "1: 1=5 2=2 3=1 4=2 11=1 12~28800");
}

TEST(PeerOffer, AtMostSixteenTransforms) {
    IsakmpProtoProposal slot{};
    // Identical transforms are accepted, so the limit of 16 counts entries, not distinct ones. The
    // refused one leaves the count at 16.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(add_trans_to_list(&slot, 5, 2, 1, 2, 600), 0) << i;
    EXPECT_EQ(add_trans_to_list(&slot, 5, 2, 1, 2, 600), -1);
    EXPECT_EQ(slot.trans_count, 16u);
    EXPECT_EQ(add_trans_to_list(nullptr, 5, 2, 1, 2, 600), -1);
}

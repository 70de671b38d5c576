// Payload checking: every checklist cell, the walk over damaged chains, and
// look-ups through the map.
#include <gtest/gtest.h>

#include <string>

#include "qxisakmp/isakmp_codec.h"
#include "qxisakmp/isakmp_payloadmap.h"
#include "tests/qxisakmp/ike_fixture.h"

namespace {

// How each phase index is reached.
struct Route {
    int phase, method, informational;
};
// The position in this array is the phase index, so Cell.index picks its route from here and the
// entries must keep their order. Index 7 is reached through the informational flag with phase 1
// beside it, and index 8 is phase 6. check_bytes turns an entry into the arguments of
// identifyPayloads.
const Route kRoutes[9] = {{1, 3, 0}, {1, 1, 0}, {1, 5, 0}, {1, 64221, 0}, {3, 3, 0},
                          {3, 1, 0}, {2, 0, 0}, {1, 1, 1}, {6, 0, 0}};

// One payload type of a cell and what the test expects of it. A packet without it gets notify 16
// if the row is required and passes otherwise; one more than count gets 16 unless many is set.
struct Row {
    uint8_t type;
    int count;  // how many a valid packet carries
    bool required;
    bool many = false;  // any number may appear
};

struct Cell {
    int index, stage;
    std::vector<Row> rows;  // besides the optional CERTREQ, NOTIFY, CERT, VENDORID
};

// ATTR is neither required nor limited: a valid packet here carries one, but none and two pass as
// well.
const Row SA{PA_SA, 1, true}, KE{PA_KEY, 1, true}, NONCE{PA_NONCE, 1, true}, ID{PA_ID, 1, true},
    SIG{PA_SIG, 1, true}, HASH{PA_HASH, 1, true}, ATTR{PA_ATTRIBUTE, 1, false, true};

// Rows spelled out in place have limits of their own. In {6, 1} the key may be missing and PA_ID
// has count 2, so packets with two IDs or none pass and three are refused. Index 7 lists PA_NOTIFY
// itself, which holds that type to one where the other cells leave it free.
const Cell kCells[] = {
    {0, 1, {SA}}, {0, 2, {SA}}, {0, 3, {KE, NONCE}}, {0, 4, {KE, NONCE}}, {0, 5, {ID, SIG}}, {0, 6, {ID, SIG}},
    {1, 1, {SA}}, {1, 2, {SA}}, {1, 3, {KE, NONCE}}, {1, 4, {KE, NONCE}}, {1, 5, {ID, HASH}}, {1, 6, {ID, HASH}},
    {2, 1, {SA}}, {2, 2, {SA}}, {2, 3, {{PA_HASH, 1, false}, NONCE, KE, ID}}, {2, 4, {NONCE, KE, ID}},
    {2, 5, {HASH}}, {2, 6, {HASH}},
    {3, 1, {SA}}, {3, 2, {SA}}, {3, 3, {KE, NONCE}}, {3, 4, {KE, NONCE}}, {3, 5, {ID, HASH}}, {3, 6, {ID, SIG}},
    {4, 1, {SA, KE, NONCE, ID}}, {4, 2, {SA, KE, NONCE, ID, ATTR, SIG}}, {4, 3, {ATTR, SIG}},
    {5, 1, {SA, KE, NONCE, ID}}, {5, 2, {SA, KE, NONCE, ID, ATTR, HASH}}, {5, 3, {ATTR, HASH}},
    {6, 1, {HASH, SA, NONCE, {PA_KEY, 1, false}, {PA_ID, 2, false}}},
    {6, 2, {HASH, SA, NONCE, {PA_KEY, 1, false}, {PA_ID, 2, false}}},
    {6, 3, {HASH}},
    {7, 1, {{PA_HASH, 1, false}, {PA_NOTIFY, 1, false}, {PA_DELETE, 1, false}}},
    {8, 1, {HASH, {PA_ATTRIBUTE, 1, true}}}, {8, 2, {HASH, {PA_ATTRIBUTE, 1, true}}},
};

class PayloadMapTest : public IkeTest {
protected:
    // Checks a packet of the given types (bodies of 4 zero bytes) against the
    // cell; the notify type, or 0 when it passes.
    int check(const Cell& cell, const std::vector<uint8_t>& types, int encrypted = 0) {
        // The chain starts in the 28-byte header: byte 16 holds the type of the first payload, and
        // 0 there means that none follows.
        Bytes p(28, 0);
        p[16] = types.empty() ? 0 : types[0];
        for (size_t i = 0; i < types.size(); ++i) {
            // A payload's header names the type of the one after it, not its own, hence the look
            // at types[i + 1]; the last one carries 0. With 4 header and 4 body bytes, payload i
            // starts at 28 + 8 * i.
            const Bytes pl = payload(i + 1 < types.size() ? types[i + 1] : 0, Bytes(4, 0));
            p.insert(p.end(), pl.begin(), pl.end());
        }
        return check_bytes(cell, p, encrypted);
    }
    int check_bytes(const Cell& cell, const Bytes& p, int encrypted = 0) {
        const Route& r = kRoutes[cell.index];
        // Phases 2 and 6 take stage, length and encryption flag from p2, the other routes from p1,
        // where auth_method also helps to select the phase index. The fields are set afresh for
        // each packet because the context outlives a call.
        if (r.phase == 2 || r.phase == 6) {
            p2().stage = cell.stage;
            p2().packet_len = static_cast<uint32_t>(p.size());
            p2().encrypted = encrypted;
        } else {
            p1().stage = cell.stage;
            p1().auth_method = r.method;
            p1().packet_len = static_cast<uint32_t>(p.size());
            p1().encrypted = encrypted;
        }
        // notify belongs to the fixture and keeps the value of the previous packet. Without the
        // reset, a packet that passes after a refused one could break the rule checked below, that
        // notify is 0 exactly when the return code is 0.
        notify = 0;
        const int rc = identifyPayloads(p.data(), r.phase, &cxt, r.informational, &notify);
        EXPECT_EQ(rc == 0, notify == 0) << "index " << cell.index << " stage " << cell.stage;
        return rc == 0 ? 0 : notify;
    }
    static std::vector<uint8_t> valid(const Cell& cell) {
        std::vector<uint8_t> t;
        for (const Row& r : cell.rows)
            for (int i = 0; i < r.count; ++i) t.push_back(r.type);
        return t;
    }
};

// The four optional types count as listed in any cell, so the foreign-type loop skips them instead
// of expecting notify 1.
bool in_cell(const Cell& cell, uint8_t type) {
    if (type == PA_CERTREQ || type == PA_NOTIFY || type == PA_CERT || type == PA_VENDORID) return true;
    for (const Row& r : cell.rows)
        if (r.type == type) return true;
    return false;
}

}  // namespace

TEST_F(PayloadMapTest, EveryChecklistCell) {
    for (const Cell& cell : kCells) {
        SCOPED_TRACE("index " + std::to_string(cell.index) + " stage " + std::to_string(cell.stage));
        const std::vector<uint8_t> base = valid(cell);
        EXPECT_EQ(check(cell, base), 0);
        // The optional four, any number of times.
        std::vector<uint8_t> extra = base;
        extra.insert(extra.end(), {PA_VENDORID, PA_CERTREQ, PA_CERTREQ, PA_CERT, PA_VENDORID});
        // The base packet of index 7 already holds its one notification, so a second would bring
        // notify 16.
        if (cell.index != 7) extra.push_back(PA_NOTIFY);
        EXPECT_EQ(check(cell, extra), 0);
        for (size_t i = 0; i < cell.rows.size(); ++i) {
            const Row& row = cell.rows[i];
            std::vector<uint8_t> without;
            // Drops every occurrence of the type, not just one: for PA_ID in {6, 1} both IDs go,
            // and the packet must still pass because the row is optional.
            for (const Row& r : cell.rows)
                if (r.type != row.type)
                    for (int k = 0; k < r.count; ++k) without.push_back(r.type);
            EXPECT_EQ(check(cell, without), row.required ? 16 : 0) << "without type " << int(row.type);
            std::vector<uint8_t> more = base;
            more.push_back(row.type);
            // The base already holds count payloads of the type, so this packet is exactly one
            // above the limit, such as a third PA_ID in {6, 1}.
            EXPECT_EQ(check(cell, more), row.many ? 0 : 16) << "one more of type " << int(row.type);
        }
        // A type the cell does not list.
        for (uint8_t type = PA_SA; type <= PA_ATTRIBUTE; ++type) {
            if (in_cell(cell, type)) continue;
            std::vector<uint8_t> foreign = base;
            // The base is complete by itself, so the appended type is the sole reason for a
            // refusal, and the answer is 1 rather than the 16 of a wrong count.
            foreign.push_back(type);
            EXPECT_EQ(check(cell, foreign), 1) << "type " << int(type);
        }
    }
    // Stages no cell lists take no payload but pass empty.
    EXPECT_EQ(check({0, 7, {}}, {}), 0);
    EXPECT_EQ(check({0, 7, {}}, {PA_SA}), 1);
}

TEST_F(PayloadMapTest, DamagedChains) {
    const Cell mm1{1, 1, {SA}};
    const Bytes sa = payload(0, Bytes(8, 0));
    struct Case {
        const char* what;
        Bytes packet;
        int encrypted;
        int notify;
    };
    // Joins raw byte blocks behind a header, without checking that they form payloads, so that a
    // case can add loose padding or half a payload header.
    auto with = [](std::initializer_list<Bytes> payloads, uint8_t first = PA_SA) {
        Bytes p(28, 0);
        p[16] = first;
        for (const Bytes& b : payloads) p.insert(p.end(), b.begin(), b.end());
        return p;
    };
    // The SA payload is 12 bytes long. With 48 more the encrypted body has 60 bytes, no multiple
    // of 8, and is refused; with 52 more it has 64 and passes. Unencrypted, 5 odd bytes behind the
    // last payload do no harm. In the case past the packet, the payload claims 20 bytes where 12
    // are left.
    std::vector<Case> cases = {
        {"valid", with({sa}), 0, 0},
        {"padding behind the last payload", with({sa, Bytes(5, 0)}), 0, 0},
        {"chain announcing a payload at the packet end", with({payload(PA_VENDORID, Bytes(8, 0))}), 0, 16},
        {"payload past the packet", with({payload(0, Bytes(8, 0), 20)}), 0, 16},
        {"a cut generic header", with({payload(PA_VENDORID, Bytes(8, 0)), {0, 0}}), 0, 16},
        {"no header at all", Bytes(20, 0), 0, 16},
        {"encrypted body of 60 bytes", with({sa, Bytes(48, 0)}), 1, 16},
        {"encrypted body of 64 bytes", with({sa, Bytes(52, 0)}), 1, 0},
        {"unexpected payload first", with({sa}, PA_DELETE), 0, 1},
    };
    // A length below 4 does not even cover the payload's own header. With length 0, a walk that
    // stepped by it would stay on the same payload for good.
    for (int len = 0; len < 4; ++len)
        cases.push_back({"payload length under 4", with({payload(PA_VENDORID, Bytes(8, 0), len), sa}), 0, 16});
    for (const Case& c : cases) EXPECT_EQ(check_bytes(mm1, c.packet, c.encrypted), c.notify) << c.what;
}

TEST_F(PayloadMapTest, OccurrencesGrowTheRowAndStopAt200) {
    const Cell mm1{1, 1, {SA}};
    std::vector<uint8_t> types = {PA_SA};
    for (int i = 0; i < 12; ++i) types.push_back(PA_VENDORID);
    ASSERT_EQ(check(mm1, types), 0);
    // Row 4 holds the Vendor IDs in this cell. Its capacity starts at 2 and must be exactly 12
    // after twelve occurrences; doubling would have given 16.
    const PayloadMapRow& vid = p1().map.rows[4];
    EXPECT_EQ(vid.type, PA_VENDORID);
    EXPECT_EQ(vid.occurrences, 12u);
    EXPECT_EQ(vid.capacity, 12u);
    // Brings the Vendor IDs to 199, the highest number that passes; the one added after this check
    // is the 200th and is refused.
    for (int i = 12; i < 199; ++i) types.push_back(PA_VENDORID);
    EXPECT_EQ(check(mm1, types), 0);
    types.push_back(PA_VENDORID);
    EXPECT_EQ(check(mm1, types), NOTIFY_TOO_MANY_OCCURRENCES);
    // A new packet starts the rows again.
    EXPECT_EQ(check(mm1, {PA_SA}), 0);
    EXPECT_EQ(p1().map.rows[4].capacity, 2u);
    freePayloadMap(&p1().map);
}

TEST_F(PayloadMapTest, SeekAndLookUp) {
    const Cell mm1{1, 1, {SA}};
    ASSERT_EQ(check(mm1, {PA_SA, PA_CERTREQ, PA_VENDORID, PA_CERTREQ}), 0);
    uint32_t offset = 0;
    // Occurrence 0 asks for the next payload of the type, so repeated calls give 36, then 52, then
    // -1. Both 1 and 0 are results for a payload that was found, so 0 must not be read as a
    // failure.
    EXPECT_EQ(seekPayload(PA_CERTREQ, 0, 1, &cxt, &offset, &notify), 1);
    EXPECT_EQ(offset, 36u);
    EXPECT_EQ(seekPayload(PA_CERTREQ, 0, 1, &cxt, &offset, &notify), 1);
    EXPECT_EQ(offset, 52u);
    EXPECT_EQ(seekPayload(PA_CERTREQ, 0, 1, &cxt, &offset, &notify), -1);
    EXPECT_EQ(seekPayload(PA_CERTREQ, 3, 1, &cxt, &offset, &notify), -1);
    EXPECT_EQ(seekPayload(PA_DELETE, 1, 1, &cxt, &offset, &notify), -1);
    EXPECT_EQ(seekPayload(PA_SA, 1, 1, &cxt, &offset, &notify), 0);
    EXPECT_EQ(offset, 28u);
    // payloadOffset and payloadLength take a row number, not a payload type, and count occurrences
    // from 1. Unlike in seekPayload, occurrence 0 is refused here.
    EXPECT_EQ(payloadOffset(4, 1, 1, &cxt), 44);
    EXPECT_EQ(payloadLength(4, 1, 1, &cxt), 8);
    EXPECT_EQ(payloadOffset(4, 2, 1, &cxt), -1);
    EXPECT_EQ(payloadLength(5, 1, 1, &cxt), -1);
    EXPECT_EQ(payloadLength(0, 0, 1, &cxt), -1);
    // Four payloads of 8 bytes behind the 28-byte header: 28 + 32 = 60.
    EXPECT_EQ(p1().map.end_offset, 60u);
}

TEST(PhaseIndex, Routes) {
    struct Case {
        int phase, method, informational, index;
    };
    // Unlisted values fall back to an index: in phase 1 method 2 goes to 2, in phase 3 any tested
    // method but 3 goes to 5, and phase 4 shares index 6 with phase 2. The informational flag
    // outweighs the phase, giving 7 for phase 2.
    const Case cases[] = {{1, 0, 0, 0},     {1, 3, 0, 0}, {1, 1, 0, 1}, {1, 5, 0, 2}, {1, 64221, 0, 3},
                          {1, 2, 0, 2},     {3, 3, 0, 4}, {3, 0, 0, 5}, {3, 1, 0, 5}, {3, 2, 0, 5},
                          {3, 64221, 0, 5}, {2, 0, 0, 6}, {6, 0, 0, 8}, {4, 0, 0, 6}, {2, 0, 1, 7}};
    for (const Case& c : cases) EXPECT_EQ(phaseIndex(c.phase, c.method, c.informational), c.index);
}

TEST_F(PayloadMapTest, MiscPayloadsKeepRequestsAndRefuseThemInQuickMode) {
    // Main mode packet 1 with two certificate requests, a notification and
    // our Vendor ID.
    const uint8_t ca[] = {0x30, 0x00};
    Bytes p(28, 0);
    p[16] = PA_SA;
    // The type given to payload() is that of the following payload, so each body belongs to the
    // type named one entry earlier: the 8 zero bytes are the SA, {4, 0x30, 0x00} and {7} the two
    // requests, and the text "ok" sits in the notification.
    for (const Bytes& b : {payload(PA_CERTREQ, Bytes(8, 0)), payload(PA_CERTREQ, cat({{4}, Bytes(ca, ca + 2)})),
                           payload(PA_NOTIFY, {7}),
                           payload(PA_VENDORID, cat({be32(1), {1, 0}, be16(24), {'o', 'k', 0}})),
                           payload(0, cat({Bytes(kQxVendorId, kQxVendorId + 20), be32(2), be32(4002), Bytes(12, 0)}))})
        p.insert(p.end(), b.begin(), b.end());
    p1().stage = 1;
    p1().packet_len = static_cast<uint32_t>(p.size());
    ASSERT_EQ(identifyPayloads(p.data(), 1, &cxt, 0, &notify), 0);
    EXPECT_EQ(processMiscPayloads(p.data(), 1, &cxt, &notify), 0);
    ASSERT_EQ(p1().peer_certreqs.size(), 2u);
    EXPECT_EQ(p1().peer_certreqs[0].type, 4);
    // The first body byte becomes the request's type and the rest its data, so the body {7} is a
    // request of type 7 without data.
    EXPECT_EQ(p1().peer_certreqs[0].data, Bytes(ca, ca + 2));
    EXPECT_EQ(p1().peer_certreqs[1].type, 7);
    EXPECT_EQ(p1().notify_text, "ok");
    EXPECT_EQ(p1().product, 2);

    Bytes q(28, 0);
    q[16] = PA_HASH;
    for (const Bytes& b : {payload(PA_SA, Bytes(20, 0)), payload(PA_NONCE, Bytes(8, 0)), payload(PA_CERTREQ, Bytes(12, 0)),
                           payload(0, {4})})
        q.insert(q.end(), b.begin(), b.end());
    p2().stage = 1;
    p2().packet_len = static_cast<uint32_t>(q.size());
    // The checklist admits a certificate request in quick mode too, so this step passes and the
    // refusal has to come from processMiscPayloads.
    ASSERT_EQ(identifyPayloads(q.data(), 2, &cxt, 0, &notify), 0);
    // Cleared so that the 1 expected below can come from processMiscPayloads alone.
    notify = 0;
    EXPECT_EQ(processMiscPayloads(q.data(), 2, &cxt, &notify), -1);
    EXPECT_EQ(notify, 1);
}

// Configuration-mode attribute pairs, their lists and the Attribute payload.
#include <gtest/gtest.h>

#include <cstring>

#include "qxisakmp/isakmp_attr.h"
#include "tests/qxisakmp/ike_fixture.h"

// The default depends on type and kind together: type 9 has none (-1) for kind 2 but 2 for kind
// 32. A default of 0, as for type 14 of kind 6, is a real answer and differs from -1.
TEST(AttrLength, DefaultsByExchangeKind) {
    struct Case {
        int type, kind, length;
    };
    const Case cases[] = {{1, 2, 2},  {11, 4, 2},    {6, 2, 96},     {12, 2, 4},  {9, 2, -1}, {13, 6, 2},
                          {20, 6, 2}, {14, 6, 0},    {19, 6, 0},     {16384, 6, 20}, {16385, 6, -1},
                          {2, 32, 4}, {1, 32, 2},    {9, 32, 2},     {10, 32, -1}, {1, 5, -1}};
    for (const Case& c : cases) EXPECT_EQ(getAttrLength(c.type, c.kind), c.length) << c.type << "/" << c.kind;
    EXPECT_EQ(getAttrType(1, 1), 1);
    EXPECT_EQ(getAttrType(12, 1), 0);
    EXPECT_EQ(getAttrType(2, 3), 0);
    // An unknown type gives -1; 0 is a valid answer, so a caller has to test for a negative value.
    EXPECT_EQ(getAttrType(9, 1), -1);
}

TEST(AttValPair, WrittenBytes) {
    const uint8_t pass[3] = {'p', 'w', '1'};
    struct Case {
        const char* what;
        cAttValPair pair;
        Bytes expected;
    };
    // The first two bytes are the type, with the top bit set for format 1: type 13 becomes 80 0d.
    // Format 0 then writes a length and that many bytes. A length of 0 can take the type's
    // default, as the 20 for 16384, and a length given without a value is filled with zeros.
    const Case cases[] = {
        {"user name request", cAttValPair(6, 0, 14, 0, nullptr, 1), {0x00, 0x0e, 0, 0}},
        {"basic type", cAttValPair(6, 1, 13, 0, nullptr, 0), {0x80, 0x0d, 0, 0}},
        {"zlan with its default length", cAttValPair(6, 0, 16384, 0, nullptr, 0), cat({{0x40, 0x00, 0, 20}, Bytes(20, 0)})},
        {"password", cAttValPair(6, 0, 15, 3, pass, 0), {0x00, 0x0f, 0, 3, 'p', 'w', '1'}},
        {"quick-mode duration", cAttValPair(2, 0, 2, 0, nullptr, 0), {0x00, 0x02, 0, 4, 0, 0, 0, 0}},
        {"length without bytes", cAttValPair(6, 0, 17, 2, nullptr, 0), {0x00, 0x11, 0, 2, 0, 0}},
    };
    for (const Case& c : cases) {
        uint8_t buf[64];
        const int n = c.pair.ToBuf(buf);
        // The max keeps the range valid should ToBuf return a negative number; the case then fails
        // on an empty result.
        EXPECT_EQ(Bytes(buf, buf + std::max(n, 0)), c.expected) << c.what;
    }
    // Without a buffer nothing is written and the count is 0, so this call can't be used to ask
    // for the size.
    EXPECT_EQ(cAttValPair(6, 1, 13, 0, nullptr, 0).ToBuf(nullptr), 0);
    // An over-long value is cut to 4096 bytes.
    const Bytes big(5000, 7);
    const cAttValPair cut(6, 0, 17, 5000, big.data(), 0);
    EXPECT_EQ(cut.value_or_length(), 4096);
    Bytes out(4200);
    // Four header bytes and the 4096 kept bytes of the value.
    EXPECT_EQ(cut.ToBuf(out.data()), 4100);
}

// FromBuf returns the bytes it consumed, header included, or -1. Its second argument is the number
// of bytes it may read, its third the kind.
TEST(AttValPair, ReadFromBuffer) {
    struct Case {
        const char* what;
        Bytes bytes;
        int left;  // -1: all of it
        int result;
    };
    // 4096 (10 00) is the longest value accepted. 4097 is refused although all its bytes are
    // present, whereas the constructor cuts a longer value down.
    std::vector<Case> cases = {
        {"basic", {0x80, 0x0d, 0, 5}, -1, 4},
        {"variable", {0x00, 0x11, 0, 2, 'h', 'i'}, -1, 6},
        {"variable of 4096", cat({{0x00, 0x11, 0x10, 0x00}, Bytes(4096, 'a')}), -1, 4100},
        {"variable of 4097", cat({{0x00, 0x11, 0x10, 0x01}, Bytes(4097, 'a')}), -1, -1},
        {"value past the bytes left", {0x00, 0x11, 0, 3, 'h', 'i'}, -1, -1},
    };
    // With 0 to 3 bytes left the four-byte header doesn't fit, and the pair must be refused even
    // though the bytes behind the limit exist.
    for (int left = 0; left < 4; ++left) cases.push_back({"cut header", {0x80, 0x0d, 0, 5}, left, -1});
    for (const Case& c : cases) {
        cAttValPair p(6, 1, 0, 0, nullptr, 0);
        const int left = c.left < 0 ? static_cast<int>(c.bytes.size()) : c.left;
        EXPECT_EQ(p.FromBuf(c.bytes.data(), left, 6), c.result) << c.what;
    }
    cAttValPair p(6, 1, 0, 0, nullptr, 0);
    const Bytes v = {0x00, 0x11, 0, 2, 'h', 'i'};
    ASSERT_EQ(p.FromBuf(v.data(), 6, 6), 6);
    EXPECT_EQ(p.format(), 0);
    EXPECT_EQ(p.type(), 17);
    EXPECT_EQ(Bytes(p.value(), p.value() + 2), (Bytes{'h', 'i'}));
    // The same object is read into again: a basic pair must drop the earlier value "hi", leave no
    // value pointer and give the 5 itself through value_or_length.
    const Bytes b = {0x80, 0x0d, 0, 5};
    ASSERT_EQ(p.FromBuf(b.data(), 4, 6), 4);
    EXPECT_EQ(p.value(), nullptr);
    EXPECT_EQ(p.value_or_length(), 5);
}

TEST(AttValList, OwnershipMovesWithTakeFrom) {
    cAttValList a, b;
    // Append takes over the heap object, so the test never deletes it; AppendCopy leaves its
    // argument, here a local, with the caller.
    a.Append(new cAttValPair(6, 1, 13, 0, nullptr, 0));
    const uint8_t name[2] = {'j', 'o'};
    cAttValPair pair(6, 0, 14, 2, name, 0);
    a.AppendCopy(pair);
    EXPECT_EQ(a.count(), 2u);
    // This pair is in b only to be replaced: after TakeFrom b counts the two pairs of a, not
    // three.
    b.Append(new cAttValPair(6, 1, 20, 1, nullptr, 0));
    b.TakeFrom(a);
    EXPECT_EQ(a.count(), 0u);
    EXPECT_EQ(a.first(), nullptr);
    EXPECT_EQ(b.count(), 2u);
    cAttValIter it(b);
    const cAttValPair* first = it.Next();
    const cAttValPair* second = it.Next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->type(), 13);
    EXPECT_EQ(second->type(), 14);
    // The copied pair has its own bytes, so it doesn't depend on the local it was made from.
    EXPECT_NE(second->value(), pair.value());
    EXPECT_EQ(it.Next(), nullptr);
    // Appending after a take still links at the end.
    a.Append(new cAttValPair(6, 1, 13, 0, nullptr, 0));
    // A count of 1 shows that the emptied list starts afresh and isn't still tied to the pairs b
    // now owns.
    EXPECT_EQ(a.count(), 1u);
    b.Clear();
    EXPECT_EQ(b.count(), 0u);
}

TEST(AttributePayload, WrittenAndReadBack) {
    cAttValList list;
    list.Append(new cAttValPair(6, 1, 13, 0, nullptr, 0));
    list.Append(new cAttValPair(6, 0, 14, 0, nullptr, 1));
    const uint8_t pw[4] = {'s', 'e', 'c', 'r'};
    list.Append(new cAttValPair(6, 0, 15, 4, pw, 0));
    const uint8_t ident[2] = {0xbe, 0xef};
    uint8_t buf[64];
    const int n = createAttributePayload(buf, PA_HASH, 1, ident, list);
    // The length 24 is 4 bytes of payload header, 4 for type, reserved byte and identifier, then
    // pairs of 4, 4 and 8 bytes. The pairs stand in the order they were appended.
    const Bytes want = {PA_HASH, 0, 0, 24, 1, 0, 0xbe, 0xef, 0x80, 0x0d, 0, 0, 0x00, 0x0e, 0, 0,
                        0x00, 0x0f, 0, 4, 's', 'e', 'c', 'r'};
    ASSERT_EQ(n, 24);
    EXPECT_EQ(Bytes(buf, buf + n), want);
    cAttValList got;
    uint8_t type = 0, id[2] = {};
    int notify = 0;
    ASSERT_EQ(processAttributePayload(buf, static_cast<size_t>(n), &type, id, got, &notify), 24);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(id[0], 0xbe);
    EXPECT_EQ(got.count(), 3u);
}

TEST(AttributePayload, DamagedPayloads) {
    struct Case {
        const char* what;
        Bytes bytes;
        int notify;
    };
    // Damage to the payload's own fields, or a payload with no attributes, reports 16; damage
    // found inside an attribute leaves notify at 0.
    const Case cases[] = {
        {"no attributes", payload(0, {2, 0, 0, 1}), 16},
        {"reserved byte", payload(0, {2, 0, 0, 1, 0x80, 0x0d, 0, 0}, -1, 1), 16},
        {"second reserved byte", payload(0, {2, 1, 0, 1, 0x80, 0x0d, 0, 0}), 16},
        {"attribute value of 4097", payload(0, cat({{2, 0, 0, 1, 0x00, 0x11, 0x10, 0x01}, Bytes(4097, 'a')})), 0},
        {"attribute cut", payload(0, {2, 0, 0, 1, 0x80, 0x0d, 0, 0, 0x80, 0x0d}), 0},
        {"value past the payload", payload(0, {2, 0, 0, 1, 0x00, 0x11, 0, 9, 'a'}), 0},
        {"length past the bytes present", payload(0, {2, 0, 0, 1, 0x80, 0x0d, 0, 0}, 40), 16},
        {"length under 4", payload(0, {2, 0, 0, 1, 0x80, 0x0d, 0, 0}, 2), 16},
    };
    for (const Case& c : cases) {
        cAttValList list;
        // The list starts with one pair so that the count below shows whether the failed call
        // touched it.
        list.Append(new cAttValPair(6, 1, 13, 0, nullptr, 0));
        uint8_t type = 0, id[2] = {};
        int notify = 0;
        EXPECT_EQ(processAttributePayload(c.bytes.data(), c.bytes.size(), &type, id, list, &notify), -1) << c.what;
        EXPECT_EQ(notify, c.notify) << c.what;
        // With notify 16 the caller's pair is still there. A bad attribute empties the list,
        // including pairs already read: in "attribute cut" the first attribute is whole, yet
        // nothing remains.
        EXPECT_EQ(list.count(), c.notify ? 1u : 0u) << c.what;
    }
}

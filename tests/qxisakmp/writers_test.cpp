// The bytes each payload writer puts on the wire, and what it keeps.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <string>

#include "qxisakmp/isakmp_codec.h"
#include "qxisakmp/isakmp_layout.h"
#include "qxuserc/client/qxuserc_db.h"
#include "tests/lib/qxcrypto/qxkey/dh_fixture.h"
#include "tests/qxisakmp/ike_fixture.h"

namespace {

struct WriterCase {
    const char* what;
    std::function<int(QxIkeNegCxt*, uint8_t*)> write;
    Bytes expected;
};

class WritersTest : public IkeTest {
protected:
    void check(const WriterCase& c) {
        uint8_t buf[600];
        std::memset(buf, 0xee, sizeof buf);
        const int n = c.write(&cxt, buf);
        EXPECT_EQ(n, static_cast<int>(c.expected.size())) << c.what;
        if (n > 0) {
            EXPECT_EQ(Bytes(buf, buf + n), c.expected) << c.what;
        }
    }
};

}  // namespace

TEST_F(WritersTest, FixedPayloads) {
    const uint8_t cert[3] = {1, 2, 3};
    IsakmpBlob sig{};
    sig.length = 3;
    std::memcpy(sig.data, "\x0a\x0b\x0c", 3);
    const uint32_t spis[2] = {0x01020304, 0xa0b0c0d0};
    uint8_t cookies[16];
    for (int i = 0; i < 16; ++i) cookies[i] = static_cast<uint8_t>(i);
    const uint8_t zlan = qxuserc_db_zlan_enabled() ? 0x80 : 0;
    const WriterCase cases[] = {
        {"certificate", [&](QxIkeNegCxt*, uint8_t* b) { return createCertPayload(b, 4, cert, 3, PA_SIG); },
         {PA_SIG, 0, 0, 8, 4, 1, 2, 3}},
        {"certificate request without authority",
         [&](QxIkeNegCxt*, uint8_t* b) { return createCertreqPayload(b, 4, nullptr, 0, 0); }, {0, 0, 0, 5, 4}},
        {"certificate request", [&](QxIkeNegCxt*, uint8_t* b) { return createCertreqPayload(b, 7, cert, 2, 0); },
         {0, 0, 0, 7, 7, 1, 2}},
        {"hash placeholder", [&](QxIkeNegCxt*, uint8_t* b) { return createHashPayload(b, 16, PA_SA); },
         cat({{PA_SA, 0, 0, 20}, Bytes(16, 0)})},
        {"signature", [&](QxIkeNegCxt*, uint8_t* b) { return createSigPayload(b, sig, 0); },
         {0, 0, 0, 7, 0x0a, 0x0b, 0x0c}},
        {"delete of an ESP SA",
         [&](QxIkeNegCxt*, uint8_t* b) { return createDeletePayload(b, PROTO_ESP, 0, 2, spis); },
         {0, 0, 0, 20, 0, 0, 0, 1, 3, 4, 0, 2, 1, 2, 3, 4, 0xa0, 0xb0, 0xc0, 0xd0}},
        {"delete of the IKE SA",
         [&](QxIkeNegCxt*, uint8_t* b) { return createDeletePayload(b, PROTO_ISAKMP, 0, 1, cookies); },
         cat({{0, 0, 0, 28, 0, 0, 0, 1, 1, 16, 0, 1}, Bytes(cookies, cookies + 16)})},
        {"our vendor id", [&](QxIkeNegCxt*, uint8_t* b) { return createVendorIDPayload(b, PA_CERTREQ); },
         cat({{PA_CERTREQ, 0, 0, 44}, Bytes(kQxVendorId, kQxVendorId + 20), be32(2), be32(4002), Bytes(8, 0),
              {0x18, zlan, 0, 0}})},
        {"notification in phase 1",
         [&](QxIkeNegCxt* c, uint8_t* b) { return createNotifyPayload(c, b, 1, 14, 0, 0, 0); },
         {0, 0, 0, 12, 0, 0, 0, 1, 1, 0, 0, 14}},
    };
    for (const WriterCase& c : cases) check(c);
}

TEST_F(WritersTest, NotificationTextGoesOnlyToRemoteUsers) {
    p1().notify_text = "hi";
    p1().notify_text_flag = 1;
    check({"gateway peer", [&](QxIkeNegCxt* c, uint8_t* b) { return createNotifyPayload(c, b, 1, 24, 0, 0, 0); },
           {0, 0, 0, 12, 0, 0, 0, 1, 1, 0, 0, 24}});
    p1().user_peer = 1;
    check({"remote user", [&](QxIkeNegCxt* c, uint8_t* b) { return createNotifyPayload(c, b, 1, 24, 0, 0, 0); },
           {0, 0, 0, 15, 0, 0, 0, 1, 1, 0, 0, 24, 'h', 'i', 0}});
    p1().notify_text.clear();
    check({"empty text", [&](QxIkeNegCxt* c, uint8_t* b) { return createNotifyPayload(c, b, 1, 24, 0, 0, 0); },
           {0, 0, 0, 12, 0, 0, 0, 1, 1, 0, 0, 24}});
}

TEST_F(WritersTest, QuickModeNotificationProtocolAndSpi) {
    IsakmpProposal& rx = p2().received.proposals[0];
    IsakmpProposal& tx = p2().offered.proposals[0];
    rx.slot[SLOT_ESP].resp_spi = htonl(0x11223344);
    tx.slot[SLOT_ESP].init_spi = htonl(0x55667788);
    struct Case {
        int stage, spi_choice;
        uint8_t protocol;
        bool ah;
        Bytes tail;
    };
    const Case cases[] = {
        {1, 1, 0, false, {3, 4, 0, 14, 0, 0, 0, 0}},
        {2, 1, 0, false, {3, 4, 0, 14, 0x11, 0x22, 0x33, 0x44}},
        {2, 0, 0, false, {3, 4, 0, 14, 0x55, 0x66, 0x77, 0x88}},
        {2, 0, 3, false, {3, 4, 0, 14, 0x55, 0x66, 0x77, 0x88}},
        {2, 1, 0, true, {2, 4, 0, 14, 0x99, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        p2().stage = c.stage;
        rx.slot[SLOT_AH].resp_spi = c.ah ? htonl(0x99000001) : 0;
        check({"quick mode", [&](QxIkeNegCxt* x, uint8_t* b) {
                   return createNotifyPayload(x, b, 2, 14, c.protocol, 0, c.spi_choice);
               },
               cat({{0, 0, 0, 16, 0, 0, 0, 1}, c.tail})});
    }
}

TEST_F(WritersTest, NonceIsFreshAndKept) {
    IsakmpBlob a{}, b{};
    uint8_t pa[24], pb[24];
    ASSERT_EQ(createNoncePayload(pa, &a, PA_KEY), 24);
    ASSERT_EQ(createNoncePayload(pb, &b, 0), 24);
    EXPECT_EQ(Bytes(pa, pa + 4), (Bytes{PA_KEY, 0, 0, 24}));
    EXPECT_EQ(a.length, 20u);
    EXPECT_EQ(Bytes(pa + 4, pa + 24), Bytes(a.data, a.data + 20));
    EXPECT_NE(Bytes(a.data, a.data + 20), Bytes(b.data, b.data + 20));
}

TEST_F(WritersTest, PhaseOneIdentityByMethod) {
    std::strcpy(p1().user_name, "abc");
    const uint8_t dn[5] = {0x30, 0x03, 0x31, 0x01, 0x00};
    std::memcpy(p1().own_dn, dn, 5);
    p1().own_dn_len = 5;
    struct Case {
        int method, first;
        Bytes expected;
    };
    const Case cases[] = {
        {AUTH_PRESHARED, 1, {PA_HASH, 0, 0, 11, 3, 0, 0, 0, 'a', 'b', 'c'}},
        {AUTH_PRESHARED, 0, {PA_HASH, 0, 0, 11, 3, 0, 0, 0, 'a', 'b', 'c'}},
        {AUTH_RSA_SIG, 1, {PA_HASH, 0, 0, 13, 9, 0, 0, 0, 0x30, 0x03, 0x31, 0x01, 0x00}},
        {AUTH_HYBRID_INIT_RSA, 1, {PA_HASH, 0, 0, 8, 3, 0, 0, 0}},
        {0, 1, {}},
        {AUTH_RSA_ENC_REV, 1, {}},
    };
    for (const Case& c : cases) {
        p1() = IkePhaseContext{};
        std::strcpy(p1().user_name, "abc");
        std::memcpy(p1().own_dn, dn, 5);
        p1().own_dn_len = 5;
        p1().auth_method = c.method;
        check({"phase 1 id", [&](QxIkeNegCxt* x, uint8_t* b) { return createIDPayload(b, 1, x, c.first, 0, PA_HASH); },
               c.expected});
        const IsakmpBlob& kept = c.first ? p1().id_i : p1().id_r;
        const Bytes body = c.expected.empty() ? Bytes{} : Bytes(c.expected.begin() + 4, c.expected.end());
        EXPECT_EQ(Bytes(kept.data, kept.data + kept.length), body) << c.method;
    }
    // A body over 256 bytes is not written.
    p1().auth_method = AUTH_RSA_SIG;
    p1().own_dn_len = 253;
    uint8_t buf[300];
    EXPECT_EQ(createIDPayload(buf, 1, &cxt, 1, 0, 0), 0);
    p1().own_dn_len = 252;
    EXPECT_EQ(createIDPayload(buf, 1, &cxt, 1, 0, 0), 260);
}

TEST_F(WritersTest, PhaseTwoIdentityFromRangesAndRawRecords) {
    p2().range_a = {0x0a010203, 0x0a010203};
    p2().range_b = {0x0a010000, 0x0a01ffff};
    p2().raw_a = {3, 1, {0xc0, 0xa8, 0x01}};
    struct Case {
        int first, side;
        Bytes expected;
    };
    const Case cases[] = {
        {1, 1, {0, 0, 0, 12, 1, 0, 0, 0, 10, 1, 2, 3}},
        {1, 0, {0, 0, 0, 16, 4, 0, 0, 0, 10, 1, 0, 0, 255, 255, 0, 0}},
        {0, 1, {0, 0, 0, 11, 1, 0, 0, 0, 0xc0, 0xa8, 0x01}},
    };
    for (const Case& c : cases)
        check({"phase 2 id", [&](QxIkeNegCxt* x, uint8_t* b) { return createIDPayload(b, 2, x, c.first, c.side, 0); },
               c.expected});
    // A range that no subnet wider than one address covers from its start.
    p2().range_b = {0x0a010203, 0x0a010204};
    uint8_t buf[32];
    EXPECT_EQ(createIDPayload(buf, 2, &cxt, 1, 0, 0), -1);
}

TEST_F(WritersTest, KeyPayloadNeedsAPublicValue) {
    uint8_t buf[300];
    EXPECT_EQ(createKeyPayload(buf, nullptr, 0, nullptr), -1);
}

TEST_F(WritersTest, KeyPayloadCarriesThePublicValue) {
    GroupDatabase groups;
    QxSet* list = qxset_new("");
    qxobj_set_member(list, "isakmp1024", group_object("dhgen_params.pem", "isakmp1024", true));
    qxobj_set_member(groups.get(), "dhparams_list", list);
    dhgroup_set_database(groups.get());
    QxSet* key = dh_key_object("dhgen_a.pem", "isakmp1024");
    const Bytes pub = bn_be(pkey_bn(read_pem_key("dhgen_a.pem").get(), "pub").get());
    uint8_t buf[200], copy[128] = {};
    ASSERT_EQ(createKeyPayload(buf, key, PA_NONCE, copy), 132);
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{PA_NONCE, 0, 0, 132}));
    // Big-endian, right-aligned in the group's 128 bytes.
    Bytes want(128 - pub.size(), 0);
    want.insert(want.end(), pub.begin(), pub.end());
    EXPECT_EQ(Bytes(buf + 4, buf + 132), want);
    EXPECT_EQ(Bytes(copy, copy + 128), want);
    // The peer's key made from the payload holds the same value.
    QxSet* peer = nullptr;
    int notify = 0;
    p1().dh_group = 2;
    ASSERT_EQ(processKeyPayload(buf, 132, 1, &cxt, &peer, nullptr, 1, &notify), 132);
    ASSERT_NE(peer, nullptr);
    uint8_t again[128];
    EXPECT_EQ(dhkey_make_payload(peer, again, sizeof again), 128);
    EXPECT_EQ(Bytes(again, again + 128), want);
    QxSet_unref(peer);
    QxSet_unref(key);
}

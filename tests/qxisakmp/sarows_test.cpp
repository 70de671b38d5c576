// The IPsec SA rows of a quick mode: layout, KEYMAT against an independent
// HMAC, each row's SPI, lifetimes on a fixed clock, cluster information and
// fresh SPIs.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/qxcrypto/qxenc/qxcryptalg.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxprint.h"
#include "qxisakmp/isakmp_sarows.h"
#include "tests/qxisakmp/dh_groups.h"
#include "tests/qxisakmp/openssl_ref.h"
#include "tests/qxisakmp/sa_fixture.h"

namespace {

using ike_test::fixed_clock;
using ike_test::kNow;

}  // namespace

// Pins byte offsets of the row structs, so that adding, moving or resizing a field shows up as a
// named failure. EXPECT_EQ lets the loop carry on, so one run lists each offset that moved.
TEST(SaRowLayout, FieldOffsets) {
    struct Case {
        const char* field;
        size_t offset, want;
    };
    // The offsets also bound the key fields: the ESP MAC key runs from 44 to 64, 20 bytes and so
    // exactly a SHA1 key, and the cipher key from 64 to 88, 24 bytes and so exactly a 3DES key.
    // ESP and AH order their fields differently, so an offset from one says nothing about the
    // other.
    const Case cases[] = {
        {"esp spi", offsetof(EspSa, spi), 12},
        {"esp peer", offsetof(EspSa, peer_addr), 16},
        {"esp own range", offsetof(EspSa, own_first), 24},
        {"esp peer range", offsetof(EspSa, peer_first), 32},
        {"esp address word", offsetof(EspSa, addr_word), 40},
        {"esp mac key", offsetof(EspSa, mac_key), 44},
        {"esp cipher key", offsetof(EspSa, enc_key), 64},
        {"esp schedule", offsetof(EspSa, key_schedule), 88},
        {"esp one", offsetof(EspSa, one), 488},
        {"esp expiry", offsetof(EspSa, expiry), 492},
        {"esp reneg time", offsetof(EspSa, reneg_time), 496},
        {"esp byte limit", offsetof(EspSa, byte_limit), 500},
        {"esp reneg bytes", offsetof(EspSa, reneg_bytes), 504},
        {"esp user", offsetof(EspSa, user_name), 512},
        {"esp p1 ref", offsetof(EspSa, p1_ref), 792},
        {"esp word", offsetof(EspSa, esp_word), 796},
        {"esp cluster", offsetof(EspSa, cluster), 800},
        {"esp state word", offsetof(EspSa, state_word), 832},
        {"esp request", offsetof(EspSa, request), 836},
        {"esp encap", offsetof(EspSa, udp_encap), 840},
        {"esp ports", offsetof(EspSa, encap_port), 844},
        {"ah twelve", offsetof(AhSa, twelve), 8},
        {"ah mac key length", offsetof(AhSa, mac_key_len), 10},
        {"ah spi", offsetof(AhSa, spi), 12},
        {"ah address word", offsetof(AhSa, addr_word), 24},
        {"ah own range", offsetof(AhSa, own_first), 28},
        {"ah peer range", offsetof(AhSa, peer_first), 36},
        {"ah mac key", offsetof(AhSa, mac_key), 44},
        {"ah one", offsetof(AhSa, one), 72},
        {"ah expiry", offsetof(AhSa, expiry), 76},
        {"ah reneg time", offsetof(AhSa, reneg_time), 80},
        {"ah byte limit", offsetof(AhSa, byte_limit), 84},
        {"ah reneg bytes", offsetof(AhSa, reneg_bytes), 92},
        {"ah user", offsetof(AhSa, user_name), 96},
        {"ah p1 ref", offsetof(AhSa, p1_ref), 364},
        {"ah cluster", offsetof(AhSa, cluster), 368},
        {"ah word", offsetof(AhSa, ah_word), 400},
        {"ah state word", offsetof(AhSa, state_word), 404},
        {"ah request", offsetof(AhSa, request), 408},
        {"cluster burst", offsetof(ClusterInfo, burst), 4},
        {"cluster addresses", offsetof(ClusterInfo, addrs), 8},
    };
    for (const Case& c : cases) EXPECT_EQ(c.offset, c.want) << c.field;
}

// Holds a finished quick mode with one ESP and one AH transform chosen. A test changes the part of
// p2() it is about, calls rows(), and reads the four row members. State set in one loop pass stays
// for the next, so loops must set again whatever they vary.
class SaRowsTest : public IkeTest {
protected:
    SaRowsTest() {
        // The clock is process-wide. Expiry times can be compared exactly only while it is fixed,
        // and the destructor puts it back for other tests.
        qxisakmp_set_clock(fixed_clock);
        IkePhase2State& s = p2();
        // Rows are built only from a finished negotiation: AbsentAndFailedRows sets stage 2 and
        // gets -1.
        s.stage = 3;
        s.prf_row = kSha1;
        s.keys.prf_len = 20;
        // The members copied here are declared further down but have default initializers, so they
        // are ready before this body runs.
        std::memcpy(s.keys.skeyid_d, skeyid_d_.data(), 20);
        std::memcpy(s.init_nonce.data, ni_.data(), ni_.size());
        // The nonces differ in length, 16 against 20 bytes, and in fill byte, so swapping them or
        // using the wrong length would change KEYMAT.
        s.init_nonce.length = static_cast<uint32_t>(ni_.size());
        std::memcpy(s.resp_nonce.data, nr_.data(), nr_.size());
        s.resp_nonce.length = static_cast<uint32_t>(nr_.size());
        // The peer address is in network order, while the two ranges below are in host order. The
        // tests compare own_first and peer_last with plain host-order constants.
        s.peer_addr = htonl(0xc0a80105);
        s.range_a = {0x0a000001, 0x0a0000ff};
        s.range_b = {0xc0a80100, 0xc0a801ff};
        s.ranges_used = 1;
        s.p1_ref = 0x1234;
        s.state_word = 0x5678;
        // The attributes are life type 1 (seconds), duration 28800, mode 1 (tunnel) and
        // authentication 2 (HMAC-SHA). Transform 3 means 3DES for ESP and SHA for AH.
        esp(make_transform(3, {basic_attr(1, 1), basic_attr(2, 28800), basic_attr(4, 1), basic_attr(5, 2)}));
        ah(make_transform(3, {basic_attr(1, 1), basic_attr(2, 28800), basic_attr(4, 1), basic_attr(5, 2)}));
    }
    ~SaRowsTest() override {
        qxisakmp_set_clock(nullptr);
        if (user_) QxSet_unref(user_);
    }
    // The four SPIs are all different, so a row that took the other protocol's or the other side's
    // SPI is recognised by value.
    void esp(const IsakmpTransform& t) { slot(SLOT_ESP, t, 0x1000a001, 0x2000b002); }
    void ah(const IsakmpTransform& t) { slot(SLOT_AH, t, 0x3000c003, 0x4000d004); }
    // Makes t the only transform of the slot. The SPIs come in host order for readable constants
    // and are stored in network order, as the rows carry them.
    void slot(int which, const IsakmpTransform& t, uint32_t init_spi, uint32_t resp_spi) {
        IsakmpProtoProposal& s = p2().chosen.slot[which];
        s.transforms[0] = t;
        s.trans_count = 1;
        s.init_spi = htonl(init_spi);
        s.resp_spi = htonl(resp_spi);
    }
    // Gives the negotiation a user whose configured kilobyte limit is kb. The reference taken here
    // is dropped by the next call or by the destructor; p2().user gets the bare pointer without a
    // further reference.
    void configure_kbytes(int kb) {
        if (user_) QxSet_unref(user_);
        user_ = qxset_new("user");
        QxSet_ref(user_);
        qxobj_set_int(qxobj_find_or_add(user_, "props", 1), "isakmpphase2renegkbytes", kb);
        p2().user = user_;
    }
    // K1 | K2 | K3 with OpenSSL's HMAC.
    Bytes keymat(int prf_row, uint8_t protocol, uint32_t spi_net, const Bytes& gqm = {}) const {
        // The HMAC key is as long as the prf output: all 20 bytes of skeyid_d_ for SHA1, the first
        // 16 for MD5.
        const Bytes key(skeyid_d_.begin(), skeyid_d_.begin() + (prf_row == kSha1 ? 20 : 16));
        // The SPI goes into the HMAC as its four bytes lie in memory, so callers pass row->spi
        // unswapped, in network order.
        const Bytes spi(reinterpret_cast<const uint8_t*>(&spi_net), reinterpret_cast<const uint8_t*>(&spi_net) + 4);
        Bytes out, k;
        // k is empty in the first round, so K1 has no leading block, and K2 and K3 each start from
        // the one before. Three rounds give 60 bytes with SHA1 and 48 with MD5, enough for the
        // largest need here, 24 + 20 = 44.
        for (int i = 0; i < 3; ++i) {
            k = hmac(prf_row, key, cat({k, gqm, {protocol}, spi, ni_, nr_}));
            out.insert(out.end(), k.begin(), k.end());
        }
        return out;
    }
    // Builds the four rows from the current state. The ESP rows are first filled with 0x5a, so a
    // later check for zero proves that the field was written and not merely left alone. The AH
    // rows are not refilled and enter with what the previous call left. 0x77 is the request number
    // the tests look for in the rows.
    int rows(int initiator) {
        std::memset(&esp1, 0x5a, sizeof esp1);
        std::memset(&esp2, 0x5a, sizeof esp2);
        return qxIsakmp_SAFromNegCxt(&cxt, &esp1, &ah1, &esp2, &ah2, initiator, 0x77);
    }

    const Bytes skeyid_d_ = Bytes{0x5d, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                  0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13};
    const Bytes ni_ = Bytes(16, 0x4e), nr_ = Bytes(20, 0x52);
    QxSet* user_ = nullptr;
    EspSa esp1{}, esp2{};
    AhSa ah1{}, ah2{};
};

// Recomputes each row's keys with OpenSSL and compares them byte by byte, then checks that the
// stored cipher schedule really belongs to the stored key.
TEST_F(SaRowsTest, KeysAgreeWithAnIndependentKeymat) {
    IkeGroups groups;
    groups.make_keys(2);
    struct Case {
        const char* what;
        int prf_row, pfs;
        IsakmpTransform esp;
        size_t cipher_len, mac_len;
        IsakmpTransform ah;
        size_t ah_len;
    };
    // The cases end in different KEYMAT blocks. 3DES with SHA needs 44 bytes: with SHA1 blocks
    // that is K1, K2 and 4 bytes of K3, with MD5 blocks K1, K2 and 12 bytes of K3. DES with MD5
    // needs 24 bytes and stops inside K2. The last AH transform has no authentication attribute,
    // so its 16-byte key length must come from transform id 2.
    const Case cases[] = {
        {"3DES with HMAC-SHA, SHA1 prf", kSha1, 0, make_transform(3, {basic_attr(1, 1), basic_attr(2, 600), basic_attr(5, 2)}), 24, 20,
         make_transform(3, {basic_attr(5, 2)}), 20},
        {"DES with HMAC-MD5, MD5 prf, PFS", kMd5, 1, make_transform(2, {basic_attr(1, 1), basic_attr(2, 600), basic_attr(5, 1)}), 8, 16,
         make_transform(2, {basic_attr(5, 1)}), 16},
        {"3DES with HMAC-SHA, MD5 prf, PFS: 44 of 48 bytes", kMd5, 1, make_transform(3, {basic_attr(5, 2)}), 24, 20,
         make_transform(3, {basic_attr(5, 2)}), 20},
        {"DES with HMAC-SHA, SHA1 prf, PFS", kSha1, 1, make_transform(2, {basic_attr(5, 2)}), 8, 20, make_transform(2, {}), 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p2().prf_row = c.prf_row;
        p2().keys.prf_len = c.prf_row == kSha1 ? 20 : 16;
        // The negotiation is reused from case to case, so the length of any g^xy held from an
        // earlier one is cleared.
        p2().keys.gxy_len = 0;
        p2().pfs = c.pfs;
        p2().pfs_group = 2;
        // Both DH keys are set even when pfs is 0, so the first case shows that the flag, not the
        // presence of keys, decides whether g^xy enters KEYMAT.
        p2().pfs_own = groups.key(0);
        p2().pfs_peer = groups.key(1);
        esp(c.esp);
        ah(c.ah);
        ASSERT_EQ(rows(1), 0);
        const Bytes gqm = c.pfs ? groups.gxy : Bytes{};
        for (const EspSa* row : {&esp1, &esp2}) {
            // The SPI is part of the HMAC input, so the two directions have different keys and
            // each row needs its own KEYMAT.
            const Bytes km = keymat(c.prf_row, PROTO_ESP, row->spi, gqm);
            // The cipher key is taken from the front of KEYMAT and the MAC key directly after it.
            // Taking them in the other order would give keys the peer does not share.
            EXPECT_EQ(Bytes(row->enc_key, row->enc_key + c.cipher_len), Bytes(km.begin(), km.begin() + c.cipher_len));
            EXPECT_EQ(Bytes(row->mac_key, row->mac_key + c.mac_len),
                      Bytes(km.begin() + c.cipher_len, km.begin() + c.cipher_len + c.mac_len));
            EXPECT_EQ(row->mac_key_len, c.mac_len);
            EXPECT_EQ((row->flags & SA_FLAG_PFS) != 0, c.pfs != 0);
            // The schedule encrypts as OpenSSL does with the stored key.
            const Bytes key(row->enc_key, row->enc_key + c.cipher_len);
            Bytes block = {1, 2, 3, 4, 5, 6, 7, 8};
            uint8_t iv[8] = {};
            // The row is const here, and the cipher call gets the schedule of a copy instead. The
            // block is encrypted in place; with a zero IV and a single block, CBC comes down to
            // one plain block encryption.
            EspSa copy = *row;
            qxskipcrypt_crypt(row->crypt_row, copy.key_schedule, 0, iv, block.data(), 8, nullptr, nullptr);
            EXPECT_EQ(block, evp_cbc(c.cipher_len == 24 ? k3des : kDes, key, Bytes(8, 0), {1, 2, 3, 4, 5, 6, 7, 8}, true));
        }
        for (const AhSa* row : {&ah1, &ah2}) {
            // AH has no cipher key, so its MAC key starts at byte 0 of KEYMAT. The protocol number
            // in the HMAC input keeps it apart from ESP.
            const Bytes km = keymat(c.prf_row, PROTO_AH, row->spi, gqm);
            EXPECT_EQ(Bytes(row->mac_key, row->mac_key + c.ah_len), Bytes(km.begin(), km.begin() + c.ah_len));
            EXPECT_EQ(row->mac_key_len, c.ah_len);
        }
    }
}

TEST_F(SaRowsTest, EachRowTakesItsSpiAndDirection) {
    // The peer is a remote client with a name, which is what puts SA_FLAG_REMOTE_IN and the user
    // name on the inbound row.
    p2().user_peer = 1;
    std::strcpy(p2().user_name, "alice");
    struct Case {
        int initiator;
        uint32_t esp1, esp2, ah1, ah2;  // SPIs, host order
    };
    // The SPIs expected are the same for both roles: row 1 carries the initiator's SPI and row 2
    // the responder's, whoever builds them. What changes with the role is the direction, checked
    // below.
    const Case cases[] = {
        {1, 0x1000a001, 0x2000b002, 0x3000c003, 0x4000d004},
        {0, 0x1000a001, 0x2000b002, 0x3000c003, 0x4000d004},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.initiator);
        ASSERT_EQ(rows(c.initiator), 0);
        EXPECT_EQ(ntohl(esp1.spi), c.esp1);
        EXPECT_EQ(ntohl(esp2.spi), c.esp2);
        EXPECT_EQ(ntohl(ah1.spi), c.ah1);
        EXPECT_EQ(ntohl(ah2.spi), c.ah2);
        // Row 1 is inbound for the initiator, row 2 for the responder.
        const EspSa& in = c.initiator ? esp1 : esp2;
        const EspSa& out = c.initiator ? esp2 : esp1;
        EXPECT_EQ(in.addr_word, htonl(0x7f000001));
        EXPECT_EQ(out.addr_word, p2().peer_addr);
        // The flags are compared as a whole, so a stray bit fails too. SA_FLAG_PFS is absent
        // because the fixture negotiates without PFS.
        EXPECT_EQ(in.flags, SA_FLAG_ALWAYS | SA_FLAG_ESP_ALWAYS | SA_FLAG_ESP_RANGES | SA_FLAG_REMOTE_IN);
        EXPECT_EQ(out.flags, SA_FLAG_ALWAYS | SA_FLAG_ESP_ALWAYS | SA_FLAG_ESP_RANGES);
        EXPECT_STREQ(in.user_name, "alice");
        EXPECT_STREQ(out.user_name, "");
        const AhSa& ahin = c.initiator ? ah1 : ah2;
        EXPECT_EQ(ahin.addr_word, htonl(0x7f000001));
        EXPECT_EQ(ahin.flags, SA_FLAG_ALWAYS | SA_FLAG_AH_RANGES | SA_FLAG_REMOTE_IN);
        // These fields do not depend on direction or role. The ranges in particular are not
        // swapped between the inbound and the outbound row.
        for (const EspSa* r : {&esp1, &esp2}) {
            EXPECT_EQ(r->kind, 2);
            EXPECT_EQ(r->three, 3);
            EXPECT_EQ(r->transform_id, 3);
            EXPECT_EQ(r->crypt_row, 0);  // 3DES
            EXPECT_EQ(r->mac_row, 1);    // SHA1
            EXPECT_EQ(r->one, 1u);
            EXPECT_EQ(r->request, 0x77u);
            EXPECT_EQ(r->p1_ref, 0x1234u);
            EXPECT_EQ(r->state_word, 0x5678u);
            EXPECT_EQ(r->own_first, 0x0a000001u);
            EXPECT_EQ(r->peer_last, 0xc0a801ffu);
            EXPECT_EQ(r->zero20, 0u);
        }
        for (const AhSa* r : {&ah1, &ah2}) {
            EXPECT_EQ(r->kind, 1);
            EXPECT_EQ(r->twelve, 12);
            EXPECT_EQ(r->mac_row, 1);
            EXPECT_EQ(r->request, 0x77u);
        }
    }
}

TEST_F(SaRowsTest, AbsentAndFailedRows) {
    // No AH negotiated: the AH rows are absent but written.
    p2().chosen.slot[SLOT_AH] = IsakmpProtoProposal{};
    // A missing protocol is not an error: the call returns 0. The AH rows still get their kind and
    // request number, and an SPI of 0 marks them as absent.
    ASSERT_EQ(rows(1), 0);
    for (const AhSa* r : {&ah1, &ah2}) {
        EXPECT_EQ(r->kind, 1);
        EXPECT_EQ(r->spi, 0u);
        EXPECT_EQ(r->request, 0x77u);
    }
    // An ESP row that cannot be built is absent, and the caller hears of it.
    struct Case {
        const char* what;
        IsakmpTransform t;
    };
    const Case cases[] = {
        {"unknown transform", make_transform(99, {basic_attr(5, 2)})},
        {"key length the table lacks", make_transform(3, {basic_attr(5, 2), basic_attr(6, 64)})},
    };
    for (const Case& c : cases) {
        esp(c.t);
        // EXPECT and not ASSERT, because the rows are examined after the failure as well: they
        // must be written as absent, with the cipher key zeroed over the 0x5a fill.
        EXPECT_EQ(rows(1), -1) << c.what;
        for (const EspSa* r : {&esp1, &esp2}) {
            EXPECT_EQ(r->kind, 2) << c.what;
            EXPECT_EQ(r->spi, 0u) << c.what;
            EXPECT_EQ(r->request, 0x77u) << c.what;
            EXPECT_EQ(Bytes(r->enc_key, r->enc_key + 24), Bytes(24, 0)) << c.what;
        }
    }
    // No negotiation, or one not finished.
    p2().stage = 2;
    EXPECT_EQ(rows(1), -1);
    // This destroys the negotiation, so nothing after it may use p2().
    cxt.p2.reset();
    EXPECT_EQ(rows(1), -1);
    EXPECT_EQ(qxIsakmp_SAFromNegCxt(nullptr, &esp1, &ah1, &esp2, &ah2, 1, 0), -1);
}

// The row name keeps at most 255 characters plus the terminator. As initiator, row 1 is the
// inbound one, and only that row is given the user name.
TEST_F(SaRowsTest, LongUserNamesStayTerminated) {
    p2().user_peer = 1;
    std::memset(p2().user_name, 'u', sizeof p2().user_name - 1);
    ASSERT_EQ(rows(1), 0);
    EXPECT_EQ(std::strlen(esp1.user_name), 255u);
    EXPECT_EQ(std::strlen(ah1.user_name), 255u);
}

TEST_F(SaRowsTest, SecondsOnAFixedClock) {
    struct Case {
        const char* what;
        int initiator, remote;
        IsakmpTransform t;
        time_t peer_cert, own_cert;
        time_t expiry;
    };
    const IsakmpTransform offer28800 = make_transform(3, {basic_attr(1, 1), basic_attr(2, 28800), basic_attr(5, 2)});
    // An initiator takes the offered duration as it is. A responder takes the smaller of the offer
    // and its own limit, 600 here or 3600 for a remote client: min(28800, 600) = 600, but min(300,
    // 600) = 300. A certificate that ends sooner then cuts the result, and a certificate time of 0
    // sets no limit. A duration counts as seconds only if the life type before it was seconds.
    const Case cases[] = {
        {"initiator keeps the offer", 1, 0, offer28800, 0, 0, kNow + 28800},
        {"responder: configured is smaller", 0, 0, offer28800, 0, 0, kNow + 600},
        {"responder: offer is smaller", 0, 0, make_transform(3, {basic_attr(1, 1), basic_attr(2, 300), basic_attr(5, 2)}), 0, 0,
         kNow + 300},
        {"responder, remote client: 3600", 0, 1, offer28800, 0, 0, kNow + 3600},
        {"variable duration", 1, 0, make_transform(3, {basic_attr(1, 1), long_attr(2, 90000), basic_attr(5, 2)}), 0, 0,
         kNow + 90000},
        {"duration after a kilobyte type is no time", 1, 0,
         make_transform(3, {basic_attr(1, 2), basic_attr(2, 28800), basic_attr(5, 2)}), 0, 0, kNow + 600},
        {"no duration: configured", 1, 0, make_transform(3, {basic_attr(5, 2)}), 0, 0, kNow + 600},
        {"peer certificate ends first", 1, 0, offer28800, kNow + 100, kNow + 200, kNow + 100},
        {"own certificate ends first", 1, 0, offer28800, kNow + 300, kNow + 200, kNow + 200},
        {"certificates end later", 1, 0, offer28800, kNow + 99999, kNow + 99999, kNow + 28800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        esp(c.t);
        ah(c.t);
        p2().user_peer = c.remote;
        p2().peer_cert_expiry = c.peer_cert;
        p2().own_cert_expiry = c.own_cert;
        ASSERT_EQ(rows(c.initiator), 0);
        for (uint32_t expiry : {esp1.expiry, esp2.expiry, ah1.expiry, ah2.expiry})
            EXPECT_EQ(expiry, static_cast<uint32_t>(c.expiry));
        // Renegotiation falls 50 to 70 seconds before expiry, so the test accepts a window: for
        // expiry at kNow + 600, from kNow + 530 to kNow + 550.
        for (uint32_t reneg : {esp1.reneg_time, ah2.reneg_time}) {
            EXPECT_GE(reneg, static_cast<uint32_t>(c.expiry - 70));
            EXPECT_LE(reneg, static_cast<uint32_t>(c.expiry - 50));
        }
    }
}

TEST_F(SaRowsTest, KilobytesConfiguredAgainstOffered) {
    struct Case {
        const char* what;
        int configured_kb, offered_kb, remote;
        uint32_t limit;
    };
    // The smaller non-zero value wins, and 0 on a side means it sets no limit. Unlike the seconds,
    // the configured value counts for the initiator too: rows(1) with 4096 configured and 8192
    // offered gives 4096 KB. A remote client gets no byte limit whatever was agreed.
    const Case cases[] = {
        {"neither", 0, 0, 0, 0},
        {"configured only", 4096, 0, 0, 4096 * 1024},
        {"offered only", 0, 8192, 0, 8192 * 1024},
        {"configured smaller", 4096, 8192, 0, 4096 * 1024},
        {"offered smaller", 8192, 4096, 0, 4096 * 1024},
        {"remote client: no byte limit", 4096, 8192, 1, 0},
        {"a small offer", 0, 10, 0, 10 * 1024},
        {"the largest basic offer", 0, 65535, 0, 65535u * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        configure_kbytes(c.configured_kb);
        // Attribute order matters: each duration belongs to the life type before it, so the
        // seconds pair and the kilobyte pair must stay together.
        const IsakmpTransform t =
            c.offered_kb ? make_transform(3, {basic_attr(1, 1), basic_attr(2, 600), basic_attr(1, 2), basic_attr(2, static_cast<uint16_t>(c.offered_kb)), basic_attr(5, 2)})
                         : make_transform(3, {basic_attr(1, 1), basic_attr(2, 600), basic_attr(5, 2)});
        esp(t);
        ah(t);
        p2().user_peer = c.remote;
        ASSERT_EQ(rows(1), 0);
        for (const auto& [limit, reneg] : {std::pair{esp1.byte_limit, esp1.reneg_bytes}, std::pair{ah2.byte_limit, ah2.reneg_bytes}}) {
            EXPECT_EQ(limit, c.limit);
            if (c.limit == 0) {
                EXPECT_EQ(reneg, 0u);
            } else if (c.limit > 74 * 1024) {
                // The margin is 54 to 74 KB below the limit. For 4096 KB, 4194304 bytes,
                // renegotiation starts between 4118528 and 4139008 bytes. Taking that margin from
                // a 10 KB limit would go below zero and wrap in unsigned arithmetic, hence the
                // separate branch for small limits.
                EXPECT_GE(reneg, c.limit - 74 * 1024);
                EXPECT_LE(reneg, c.limit - 54 * 1024);
            } else {
                // Too small for the usual margin: never past the limit.
                EXPECT_LT(reneg, c.limit);
                EXPECT_GT(reneg, 0u);
            }
        }
    }
    // A variable kilobyte count beyond what the 32-bit limit holds.
    configure_kbytes(0);
    // 0x00800000 KB is 2^33 bytes. Cut to 32 bits that would be 0, which means no limit, so the
    // value must stop at the maximum instead.
    esp(make_transform(3, {basic_attr(1, 2), long_attr(2, 0x00800000), basic_attr(5, 2)}));
    ASSERT_EQ(rows(1), 0);
    EXPECT_EQ(esp1.byte_limit, 0xffffffffu);
}

TEST(SaRowHelpers, ClusterInformation) {
    const uint32_t peer = htonl(0x0a000002);
    struct Case {
        const char* what;
        std::vector<std::string> members;
        int naddrs, next;  // next -1: any member
    };
    // When the peer is among the addresses taken, next is its index. In the last case the peer is
    // the seventh member, past the six that fit, so it counts as not found and next may be any
    // index below 6. A bad name discards the addresses read before it too, giving naddrs 0 and not
    // a shorter list.
    const Case cases[] = {
        {"the peer is the second member", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 3, 1},
        {"the peer is not a member", {"10.0.0.7", "10.0.0.8"}, 2, -1},
        {"one address is no cluster", {"10.0.0.2"}, 0, 0},
        {"no members", {}, 0, 0},
        {"a bad address abandons the walk", {"10.0.0.1", "not an address", "10.0.0.2"}, 0, 0},
        {"an empty name abandons the walk", {"10.0.0.1", ""}, 0, 0},
        {"at most six", {"10.0.0.1", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.2"}, 6, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QxSet* cluster = qxset_new("");
        QxSet_ref(cluster);
        for (const std::string& m : c.members) qxobj_add_member(cluster, qxset_new(m.c_str()));
        ClusterInfo info{};
        get_cluster_info(&info, cluster, peer);
        EXPECT_EQ(info.naddrs, c.naddrs);
        if (c.next >= 0) {
            EXPECT_EQ(info.next, c.next);
        }
        if (c.naddrs > 0) {
            EXPECT_LT(info.next, c.naddrs);
            EXPECT_EQ(info.addrs[0], qx_host_addr(c.members[0].c_str()));
        }
        // The burst is set even when the walk yields no cluster. Only the null cluster below
        // leaves it at 0.
        EXPECT_EQ(info.burst, 50u);
        QxSet_unref(cluster);
    }
    ClusterInfo none{};
    get_cluster_info(&none, nullptr, peer);
    EXPECT_EQ(none.burst, 0u);
}

TEST(SaRowHelpers, FreshSpisSkipTheReservedRange) {
    struct Case {
        uint32_t counter;
        uint32_t first, second;  // 0: any value from 256 on
    };
    // SPIs 0 to 255 must not be handed out. From 0xffffffff the counter goes on to 256 and not to
    // 0. A counter that starts below 256 is replaced by some value from 256 on, which the test
    // cannot predict.
    const Case cases[] = {
        {0xffffffffu, 0xffffffffu, 256},
        {300, 300, 301},
        {256, 256, 257},
        {0, 0, 0},
        {5, 0, 0},
        {255, 0, 0},
    };
    for (const Case& c : cases) {
        qxisakmp_set_spi_counter(c.counter);
        // The two declarators are evaluated in order, so a is drawn before b. newSpi returns
        // network order, and counting up by one is visible only after ntohl.
        const uint32_t a = ntohl(newSpi()), b = ntohl(newSpi());
        if (c.first) {
            EXPECT_EQ(a, c.first) << c.counter;
            EXPECT_EQ(b, c.second) << c.counter;
        } else {
            EXPECT_GE(a, 256u) << c.counter;
            // With an unpredictable start, only the step can be checked, including the wrap to 256
            // if the start happens to be the maximum.
            EXPECT_EQ(b, a == 0xffffffffu ? 256u : a + 1) << c.counter;
        }
    }
}

TEST(SaRowHelpers, RandomInRangeStaysInside) {
    // Both ends belong to the range. The pairs cover a negative low end, the narrowest real range
    // and a range of a single value, which must return that value.
    for (auto [low, high] : {std::pair{-10, 10}, std::pair{0, 1}, std::pair{5, 5}}) {
        for (int i = 0; i < 200; ++i) {
            const int r = randomInRange(low, high);
            EXPECT_GE(r, low);
            EXPECT_LE(r, high);
        }
    }
}

namespace {

// The bytes in hex, each followed by the separator.
std::string hex_run(const uint8_t* bytes, size_t n, const char* separator = "") {
    std::string s;
    // Room for two hex digits and the terminator.
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", bytes[i]);
        s += b;
        s += separator;
    }
    return s;
}

std::string spaced_hex_run(const uint8_t* bytes, size_t n) { return hex_run(bytes, n, " "); }

}  // namespace

TEST_F(SaRowsTest, VerboseLogShowsNoKeyBytes) {
    // An array and not a pointer to the literal, since mkdtemp writes the final name over the X
    // characters.
    char dir[] = "/tmp/qxisakmp_keylog_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/log";
    ASSERT_EQ(qx_log_open(path.c_str(), 0), 0);
    qx_verbose = 1;
    const int rc = rows(1);
    // Verbosity and the log are global, so both are put back before rc is asserted; a failed
    // assertion would otherwise leave them on for later tests. Closing also comes before the file
    // is read, so that the whole log is on disk.
    qx_verbose = 0;
    qx_log_close();
    ASSERT_EQ(rc, 0);
    std::ifstream in(path);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    rmdir(dir);
    // The headings must be there: they show that the key logging ran, without which finding no key
    // bytes would prove nothing.
    EXPECT_NE(log.find("KEY IS:"), std::string::npos) << log;
    EXPECT_NE(log.find("HMAC KEY IS:"), std::string::npos) << log;
    // Any four key bytes in a row, in either hex form, would be a leak.
    for (const EspSa* row : {&esp1, &esp2}) {
        // Slides a four-byte window over the key, 21 positions for 24 bytes, so a partial dump is
        // caught wherever it starts. Four bytes are long enough that other hex output is unlikely
        // to match by chance.
        for (size_t i = 0; i + 4 <= 24; ++i) {
            EXPECT_EQ(log.find(hex_run(row->enc_key + i, 4)), std::string::npos) << "cipher key at " << i;
            EXPECT_EQ(log.find(spaced_hex_run(row->enc_key + i, 4)), std::string::npos) << "cipher key at " << i;
        }
        for (size_t i = 0; i + 4 <= row->mac_key_len; ++i) {
            EXPECT_EQ(log.find(hex_run(row->mac_key + i, 4)), std::string::npos) << "MAC key at " << i;
            EXPECT_EQ(log.find(spaced_hex_run(row->mac_key + i, 4)), std::string::npos) << "MAC key at " << i;
        }
    }
    for (const AhSa* row : {&ah1, &ah2})
        for (size_t i = 0; i + 4 <= row->mac_key_len; ++i) {
            EXPECT_EQ(log.find(hex_run(row->mac_key + i, 4)), std::string::npos) << "AH key at " << i;
            EXPECT_EQ(log.find(spaced_hex_run(row->mac_key + i, 4)), std::string::npos) << "AH key at " << i;
        }
}

namespace {

// The marker receives only the phase 1 reference, so the record of its calls and the result it
// should return have to be globals.
std::vector<uint32_t> g_encap_marks;
int g_encap_result = 0;
int mark_encap(uint32_t p1_ref) {
    g_encap_marks.push_back(p1_ref);
    return g_encap_result;
}

}  // namespace

TEST_F(SaRowsTest, UdpEncapsulationMarksThePhase1Sa) {
    struct Case {
        const char* label;
        int mode;  // encapsulation mode attribute
        IkeUdpEncapMarker store;
        int store_result;
        uint32_t want_encap;
        size_t want_marks;
    };
    // Mode 61440 sets udp_encap on both ESP rows and calls the marker twice, as many times as
    // there are ESP rows. Marking is a side task: if it fails or there is no marker, rows() still
    // returns 0 and the rows keep their SPIs and the encapsulation flag.
    const Case cases[] = {
        {"the system's own encapsulation", 61440, mark_encap, 0, 1, 2},
        {"tunnel mode", 1, mark_encap, 0, 0, 0},
        {"the store cannot rewrite the SA: the rows stand", 61440, mark_encap, -1, 1, 2},
        {"no store: the rows stand", 61440, nullptr, 0, 1, 0},
    };
    for (const Case& c : cases) {
        // The record is cleared for each case, otherwise the marks of earlier cases would be
        // counted again.
        g_encap_marks.clear();
        g_encap_result = c.store_result;
        qxisakmp_set_udp_encap_marker(c.store);
        esp(make_transform(3, {basic_attr(1, 1), basic_attr(2, 600), basic_attr(4, c.mode), basic_attr(5, 2)}));
        ASSERT_EQ(rows(1), 0) << c.label;
        for (const EspSa* row : {&esp1, &esp2}) {
            EXPECT_NE(row->spi, 0u) << c.label;
            EXPECT_EQ(row->udp_encap, c.want_encap) << c.label;
        }
        EXPECT_EQ(g_encap_marks.size(), c.want_marks) << c.label;
        for (uint32_t ref : g_encap_marks) EXPECT_EQ(ref, 0x1234u) << c.label;
    }
    // The marker is process-wide, so it is removed to keep later tests from calling into this
    // one's globals.
    qxisakmp_set_udp_encap_marker(nullptr);
}

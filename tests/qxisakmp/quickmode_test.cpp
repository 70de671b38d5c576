// Quick mode and aggressive mode between our own initiator and responder
// in one process, with the packets between them damaged on the way: what
// each damage gives, and the proposal lists quick mode offers.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "lib/qxcrypto/qxenc/qxcryptalg.h"
#include "lib/qxcrypto/qxmd/qxskipmac.h"
#include "lib/qxcrypto/prng/qxrand.h"
#include "qxisakmp/isakmp_codec.h"
#include "qxisakmp/isakmp_engine.h"
#include "qxisakmp/isakmp_engine_internal.h"
#include "qxisakmp/isakmp_keys.h"
#include "qxisakmp/isakmp_layout.h"
#include "qxisakmp/isakmp_proplists.h"
#include "qxisakmp/isakmp_qm.h"
#include "qxisakmp/isakmp_sarows.h"
#include "qxisakmp/isakmp_users.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "tests/qxisakmp/cfg_fixture.h"
#include "tests/qxisakmp/dh_groups.h"
#include "tests/qxisakmp/engine_driver.h"
#include "tests/qxisakmp/scripted_gateway.h"

namespace {

// Ranges take these values as they are, while a call's peer field and the SA's peer get them
// through htonl.
constexpr uint32_t kOwn = 0x0a4d0002, kGw = 0x0a4d0001;  // host order

// A phase-1 SA with keys of its own, as both sides have it after phase 1.
QxIkeSa shared_sa() {
    // Start() and answer() both name kGw as the peer, so one record of this kind in the store can
    // serve initiator and responder alike.
    QxIkeSa sa;
    sa.peer = htonl(kGw);
    qxrand_bytes(sa.icookie, 8);
    qxrand_bytes(sa.rcookie, 8);
    sa.enc_row = qxskipcrypt_by_ike_id(5, 1);
    sa.hash_row = qxskipmac_by_ike_id(2, 1);
    sa.auth_method = AUTH_PRESHARED;
    sa.dh_group = 2;
    // SHA-1 gives 20 bytes, so each of the three SKEYID values is 20 long. The 3DES key takes 24
    // bytes, and its 8-byte block sets the size of the IV.
    sa.keys.prf_len = 20;
    qxrand_bytes(sa.keys.skeyid_d, 20);
    qxrand_bytes(sa.keys.skeyid_a, 20);
    qxrand_bytes(sa.keys.skeyid_e, 20);
    sa.keys.enc_key_len = 24;
    qxrand_bytes(sa.keys.enc_key, 24);
    // Stands for the last cipher block of phase 1. Quick mode derives the IV of packet 1 from it
    // and the message ID, as iv1() does.
    qxrand_bytes(sa.iv, 8);
    return sa;
}

// Decrypts a quick-mode packet sent with iv, lets edit change the plain
// packet (header included), puts a correct hash back unless told not to
// (hash: the prefix data before the payloads: none, or Ni), and encrypts
// it again with the same iv.
Bytes reseal(const QxIkeSa& sa, const Bytes& packet, const uint8_t iv[8], const std::function<void(Bytes&)>& edit,
             const IsakmpBlob* nonce, bool rehash = true) {
    // The context gets its keys and algorithms from the SA, so packets of either side can be
    // opened without touching that side's own state.
    IkePhaseContext v;
    qxike_p1_from_sa(sa, &v);
    Bytes p = packet;
    uint8_t chain[8];
    // The chain is a working copy of iv. It is loaded from iv again before encryption, so that
    // both passes start from the same block.
    std::memcpy(chain, iv, 8);
    decryptMessage(&v, chain, p.data() + 28, static_cast<int>(p.size() - 28));
    // The chain's end, without the padding.
    size_t end = 28;
    // Byte 16 of the header names the first payload. After that the byte at a payload's start
    // names the next one, and bytes 2 and 3 hold its length. The walk stops at type 0 or when no
    // whole payload header is left.
    for (uint8_t t = p[16]; t != 0 && end + 4 <= p.size();) {
        t = p[end];
        end += get_be16(&p[end + 2]);
    }
    // Cutting the padding off lets an edit add or remove bytes without leaving old padding behind.
    // The min keeps the size within the packet if a length points past its end.
    p.resize(std::min(end, p.size()));
    edit(p);
    // The chain is walked a second time because the edit may have changed lengths or the number of
    // payloads.
    end = 28;
    for (uint8_t t = p[16]; t != 0 && end + 4 <= p.size();) {
        t = p[end];
        end += get_be16(&p[end + 2]);
    }
    // An edit may claim more than there is: a nonce length of 0x400 puts end far past the packet.
    // Clamping keeps the hash from reading outside the buffer.
    end = std::min(end, p.size());
    if (rehash && p[16] == PA_HASH) {
        // The hash covers what follows the HASH payload. With a 20-byte hash that payload is 4 +
        // 20 = 24 long, so the covered data starts at 28 + 24 = 52, and the hash itself is written
        // at 28 + 4 = 32.
        const size_t from = 28 + get_be16(&p[30]);
        computePhase2Hash(&v, get_be32(&p[20]), nonce ? nonce->data : nullptr, nonce ? nonce->length : 0,
                          p.data() + from, end - from, p.data() + 32);
    }
    const size_t plain = p.size() - 28;
    // Room for the padding to the cipher's block. The call gets the plain length and the whole
    // room, and its result, the padded length, then sets the real size.
    p.resize(p.size() + 16);
    std::memcpy(chain, iv, 8);
    const int body = encryptMessage(&v, chain, p.data() + 28, static_cast<int>(plain), static_cast<int>(p.size() - 28));
    p.resize(28 + static_cast<size_t>(body));
    // The header's length field has to follow the new size. Edits made with remove_payload() or
    // duplicate_transform() rely on this, since they leave that field alone.
    hdrSetLength(p.data(), static_cast<uint32_t>(p.size()));
    return p;
}

// The offset of the nth payload of a type in a plain packet, or 0.
size_t nth_payload(const Bytes& p, uint8_t type, int nth = 1) {
    uint8_t t = p[16];
    size_t off = 28;
    while (t != 0 && off + 4 <= p.size()) {
        // nth is counted down only on a type match, because && stops before it otherwise. The
        // result 0 can't be mistaken for a payload, as the first one starts at 28.
        if (t == type && --nth == 0) return off;
        t = p[off];
        off += get_be16(&p[off + 2]);
    }
    return 0;
}

// Takes the nth payload of a type out of the chain.
void remove_payload(Bytes& p, uint8_t type, int nth = 1) {
    // Points at the byte that names the current payload's type: byte 16 of the header at first,
    // later the first byte of the payload before.
    uint8_t* prev_next = &p[16];
    size_t off = 28;
    while (*prev_next != 0 && off + 4 <= p.size()) {
        const size_t len = get_be16(&p[off + 2]);
        // The removed payload's own next type goes into the byte that named it, so the chain skips
        // it. That has to happen before the erase, which overwrites the source. A type that isn't
        // found leaves the packet unchanged.
        if (*prev_next == type && --nth == 0) {
            *prev_next = p[off];
            // The header's total length is not corrected here. Quick-mode callers get that from
            // reseal(), aggressive-mode callers call fix_length.
            p.erase(p.begin() + static_cast<long>(off), p.begin() + static_cast<long>(off + len));
            return;
        }
        prev_next = &p[off];
        off += len;
    }
}

// A second copy of the SA's first transform in its proposal.
void duplicate_transform(Bytes& p) {
    const size_t sa = nth_payload(p, PA_SA);
    // The SA payload opens with 4 bytes of generic header, 4 of DOI and 4 of situation, hence 12.
    const size_t prop = sa + 12;
    // A proposal has 8 fixed bytes and then an SPI whose size is in byte 6. With the 4-byte SPI of
    // ESP the first transform starts 12 bytes into the proposal.
    const size_t trans = prop + 8 + p[prop + 6];
    const size_t tlen = get_be16(&p[trans + 2]);
    // Copied out before anything is changed, because the insert below moves the bytes after the
    // first transform.
    Bytes copy(p.begin() + static_cast<long>(trans), p.begin() + static_cast<long>(trans + tlen));
    // Next payload 0 makes the copy the last transform, and byte 4 gives it the number 2. The
    // original then has to name a transform as its successor.
    copy[0] = 0;
    copy[4] = 2;
    p[trans] = PA_TRANSFORM;
    p.insert(p.begin() + static_cast<long>(trans + tlen), copy.begin(), copy.end());
    // The proposal length, its transform count in byte 7 and the SA length all have to grow with
    // the insert. Otherwise the packet would fail as malformed and not for its second transform.
    put_be16(&p[prop + 2], static_cast<uint16_t>(get_be16(&p[prop + 2]) + tlen));
    p[prop + 7] = static_cast<uint8_t>(p[prop + 7] + 1);
    put_be16(&p[sa + 2], static_cast<uint16_t>(get_be16(&p[sa + 2]) + tlen));
}

// Fixture that starts with phase 1 done: one SA with random keys lies in the hook store, and the
// initiator and responder of a test both work from it.
class QuickModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        install_test_hooks();
        groups_.emplace();
        ASSERT_EQ(qxisakmp_prepare_lists(0), 0);
        // Set explicitly so that the offers don't depend on a site option. The test of the
        // encapsulation option sets its own value for each case.
        qxike_set_force_udp_encapsulation(0);
        sa_ = shared_sa();
        // Has to be there before the first call, since no test here runs a phase 1 to make one.
        hook_log().store.push_back(sa_);
        // A value inherited from the caller's environment would change the PFS group and with it
        // the KE length.
        unsetenv("ISAKMP_GRDESC");
    }
    void TearDown() override {
        // Hooks, the encapsulation option and the environment variable are process-wide, so they
        // are put back for the tests that follow.
        qxike_set_engine_hooks(QxIkeEngineHooks{});
        qxike_set_force_udp_encapsulation(-1);
        unsetenv("ISAKMP_GRDESC");
    }

    // The initiator's packet 1 (from ini) for the methods record.
    Bytes start(EngineDriver& ini, const uint8_t methods[8]) {
        QxIkeCall& r = ini.request();
        r.initiator = 1;
        r.peer = htonl(kGw);
        // In order: used, own first and last, peer first and last. First and last are equal, so
        // each side is a single host.
        r.ranges = {1, kOwn, kOwn, kGw, kGw};
        std::memcpy(r.methods, methods, 8);
        // EXPECT and not ASSERT, because a gtest ASSERT can't be used in a function that returns a
        // value. The same holds for the other helpers that return packets.
        EXPECT_EQ(ini.call(), QXIKE_CONTINUE);
        return ini.output();
    }
    Bytes answer(EngineDriver& resp, const Bytes& packet1, int expected = QXIKE_CONTINUE) {
        // The two request fields are all the responder is given. Ranges and methods are left for
        // it to take from packet 1.
        resp.request().initiator = 0;
        resp.request().peer = htonl(kGw);
        EXPECT_EQ(resp.call(&packet1), expected) << "notify " << resp.request().notify.type;
        return resp.output();
    }
    // The IV packet 1 was sent with.
    void iv1(const Bytes& packet1, uint8_t iv[8]) {
        IkePhaseContext v;
        qxike_p1_from_sa(sa_, &v);
        // The message ID in bytes 20 to 23 enters the IV, so each quick mode starts its own cipher
        // chain. It travels in clear, which is why it can be read from the packet as sent.
        computeIV(&v, get_be32(&packet1[20]), iv);
    }
    // In CBC the last cipher block of one packet is the IV of the next: packet 2 is opened with
    // the end of packet 1, packet 3 with the end of packet 2.
    static void last_block(const Bytes& p, uint8_t iv[8]) { std::memcpy(iv, p.data() + p.size() - 8, 8); }

    QxIkeSa sa_;
    std::optional<IkeGroups> groups_;
};

// Byte 0 is the ESP transform, bytes 1 and 2 the table rows of cipher and hash, byte 3 the PFS
// flag, and bytes 4 and 5 the AH transform and its hash row. ProposalFromMethods fills its records
// the same way.
const uint8_t kEsp3desSha1[8] = {3, 0, 1, 0, 0, 0, 0, 0};
const uint8_t kEsp3desSha1Pfs[8] = {3, 0, 1, 1, 0, 0, 0, 0};

}  // namespace

TEST_F(QuickModeTest, BothSidesEndWithTheSameSas) {
    for (const uint8_t* methods : {kEsp3desSha1, kEsp3desSha1Pfs}) {
        SCOPED_TRACE(methods[3] ? "PFS" : "no PFS");
        EngineDriver ini, resp;
        const Bytes p1 = start(ini, methods);
        const Bytes p2 = answer(resp, p1);
        // The initiator is done on packet 2 and leaves packet 3 as its output. The responder
        // reaches the same result only after packet 3.
        ASSERT_EQ(ini.call(&p2), QXIKE_P2_SA_ESTABLISHED) << "notify " << ini.request().notify.type;
        const Bytes p3 = ini.output();
        ASSERT_FALSE(p3.empty());
        ASSERT_EQ(resp.call(&p3), QXIKE_P2_SA_ESTABLISHED) << "notify " << resp.request().notify.type;
        EspSa i_in{}, i_out{}, r_in{}, r_out{};
        AhSa ai_in{}, ai_out{}, ar_in{}, ar_out{};
        ASSERT_EQ(qxIsakmp_SAFromNegCxt(ini.cxt(), &i_in, &ai_in, &i_out, &ai_out, 1, 0), 0);
        // The responder's rows come in the initiator's view too.
        ASSERT_EQ(qxIsakmp_SAFromNegCxt(resp.cxt(), &r_in, &ar_in, &r_out, &ar_out, 0, 0), 0);
        // Inbound is compared with inbound, not crosswise, because both sets of rows are in the
        // initiator's view.
        EXPECT_EQ(i_in.spi, r_in.spi);
        EXPECT_EQ(i_out.spi, r_out.spi);
        EXPECT_NE(i_in.spi, i_out.spi);
        // The cipher key is compared for one direction and the MAC key for the other, so key
        // material of both directions is covered.
        EXPECT_EQ(0, std::memcmp(i_in.enc_key, r_in.enc_key, 24));
        EXPECT_EQ(0, std::memcmp(i_out.mac_key, r_out.mac_key, 20));
        EXPECT_EQ(ini.cxt()->p2->pfs, methods[3]);
        EXPECT_EQ(resp.cxt()->p2->pfs, methods[3]);
        // The responder hands the ranges the initiator asked for.
        EXPECT_EQ(resp.request().ranges.used, 1);
        // Seen from the responder the ranges swap places: its own side is the gateway, its peer
        // the initiator's host.
        EXPECT_EQ(resp.request().ranges.own_first, kGw);
        EXPECT_EQ(resp.request().ranges.peer_first, kOwn);
    }
}

// Packet 1 carries KE only with PFS, and then a Group Description in every
// transform beside it; without PFS the nonce is followed by the IDs.
TEST_F(QuickModeTest, KeyExchangeAndGroupOnlyWithPfs) {
    struct Case {
        const char* name;
        const uint8_t* methods;
        const char* grdesc;
        int group;  // 0: no PFS
    };
    const Case cases[] = {
        {"no PFS", kEsp3desSha1, nullptr, 0},
        {"PFS, group 1 by default", kEsp3desSha1Pfs, nullptr, 1},
        {"PFS, ISAKMP_GRDESC=2", kEsp3desSha1Pfs, "2", 2},
        {"PFS, ISAKMP_GRDESC=5 keeps group 1", kEsp3desSha1Pfs, "5", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The variable has to be set or cleared before start(), because the offer is made in that
        // call.
        if (c.grdesc) {
            setenv("ISAKMP_GRDESC", c.grdesc, 1);
        } else {
            unsetenv("ISAKMP_GRDESC");
        }
        EngineDriver ini;
        const Bytes p1 = start(ini, c.methods);
        uint8_t iv[8];
        iv1(p1, iv);
        Bytes plain;
        // Reseal() serves as a decrypter here: the edit copies the plain packet out, and the
        // packet encrypted again is dropped.
        reseal(sa_, p1, iv, [&](Bytes& p) { plain = p; }, nullptr);
        const size_t nonce = nth_payload(plain, PA_NONCE);
        ASSERT_NE(nonce, 0u);
        const size_t ke = nth_payload(plain, PA_KEY);
        // The first byte of the nonce payload names what follows it, so the order of the payloads
        // is checked along with their presence.
        EXPECT_EQ(plain[nonce], c.group ? PA_KEY : PA_ID);
        EXPECT_EQ(ke != 0, c.group != 0);
        if (ke != 0) {
            // Group 1 has a 768-bit prime, so 96 bytes of key and 4 of header make 100. Group 2
            // has 1024 bits, giving 128 + 4 = 132.
            EXPECT_EQ(get_be16(&plain[ke + 2]), c.group == 1 ? 100 : 132);
        }
        const IsakmpProposalList& offered = ini.cxt()->p2->offered;
        // Attribute type 3 is the Group Description. A transform without one leaves group at 0,
        // which is what the case without PFS expects.
        for (uint32_t i = 0; i < offered.proposals[0].slot[SLOT_ESP].trans_count; ++i) {
            const IsakmpTransform& t = offered.proposals[0].slot[SLOT_ESP].transforms[i];
            int group = 0;
            for (uint32_t a = 0; a < t.attr_count; ++a)
                if (ntohs(t.attrs[a].type) == 3) group = ntohs(t.attrs[a].value);
            EXPECT_EQ(group, c.group) << "transform " << i;
        }
    }
}

// What the initiator makes of a damaged packet 2: the notify type, and no
// SA.
TEST_F(QuickModeTest, DamagedRepliesAreRefused) {
    struct Case {
        const char* name;
        const uint8_t* methods;
        // Applied last, on the encrypted packet, so it reaches only clear header bytes. An edit in
        // plain goes through reseal() first.
        std::function<void(Bytes&)> header;  // on the packet as sent
        std::function<void(Bytes&)> plain;   // inside, hash put right after
        // False leaves the edited HASH as it is, which the bad-hash case needs. With true the hash
        // fits again, so the refusal comes from the edit itself.
        bool rehash;
        int notify;
    };
    // Header offsets used below: 8 to 15 the responder cookie, 18 the exchange type, 19 the flags
    // with bit 0 for encryption, 20 to 23 the message ID. The transform ID lies 12 + 8 + 4 + 5 =
    // 29 bytes into the SA payload: SA head, proposal head, SPI, then byte 5 of the transform.
    const Case cases[] = {
        {"another message ID", kEsp3desSha1, [](Bytes& p) { p[23] ^= 1; }, nullptr, true, 9},
        {"message ID zero", kEsp3desSha1, [](Bytes& p) { std::memset(&p[20], 0, 4); }, nullptr, true, 9},
        {"not encrypted", kEsp3desSha1, [](Bytes& p) { p[19] &= ~1; }, nullptr, true, 8},
        {"another cookie", kEsp3desSha1, [](Bytes& p) { p[9] ^= 1; }, nullptr, true, 4},
        {"two ESP transforms", kEsp3desSha1, nullptr, duplicate_transform, true, 15},
        {"a transform not offered", kEsp3desSha1, nullptr,
         [](Bytes& p) { p[nth_payload(p, PA_SA) + 12 + 8 + 4 + 5] = 12; }, true, 14},
        {"a bad HASH(2)", kEsp3desSha1, nullptr, [](Bytes& p) { p[33] ^= 0x80; }, false, 24},
        {"no nonce", kEsp3desSha1, nullptr, [](Bytes& p) { remove_payload(p, PA_NONCE); }, true, 16},
        {"no KE with PFS", kEsp3desSha1Pfs, nullptr, [](Bytes& p) { remove_payload(p, PA_KEY); }, true, 16},
        {"one ID only", kEsp3desSha1, nullptr, [](Bytes& p) { remove_payload(p, PA_ID, 2); }, true, 16},
        {"an ID of another host", kEsp3desSha1, nullptr, [](Bytes& p) { p[nth_payload(p, PA_ID) + 11] ^= 1; }, true,
         NOTIFY_INVALID_ID_INFORMATION},
        {"an ID of the wrong length", kEsp3desSha1, nullptr,
         [](Bytes& p) {
             // An IPv4 ID is 4 bytes of header, 4 of type, protocol and port, and 4 of address, 12
             // in all. Two zero bytes at its end with the length raised to 14 keep the chain
             // intact, so only the ID's size is wrong.
             const size_t id = nth_payload(p, PA_ID);
             p.insert(p.begin() + static_cast<long>(id + 12), 2, 0);
             put_be16(&p[id + 2], 14);
         },
         true, NOTIFY_INVALID_ID_INFORMATION},
        {"a payload longer than the packet", kEsp3desSha1, nullptr, [](Bytes& p) { put_be16(&p[nth_payload(p, PA_NONCE) + 2], 0x400); },
         true, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineDriver ini, resp;
        const Bytes p1 = start(ini, c.methods);
        Bytes p2 = answer(resp, p1);
        if (c.plain) {
            uint8_t iv[8];
            last_block(p1, iv);
            // HASH(2) also covers the initiator's nonce, which is taken from the initiator's own
            // state.
            p2 = reseal(sa_, p2, iv, c.plain, &ini.cxt()->p2->init_nonce, c.rehash);
        }
        if (c.header) c.header(p2);
        // Noted before the call, because the refusal may change the state it is compared with.
        const uint32_t msgid = ini.cxt()->p2->msgid;
        const int rc = ini.call(&p2);
        // The exact return code is left open. The notify type tells the reason for the refusal.
        EXPECT_NE(rc, QXIKE_P2_SA_ESTABLISHED);
        EXPECT_EQ(ini.request().notify.type, c.notify);
        EXPECT_EQ(ini.cxt()->p2->msgid == msgid || ini.cxt()->p2->stage == 10, true);
        // No transform may be left in chosen, as the SAs are built from the negotiated state.
        EXPECT_EQ(ini.cxt()->p2->chosen.slot[SLOT_ESP].trans_count, 0u);
    }
}

// What the responder makes of a damaged packet 1 or 3.
TEST_F(QuickModeTest, DamagedRequestsAreRefused) {
    struct Case {
        const char* name;
        // 1 or 3, the packet to damage. For 3 the first two packets pass unharmed.
        int packet;
        std::function<void(Bytes&)> header;
        std::function<void(Bytes&)> plain;
        bool rehash;
        int notify;
    };
    // Exchange type 33 stands for anything but quick mode, which is 32.
    const Case cases[] = {
        {"packet 1 not encrypted", 1, [](Bytes& p) { p[19] &= ~1; }, nullptr, true, 8},
        {"packet 1 with message ID zero", 1, [](Bytes& p) { std::memset(&p[20], 0, 4); }, nullptr, true, 9},
        {"packet 1 of another exchange", 1, [](Bytes& p) { p[18] = 33; }, nullptr, true, 7},
        {"packet 1 with a bad HASH(1)", 1, nullptr, [](Bytes& p) { p[33] ^= 0x80; }, false, 24},
        {"packet 1 without SA", 1, nullptr, [](Bytes& p) { remove_payload(p, PA_SA); }, true, 16},
        {"packet 1 with one ID", 1, nullptr, [](Bytes& p) { remove_payload(p, PA_ID, 2); }, true, 16},
        {"packet 1 with an ID of the wrong type", 1, nullptr, [](Bytes& p) { p[nth_payload(p, PA_ID) + 4] = 3; }, true,
         NOTIFY_INVALID_ID_INFORMATION},
        {"packet 3 with another message ID", 3, [](Bytes& p) { p[22] ^= 1; }, nullptr, true, 9},
        {"packet 3 with a bad HASH(3)", 3, nullptr, [](Bytes& p) { p[33] ^= 0x80; }, false, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineDriver ini, resp;
        Bytes p1 = start(ini, kEsp3desSha1);
        Bytes p3;
        if (c.packet == 3) {
            const Bytes p2 = answer(resp, p1);
            ASSERT_EQ(ini.call(&p2), QXIKE_P2_SA_ESTABLISHED);
            p3 = ini.output();
            if (c.plain) {
                uint8_t iv[8];
                last_block(p2, iv);
                // HASH(3) is made over both nonces, which reseal() doesn't compute. That does no
                // harm while the one case that edits packet 3 inside has rehash false.
                p3 = reseal(sa_, p3, iv, c.plain, nullptr, c.rehash);
            }
            if (c.header) c.header(p3);
            EXPECT_NE(resp.call(&p3), QXIKE_P2_SA_ESTABLISHED);
        } else {
            if (c.plain) {
                uint8_t iv[8];
                iv1(p1, iv);
                // No nonce, because HASH(1) covers only the message ID and the payloads after it.
                p1 = reseal(sa_, p1, iv, c.plain, nullptr, c.rehash);
            }
            if (c.header) c.header(p1);
            // Set here and not through answer(), which compares with one expected code, while this
            // test only rules out QXIKE_CONTINUE.
            resp.request().initiator = 0;
            resp.request().peer = htonl(kGw);
            EXPECT_NE(resp.call(&p1), QXIKE_CONTINUE);
        }
        EXPECT_EQ(resp.request().notify.type, c.notify);
        // The responder picks its transform on packet 1. A refused packet 3 therefore finds the
        // choice made, and a refused packet 1 leaves it empty.
        EXPECT_EQ(resp.cxt()->p2->chosen.slot[SLOT_ESP].trans_count != 0, c.packet == 3);
    }
}

// The client's offer by the peer's vendor and version and the site's
// force_udp_encapsulation option.
TEST_F(QuickModeTest, TheOfferFollowsThePeersSupportOfEncapsulation) {
    struct Case {
        const char* name;
        int vendor, version, force;
        bool plain, encapsulated;
    };
    // Version 4002 is the first here to get the encapsulated transforms. Forcing drops the plain
    // ones for such a peer, but has no effect on another make, which keeps the plain offer even
    // with force at 1.
    const Case cases[] = {
        {"another make", 0, 0, 1, true, false},
        {"own make, version 4001", 1, 4001, 0, true, false},
        {"own make, version 4002", 1, 4002, 0, true, true},
        {"own make, version 4002, forced", 1, 4002, 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qxike_set_force_udp_encapsulation(c.force);
        IsakmpProposalList list{};
        ASSERT_EQ(proposalListForKv(&list, c.vendor, c.version), 0);
        bool plain = false, encapsulated = false;
        for (uint32_t p = 0; p < list.count; ++p) {
            const IsakmpProtoProposal& esp = list.proposals[p].slot[SLOT_ESP];
            if (esp.trans_count != 0) {
                EXPECT_NE(esp.init_spi, 0u);
            }
            for (uint32_t t = 0; t < esp.trans_count; ++t)
                for (uint32_t a = 0; a < esp.transforms[t].attr_count; ++a) {
                    const IsakmpValue& v = esp.transforms[t].attrs[a];
                    // Attribute type 4 is the encapsulation mode. A mode other than
                    // kQxUdpEncapMode counts as plain, and the conditional selects which of the
                    // two flags is set.
                    if (ntohs(v.type) != 4) continue;
                    (ntohs(v.value) == kQxUdpEncapMode ? encapsulated : plain) = true;
                }
        }
        EXPECT_EQ(plain, c.plain);
        EXPECT_EQ(encapsulated, c.encapsulated);
        // The AH proposal stays, with its own SPI.
        ASSERT_EQ(list.count, 2u);
        EXPECT_NE(list.proposals[1].slot[SLOT_AH].init_spi, 0u);
        EXPECT_NE(list.proposals[1].slot[SLOT_AH].init_spi, list.proposals[0].slot[SLOT_ESP].init_spi);
    }
}

TEST_F(QuickModeTest, TheResponderEncapsulatesBehindATranslatorOrWhenAskedTo) {
    // Builds the received state by hand, one ESP transform for each mode, so the decision is
    // tested without an engine. An empty list still counts one proposal, but its ESP slot has no
    // transforms.
    auto offer = [](std::initializer_list<uint16_t> modes) {
        IkePhase2State p2;
        p2.received.count = 1;
        IsakmpProtoProposal& esp = p2.received.proposals[0].slot[SLOT_ESP];
        for (uint16_t m : modes) {
            IsakmpTransform& t = esp.transforms[esp.trans_count++];
            t.id = 3;
            // A basic attribute carries its value in its own two bytes. Type and value are in
            // network order, as from the wire.
            t.attrs[0].basic = 1;
            t.attrs[0].type = htons(4);
            t.attrs[0].value = htons(m);
            t.attr_count = 1;
        }
        return p2;
    };
    struct Case {
        const char* name;
        IkePhase2State p2;
        int port_not_500;
        int encapsulates;
    };
    // Another port than 500 decides by itself. On port 500 every ESP transform has to be
    // encapsulated: one plain among them gives 0, and so does an empty slot.
    const Case cases[] = {
        {"plain offer from port 4500", offer({1}), 1, 1},
        {"only encapsulated transforms", offer({kQxUdpEncapMode, kQxUdpEncapMode}), 0, 1},
        {"encapsulated and plain", offer({kQxUdpEncapMode, 1}), 0, 0},
        {"plain", offer({1}), 0, 0},
        {"no ESP at all", offer({}), 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(qxike_qm_encapsulates(c.p2, c.port_not_500), c.encapsulates) << c.name;
}

// A remote user's list from the methods: the templates that fit, with the
// encapsulated copy first.
TEST_F(QuickModeTest, ProposalFromMethods) {
    struct Case {
        const char* name;
        uint8_t methods[8];
        int udp;
        const char* grdesc;
        int rc;
        uint32_t esp_transforms, ah_transforms;
        int group;  // of the first transform, 0 none
    };
    // Rows are looked up by name and IKE ID, so the records stay right if the tables are
    // reordered.
    const int sha1 = qxskipmac_by_name("SHA1"), md5 = qxskipmac_by_name("MD5");
    const uint8_t des3 = static_cast<uint8_t>(qxskipcrypt_by_ike_id(5, 1));
    // With udp set, a template yields two transforms, the encapsulated copy and the plain one,
    // hence 2 for MD5. An AH transform without a template fails the whole call with -1.
    const Case cases[] = {
        {"3DES SHA1", {3, des3, static_cast<uint8_t>(sha1), 0, 0, 0, 0, 0}, 0, nullptr, 0, 1, 0, 0},
        {"3DES MD5 encapsulated", {3, des3, static_cast<uint8_t>(md5), 0, 0, 0, 0, 0}, 1, nullptr, 0, 2, 0, 0},
        {"3DES SHA1 with PFS", {3, des3, static_cast<uint8_t>(sha1), 1, 0, 0, 0, 0}, 0, nullptr, 0, 1, 0, 1},
        {"PFS with ISAKMP_GRDESC=2", {3, des3, static_cast<uint8_t>(sha1), 1, 0, 0, 0, 0}, 0, "2", 0, 1, 0, 2},
        {"AH SHA1", {0, 0, 0, 0, 3, static_cast<uint8_t>(sha1), 0, 0}, 0, nullptr, 0, 0, 1, 0},
        {"an AH transform without a template", {0, 0, 0, 0, 9, 0, 0, 0}, 0, nullptr, -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.grdesc) {
            setenv("ISAKMP_GRDESC", c.grdesc, 1);
        } else {
            unsetenv("ISAKMP_GRDESC");
        }
        IsakmpProposal p{};
        ASSERT_EQ(proposalListFromMethods(&p, c.methods, 1, c.udp, nullptr), c.rc);
        // After a failed call the contents of the proposal are not looked at.
        if (c.rc != 0) continue;
        EXPECT_EQ(p.slot[SLOT_ESP].trans_count, c.esp_transforms);
        EXPECT_EQ(p.slot[SLOT_AH].trans_count, c.ah_transforms);
        const IsakmpProtoProposal& s = p.slot[c.esp_transforms ? SLOT_ESP : SLOT_AH];
        EXPECT_NE(s.init_spi, 0u);
        const IsakmpTransform& t = s.transforms[0];
        if (c.esp_transforms) {
            EXPECT_EQ(t.id, 3u);
        }
        int group = 0, encap = 0;
        for (uint32_t a = 0; a < t.attr_count; ++a) {
            if (ntohs(t.attrs[a].type) == 3) group = ntohs(t.attrs[a].value);
            if (ntohs(t.attrs[a].type) == 4) encap = ntohs(t.attrs[a].value);
        }
        EXPECT_EQ(group, c.group);
        // With both copies present, the first transform has to be the encapsulated one.
        if (c.udp) {
            EXPECT_EQ(encap, kQxUdpEncapMode);
        }
    }
    // Without a user there is nothing to build a list from, so the call fails.
    IsakmpProposalList none{};
    EXPECT_EQ(ProposalListFromuser(&none, nullptr, 0), -1);
}

namespace {

// Aggressive mode between our initiator and our responder (a gateway with
// remote users, whose lookup gives the user's pre-shared secret).
class AggressiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        install_test_hooks();
        hook_log().fetch_result = 0;
        groups_.emplace();
        // The replacement reports 0 for any user, so the results don't hang on a limits check.
        qxisakmp_set_limits_check([](const QxSet*, const char*, std::string*, std::string*) { return 0; });
    }
    void TearDown() override {
        qxisakmp_set_limits_check(nullptr);
        qxike_set_engine_hooks(QxIkeEngineHooks{});
    }
    Bytes packet1(EngineDriver& ini, int phase1_only = 0) {
        QxIkeCall& r = ini.request();
        r.initiator = 1;
        r.peer = htonl(kGw);
        r.ranges = {1, kOwn, kOwn, kGw, kGw};
        r.phase1_only = phase1_only;
        // The first call stops because the initiator has no credentials yet. Packet 1 comes only
        // from the second call, after they are given.
        EXPECT_EQ(ini.call(), QXIKE_PENDING);
        QxIkeCredentials answer;
        answer.user_name = "alice@test";
        answer.preshared = "secret-one";
        answer.aggressive = 1;
        qxike_give_credentials(ini.cxt(), answer);
        EXPECT_EQ(ini.call(), QXIKE_CONTINUE);
        return ini.output();
    }
    // The responder's packet 2; the user lookup in between gives the secret.
    Bytes packet2(EngineDriver& resp, const Bytes& p1, const std::string& secret = "secret-one") {
        resp.request().initiator = 0;
        // Unlike in quick mode, the responder's peer is the client's own address.
        resp.request().peer = htonl(kOwn);
        const int rc = resp.call(&p1);
        // A packet refused before the lookup gives an empty result, which the callers check for.
        if (rc != QXIKE_PENDING) return {};
        // Given between the two calls, because the responder makes its keys and hash when it
        // resumes. A secret other than the initiator's gives a packet 2 whose hash the initiator
        // refuses.
        resp.p1().preshared = secret;
        QxSet* user = qxset_read_text("(alice\n\t:userc (\n\t\t: (ISAKMP)\n\t)\n)\n");
        // A new set holds no reference until the state takes one.
        resp.p1().user.reset(user);
        // The same packet 1 is handed in again, and the responder carries on from where it waited.
        EXPECT_EQ(resp.call(&p1), QXIKE_CONTINUE) << "notify " << resp.request().notify.type;
        return resp.output();
    }
    std::optional<IkeGroups> groups_;
};

}  // namespace

TEST_F(AggressiveTest, ThreePacketsMakeThePhaseOneSaOnBothSides) {
    EngineDriver ini, resp;
    const Bytes p1 = packet1(ini);
    // The initiator's KE is of group 2 (128 bytes) and the ID is the user's.
    const size_t ke = find_payload_at(p1, PA_KEY);
    ASSERT_NE(ke, 0u);
    EXPECT_EQ(get_be16(&p1[ke + 2]), 132);
    // Exchange type 4 is aggressive mode.
    EXPECT_EQ(p1[18], 4);
    const Bytes p2 = packet2(resp, p1);
    ASSERT_FALSE(p2.empty());
    // Towards a client of the system's own make: the Vendor ID; no ZLan
    // attributes while ZLan is not used.
    EXPECT_NE(find_payload_at(p2, PA_VENDORID), 0u);
    EXPECT_EQ(find_payload_at(p2, PA_ATTRIBUTE), 0u);
    // The initiator accepts packet 2 and has packet 3 ready in the same call. Its code asks for
    // another call, since quick mode is still to come.
    ASSERT_EQ(ini.call(&p2), QXIKE_CALLAGAIN) << "notify " << ini.request().notify.type;
    const Bytes p3 = ini.output();
    ASSERT_FALSE(p3.empty());
    EXPECT_EQ(p3[19] & 1, 0);
    EXPECT_EQ(p3[16], PA_HASH);
    ASSERT_EQ(resp.call(&p3), QXIKE_WAITFORMORE) << "notify " << resp.request().notify.type;
    // Each side stores its SA once, the initiator first, so entry 0 is compared with entry 1.
    ASSERT_EQ(hook_log().stored.size(), 2u);
    EXPECT_EQ(0, std::memcmp(hook_log().stored[0].keys.skeyid_d, hook_log().stored[1].keys.skeyid_d, 20));
    EXPECT_EQ(0, std::memcmp(hook_log().stored[0].rcookie, hook_log().stored[1].rcookie, 8));
    // The responder was called twice with packet 1, but the user is looked up once.
    EXPECT_EQ(hook_log().fetches, 1);
}

// ZLan inside the exchange: an old ZLan client (own make, ZLan on, IKE
// version below 3) gets the gateway's attributes in packet 2 and answers
// with its own in packet 3; other clients see none; a wrong hash ends the
// exchange.
TEST_F(AggressiveTest, ZlanAttributesOfAnOldZlanClient) {
    struct Case {
        const char* what;
        uint32_t client_version;  // in packet 1's Vendor ID
        int zlan_enabled;
        bool spoil_hash;          // the last byte of packet 2's attributes
        bool attr2, attr3;
        int notify2;              // the initiator's verdict on packet 2
        std::vector<std::string> received;  // payloads applied, gateway's first
    };
    const Case cases[] = {
        {"old ZLan client", 2, 1, false, true, true, 0, {"\x33", "\x33"}},
        {"client of this version", kQxVersion, 1, false, false, false, 0, {}},
        {"old client, ZLan off", 2, 0, false, false, false, 0, {}},
        {"old client, a wrong hash", 2, 1, true, true, false, 24, {}},
    };
    // The hooks are process-wide. Each case starts from this copy, and it is put back at the end.
    const QxIkeCfgHooks before = qxike_cfg_hooks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cfgtest::doubles() = cfgtest::Doubles{};
        cfgtest::doubles().zlan_enabled = c.zlan_enabled;
        cfgtest::doubles().zlan_payload = "\x33";
        QxIkeCfgHooks h = before;
        // The hooks take no captures, so the case's values reach them through the shared doubles.
        h.zlan_enabled = [] { return cfgtest::doubles().zlan_enabled; };
        h.zlan_new = [](uint32_t) -> QxZlanObject* { return new cfgtest::FakeZlan; };
        qxike_set_cfg_hooks(h);
        install_test_hooks();
        hook_log().fetch_result = 0;
        {
            EngineDriver ini, resp;
            Bytes p1 = packet1(ini);
            // The Vendor ID: product, version, two reserved words, features.
            const size_t vid = find_payload_at(p1, PA_VENDORID);
            ASSERT_NE(vid, 0u);
            // The version is at offset 28. The two reserved words take 32 to 39, so features start
            // at 40 and offset 41 is their second byte. IKE's hashes in aggressive mode don't
            // cover the Vendor ID, so changing it doesn't upset the authentication.
            put_be32(&p1[vid + 28], c.client_version);
            p1[vid + 41] |= 0x80;
            Bytes p2 = packet2(resp, p1);
            ASSERT_FALSE(p2.empty());
            const size_t attr = find_payload_at(p2, PA_ATTRIBUTE);
            EXPECT_EQ(attr != 0, c.attr2);
            if (const size_t v = find_payload_at(p2, PA_VENDORID)) p2[v + 41] |= 0x80;
            // Start plus length minus 1 is the last byte of the attribute payload. The length
            // stays right, so only the content fails its check.
            if (c.spoil_hash && attr) p2[attr + get_be16(&p2[attr + 2]) - 1] ^= 1;
            const int rc = ini.call(&p2);
            if (c.notify2) {
                EXPECT_EQ(ini.request().notify.type, c.notify2);
                // Attributes whose hash is wrong must not be applied.
                EXPECT_TRUE(cfgtest::doubles().zlan_received.empty());
                continue;
            }
            ASSERT_EQ(rc, QXIKE_CALLAGAIN) << "notify " << ini.request().notify.type;
            const Bytes p3 = ini.output();
            ASSERT_FALSE(p3.empty());
            // With attributes in packet 3 they come first in the chain. Without them it starts
            // with another payload.
            EXPECT_EQ(p3[16] == PA_ATTRIBUTE, c.attr3);
            ASSERT_EQ(resp.call(&p3), QXIKE_WAITFORMORE) << "notify " << resp.request().notify.type;
            // Both sides report to the same list, so two entries mean that each side applied the
            // other's payload.
            EXPECT_EQ(cfgtest::doubles().zlan_received, c.received);
            EXPECT_EQ(hook_log().stored.size(), 2u) << "both sides keep the phase-1 SA";
        }
        EXPECT_EQ(cfgtest::doubles().zlan_live, 0);
    }
    qxike_set_cfg_hooks(before);
}

// What the initiator makes of a damaged packet 2, and the responder of a
// damaged packet 1 or 3.
TEST_F(AggressiveTest, DamagedPacketsAreRefused) {
    struct Case {
        const char* name;
        int packet;
        std::function<void(Bytes&)> damage;
        int notify;
        // Only the case of another secret changes it. It goes to the responder, while the
        // initiator keeps "secret-one".
        std::string secret = "secret-one";
    };
    // Needed after edits that change the size. Without it the packet would be refused for its
    // length field and not for the intended damage.
    auto fix_length = [](Bytes& p) { hdrSetLength(p.data(), static_cast<uint32_t>(p.size())); };
    const Case cases[] = {
        {"packet 1 encrypted", 1, [](Bytes& p) { p[19] |= 1; }, 8},
        {"packet 1 without SA first", 1, [](Bytes& p) { p[16] = PA_KEY; }, NOTIFY_INVALID_PAYLOAD_TYPE},
        {"packet 1 without KE", 1, [&](Bytes& p) { remove_payload(p, PA_KEY); fix_length(p); }, 16},
        {"packet 1 with a KE of the wrong length", 1, [&](Bytes& p) {
             // The KE of group 2 is 132 long. Its length is set to 120 and the last 12 bytes are
             // cut, so the chain stays whole and only the key size, 116 and not 128, is wrong.
             const size_t ke = nth_payload(p, PA_KEY);
             put_be16(&p[ke + 2], 120);
             p.erase(p.begin() + static_cast<long>(ke + 120), p.begin() + static_cast<long>(ke + 132));
             fix_length(p);
         }, NOTIFY_INVALID_KEY_INFORMATION},
        {"packet 2 with equal cookies", 2, [](Bytes& p) { std::memcpy(&p[8], &p[0], 8); }, 4},
        {"packet 2 for another initiator", 2, [](Bytes& p) { p[0] ^= 1; }, 4},
        {"packet 2 encrypted", 2, [](Bytes& p) { p[19] |= 1; }, 8},
        {"packet 2 of main mode", 2, [](Bytes& p) { p[18] = 2; }, 7},
        {"packet 2 without ID", 2, [&](Bytes& p) { remove_payload(p, PA_ID); fix_length(p); }, 16},
        {"packet 2 with another secret", 2, nullptr, 24, "secret-two"},
        {"packet 3 encrypted and undecryptable", 3, [&](Bytes& p) { p[19] |= 1; p.push_back(0); fix_length(p); }, 8},
        {"packet 3 with a bad HASH_I", 3, [](Bytes& p) { p[33] ^= 1; }, 24},
        {"packet 3 for another responder", 3, [](Bytes& p) { p[12] ^= 1; }, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log has to start anew for each case, because the numbers of fetches and stored SAs
        // below are per case.
        install_test_hooks();
        hook_log().fetch_result = 0;
        EngineDriver ini, resp;
        Bytes p1 = packet1(ini);
        if (c.packet == 1) {
            c.damage(p1);
            resp.request().initiator = 0;
            resp.request().peer = htonl(kOwn);
            EXPECT_EQ(resp.call(&p1), QXIKE_SND_NOTIFY);
            EXPECT_EQ(resp.request().notify.type, c.notify);
            // Packet 1 is refused before any user lookup is started.
            EXPECT_EQ(hook_log().fetches, 0);
            continue;
        }
        Bytes p2 = packet2(resp, p1, c.secret);
        ASSERT_FALSE(p2.empty());
        if (c.packet == 2) {
            // The case of another secret has no damage function, as its packet 2 is wrong from the
            // start.
            if (c.damage) c.damage(p2);
            EXPECT_NE(ini.call(&p2), QXIKE_CALLAGAIN);
            EXPECT_EQ(ini.request().notify.type, c.notify);
            EXPECT_TRUE(hook_log().stored.empty());
            continue;
        }
        // Packet 3 exists only if packet 2 was accepted, so these cases need an unharmed exchange
        // up to here.
        ASSERT_EQ(ini.call(&p2), QXIKE_CALLAGAIN);
        Bytes p3 = ini.output();
        c.damage(p3);
        EXPECT_NE(resp.call(&p3), QXIKE_WAITFORMORE);
        EXPECT_EQ(resp.request().notify.type, c.notify);
        EXPECT_EQ(hook_log().stored.size(), 1u);  // the initiator's only
    }
}

// Informational packets under a phase-1 SA, as a peer sends them: what
// each does to the SA.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "lib/qxcrypto/qxenc/qxcryptalg.h"
#include "lib/qxcrypto/qxmd/qxskipmac.h"
#include "qxisakmp/isakmp_codec.h"
#include "qxisakmp/isakmp_engine_internal.h"
#include "qxisakmp/isakmp_keys.h"
#include "qxisakmp/isakmp_layout.h"
#include "tests/qxisakmp/engine_driver.h"
#include "tests/qxisakmp/ike_fixture.h"
#include "tests/qxisakmp/known_sa.h"

namespace {

// Informational packets are built the way a peer would send them and run through the engine,
// checking its return code and, in the first test, the SA store and the absence of a reply. The
// payload helpers supply plain bodies; info_packet adds the header and, unless the packet is
// clear, a hash and encryption derived from the same SA that the first test puts in the store. The
// second test uses that SA only to build packets. Both install the test hooks before calling the
// engine and put default ones back at the end, since the hooks outlive a single test.
QxIkeSa test_sa() { return known_phase1_sa(); }

// An informational packet of payloads (first type first), encrypted with
// HASH(1) under sa unless clear; hash_ok false spoils the hash.
Bytes info_packet(const QxIkeSa& sa, uint8_t first, const Bytes& payloads, bool encrypted = true, bool hash_ok = true,
                  const uint8_t* cookies = nullptr) {
    Bytes p(28, 0);
    // An override is 16 bytes, initiator cookie first; it changes only the header, while the keys
    // still come from sa.
    std::memcpy(p.data(), cookies ? cookies : sa.icookie, 8);
    std::memcpy(p.data() + 8, cookies ? cookies + 8 : sa.rcookie, 8);
    p[17] = 0x10;
    p[18] = 5;
    p[19] = encrypted ? 1 : 0;
    // The same ID goes into the header, the hash and the IV, so it must not change between these
    // steps.
    const uint32_t msgid = 0x5a5a1234;
    put_be32(&p[20], msgid);
    if (!encrypted) {
        p[16] = first;
        p.insert(p.end(), payloads.begin(), payloads.end());
        hdrSetLength(p.data(), static_cast<uint32_t>(p.size()));
        return p;
    }
    IkePhaseContext v;
    qxike_p1_from_sa(sa, &v);
    p[16] = PA_HASH;
    // The hash payload is 24 bytes, a 4-byte generic header and 20 bytes of digest, and its
    // next-payload byte leads to the real payload. The digest covers the payloads in plain form,
    // so it is computed before encryption.
    Bytes hash = {first, 0, 0, 24};
    hash.resize(24);
    computePhase2Hash(&v, msgid, nullptr, 0, payloads.data(), payloads.size(), hash.data() + 4);
    // Offset 10 lies inside the digest, so the packet still decrypts and parses and only the hash
    // comparison can refuse it.
    if (!hash_ok) hash[10] ^= 1;
    p.insert(p.end(), hash.begin(), hash.end());
    p.insert(p.end(), payloads.begin(), payloads.end());
    // The 16 spare bytes are room for encryptMessage to grow the body. For a 12-byte notification
    // the packet is 28 + 24 + 12 = 64 bytes, enlarged to 80; the call gets 36 as the input length
    // and 52 as the room, and the packet is then cut to the returned size.
    p.resize(p.size() + 16);
    uint8_t iv[8];
    computeIV(&v, msgid, iv);
    const int body = encryptMessage(&v, iv, p.data() + 28, static_cast<int>(p.size() - 16 - 28), static_cast<int>(p.size() - 28));
    p.resize(static_cast<size_t>(28 + body));
    hdrSetLength(p.data(), static_cast<uint32_t>(p.size()));
    return p;
}

Bytes notify_payload(int type, uint8_t protocol) {
    // The SPI size is 0, so the payload ends after the type at 12 bytes. The type is big-endian:
    // 24578 becomes 0x60, 0x02.
    Bytes n = {0, 0, 0, 12, 0, 0, 0, 1, protocol, 0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
    return n;
}

Bytes delete_payload(uint8_t protocol, const std::vector<Bytes>& spis) {
    // An ISAKMP SA is named by its cookie pair, 16 bytes; other protocols use 4-byte SPIs.
    const uint8_t size = protocol == 1 ? 16 : 4;
    Bytes d = {0, 0, 0, 0, 0, 0, 0, 1, protocol, size, 0, static_cast<uint8_t>(spis.size())};
    for (const Bytes& s : spis) d.insert(d.end(), s.begin(), s.end());
    // The length is known only once the SPIs are appended: three ESP SPIs give 12 + 3 * 4 = 24.
    // Each SPI must have the size declared above.
    put_be16(&d[2], static_cast<uint16_t>(d.size()));
    return d;
}

}  // namespace

TEST(InformationalResponder, WhatEachPacketDoesToThePhaseOneSa) {
    const QxIkeSa sa = test_sa();
    Bytes ours(sa.icookie, sa.icookie + 8);
    ours.insert(ours.end(), sa.rcookie, sa.rcookie + 8);
    Bytes others = ours;
    // Only the last byte of the responder cookie changes, so a comparison of the initiator half
    // alone would wrongly match.
    others[15] ^= 0xff;
    uint8_t foreign[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    struct Case {
        const char* name;
        Bytes packet;
        int rc;
        bool sa_kept;
        size_t spis;
    };
    // The return code does not tell whether the SA went: both Deletes with protocol 1 give
    // QXIKE_RCV_DELETE_SA, but only the one naming our cookies empties the store.
    const Case cases[] = {
        {"INITIAL-CONTACT", info_packet(sa, PA_NOTIFY, notify_payload(24578, 1)), QXIKE_RCV_NOTIFY, true, 0},
        {"R-U-THERE", info_packet(sa, PA_NOTIFY, notify_payload(36136, 1)), QXIKE_RCV_NOTIFY, true, 0},
        {"an error about the ISAKMP SA", info_packet(sa, PA_NOTIFY, notify_payload(14, 1)), QXIKE_DELETE_IKE_SA, false, 0},
        {"an error about an ESP SA", info_packet(sa, PA_NOTIFY, notify_payload(11, 3)), QXIKE_RCV_NOTIFY, true, 0},
        {"Delete naming our cookies", info_packet(sa, PA_DELETE, delete_payload(1, {ours})), QXIKE_RCV_DELETE_SA, false, 0},
        {"Delete naming other cookies", info_packet(sa, PA_DELETE, delete_payload(1, {others})), QXIKE_RCV_DELETE_SA, true, 0},
        {"Delete of three ESP SPIs",
         info_packet(sa, PA_DELETE, delete_payload(3, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}})),
         QXIKE_RCV_DELETE_SA, true, 3},
        {"a clear notification under the SA", info_packet(sa, PA_NOTIFY, notify_payload(14, 1), false), QXIKE_ERROR, true,
         0},
        {"a clear Delete under the SA", info_packet(sa, PA_DELETE, delete_payload(1, {ours}), false), QXIKE_ERROR, true, 0},
        {"a bad HASH(1)", info_packet(sa, PA_DELETE, delete_payload(1, {ours}), true, false), QXIKE_ERROR, true, 0},
        {"cookies of no SA, encrypted", info_packet(sa, PA_NOTIFY, notify_payload(14, 1), true, true, foreign), QXIKE_ERROR,
         true, 0},
    };
    for (const Case& c : cases) {
        install_test_hooks();
        // The store is refilled for each case, because an earlier one may have removed the SA.
        hook_log().store = {sa};
        EngineDriver e;
        e.request().peer = sa.peer;
        EXPECT_EQ(e.call(&c.packet), c.rc) << c.name;
        EXPECT_EQ(hook_log().store.size(), c.sa_kept ? 1u : 0u) << c.name;
        EXPECT_TRUE(e.output().empty()) << c.name;
        // A nonzero count selects this check; the SPIs are expected as big-endian numbers in
        // packet order, so bytes 1, 2, 3, 4 read as 0x01020304.
        if (c.spis) {
            ASSERT_TRUE(e.cxt()->p2) << c.name;
            EXPECT_EQ(e.cxt()->p2->info_spis, (std::vector<uint32_t>{0x01020304, 0x05060708, 0x090a0b0c})) << c.name;
        }
    }
    qxike_set_engine_hooks(QxIkeEngineHooks{});
}

TEST(InformationalResponder, WithoutAnSaClearPacketsAreReadAndEncryptedOnesRefused) {
    const QxIkeSa sa = test_sa();
    install_test_hooks();
    // A clear Delete gives QXIKE_RCV_P1_DELETE here, whereas under a stored SA it is an error.
    const struct {
        const char* name;
        Bytes packet;
        int rc;
    } cases[] = {
        {"clear notification", info_packet(sa, PA_NOTIFY, notify_payload(14, 1), false), QXIKE_RCV_NOTIFY},
        {"clear Delete", info_packet(sa, PA_DELETE, delete_payload(1, {Bytes(16, 7)}), false), QXIKE_RCV_P1_DELETE},
        {"encrypted notification", info_packet(sa, PA_NOTIFY, notify_payload(14, 1)), QXIKE_ERROR},
    };
    for (const auto& c : cases) {
        EngineDriver e;
        e.request().peer = sa.peer;
        EXPECT_EQ(e.call(&c.packet), c.rc) << c.name;
    }
    qxike_set_engine_hooks(QxIkeEngineHooks{});
}

// The QXZ session key from a gateway's reply, its kernel buffer, and the
// intercepted key-exchange datagrams.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <vector>

#include "lib/qxcrypto/qxkey/qxkeyclient.h"
#include "lib/qxcrypto/qxkey/qxscheme.h"
#include "lib/qxcrypto/qxmd/qxmdtab.h"
#include "lib/qxcrypto/schemes/qxz.h"
#include "lib/qxsys/qxkbuf.h"
#include "lib/qxsys/qxkernel.h"
#include "tests/lib/qxsys/kernel_fixture.h"

namespace {

using QxzKernel = KernelTest;

// Builds a DES key with recognisable bytes: des_key(0x10) gives key bytes 0x10 to 0x17 and MD key
// bytes from 0xa0 upwards. The lengths are set before session_key_md_offset is called, because
// that offset is taken from the key itself.
session_key des_key(uint8_t first) {
    session_key k{};
    k.k_method = 2;  // DES
    k.klen = 8;
    k.k_mdmethod = 1;
    k.mdlen = static_cast<uint16_t>(qxmd_length(1));
    for (int i = 0; i < 8; ++i) k.key[i] = static_cast<uint8_t>(first + i);
    for (int i = 0; i < k.mdlen; ++i) k.key[session_key_md_offset(k) + i] = static_cast<uint8_t>(0xa0 + i);
    return k;
}

TEST_F(QxzKernel, WorkingKeyGoesIntoAKernelBuffer) {
    const session_key key = des_key(0x10);
    const uint32_t h = cryptkey2kbuf(&key);
    ASSERT_NE(h, 0u);
    // The buffer must hold the processed key, not the one passed in, so the expectation is made by
    // running the same processing step on the same input.
    session_key work{};
    ASSERT_EQ(qxcrypto_process_key(&key, &work), 0);
    // The size counts the header, the cipher key rounded up to a multiple of 4, and the MD key: a
    // klen of 5 would take 8 bytes, one of 8 stays 8. Comparing just this much leaves out whatever
    // follows in the struct.
    const size_t want = ((work.klen + 3u) & ~3u) + work.mdlen + QX_SESSION_KEY_HEADER;
    std::optional<std::vector<uint8_t>> bytes = drv->kbuf_bytes(h);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), want);
    EXPECT_EQ(std::memcmp(bytes->data(), &work, want), 0);
    EXPECT_EQ(qx_kbuf_free(h, __FILE__, __LINE__), 0);
}

// One row makes the kernel refuse the request, the other gives a method that cannot be processed.
// Both must yield handle 0 and a live count of 0, so a buffer obtained before the failure has to
// be released.
TEST_F(QxzKernel, NoBufferIsLeftWhenTheKeyCannotBePlaced) {
    struct Case {
        const char* what;
        session_key key;
        bool refuse_allocation;
    };
    session_key bad_method = des_key(1);
    bad_method.k_method = 9;
    const Case cases[] = {
        {"the kernel has no room", des_key(1), true},
        {"a method outside the table", bad_method, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.refuse_allocation) drv->inject_status(QXKBUF, 28);
        EXPECT_EQ(cryptkey2kbuf(&c.key), 0u);
        EXPECT_EQ(drv->kbuf_live(), 0u);
    }
}

// What a gateway sends: key, MD key and the first 4 bytes of their MD5,
// encrypted under the shared key with the challenge as IV.
std::vector<uint8_t> ekey_for(const session_key& shared, const uint8_t challenge[6], const std::vector<uint8_t>& body,
                              bool spoil_tag) {
    std::vector<uint8_t> e = body;
    // The tag is taken over the plain body, before anything is encrypted, and appended so that the
    // encryption covers it as well.
    const uint8_t* tag = qxmd_md_digest(body.data(), body.size(), 0);
    e.insert(e.end(), tag, tag + 4);
    // One flipped bit in the last tag byte, made before encryption, yields a reply that decrypts
    // to the right keys but fails the check.
    if (spoil_tag) e.back() ^= 1;
    qxcrypto_encrypt_with_key(&shared, 0, challenge, 6, e.data(), static_cast<int>(e.size()));
    return e;
}

TEST(QxzSessionKey, ReplyKeyIsCheckedByItsTag) {
    const session_key shared = des_key(0x40);
    const uint8_t challenge[6] = {1, 2, 3, 4, 5, 6};
    const uint8_t mine[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, theirs[6] = {1, 1, 2, 2, 3, 3};
    const int mdlen = qxmd_length(1);
    std::vector<uint8_t> body(8 + mdlen);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(0x31 + i);
    struct Case {
        const char* what;
        std::vector<uint8_t> ekey;
        int cipher;
        bool ok;
    };
    std::vector<uint8_t> good = ekey_for(shared, challenge, body, false);
    // A good reply is 8 + mdlen + 4 bytes long; this copy lacks the last one, so its length no
    // longer fits the cipher and MD method given to the call.
    std::vector<uint8_t> short_one(good.begin(), good.end() - 1);
    const Case cases[] = {
        {"a good reply", good, 2, true},
        {"a wrong checksum", ekey_for(shared, challenge, body, true), 2, false},
        {"one byte short", short_one, 2, false},
        {"a cipher with no key length", good, 9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session_key* k = decrypt_session_key(&shared, c.ekey.data(), c.ekey.size(), challenge, 0, c.cipher, 1, mine,
                                             theirs, 0x7f000002);
        ASSERT_EQ(k != nullptr, c.ok);
        if (!k) continue;
        EXPECT_EQ(k->k_scheme, 0);
        EXPECT_EQ(k->k_method, 2);
        EXPECT_EQ(k->k_keymethod, 0);
        EXPECT_EQ(k->k_flags, 64u);
        EXPECT_EQ(k->k_gateway, 0x7f000002u);
        EXPECT_EQ(std::memcmp(k->k_keyid_local, mine, 6), 0);
        EXPECT_EQ(std::memcmp(k->k_keyid_peer, theirs, 6), 0);
        // The body splits at byte 8: the cipher key comes before it, the MD key after it, and the
        // latter moves to the offset the struct uses.
        EXPECT_EQ(std::memcmp(k->key, body.data(), 8), 0);
        EXPECT_EQ(std::memcmp(k->key + session_key_md_offset(*k), body.data() + 8, mdlen), 0);
        qxkey_session_key_free(k);
    }
}

// Builds an IPv4 header with options, a UDP header and filler. options must be a multiple of 4,
// since the header length is stored in 32-bit words: 8 option bytes give 28, so d[0] is 0x47.
// total_delta makes the IP total length disagree with the data: payload 100 and delta 40 give 128
// bytes that claim 168.
std::vector<uint8_t> ipv4_udp(size_t options, uint8_t proto, size_t payload, int total_delta) {
    const size_t ihl = 20 + options;
    std::vector<uint8_t> d(ihl + 8 + payload, 0);
    d[0] = static_cast<uint8_t>(0x40 | (ihl / 4));
    const size_t total = d.size() + static_cast<size_t>(total_delta);
    d[2] = static_cast<uint8_t>(total >> 8);
    d[3] = static_cast<uint8_t>(total);
    d[9] = proto;
    const uint32_t src = htonl(0x7f000002), dst = htonl(0x7f000001);
    std::memcpy(&d[12], &src, 4);
    std::memcpy(&d[16], &dst, 4);
    // Both ports are 0x0103, which is 259 and matches the tuple of the held packet in the test
    // below.
    d[ihl] = 0x01;
    d[ihl + 1] = 0x03;
    d[ihl + 2] = 0x01;
    d[ihl + 3] = 0x03;
    const size_t udp = 8 + payload;
    d[ihl + 4] = static_cast<uint8_t>(udp >> 8);
    d[ihl + 5] = static_cast<uint8_t>(udp);
    for (size_t i = ihl + 8; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 7);
    return d;
}

TEST_F(QxzKernel, InterceptedDatagramsAlwaysEndTheirPacket) {
    struct Case {
        const char* what;
        std::vector<uint8_t> datagram;
    };
    const Case cases[] = {
        {"nothing at all", {}},
        {"shorter than the headers", std::vector<uint8_t>(10, 0x45)},
        {"IP header only", ipv4_udp(0, 17, 0, 0)},
        {"options and a short RDP message", ipv4_udp(8, 17, 20, 0)},
        {"options and a message of garbage", ipv4_udp(12, 17, 120, 0)},
        {"not UDP", ipv4_udp(0, 6, 100, 0)},
        {"total length past the data", ipv4_udp(0, 17, 100, 40)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row holds a new packet, so the state checked afterwards belongs to this datagram.
        // The six words are the tuple followed by the packet id, which tells the call which packet
        // it must end.
        const uint32_t id = drv->hold_packet(QxDrvTuple{0x7f000002, 259, 0x7f000001, 259, 17});
        const uint32_t w[6] = {0x7f000002, 259, 0x7f000001, 259, 17, id};
        EXPECT_EQ(qx_encrypt_intrcpt(w, 6, c.datagram.empty() ? nullptr : c.datagram.data(),
                                     static_cast<int>(c.datagram.size())),
                  0);
        // Passed and discarded both satisfy this; the rule is that a malformed datagram does not
        // leave its packet waiting.
        EXPECT_NE(drv->packet_state(id), QxDrvPacket::held);
        EXPECT_TRUE(drv->unanswered().empty());
        EXPECT_TRUE(drv->faults().empty());
    }
    // A record too short to name its packet is left alone.
    EXPECT_EQ(qx_encrypt_intrcpt(nullptr, 0, nullptr, 0), 0);
}

}  // namespace

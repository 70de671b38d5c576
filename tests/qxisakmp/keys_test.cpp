// Phase-1 keys, hashes, IVs and message encryption, each checked against a
// value computed here with OpenSSL's HMAC, digests, big numbers and ciphers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "qxisakmp/isakmp_authpl.h"
#include "qxisakmp/isakmp_keys.h"
#include "qxisakmp/isakmp_payloadmap.h"
#include "qxuserc/client/qxuserc_entrust.h"
#include "tests/platform/entrust/pki_fixture.h"
#include "tests/qxisakmp/dh_groups.h"
#include "tests/qxisakmp/openssl_ref.h"
#include "tests/qxisakmp/sa_fixture.h"
#include "tests/qxisakmp/ike_fixture.h"


// Checks the phase-1 key derivation, the hashes, message encryption and the authentication
// payloads against values worked out separately with OpenSSL. The fixture keeps the fixed inputs
// of one negotiation; make_keys must run before fill, which takes the key pairs and public values
// from it, and compute_keys must follow fill before anything is hashed or encrypted. Tests that
// need two ends use keyed_pair to key a writer and a reader from the same inputs, then auth_packet
// to carry the writer's payloads into the reader's state. Checks of signatures, identifiers and
// small lookups that need no such state stand as plain tests beside it.
class KeysTest : public IkeTest {
protected:
    // The shared secret and the public values are copied so that tests can build their expected
    // results from them, while fill takes the key pairs themselves from groups_.
    void make_keys(int group) {
        groups_.make_keys(group);
        gxy_ = groups_.gxy;
        gi_ = groups_.gi;
        gr_ = groups_.gr;
    }

    // Both sides of a group-2 SHA1 3DES phase 1, keyed.
    bool keyed_pair(int method, int writer_initiator, QxIkeNegCxt& writer, QxIkeNegCxt& reader) {
        make_keys(2);
        writer.p1 = std::make_unique<IkePhaseContext>();
        reader.p1 = std::make_unique<IkePhaseContext>();
        // Side 0 is the initiator, so the two contexts get opposite sides: a writer that initiates
        // is filled as 0 and its reader as 1.
        fill(*writer.p1, writer_initiator ? 0 : 1, 2, method, kSha1, k3des);
        fill(*reader.p1, writer_initiator ? 1 : 0, 2, method, kSha1, k3des);
        return compute_keys(writer.p1.get()) == 0 && compute_keys(reader.p1.get()) == 0;
    }

    // The writer's authentication payloads behind an ID payload, padded to
    // the block as a decrypted body is, and the reader's map of them; the
    // packet, or empty when createauth refuses (its result in *rc).
    Bytes auth_packet(IkePhaseContext& writer, QxIkeNegCxt& reader, int initiator, uint8_t after_id, int* rc) {
        // A bare ISAKMP header: byte 16 names the first payload and byte 19 carries the encryption
        // flag. The length in bytes 24 to 27 is filled in once the final size is known.
        Bytes packet(28, 0);
        packet[16] = PA_ID;
        packet[19] = 1;
        // The identity must be the one fill stored for the sending role, because the hash that
        // follows covers it.
        const Bytes id = payload(after_id, initiator ? idi_ : idr_);
        packet.insert(packet.end(), id.begin(), id.end());
        // This gives createauth room to write into; the packet is cut to its real size afterwards.
        packet.resize(2000, 0);
        int pos = static_cast<int>(28 + id.size());
        *rc = qxisakmp_createauth(&writer, packet.data(), &pos, PA_NONE, initiator, after_id);
        // After a refusal the position is of no use, so the caller gets an empty packet and must
        // look at *rc first.
        if (*rc < 0) return {};
        // Only the part after the 28-byte header is rounded up to whole 8-byte blocks. A 12-byte
        // ID payload and a 24-byte SHA-1 hash payload make 36, which becomes 40, for a packet of
        // 68 bytes.
        packet.resize(28 + (static_cast<size_t>(pos) - 28 + 7) / 8 * 8, 0);
        const Bytes len = be32(static_cast<uint32_t>(packet.size()));
        std::copy(len.begin(), len.end(), packet.begin() + 24);
        IkePhaseContext& r = *reader.p1;
        // Identity and authentication travel in main mode packet 5 from the initiator and in
        // packet 6 from the responder.
        r.stage = initiator ? 5 : 6;
        r.packet_len = static_cast<uint32_t>(packet.size());
        // These fields are set by hand since the packet was never really encrypted or decrypted;
        // 20 is the SHA-1 length that keyed_pair settles on.
        r.encrypted = 1;
        r.mac_len = 20;
        int n = 0;
        // This step has to come before process_auth_pl, which works from the reader's map. EXPECT
        // is used because a gtest ASSERT cannot return from a function that yields a value.
        EXPECT_EQ(identifyPayloads(packet.data(), PHASE_MAIN, &reader, 0, &n), 0) << n;
        return packet;
    }

    // A complete phase-1 state of one side before compute_keys.
    void fill(IkePhaseContext& s, int side, int group, int method, int hash_row, int crypt_row) {
        s.initiator = side == 0;
        s.dh_group = group;
        s.auth_method = method;
        s.hash_row = hash_row;
        s.enc_row = crypt_row;
        s.preshared = "a shared secret";
        // Own and peer keys are mirrored between the sides, so both reach the same shared secret
        // from different private keys.
        s.dh_own = groups_.key(side);
        s.dh_peer = groups_.key(1 - side);
        // From here on the values are stored by role, not as own and peer, so both sides hold them
        // identically.
        std::memcpy(s.icookie, ci_.data(), 8);
        std::memcpy(s.rcookie, cr_.data(), 8);
        std::memcpy(s.init_pub, gi_.data(), gi_.size());
        std::memcpy(s.resp_pub, gr_.data(), gr_.size());
        std::memcpy(s.init_nonce.data, ni_.data(), ni_.size());
        s.init_nonce.length = static_cast<uint32_t>(ni_.size());
        std::memcpy(s.resp_nonce.data, nr_.data(), nr_.size());
        s.resp_nonce.length = static_cast<uint32_t>(nr_.size());
        std::memcpy(s.id_i.data, idi_.data(), idi_.size());
        s.id_i.length = static_cast<uint32_t>(idi_.size());
        std::memcpy(s.id_r.data, idr_.data(), idr_.size());
        s.id_r.length = static_cast<uint32_t>(idr_.size());
        // Vendor payloads surround the SA, so the hash code has to walk the payload chain to find
        // it and must stop at its end.
        s.first_packet = packet({{PA_VENDORID, Bytes(20, 0x5a)}, {PA_SA, sa_}, {PA_VENDORID, Bytes(16, 7)}});
    }

    IkeGroups groups_;
    Bytes gxy_, gi_, gr_;
    const Bytes ci_ = {1, 2, 3, 4, 5, 6, 7, 8}, cr_ = {9, 10, 11, 12, 13, 14, 15, 16};
    // The nonces differ in length and content, so swapping them or assuming one fixed length
    // changes the derived keys.
    const Bytes ni_ = Bytes(16, 0xa1), nr_ = Bytes(24, 0xb2);
    const Bytes sa_ = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x14, 1, 1, 0, 1, 0, 0, 0, 8, 1, 1, 0, 0};
    // The two identities differ only in their last byte, which is enough to show when a hash took
    // the wrong one. The first four bytes are the type, the protocol and port 500.
    const Bytes idi_ = {1, 17, 1, 244, 10, 0, 0, 1}, idr_ = {1, 17, 1, 244, 10, 0, 0, 2};
};

TEST_F(KeysTest, PhaseOneValuesAgreeWithAnIndependentDerivation) {
    struct Case {
        int group, method, hash_row, crypt_row;
    };
    const Case cases[] = {
        {2, AUTH_PRESHARED, kSha1, k3des},        // 20-byte prf, 24-byte key: expanded
        {1, AUTH_PRESHARED, kMd5, k3des},         // 16-byte prf: two expansion blocks
        {2, AUTH_RSA_SIG, kSha1, kDes},
        {1, AUTH_HYBRID_INIT_RSA, kMd5, kDes},
        {2, AUTH_HYBRID_INIT_RSA, kSha1, k3des},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "group " << c.group << " method " << c.method << " hash " << c.hash_row);
        make_keys(c.group);
        // The same text that fill stores as the pre-shared secret, without a terminating zero.
        const Bytes psk = {'a', ' ', 's', 'h', 'a', 'r', 'e', 'd', ' ', 's', 'e', 'c', 'r', 'e', 't'};
        // With a pre-shared secret the prf is keyed by that secret and runs over the nonces; with
        // the signature and hybrid methods it is keyed by the nonces and runs over the
        // Diffie-Hellman secret.
        const Bytes skeyid = c.method == AUTH_PRESHARED ? hmac(c.hash_row, psk, cat({ni_, nr_}))
                                                        : hmac(c.hash_row, cat({ni_, nr_}), gxy_);
        // Each key feeds the next one, and the closing byte 0, 1 or 2 tells them apart, so an
        // error in the first spreads to the other two.
        const Bytes d = hmac(c.hash_row, skeyid, cat({gxy_, ci_, cr_, {0}}));
        const Bytes a = hmac(c.hash_row, skeyid, cat({d, gxy_, ci_, cr_, {1}}));
        const Bytes e = hmac(c.hash_row, skeyid, cat({a, gxy_, ci_, cr_, {2}}));
        const size_t key_len = c.crypt_row == k3des ? 24 : 8;
        Bytes key;
        if (e.size() >= key_len) {
            key.assign(e.begin(), e.begin() + static_cast<long>(key_len));
        } else {
            // When the prf output is too short, each block is the prf of the block before it,
            // starting from a single zero byte. SHA-1 gives 20 and then 40 bytes, MD5 gives 16 and
            // then 32, and both are cut to the 24 that 3DES needs.
            Bytes k = hmac(c.hash_row, e, {0});
            while (key.size() < key_len) {
                key.insert(key.end(), k.begin(), k.end());
                k = hmac(c.hash_row, e, k);
            }
            key.resize(key_len);
        }
        // The first IV is the start of a plain digest over both public values, cut to the 8-byte
        // cipher block.
        const Bytes pubs = digest(c.hash_row, cat({gi_, gr_}));
        const Bytes iv(pubs.begin(), pubs.begin() + 8);
        const Bytes hash_i = hmac(c.hash_row, skeyid, cat({gi_, gr_, ci_, cr_, sa_, idi_}));
        // The responder's hash swaps the public values and the cookies and takes its own identity,
        // but it still covers the initiator's SA body.
        const Bytes hash_r = hmac(c.hash_row, skeyid, cat({gr_, gi_, cr_, ci_, sa_, idr_}));

        // Both sides derive the same values from their own key pair.
        for (int side = 0; side < 2; ++side) {
            IkePhaseContext s;
            fill(s, side, c.group, c.method, c.hash_row, c.crypt_row);
            ASSERT_EQ(compute_keys(&s), 0);
            const size_t n = skeyid.size();
            // This length is asserted because the ranges compared below are built from it.
            ASSERT_EQ(s.keys.prf_len, static_cast<int>(n));
            EXPECT_EQ(Bytes(s.keys.gxy, s.keys.gxy + gxy_.size()), gxy_);
            EXPECT_EQ(Bytes(s.keys.skeyid, s.keys.skeyid + n), skeyid);
            EXPECT_EQ(Bytes(s.keys.skeyid_d, s.keys.skeyid_d + n), d);
            EXPECT_EQ(Bytes(s.keys.skeyid_a, s.keys.skeyid_a + n), a);
            EXPECT_EQ(Bytes(s.keys.skeyid_e, s.keys.skeyid_e + n), e);
            ASSERT_EQ(s.keys.enc_key_len, static_cast<int>(key_len));
            EXPECT_EQ(Bytes(s.keys.enc_key, s.keys.enc_key + key_len), key);
            EXPECT_EQ(Bytes(s.iv, s.iv + 8), iv);
            uint8_t out[20];
            ASSERT_EQ(hash_I_phase1(&s, out), static_cast<int>(n));
            EXPECT_EQ(Bytes(out, out + n), hash_i);
            ASSERT_EQ(hash_R_phase1(&s, out), static_cast<int>(n));
            EXPECT_EQ(Bytes(out, out + n), hash_r);
        }
    }
}

TEST_F(KeysTest, PrivateIdentityVariantDropsTheIdHeader) {
    make_keys(2);
    fill(p1(), 0, 2, AUTH_PRESHARED, kSha1, k3des);
    ASSERT_EQ(compute_keys(&p1()), 0);
    const Bytes skeyid(p1().keys.skeyid, p1().keys.skeyid + 20);
    // Four bytes go: the identity type, the protocol and the port, leaving just the address.
    const Bytes idi_data(idi_.begin() + 4, idi_.end());
    struct Case {
        int version;
        Bytes id;
    };
    // Versions 1 and 7 hash the shortened identity, while 0 and 8, just outside them, hash the
    // full one.
    const Case cases[] = {{0, idi_}, {1, idi_data}, {7, idi_data}, {8, idi_}};
    for (const Case& c : cases) {
        ISAKMP_VERSION = c.version;
        uint8_t out[20];
        ASSERT_EQ(hash_I_phase1(&p1(), out), 20);
        EXPECT_EQ(Bytes(out, out + 20), hmac(kSha1, skeyid, cat({gi_, gr_, ci_, cr_, sa_, c.id})))
            << "version " << c.version;
    }
    // The version is a global that other tests' hashes depend on, so it goes back to 0.
    ISAKMP_VERSION = 0;
}

TEST_F(KeysTest, KeyDerivationFailures) {
    make_keys(1);
    struct Case {
        const char* what;
        std::function<void(IkePhaseContext&)> spoil;
    };
    const Case cases[] = {
        {"no peer key", [](IkePhaseContext& s) { s.dh_peer = nullptr; }},
        {"no own key", [](IkePhaseContext& s) { s.dh_own = nullptr; }},
        {"peer key of the other group", [](IkePhaseContext& s) { s.dh_group = 2; }},
        {"DSS", [](IkePhaseContext& s) { s.auth_method = 4; }},
        {"unknown method", [](IkePhaseContext& s) { s.auth_method = 77; }},
        {"no hash", [](IkePhaseContext& s) { s.hash_row = 2; }},  // CBC-DES is no prf
    };
    // Every case starts from a complete context with group 1 keys and spoils one thing, so the
    // failure can only come from that.
    for (const Case& c : cases) {
        IkePhaseContext s;
        fill(s, 0, 1, AUTH_PRESHARED, kSha1, k3des);
        c.spoil(s);
        EXPECT_EQ(compute_keys(&s), -1) << c.what;
        uint8_t out[20];
        // A failed derivation must also block later use: hashing with the same context has to fail
        // rather than run on missing keys.
        EXPECT_EQ(hash_I_phase1(&s, out), -1) << c.what;
        EXPECT_EQ(computePhase2Hash(&s, 1, nullptr, 0, nullptr, 0, out), -1) << c.what;
    }
    // Keys, but the saved packet holds no SA payload (or is cut inside one).
    IkePhaseContext s;
    fill(s, 0, 1, AUTH_PRESHARED, kSha1, k3des);
    // The keys are good from here on, so each -1 below comes from the saved packet alone.
    ASSERT_EQ(compute_keys(&s), 0);
    uint8_t out[20];
    s.first_packet = packet({{PA_VENDORID, Bytes(20, 0x5a)}});
    EXPECT_EQ(hash_R_phase1(&s, out), -1);
    s.first_packet = packet({{PA_SA, sa_}});
    // With the last byte gone, the SA payload's length field reaches past the end of the data.
    s.first_packet.resize(s.first_packet.size() - 1);
    EXPECT_EQ(hash_I_phase1(&s, out), -1);
    s.first_packet.clear();
    EXPECT_EQ(hash_I_phase1(&s, out), -1);
}

TEST_F(KeysTest, MessagesEncryptAsOpensslCbcWithTheirPadding) {
    for (int crypt_row : {k3des, kDes}) {
        make_keys(2);
        fill(p1(), 0, 2, AUTH_PRESHARED, kSha1, crypt_row);
        ASSERT_EQ(compute_keys(&p1()), 0);
        const Bytes key(p1().keys.enc_key, p1().keys.enc_key + p1().keys.enc_key_len);
        struct Case {
            int length, padded;
        };
        // A whole number of blocks still gets a full block of padding.
        const Case cases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 16}, {13, 16}, {64, 72}};
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "row " << crypt_row << " length " << c.length);
            Bytes msg(static_cast<size_t>(c.length));
            for (int i = 0; i < c.length; ++i) msg[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + 1);
            Bytes plain = msg;
            plain.resize(static_cast<size_t>(c.padded), 0);
            // The last byte counts the padding bytes before it, and those are zero: 13 bytes grow
            // to 16 and end in 2, while 8 bytes grow to 16 and end in 7.
            plain.back() = static_cast<uint8_t>(c.padded - c.length - 1);
            const Bytes iv(p1().iv, p1().iv + 8);
            const Bytes want = evp_cbc(crypt_row, key, iv, plain, true);

            Bytes buf = msg;
            // The bytes after the message are not zero, so the encryption has to write its zero
            // padding itself; the same filler shows whether it wrote too far.
            buf.resize(100, 0xee);
            uint8_t chain[8];
            // A separate chain buffer keeps the context's own IV unchanged, so each length starts
            // from the same value.
            std::memcpy(chain, iv.data(), 8);
            ASSERT_EQ(encryptMessage(&p1(), chain, buf.data(), c.length, static_cast<int>(buf.size())), c.padded);
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + c.padded), want);
            // The chain is left at the last cipher block, which is the IV for the next message in
            // the same exchange.
            EXPECT_EQ(Bytes(chain, chain + 8), Bytes(want.end() - 8, want.end()));
            EXPECT_EQ(buf[static_cast<size_t>(c.padded)], 0xee);  // nothing past the padding

            // Encrypting moved the chain on, so decryption has to start again from the original
            // IV.
            std::memcpy(chain, iv.data(), 8);
            ASSERT_EQ(decryptMessage(&p1(), chain, buf.data(), c.padded), 0);
            // Decryption leaves the padding in place; the caller gets whole blocks back, not the
            // original message length.
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + c.padded), plain);
            // The chain still ends on cipher text although the buffer now holds plain text, so the
            // last block must be saved before it is overwritten.
            EXPECT_EQ(Bytes(chain, chain + 8), Bytes(want.end() - 8, want.end()));
        }
    }
}

TEST_F(KeysTest, DamagedBodiesAreRefusedAndLeftAsTheyAre) {
    make_keys(1);
    fill(p1(), 0, 1, AUTH_PRESHARED, kMd5, k3des);
    ASSERT_EQ(compute_keys(&p1()), 0);
    // Zero, negative and partial-block lengths are all refused. The chain must stay put as well,
    // or the next good message would decrypt wrongly.
    for (int length : {0, -8, 1, 7, 9, 15}) {
        Bytes buf(32, 0x3c);
        uint8_t chain[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(decryptMessage(&p1(), chain, buf.data(), length), -1) << length;
        EXPECT_EQ(buf, Bytes(32, 0x3c)) << length;
        EXPECT_EQ(Bytes(chain, chain + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8})) << length;
    }
    // No room for the padding: nothing written.
    Bytes buf(16, 0x3c);
    uint8_t chain[8] = {};
    // Eight bytes need a second block for their padding, 16 in all, so a capacity of 15 is one
    // short.
    EXPECT_EQ(encryptMessage(&p1(), chain, buf.data(), 8, 15), -1);
    EXPECT_EQ(buf, Bytes(16, 0x3c));
    // No keys yet.
    IkePhaseContext fresh;
    fresh.enc_row = k3des;
    // Three bytes would fit here once padded to 8, so the missing keys are the only cause of
    // failure.
    EXPECT_EQ(encryptMessage(&fresh, chain, buf.data(), 3, 16), -1);
}

TEST_F(KeysTest, PhaseTwoIvAndHash) {
    make_keys(2);
    fill(p1(), 0, 2, AUTH_PRESHARED, kSha1, k3des);
    ASSERT_EQ(compute_keys(&p1()), 0);
    // The phase-1 chain after packet 5 is the last cipher block.
    Bytes buf(40, 0x42);
    // The context's own IV is passed as the chain, so this call advances it. The 30 bytes become
    // 32, and the last block lies at 24 to 31.
    ASSERT_EQ(encryptMessage(&p1(), p1().iv, buf.data(), 30, 40), 32);
    const Bytes last(buf.begin() + 24, buf.begin() + 32);
    const uint32_t msgid = 0x89abcdef;
    uint8_t iv[8];
    ASSERT_EQ(computeIV(&p1(), msgid, iv), 0);
    // The phase-2 IV is the start of a digest over the last phase-1 block and the message id in
    // network byte order.
    const Bytes want = digest(kSha1, cat({last, {0x89, 0xab, 0xcd, 0xef}}));
    EXPECT_EQ(Bytes(iv, iv + 8), Bytes(want.begin(), want.begin() + 8));

    const Bytes a(p1().keys.skeyid_a, p1().keys.skeyid_a + 20);
    const Bytes nonce = {5, 6, 7}, payloads = {1, 0, 0, 8, 9, 9, 9, 9};
    uint8_t out[20];
    ASSERT_EQ(computePhase2Hash(&p1(), msgid, nonce.data(), nonce.size(), payloads.data(), payloads.size(), out), 20);
    // The hash is keyed with SKEYID_a and covers the message id, the nonce and the payloads in
    // that order; without a nonce that part is simply left out, as the second call shows.
    EXPECT_EQ(Bytes(out, out + 20), hmac(kSha1, a, cat({{0x89, 0xab, 0xcd, 0xef}, nonce, payloads})));
    ASSERT_EQ(computePhase2Hash(&p1(), msgid, nullptr, 0, payloads.data(), payloads.size(), out), 20);
    EXPECT_EQ(Bytes(out, out + 20), hmac(kSha1, a, cat({{0x89, 0xab, 0xcd, 0xef}, payloads})));
}

TEST(VerifyMessage, HashesAndSignatures) {
    TempDir dir;
    ASSERT_EQ(run("openssl genrsa -out " + dir.file("k.pem") + " 2048"), 0);
    ASSERT_EQ(run("openssl genrsa -out " + dir.file("other.pem") + " 2048"), 0);
    ASSERT_EQ(run("openssl rsa -in " + dir.file("k.pem") + " -RSAPublicKey_out -outform DER -out " +
                  dir.file("pub.der")),
              0);
    const Bytes hash = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23,
                        0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xaa, 0xbb, 0xcc, 0xdd};
    write_bytes(dir.file("hash.bin"), hash);
    // No digest option is given, so the 20 bytes are padded and signed as they are, without the
    // algorithm identifier that ordinary signatures wrap around a hash.
    ASSERT_EQ(run("openssl pkeyutl -sign -inkey " + dir.file("k.pem") + " -in " + dir.file("hash.bin") + " -out " +
                  dir.file("sig.bin")),
              0);
    ASSERT_EQ(run("openssl pkeyutl -sign -inkey " + dir.file("other.pem") + " -in " + dir.file("hash.bin") +
                  " -out " + dir.file("other.bin")),
              0);
    const Bytes der = read_bytes(dir.file("pub.der"));
    RsaKey key(der.data(), der.size(), false);
    ASSERT_EQ(key.IsBad(), 0);
    const Bytes sig = read_bytes(dir.file("sig.bin")), other = read_bytes(dir.file("other.bin"));
    ASSERT_EQ(sig.size(), 256u);
    Bytes flipped = sig;
    flipped[100] ^= 1;
    Bytes near = hash;
    // This changes the final byte from 0xdd to 0x5d, so a comparison that stopped before the last
    // byte would miss it.
    near[19] ^= 0x80;

    struct Case {
        const char* what;
        int method;
        Bytes received, computed;
        RsaKey* key;
        int result;
    };
    // Two empty hashes are refused although they are equal, so a missing hash never counts as a
    // match. Methods that compare hashes need no key, while the RSA signature method fails without
    // one.
    const Case cases[] = {
        {"hash equal", AUTH_PRESHARED, hash, hash, nullptr, 0},
        {"hash, last bit differs", AUTH_PRESHARED, near, hash, nullptr, -1},
        {"hash cut short", AUTH_PRESHARED, Bytes(hash.begin(), hash.end() - 1), hash, nullptr, -1},
        {"empty hashes", AUTH_PRESHARED, {}, {}, nullptr, -1},
        {"hybrid hash equal", AUTH_HYBRID_INIT_RSA, hash, hash, nullptr, 0},
        {"hybrid hash differs", AUTH_HYBRID_INIT_RSA, near, hash, nullptr, -1},
        {"openssl signature", AUTH_RSA_SIG, sig, hash, &key, 0},
        {"signature of another hash", AUTH_RSA_SIG, sig, near, &key, -1},
        {"damaged signature", AUTH_RSA_SIG, flipped, hash, &key, -1},
        {"signature by another key", AUTH_RSA_SIG, other, hash, &key, -1},
        {"hash in place of the signature", AUTH_RSA_SIG, hash, hash, &key, -1},
        {"no peer key", AUTH_RSA_SIG, sig, hash, nullptr, -1},
        {"DSS", 2, sig, hash, &key, -1},
        {"RSA encryption", 4, hash, hash, &key, -1},
        {"unknown", 99, hash, hash, &key, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(verifyMessage(c.method, c.received.data(), c.received.size(), c.computed.data(), c.computed.size(),
                                c.key),
                  c.result)
            << c.what;
}

TEST(VerifyMessage, HybridInitiatorChecksTheGatewaysSignature) {
    struct Case {
        int method, initiator, verify_as;
    };
    // Only the initiator of a hybrid exchange expects a signature; the gateway in the same
    // exchange checks a hash, and the other two methods stand for themselves.
    const Case cases[] = {
        {AUTH_HYBRID_INIT_RSA, 1, AUTH_RSA_SIG},
        {AUTH_HYBRID_INIT_RSA, 0, AUTH_HYBRID_INIT_RSA},
        {AUTH_PRESHARED, 1, AUTH_PRESHARED},
        {AUTH_RSA_SIG, 0, AUTH_RSA_SIG},
    };
    for (const Case& c : cases) {
        IkePhaseContext s;
        s.auth_method = c.method;
        s.initiator = c.initiator;
        EXPECT_EQ(ike_verify_method(&s), c.verify_as) << c.method << " " << c.initiator;
    }
}

TEST(IkeUtilities, SmallTables) {
    struct Group {
        int group, bits;
    };
    // Groups without an entry give 0 instead of an error.
    for (const Group& g : {Group{1, 128}, Group{2, 300}, Group{5, 0}, Group{0, 0}})
        EXPECT_EQ(GetDHPrivExpLen(g.group), g.bits) << g.group;
    const uint8_t b[5] = {0x01, 0x02, 0x03, 0x04, 0x05};
    EXPECT_EQ(bytes2int(b, 0), 0);
    EXPECT_EQ(bytes2int(b, 2), 0x0102);
    EXPECT_EQ(bytes2int(b, 4), 0x01020304);
    // Five bytes do not fit the result and give 0, the same answer as for no bytes, so a caller
    // cannot tell a refused length from a real zero.
    EXPECT_EQ(bytes2int(b, 5), 0);
    EXPECT_STREQ(qxisakmp_auth_method_name(1), "Pre-shared secret");
    EXPECT_STREQ(qxisakmp_auth_method_name(3), "RSA Signature");
    // A method without a name gives null, so callers have to check before printing it.
    EXPECT_EQ(qxisakmp_auth_method_name(64221), nullptr);
    // Attribute type 4 appears twice, with 2 and then 1; the first one counts.
    const IsakmpTransform groups = make_transform(1, {basic_attr(1, 5), basic_attr(4, 2), basic_attr(4, 1)});
    EXPECT_EQ(extract_group(&groups), 2);
    const IsakmpTransform none = make_transform(1, {basic_attr(1, 5), basic_attr(3, 4)});
    EXPECT_EQ(extract_group(&none), 0);
}

TEST_F(KeysTest, AuthenticationPayloadsRoundTrip) {
    struct Case {
        const char* what;
        int method, writer_initiator;
        int writes;       // createauth result
        uint8_t type;     // the payload type after the ID
        int reads;        // process_auth_pl: 1 read, 0 refused
        int notify;
    };
    const Case cases[] = {
        {"pre-shared, initiator", AUTH_PRESHARED, 1, 0, PA_HASH, 1, 0},
        {"pre-shared, responder", AUTH_PRESHARED, 0, 0, PA_HASH, 1, 0},
        {"hybrid client sends HASH_I", AUTH_HYBRID_INIT_RSA, 1, 0, PA_HASH, 1, 0},
        // A gateway without a signing key cannot answer with a bare hash.
        {"hybrid gateway without a key", AUTH_HYBRID_INIT_RSA, 0, -1, PA_SIG, 0, 0},
        {"RSA without a key", AUTH_RSA_SIG, 1, -1, PA_CERT, 0, 0},
        {"DSS", 2, 1, -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QxIkeNegCxt writer, reader;
        ASSERT_TRUE(keyed_pair(c.method, c.writer_initiator, writer, reader));
        // The type is asked for before anything is written, because the ID payload in front has to
        // name what follows it.
        EXPECT_EQ(qxisakmp_authpl_type(writer.p1.get()), c.type);
        int rc = 0;
        const Bytes packet = auth_packet(*writer.p1, reader, c.writer_initiator, c.type, &rc);
        ASSERT_EQ(rc, c.writes);
        // A refused writer leaves an empty packet, so there is nothing for the reader to process.
        if (c.writes < 0) continue;
        IkePhaseContext& r = *reader.p1;
        int n = 0;
        uint8_t got[256];
        int got_len = 0;
        ASSERT_GT(process_auth_pl(packet.data(), &reader, got, &got_len, &n), 0);
        uint8_t want[20];
        // The reader works out the sender's hash from its own context, so the writer's role
        // decides which of the two hashes is expected.
        ASSERT_EQ(c.writer_initiator ? hash_I_phase1(&r, want) : hash_R_phase1(&r, want), 20);
        EXPECT_EQ(verifyMessage(ike_verify_method(&r), got, static_cast<size_t>(got_len), want, 20, r.peer_rsa), 0);
    }
}

TEST_F(KeysTest, HybridClientRefusesAGatewayHash) {
    // The gateway answers with HASH_R where its signature belongs.
    make_keys(2);
    QxIkeNegCxt client;
    client.p1 = std::make_unique<IkePhaseContext>();
    IkePhaseContext& c = *client.p1;
    fill(c, 0, 2, AUTH_HYBRID_INIT_RSA, kSha1, k3des);
    ASSERT_EQ(compute_keys(&c), 0);
    // The hash is correct for this exchange, so the refusal below is owed to the payload type and
    // not to a wrong value.
    uint8_t hash_r[20];
    ASSERT_EQ(hash_R_phase1(&c, hash_r), 20);
    Bytes reply = packet({{PA_ID, idr_}, {PA_HASH, Bytes(hash_r, hash_r + 20)}}, 2, 1);
    // The body is rounded up to whole blocks as a decrypted one would be: 36 bytes of ID and hash
    // become 40.
    reply.resize(28 + (reply.size() - 28 + 7) / 8 * 8, 0);
    c.stage = 6;
    c.packet_len = static_cast<uint32_t>(reply.size());
    c.encrypted = 1;
    c.mac_len = 20;
    // The packet check of a hybrid packet 6 already refuses a Hash payload.
    int n = 0;
    EXPECT_EQ(identifyPayloads(reply.data(), PHASE_MAIN, &client, 0, &n), -1);
    EXPECT_EQ(n, NOTIFY_INVALID_PAYLOAD_TYPE);
    // Had it been read, the hash is no signature of the gateway's key.
    EXPECT_EQ(verifyMessage(ike_verify_method(&c), hash_r, 20, hash_r, 20, nullptr), -1);
}

TEST_F(KeysTest, SignaturesOfTheProfileKey) {
    entpki::Pki& pki = entpki::Pki::get();
    ASSERT_TRUE(pki.ok());
    // The lock is created before the login and destroyed only after the context has been released
    // at the end.
    ASSERT_EQ(kvEntLockCreate(), 0);
    kvEntCntx* ent = nullptr;
    char msg[256];
    ASSERT_EQ(kvEntLogin(pki.path("valid.p12").c_str(), entpki::kPassword, pki.ini().c_str(), &ent, msg, sizeof msg), 0)
        << msg;
    TempDir dir;
    // The public half of the profile's user key is exported separately, so the check does not
    // depend on what the daemon read from the profile.
    ASSERT_EQ(run("openssl rsa -in " + pki.path("user.key") + " -RSAPublicKey_out -outform DER -out " +
                  dir.file("pub.der")),
              0);
    ASSERT_EQ(run("openssl genrsa -out " + dir.file("other.pem") + " 2048"), 0);
    ASSERT_EQ(run("openssl rsa -in " + dir.file("other.pem") + " -RSAPublicKey_out -outform DER -out " +
                  dir.file("other.der")),
              0);
    const Bytes pub = read_bytes(dir.file("pub.der")), other = read_bytes(dir.file("other.der"));
    RsaKey profile_key(pub.data(), pub.size(), false), other_key(other.data(), other.size(), false);
    const Bytes cert = pki.der("valid");

    struct Case {
        const char* what;
        int method, writer_initiator;
        RsaKey* check_with;
        bool flip;
        int verified;
    };
    const Case cases[] = {
        {"hybrid gateway signs HASH_R", AUTH_HYBRID_INIT_RSA, 0, &profile_key, false, 0},
        {"RSA initiator signs HASH_I", AUTH_RSA_SIG, 1, &profile_key, false, 0},
        {"RSA responder signs HASH_R", AUTH_RSA_SIG, 0, &profile_key, false, 0},
        {"a signature by another key", AUTH_HYBRID_INIT_RSA, 0, &other_key, false, -1},
        {"a damaged signature", AUTH_HYBRID_INIT_RSA, 0, &profile_key, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QxIkeNegCxt writer, reader;
        ASSERT_TRUE(keyed_pair(c.method, c.writer_initiator, writer, reader));
        // Signing needs both the logged-in context and a certificate to send, which is why the
        // payload after the ID becomes a certificate.
        writer.p1->ent = ent;
        writer.p1->own_certs.push_back({4, cert});
        const uint8_t after_id = static_cast<uint8_t>(qxisakmp_authpl_type(writer.p1.get()));
        EXPECT_EQ(after_id, PA_CERT);
        int rc = 0;
        const Bytes packet = auth_packet(*writer.p1, reader, c.writer_initiator, after_id, &rc);
        ASSERT_EQ(rc, 0);
        IkePhaseContext& r = *reader.p1;
        int n = 0;
        // The buffer holds exactly one signature by a 2048-bit key, 256 bytes.
        uint8_t got[256];
        int got_len = 0;
        ASSERT_GT(process_auth_pl(packet.data(), &reader, got, &got_len, &n), 0) << n;
        EXPECT_EQ(got_len, 256);
        ASSERT_EQ(r.peer_certs.size(), 1u);
        EXPECT_EQ(r.peer_certs[0].type, 4u);
        EXPECT_EQ(r.peer_certs[0].data, cert);
        // The damage is done after the payloads were read, so parsing succeeds and only the
        // signature check can fail.
        if (c.flip) got[10] ^= 1;
        uint8_t want[20];
        ASSERT_EQ(c.writer_initiator ? hash_I_phase1(&r, want) : hash_R_phase1(&r, want), 20);
        // The key is set by hand after the payloads were processed, so the case decides which key
        // is used and not the certificate that was sent.
        r.peer_rsa = c.check_with;
        EXPECT_EQ(verifyMessage(ike_verify_method(&r), got, static_cast<size_t>(got_len), want, 20, r.peer_rsa),
                  c.verified);
        // The signature is the one OpenSSL checks too.
        if (c.verified == 0) {
            write_bytes(dir.file("hash.bin"), Bytes(want, want + 20));
            write_bytes(dir.file("sig.bin"), Bytes(got, got + got_len));
            EXPECT_EQ(run("openssl pkeyutl -verify -pubin -inkey " + pki.path("user_pub.pem") + " -in " +
                          dir.file("hash.bin") + " -sigfile " + dir.file("sig.bin")),
                      0);
        }
    }
    kvEntReleaseContext(&ent);
    kvEntDestroylock();
}

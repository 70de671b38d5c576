/*
 * Derives the keys of one IKE phase-1 state from its Diffie-Hellman result, nonces and cookies,
 * then uses them to hash, encrypt and check messages. compute_keys has to succeed first: it fills
 * the key material held in the context and sets prf_len, which the phase-1 and phase-2 hash
 * functions test before touching a key. ike_prf is the one keyed primitive under the derivations
 * and hashes. The context's iv, also set by compute_keys, seeds computeIV, while encryptMessage
 * and decryptMessage take an iv from the caller and advance it in place, so that successive
 * messages chain.
 */
#include "qxisakmp/isakmp_keys.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "lib/qxcrypto/qxenc/qxcryptalg.h"
#include "lib/qxcrypto/qxkey/qxdhkey.h"
#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "lib/qxcrypto/qxkey/qxscheme.h"
#include "lib/qxcrypto/qxmd/qxskipmac.h"
#include "lib/qxu/qxprint.h"
#include "qxisakmp/isakmp_sa.h"

// A plain memset on a dying object may be optimised away, OPENSSL_cleanse is not. The wipe covers
// the whole object before its members are destroyed, so the struct must hold plain arrays and
// numbers only; a member owning heap memory would lose its pointer here.
IkeKeyMaterial::~IkeKeyMaterial() { OPENSSL_cleanse(this, sizeof *this); }

int ISAKMP_VERSION = 0;

namespace {

// The row must also start a plain digest, because the IVs are made with the bare hash while
// ike_prf uses the HMAC.
bool is_hash_row(int row) { return qxskipmac_valid(row) && qxskipmac_digest_init(row) != nullptr; }

// The body of the first SA payload of a saved packet (without its generic
// header), or {null, 0}.
IkeBytes sa_body(const std::vector<uint8_t>& packet) {
    if (packet.size() < kIsakmpHeaderLen) return {nullptr, 0};
    // Byte 16, just after the two 8-byte cookies, names the type of the first payload.
    uint8_t type = packet[16];
    size_t off = kIsakmpHeaderLen;
    while (type != PA_NONE && off + kGenericHeaderLen <= packet.size()) {
        const size_t len = (static_cast<size_t>(packet[off + 2]) << 8) | packet[off + 3];
        // A length below 4 would stop off from moving past this payload, and 0 would loop forever.
        // Comparing with the bytes left keeps the returned range inside the packet.
        if (len < kGenericHeaderLen || len > packet.size() - off) break;
        // The result points into the packet, so it is valid only while that vector is unchanged.
        // An SA payload of length 56 at offset 28 gives 52 bytes from offset 32.
        if (type == PA_SA) return {packet.data() + off + 4, len - 4};
        // Each payload names the type of the one after it, so this must be read before off moves
        // on.
        type = packet[off];
        off += len;
    }
    return {nullptr, 0};
}

// The identity body as hashed: the private variant of versions 1 to 7 drops
// the ID type, protocol and port.
IkeBytes id_body(const IsakmpBlob& id) {
    size_t len = id.length > sizeof id.data ? sizeof id.data : id.length;
    // A body under 4 bytes becomes an empty part instead of letting len - 4 wrap round. An 8-byte
    // body is hashed as its last 4 bytes.
    if (ISAKMP_VERSION >= 1 && ISAKMP_VERSION <= 7) return len < 4 ? IkeBytes{id.data, 0} : IkeBytes{id.data + 4, len - 4};
    return {id.data, len};
}

// Both directions hash the same SA body from first_packet; what changes is the order of the public
// values and cookies, and whose identity closes the input.
int phase1_hash(const IkePhaseContext* p1, bool initiator, uint8_t* out) {
    const IkeKeyMaterial& k = p1->keys;
    if (k.prf_len == 0) return -1;
    const IkeBytes sa = sa_body(p1->first_packet);
    if (sa.first == nullptr) {
        if (qx_verbose) qx_debug_log(0, 0, "hash_%s_phase1: no SA payload in the first packet", initiator ? "I" : "R");
        return -1;
    }
    // The public values are hashed at the group's full length, so leading zero bytes count and
    // must be present in the buffers.
    const size_t pub = static_cast<size_t>(ike_dh_len(p1->dh_group));
    const IkeBytes gi{p1->init_pub, pub}, gr{p1->resp_pub, pub}, ci{p1->icookie, 8}, cr{p1->rcookie, 8};
    if (initiator) return ike_prf(p1->hash_row, k.skeyid, k.prf_len, {gi, gr, ci, cr, sa, id_body(p1->id_i)}, out);
    return ike_prf(p1->hash_row, k.skeyid, k.prf_len, {gr, gi, cr, ci, sa, id_body(p1->id_r)}, out);
}

// Folding zero into -1 keeps it out of the division and remainder in encryptMessage and
// decryptMessage.
int block_of(const IkePhaseContext* p1) {
    const int bs = qxskipcrypt_blocksize(p1->enc_row);
    return bs > 0 ? bs : -1;
}

// Direction 0 encrypts and 1 decrypts, in place. The length must be at least 8, since the last 8
// bytes are read before the cipher runs.
int run_cipher(const IkePhaseContext* p1, int direction, uint8_t iv[8], uint8_t* data, int length) {
    const int row = p1->enc_row;
    // enc_key_len was fixed when the keys were derived. If the row has since changed to one with a
    // longer key, it is refused rather than run on bytes that were never derived.
    if (!qxskipcrypt_allowed(row) || p1->keys.enc_key_len < qxskipcrypt_keylen(row)) return -1;
    std::vector<uint8_t> ctx(static_cast<size_t>(qxskipcrypt_algs[row].ctx_size) + 8);
    qxskipcrypt_setkey(p1->keys.enc_key, row, ctx.data());
    uint8_t last[8];
    std::memcpy(last, data + length - 8, 8);  // the last cipher block when decrypting
    const int rc = qxskipcrypt_crypt(row, ctx.data(), direction, iv, data, length, nullptr, nullptr);
    // The context holds the key schedule, so it is wiped before the result is looked at, on
    // failure too.
    OPENSSL_cleanse(ctx.data(), ctx.size());
    if (rc != 1) return -1;
    // Whatever the row does with its IV buffer, the chain goes on from the
    // last cipher block.
    std::memcpy(iv, direction == 0 ? data + length - 8 : last, 8);
    return 0;
}

}  // namespace

int ike_dh_len(int group) { return group == 1 ? 96 : 128; }

int ike_shared_secret(const QxSet* own, const QxSet* peer, int group, IkeKeyMaterial* keys) {
    const int len = ike_dh_len(group);
    // The secret must have exactly the group's length. On failure gxy_len becomes 0, so an earlier
    // secret no longer counts as present.
    if (own == nullptr || peer == nullptr || dhkey_shared_secret(own, peer, keys->gxy, sizeof keys->gxy) != len) {
        keys->gxy_len = 0;
        return -1;
    }
    reverse_bytes(keys->gxy, static_cast<size_t>(len));
    keys->gxy_len = len;
    return 0;
}

int ike_prf(int row, const uint8_t* key, size_t key_len, std::initializer_list<IkeBytes> parts, uint8_t* out) {
    if (!is_hash_row(row)) return -1;
    qxskipmac_ctx* ctx = qxskipmac_hmac_init(row, key, key_len);
    if (ctx == nullptr) return -1;
    // Empty parts are skipped, so a part may be a null pointer with length 0.
    for (const IkeBytes& p : parts)
        if (p.second > 0) qxskipmac_update(row, ctx, p.first, p.second);
    // The key is needed again for the outer HMAC pass, so it must stay unchanged until this call.
    qxskipmac_hmac_final(row, out, ctx, key, key_len);
    return qxskipmac_digest_len(row);
}

int compute_keys(IkePhaseContext* p1) {
    IkeKeyMaterial& k = p1->keys;
    // Cleared first, so that a failed rerun leaves the hash functions refusing to work instead of
    // using old keys.
    k.prf_len = 0;
    const int row = p1->hash_row;
    if (!is_hash_row(row)) {
        qx_error_log(0, 0, "compute_keys: no negotiated hash");
        return -1;
    }
    const int len = ike_dh_len(p1->dh_group);
    if (ike_shared_secret(p1->dh_own, p1->dh_peer, p1->dh_group, &k) < 0) {
        qx_error_log(0, 0, "Cannot get Diffie-Hellman shared key");
        return -1;
    }
    const IkeBytes gxy{k.gxy, static_cast<size_t>(len)};
    const IkeBytes ni{p1->init_nonce.data, p1->init_nonce.length}, nr{p1->resp_nonce.data, p1->resp_nonce.length};
    const IkeBytes ci{p1->icookie, 8}, cr{p1->rcookie, 8};
    int n;
    // The method decides what keys SKEYID: with a pre-shared key the secret is the key and the
    // nonces are the data; with signatures and hybrid the joined nonces are the key and g^xy is
    // the data.
    switch (p1->auth_method) {
    case AUTH_PRESHARED:
        n = ike_prf(row, reinterpret_cast<const uint8_t*>(p1->preshared.data()), p1->preshared.size(), {ni, nr},
                    k.skeyid);
        break;
    case 2:
    case AUTH_RSA_SIG:
    case AUTH_HYBRID_INIT_RSA: {
        std::vector<uint8_t> nonces(ni.first, ni.first + ni.second);
        nonces.insert(nonces.end(), nr.first, nr.first + nr.second);
        n = ike_prf(row, nonces.data(), nonces.size(), {gxy}, k.skeyid);
        break;
    }
    default:
        qx_error_log(0, 0, "compute_keys: unsupported auth. method");
        return -1;
    }
    const size_t h = static_cast<size_t>(n);
    const uint8_t zero = 0, one = 1, two = 2;
    // The order is fixed: SKEYID_d feeds SKEYID_a, which feeds SKEYID_e. The closing byte 0, 1 or
    // 2 differs for each.
    ike_prf(row, k.skeyid, h, {gxy, ci, cr, {&zero, 1}}, k.skeyid_d);
    ike_prf(row, k.skeyid, h, {{k.skeyid_d, h}, gxy, ci, cr, {&one, 1}}, k.skeyid_a);
    ike_prf(row, k.skeyid, h, {{k.skeyid_a, h}, gxy, ci, cr, {&two, 1}}, k.skeyid_e);
    k.prf_len = n;

    // The cipher key: SKEYID_e itself when long enough, else its expansion.
    const int key_len = qxskipcrypt_allowed(p1->enc_row) ? qxskipcrypt_keylen(p1->enc_row) : 0;
    // A cipher row that is not allowed gives 0: the hashes still work, but run_cipher refuses the
    // row later.
    k.enc_key_len = key_len;
    if (key_len <= n) {
        std::memcpy(k.enc_key, k.skeyid_e, static_cast<size_t>(key_len));
    } else {
        uint8_t block[20];
        ike_prf(row, k.skeyid_e, h, {{&zero, 1}}, block);
        // Each block is the prf of the block before it. A 24-byte key with a 16-byte digest takes
        // 16 bytes from the first block and 8 from the second.
        for (int filled = 0;;) {
            const int take = key_len - filled < n ? key_len - filled : n;
            std::memcpy(k.enc_key + filled, block, static_cast<size_t>(take));
            filled += take;
            if (filled >= key_len) break;
            uint8_t prev[20];
            std::memcpy(prev, block, h);
            ike_prf(row, k.skeyid_e, h, {{prev, h}}, block);
            OPENSSL_cleanse(prev, sizeof prev);
        }
        OPENSSL_cleanse(block, sizeof block);
    }

    // Phase-1 IV: hash(g^xi | g^xr).
    void* d = qxskipmac_digest_init(row);
    // The initiator's value goes first on both sides; otherwise the peers would start from
    // different IVs.
    qxskipmac_digest_update(row, d, p1->init_pub, static_cast<size_t>(len));
    qxskipmac_digest_update(row, d, p1->resp_pub, static_cast<size_t>(len));
    uint8_t digest[20];
    qxskipmac_digest_final(row, d, digest);
    std::memcpy(p1->iv, digest, 8);
    return 0;
}

int hash_I_phase1(const IkePhaseContext* p1, uint8_t* out) { return phase1_hash(p1, true, out); }
int hash_R_phase1(const IkePhaseContext* p1, uint8_t* out) { return phase1_hash(p1, false, out); }

// p1->iv is only read, so each phase-2 exchange starts from the same base and its message id alone
// sets it apart.
int computeIV(const IkePhaseContext* p1, uint32_t msgid, uint8_t iv[8]) {
    const int row = p1->hash_row;
    void* d = is_hash_row(row) ? qxskipmac_digest_init(row) : nullptr;
    if (d == nullptr) return -1;
    const uint8_t id[4] = {static_cast<uint8_t>(msgid >> 24), static_cast<uint8_t>(msgid >> 16),
                           static_cast<uint8_t>(msgid >> 8), static_cast<uint8_t>(msgid)};
    qxskipmac_digest_update(row, d, p1->iv, 8);
    qxskipmac_digest_update(row, d, id, 4);
    uint8_t digest[20];
    qxskipmac_digest_final(row, d, digest);
    std::memcpy(iv, digest, 8);
    return 0;
}

// The message id is hashed as big-endian bytes, as in computeIV: 0x01020304 goes in as 01 02 03
// 04.
int computePhase2Hash(const IkePhaseContext* p1, uint32_t msgid, const uint8_t* data, size_t data_len,
                      const uint8_t* payloads, size_t payloads_len, uint8_t* out) {
    const IkeKeyMaterial& k = p1->keys;
    if (k.prf_len == 0) return -1;
    const uint8_t id[4] = {static_cast<uint8_t>(msgid >> 24), static_cast<uint8_t>(msgid >> 16),
                           static_cast<uint8_t>(msgid >> 8), static_cast<uint8_t>(msgid)};
    return ike_prf(p1->hash_row, k.skeyid_a, static_cast<size_t>(k.prf_len),
                   {{id, 4}, {data, data_len}, {payloads, payloads_len}}, out);
}

int encryptMessage(const IkePhaseContext* p1, uint8_t iv[8], uint8_t* data, int length, int room) {
    const int bs = block_of(p1);
    if (bs < 0 || length < 0) return -1;
    // A whole block is added when the length already fits. With 8-byte blocks, 20 becomes 24 with
    // a last byte of 3, and 24 becomes 32 with a last byte of 7.
    const int padded = (length / bs + 1) * bs;
    if (padded > room) {
        if (qx_verbose) qx_debug_log(0, 0, "encryptMessage: no room for %d bytes (%d)", padded, room);
        return -1;
    }
    std::memset(data + length, 0, static_cast<size_t>(padded - length));
    data[padded - 1] = static_cast<uint8_t>(padded - length - 1);
    return run_cipher(p1, 0, iv, data, padded) == 0 ? padded : -1;
}

int decryptMessage(const IkePhaseContext* p1, uint8_t iv[8], uint8_t* data, int length) {
    const int bs = block_of(p1);
    if (bs < 0 || length <= 0 || length % bs != 0) {
        qx_error_log(0, 0, "decryptMessage: illegal length (%d)", length);
        return -1;
    }
    // The padding is neither checked nor removed, so the caller must find the end of the content
    // from the lengths inside the message.
    return run_cipher(p1, 1, iv, data, length);
}

int verifyMessage(int method, const uint8_t* received, size_t received_len, const uint8_t* computed,
                  size_t computed_len, RsaKey* peer_key) {
    switch (method) {
    case AUTH_PRESHARED:
    case AUTH_HYBRID_INIT_RSA:
        // Two empty hashes would compare as equal, hence the test for a zero length. The lengths
        // must match before CRYPTO_memcmp reads both buffers.
        if (received_len != computed_len || computed_len == 0 || CRYPTO_memcmp(received, computed, computed_len) != 0) {
            qx_error_log(0, 0, "verifyMessage: %s authentication failure",
                         method == AUTH_PRESHARED ? "Pre-shared secret" : "Hybrid");
            return -1;
        }
        return 0;
    case 2:
        qx_error_log(0, 0, "verifyMessage: DSS not supported");
        return -1;
    case AUTH_RSA_SIG: {
        // This text is logged when the key is null or bad, as VerifyStr is then not called to
        // replace it.
        char error[128] = "no peer key";
        if (peer_key == nullptr || peer_key->IsBad() ||
            peer_key->VerifyStr(computed, computed_len, received, received_len, error, sizeof error) != 0) {
            qx_error_log(0, 0, "verifyMessage: RSA signature: %s", error);
            return -1;
        }
        return 0;
    }
    default:
        qx_error_log(0, 0, "verifyMessage: unknown authentication method");
        return -1;
    }
}

int ike_verify_method(const IkePhaseContext* p1) {
    // A hybrid responder keeps its own method, for which verifyMessage compares hashes.
    if (p1->auth_method == AUTH_HYBRID_INIT_RSA && p1->initiator) return AUTH_RSA_SIG;
    return p1->auth_method;
}

int GetDHPrivExpLen(int group) {
    const int bits = group == 1 ? 128 : group == 2 ? 300 : 0;
    if (qx_verbose) {
        if (bits == 0)
            qx_debug_log(0, 0, "GetDHPrivExpLen: Unsupported group (%d)", group);
        else
            qx_debug_log(0, 0, "\n\nGetDHPrivExpLen:\tDH Exponent length is (%d)\n\n", bits);
    }
    return bits;
}

int extract_group(const IsakmpTransform* t) {
    // The cap keeps a larger attr_count from carrying the loop beyond ten entries.
    const uint32_t n = t->attr_count < 10 ? t->attr_count : 10;
    for (uint32_t i = 0; i < n; ++i)
        if (ntohs(t->attrs[i].type) == 4) return static_cast<int>(isakmp_attr_number(t->attrs[i]));
    if (qx_verbose) qx_debug_log(0, 0, "extract_group: transform don't consist a group desc attribute");
    return 0;
}

// The bytes 0e 10 give 3600. A result of 0 is ambiguous: it also stands for an empty or too long
// input.
long bytes2int(const uint8_t* bytes, int length) {
    if (length > 4) {
        if (qx_verbose) qx_debug_log(0, 0, "bytes2int: out of range(%d)", length);
        return 0;
    }
    long v = 0;
    for (int i = 0; i < length; ++i) v = (v << 8) | bytes[i];
    return v;
}

const char* qxisakmp_auth_method_name(int method) {
    switch (method) {
    case 1: return "Pre-shared secret";
    case 2: return "DSS Signature";
    case 3: return "RSA Signature";
    case 4: return "RSA Encryption";
    // The hybrid method ends here too, so callers must test for null before printing the name.
    default: return nullptr;
    }
}

int check_rsa_or_hybrid(const IkePhaseContext* p1) {
    // Method 2 is left out, although compute_keys derives its SKEYID in the same way.
    return p1->auth_method == AUTH_RSA_SIG || p1->auth_method == AUTH_HYBRID_INIT_RSA ? 1 : 0;
}

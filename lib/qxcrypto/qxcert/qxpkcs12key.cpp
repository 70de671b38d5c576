// PKCS#12 key derivation and the password-based cipher table.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <new>

#include "lib/qxcrypto/qxcert/qxasnpkcs12.h"
#include "lib/qxcrypto/qxcert/qxasnvalue.h"
#include "lib/qxcrypto/qxcert/qxpkcs12.h"
#include "lib/qxcrypto/qxcert/qxwiped.h"
#include "lib/qxcrypto/qxkey/qxcryptutil.h"
#include "lib/qxcrypto/qxmd/qxmdtab.h"
#include "lib/qxu/qxprint.h"

namespace {

using Wiped = QxWiped;

constexpr int kSha1 = 2;
constexpr int kSha512 = 6;
constexpr int kMaxBlock = 1024;
constexpr int kMaxDigest = 64;

// The SHA-2 digests past the table's own three (codes 3 to 6).
const EVP_MD* sha2_of(int hash) {
    switch (hash) {
        case 3: return EVP_sha224();
        case 4: return EVP_sha256();
        case 5: return EVP_sha384();
        case 6: return EVP_sha512();
        default: return nullptr;
    }
}

int digest_length(int hash) {
    if (hash < kSha1) return 16;
    if (hash == kSha1) return 20;
    return EVP_MD_get_size(sha2_of(hash));
}

// One digest of data into out (kMaxDigest bytes of room): its length, or -1.
int digest(int hash, const uint8_t* data, size_t length, uint8_t* out) {
    if (hash <= kSha1) return qxmd_compute(data, length, out, kMaxDigest, hash);
    unsigned n = 0;
    return EVP_Digest(data, length, out, &n, sha2_of(hash), nullptr) == 1 ? static_cast<int>(n) : -1;
}

using Cipher = int (*)(uint8_t*, int, const uint8_t*, int, const uint8_t*, int);

struct PbeRow {
    AsnOid oid;
    int key_length;
    int iv_length;
    Cipher cipher;
};

AsnOid pbe_oid(long last) { return asn_make_oid({1, 2, 840, 113549, 1, 12, 1, last}); }

const PbeRow* pbe_row(const AsnOid& algorithm) {
    static const PbeRow rows[] = {
        {pbe_oid(6), 5, 8, qxPKCS12rc2},       // pbeWithSHAAnd40BitRC2-CBC
        {pbe_oid(5), 16, 8, qxPKCS12rc2},      // pbeWithSHAAnd128BitRC2-CBC
        {pbe_oid(3), 24, 8, qxPKCS12_3k3DES},  // pbeWithSHAAnd3-KeyTripleDES-CBC
        {pbe_oid(1), 16, 0, qxPKCS12rc4},      // pbeWithSHAAnd128BitRC4
        {pbe_oid(2), 5, 0, qxPKCS12rc4},       // pbeWithSHAAnd40BitRC4
        {pbe_oid(4), 16, 8, qxPKCS12_2k3DES},  // pbeWithSHAAnd2-KeyTripleDES-CBC
    };
    for (const PbeRow& r : rows)
        if (r.oid == algorithm) return &r;
    return nullptr;
}

// I = I + B + 1 over one v-byte block, big-endian, carry out dropped.
void add_block(uint8_t* block, const uint8_t* b, int v) {
    unsigned carry = 1;
    for (int k = v - 1; k >= 0; --k) {
        carry += static_cast<unsigned>(block[k]) + b[k];
        block[k] = static_cast<uint8_t>(carry);
        carry >>= 8;
    }
}

// The salt or password repeated to a whole number of v-byte blocks.
void fill_blocks(uint8_t* out, size_t size, const uint8_t* src, size_t n) {
    for (size_t i = 0; i < size; ++i) out[i] = src[i % n];
}

int genkey(int hash, int v, int id, const uint8_t* salt, int salt_length, const uint8_t* password,
           int password_length, int iterations, uint8_t* out, int n) {
    const int u = digest_length(hash);
    // Whole blocks of each: an empty salt or password adds nothing (a salt
    // longer than v keeps all its blocks).
    const size_t vs = static_cast<size_t>(v);
    const size_t s_len = vs * ((static_cast<size_t>(salt_length) + vs - 1) / vs);
    const size_t p_len = vs * ((static_cast<size_t>(password_length) + vs - 1) / vs);
    // D followed by I = S || P, hashed as one.
    Wiped di(vs + s_len + p_len);
    std::memset(di.data(), id & 0xFF, vs);
    uint8_t* i_blocks = di.data() + vs;
    fill_blocks(i_blocks, s_len, salt, static_cast<size_t>(salt_length));
    fill_blocks(i_blocks + s_len, p_len, password, static_cast<size_t>(password_length));
    Wiped a(kMaxDigest);
    Wiped b(vs);
    for (int done = 0;;) {
        if (digest(hash, di.data(), di.bytes.size(), a.data()) != u) {
            qx_error_log(0, 0, "qx_md_hashbuf() returned an error");
            return -1;
        }
        for (int r = 1; r < iterations; ++r) {
            if (digest(hash, a.data(), static_cast<size_t>(u), a.data()) != u) {
                qx_error_log(0, 0, "qx_md_hashbuf() returned an error");
                return -1;
            }
        }
        const int take = n - done < u ? n - done : u;
        std::memcpy(out + done, a.data(), static_cast<size_t>(take));
        done += take;
        if (done >= n) return 0;
        fill_blocks(b.data(), vs, a.data(), static_cast<size_t>(u));
        for (size_t j = 0; j < s_len + p_len; j += vs) add_block(i_blocks + j, b.data(), v);
    }
}

// The iteration count of a file, or -1 when it is not one the reader runs.
int bounded_iterations(const AsnInt& count) {
    if (count.IsLong()) return -1;
    const int32_t c = count.Value();
    return c >= 1 && c <= qxPKCS12_iteration_limit(0) ? c : -1;
}

}  // namespace

int qxPKCS12_iteration_limit(int value) {
    static std::atomic<int> limit{1000000};
    if (value > 0) limit.store(value);
    return limit.load();
}

int qxPKCS12_genkey(int hash, int v, int id, const uint8_t* salt, int salt_length, const uint8_t* password,
                    int password_length, int iterations, uint8_t* out, int n) {
    if (hash < 0 || hash > kSha512 || v < 1 || v > kMaxBlock || salt_length < 0 || password_length < 0 ||
        (salt_length > 0 && !salt) || (password_length > 0 && !password) || iterations < 1 || n < 0 ||
        (n > 0 && !out))
        return -1;
    if (n == 0) return 0;
    try {
        return genkey(hash, v, id, salt, salt_length, password, password_length, iterations, out, n);
    } catch (const std::bad_alloc&) {
        qx_error_log(0, 0, "qxPKCS12_genkey: couldn't allocate memory");
        return -1;
    }
}

int qxPKCS12crypt(const AsnOid& algorithm, const AsnAny& parameters, const uint8_t* password,
                  int password_length, int direction, const uint8_t* data, int length, std::vector<uint8_t>& out) {
    const PbeRow* row = pbe_row(algorithm);
    if (!row || !data || length < 0) return -1;
    qxASN_PKCS12PbeParams params;
    const auto* raw = parameters.value && std::strcmp(parameters.value->TypeName(), "AsnRawAny") == 0
                          ? static_cast<const AsnRawAny*>(parameters.value.get())
                          : nullptr;
    if (!raw || !asn1_der_decode_value(params, raw->bytes.data(), raw->bytes.size())) {
        if (qx_verbose) qx_debug_log(0, 0, "qxPKCS12crypt: parameters are not PBE");
        return -1;
    }
    const int iterations = bounded_iterations(params.iterations);
    if (iterations < 0) {
        if (qx_verbose) qx_debug_log(0, 0, "qxPKCS12crypt: iteration count out of range");
        return -1;
    }
    if (qx_verbose) {
        qx_debug_log(0, 0, "qxPKCS12crypt: %d iterations, salt:", iterations);
        qx_hex_dump(params.salt.data(), static_cast<int>(params.salt.length()));
    }
    const bool decrypt = direction != 0;
    if (row->iv_length && decrypt && length % row->iv_length) {
        if (qx_verbose) qx_debug_log(0, 0, "qxPKCS12crypt: wrong len %d", length);
        return -1;
    }
    const int salt_length = static_cast<int>(params.salt.length());
    try {
        Wiped iv(8);
        Wiped key(24);
        if ((row->iv_length && qxPKCS12_genkey(kSha1, 64, 2, params.salt.data(), salt_length, password,
                                               password_length, iterations, iv.data(), row->iv_length) < 0) ||
            qxPKCS12_genkey(kSha1, 64, 1, params.salt.data(), salt_length, password, password_length, iterations,
                            key.data(), row->key_length) < 0)
            return -1;
        // Encryption pads the block ciphers to whole blocks (PKCS#5), as
        // their decrypting side takes the padding off; RC4 has none.
        const int pad = decrypt || !row->iv_length ? 0 : 8 - length % 8;
        Wiped work(static_cast<size_t>(length) + static_cast<size_t>(pad));
        if (length) std::memcpy(work.data(), data, static_cast<size_t>(length));
        std::memset(work.data() + length, pad, static_cast<size_t>(pad));
        const int n = row->cipher(work.data(), length + pad, key.data(), row->key_length,
                                  row->iv_length ? iv.data() : nullptr, decrypt ? 1 : 0);
        if (n < 0) return -1;
        out.assign(work.bytes.begin(), work.bytes.begin() + n);
        return n;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

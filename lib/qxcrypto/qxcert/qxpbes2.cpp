// PBES2 decryption: PBKDF2 with an HMAC of the SHA family, then a CBC block
// cipher, as newer tools write the safes and shrouded keys of a PKCS#12 file.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <new>

#include "lib/qxcrypto/qxcert/qxasnpkcs12.h"
#include "lib/qxcrypto/qxcert/qxasnvalue.h"
#include "lib/qxcrypto/qxcert/qxpkcs12.h"
#include "lib/qxcrypto/qxcert/qxwiped.h"
#include "lib/qxu/qxprint.h"

namespace {

struct PrfRow {
    AsnOid oid;
    const EVP_MD* (*md)();
};

struct CipherRow {
    AsnOid oid;
    const EVP_CIPHER* (*cipher)();
};

const EVP_MD* prf_of(const qxASN_PBKDF2Params& params) {
    static const PrfRow rows[] = {
        {asn_make_oid({1, 2, 840, 113549, 2, 7}), EVP_sha1},     // hmacWithSHA1
        {asn_make_oid({1, 2, 840, 113549, 2, 8}), EVP_sha224},   // hmacWithSHA224
        {asn_make_oid({1, 2, 840, 113549, 2, 9}), EVP_sha256},   // hmacWithSHA256
        {asn_make_oid({1, 2, 840, 113549, 2, 10}), EVP_sha384},  // hmacWithSHA384
        {asn_make_oid({1, 2, 840, 113549, 2, 11}), EVP_sha512},  // hmacWithSHA512
    };
    if (!params.prf_present) return EVP_sha1();
    for (const PrfRow& r : rows)
        if (r.oid == params.prf.algorithm) return r.md();
    return nullptr;
}

const EVP_CIPHER* cipher_of(const AsnOid& algorithm) {
    static const CipherRow rows[] = {
        {asn_make_oid({2, 16, 840, 1, 101, 3, 4, 1, 2}), EVP_aes_128_cbc},
        {asn_make_oid({2, 16, 840, 1, 101, 3, 4, 1, 22}), EVP_aes_192_cbc},
        {asn_make_oid({2, 16, 840, 1, 101, 3, 4, 1, 42}), EVP_aes_256_cbc},
        {asn_make_oid({1, 2, 840, 113549, 3, 7}), EVP_des_ede3_cbc},
    };
    for (const CipherRow& r : rows)
        if (r.oid == algorithm) return r.cipher();
    return nullptr;
}

// The raw element of an open value, or null.
const AsnRawAny* raw_of(const AsnAny& value) {
    return value.value && std::strcmp(value.value->TypeName(), "AsnRawAny") == 0
               ? static_cast<const AsnRawAny*>(value.value.get())
               : nullptr;
}

template <class T>
bool decode_raw(const AsnAny& value, T& out) {
    const AsnRawAny* raw = raw_of(value);
    return raw && asn1_der_decode_value(out, raw->bytes.data(), raw->bytes.size());
}

int refuse(const char* why) {
    if (qx_verbose) qx_debug_log(0, 0, "qxPBES2_decrypt: %s", why);
    return -1;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

int qxPBES2_decrypt(const AsnAny& parameters, const uint8_t* password, int password_length, const uint8_t* data,
                    int length, std::vector<uint8_t>& out) {
    if (!data || length <= 0 || password_length < 0 || (password_length > 0 && !password)) return -1;
    qxASN_PBES2Params params;
    if (!decode_raw(parameters, params)) return refuse("parameters are not PBES2 parameters");
    if (!(params.keyDerivationFunc.algorithm == qxASN_pbkdf2())) return refuse("key derivation is not PBKDF2");
    qxASN_PBKDF2Params kdf;
    if (!decode_raw(params.keyDerivationFunc.parameters, kdf)) return refuse("PBKDF2 parameters do not decode");
    const EVP_MD* md = prf_of(kdf);
    if (!md) return refuse("unknown PBKDF2 pseudo-random function");
    const EVP_CIPHER* cipher = cipher_of(params.encryptionScheme.algorithm);
    if (!cipher) return refuse("unknown encryption scheme");
    if (kdf.iterationCount.IsLong() || kdf.iterationCount.Value() < 1 ||
        kdf.iterationCount.Value() > qxPKCS12_iteration_limit(0))
        return refuse("iteration count out of range");
    const int key_length = EVP_CIPHER_get_key_length(cipher);
    if (kdf.keyLength_present && (kdf.keyLength.IsLong() || kdf.keyLength.Value() != key_length))
        return refuse("key length does not fit the cipher");
    AsnOcts iv;
    if (!decode_raw(params.encryptionScheme.parameters, iv) ||
        static_cast<int>(iv.length()) != EVP_CIPHER_get_iv_length(cipher))
        return refuse("initialisation vector missing or of the wrong length");
    const int block = EVP_CIPHER_get_block_size(cipher);
    if (length % block) return refuse("ciphertext not a whole number of blocks");
    if (kdf.salt.length() > INT32_MAX) return refuse("salt too long");
    try {
        QxWiped key(static_cast<size_t>(key_length));
        if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password), password_length, kdf.salt.data(),
                              static_cast<int>(kdf.salt.length()), kdf.iterationCount.Value(), md, key_length,
                              key.bytes.data()) != 1)
            return refuse("key derivation failed");
        std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
        QxWiped plain(static_cast<size_t>(length) + static_cast<size_t>(block));
        int n = 0;
        int last = 0;
        if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.bytes.data(), iv.data()) != 1 ||
            EVP_DecryptUpdate(ctx.get(), plain.bytes.data(), &n, data, length) != 1 ||
            EVP_DecryptFinal_ex(ctx.get(), plain.bytes.data() + n, &last) != 1)
            return refuse("decryption failed (wrong password or damaged data)");
        out.assign(plain.bytes.begin(), plain.bytes.begin() + n + last);
        return n + last;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

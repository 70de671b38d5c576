// Reference values computed with OpenSSL: HMAC, digests and CBC without
// padding of its own, for the hash rows (0 MD5, 1 SHA1) and crypt rows
// (0 3DES, 3 DES) of the key derivation.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "tests/qxisakmp/ike_fixture.h"

inline constexpr int kMd5 = 0, kSha1 = 1;      // hash rows
inline constexpr int k3des = 0, kDes = 3;      // crypt rows

inline const EVP_MD* md_of(int row) { return row == kMd5 ? EVP_md5() : EVP_sha1(); }

inline Bytes hmac(int row, const Bytes& key, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    HMAC(md_of(row), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
    out.resize(n);
    return out;
}

inline Bytes digest(int row, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md_of(row), nullptr);
    out.resize(n);
    return out;
}

// CBC with OpenSSL, no padding of its own. Single DES runs as EDE3 with
// three equal keys.
inline Bytes evp_cbc(int crypt_row, const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt) {
    Bytes k = key;
    if (crypt_row == kDes) k = cat({key, key, key});
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, EVP_des_ede3_cbc(), nullptr, k.data(), iv.data(), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(c, 0);
    Bytes out(data.size() + 16);
    int n = 0, m = 0;
    EVP_CipherUpdate(c, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}


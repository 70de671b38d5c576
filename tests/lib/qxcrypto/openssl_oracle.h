// OpenSSL as an independent oracle for the tests: the default provider's
// triple DES and digests, and the legacy provider's single algorithms in a
// private library context when that provider can be loaded.
#pragma once

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

// A library context with the legacy provider, or none when it cannot be
// loaded on this machine (tests that need it skip).
inline OSSL_LIB_CTX* legacy_libctx() {
    struct Holder {
        OSSL_LIB_CTX* ctx = nullptr;
        OSSL_PROVIDER* legacy = nullptr;
        OSSL_PROVIDER* deflt = nullptr;
        Holder() {
            ctx = OSSL_LIB_CTX_new();
            if (!ctx) return;
            legacy = OSSL_PROVIDER_load(ctx, "legacy");
            deflt = OSSL_PROVIDER_load(ctx, "default");
            if (!legacy || !deflt) release();
        }
        ~Holder() { release(); }
        void release() {
            if (legacy) OSSL_PROVIDER_unload(legacy);
            if (deflt) OSSL_PROVIDER_unload(deflt);
            OSSL_LIB_CTX_free(ctx);
            legacy = deflt = nullptr;
            ctx = nullptr;
        }
    };
    static Holder holder;
    return holder.ctx;
}

// Runs a cipher with no padding over the data; empty on any failure. For
// RC2, rc2_bits > 0 sets the effective key bits.
inline std::vector<uint8_t> openssl_cipher(OSSL_LIB_CTX* libctx, const char* name, bool encrypt,
                                           const std::vector<uint8_t>& key,
                                           const std::vector<uint8_t>& iv,
                                           const std::vector<uint8_t>& data, int rc2_bits = 0) {
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(EVP_CIPHER_fetch(libctx, name, nullptr),
                                                                   EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    if (!cipher || !ctx) return {};
    if (!EVP_CipherInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, encrypt, nullptr)) return {};
    if (!EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size()))) return {};
    if (rc2_bits > 0 && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_SET_RC2_KEY_BITS, rc2_bits, nullptr) <= 0)
        return {};
    if (!EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt,
                            nullptr))
        return {};
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    std::vector<uint8_t> out(data.size() + 16);
    int n = 0, m = 0;
    if (!EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size()))) return {};
    if (!EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m)) return {};
    out.resize(static_cast<size_t>(n + m));
    return out;
}

inline std::vector<uint8_t> openssl_digest(OSSL_LIB_CTX* libctx, const char* name,
                                           const std::vector<uint8_t>& data) {
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(libctx, name, nullptr), EVP_MD_free);
    if (!md) return {};
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (!EVP_Digest(data.data(), data.size(), out.data(), &n, md.get(), nullptr)) return {};
    out.resize(n);
    return out;
}

inline std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Bulk throughput of our ciphers and digests next to the same operations
// through OpenSSL's EVP interface, on 16 KB buffers. The single-DES, CAST,
// RC2 and RC4 ciphers and MD4 live in OpenSSL's legacy provider, which is loaded
// beside the default one. QXZ1 exists only here.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/qxcrypto/qxenc/qxcast.h"
#include "lib/qxcrypto/qxenc/qxdes.h"
#include "lib/qxcrypto/qxenc/qxrc2.h"
#include "lib/qxcrypto/qxenc/qxrc4.h"
#include "lib/qxcrypto/qxenc/qxz1.h"
#include "lib/qxcrypto/qxmd/qxmd5.h"
#include "lib/qxcrypto/qxmd/qxmdbit.h"
#include "lib/qxcrypto/qxmd/qxsha1.h"

namespace {

constexpr int kBuffer = 16 * 1024;

const uint8_t kKey[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98,
                          0x76, 0x54, 0x32, 0x10, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67};
const uint8_t kIv[8] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xcd, 0xef};

std::vector<uint8_t> make_buffer() {
    std::vector<uint8_t> buf(kBuffer);
    for (int i = 0; i < kBuffer; ++i) buf[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 131 + 7);
    return buf;
}

void load_providers() {
    static const bool loaded = [] {
        // Loading any provider explicitly stops the default one from loading
        // on its own, so both are named.
        if (!OSSL_PROVIDER_load(nullptr, "legacy") || !OSSL_PROVIDER_load(nullptr, "default")) {
            std::fprintf(stderr, "crypto_bench: cannot load OpenSSL's legacy and default providers\n");
            std::exit(1);
        }
        return true;
    }();
    (void)loaded;
}

// Table-style block cipher routines: (direction, key, IV, data, length, -, -).
using TableCrypt = int (*)(int, void*, uint8_t*, uint8_t*, int, void*, void*);

template <typename Ctx>
void run_table_cipher(benchmark::State& state, TableCrypt crypt, Ctx& ctx) {
    const int direction = static_cast<int>(state.range(0));
    std::vector<uint8_t> buf = make_buffer();
    uint8_t iv[8];
    std::memcpy(iv, kIv, 8);
    for (auto _ : state) {
        crypt(direction, &ctx, iv, buf.data(), kBuffer, nullptr, nullptr);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBuffer);
}

void BM_Ours_DES_CBC(benchmark::State& state) {
    qxdes_ctx ks;
    qxdes_setkey(kKey, &ks);
    run_table_cipher(state, qxskip_des, ks);
}

void BM_Ours_3DES_CBC(benchmark::State& state) {
    qx3des_ctx ks;
    qx3des_setkey(kKey, &ks);
    run_table_cipher(state, qx3des_crypt, ks);
}

// Counter-mode output, as the random generator makes it.
void BM_Ours_3DES_ECB(benchmark::State& state) {
    qx3des_ctx ks;
    qx3des_setkey(kKey, &ks);
    std::vector<uint8_t> buf = make_buffer();
    for (auto _ : state) {
        qx3des_ecb(buf.data(), kBuffer, &ks);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBuffer);
}

void BM_Ours_CAST_CBC(benchmark::State& state) {
    qxcast_ctx ks;
    qxcast_setkey(kKey, &ks);
    run_table_cipher(state, qxcast_crypt, ks);
}

void BM_Ours_RC2_CBC(benchmark::State& state) {
    qxrc2_ctx ks;
    qxrc2_expand(&ks, kKey, 16, 128);
    run_table_cipher(state, qxskip_rc2, ks);
}

void BM_Ours_RC4(benchmark::State& state) {
    qxrc4_ctx ks;
    qxrc4_128_setkey(kKey, &ks);
    std::vector<uint8_t> buf = make_buffer();
    for (auto _ : state) {
        qxrc4_crypt(buf.data(), kBuffer, &ks);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBuffer);
}

void BM_Ours_QXZ1(benchmark::State& state) {
    std::vector<uint8_t> buf = make_buffer();
    for (auto _ : state) {
        qxz1_crypt(0, 0, kKey, 6, kIv, 6, buf.data(), kBuffer);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBuffer);
}

// A whole digest of the buffer per iteration: start, feed, finish.
template <typename Ctx, size_t Out, typename Init, typename Update, typename Final>
void run_digest(benchmark::State& state, Init init, Update update, Final final) {
    const std::vector<uint8_t> buf = make_buffer();
    uint8_t out[Out];
    for (auto _ : state) {
        Ctx ctx;
        init(&ctx);
        update(&ctx, buf.data(), kBuffer);
        final(&ctx, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBuffer);
}

void BM_Ours_MD5(benchmark::State& state) {
    run_digest<qxmd5_ctx, 16>(state, qxmd5_init, qxmd5_update,
                              [](qxmd5_ctx* ctx, uint8_t* out) { qxmd5_final(out, ctx); });
}

// MD4 has only the bit-count interface: whole 512-bit blocks, then the
// (here empty) last block that finishes it.
void BM_Ours_MD4(benchmark::State& state) {
    const std::vector<uint8_t> buf = make_buffer();
    for (auto _ : state) {
        MDstruct md;
        md_init(&md);
        for (size_t at = 0; at < buf.size(); at += 64) MD4_MDupdate(&md, buf.data() + at, 512);
        MD4_MDupdate(&md, buf.data(), 0);
        benchmark::DoNotOptimize(md.buffer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBuffer);
}

void BM_Ours_SHA1(benchmark::State& state) {
    run_digest<qxsha1_ctx, 20>(state, qxsha1_init, qxsha1_update, qxsha1_final);
}

// One cipher context keyed once; every iteration continues the same chain
// or stream, as our routines do with their IV and context.
void run_evp_cipher(benchmark::State& state, const char* name, int key_length) {
    load_providers();
    const int encrypt = state.range(0) == 0 ? 1 : 0;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!cipher || !ctx || !EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt, nullptr) ||
        !EVP_CIPHER_CTX_set_key_length(ctx, key_length) ||
        !EVP_CipherInit_ex2(ctx, nullptr, kKey, kIv, encrypt, nullptr)) {
        state.SkipWithError("OpenSSL cipher unavailable");
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
        return;
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<uint8_t> buf = make_buffer();
    int n = 0;
    for (auto _ : state) {
        EVP_CipherUpdate(ctx, buf.data(), &n, buf.data(), kBuffer);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBuffer);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

void BM_OpenSSL_DES_CBC(benchmark::State& state) { run_evp_cipher(state, "DES-CBC", 8); }
void BM_OpenSSL_3DES_CBC(benchmark::State& state) { run_evp_cipher(state, "DES-EDE3-CBC", 24); }
void BM_OpenSSL_CAST_CBC(benchmark::State& state) { run_evp_cipher(state, "CAST5-CBC", 16); }
void BM_OpenSSL_RC2_CBC(benchmark::State& state) { run_evp_cipher(state, "RC2-CBC", 16); }
void BM_OpenSSL_RC4(benchmark::State& state) { run_evp_cipher(state, "RC4", 16); }

void run_evp_digest(benchmark::State& state, const char* name) {
    load_providers();
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!md || !ctx) {
        state.SkipWithError("OpenSSL digest unavailable");
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
        return;
    }
    const std::vector<uint8_t> buf = make_buffer();
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, buf.data(), kBuffer);
        EVP_DigestFinal_ex(ctx, out, &n);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBuffer);
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}

void BM_OpenSSL_MD4(benchmark::State& state) { run_evp_digest(state, "MD4"); }
void BM_OpenSSL_MD5(benchmark::State& state) { run_evp_digest(state, "MD5"); }
void BM_OpenSSL_SHA1(benchmark::State& state) { run_evp_digest(state, "SHA1"); }

// Argument 0 encrypts, 1 decrypts (CBC decryption can overlap blocks).
BENCHMARK(BM_Ours_DES_CBC)->Arg(0)->Arg(1);
BENCHMARK(BM_OpenSSL_DES_CBC)->Arg(0)->Arg(1);
BENCHMARK(BM_Ours_3DES_CBC)->Arg(0)->Arg(1);
BENCHMARK(BM_OpenSSL_3DES_CBC)->Arg(0)->Arg(1);
BENCHMARK(BM_Ours_3DES_ECB);
BENCHMARK(BM_Ours_CAST_CBC)->Arg(0)->Arg(1);
BENCHMARK(BM_OpenSSL_CAST_CBC)->Arg(0)->Arg(1);
BENCHMARK(BM_Ours_RC2_CBC)->Arg(0)->Arg(1);
BENCHMARK(BM_OpenSSL_RC2_CBC)->Arg(0)->Arg(1);
BENCHMARK(BM_Ours_RC4);
BENCHMARK(BM_OpenSSL_RC4)->Arg(0);
BENCHMARK(BM_Ours_MD4);
BENCHMARK(BM_OpenSSL_MD4);
BENCHMARK(BM_Ours_MD5);
BENCHMARK(BM_OpenSSL_MD5);
BENCHMARK(BM_Ours_SHA1);
BENCHMARK(BM_OpenSSL_SHA1);
BENCHMARK(BM_Ours_QXZ1);

}  // namespace

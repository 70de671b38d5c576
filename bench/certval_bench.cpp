// The check of one serial against a 100,000-entry revocation list, and the
// validation of a 3-certificate chain with its lists, beside OpenSSL's
// X509_CRL_get0_by_serial and X509_verify_cert on the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/qxcrypto/qxcert/crl_cache.h"
#include "lib/qxcrypto/qxcert/qxcertclock.h"
#include "lib/qxcrypto/qxcert/qxcrl.h"
#include "lib/qxcrypto/qxcert/validate_api.h"
#include "lib/qxobj/qxobj.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kEntries = 100000;
constexpr int64_t kInstant = 1780315200;  // the chain fixtures' instant

Bytes fixture(const std::string& name) {
    std::ifstream in(std::string(QX_TEST_DATA_DIR) + "/pki/chains/" + name, std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.empty()) {
        std::fprintf(stderr, "certval_bench: missing %s\n", name.c_str());
        std::exit(1);
    }
    return b;
}

// Serial i of the big list: 5 bytes, so both sides compare bytes.
void serial_bytes(int i, uint8_t out[5]) {
    const uint64_t v = 0x0100000000ull + static_cast<uint64_t>(i) * 7919u;
    for (int k = 0; k < 5; ++k) out[k] = static_cast<uint8_t>(v >> (8 * (4 - k)));
}

// A signed list of kEntries serials, made once.
const Bytes& big_list() {
    static const Bytes der = [] {
        EVP_PKEY* key = EVP_RSA_gen(1024);
        X509_CRL* crl = X509_CRL_new();
        X509_CRL_set_version(crl, 1);
        X509_NAME* name = X509_NAME_new();
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Bench CA"), -1,
                                   -1, 0);
        X509_CRL_set_issuer_name(crl, name);
        ASN1_TIME* t = ASN1_TIME_set(nullptr, kInstant - 3600);
        X509_CRL_set1_lastUpdate(crl, t);
        ASN1_TIME_set(t, kInstant + 86400);
        X509_CRL_set1_nextUpdate(crl, t);
        for (int i = 0; i < kEntries; ++i) {
            X509_REVOKED* r = X509_REVOKED_new();
            uint8_t s[5];
            serial_bytes(i, s);
            ASN1_INTEGER* serial = ASN1_INTEGER_new();
            BIGNUM* bn = BN_bin2bn(s, 5, nullptr);
            BN_to_ASN1_INTEGER(bn, serial);
            BN_free(bn);
            X509_REVOKED_set_serialNumber(r, serial);
            X509_REVOKED_set_revocationDate(r, t);
            ASN1_INTEGER_free(serial);
            X509_CRL_add0_revoked(crl, r);
        }
        X509_CRL_sort(crl);
        X509_CRL_sign(crl, key, EVP_sha1());
        unsigned char* out = nullptr;
        const int n = i2d_X509_CRL(crl, &out);
        Bytes b(out, out + n);
        OPENSSL_free(out);
        ASN1_TIME_free(t);
        X509_NAME_free(name);
        X509_CRL_free(crl);
        EVP_PKEY_free(key);
        return b;
    }();
    return der;
}

void BM_OurSerialCheck(benchmark::State& state) {
    const Bytes& der = big_list();
    qxCRL crl(der.data(), static_cast<int32_t>(der.size()));
    if (!crl.valid() || crl.revoked_count() != kEntries) state.SkipWithError("list did not decode");
    std::vector<AsnInt> serials(64);
    for (int i = 0; i < 64; ++i) {
        uint8_t s[5];
        serial_bytes(i * 1543 + (i & 1), s);  // half present, half absent
        serials[static_cast<size_t>(i)].SetBytes(s, 5);
    }
    size_t k = 0;
    for (auto _ : state) benchmark::DoNotOptimize(crl.revoked_at(serials[k++ & 63]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OurSerialCheck);

void BM_OpensslSerialCheck(benchmark::State& state) {
    const Bytes& der = big_list();
    const unsigned char* p = der.data();
    X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
    std::vector<ASN1_INTEGER*> serials(64);
    for (int i = 0; i < 64; ++i) {
        uint8_t s[5];
        serial_bytes(i * 1543 + (i & 1), s);
        BIGNUM* bn = BN_bin2bn(s, 5, nullptr);
        serials[static_cast<size_t>(i)] = BN_to_ASN1_INTEGER(bn, nullptr);
        BN_free(bn);
    }
    X509_REVOKED* r = nullptr;
    X509_CRL_get0_by_serial(crl, &r, serials[0]);  // its first look-up sorts the list
    size_t k = 0;
    for (auto _ : state) benchmark::DoNotOptimize(X509_CRL_get0_by_serial(crl, &r, serials[k++ & 63]));
    state.SetItemsProcessed(state.iterations());
    for (ASN1_INTEGER* s : serials) ASN1_INTEGER_free(s);
    X509_CRL_free(crl);
}
BENCHMARK(BM_OpensslSerialCheck);

int64_t bench_now() { return kInstant; }

// state.range(0) 1: the caches are emptied before each check, so every
// list's signature is checked each time, as OpenSSL does.
void BM_OurChainValidation(benchmark::State& state) {
    const bool cold = state.range(0) != 0;
    qxCert_set_clock(bench_now);
    qxCertList chain, crls;
    for (const char* n : {"leaf.der", "inter.der", "root.der"}) {
        const Bytes b = fixture(n);
        chain.add(new qxCert(b.data(), static_cast<int32_t>(b.size())));
    }
    for (const char* n : {"inter_crl_empty.der", "root_crl.der"}) {
        const Bytes b = fixture(n);
        crls.add(new qxCRL(b.data(), static_cast<int32_t>(b.size())));
    }
    QxSet* ca = qxset_new("bench_ca");
    char text[256];
    for (auto _ : state) {
        if (cold) qxCRLCache_clear();
        int64_t earliest = 0, next = 0;
        int index = 0;
        // The lists come with each check, as the key exchange hands them over.
        if (qxCert_ValCerts(ca, &chain, &crls, &earliest, &next, qxCertGrace(900, 900), text, sizeof text, &index,
                            nullptr, nullptr, 7) != 0)
            state.SkipWithError(text);
    }
    state.SetItemsProcessed(state.iterations());
    qxset_free(ca);
    qxCRLCache_clear();
    qxCert_set_clock(nullptr);
}
BENCHMARK(BM_OurChainValidation)->Arg(0)->Arg(1);

void BM_OpensslChainValidation(benchmark::State& state) {
    auto x509 = [](const char* n) {
        const Bytes b = fixture(n);
        const unsigned char* p = b.data();
        return d2i_X509(nullptr, &p, static_cast<long>(b.size()));
    };
    auto crl = [](const char* n) {
        const Bytes b = fixture(n);
        const unsigned char* p = b.data();
        return d2i_X509_CRL(nullptr, &p, static_cast<long>(b.size()));
    };
    X509* leaf = x509("leaf.der");
    X509* inter = x509("inter.der");
    X509* root = x509("root.der");
    X509_CRL* inter_crl = crl("inter_crl_empty.der");
    X509_CRL* root_crl = crl("root_crl.der");
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root);
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    sk_X509_push(untrusted, inter);
    STACK_OF(X509_CRL)* crls = sk_X509_CRL_new_null();
    sk_X509_CRL_push(crls, inter_crl);
    sk_X509_CRL_push(crls, root_crl);
    for (auto _ : state) {
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, leaf, untrusted);
        X509_STORE_CTX_set0_crls(ctx, crls);
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
        X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(kInstant));
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
        if (X509_verify_cert(ctx) != 1) state.SkipWithError(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
        X509_STORE_CTX_free(ctx);
    }
    state.SetItemsProcessed(state.iterations());
    sk_X509_CRL_free(crls);
    sk_X509_free(untrusted);
    X509_CRL_free(inter_crl);
    X509_CRL_free(root_crl);
    X509_STORE_free(store);
    X509_free(leaf);
    X509_free(inter);
    X509_free(root);
}
BENCHMARK(BM_OpensslChainValidation);

}  // namespace

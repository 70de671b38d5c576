// The Entrust CertUtil kit as a loadable module of ours: sessions, profile
// creation (a fresh RSA key and a certificate for it, written as a
// password-protected PKCS#12 file) and the status texts. ELF names cannot
// hold '@', so each export spells the kit's name with '_' in its place.
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr int kOk = 0;
constexpr int kBadArgument = -1000;
constexpr int kWriteFailed = -1001;
constexpr int kCryptoFailed = -1002;
constexpr int kNoSession = -1003;
constexpr int kBadKey = -1004;
// A warning: the profile replaced an existing file.
constexpr int kReplaced = 1;

struct Session {
    std::string ini;
    std::string user;
};

int write_profile(const char* path, const char* password, const char* name) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) return kCryptoFailed;
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(cert.get(), subject);
    X509_set_pubkey(cert.get(), key.get());
    if (!X509_sign(cert.get(), key.get(), EVP_sha256())) return kCryptoFailed;
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
        PKCS12_create(password, name, key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0), PKCS12_free);
    if (!p12) return kCryptoFailed;
    bool existed = access(path, F_OK) == 0;
    FILE* f = std::fopen(path, "wb");
    if (!f) return kWriteFailed;
    int ok = i2d_PKCS12_fp(f, p12.get());
    if (std::fclose(f) != 0 || !ok) return kWriteFailed;
    return existed ? kReplaced : kOk;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int _CMSQueryVersionNumber_0() { return 0x0600; }

__attribute__((visibility("default"))) int _CMSLogin_24(const char* ini, const char* user, const char*, int,
                                                        void** handle, void*) {
    if (!ini || !handle) return kBadArgument;
    *handle = std::make_unique<Session>(Session{ini, user ? user : ""}).release();
    return kOk;
}

__attribute__((visibility("default"))) int _CMSLogout_4(void* handle) {
    if (!handle) return kNoSession;
    std::unique_ptr<Session> gone(static_cast<Session*>(handle));
    return kOk;
}

__attribute__((visibility("default"))) int _CMSCreateProfile_20(void* handle, const char* path, const char* password,
                                                                const char* reference, const char* authorization) {
    if (!handle) return kNoSession;
    if (!path || !*path || !password || !*password || !reference || !authorization) return kBadArgument;
    return write_profile(path, password, reference);
}

__attribute__((visibility("default"))) int _ENTCreateKeyPairEx_20(void* handle, const unsigned char* der, int length,
                                                                  void** out, int) {
    if (!handle) return kNoSession;
    if (!der || length <= 0 || !out) return kBadArgument;
    const unsigned char* p = der;
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, length);
    if (!key) return kBadKey;
    *out = key;
    return kOk;
}

__attribute__((visibility("default"))) int _CMSQueryLogWarning_4(int status) { return status > 0 ? 1 : 0; }

__attribute__((visibility("default"))) const char* _CMSLogToString_4(int status) {
    switch (status) {
    case kOk: return "The operation completed successfully.";
    case kReplaced: return "An existing profile was replaced.";
    case kBadArgument: return "A required value is missing.";
    case kWriteFailed: return "The profile could not be written.";
    case kCryptoFailed: return "The key pair could not be made.";
    case kNoSession: return "Not logged in.";
    case kBadKey: return "The key material is not valid.";
    default: return "Unknown status.";
    }
}

}  // extern "C"

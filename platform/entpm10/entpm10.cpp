// The Entrust CertUtil kit as a loadable module of ours: sessions, profile
// creation (a fresh RSA key and a certificate for it, written as a
// password-protected PKCS#12 file), the import of key material into a
// session and its save as a profile, and the status texts. ELF names cannot
// hold '@', so each export spells the kit's name with '_' in its place.
//
// Import: _ENTCreateKeyPairEx(session, der, length, out, kind) converts
// kind 0, a PKCS#8 private key, and kind 1, the user's DER certificate
// followed by any CA certificates; the session keeps both (*out names the
// session's copy, owned by the session). _CMSCreateProfile on a session
// that holds both writes them under the password; the reference number and
// authorisation code are not needed then.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kOk = 0;
constexpr int kBadArgument = -1000;
constexpr int kWriteFailed = -1001;
constexpr int kCryptoFailed = -1002;
constexpr int kNoSession = -1003;
constexpr int kBadKey = -1004;
// A warning: the profile replaced an existing file.
constexpr int kReplaced = 1;

// A certificate that does not belong to the imported key.
constexpr int kKeyMismatch = -1005;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

struct Session {
    std::string ini;
    std::string user;
    Key key;  // imported material
    Cert cert;
    std::vector<Cert> cas;
};

// The profile file, readable by its owner only: it holds a private key.
int write_pkcs12(const char* path, const char* password, const char* name, EVP_PKEY* key, X509* cert,
                 const std::vector<Cert>& cas) {
    STACK_OF(X509)* chain = sk_X509_new_null();
    if (!chain) return kCryptoFailed;
    for (const Cert& c : cas) sk_X509_push(chain, c.get());
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
        PKCS12_create(password, name, key, cert, chain, 0, 0, PKCS12_DEFAULT_ITER, PKCS12_DEFAULT_ITER, 0),
        PKCS12_free);
    sk_X509_free(chain);
    if (!p12) return kCryptoFailed;
    const bool existed = access(path, F_OK) == 0;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return kWriteFailed;
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        return kWriteFailed;
    }
    const int ok = i2d_PKCS12_fp(f, p12.get());
    if (std::fclose(f) != 0 || !ok) return kWriteFailed;
    return existed ? kReplaced : kOk;
}

int write_profile(const char* path, const char* password, const char* name) {
    Key key(EVP_RSA_gen(2048));
    Cert cert(X509_new());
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
    return write_pkcs12(path, password, name, key.get(), cert.get(), {});
}

// The user's certificate and then the CA certificates, back to back.
int read_certificates(Session* s, const unsigned char* der, int length) {
    const unsigned char* p = der;
    const unsigned char* end = der + length;
    std::vector<Cert> all;
    while (p < end) {
        Cert c(d2i_X509(nullptr, &p, end - p));
        if (!c) return kBadKey;
        all.push_back(std::move(c));
    }
    if (all.empty()) return kBadKey;
    if (s->key && X509_check_private_key(all[0].get(), s->key.get()) != 1) return kKeyMismatch;
    s->cert = std::move(all[0]);
    s->cas.clear();
    for (size_t i = 1; i < all.size(); ++i) s->cas.push_back(std::move(all[i]));
    return kOk;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int _CMSQueryVersionNumber_0() { return 0x0600; }

__attribute__((visibility("default"))) int _CMSLogin_24(const char* ini, const char* user, const char*, int,
                                                        void** handle, void*) {
    if (!ini || !handle) return kBadArgument;
    auto s = std::make_unique<Session>();
    s->ini = ini;
    s->user = user ? user : "";
    *handle = s.release();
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
    auto* s = static_cast<Session*>(handle);
    if (!path || !*path || !password || !*password) return kBadArgument;
    if (s->key && s->cert) return write_pkcs12(path, password, nullptr, s->key.get(), s->cert.get(), s->cas);
    if (!reference || !authorization) return kBadArgument;
    return write_profile(path, password, reference);
}

__attribute__((visibility("default"))) int _ENTCreateKeyPairEx_20(void* handle, const unsigned char* der, int length,
                                                                  void** out, int kind) {
    if (!handle) return kNoSession;
    if (!der || length <= 0 || !out) return kBadArgument;
    auto* s = static_cast<Session*>(handle);
    if (kind == 1) {
        const int st = read_certificates(s, der, length);
        if (st == kOk) *out = s->cert.get();
        return st;
    }
    if (kind != 0) return kBadArgument;
    const unsigned char* p = der;
    Key key(d2i_AutoPrivateKey(nullptr, &p, length));
    if (!key || p != der + length) return kBadKey;
    if (s->cert && X509_check_private_key(s->cert.get(), key.get()) != 1) return kKeyMismatch;
    s->key = std::move(key);
    *out = s->key.get();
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
    case kKeyMismatch: return "The certificate does not belong to the key.";
    default: return "Unknown status.";
    }
}

}  // extern "C"

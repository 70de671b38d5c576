// Logins and what a login does: its certificates, loaded certificates,
// revocation lists, validation and signing.
#include <openssl/bio.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <map>
#include <mutex>

#include "platform/entrust/kmp_internal.h"

struct IKMPSession {
    std::mutex mutex;  // one call at a time on a login
    std::string profile;
    std::string key;  // in the registry of profiles in use
    kmp::Profile p;
    std::vector<kmp::Crl> crls;
    std::map<IKMPCertRef, kmp::Cert> loaded;
    IKMPCertRef next_ref = 1;
    int use_directory = 0;
};

namespace {

// A caller that loads and never removes cannot grow a login without bound.
constexpr size_t kMaxLoaded = 1024;

std::mutex g_sessions_mutex;
std::map<IKMPSession*, std::shared_ptr<IKMPSession>>& sessions() {
    static std::map<IKMPSession*, std::shared_ptr<IKMPSession>> m;
    return m;
}

// The live login of a handle, kept alive for the call even when another
// thread logs out meanwhile; null for an unknown handle.
std::shared_ptr<IKMPSession> find(IKMPHandle handle) {
    std::lock_guard lock(g_sessions_mutex);
    auto it = sessions().find(handle);
    return it == sessions().end() ? nullptr : it->second;
}

X509* loaded(IKMPSession& s, IKMPCertRef ref) {
    auto it = s.loaded.find(ref);
    return it == s.loaded.end() ? nullptr : it->second.get();
}

bool to_seconds(const ASN1_TIME* t, int64_t* out) {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return false;
    *out = static_cast<int64_t>(timegm(&tm));
    return true;
}

X509* issuer_of(IKMPSession& s) {
    for (const kmp::Cert& ca : s.p.cas)
        if (X509_check_issued(ca.get(), s.p.cert.get()) == X509_V_OK) return ca.get();
    return s.p.cas.empty() ? nullptr : s.p.cas.front().get();
}

IKMPStatus verify_status(int error) {
    switch (error) {
    case X509_V_OK:
        return IKMP_OK;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return IKMP_ERR_CERT_EXPIRED;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return IKMP_ERR_CERT_NOT_YET_VALID;
    case X509_V_ERR_CERT_REVOKED:
        return IKMP_ERR_CERT_REVOKED;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
        return IKMP_ERR_NO_CRL;
    case X509_V_ERR_CRL_HAS_EXPIRED:
        return IKMP_ERR_CRL_EXPIRED;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return IKMP_ERR_BAD_SIGNATURE;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return IKMP_ERR_UNTRUSTED;
    default:
        return IKMP_ERR_VALIDATION_FAILED;
    }
}

IKMPStatus validate(IKMPSession& s, X509* cert) {
    if (s.p.cas.empty()) return IKMP_ERR_NO_CA_CERTIFICATE;
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    STACK_OF(X509_CRL)* crls = sk_X509_CRL_new_null();
    IKMPStatus result = IKMP_ERR_NO_MEMORY;
    bool ready = store && ctx && crls;
    for (size_t i = 0; ready && i < s.p.cas.size(); ++i) ready = X509_STORE_add_cert(store, s.p.cas[i].get()) == 1;
    for (size_t i = 0; ready && i < s.crls.size(); ++i) ready = sk_X509_CRL_push(crls, s.crls[i].get()) > 0;
    if (ready && X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1) {
        X509_STORE_CTX_set0_crls(ctx, crls);
        X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_CRL_CHECK);
        const int ok = X509_verify_cert(ctx);
        const int error = X509_STORE_CTX_get_error(ctx);
        result = ok == 1 ? IKMP_OK : verify_status(error == X509_V_OK ? -1 : error);
    }
    X509_STORE_CTX_free(ctx);
    sk_X509_CRL_free(crls);  // the lists stay the login's
    X509_STORE_free(store);
    return result;
}

// The subject without its common names, most specific part first.
std::string rest_of_subject(X509_NAME* subject) {
    X509_NAME* rest = X509_NAME_dup(subject);
    if (!rest) return {};
    for (int i; (i = X509_NAME_get_index_by_NID(rest, NID_commonName, -1)) >= 0;)
        X509_NAME_ENTRY_free(X509_NAME_delete_entry(rest, i));
    std::string out;
    if (BIO* bio = BIO_new(BIO_s_mem())) {
        const unsigned long flags = (XN_FLAG_RFC2253 & ~XN_FLAG_SEP_MASK) | XN_FLAG_SEP_CPLUS_SPC;
        if (X509_NAME_print_ex(bio, rest, 0, flags) >= 0) {
            char* p = nullptr;
            const long n = BIO_get_mem_data(bio, &p);
            if (n > 0) out.assign(p, static_cast<size_t>(n));
        }
        BIO_free(bio);
    }
    X509_NAME_free(rest);
    return out;
}

std::string common_name(X509_NAME* subject) {
    const int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (i < 0) return {};
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
    if (n < 0) return {};
    std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return out;
}

}  // namespace

IKMPStatus IKMPLogin(IKMPHandle* handle, const char* profile, const char* password, const char* ini, int flags,
                     int timeout_ms, int use_directory) {
    if (!handle || flags != 0 || timeout_ms < 0) return IKMP_ERR_INVALID_ARGUMENT;
    *handle = nullptr;
    const bool no_profile = !profile || !*profile;
    if (no_profile && (!password || !*password)) return IKMP_ERR_USER_DATA_NEEDED;
    if (!kmp::file_exists(ini)) return IKMP_ERR_INI_NOT_FOUND;
    if (no_profile) return IKMP_ERR_PROFILE_NOT_FOUND;

    auto s = std::make_shared<IKMPSession>();
    if (IKMPStatus st = kmp::read_profile(profile, password, &s->p); st != IKMP_OK) return st;
    s->profile = profile;
    s->key = kmp::profile_key(profile);
    s->use_directory = use_directory;
    {
        kmp::ActiveProfiles active;
        active.add(s->key);
    }
    {
        std::lock_guard lock(g_sessions_mutex);
        sessions()[s.get()] = s;
    }
    *handle = s.get();
    return s->p.cas.empty() ? IKMP_WARN_NO_CA_CERTIFICATE : IKMP_OK;
}

IKMPStatus IKMPLogout(IKMPHandle* handle) {
    if (!handle) return IKMP_ERR_INVALID_ARGUMENT;
    std::shared_ptr<IKMPSession> s;
    {
        std::lock_guard lock(g_sessions_mutex);
        auto it = sessions().find(*handle);
        if (it == sessions().end()) return IKMP_ERR_NOT_LOGGED_IN;
        s = std::move(it->second);
        sessions().erase(it);
    }
    *handle = nullptr;
    kmp::ActiveProfiles active;
    active.remove(s->key);
    return IKMP_OK;
}

IKMPStatus IKMPGetUserBasicInfo(IKMPHandle handle, char* name, char* rest) {
    auto s = find(handle);
    if (!s) return IKMP_ERR_NOT_LOGGED_IN;
    if (!name || !rest) return IKMP_ERR_INVALID_ARGUMENT;
    std::lock_guard lock(s->mutex);
    X509_NAME* subject = X509_get_subject_name(s->p.cert.get());
    const std::string cn = common_name(subject), others = rest_of_subject(subject);
    if (cn.size() >= IKMP_TEXT_MAX || others.size() >= IKMP_TEXT_MAX) return IKMP_ERR_BUFFER_TOO_SMALL;
    kmp::copy_text(cn, name, IKMP_TEXT_MAX);
    kmp::copy_text(others, rest, IKMP_TEXT_MAX);
    return IKMP_OK;
}

IKMPStatus IKMPGetEPFName(IKMPHandle handle, char* name, size_t size) {
    auto s = find(handle);
    if (!s) return IKMP_ERR_NOT_LOGGED_IN;
    return kmp::copy_text(s->profile, name, size);
}

IKMPStatus IKMPGetMyVerifyCertificate(IKMPHandle handle, int which, IKMPBinaryData* own, IKMPBinaryData* ca,
                                      int reserved) {
    auto s = find(handle);
    if (!s) return IKMP_ERR_NOT_LOGGED_IN;
    if (which != 0 || reserved != 0) return IKMP_ERR_INVALID_ARGUMENT;
    std::lock_guard lock(s->mutex);
    X509* issuer = issuer_of(*s);
    if (ca && !issuer) return IKMP_ERR_NO_CA_CERTIFICATE;
    if (own)
        if (IKMPStatus st = kmp::fill_der(own, s->p.cert.get()); st != IKMP_OK) return st;
    if (ca) return kmp::fill_der(ca, issuer);
    return IKMP_OK;
}

IKMPStatus IKMPGetCACertificate(IKMPHandle handle, IKMPBinaryData* ca) {
    auto s = find(handle);
    if (!s) return IKMP_ERR_NOT_LOGGED_IN;
    if (!ca) return IKMP_ERR_INVALID_ARGUMENT;
    std::lock_guard lock(s->mutex);
    X509* issuer = issuer_of(*s);
    return issuer ? kmp::fill_der(ca, issuer) : IKMP_ERR_NO_CA_CERTIFICATE;
}

IKMPStatus IKMPLoadCertificate(IKMPHandle handle, const IKMPBinaryData* certificate, int flags, IKMPCertRef* ref) {
    auto s = find(handle);
    if (!s) return IKMP_ERR_NOT_LOGGED_IN;
    if (!certificate || !ref || flags != 0) return IKMP_ERR_INVALID_ARGUMENT;
    *ref = 0;
    if (!certificate->data || certificate->length == 0 || certificate->length > IKMP_INPUT_MAX)
        return IKMP_ERR_BAD_CERTIFICATE;
    const unsigned char* p = certificate->data;
    kmp::Cert cert(d2i_X509(nullptr, &p, static_cast<long>(certificate->length)));
    if (!cert || p != certificate->data + certificate->length) return IKMP_ERR_BAD_CERTIFICATE;
    std::lock_guard lock(s->mutex);
    if (s->loaded.size() >= kMaxLoaded) return IKMP_ERR_NO_MEMORY;
    while (s->next_ref == 0 || s->loaded.count(s->next_ref)) ++s->next_ref;
    *ref = s->next_ref++;
    s->loaded[*ref] = std::move(cert);
    return IKMP_OK;
}

IKMPStatus IKMPRemoveCertificate(IKMPHandle handle, IKMPCertRef ref) {
    auto s = find(handle);
    if (!s) return IKMP_ERR_NOT_LOGGED_IN;
    std::lock_guard lock(s->mutex);
    return s->loaded.erase(ref) ? IKMP_OK : IKMP_ERR_UNKNOWN_REFERENCE;
}

IKMPStatus IKMPGetCertSubjectASN1(IKMPHandle handle, IKMPCertRef ref, IKMPBinaryData* dn) {
    auto s = find(handle);
    if (!s) return IKMP_ERR_NOT_LOGGED_IN;
    if (!dn) return IKMP_ERR_INVALID_ARGUMENT;
    std::lock_guard lock(s->mutex);
    X509* cert = loaded(*s, ref);
    if (!cert) return IKMP_ERR_UNKNOWN_REFERENCE;
    unsigned char* der = nullptr;
    const int n = i2d_X509_NAME(X509_get_subject_name(cert), &der);
    if (n <= 0) return IKMP_ERR_BAD_CERTIFICATE;
    const IKMPStatus st = kmp::fill(dn, der, static_cast<size_t>(n));
    OPENSSL_free(der);
    return st;
}

IKMPStatus IKMPGetCertValidity(IKMPHandle handle, IKMPCertRef ref, int64_t* not_before, int64_t* not_after) {
    auto s = find(handle);
    if (!s) return IKMP_ERR_NOT_LOGGED_IN;
    if (!not_before || !not_after) return IKMP_ERR_INVALID_ARGUMENT;
    std::lock_guard lock(s->mutex);
    X509* cert = loaded(*s, ref);
    if (!cert) return IKMP_ERR_UNKNOWN_REFERENCE;
    int64_t b = 0, a = 0;
    if (!to_seconds(X509_get0_notBefore(cert), &b) || !to_seconds(X509_get0_notAfter(cert), &a))
        return IKMP_ERR_BAD_CERTIFICATE;
    *not_before = b;
    *not_after = a;
    return IKMP_OK;
}

IKMPStatus IKMPGetCertPrivateKeyEndValidity(IKMPHandle handle, IKMPCertRef ref, int64_t* end) {
    auto s = find(handle);
    if (!s) return IKMP_ERR_NOT_LOGGED_IN;
    if (!end) return IKMP_ERR_INVALID_ARGUMENT;
    std::lock_guard lock(s->mutex);
    X509* cert = loaded(*s, ref);
    if (!cert) return IKMP_ERR_UNKNOWN_REFERENCE;
    int critical = 0;
    auto* period = static_cast<PKEY_USAGE_PERIOD*>(
        X509_get_ext_d2i(cert, NID_private_key_usage_period, &critical, nullptr));
    // -1: no such extension; anything else without a value is a bad one.
    if (!period && critical != -1) return IKMP_ERR_BAD_CERTIFICATE;
    int64_t t = 0;
    const bool ok = period && period->notAfter ? to_seconds(period->notAfter, &t)
                                               : to_seconds(X509_get0_notAfter(cert), &t);
    PKEY_USAGE_PERIOD_free(period);
    if (!ok) return IKMP_ERR_BAD_CERTIFICATE;
    *end = t;
    return IKMP_OK;
}

IKMPStatus IKMPValidateCertificate(IKMPHandle handle, IKMPCertRef ref) {
    auto s = find(handle);
    if (!s) return IKMP_ERR_NOT_LOGGED_IN;
    std::lock_guard lock(s->mutex);
    X509* cert = loaded(*s, ref);
    return cert ? validate(*s, cert) : IKMP_ERR_UNKNOWN_REFERENCE;
}

IKMPStatus IKMPAddRLs(IKMPHandle handle, const IKMPBinaryData* lists, int count) {
    auto s = find(handle);
    if (!s) return IKMP_ERR_NOT_LOGGED_IN;
    if (!lists || count < 1) return IKMP_ERR_INVALID_ARGUMENT;
    std::lock_guard lock(s->mutex);
    std::vector<kmp::Crl> added;
    for (int i = 0; i < count; ++i) {
        const IKMPBinaryData& b = lists[i];
        if (!b.data || b.length == 0 || b.length > IKMP_INPUT_MAX) return IKMP_ERR_BAD_CRL;
        const unsigned char* p = b.data;
        kmp::Crl crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(b.length)));
        if (!crl || p != b.data + b.length) return IKMP_ERR_BAD_CRL;
        IKMPStatus found = IKMP_ERR_CRL_ISSUER_UNKNOWN;
        for (const kmp::Cert& ca : s->p.cas) {
            if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(ca.get())) != 0) continue;
            found = X509_CRL_verify(crl.get(), X509_get0_pubkey(ca.get())) == 1 ? IKMP_OK : IKMP_ERR_CRL_BAD_SIGNATURE;
            if (found == IKMP_OK) break;
        }
        if (found != IKMP_OK) return found;
        added.push_back(std::move(crl));
    }
    for (kmp::Crl& crl : added) {
        bool placed = false;
        for (kmp::Crl& old : s->crls) {
            if (X509_CRL_cmp(old.get(), crl.get()) != 0) continue;  // another issuer
            if (ASN1_TIME_compare(X509_CRL_get0_lastUpdate(old.get()), X509_CRL_get0_lastUpdate(crl.get())) <= 0)
                old = std::move(crl);
            placed = true;
            break;
        }
        if (!placed) s->crls.push_back(std::move(crl));
    }
    return IKMP_OK;
}

IKMPStatus IKMPSignISAKMPData(IKMPHandle handle, const IKMPBinaryData* data, IKMPBinaryData* signature) {
    auto s = find(handle);
    if (!s) return IKMP_ERR_NOT_LOGGED_IN;
    if (!data || !signature || !data->data || data->length == 0) return IKMP_ERR_INVALID_ARGUMENT;
    std::lock_guard lock(s->mutex);
    EVP_PKEY* key = s->p.key.get();
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return IKMP_ERR_CANNOT_SIGN;
    // PKCS#1 v1.5 padding takes at least 11 bytes of the modulus.
    if (static_cast<int64_t>(data->length) > EVP_PKEY_get_size(key) - 11) return IKMP_ERR_DATA_TOO_LONG;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    IKMPStatus result = IKMP_ERR_CANNOT_SIGN;
    size_t length = 0;
    if (ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_sign(ctx, nullptr, &length, data->data, data->length) == 1) {
        std::vector<uint8_t> sig(length);
        if (EVP_PKEY_sign(ctx, sig.data(), &length, data->data, data->length) == 1)
            result = kmp::fill(signature, sig.data(), length);
    }
    EVP_PKEY_CTX_free(ctx);
    return result;
}

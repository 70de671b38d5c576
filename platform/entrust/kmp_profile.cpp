// Profile files: PKCS#12 with a MAC and a shrouded key bag.
#include <fcntl.h>
#include <openssl/pkcs12.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/entrust/kmp_internal.h"

namespace kmp {

namespace {

struct P12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
using P12 = std::unique_ptr<PKCS12, P12Free>;

// Whether every key bag of the file is encrypted; false also when a safe
// cannot be opened.
bool keys_shrouded(PKCS12* p12, const char* password, bool* readable) {
    *readable = false;
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    if (!safes) return false;
    bool clear_key = false, ok = true;
    for (int i = 0; ok && i < sk_PKCS7_num(safes); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        if (PKCS7_type_is_data(p7))
            bags = PKCS12_unpack_p7data(p7);
        else if (PKCS7_type_is_encrypted(p7))
            bags = PKCS12_unpack_p7encdata(p7, password, -1);
        if (!bags) {
            ok = false;
            break;
        }
        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j)
            if (PKCS12_SAFEBAG_get_nid(sk_PKCS12_SAFEBAG_value(bags, j)) == NID_keyBag) clear_key = true;
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    *readable = ok;
    return ok && !clear_key;
}

}  // namespace

IKMPStatus read_profile(const std::string& path, const char* password, Profile* out) {
    std::vector<uint8_t> bytes;
    switch (read_file(path, &bytes)) {
    case ReadResult::missing:
        return IKMP_ERR_PROFILE_NOT_FOUND;
    case ReadResult::too_large:
        return IKMP_ERR_PROFILE_DAMAGED;
    case ReadResult::ok:
        break;
    }
    const unsigned char* p = bytes.data();
    P12 p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
    if (!p12 || p != bytes.data() + bytes.size()) return IKMP_ERR_PROFILE_DAMAGED;
    // Without a MAC nothing shows a wrong password or a changed file.
    if (!PKCS12_mac_present(p12.get())) return IKMP_ERR_PROFILE_UNPROTECTED;
    const char* pass = password ? password : "";
    if (!PKCS12_verify_mac(p12.get(), pass, -1)) return IKMP_ERR_BAD_PASSWORD;
    bool readable = false;
    if (!keys_shrouded(p12.get(), pass, &readable))
        return readable ? IKMP_ERR_PROFILE_UNPROTECTED : IKMP_ERR_PROFILE_DAMAGED;

    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* cas = nullptr;
    if (!PKCS12_parse(p12.get(), pass, &key, &cert, &cas)) return IKMP_ERR_PROFILE_DAMAGED;
    Profile got;
    got.key.reset(key);
    got.cert.reset(cert);
    for (int i = 0; cas && i < sk_X509_num(cas); ++i) got.cas.emplace_back(sk_X509_value(cas, i));
    sk_X509_free(cas);  // the certificates now belong to got
    if (!got.key || !got.cert) return IKMP_ERR_PROFILE_DAMAGED;
    if (X509_check_private_key(got.cert.get(), got.key.get()) != 1) return IKMP_ERR_KEY_MISMATCH;
    *out = std::move(got);
    return IKMP_OK;
}

IKMPStatus write_profile(const std::string& path, const char* password, const Profile& profile, bool replace) {
    STACK_OF(X509)* cas = sk_X509_new_null();
    if (!cas) return IKMP_ERR_NO_MEMORY;
    for (const Cert& c : profile.cas) sk_X509_push(cas, c.get());
    P12 p12(PKCS12_create(password, nullptr, profile.key.get(), profile.cert.get(), cas, 0, 0, PKCS12_DEFAULT_ITER,
                          PKCS12_DEFAULT_ITER, 0));
    sk_X509_free(cas);
    if (!p12) return IKMP_ERR_PROFILE_WRITE;
    unsigned char* der = nullptr;
    const int n = i2d_PKCS12(p12.get(), &der);
    if (n <= 0) return IKMP_ERR_PROFILE_WRITE;

    const std::string tmp = path + ".tmp";
    unlink(tmp.c_str());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool written = fd >= 0;
    for (int done = 0; written && done < n;) {
        const ssize_t w = write(fd, der + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) written = false;
        else done += static_cast<int>(w);
    }
    OPENSSL_free(der);
    if (fd >= 0) {
        if (fsync(fd) != 0) written = false;
        if (close(fd) != 0) written = false;
    }
    IKMPStatus result = IKMP_OK;
    if (!written) {
        result = IKMP_ERR_PROFILE_WRITE;
    } else if (replace) {
        if (rename(tmp.c_str(), path.c_str()) != 0) result = IKMP_ERR_PROFILE_WRITE;
    } else if (link(tmp.c_str(), path.c_str()) != 0) {
        // link never replaces: a file that appeared meanwhile stays.
        result = errno == EEXIST ? IKMP_ERR_PROFILE_ACTIVE : IKMP_ERR_PROFILE_WRITE;
    }
    unlink(tmp.c_str());
    return result;
}

}  // namespace kmp

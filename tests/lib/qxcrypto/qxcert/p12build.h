// Builds PKCS#12 files piece by piece for the reader tests, with libcrypto
// doing the ciphers, the key derivation and the MAC: any bag order, any
// attribute, damaged layers that still carry a good MAC.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "tests/lib/qxcrypto/openssl_oracle.h"

namespace p12build {

using Bytes = std::vector<uint8_t>;

inline Bytes tlv(uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        Bytes len;
        for (size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes cat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }
inline Bytes octets(const Bytes& b) { return tlv(0x04, b); }
inline Bytes explicit0(const Bytes& b) { return tlv(0xA0, b); }

inline Bytes integer(long v) {
    Bytes c;
    do {
        c.insert(c.begin(), static_cast<uint8_t>(v & 0xFF));
        v >>= 8;
    } while (v > 0);
    if (c.front() & 0x80) c.insert(c.begin(), 0);
    return tlv(0x02, c);
}

inline Bytes oid(const char* dotted) {
    ASN1_OBJECT* o = OBJ_txt2obj(dotted, 1);
    unsigned char* p = nullptr;
    const int n = i2d_ASN1_OBJECT(o, &p);
    Bytes out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    ASN1_OBJECT_free(o);
    return out;
}

// The password as libcrypto's PKCS#12 code sees an ASCII one.
inline Bytes bmp(const std::string& password) {
    Bytes out;
    for (unsigned char c : password) {
        out.push_back(0);
        out.push_back(c);
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// The DER of an AlgorithmIdentifier of libcrypto's, freed with it; empty
// for none.
inline Bytes encoded(X509_ALGOR* a) {
    unsigned char* p = nullptr;
    const int n = a ? i2d_X509_ALGOR(a, &p) : 0;
    Bytes out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    X509_ALGOR_free(a);
    return out;
}

inline Bytes pbe_algorithm(int nid, int iterations, const Bytes& salt) {
    return encoded(PKCS5_pbe_set_ex(nid, iterations, salt.data(), static_cast<int>(salt.size()), legacy_libctx()));
}

// libcrypto's PKCS#12 encryption (padding included); empty on failure.
inline Bytes pbe_encrypt(int nid, int iterations, const Bytes& salt, const std::string& password,
                         const Bytes& plain) {
    X509_ALGOR* a = PKCS5_pbe_set_ex(nid, iterations, salt.data(), static_cast<int>(salt.size()), legacy_libctx());
    unsigned char* out = nullptr;
    int n = 0;
    Bytes result;
    if (a && PKCS12_pbe_crypt_ex(a, password.c_str(), static_cast<int>(password.size()), plain.data(),
                                 static_cast<int>(plain.size()), &out, &n, 1, legacy_libctx(), nullptr))
        result.assign(out, out + n);
    OPENSSL_free(out);
    X509_ALGOR_free(a);
    return result;
}

// A PBES2 AlgorithmIdentifier of libcrypto: PBKDF2 with prf (NID_hmacWith...)
// and the cipher; a fixed IV so that a case can be rebuilt.
inline Bytes pbes2_algorithm(const EVP_CIPHER* cipher, int iterations, const Bytes& salt, int prf) {
    unsigned char iv[EVP_MAX_IV_LENGTH];
    for (int i = 0; i < EVP_MAX_IV_LENGTH; ++i) iv[i] = static_cast<unsigned char>(0xA0 + i);
    return encoded(PKCS5_pbe2_set_iv_ex(cipher, iterations, const_cast<uint8_t*>(salt.data()),
                                        static_cast<int>(salt.size()), iv, prf, nullptr));
}

// libcrypto's encryption under an encoded AlgorithmIdentifier (PBES2 takes
// the password's bytes as they are); empty on failure.
inline Bytes algorithm_encrypt(const Bytes& algorithm, const std::string& password, const Bytes& plain) {
    const unsigned char* p = algorithm.data();
    X509_ALGOR* a = d2i_X509_ALGOR(nullptr, &p, static_cast<long>(algorithm.size()));
    unsigned char* out = nullptr;
    int n = 0;
    Bytes result;
    if (a && PKCS12_pbe_crypt_ex(a, password.c_str(), static_cast<int>(password.size()), plain.data(),
                                 static_cast<int>(plain.size()), &out, &n, 1, nullptr, nullptr))
        result.assign(out, out + n);
    OPENSSL_free(out);
    X509_ALGOR_free(a);
    return result;
}

inline const Bytes& salt8() {
    static const Bytes s{1, 2, 3, 4, 5, 6, 7, 8};
    return s;
}

// A bag's attribute set with one localKeyId.
inline Bytes local_key_id(const Bytes& id) {
    return tlv(0x31, seq({oid("1.2.840.113549.1.9.21"), tlv(0x31, octets(id))}));
}

inline Bytes key_bag(const Bytes& pk8, const Bytes& attributes = {}) {
    return seq({oid("1.2.840.113549.1.12.10.1.1"), explicit0(pk8), attributes});
}

inline Bytes shrouded_bag(const Bytes& pk8, const std::string& password, const Bytes& attributes = {},
                          int nid = NID_pbe_WithSHA1And3_Key_TripleDES_CBC, int iterations = 3) {
    return seq({oid("1.2.840.113549.1.12.10.1.2"),
                explicit0(seq({pbe_algorithm(nid, iterations, salt8()),
                               octets(pbe_encrypt(nid, iterations, salt8(), password, pk8))})),
                attributes});
}

// A shrouded key bag and an encrypted safe under a given algorithm.
inline Bytes shrouded_bag_with(const Bytes& algorithm, const Bytes& pk8, const std::string& password) {
    return seq({oid("1.2.840.113549.1.12.10.1.2"),
                explicit0(seq({algorithm, octets(algorithm_encrypt(algorithm, password, pk8))}))});
}

inline Bytes cert_bag(const Bytes& der, const Bytes& attributes = {}) {
    return seq({oid("1.2.840.113549.1.12.10.1.3"),
                explicit0(seq({oid("1.2.840.113549.1.9.22.1"), explicit0(octets(der))})), attributes});
}

// A ContentInfo of id-data around the bytes as they are.
inline Bytes data_safe_raw(const Bytes& content) {
    return seq({oid("1.2.840.113549.1.7.1"), explicit0(octets(content))});
}
// The bags (encoded one after another) as a plain safe.
inline Bytes data_safe(const Bytes& bags) { return data_safe_raw(tlv(0x30, bags)); }

inline Bytes encrypted_safe_raw(const Bytes& algorithm, const Bytes& ciphertext) {
    return seq({oid("1.2.840.113549.1.7.6"),
                explicit0(seq({integer(0), seq({oid("1.2.840.113549.1.7.1"), algorithm, tlv(0x80, ciphertext)})}))});
}

inline Bytes encrypted_safe_with(const Bytes& algorithm, const Bytes& bags, const std::string& password) {
    return encrypted_safe_raw(algorithm, algorithm_encrypt(algorithm, password, tlv(0x30, bags)));
}

inline Bytes encrypted_safe(const Bytes& bags, const std::string& password, int nid = NID_pbe_WithSHA1And40BitRC2_CBC,
                            int iterations = 3) {
    return encrypted_safe_raw(pbe_algorithm(nid, iterations, salt8()),
                              pbe_encrypt(nid, iterations, salt8(), password, tlv(0x30, bags)));
}

struct Mac {
    const EVP_MD* md = EVP_sha1();
    int iterations = 1;
    bool present = true;
    bool write_iterations = true;
    std::string oid;  // the digest identifier written, when not md's own
};

// The PFX over the AuthenticatedSafe bytes, its MAC made by libcrypto.
inline Bytes pfx_raw(const Bytes& auth_safe, const std::string& password, const Mac& mac = {}) {
    Bytes mac_data;
    if (mac.present) {
        const int n = EVP_MD_get_size(mac.md);
        Bytes key(static_cast<size_t>(n));
        Bytes pass = bmp(password);
        PKCS12_key_gen_uni(pass.data(), static_cast<int>(pass.size()), const_cast<uint8_t*>(salt8().data()),
                           static_cast<int>(salt8().size()), PKCS12_MAC_ID, mac.iterations, n, key.data(), mac.md);
        Bytes digest(EVP_MAX_MD_SIZE);
        unsigned len = 0;
        HMAC(mac.md, key.data(), n, auth_safe.data(), auth_safe.size(), digest.data(), &len);
        digest.resize(len);
        const char* md_oid = mac.md == EVP_sha1() ? "1.3.14.3.2.26" : "1.2.840.113549.2.5";
        if (mac.md == EVP_sha256()) md_oid = "2.16.840.1.101.3.4.2.1";
        if (mac.md == EVP_sha384()) md_oid = "2.16.840.1.101.3.4.2.2";
        if (mac.md == EVP_sha512()) md_oid = "2.16.840.1.101.3.4.2.3";
        if (mac.md == EVP_sha224()) md_oid = "2.16.840.1.101.3.4.2.4";
        if (!mac.oid.empty()) md_oid = mac.oid.c_str();
        mac_data = seq({seq({seq({oid(md_oid), tlv(0x05, {})}), octets(digest)}), octets(salt8()),
                        mac.write_iterations ? integer(mac.iterations) : Bytes{}});
    }
    return seq({integer(3), data_safe_raw(auth_safe), mac_data});
}

inline Bytes pfx(std::initializer_list<Bytes> safes, const std::string& password, const Mac& mac = {}) {
    return pfx_raw(tlv(0x30, cat(safes)), password, mac);
}

}  // namespace p12build

// The PKCS#12 reader: MAC check, the safes and their bags, and the chain of
// the certificates found.
#include "lib/qxcrypto/qxcert/qxpkcs12.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "lib/qxcrypto/qxcert/qxasnpkcs12.h"
#include "lib/qxcrypto/qxcert/qxasnvalue.h"
#include "lib/qxcrypto/qxcert/qxcert.h"
#include "lib/qxcrypto/qxcert/qxcertlist.h"
#include "lib/qxcrypto/qxcert/qxcertsort.h"
#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "lib/qxu/qxprint.h"

namespace {

constexpr int kSha1 = 2;
constexpr size_t kMaxLocalKeyId = 128;
// Encrypted safes and shrouded keys of one file: each costs two key
// derivations of up to the iteration limit, so their number bounds how
// long a file can keep the reader busy. Real files have two or three.
constexpr int kMaxEncryptedParts = 16;

// Bytes that held a password or a key: wiped when replaced or dropped.
class Secret {
public:
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { clear(); }
    void clear() {
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
        bytes_.clear();
    }
    void assign(const uint8_t* p, size_t n) {
        clear();
        bytes_.assign(p, p + n);
    }
    std::vector<uint8_t>& bytes() { return bytes_; }
    const uint8_t* data() const { return bytes_.data(); }
    int length() const { return static_cast<int>(bytes_.size()); }
    bool empty() const { return bytes_.empty(); }

private:
    std::vector<uint8_t> bytes_;
};

// The password in both forms a file may use: BMP for the PKCS#12 MAC and
// ciphers, the typed bytes for PBES2.
struct Passwords {
    Secret bmp;
    Secret typed;
};

// The digests a MAC may name, with their key derivation codes and block
// sizes. Any other identifier is taken as SHA-1, as files were read before.
struct MacRow {
    AsnOid oid;
    int code;
    int block;
    const EVP_MD* (*md)();
};

const MacRow& mac_row(const AsnOid& algorithm) {
    static const MacRow rows[] = {
        {asn_make_oid({1, 3, 14, 3, 2, 26}), kSha1, 64, EVP_sha1},
        {asn_make_oid({2, 16, 840, 1, 101, 3, 4, 2, 4}), 3, 64, EVP_sha224},
        {asn_make_oid({2, 16, 840, 1, 101, 3, 4, 2, 1}), 4, 64, EVP_sha256},
        {asn_make_oid({2, 16, 840, 1, 101, 3, 4, 2, 2}), 5, 128, EVP_sha384},
        {asn_make_oid({2, 16, 840, 1, 101, 3, 4, 2, 3}), 6, 128, EVP_sha512},
    };
    for (const MacRow& r : rows)
        if (r.oid == algorithm) return r;
    return rows[0];
}

// Decrypts one safe or shrouded key with the scheme its algorithm names.
int decrypt(const qxASN_AlgorithmIdentifier& algorithm, const Passwords& password, const uint8_t* data, size_t length,
            std::vector<uint8_t>& out) {
    if (length > INT32_MAX) return -1;
    if (algorithm.algorithm == qxASN_pbes2())
        return qxPBES2_decrypt(algorithm.parameters, password.typed.data(), password.typed.length(), data,
                               static_cast<int>(length), out);
    return qxPKCS12crypt(algorithm.algorithm, algorithm.parameters, password.bmp.data(), password.bmp.length(), 1,
                         data, static_cast<int>(length), out);
}

// What one read learns; dropped at its end.
struct ReadState {
    qxCertList found;
    Secret private_key;
    Secret public_key;
    int end_entity = -1;
    std::vector<uint8_t> cert_key_id;  // of the last certificate bag with one
    int cert_key_id_index = -1;
    std::vector<uint8_t> key_key_id;  // of the last key bag with one
    bool have_cert_key_id = false;
    bool have_key_key_id = false;
    int encrypted_parts = 0;
};


void set_error(char* error, int error_size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void set_error(char* error, int error_size, const char* fmt, ...) {
    if (!error || error_size <= 0) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(error, static_cast<size_t>(error_size), fmt, ap);
    va_end(ap);
}

// Counts one more encrypted part; -1 with the reason when there are too many.
int count_encrypted(ReadState& state, char* error, int error_size) {
    if (++state.encrypted_parts <= kMaxEncryptedParts) return 0;
    set_error(error, error_size, "Failed to parse PKCS#12 file: more than %d encrypted parts", kMaxEncryptedParts);
    return -1;
}

bool same_oid(const AsnOid& a, const AsnOid& b) { return a == b; }

void log_oid(const char* fmt, const AsnOid& oid) {
    char text[128];
    oid.ToText(text, sizeof text);
    qx_debug_log(0, 0, fmt, text);
}

// The localKeyId attributes of a bag: -1 with the reason when one is too
// long to keep.
int remember_key_ids(const qxASN_SafeBag& bag, ReadState& state, bool is_cert, char* error, int error_size) {
    if (!bag.bagAttributes_present) return 0;
    for (const auto& attribute : bag.bagAttributes.items) {
        if (!same_oid(attribute->attrId, qxASN_localKeyId()) || attribute->attrValues.items.empty()) continue;
        const AsnRawAny& raw = *attribute->attrValues.items.front();
        AsnOcts id;
        if (!asn1_der_decode_value(id, raw.bytes.data(), raw.bytes.size())) continue;
        if (qx_verbose) qx_debug_log(0, 0, "Local key ID found");
        if (id.length() > kMaxLocalKeyId) {
            set_error(error, error_size, "Failed to parse PKCS#12 file: local key ID of %zu bytes (at most %zu)",
                      id.length(), kMaxLocalKeyId);
            return -1;
        }
        if (is_cert) {
            state.cert_key_id = id.bytes;
            state.cert_key_id_index = state.found.last_used();
            state.have_cert_key_id = true;
        } else {
            state.key_key_id = id.bytes;
            state.have_key_key_id = true;
        }
        if (state.have_cert_key_id && state.have_key_key_id && state.cert_key_id == state.key_key_id)
            state.end_entity = state.cert_key_id_index;
    }
    return 0;
}

// Writes the key pair into the read state, replacing an earlier one.
int store_key(RsaKey& key, ReadState& state) {
    const Bstream pub = key.PublicDER();
    const Bstream priv = key.PKCS8DER();
    int rc = -1;
    if (pub.available() > 0 && priv.available() > 0) {
        try {
            state.public_key.assign(pub.cursor(), pub.available());
            state.private_key.assign(priv.cursor(), priv.available());
            rc = 0;
        } catch (const std::bad_alloc&) {
            qx_error_log(0, 0, "Cannot allocate %d bytes for private key", static_cast<int>(priv.available()));
        }
    }
    // The stream's copy of the private key goes with it.
    if (priv.available() > 0) OPENSSL_cleanse(const_cast<uint8_t*>(priv.cursor()), priv.available());
    return rc;
}

const qxASN_PrivateKeyInfo* shrouded_key(const qxASN_EncryptedPrivateKeyInfo& info, const Passwords& password,
                                         Secret& plain, qxASN_PrivateKeyInfo& out) {
    if (decrypt(info.encryptionAlgorithm, password, info.encryptedData.data(), info.encryptedData.length(),
                plain.bytes()) < 0)
        return nullptr;
    if (!asn1_der_decode_value(out, plain.data(), plain.bytes().size())) return nullptr;
    return &out;
}

// The bag value as the type its identifier bound, or null.
template <class T>
const T* bag_value(const AsnAny& value, const char* type) {
    if (!value.value || std::strcmp(value.value->TypeName(), type) != 0) return nullptr;
    return static_cast<const T*>(value.value.get());
}

int read_bag(const qxASN_SafeBag& bag, ReadState& state, const Passwords& password, char* error, int error_size) {
    std::unique_ptr<RsaKey> key;
    bool is_cert = false;
    if (same_oid(bag.bagId, qxASN_keyBag())) {
        const auto* info = bag_value<qxASN_PrivateKeyInfo>(bag.bagValue, "qxASN_PrivateKeyInfo");
        if (info) key = qxRsaKeyfromPKCS8(*info);
        if (!key) {
            set_error(error, error_size, "Failed to create RSA key from bag");
            return -1;
        }
    } else if (same_oid(bag.bagId, qxASN_pkcs8ShroudedKeyBag())) {
        if (count_encrypted(state, error, error_size) < 0) return -1;
        const auto* info = bag_value<qxASN_EncryptedPrivateKeyInfo>(bag.bagValue, "qxASN_EncryptedPrivateKeyInfo");
        Secret plain;
        qxASN_PrivateKeyInfo decoded;
        const qxASN_PrivateKeyInfo* pk8 = info ? shrouded_key(*info, password, plain, decoded) : nullptr;
        if (pk8) key = qxRsaKeyfromPKCS8(*pk8);
        // The decoded copy held the key too.
        if (!decoded.privateKey.bytes.empty())
            OPENSSL_cleanse(decoded.privateKey.bytes.data(), decoded.privateKey.bytes.size());
        if (!key) {
            set_error(error, error_size, "Failed to create RSA key from bag (shrouded PKCS#8)");
            return -1;
        }
    } else if (same_oid(bag.bagId, qxASN_certBag())) {
        const auto* cert_bag = bag_value<qxASN_CertBag>(bag.bagValue, "qxASN_CertBag");
        AsnOcts scratch;
        const AsnOcts* der = cert_bag ? qxASN_octets_of(cert_bag->certValue, scratch) : nullptr;
        qxCert* cert = der && der->length() > 0 && der->length() <= INT32_MAX
                           ? new qxCert(der->data(), static_cast<int32_t>(der->length()))
                           : nullptr;
        if (!cert || !cert->valid()) {
            if (cert) qxFreeSigned_c(cert);
            set_error(error, error_size, "Failed to parse certificate from bag");
            return -1;
        }
        state.found.add(cert);
        is_cert = true;
    } else {
        if (qx_verbose) log_oid("Unknown bag %s", bag.bagId);
        set_error(error, error_size, "Failed to parse PKCS#12 file: unknown bag type");
        return -1;
    }
    if (key && store_key(*key, state) < 0) {
        set_error(error, error_size, "Failed to write RSA key to file");
        return -1;
    }
    return remember_key_ids(bag, state, is_cert, error, error_size);
}

int Bag2Files(const uint8_t* bytes, size_t length, ReadState& state, const Passwords& password, char* error,
              int error_size) {
    qxASN_SafeContents contents;
    if (!bytes || !asn1_der_decode_value(contents, bytes, length)) {
        set_error(error, error_size, "Failed to decode PKCS#12 safe contents");
        return -1;
    }
    int i = 0;
    for (const auto& bag : contents.items) {
        if (qx_verbose) qx_debug_log(0, 0, "\n\nIteration %d in Bag2Files", ++i);
        if (read_bag(*bag, state, password, error, error_size) < 0) return -1;
    }
    return 0;
}

int read_safe(const qxASN_ContentInfo& safe, ReadState& state, const Passwords& password, char* error,
              int error_size) {
    if (same_oid(safe.contentType, qxASN_id_data())) {
        if (qx_verbose) qx_debug_log(0, 0, "Safe with unencrypted data:");
        AsnOcts scratch;
        const AsnOcts* octets = qxASN_octets_of(safe.content, scratch);
        return Bag2Files(octets ? octets->data() : nullptr, octets ? octets->length() : 0, state, password, error,
                         error_size);
    }
    if (same_oid(safe.contentType, qxASN_id_encryptedData())) {
        if (qx_verbose) qx_debug_log(0, 0, "Safe with encrypted data:");
        if (count_encrypted(state, error, error_size) < 0) return -1;
        const auto* data = bag_value<qxASN_EncryptedData>(safe.content, "qxASN_EncryptedData");
        Secret plain;
        if (data && data->encryptedContentInfo.encryptedContent_present) {
            const qxASN_EncryptedContentInfo& info = data->encryptedContentInfo;
            if (decrypt(info.contentEncryptionAlgorithm, password, info.encryptedContent.data(),
                        info.encryptedContent.length(), plain.bytes()) >= 0)
                return Bag2Files(plain.data(), plain.bytes().size(), state, password, error, error_size);
        }
    } else if (qx_verbose) {
        log_oid("Unknown type %s", safe.contentType);
    }
    set_error(error, error_size, "Failed to decrypt PKCS#12 key");
    return -1;
}

// A malloc'd copy of a certificate's DER, or null (logged).
uint8_t* copy_out(const uint8_t* bytes, int length) {
    auto* out = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
    if (!out) {
        qx_error_log(0, 0, "Cannot allocate %d bytes for storing certificate", length);
        return nullptr;
    }
    std::memcpy(out, bytes, static_cast<size_t>(length));
    return out;
}

// The found certificates as a chain, the user's first: from the one whose
// local key identifier matched the key's, else by issuer links.
int order_chain(ReadState& state, qxCertList& chain) {
    if (state.end_entity >= 0) return qxCerts_ChainFrom(&state.found, state.end_entity, &chain);
    return qxCerts_Sort(&state.found, &chain);
}

int read_file(const uint8_t* file, int length, const Passwords& password, ReadState& state, char* error,
              int error_size) {
    qxASN_PFX pfx;
    if (!asn1_der_decode_value(pfx, file, static_cast<size_t>(length))) {
        set_error(error, error_size, "Error decoding PKCS#12 file");
        return -1;
    }
    // Without a MAC nothing tells a changed file or a wrong password apart
    // from a good one.
    if (!pfx.macData_present) {
        set_error(error, error_size, "PKCS#12 file has no MAC: cannot authenticate it");
        return -1;
    }
    if (qxPKCS12_verify_mac(pfx, password.bmp.data(), password.bmp.length(), error, error_size) < 0) return -1;
    AsnOcts scratch;
    const AsnOcts* octets = qxASN_octets_of(pfx.authSafe.content, scratch);
    qxASN_AuthenticatedSafe safes;
    if (!octets || !asn1_der_decode_value(safes, octets->data(), octets->length())) {
        set_error(error, error_size, "Error decoding PKCS#12 file");
        return -1;
    }
    int i = 0;
    for (const auto& safe : safes.items) {
        if (qx_verbose) qx_debug_log(0, 0, "\n\nParsing safe %d\n", ++i);
        if (read_safe(*safe, state, password, error, error_size) < 0) return -1;
    }
    if (state.private_key.empty() || state.public_key.empty()) {
        set_error(error, error_size, "Did not find RSA keys in PKCS#12 file");
        return -1;
    }
    return 0;
}

}  // namespace

int qxPKCS12_verify_mac(const qxASN_PFX& pfx, const uint8_t* bmp_password, int bmp_length, char* error,
                        int error_size) {
    const qxASN_MacData& mac = pfx.macData;
    const AsnOcts& digest = mac.mac.digest;
    const MacRow& row = mac_row(mac.mac.digestAlgorithm.algorithm);
    const int mac_length = EVP_MD_get_size(row.md());
    if (static_cast<int>(digest.length()) != mac_length) {
        set_error(error, error_size, "Unexpected digest len %d", static_cast<int>(digest.length()));
        return -1;
    }
    int iterations = 1;
    if (mac.iterations_present) {
        const int32_t count = mac.iterations.IsLong() ? -1 : mac.iterations.Value();
        if (count < 1 || count > qxPKCS12_iteration_limit(0)) {
            set_error(error, error_size, "PKCS#12 MAC iteration count out of range (at most %d)",
                      qxPKCS12_iteration_limit(0));
            return -1;
        }
        iterations = count;
    }
    if (qx_verbose) {
        qx_debug_log(0, 0, "PKCS#12 MAC: %d iterations, salt:", iterations);
        qx_hex_dump(mac.macSalt.data(), static_cast<int>(mac.macSalt.length()));
        qx_debug_log(0, 0, "PKCS#12 MAC digest:");
        qx_hex_dump(digest.data(), mac_length);
    }
    uint8_t key[EVP_MAX_MD_SIZE];
    if (mac.macSalt.length() > INT32_MAX ||
        qxPKCS12_genkey(row.code, row.block, 3, mac.macSalt.data(), static_cast<int>(mac.macSalt.length()),
                        bmp_password, bmp_length, iterations, key, mac_length) < 0) {
        OPENSSL_cleanse(key, sizeof key);
        set_error(error, error_size, "Memory error. Couldn't authenticate PKCS#12 file");
        return -1;
    }
    AsnOcts scratch;
    const AsnOcts* content = qxASN_octets_of(pfx.authSafe.content, scratch);
    static const uint8_t nothing = 0;
    uint8_t computed[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    const bool made = content && HMAC(row.md(), key, mac_length, content->length() ? content->data() : &nothing,
                                      content->length(), computed, &n) != nullptr;
    OPENSSL_cleanse(key, sizeof key);
    if (!made || static_cast<int>(n) != mac_length || CRYPTO_memcmp(computed, digest.data(), n) != 0) {
        set_error(error, error_size, "HMAC digest mismatch: check your password");
        return -1;
    }
    if (qx_verbose) qx_debug_log(0, 0, "PKCS#12 file authenticated successfully");
    return 0;
}

std::unique_ptr<RsaKey> qxRsaKeyfromPKCS8(const qxASN_PrivateKeyInfo& info) {
    static const AsnOid rsa_encryption = asn_make_oid({1, 2, 840, 113549, 1, 1, 1});
    if (!(info.privateKeyAlgorithm.algorithm == rsa_encryption)) {
        qx_error_log(0, 0, "qxRsaKeyfromPKCS8: Unsupporetd algorithm");
        return nullptr;
    }
    auto key = std::make_unique<RsaKey>(info.privateKey.data(), info.privateKey.length(), true);
    if (key->IsBad() || !key->IsPrivate()) {
        qx_error_log(0, 0, "qxRsaKeyfromPKCS8: Error decoding RSA key");
        return nullptr;
    }
    return key;
}

int qxPKCS12_read(const uint8_t* file, int length, const char* password, uint8_t** private_key,
                  int* private_key_length, uint8_t** public_key, int* public_key_length, uint8_t** user_cert,
                  int* user_cert_length, uint8_t** ca_cert, int* ca_cert_length, char* error, int error_size) {
    if (error && error_size > 0) error[0] = '\0';
    uint8_t** outs[] = {private_key, public_key, user_cert, ca_cert};
    int* lengths[] = {private_key_length, public_key_length, user_cert_length, ca_cert_length};
    for (int i = 0; i < 4; ++i) {
        if (!outs[i] || !lengths[i]) {
            set_error(error, error_size, "No room for the PKCS#12 file's contents");
            return -1;
        }
        *outs[i] = nullptr;
        *lengths[i] = 0;
    }
    if (!file || length <= 0) {
        set_error(error, error_size, "Error decoding PKCS#12 file");
        return -1;
    }
    try {
        // The password as a BMPString: 0x00 before each character, and the
        // terminating zero character.
        const size_t n = password ? std::strlen(password) : 0;
        Passwords passwords;
        if (!password || n > (INT32_MAX - 2) / 2) {
            set_error(error, error_size, "Error encoding password");
            return -1;
        }
        Secret& bmp = passwords.bmp;
        bmp.bytes().resize(2 * n + 2);
        for (size_t i = 0; i < n; ++i) bmp.bytes()[2 * i + 1] = static_cast<uint8_t>(password[i]);
        passwords.typed.assign(reinterpret_cast<const uint8_t*>(password), n);

        ReadState state;
        if (read_file(file, length, passwords, state, error, error_size) < 0) return -1;

        qxCertList chain;
        order_chain(state, chain);
        const qxSigned* user = chain.at(0);
        if (!user) {
            set_error(error, error_size, "Did not find end entity certificate in PKCS#12 file");
            return -1;
        }
        uint8_t* user_copy = copy_out(user->der(), user->der_length());
        if (!user_copy) {
            set_error(error, error_size, "Could not return end entity certificate");
            return -1;
        }
        const qxSigned* ca = chain.at(1);
        uint8_t* ca_copy = nullptr;
        if (ca && !(ca_copy = copy_out(ca->der(), ca->der_length()))) {
            std::free(user_copy);
            set_error(error, error_size, "Could not return CA certificate");
            return -1;
        }
        auto* priv = static_cast<uint8_t*>(std::malloc(state.private_key.bytes().size()));
        auto* pub = static_cast<uint8_t*>(std::malloc(state.public_key.bytes().size()));
        if (!priv || !pub) {
            if (!priv) qx_error_log(0, 0, "Cannot allocate %d bytes for private key", state.private_key.length());
            if (!pub) qx_error_log(0, 0, "Cannot allocate %d bytes for public key", state.public_key.length());
            std::free(priv);
            std::free(pub);
            std::free(user_copy);
            std::free(ca_copy);
            set_error(error, error_size, "Failed to write RSA key to file");
            return -1;
        }
        std::memcpy(priv, state.private_key.data(), state.private_key.bytes().size());
        std::memcpy(pub, state.public_key.data(), state.public_key.bytes().size());
        *private_key = priv;
        *private_key_length = state.private_key.length();
        *public_key = pub;
        *public_key_length = state.public_key.length();
        *user_cert = user_copy;
        *user_cert_length = user->der_length();
        if (!ca) {
            set_error(error, error_size,
                      "Did not find CA certificate in PKCS#12 file: verify that the CA is correctly installed on "
                      "your browser");
            return -2;
        }
        *ca_cert = ca_copy;
        *ca_cert_length = ca->der_length();
        if (chain.at(2)) {
            set_error(error, error_size,
                      "The PKCS#12 file contains a hierarchy of certificate authorities. Will ignore all CAs but "
                      "the issuing CA");
            return -3;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        for (int i = 0; i < 4; ++i) {
            std::free(*outs[i]);
            *outs[i] = nullptr;
            *lengths[i] = 0;
        }
        set_error(error, error_size, "Memory error. Couldn't read PKCS#12 file");
        return -1;
    }
}

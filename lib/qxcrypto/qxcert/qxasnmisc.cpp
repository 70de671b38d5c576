#include "lib/qxcrypto/qxcert/qxasnmisc.h"

#include <openssl/evp.h>

#include "lib/qxcrypto/qxcert/qxasnvalue.h"
#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "lib/qxcrypto/qxmd/qxmdtab.h"
#include "lib/qxu/qxprint.h"

#define QX_OID QX_ASN_OID

QX_OID(qxASN_digestAlgorithm, 1, 2, 840, 113549, 2)
QX_OID(qxASN_md2, 1, 2, 840, 113549, 2, 2)
QX_OID(qxASN_md4, 1, 2, 840, 113549, 2, 4)
QX_OID(qxASN_md5, 1, 2, 840, 113549, 2, 5)
QX_OID(qxASN_algorithm, 1, 3, 14, 3, 2)
QX_OID(qxASN_sha1, 1, 3, 14, 3, 2, 26)
QX_OID(qxASN_sha1WithRSASignature, 1, 3, 14, 3, 2, 29)
QX_OID(qxASN_pilotAttributeType, 0, 9, 2342, 19200300, 100, 1)
QX_OID(qxASN_userid, 0, 9, 2342, 19200300, 100, 1, 1)
QX_OID(qxASN_domainComponent, 0, 9, 2342, 19200300, 100, 1, 25)

const AsnListErrors& qxASN_Attributes::Errors() const {
    static constexpr AsnListErrors e = {-100, -101};
    return e;
}

const AsnSeqErrors& qxASN_Signed::Errors() const {
    // -107 stands for a missing tbs (an empty SEQUENCE).
    static constexpr AsnSeqErrors e = {-111, -110, -107};
    return e;
}

const AsnSeqErrors& qxASN_DigestInfo::Errors() const {
    static constexpr AsnSeqErrors e = {-115, -114, -112};
    return e;
}

const AsnSeqErrors& qxASN_PrivateKeyInfo::Errors() const {
    static constexpr AsnSeqErrors e = {-120, -119, -116};
    return e;
}

const AsnSeqErrors& qxASN_EncryptedPrivateKeyInfo::Errors() const {
    static constexpr AsnSeqErrors e = {-124, -123, -121};
    return e;
}

// The PKCS#12 module's bindings (qxasnpkcs12.cpp).
void asn_pkcs12_bindings(void (*enter)(const AsnOid& oid, int id, std::unique_ptr<AsnBase> prototype));

void asn_module_bindings(void (*enter)(const AsnOid& oid, int id, std::unique_ptr<AsnBase> prototype)) {
    asn_pkcs12_bindings(enter);
    enter(asn_make_oid({1, 2, 840, 113549, 1, 7, 1}), qxASN_BIND_PKCS7_DATA, std::make_unique<AsnOcts>());
    enter(asn_make_oid({1, 2, 840, 113549, 1, 9, 22, 1}), qxASN_BIND_X509_CERTIFICATE, std::make_unique<AsnOcts>());
    enter(asn_make_oid({1, 2, 840, 113549, 1, 9, 23, 1}), qxASN_BIND_X509_CRL, std::make_unique<AsnOcts>());
    enter(asn_make_oid({1, 2, 840, 113549, 1, 12, 10, 1, 2}), qxASN_BIND_PKCS8_SHROUDED_KEY_BAG,
          std::make_unique<qxASN_EncryptedPrivateKeyInfo>());
}

int qxPreparePKCS1Digest(const uint8_t* data, size_t length, const AsnOid& signature_algorithm, uint8_t* out,
                         size_t room) {
    // Methods 1 and 2 are this system's MD5 and SHA-1; the SHA-2 rows, which
    // today's CAs sign certificates and revocation lists with, come from
    // libcrypto.
    struct Row {
        AsnOid signature;
        AsnOid digest;
        int method;
        const EVP_MD* (*sha2)();
    };
    static const Row rows[] = {
        {asn_make_oid({1, 2, 840, 113549, 1, 1, 4}), qxASN_md5(), 1, nullptr},
        {asn_make_oid({1, 2, 840, 113549, 1, 1, 5}), qxASN_sha1(), 2, nullptr},
        {qxASN_sha1WithRSASignature(), qxASN_sha1(), 2, nullptr},
        {asn_make_oid({1, 2, 840, 113549, 1, 1, 11}), asn_make_oid({2, 16, 840, 1, 101, 3, 4, 2, 1}), 0, EVP_sha256},
        {asn_make_oid({1, 2, 840, 113549, 1, 1, 12}), asn_make_oid({2, 16, 840, 1, 101, 3, 4, 2, 2}), 0, EVP_sha384},
        {asn_make_oid({1, 2, 840, 113549, 1, 1, 13}), asn_make_oid({2, 16, 840, 1, 101, 3, 4, 2, 3}), 0, EVP_sha512},
    };
    const Row* row = nullptr;
    for (const Row& r : rows) {
        if (r.signature == signature_algorithm) {
            row = &r;
            break;
        }
    }
    if (!row) {
        if (qx_verbose) qx_debug_log(0, 0, "qxPreparePKCS1Digest: Unrecognized algorithm");
        return -1;
    }
    static const uint8_t nothing = 0;
    if (!data && length == 0) data = &nothing;
    uint8_t digest[EVP_MAX_MD_SIZE];
    int n = -1;
    if (row->sha2) {
        unsigned int size = 0;
        if (EVP_Digest(data, length, digest, &size, row->sha2(), nullptr) == 1) n = static_cast<int>(size);
    } else {
        n = qxmd_compute(data, length, digest, sizeof digest, row->method);
    }
    if (n < 0) {
        if (qx_verbose) qx_debug_log(0, 0, "qxPreparePKCS1Digest: error digesting");
        return -1;
    }
    qxASN_DigestInfo info;
    info.digestAlgorithm.algorithm = row->digest;
    info.digestAlgorithm.parameters.value = std::make_unique<AsnNull>();
    info.digestAlgorithm.parameters_present = true;
    info.digest.Set(digest, static_cast<size_t>(n));
    size_t written = 0;
    if (!asn1_der_encode_value(info, out, room, &written, 1)) return -1;
    return static_cast<int>(written);
}

int qx_VerifySigned(RsaKey* key, const uint8_t* der, size_t length) {
    qxASN_Signed signed_value;
    if (!asn1_der_decode_value(signed_value, der, length)) {
        if (qx_verbose) qx_debug_log(0, 0, "qx_VerifySigned: Failed decoding of signed\n");
        return -2;
    }
    const auto* tbs = static_cast<const AsnRawAny*>(signed_value.tbs.value.get());
    uint8_t info[256];
    const int n = qxPreparePKCS1Digest(tbs->bytes.data(), tbs->bytes.size(),
                                       signed_value.signatureAlgorithm.algorithm, info, sizeof info);
    if (n < 0) return -3;
    // The signature must be exactly as long as the modulus: a shorter one
    // would have the key read past it.
    const AsnBits& sig = signed_value.signature;
    if (!key || key->IsBad() || sig.bits % 8 != 0 ||
        sig.bytes.size() != static_cast<size_t>((key->Bits() + 7) / 8))
        return -1;
    if (key->VerifyStr(info, static_cast<size_t>(n), sig.bytes.data(), sig.bytes.size(), nullptr, 0) < 0) return -1;
    return 0;
}

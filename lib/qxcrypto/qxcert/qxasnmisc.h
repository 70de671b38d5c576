// The system's own ASN.1 module: digest and attribute identifiers, a SET OF
// attributes, a generic signed structure, the PKCS#1 DigestInfo and the
// PKCS#8 private-key structures; the DigestInfo an RSA signature covers and
// the check of a signed blob with an RSA key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/qxcrypto/qxcert/qxasnpkix.h"

class RsaKey;

// The module's identifiers.
const AsnOid& qxASN_digestAlgorithm();       // 1.2.840.113549.2
const AsnOid& qxASN_md2();                   // 1.2.840.113549.2.2
const AsnOid& qxASN_md4();                   // 1.2.840.113549.2.4
const AsnOid& qxASN_md5();                   // 1.2.840.113549.2.5
const AsnOid& qxASN_algorithm();             // 1.3.14.3.2
const AsnOid& qxASN_sha1();                  // 1.3.14.3.2.26
const AsnOid& qxASN_sha1WithRSASignature();  // 1.3.14.3.2.29
const AsnOid& qxASN_pilotAttributeType();    // 0.9.2342.19200300.100.1
const AsnOid& qxASN_userid();                // 0.9.2342.19200300.100.1.1
const AsnOid& qxASN_domainComponent();       // 0.9.2342.19200300.100.1.25

// Binding numbers of the open types the module selects.
enum {
    qxASN_BIND_PKCS7_DATA = 9,
    qxASN_BIND_X509_CERTIFICATE = 10,
    qxASN_BIND_X509_CRL = 11,
    qxASN_BIND_PKCS8_SHROUDED_KEY_BAG = 12,
};

class qxASN_Attributes : public AsnListOf<qxASN_Attribute, true> {
public:
    QX_ASN_LIST(qxASN_Attributes)
};

class qxASN_Signed : public AsnSequence {
public:
    QX_ASN_SEQUENCE(qxASN_Signed)
    int Members(AsnMember* m) override {
        m[0] = {"tbs", &tbs};
        m[1] = {"signatureAlgorithm", &signatureAlgorithm};
        m[2] = {"signature", &signature};
        return 3;
    }
    const AsnSeqErrors& Errors() const override;

    AsnAny tbs;  // the raw element, as it stood in the input
    qxASN_AlgorithmIdentifier signatureAlgorithm;
    AsnBits signature;
};

class qxASN_DigestInfo : public AsnSequence {
public:
    QX_ASN_SEQUENCE(qxASN_DigestInfo)
    int Members(AsnMember* m) override {
        m[0] = {"digestAlgorithm", &digestAlgorithm};
        m[1] = {"digest", &digest};
        return 2;
    }
    const AsnSeqErrors& Errors() const override;

    qxASN_AlgorithmIdentifier digestAlgorithm;
    AsnOcts digest;
};

class qxASN_PrivateKeyInfo : public AsnSequence {
public:
    QX_ASN_SEQUENCE(qxASN_PrivateKeyInfo)
    int Members(AsnMember* m) override {
        m[0] = {"version", &version};
        m[1] = {"privateKeyAlgorithm", &privateKeyAlgorithm};
        m[2] = {"privateKey", &privateKey};
        m[3] = {"attributes", &attributes, AsnMember::kImplicit, asn_tag(0xA0), &attributes_present};
        return 4;
    }
    const AsnSeqErrors& Errors() const override;

    AsnInt version;
    qxASN_AlgorithmIdentifier privateKeyAlgorithm;
    AsnOcts privateKey;
    qxASN_Attributes attributes;
    bool attributes_present = false;
};

class qxASN_EncryptedPrivateKeyInfo : public AsnSequence {
public:
    QX_ASN_SEQUENCE(qxASN_EncryptedPrivateKeyInfo)
    int Members(AsnMember* m) override {
        m[0] = {"encryptionAlgorithm", &encryptionAlgorithm};
        m[1] = {"encryptedData", &encryptedData};
        return 2;
    }
    const AsnSeqErrors& Errors() const override;

    qxASN_AlgorithmIdentifier encryptionAlgorithm;
    AsnOcts encryptedData;
};

// The DER DigestInfo (MD5, SHA-1 or SHA-2 by the signature algorithm) of data in
// out; its length, or -1 for another algorithm or when it does not fit.
int qxPreparePKCS1Digest(const uint8_t* data, size_t length, const AsnOid& signature_algorithm, uint8_t* out,
                         size_t room);
// 0 when the signature of the DER SIGNED{} structure verifies with key; -1
// when it does not (or is not as long as the key's modulus); -2 when the
// bytes do not decode; -3 when the digest cannot be prepared.
int qx_VerifySigned(RsaKey* key, const uint8_t* der, size_t length);

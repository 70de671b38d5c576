// The types of the published PKCS#7 and PKCS#12 modules that a PKCS#12 file
// decodes into: ContentInfo, PFX with its MacData, the AuthenticatedSafe,
// EncryptedData, SafeContents with its bags and their attributes, CertBag
// and the parameters of the PKCS#12 password-based ciphers. Error numbers:
// each SEQUENCE k of this module uses -480 - 4k (identifier), -481 - 4k
// (length) and -482 - 4k - n (member n missing); lists are listed in
// qxasnpkcs12.cpp.
#pragma once

#include "lib/qxcrypto/qxcert/qxasnmisc.h"

// The identifiers a PKCS#12 file uses.
const AsnOid& qxASN_id_data();           // 1.2.840.113549.1.7.1
const AsnOid& qxASN_id_encryptedData();  // 1.2.840.113549.1.7.6
const AsnOid& qxASN_keyBag();            // 1.2.840.113549.1.12.10.1.1
const AsnOid& qxASN_pkcs8ShroudedKeyBag();  // 1.2.840.113549.1.12.10.1.2
const AsnOid& qxASN_certBag();           // 1.2.840.113549.1.12.10.1.3
const AsnOid& qxASN_localKeyId();        // 1.2.840.113549.1.9.21
const AsnOid& qxASN_pbes2();             // 1.2.840.113549.1.5.13
const AsnOid& qxASN_pbkdf2();            // 1.2.840.113549.1.5.12

// Binding numbers of the open types this module selects.
enum {
    qxASN_BIND_PKCS7_ENCRYPTED_DATA = 13,
    qxASN_BIND_PKCS12_KEY_BAG = 14,
    qxASN_BIND_PKCS12_CERT_BAG = 15,
};

class qxASN_ContentInfo : public AsnSequence {
public:
    QX_ASN_SEQUENCE(qxASN_ContentInfo)
    int Members(AsnMember* m) override {
        m[0] = {"contentType", &contentType};
        m[1] = {"content", &content, AsnMember::kExplicit, asn_tag(0xA0), &content_present};
        return 2;
    }
    const AsnSeqErrors& Errors() const override;
    void AfterMember(int i, AsnEnv&) override {
        if (i == 0) content.SelectByOid(contentType);
    }

    AsnOid contentType;
    AsnAny content;
    bool content_present = false;
};

class qxASN_MacData : public AsnSequence {
public:
    QX_ASN_SEQUENCE(qxASN_MacData)
    int Members(AsnMember* m) override {
        m[0] = {"mac", &mac};
        m[1] = {"macSalt", &macSalt};
        m[2] = {"iterations", &iterations, AsnMember::kOwn, 0, &iterations_present};
        return 3;
    }
    const AsnSeqErrors& Errors() const override;

    qxASN_DigestInfo mac;
    AsnOcts macSalt;
    AsnInt iterations;  // DEFAULT 1
    bool iterations_present = false;
};

class qxASN_PFX : public AsnSequence {
public:
    QX_ASN_SEQUENCE(qxASN_PFX)
    int Members(AsnMember* m) override {
        m[0] = {"version", &version};
        m[1] = {"authSafe", &authSafe};
        m[2] = {"macData", &macData, AsnMember::kOwn, 0, &macData_present};
        return 3;
    }
    const AsnSeqErrors& Errors() const override;

    AsnInt version;
    qxASN_ContentInfo authSafe;
    qxASN_MacData macData;
    bool macData_present = false;
};

class qxASN_AuthenticatedSafe : public AsnListOf<qxASN_ContentInfo, false> {
public:
    QX_ASN_LIST(qxASN_AuthenticatedSafe)
};

class qxASN_EncryptedContentInfo : public AsnSequence {
public:
    QX_ASN_SEQUENCE(qxASN_EncryptedContentInfo)
    int Members(AsnMember* m) override {
        m[0] = {"contentType", &contentType};
        m[1] = {"contentEncryptionAlgorithm", &contentEncryptionAlgorithm};
        m[2] = {"encryptedContent", &encryptedContent, AsnMember::kImplicit, asn_tag(0x80),
                &encryptedContent_present};
        return 3;
    }
    const AsnSeqErrors& Errors() const override;

    AsnOid contentType;
    qxASN_AlgorithmIdentifier contentEncryptionAlgorithm;
    AsnOcts encryptedContent;
    bool encryptedContent_present = false;
};

class qxASN_EncryptedData : public AsnSequence {
public:
    QX_ASN_SEQUENCE(qxASN_EncryptedData)
    int Members(AsnMember* m) override {
        m[0] = {"version", &version};
        m[1] = {"encryptedContentInfo", &encryptedContentInfo};
        return 2;
    }
    const AsnSeqErrors& Errors() const override;

    AsnInt version;
    qxASN_EncryptedContentInfo encryptedContentInfo;
};

// The values of a bag attribute are kept as they stood: the reader looks
// into the few it knows, and a file may carry any others.
class qxASN_PKCS12AttrValues : public AsnListOf<AsnRawAny, true> {
public:
    QX_ASN_LIST(qxASN_PKCS12AttrValues)
};

class qxASN_PKCS12Attribute : public AsnSequence {
public:
    QX_ASN_SEQUENCE(qxASN_PKCS12Attribute)
    int Members(AsnMember* m) override {
        m[0] = {"attrId", &attrId};
        m[1] = {"attrValues", &attrValues};
        return 2;
    }
    const AsnSeqErrors& Errors() const override;

    AsnOid attrId;
    qxASN_PKCS12AttrValues attrValues;
};

class qxASN_PKCS12Attributes : public AsnListOf<qxASN_PKCS12Attribute, true> {
public:
    QX_ASN_LIST(qxASN_PKCS12Attributes)
};

class qxASN_SafeBag : public AsnSequence {
public:
    QX_ASN_SEQUENCE(qxASN_SafeBag)
    int Members(AsnMember* m) override {
        m[0] = {"bagId", &bagId};
        m[1] = {"bagValue", &bagValue, AsnMember::kExplicit, asn_tag(0xA0)};
        m[2] = {"bagAttributes", &bagAttributes, AsnMember::kOwn, 0, &bagAttributes_present};
        return 3;
    }
    const AsnSeqErrors& Errors() const override;
    void AfterMember(int i, AsnEnv&) override {
        if (i == 0) bagValue.SelectByOid(bagId);
    }

    AsnOid bagId;
    AsnAny bagValue;
    qxASN_PKCS12Attributes bagAttributes;
    bool bagAttributes_present = false;
};

class qxASN_SafeContents : public AsnListOf<qxASN_SafeBag, false> {
public:
    QX_ASN_LIST(qxASN_SafeContents)
};

class qxASN_CertBag : public AsnSequence {
public:
    QX_ASN_SEQUENCE(qxASN_CertBag)
    int Members(AsnMember* m) override {
        m[0] = {"certId", &certId};
        m[1] = {"certValue", &certValue, AsnMember::kExplicit, asn_tag(0xA0)};
        return 2;
    }
    const AsnSeqErrors& Errors() const override;
    void AfterMember(int i, AsnEnv&) override {
        if (i == 0) certValue.SelectByOid(certId);
    }

    AsnOid certId;
    AsnAny certValue;
};

class qxASN_PKCS12PbeParams : public AsnSequence {
public:
    QX_ASN_SEQUENCE(qxASN_PKCS12PbeParams)
    int Members(AsnMember* m) override {
        m[0] = {"salt", &salt};
        m[1] = {"iterations", &iterations};
        return 2;
    }
    const AsnSeqErrors& Errors() const override;

    AsnOcts salt;
    AsnInt iterations;
};

// PBES2-params and PBKDF2-params (PKCS#5 v2): the password-based scheme
// newer tools write. Only a specified salt is taken (otherSource fails to
// decode); prf is absent for its default, hmacWithSHA1.
class qxASN_PBES2Params : public AsnSequence {
public:
    QX_ASN_SEQUENCE(qxASN_PBES2Params)
    int Members(AsnMember* m) override {
        m[0] = {"keyDerivationFunc", &keyDerivationFunc};
        m[1] = {"encryptionScheme", &encryptionScheme};
        return 2;
    }
    const AsnSeqErrors& Errors() const override;

    qxASN_AlgorithmIdentifier keyDerivationFunc;
    qxASN_AlgorithmIdentifier encryptionScheme;
};

class qxASN_PBKDF2Params : public AsnSequence {
public:
    QX_ASN_SEQUENCE(qxASN_PBKDF2Params)
    int Members(AsnMember* m) override {
        m[0] = {"salt", &salt};
        m[1] = {"iterationCount", &iterationCount};
        m[2] = {"keyLength", &keyLength, AsnMember::kOwn, 0, &keyLength_present};
        m[3] = {"prf", &prf, AsnMember::kOwn, 0, &prf_present};
        return 4;
    }
    const AsnSeqErrors& Errors() const override;

    AsnOcts salt;
    AsnInt iterationCount;
    AsnInt keyLength;
    bool keyLength_present = false;
    qxASN_AlgorithmIdentifier prf;
    bool prf_present = false;
};

// The octets of an open value taken as an OCTET STRING: the bound OCTET
// STRING itself, or the raw element decoded as one into scratch; null when
// it is neither.
const AsnOcts* qxASN_octets_of(const AsnAny& value, AsnOcts& scratch);

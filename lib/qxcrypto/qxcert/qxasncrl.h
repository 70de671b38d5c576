// The codec types of revocation lists and bundles: CertificateList with its
// revoked entries, IssuingDistributionPoint, the CMS ContentInfo and
// SignedData, and the certificate sequence. Certificates and lists inside a
// bundle stay raw elements, each made into its object by the caller. Error
// numbers from -400 down.
#pragma once

#include "lib/qxcrypto/qxcert/qxasnext.h"

class qxASN_RevokedCertificate : public AsnSequence {
public:
    QX_ASN_SEQUENCE(qxASN_RevokedCertificate)
    int Members(AsnMember* m) override {
        m[0] = {"userCertificate", &userCertificate};
        m[1] = {"revocationDate", &revocationDate};
        m[2] = {"crlEntryExtensions", &crlEntryExtensions, AsnMember::kOwn, 0, &extensions_present};
        return 3;
    }
    const AsnSeqErrors& Errors() const override;

    AsnInt userCertificate;
    qxASN_Time revocationDate;
    qxASN_Extensions crlEntryExtensions;
    bool extensions_present = false;
};

class qxASN_RevokedCertificates : public AsnListOf<qxASN_RevokedCertificate, false> {
public:
    QX_ASN_LIST(qxASN_RevokedCertificates)
};

class qxASN_TBSCertList : public AsnSequence {
public:
    QX_ASN_SEQUENCE(qxASN_TBSCertList)
    int Members(AsnMember* m) override {
        m[0] = {"version", &version, AsnMember::kOwn, 0, &version_present};
        m[1] = {"signature", &signature};
        m[2] = {"issuer", &issuer};
        m[3] = {"thisUpdate", &thisUpdate};
        m[4] = {"nextUpdate", &nextUpdate, AsnMember::kOwn, 0, &nextUpdate_present};
        m[5] = {"revokedCertificates", &revokedCertificates, AsnMember::kOwn, 0, &revoked_present};
        m[6] = {"crlExtensions", &crlExtensions, AsnMember::kExplicit, asn_tag(0xA0), &extensions_present};
        return 7;
    }
    const AsnSeqErrors& Errors() const override;

    AsnInt version;
    bool version_present = false;
    qxASN_AlgorithmIdentifier signature;
    qxASN_Name issuer;
    qxASN_Time thisUpdate;
    qxASN_Time nextUpdate;
    bool nextUpdate_present = false;
    qxASN_RevokedCertificates revokedCertificates;
    bool revoked_present = false;
    qxASN_Extensions crlExtensions;
    bool extensions_present = false;
};

class qxASN_CertificateList : public AsnSequence {
public:
    QX_ASN_SEQUENCE(qxASN_CertificateList)
    int Members(AsnMember* m) override {
        m[0] = {"tbsCertList", &tbsCertList};
        m[1] = {"signatureAlgorithm", &signatureAlgorithm};
        m[2] = {"signature", &signature};
        return 3;
    }
    const AsnSeqErrors& Errors() const override;

    qxASN_TBSCertList tbsCertList;
    qxASN_AlgorithmIdentifier signatureAlgorithm;
    AsnBits signature;
};

class qxASN_IssuingDistributionPoint : public AsnSequence {
public:
    QX_ASN_SEQUENCE(qxASN_IssuingDistributionPoint)
    int Members(AsnMember* m) override {
        m[0] = {"distributionPoint", &distributionPoint, AsnMember::kExplicit, asn_tag(0xA0), &dp_present};
        m[1] = {"onlyContainsUserCerts", &onlyUser, AsnMember::kImplicit, asn_tag(0x81), &onlyUser_present};
        m[2] = {"onlyContainsCACerts", &onlyCA, AsnMember::kImplicit, asn_tag(0x82), &onlyCA_present};
        m[3] = {"onlySomeReasons", &onlySomeReasons, AsnMember::kImplicit, asn_tag(0x83), &reasons_present};
        m[4] = {"indirectCRL", &indirectCRL, AsnMember::kImplicit, asn_tag(0x84), &indirect_present};
        m[5] = {"onlyContainsAttributeCerts", &onlyAttr, AsnMember::kImplicit, asn_tag(0x85), &onlyAttr_present};
        return 6;
    }
    const AsnSeqErrors& Errors() const override;

    qxASN_DistributionPointName distributionPoint;
    bool dp_present = false;
    AsnBool onlyUser;
    bool onlyUser_present = false;
    AsnBool onlyCA;
    bool onlyCA_present = false;
    AsnBits onlySomeReasons;
    bool reasons_present = false;
    AsnBool indirectCRL;
    bool indirect_present = false;
    AsnBool onlyAttr;
    bool onlyAttr_present = false;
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

    AsnOid contentType;
    AsnRawAny content;  // the whole inner element
    bool content_present = false;
};

// Certificates or lists of a SignedData, each its raw element.
class qxASN_RawSet : public AsnListOf<AsnRawAny, true> {
public:
    QX_ASN_LIST(qxASN_RawSet)
};

class qxASN_SignedData : public AsnSequence {
public:
    QX_ASN_SEQUENCE(qxASN_SignedData)
    int Members(AsnMember* m) override {
        m[0] = {"version", &version};
        m[1] = {"digestAlgorithms", &digestAlgorithms};
        m[2] = {"encapContentInfo", &encapContentInfo};
        m[3] = {"certificates", &certificates, AsnMember::kImplicit, asn_tag(0xA0), &certificates_present};
        m[4] = {"crls", &crls, AsnMember::kImplicit, asn_tag(0xA1), &crls_present};
        m[5] = {"signerInfos", &signerInfos};
        return 6;
    }
    const AsnSeqErrors& Errors() const override;

    AsnInt version;
    qxASN_RawSet digestAlgorithms;
    qxASN_ContentInfo encapContentInfo;
    qxASN_RawSet certificates;
    bool certificates_present = false;
    qxASN_RawSet crls;
    bool crls_present = false;
    qxASN_RawSet signerInfos;
};

// The certificate sequence (content type 2.16.840.1.113730.2.5).
class qxASN_CertificateSequence : public AsnListOf<AsnRawAny, false> {
public:
    QX_ASN_LIST(qxASN_CertificateSequence)
};

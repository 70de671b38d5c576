#include "lib/qxcrypto/qxcert/qxasnpkix.h"

namespace {

constexpr AsnSeqErrors seq_errors(int k) { return {-200 - 20 * k, -201 - 20 * k, -202 - 20 * k}; }

}  // namespace

#define QX_SEQ_ERRORS(Name, k) QX_ASN_SEQ_ERRORS(Name, seq_errors(k))

QX_SEQ_ERRORS(qxASN_Certificate, 0)
QX_SEQ_ERRORS(qxASN_TBSCertificate, 1)
QX_SEQ_ERRORS(qxASN_AlgorithmIdentifier, 2)
QX_SEQ_ERRORS(qxASN_Validity, 3)
QX_SEQ_ERRORS(qxASN_SubjectPublicKeyInfo, 4)
QX_SEQ_ERRORS(qxASN_Extension, 5)
QX_SEQ_ERRORS(qxASN_AttributeTypeAndValue, 6)
QX_SEQ_ERRORS(qxASN_Attribute, 7)

// Lists: identifier and element numbers from -360 down.
#define QX_LIST_ERRORS QX_ASN_LIST_ERRORS

QX_LIST_ERRORS(qxASN_Extensions, -360, -361)
QX_LIST_ERRORS(qxASN_RDNSequence, -362, -363)
QX_LIST_ERRORS(qxASN_RelativeDistinguishedName, -364, -365)
QX_LIST_ERRORS(qxASN_AttributeSetValue, -366, -367)

// Choices: an element that is none of the alternatives.
int qxASN_AttributeValue::UnexpectedTag() const { return -370; }
int qxASN_Name::UnexpectedTag() const { return -371; }
int qxASN_Time::UnexpectedTag() const { return -372; }

int qxASN_AttributeValue::Alternatives(const AsnAlternative** out) const {
    static const TeletexString t;
    static const PrintableString p;
    static const UniversalString u;
    static const UTF8String u8;
    static const BMPString bmp;
    static const IA5String ia5;
    static const AsnOcts o;
    static const AsnBits bits;
    static const AsnAlternative alts[] = {
        {"teletexString", &t}, {"printableString", &p}, {"universalString", &u}, {"utf8String", &u8},
        {"bmpString", &bmp},   {"ia5String", &ia5},     {"octetString", &o},     {"bitString", &bits},
    };
    *out = alts;
    return 8;
}

int qxASN_Name::Alternatives(const AsnAlternative** out) const {
    static const qxASN_RDNSequence r;
    static const AsnAlternative alts[] = {{"rdnSequence", &r}};
    *out = alts;
    return 1;
}

int qxASN_Time::Alternatives(const AsnAlternative** out) const {
    static const UTCTime u;
    static const GeneralizedTime g;
    static const AsnAlternative alts[] = {{"utcTime", &u}, {"generalTime", &g}};
    *out = alts;
    return 2;
}

#include "lib/qxcrypto/qxcert/qxasncrl.h"

#define QX_CRL_SEQ_ERRORS(Name, a)                               \
    const AsnSeqErrors& Name::Errors() const {                   \
        static constexpr AsnSeqErrors e = {a, a - 1, a - 2};     \
        return e;                                                \
    }

QX_CRL_SEQ_ERRORS(qxASN_RevokedCertificate, -400)
QX_CRL_SEQ_ERRORS(qxASN_TBSCertList, -410)
QX_CRL_SEQ_ERRORS(qxASN_CertificateList, -420)
QX_CRL_SEQ_ERRORS(qxASN_IssuingDistributionPoint, -430)
QX_CRL_SEQ_ERRORS(qxASN_ContentInfo, -440)
QX_CRL_SEQ_ERRORS(qxASN_SignedData, -450)

#define QX_CRL_LIST_ERRORS(Name, wrong, element)             \
    const AsnListErrors& Name::Errors() const {              \
        static constexpr AsnListErrors e = {wrong, element}; \
        return e;                                            \
    }

QX_CRL_LIST_ERRORS(qxASN_RevokedCertificates, -460, -461)
QX_CRL_LIST_ERRORS(qxASN_RawSet, -462, -463)
QX_CRL_LIST_ERRORS(qxASN_CertificateSequence, -464, -465)

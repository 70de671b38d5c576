#include "lib/qxcrypto/qxcert/qxasncrl.h"

#define QX_CRL_SEQ_ERRORS(Name, a) QX_ASN_SEQ_ERRORS(Name, {a, a - 1, a - 2})

QX_CRL_SEQ_ERRORS(qxASN_RevokedCertificate, -400)
QX_CRL_SEQ_ERRORS(qxASN_TBSCertList, -410)
QX_CRL_SEQ_ERRORS(qxASN_CertificateList, -420)
QX_CRL_SEQ_ERRORS(qxASN_IssuingDistributionPoint, -430)
QX_CRL_SEQ_ERRORS(qxASN_BundleContentInfo, -440)
QX_CRL_SEQ_ERRORS(qxASN_SignedData, -450)

QX_ASN_LIST_ERRORS(qxASN_RevokedCertificates, -460, -461)
QX_ASN_LIST_ERRORS(qxASN_RawSet, -462, -463)
QX_ASN_LIST_ERRORS(qxASN_CertificateSequence, -464, -465)

#include "lib/qxcrypto/qxcert/validate_api.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/qxcrypto/qxcert/crl_cache.h"
#include "lib/qxcrypto/qxcert/qxcert.h"
#include "lib/qxcrypto/qxcert/qxcert_toolkit.h"
#include "lib/qxcrypto/qxcert/qxcerttime.h"
#include "lib/qxcrypto/qxcert/qxcrl.h"
#include "lib/qxcrypto/qxkey/qxcryptutil.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"

namespace {

constexpr int kRevocationTimeoutMs = 60000;
constexpr int kTopologyGrace = 4500;

void put_text(char* text, size_t size, const char* value) {
    if (!text || size == 0) return;
    std::snprintf(text, size, "%s", value);
}

}  // namespace

void qxCert_result_text(const qxCertList* chain, int code, int index, char* text, size_t size) {
    if (!text || size == 0) return;
    char buf[1024];
    qxCert* cert = chain && index >= 0 ? dynamic_cast<qxCert*>(chain->at(index)) : nullptr;
    qxCtimeText when;
    switch (code) {
    case -1000:
        std::snprintf(buf, sizeof buf, "Internal error when handling certificate. ");
        break;
    case -999:
        if (cert) {
            qxCtime_no_nl(cert->not_before(), when);
            std::snprintf(buf, sizeof buf, "Certificate will be valid only from %s. ", when);
        } else {
            std::snprintf(buf, sizeof buf, "Certificate is not yet valid. ");
        }
        break;
    case -998:
        if (cert) {
            qxCtime_no_nl(cert->not_after(), when);
            std::snprintf(buf, sizeof buf, "Certificate has expired in %s. ", when);
        } else {
            std::snprintf(buf, sizeof buf, "Certificate has expired. ");
        }
        break;
    case -997:
        if (cert && cert->unhandled_ext())
            std::snprintf(buf, sizeof buf, "Certificate contains an unkown critical extension - %s. ",
                          qxASN_OidText(*cert->unhandled_ext()));
        else
            std::snprintf(buf, sizeof buf, "Certificate contains an unkown critical extension. ");
        break;
    case -996: {
        const char* issuer = cert && cert->issuer() ? cert->issuer()->text() : nullptr;
        if (cert)
            std::snprintf(buf, sizeof buf, "Issuer %.255s is not a CA. ", issuer ? issuer : "");
        else
            std::snprintf(buf, sizeof buf, "Issuer in not a CA. ");
        break;
    }
    case -995:
        std::snprintf(buf, sizeof buf, "Exceeded path len constraint. ");
        break;
    case -994:
        std::snprintf(buf, sizeof buf, "Certificate chain is inconsistent. ");
        break;
    case -993:
        std::snprintf(buf, sizeof buf, "Certificate is badly signed. ");
        break;
    case -992:
        std::snprintf(buf, sizeof buf, "Certificate does not contain the required key usage. ");
        break;
    case -991:
        std::snprintf(buf, sizeof buf, "Certificate is revoked. ");
        break;
    case -990:
        std::snprintf(buf, sizeof buf, "No valid CRL. ");
        break;
    case -989:
        std::snprintf(buf, sizeof buf, "Validation timed out. ");
        break;
    default:
        std::snprintf(buf, sizeof buf, "Unknown problem. rc = %d ", code);
        break;
    }
    const char* subject = cert && cert->subject() ? cert->subject()->text() : nullptr;
    std::snprintf(text, size, "%s%s", buf, subject ? subject : "");
}

void qxCRLCache_push_all(const qxCertList* crls) {
    if (!crls) return;
    for (int i = 0; i <= crls->last_used(); ++i) qxCRLCache_Push(dynamic_cast<qxCRL*>(crls->at(i)));
}

int qxCert_OurValCerts(QxSet* ca, const qxCertList* chain, int64_t* earliest_expiry, int64_t* next_check,
                       const qxCertGrace& grace, char*, size_t, int* index, qxValRevDone done, void* arg,
                       int flags) {
    int dummy = 0;
    if (!index) index = &dummy;
    *index = -1;
    if (qx_verbose)
        qx_debug_log(0, 0, "qxCert_OurValCerts: validaing chain of len %d", chain ? chain->count() : 0);
    int rc;
    if ((flags & QXCERT_PASS_LINKS) && (rc = qxValidateChainLinks(chain, index, earliest_expiry))) return rc;
    if ((flags & QXCERT_PASS_SIGNATURES) && (rc = qxValidateSignatures(chain, index))) return rc;
    if ((flags & QXCERT_PASS_REVOCATION) &&
        (rc = qxValidateRevocation(ca, chain, 0, index, next_check, grace, done, arg, kRevocationTimeoutMs)))
        return rc;
    if (qx_verbose) qx_debug_log(0, 0, "qxCert_OurValCerts: validation OK");
    return 0;
}

int qxCert_ValCerts(QxSet* ca, const qxCertList* chain, const qxCertList* crls, int64_t* earliest_expiry,
                    int64_t* next_check, const qxCertGrace& grace, char* text, size_t size, int* index,
                    qxValRevDone done, void* arg, int flags) {
    if (text && size) text[0] = '\0';
    const int type = ca_type_of(ca);
    if ((type == 1 || type == 2) && ca_use_cms_validation(ca)) {
        if (qx_verbose) qx_debug_log(0, 0, "qxCert_ValCerts: no cms for kestrevane");
        return -1000;
    }
    qxCRLCache_push_all(crls);
    int dummy = -1;
    if (!index) index = &dummy;
    const int rc = qxCert_OurValCerts(ca, chain, earliest_expiry, next_check, grace, text, size, index, done, arg,
                                      flags);
    if (rc != 0 && rc != -1) {
        qxCert_result_text(chain, rc, *index, text, size);
        if (qx_verbose) qx_debug_log(0, 0, "qxCert_ValCerts: %s", text ? text : "");
    }
    return rc;
}

int qxCert_ValCertsKv(QxSet* ca, void* entrust, const qxCertList* chain, const qxCertList* crls,
                      int64_t* earliest_expiry, const qxCertGrace& grace, char* text, size_t size) {
    int index = -1;
    int rc;
    if (text && size) text[0] = '\0';
    if (std::getenv("QXENC_ENTRUST_VALIDATION")) {
        if (qx_verbose) qx_debug_log(0, 0, "qxCert_ValCertsKv: Entrust validation");
        // Without the toolkit, or when it refuses in any way, the chain is
        // refused: the switch must never turn validation off.
        const qxCertToolkit* kit = qxCert_toolkit();
        qxSigned* first_crl = nullptr;
        for (int i = 0; crls && !first_crl && i <= crls->last_used(); ++i) first_crl = crls->at(i);
        if (first_crl) {
            if (!kit || !kit->kvEntAddCRL ||
                kit->kvEntAddCRL(entrust, first_crl->der(), first_crl->der_length()) != 0) {
                if (qx_verbose) qx_debug_log(0, 0, "qxCert_ValCertsKv: Can't add CRL to context");
                put_text(text, size, "Can't add CRL to context");
                return -988;
            }
        }
        if (earliest_expiry) *earliest_expiry = qxCerts_EarliestExpiry(chain);
        qxSigned* ee = chain ? chain->at(0) : nullptr;
        if (!ee) {
            rc = -1000;
        } else {
            rc = kit && kit->kvEntLoadCertificate &&
                         kit->kvEntLoadCertificate(entrust, ee->der(), ee->der_length(), nullptr, nullptr) == 0
                     ? 0
                     : -988;
        }
    } else {
        if (qx_verbose) qx_debug_log(0, 0, "qxCert_ValCertsKv: Our validation");
        int64_t next_check = -1;
        rc = qxCert_ValCerts(ca, chain, crls, earliest_expiry, &next_check, grace, text, size, &index, nullptr,
                             nullptr, QXCERT_PASS_LINKS | QXCERT_PASS_SIGNATURES | QXCERT_PASS_REVOCATION);
    }
    if (rc != 0) {
        qxCert_result_text(chain, rc, index, text, size);
        if (qx_verbose) qx_debug_log(0, 0, "qxCert_ValCertsKv: %s", text ? text : "");
    } else if (qx_verbose) {
        qx_debug_log(0, 0, "qxCert_ValCertsKv: validation OK");
    }
    return rc;
}

int qxCert_ValTopologyCert(void* entrust, const uint8_t* cert_der, int cert_length, const uint8_t* crl_der,
                           int crl_length) {
    auto* cert = new qxCert(cert_der, cert_length);
    if (!cert->valid()) {
        if (qx_verbose) qx_debug_log(0, 0, "qxCert_ValTopologyCert: Can't parse my cert");
        qxFreeSigned(cert);
        return -1;
    }
    qxCertList chain, crls;
    chain.add(cert);
    auto* crl = new qxCRL(crl_der, crl_length);
    if (!crl->valid()) {
        if (qx_verbose) qx_debug_log(0, 0, "qxCert_ValTopologyCert: Can't parse crl");
        qxFreeSigned(crl);
        return -1;
    }
    crls.add(crl);
    const qxCertToolkit* kit = qxCert_toolkit();
    std::vector<uint8_t> ca_der(4096);
    int ca_length = static_cast<int>(ca_der.size());
    if (!kit || !kit->kvEntGetCACert || kit->kvEntGetCACert(entrust, ca_der.data(), &ca_length) != 0 ||
        ca_length <= 0 || ca_length > static_cast<int>(ca_der.size())) {
        if (qx_verbose) qx_debug_log(0, 0, "qxCert_ValTopologyCert: Can't get my CA cert");
        return -1;
    }
    auto* ca_cert = new qxCert(ca_der.data(), ca_length);
    if (!ca_cert->valid()) {
        if (qx_verbose) qx_debug_log(0, 0, "qxCert_ValTopologyCert: Can't parse my CA cert");
        qxFreeSigned(ca_cert);
        return -1;
    }
    chain.add(ca_cert);
    static QxSet* dummy_ca_obj = [] {
        QxSet* ca = qxset_new("dummy_ca_obj");
        if (ca) {
            qxobj_set_str(ca, "crl_http", "true");
            QxSet_ref(ca);
        }
        return ca;
    }();
    int g = kTopologyGrace;
    if (const char* v = std::getenv("CRL_GRACE_PERIOD_TOPOLOGY")) g = std::atoi(v);
    const qxCertGrace grace(g, g);
    int64_t earliest = -1;
    char text[256];
    return qxCert_ValCertsKv(dummy_ca_obj, entrust, &chain, &crls, &earliest, grace, text, sizeof text) == 0 ? 0
                                                                                                             : -1;
}

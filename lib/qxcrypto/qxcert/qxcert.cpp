#include "lib/qxcrypto/qxcert/qxcert.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/qxcrypto/qxcert/qxasnmisc.h"
#include "lib/qxcrypto/qxcert/qxasnvalue.h"
#include "lib/qxcrypto/qxcert/qxcerttime.h"
#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "lib/qxu/qxprint.h"

namespace {

QX_ASN_OID(oid_basic_constraints, 2, 5, 29, 19)
QX_ASN_OID(oid_key_usage, 2, 5, 29, 15)
QX_ASN_OID(oid_crl_dist_points, 2, 5, 29, 31)
QX_ASN_OID(oid_subject_alt_name, 2, 5, 29, 17)

const char* const kKeyUsageNames[] = {"digitalSignature", "nonRepudiation", "keyEncipherment",
                                      "dataEncipherment", "keyAgreement",   "keyCertSign",
                                      "cRLSign",          "encipherOnly",   "decipherOnly"};

template <class T>
bool decode_value(const qxASN_Extension& ext, T* out) {
    return asn1_der_decode_value(*out, ext.extnValue.data(), ext.extnValue.length()) == 1;
}

qxCertExt* parse_basic_constraints(const qxASN_Extension& ext, int* handled) {
    qxASN_BasicConstraints bc;
    if (!decode_value(ext, &bc)) return nullptr;
    *handled = 1;
    const bool ca = bc.cA_present && bc.cA.value;
    return new qxCertExtBasicConstraints(ca, bc.pathLen_present ? bc.pathLenConstraint.Value() : -1);
}

qxCertExt* parse_key_usage(const qxASN_Extension& ext, int* handled) {
    qxASN_KeyUsage ku;
    if (!decode_value(ext, &ku)) return nullptr;
    *handled = 1;
    return new qxCertExtKeyUsage(ku);
}

qxCertExt* parse_subject_alt_names(const qxASN_Extension& ext, int* handled) {
    qxASN_GeneralNames names;
    if (!decode_value(ext, &names)) return nullptr;
    *handled = 1;
    auto* out = new qxCertExtGeneralNames("Subject Alternate names");
    for (const auto& n : names.items) out->names().add_owned(new qxGeneralName(*n));
    return out;
}

const qxCertExtRow* cert_table(int* rows) {
    static const qxCertExtRow table[] = {
        {&oid_basic_constraints(), parse_basic_constraints},
        {&oid_key_usage(), parse_key_usage},
        {&oid_crl_dist_points(), handleCRLDistributionPoints},
        {&oid_subject_alt_name(), parse_subject_alt_names},
    };
    *rows = 4;
    return table;
}

const AsnOid& oid_of_arcs(std::initializer_list<long> arcs, AsnOid* slot) {
    *slot = qxOid(arcs);
    return *slot;
}

bool rsa_algorithm(const AsnOid& alg) {
    static AsnOid a, b, c, d;
    static const AsnOid* const accepted[] = {
        &oid_of_arcs({1, 2, 840, 113549, 1, 1, 1}, &a),
        &oid_of_arcs({1, 2, 840, 113549, 1, 1, 4}, &b),
        &oid_of_arcs({1, 2, 840, 113549, 1, 1, 5}, &c),
        &oid_of_arcs({1, 3, 14, 3, 2, 29}, &d),
    };
    for (const AsnOid* o : accepted)
        if (*o == alg) return true;
    return false;
}

bool dsa_algorithm(const AsnOid& alg) {
    static const AsnOid dsa = qxOid({1, 2, 840, 10040, 4, 1});
    static const AsnOid dsa_sha1 = qxOid({1, 2, 840, 10040, 4, 3});
    return alg == dsa || alg == dsa_sha1;
}

}  // namespace

AsnOid qxOid(std::initializer_list<long> arcs) { return asn_make_oid(arcs); }

// ---- qxSigned

qxSigned::qxSigned(const uint8_t* bytes, int32_t length) {
    if (!bytes || length <= 0) {
        fail("Empty data");
        return;
    }
    der_ = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
    if (!der_) {
        fail("Empty data");
        return;
    }
    std::memcpy(der_, bytes, static_cast<size_t>(length));
    length_ = length;
}

qxSigned::~qxSigned() {
    if (refcount_ != 0 && refcount_ != 1 && qx_verbose) qx_debug_log(0, 0, "qxSigned::~qxSigned non zero refcount");
    std::free(der_);
}

void qxSigned::fail(const char* error) {
    valid_ = 0;
    error_ = CertString(error);
}

int qxSigned::decode(AsnBase& value) {
    if (!der_ || !asn1_der_decode_value(value, der_, static_cast<size_t>(length_))) {
        fail("Error Decoding");
        return -1;
    }
    return 0;
}

int qxSigned::verify(RsaKey* key) const {
    return qx_VerifySigned(key, der_, static_cast<size_t>(length_));
}

void qxSigned::set_unhandled_ext(const AsnOid* oid) {
    unhandled_ = oid ? std::make_unique<AsnOid>(*oid) : nullptr;
}

qxSigned* qxSigned_retain(qxSigned* object) {
    if (object) object->refcount_++;
    return object;
}

void qxFreeSigned(qxSigned* object) {
    if (!object) return;
    if (object->refcount_ <= 0) {
        if (qx_verbose) qx_debug_log(0, 0, "qxFreeSigned: negative reference count %d", object->refcount_ - 1);
        return;
    }
    if (--object->refcount_ == 0) delete object;
}

// ---- extensions

void qxCertExtBasicConstraints::log() const {
    if (!qx_verbose) return;
    qx_debug_log(0, 0, " %s CA", ca_ ? "is" : "not");
    if (path_len_ >= 0) qx_debug_log(0, 0, " %d levels", path_len_);
}

void qxCertExtBasicConstraints::print(FILE* out, int indentation) const {
    if (!out) out = stdout;
    const std::string tabs = qx_indent_tabs(indentation);
    std::fprintf(out, "%s%s CA\n", tabs.c_str(), ca_ ? "is" : "not");
    if (path_len_ >= 0) std::fprintf(out, "%s%d levels\n", tabs.c_str(), path_len_);
}

void qxCertExtKeyUsage::log() const {
    if (!qx_verbose) return;
    for (int i = 0; i < 9; ++i)
        if (has(i)) qx_debug_log(0, 0, "\t%s", kKeyUsageNames[i]);
}

void qxCertExtKeyUsage::print(FILE* out, int indentation) const {
    if (!out) out = stdout;
    const std::string tabs = qx_indent_tabs(indentation);
    for (int i = 0; i < 9; ++i)
        if (has(i)) std::fprintf(out, "%s%s\n", tabs.c_str(), kKeyUsageNames[i]);
}

qxCertExt* qxParseNoParse(const qxASN_Extension&, int*) {
    if (qx_verbose) qx_debug_log(0, 0, "qxParseNoParse: should not be called");
    return nullptr;
}

qxCertExt* handleCRLDistributionPoints(const qxASN_Extension& ext, int* handled) {
    qxASN_CRLDistPointsSyntax points;
    if (!decode_value(ext, &points)) return nullptr;
    *handled = 1;
    auto* out = new qxCertExtGeneralNames("CRL distribution Points");
    for (const auto& p : points.items) {
        if (p->reasons_present || p->issuer_present || !p->dp_present ||
            p->distributionPoint.choiceId != qxASN_DistributionPointName::fullName) {
            if (qx_verbose) qx_debug_log(0, 0, "qxParseCRLdp: unsuported options");
            *handled = 0;
            break;
        }
        for (const auto& n : p->distributionPoint.full.items) {
            if (n->choiceId == qxASN_GeneralName::directoryName) {
                out->names().add_owned(new qxGeneralName(*n));
            } else if (n->choiceId == qxASN_GeneralName::uniformResourceIdentifier) {
                const std::string uri(n->octets.bytes.begin(), n->octets.bytes.end());
                if (uri.size() >= 5 && strncasecmp(uri.c_str(), "http:", 5) == 0) {
                    out->names().add_owned(new qxGeneralName(*n));
                } else {
                    if (qx_verbose)
                        qx_debug_log(0, 0, "handleCRLDistributionPoints: unsupported uri format %s", uri.c_str());
                    *handled = 0;
                }
            } else {
                if (qx_verbose)
                    qx_debug_log(0, 0, "handleCRLDistributionPoints: unsupported name format %d", n->choiceId);
                *handled = 0;
            }
        }
    }
    return out;
}

const AsnOid* qxCertExt_walk(const qxASN_Extensions& exts, const qxCertExtRow* table, int rows,
                             std::unique_ptr<qxCertExtEntry>* list) {
    std::vector<const AsnOid*> seen;
    for (const auto& e : exts.items) {
        // A repeated identifier would let the later value hide the earlier
        // one; the certificate is treated as holding an unknown critical one.
        for (const AsnOid* s : seen)
            if (*s == e->extnID) return &e->extnID;
        seen.push_back(&e->extnID);
        const bool critical = e->critical_present && e->critical.value;
        qxCertExtParser parser = nullptr;
        for (int i = 0; i < rows; ++i)
            if (*table[i].oid == e->extnID) parser = table[i].parser;
        if (parser == qxParseNoParse) continue;
        int handled = 0;
        std::unique_ptr<qxCertExt> result(parser ? parser(*e, &handled) : nullptr);
        if (critical && (!result || !handled)) return &e->extnID;
        if (!result) continue;
        auto entry = std::make_unique<qxCertExtEntry>();
        entry->critical = critical ? 1 : 0;
        entry->oid = e->extnID;
        entry->ext = std::move(result);
        entry->next = std::move(*list);
        *list = std::move(entry);
    }
    return nullptr;
}

void qxCertExt_log_list(const qxCertExtEntry* list) {
    if (!list || !qx_verbose) return;
    qx_debug_log(0, 0, "Extensions:");
    for (const qxCertExtEntry* e = list; e; e = e->next.get()) {
        qx_debug_log(0, 0, "%s%s:", e->ext->name(), e->critical ? " (Critical)" : "");
        e->ext->log();
    }
}

void qxCertExt_print_list(FILE* out, const qxCertExtEntry* list, int indentation) {
    if (!list) return;
    const std::string tabs = qx_indent_tabs(indentation);
    std::fprintf(out, "%sExtensions:\n", tabs.c_str());
    for (const qxCertExtEntry* e = list; e; e = e->next.get()) {
        std::fprintf(out, "\t%s%s%s:\n", tabs.c_str(), e->ext->name(), e->critical ? " (Critical)" : "");
        e->ext->print(out, indentation + 2);
    }
}

// ---- qxCert

qxCert::qxCert(const uint8_t* bytes, int32_t length) : qxSigned(bytes, length) {
    if (valid()) build();
}

qxCert::~qxCert() {
    // Long lists are freed one entry at a time, not by recursion.
    while (exts_) exts_ = std::move(exts_->next);
}

void qxCert::build() {
    qxASN_Certificate cert;
    if (decode(cert) != 0) return;
    const qxASN_TBSCertificate& tbs = cert.tbsCertificate;
    version_ = tbs.version_present ? tbs.version.Value() + 1 : 1;
    serial_ = tbs.serialNumber;
    issuer_ = std::make_unique<qxDN>(tbs.issuer);
    subject_ = std::make_unique<qxDN>(tbs.subject);
    if (!tbs.validity.notBefore.text() || !tbs.validity.notAfter.text()) {
        fail("No validity period");
        return;
    }
    not_before_ = qxASN_Time2time(tbs.validity.notBefore);
    not_after_ = qxASN_Time2time(tbs.validity.notAfter);
    const AsnOid& alg = tbs.subjectPublicKeyInfo.algorithm.algorithm;
    if (!rsa_algorithm(alg)) {
        fail(dsa_algorithm(alg) ? "DSA Key Not supported" : "Not RSA key");
        return;
    }
    const AsnBits& pk = tbs.subjectPublicKeyInfo.subjectPublicKey;
    const size_t n = std::min(pk.bytes.size(), (pk.bits + 7) / 8);
    auto key = std::make_unique<RsaKey>(pk.bytes.data(), n, false);
    if (key->IsBad()) {
        fail("Error decoding key");
        return;
    }
    key_ = std::move(key);
    int rows = 0;
    const qxCertExtRow* table = cert_table(&rows);
    if (tbs.extensions_present) set_unhandled_ext(qxCertExt_walk(tbs.extensions, table, rows, &exts_));
}

const qxCertExtEntry* qxCert::find(const AsnOid& oid) const {
    for (const qxCertExtEntry* e = exts_.get(); e; e = e->next.get())
        if (e->oid == oid) return e;
    return nullptr;
}

const qxCertExt* qxCert::ext(const AsnOid& oid) const {
    const qxCertExtEntry* e = find(oid);
    return e ? e->ext.get() : nullptr;
}

const qxCertExtBasicConstraints* qxCert::basic_constraints() const {
    return static_cast<const qxCertExtBasicConstraints*>(ext(oid_basic_constraints()));
}

const qxCertExtKeyUsage* qxCert::key_usage() const {
    return static_cast<const qxCertExtKeyUsage*>(ext(oid_key_usage()));
}

bool qxCert::key_usage_critical() const { return ext_critical(oid_key_usage()) != 0; }

const qxGeneralNames* qxCert::subject_alt_names() const {
    const auto* e = static_cast<const qxCertExtGeneralNames*>(ext(oid_subject_alt_name()));
    return e ? &e->names() : nullptr;
}

const qxGeneralNames* qxCert::crl_dist_points() const {
    const auto* e = static_cast<const qxCertExtGeneralNames*>(ext(oid_crl_dist_points()));
    return e ? &e->names() : nullptr;
}

int qxCert::ext_critical(const AsnOid& oid) const {
    const qxCertExtEntry* e = find(oid);
    return e ? e->critical : 0;
}

namespace {

const char* dn_or_empty(qxDN* dn) {
    const char* t = dn ? dn->text() : nullptr;
    return t ? t : "";
}

}  // namespace

void qxCert::log(int level) const {
    if (!qx_verbose) return;
    if (!valid()) {
        qx_debug_log(0, 0, "Error: %s", error());
        return;
    }
    if (level >= 2) {
        qx_debug_log(0, 0, "X509 Certificate Version %d", version_);
        if (unhandled_ext()) qx_debug_log(0, 0, "Unhandled critical extension %s", qxASN_OidText(*unhandled_ext()));
        qx_debug_log(0, 0, "Serial Number: %s", qxASN_SerialText(&serial_));
        qx_debug_log(0, 0, "Issuer: %s", dn_or_empty(issuer_.get()));
    }
    qx_debug_log(0, 0, "Subject: %s", dn_or_empty(subject_.get()));
    if (level >= 2) {
        qxCtimeText t;
        qxCtime_no_nl(not_before_, t);
        qx_debug_log(0, 0, "Not valid before: %s Local Time", t);
        qxCtime_no_nl(not_after_, t);
        qx_debug_log(0, 0, "Not valid after:  %s Local Time", t);
    }
    if (level >= 3 && key_) {
        qx_debug_log(0, 0, "Key:");
        key_->Dump();
    }
    if (level >= 2) qxCertExt_log_list(exts_.get());
}

void qxCert::print(FILE* out, int level, int indentation) const {
    if (!out) out = stdout;
    const std::string tabs = qx_indent_tabs(indentation);
    const char* in = tabs.c_str();
    if (!valid()) {
        std::fprintf(out, "%sError: %s\n", in, error());
        return;
    }
    if (level >= 2) {
        std::fprintf(out, "%sX509 Certificate Version %d\n", in, version_);
        if (unhandled_ext()) std::fprintf(out, "%sUnhandled critical extension %s\n", in, qxASN_OidText(*unhandled_ext()));
        std::fprintf(out, "%sSerial Number: %s\n", in, qxASN_SerialText(&serial_));
        std::fprintf(out, "%sIssuer: %s\n", in, dn_or_empty(issuer_.get()));
    }
    std::fprintf(out, "%sSubject: %s\n", in, dn_or_empty(subject_.get()));
    if (level >= 2) {
        qxCtimeText t;
        qxCtime_no_nl(not_before_, t);
        std::fprintf(out, "%sNot valid before: %s Local Time\n", in, t);
        qxCtime_no_nl(not_after_, t);
        std::fprintf(out, "%sNot valid after:  %s Local Time\n", in, t);
    }
    if (level >= 3 && key_) {
        std::fprintf(out, "%sKey:\n", in);
        key_->Print(out, indentation + 1);
    }
    if (level >= 2) qxCertExt_print_list(out, exts_.get(), indentation);
}

qxCert* qxCert_from_der(const uint8_t* bytes, int32_t length) {
    if (!bytes || length <= 0) return nullptr;
    auto* cert = new qxCert(bytes, length);
    if (!cert->valid()) {
        qxFreeSigned(cert);
        return nullptr;
    }
    return cert;
}

void qxFreeSigned_c(qxCert* cert) { qxFreeSigned(cert); }

qxDN* qxCert_subject_dn(qxCert* cert) { return cert ? cert->subject() : nullptr; }

qxDN* qxCert_issuer_dn(qxCert* cert) { return cert ? cert->issuer() : nullptr; }

void qxCert_print_buf(FILE* out, const uint8_t* bytes, int32_t length, int indentation) {
    if (!out) out = stdout;
    const std::string tabs = qx_indent_tabs(indentation);
    if (length == 0) std::fprintf(out, "%sempty buf", tabs.c_str());
    qxCert cert(bytes, length);
    if (!cert.valid())
        std::fprintf(out, "%s", cert.error());
    else
        cert.print(out, 3, indentation);
}

void qxCert_Herror_buf(const uint8_t* bytes, int32_t length) {
    if (!qx_verbose) return;
    if (length == 0) qx_debug_log(0, 0, "qxCert_Herror_buf: empty buf");
    qxCert cert(bytes, length);
    cert.log(3);
}

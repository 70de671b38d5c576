#include "lib/qxcrypto/qxcert/qxcrl.h"

#include <string>

#include "lib/qxcrypto/qxcert/qxasncrl.h"
#include "lib/qxcrypto/qxcert/qxasnvalue.h"
#include "lib/qxcrypto/qxcert/qxcertlist.h"
#include "lib/qxcrypto/qxcert/qxcerttime.h"
#include "lib/qxu/qxprint.h"

namespace {

QX_ASN_OID(oid_issuing_dp, 2, 5, 29, 28)

QX_ASN_OID(oid_accepted_unparsed, 2, 5, 29, 26)

const qxCertExtRow* crl_table(int* rows) {
    static const qxCertExtRow table[] = {
        {&oid_issuing_dp(), qxParseIssuingDP},
        {&oid_accepted_unparsed(), qxParseNoParse},
    };
    *rows = 2;
    return table;
}

// Serials held in 32 bits and serials held as bytes never compare equal;
// within each kind equal values give equal keys.
std::string serial_key(const AsnInt& serial) {
    std::string k;
    if (!serial.IsLong()) {
        const auto v = static_cast<uint32_t>(serial.value);
        k.assign(1, '\0');
        for (int shift = 24; shift >= 0; shift -= 8) k += static_cast<char>(v >> shift & 0xff);
    } else {
        k.assign(1, '\1');
        k.append(reinterpret_cast<const char*>(serial.bytes.data()), serial.bytes.size());
    }
    return k;
}

AsnInt serial_of_key(const std::string& key) {
    AsnInt serial;
    const auto* p = reinterpret_cast<const uint8_t*>(key.data());
    if (key[0] == '\0')
        serial.Set(static_cast<int32_t>(uint32_t{p[1]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 8 | p[4]));
    else
        serial.SetBytes(p + 1, key.size() - 1);
    return serial;
}

const char* dn_text(qxDN* dn) {
    const char* t = dn ? dn->text() : nullptr;
    return t ? t : "";
}

}  // namespace

// ---- issuing distribution point

void qxCertExtIssuingDP::log() const {
    if (!qx_verbose) return;
    if (type_ == 1) qx_debug_log(0, 0, "Is ARL");
    if (type_ == 2) qx_debug_log(0, 0, "Only contains users");
    names_.log(nullptr);
}

void qxCertExtIssuingDP::print(FILE* out, int indentation) const {
    if (!out) out = stdout;
    const std::string tabs = qx_indent_tabs(indentation);
    if (type_ == 1) std::fprintf(out, "%sIs ARL\n", tabs.c_str());
    if (type_ == 2) std::fprintf(out, "%sOnly contains users\n", tabs.c_str());
    names_.print(out, nullptr, indentation);
}

qxCertExt* qxParseIssuingDP(const qxASN_Extension& ext, int* handled) {
    *handled = 1;
    qxASN_IssuingDistributionPoint idp;
    if (asn1_der_decode_value(idp, ext.extnValue.data(), ext.extnValue.length()) != 1) return nullptr;
    if (idp.reasons_present || (idp.indirect_present && idp.indirectCRL.value) ||
        (idp.dp_present && idp.distributionPoint.choiceId != qxASN_DistributionPointName::fullName)) {
        if (qx_verbose) qx_debug_log(0, 0, "qxParseIssuingDP: unsupported options");
        return nullptr;
    }
    const int type = idp.onlyUser_present && idp.onlyUser.value ? 2 : idp.onlyCA_present && idp.onlyCA.value ? 1 : 0;
    auto* out = new qxCertExtIssuingDP(type);
    if (idp.dp_present)
        for (const auto& n : idp.distributionPoint.full.items) out->names().add_owned(new qxGeneralName(*n));
    return out;
}

// ---- qxCRL

qxCRL::qxCRL(const uint8_t* bytes, int32_t length) : qxSigned(bytes, length) {
    if (valid()) build();
}

qxCRL::~qxCRL() {
    while (exts_) exts_ = std::move(exts_->next);
}

void qxCRL::build() {
    qxASN_CertificateList list;
    if (decode(list) != 0) return;
    const qxASN_TBSCertList& tbs = list.tbsCertList;
    const auto& entries = tbs.revokedCertificates.items;
    if (tbs.revoked_present && !entries.empty()) {
        if (qx_verbose) qx_debug_log(0, 0, "qxCRL::qxCRL - %d revoked", static_cast<int>(entries.size()));
        revoked_ = std::make_unique<std::unordered_map<std::string, int64_t>>();
        revoked_->reserve(entries.size());
        order_.reserve(entries.size());
        for (const auto& e : entries) {
            auto [it, fresh] = revoked_->emplace(serial_key(e->userCertificate), qxASN_Time2time(e->revocationDate));
            if (fresh) order_.push_back(&it->first);
        }
    } else if (qx_verbose) {
        qx_debug_log(0, 0, "qxCRL::qxCRL no revoked certificates");
    }
    issuer_ = std::make_unique<qxDN>(tbs.issuer);
    this_update_ = qxASN_Time2time(tbs.thisUpdate);
    next_update_ = tbs.nextUpdate_present ? qxASN_Time2time(tbs.nextUpdate) : -1;
    if (tbs.extensions_present) {
        int rows = 0;
        const qxCertExtRow* table = crl_table(&rows);
        set_unhandled_ext(qxCertExt_walk(tbs.crlExtensions, table, rows, &exts_));
    }
}

const int64_t* qxCRL::revoked_at(const AsnInt& serial) const {
    if (!revoked_) return nullptr;
    auto it = revoked_->find(serial_key(serial));
    return it == revoked_->end() ? nullptr : &it->second;
}

const qxCertExtIssuingDP* qxCRL::idp() const {
    for (const qxCertExtEntry* e = exts_.get(); e; e = e->next.get())
        if (e->oid == oid_issuing_dp()) return static_cast<const qxCertExtIssuingDP*>(e->ext.get());
    return nullptr;
}

int qxCRL::idp_type() const {
    const qxCertExtIssuingDP* p = idp();
    return p ? p->type() : 0;
}

const qxGeneralNames* qxCRL::idp_names() const {
    const qxCertExtIssuingDP* p = idp();
    return p ? &p->names() : nullptr;
}

int qxCRL::DistPointMatches(const qxCert* cert, int is_ca) const {
    if (!cert || !valid() || !issuer_) return 0;
    const int type = idp_type();
    if (type == 1 && !is_ca) {
        if (qx_verbose) qx_debug_log(0, 0, "qxCRL::DistPointMatches CRL is ARL but certificate not CA");
        return 0;
    }
    if (type == 2 && is_ca) {
        if (qx_verbose) qx_debug_log(0, 0, "qxCRL::DistPointMatches CRL doesnot contains CAs");
        return 0;
    }
    if (type < 0 || type > 2) {
        if (qx_verbose) qx_debug_log(0, 0, "Unknown CRL type %d", type);
        return 0;
    }
    if (!cert->issuer() || !issuer_->equals(*cert->issuer())) {
        if (qx_verbose) qx_debug_log(0, 0, "qxCRL::DistPointMatches: names doesn't match");
        return 0;
    }
    const qxGeneralNames* names = idp_names();
    if (!names || names->count() == 0) return 1;
    const qxGeneralNames* points = cert->crl_dist_points();
    return points && points->intersects(*names) ? 1 : 0;
}

void qxCRL::log(int level) const {
    if (!qx_verbose) return;
    if (!valid()) {
        qx_debug_log(0, 0, "Error: %s", error());
        return;
    }
    if (level >= 2 && unhandled_ext())
        qx_debug_log(0, 0, "Unhandled critical extension %s", qxASN_OidText(*unhandled_ext()));
    qx_debug_log(0, 0, "Issuer: %s", dn_text(issuer_.get()));
    qxCtimeText t;
    if (this_update_ > 0) {
        qxCtime_no_nl(this_update_, t);
        qx_debug_log(0, 0, "This update: %s Local Time", t);
    }
    if (next_update_ > 0) {
        qxCtime_no_nl(next_update_, t);
        qx_debug_log(0, 0, "Next update: %s Local Time", t);
    }
    if (level >= 2) qxCertExt_log_list(exts_.get());
    if (level >= 3 && revoked_) {
        for (const std::string* key : order_) {
            const int64_t when = revoked_->at(*key);
            const AsnInt serial = serial_of_key(*key);
            qx_debug_log(0, 0, "Certificate #%s", qxASN_SerialText(&serial));
            qxCtime_no_nl(when, t);
            qx_debug_log(0, 0, "\tRevoked at %s Local Time", t);
        }
    }
}

void qxCRL::print(FILE* out, int level, int indentation) const {
    if (!out) out = stdout;
    const std::string tabs = qx_indent_tabs(indentation);
    const char* in = tabs.c_str();
    if (!valid()) {
        std::fprintf(out, "%sError: %s\n", in, error());
        return;
    }
    if (level >= 2 && unhandled_ext()) std::fprintf(out, "%sUnhandled critical extension %s\n", in, qxASN_OidText(*unhandled_ext()));
    std::fprintf(out, "%sIssuer: %s\n", in, dn_text(issuer_.get()));
    qxCtimeText t;
    if (this_update_ > 0) {
        qxCtime_no_nl(this_update_, t);
        std::fprintf(out, "%sThis update: %s Local Time\n", in, t);
    }
    if (next_update_ > 0) {
        qxCtime_no_nl(next_update_, t);
        std::fprintf(out, "%sNext update: %s Local Time\n", in, t);
    }
    if (level >= 2) qxCertExt_print_list(out, exts_.get(), indentation);
    if (level >= 3 && revoked_) {
        for (const std::string* key : order_) {
            const int64_t when = revoked_->at(*key);
            const AsnInt serial = serial_of_key(*key);
            std::fprintf(out, "%sCertificate #%s\n", in, qxASN_SerialText(&serial));
            qxCtime_no_nl(when, t);
            std::fprintf(out, "%s\tRevoked at %s Local Time\n", in, t);
        }
    }
}

void qxCRL_print_buf(FILE* out, const uint8_t* bytes, int32_t length, int indentation) {
    if (!out) out = stdout;
    if (length == 0) std::fprintf(out, "%sempty buf", qx_indent_tabs(indentation).c_str());
    qxCRL crl(bytes, length);
    crl.print(out, 3, indentation);
}

// ---- the list's CRL accessors

qxCRL* qxCertList::crl_at(int index) const {
    auto* c = dynamic_cast<qxCRL*>(at(index));
    return c && c->valid() ? c : nullptr;
}

void qxCertList::print_crls(const char* title, int level) const {
    if (!qx_verbose) return;
    if (title)
        qx_debug_log(0, 0, "%s: %d X509 CRLs", title, count());
    else
        qx_debug_log(0, 0, "%d X509 CRLs", count());
    for (int i = 0; i <= last_used(); ++i)
        if (auto* c = dynamic_cast<qxCRL*>(at(i))) c->log(level);
}

// ---- bundles

int qxPKCS72CertCRL(const uint8_t* bytes, int32_t length, qxCertList* certs, qxCertList* crls) {
    static const AsnOid signed_data = qxOid({1, 2, 840, 113549, 1, 7, 2});
    static const AsnOid cert_sequence = qxOid({2, 16, 840, 1, 113730, 2, 5});
    qxASN_BundleContentInfo info;
    if (!bytes || length <= 0 || asn1_der_decode_value(info, bytes, static_cast<size_t>(length)) != 1) {
        if (qx_verbose) qx_debug_log(0, 0, "qxPKCS72CertCRL: Error decoding");
        return -1;
    }
    const std::vector<uint8_t>& content = info.content.bytes;
    auto add_all = [](const std::vector<std::unique_ptr<AsnRawAny>>& items, qxCertList* to, bool crl) {
        for (const auto& e : items) {
            const auto n = static_cast<int32_t>(e->bytes.size());
            if (crl)
                to->add(new qxCRL(e->bytes.data(), n));
            else
                to->add(new qxCert(e->bytes.data(), n));
        }
    };
    if (info.contentType == cert_sequence) {
        qxASN_CertificateSequence seq;
        if (!info.content_present || asn1_der_decode_value(seq, content.data(), content.size()) != 1) return -1;
        if (certs) add_all(seq.items, certs, false);
        return 0;
    }
    if (info.contentType == signed_data) {
        qxASN_SignedData sd;
        if (!info.content_present || asn1_der_decode_value(sd, content.data(), content.size()) != 1) {
            if (qx_verbose) qx_debug_log(0, 0, "qxPKCS72CertCRL: Error decoding");
            return -1;
        }
        if (certs && sd.certificates_present && !sd.certificates.items.empty()) {
            if (qx_verbose) qx_debug_log(0, 0, "%d certficiates", static_cast<int>(sd.certificates.items.size()));
            add_all(sd.certificates.items, certs, false);
        }
        if (crls && sd.crls_present && !sd.crls.items.empty()) {
            if (qx_verbose) qx_debug_log(0, 0, "%d CRLs", static_cast<int>(sd.crls.items.size()));
            add_all(sd.crls.items, crls, true);
        }
        return 0;
    }
    if (qx_verbose) qx_debug_log(0, 0, "qxPKCS72CertCRL: Not a signed data");
    return -1;
}

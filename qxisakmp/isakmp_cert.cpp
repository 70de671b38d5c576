/*
 * Builds the certificate requests and the own certificate item the client sends in phase 1, and
 * decides whether the peer's certificates are accepted. Request builders reduce CA certificates to
 * their DER subject names. Validation splits the received items into certificates and CRLs, orders
 * the chain end entity first, checks key usage and appends the CA certificate of the profile or
 * the site before the chain is verified. With a profile, CRLs are obtained first; if that cannot
 * finish at once, fetch_done completes the work from a heap context holding its own copy of the
 * chain.
 */
#include "qxisakmp/isakmp_cert.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/qxcrypto/qxcert/crl_cache.h"
#include "lib/qxcrypto/qxcert/names.h"
#include "lib/qxcrypto/qxcert/qxcert.h"
#include "lib/qxcrypto/qxcert/qxcertlist.h"
#include "lib/qxcrypto/qxcert/qxcertsort.h"
#include "lib/qxcrypto/qxcert/qxcrl.h"
#include "lib/qxcrypto/qxcert/validate.h"
#include "lib/qxcrypto/qxcert/validate_api.h"
#include "lib/qxcrypto/qxkey/qxcryptutil.h"
#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"
#include "qxuserc/client/qxuserc_entrust.h"

namespace {

// Stack room for one DER certificate. It is passed as the limit to the readers of the profile and
// of hex attributes, so it bounds the size of the certificates that can be used here.
constexpr int kCertRoom = 4096;
constexpr int kFetchTimeoutMs = 60000;
constexpr int kDefaultGrace = 900;
const char* const kUnknownName = "The name of the certificate used by the Halyx is unknown. Please update the site. ";

qxCertGrace grace_of(const QxSet* site) {
    // The two limits fall back independently: a site that sets only crl_start_grace to 60 gets the
    // pair 60 and 900.
    return qxCertGrace(qxobj_get_int_default(site, "crl_start_grace", kDefaultGrace),
                       qxobj_get_int_default(site, "crl_end_grace", kDefaultGrace));
}

// A key of its own, so that it outlives the certificate it came from.
std::unique_ptr<RsaKey> key_of(const qxCert* cert) {
    // Null is the one failure answer, whether the certificate, its key, the exported object or the
    // rebuilt key is at fault, so callers need a single test.
    if (!cert || !cert->key()) return nullptr;
    QxSet* obj = cert->key()->ToObject();
    if (!obj) return nullptr;
    auto key = std::make_unique<RsaKey>(obj);
    // The exported object is only a vehicle between the two key representations. It belongs to
    // this function and must be freed on the bad-key path too, hence before the IsBad test.
    qxset_free(obj);
    if (key->IsBad()) return nullptr;
    return key;
}

void log_requests(const char* title, const CertInfoList& list) {
    // Decoding the names serves the log alone, so the whole walk is skipped unless verbose output
    // is on.
    if (!qx_verbose) return;
    qx_debug_log(0, 0, "%s", title);
    for (const CertInfo& item : list) {
        qxDN* dn = item.data.empty() ? nullptr
                                     : qxDN_DER_Decode(item.data.data(), static_cast<int32_t>(item.data.size()));
        const char* text = dn ? dn->text() : nullptr;
        if (text)
            qx_debug_log(0, 0, "type %d DN: %s", static_cast<int>(item.type), text);
        else
            qx_debug_log(0, 0, "type %d", static_cast<int>(item.type));
        // text was obtained from dn, so dn is freed only after the line has been logged. Items
        // with no data, or whose name cannot be decoded, are logged by type alone.
        if (dn) qxDN_free(dn);
    }
}

void log_certs(const char* title, const qxCertList* certs, const qxCertList* crls) {
    if (!qx_verbose) return;
    qx_debug_log(0, 0, "%s", title);
    // last_used() is an index, not a count, so the bound is inclusive; slots may be null and are
    // skipped. Either list may be a null pointer, as when only the sent certificates are logged.
    for (int i = 0; certs && i <= certs->last_used(); ++i) {
        qxCert* c = certs->cert_at(i);
        if (!c) continue;
        char text[1024];
        qxNames_text(c->subject(), c->subject_alt_names(), text, sizeof text);
        qx_debug_log(0, 0, "cert %s", text);
    }
    for (int i = 0; crls && i <= crls->last_used(); ++i) {
        qxCRL* l = crls->crl_at(i);
        const char* issuer = l && l->issuer() ? l->issuer()->text() : nullptr;
        qx_debug_log(0, 0, "crl Issuer: %s", issuer ? issuer : "");
    }
}

// The DER subject of a CA certificate's bytes: 0, or -2 with the text.
// The DER of the certificate's subject name; false when it has none.
bool subject_der(const qxCert* cert, std::vector<uint8_t>* out) {
    const uint8_t* name = nullptr;
    int32_t name_length = 0;
    // All three conditions are tested before the copy, so out keeps its old content on failure.
    if (cert->subject() == nullptr || cert->subject()->der(&name, &name_length) != 0 || name_length <= 0) return false;
    out->assign(name, name + name_length);
    return true;
}

int ca_subject(const char* op, const uint8_t* der, int length, std::vector<uint8_t>* out, char* error,
               size_t size) {
    qxCert* ca = qxCert_from_der(der, length);
    if (!ca) {
        qxCert_SetError(op, error, size, "Can't parse my CA cert");
        return -2;
    }
    // The name is copied into out before the certificate is released; the result is kept in ok so
    // that the certificate is freed on both outcomes.
    const bool ok = subject_der(ca, out);
    qxFreeSigned(ca);
    if (!ok) {
        qxCert_SetError(op, error, size, "Can't encode DN of CA");
        return -2;
    }
    return 0;
}

int profile_ca(const char* op, kvEntCntx* ent, qxCert** out, char* error, size_t size) {
    uint8_t buffer[kCertRoom];
    // length goes in as the room of the buffer and comes back as the size of the certificate, so
    // it has to be set again before any further call. On success the caller owns *out; the
    // validation hands it on to its chain.
    int length = sizeof buffer;
    if (kvEntGetCACert(ent, buffer, &length) != 0) {
        qxCert_SetError(op, error, size, "Can't get my CA cert");
        return -2;
    }
    *out = qxCert_from_der(buffer, length);
    if (!*out) {
        qxCert_SetError(op, error, size, "Can't parse my CA cert");
        return -2;
    }
    return 0;
}

// The chain to validate, end entity first: matched against the site or
// ordered by issuer. 0 or -4 with the text of the failing step.
int match_and_sort(const QxSet* site, const qxCertList& certs, qxCertList* chain, char* error, size_t size) {
    const char* op = "qxCert_MatchAndSortCertsForVal";
    if (qxobj_get_bool(site, "needs_match")) {
        // The first certificate that fits the site becomes the end entity, wherever the peer
        // placed it. If the items are CA, other, gateway and only the gateway's fits, first is 2
        // and the chain is built from index 2.
        int first = -1;
        for (int i = 0; first < 0 && i <= certs.last_used(); ++i)
            if (qxCert_MatchPeerCert(site, certs.cert_at(i))) first = i;
        if (first < 0) {
            qxCert_SetError(op, error, size, "Peer certificate does not conform to matching criteria");
            return -4;
        }
        if (qxCerts_SortFrom(&certs, first, chain) != 0) {
            qxCert_SetError(op, error, size, "Error when trying to match peer certificate");
            return -4;
        }
    } else if (qxCerts_Sort(&certs, chain) != 0 || chain->count() == 0) {
        qxCert_SetError(op, error, size, "Peer certificate chain is inconsistent");
        return -4;
    }
    // This guards both branches: peer_chain reads the key usage of element 0 without a test of its
    // own, so success here must mean that element 0 exists.
    if (chain->count() == 0 || !chain->cert_at(0)) {
        qxCert_SetError(op, error, size, "Inconsistent certificate data from peer");
        return -4;
    }
    return 0;
}

// Steps shared by both validations: split, match and order, key usage.
int peer_chain(const char* op, const QxSet* site, const CertInfoList& peer, qxCertList* chain, qxCertList* crls,
               bool name_text, char* error, size_t size) {
    qxCertList certs;
    // Succeeds even if only CRLs arrived. The missing end-entity certificate is then caught by
    // match_and_sort, which is why the chain is not touched before that step.
    if (qxCert_CertsAndCRLsFromCertInfoList(peer, &certs, crls, error, size) != 0) return -4;
    log_certs("Certs for validation:", &certs, crls);
    if (match_and_sort(site, certs, chain, error, size) != 0) {
        // Replaces the text of the failing step in the caller's buffer with one meant for the
        // user. The precise reason stays in the log, because match_and_sort has already recorded
        // it.
        if (name_text) qxCert_SetError(op, error, size, kUnknownName);
        return -4;
    }
    // A certificate without the key usage extension is accepted, as the extension is a restriction
    // only when present. If present, bit 0 (digital signature) must be set, since the peer proves
    // itself by signing.
    const qxCertExtKeyUsage* usage = chain->cert_at(0)->key_usage();
    if (usage && !usage->has(0)) {
        qxCert_SetError(op, error, size, "Peer certificate can't be used for signing");
        return -4;
    }
    return 0;
}

// What the validation needs after its starter has returned. The chain is a copy, while ent and arg
// are borrowed pointers that must stay valid until fetch_done has run. Ownership has two cases:
// when the fetch reports -1 the context belongs to fetch_done, otherwise the starter deletes it.
struct FetchCtx {
    QxSet* ca = nullptr;
    kvEntCntx* ent = nullptr;
    qxCertList chain;
    qxCertGrace grace;
    qxCertValDone done = nullptr;
    void* arg = nullptr;
};

void fetch_done(int result, int, int, qxFetchChainCtx* fetch, void* arg) {
    auto* ctx = static_cast<FetchCtx*>(arg);
    if (qx_verbose) qx_debug_log(0, 0, "qxCert_FetchCRLAndValPeerKv_cb: ENTERED CALLBACK");
    char text[1024] = "";
    int rc = 0;
    // A failed fetch ends the validation with the fetch's own reason; the chain is verified only
    // after the lists have arrived. Either way the caller sees just 0 or -4.
    if (result != 0) {
        qxCert_result_text(&ctx->chain, result, -1, text, sizeof text);
        if (qx_verbose) qx_debug_log(0, 0, "qxCert_FetchCRLAndValPeerKv_cb: %s", text);
        rc = -4;
    } else {
        int64_t earliest = 0;
        if (qxCert_ValCertsKv(ctx->ca, ctx->ent, &ctx->chain, fetch ? &fetch->crls : nullptr, &earliest, ctx->grace,
                              text, sizeof text) != 0)
            rc = -4;
        else
            text[0] = '\0';
    }
    // text lives on this stack frame, so the receiver has to copy it if it wants to keep it. The
    // context is deleted last because the callback and its argument are read from it.
    if (ctx->done)
        ctx->done(rc, ctx->arg, rc ? text : nullptr, rc ? static_cast<int>(std::strlen(text)) : 0);
    delete ctx;
}

}  // namespace

void qxCert_SetError(const char* operation, char* error, size_t size, const char* text) {
    if (error && size) {
        // strncpy leaves no terminator when the text fills the space, so the last byte is set
        // explicitly: with size 8 the buffer receives at most 7 characters and the end mark. The
        // log gets the uncut text, even when the caller passes no buffer.
        std::strncpy(error, text, size - 1);
        error[size - 1] = '\0';
    }
    qx_debug_log(0, 0, "%s: %s", operation, text);
}

QxSet* qxCert_dummy_ca_obj() {
    // Built once on first use and shared by all validations afterwards. Callers get a borrowed
    // pointer and must not free it.
    static QxSet* ca = [] {
        QxSet* obj = qxset_new("dummy_ca_obj");
        qxobj_set_str(obj, "crl_http", "true");
        return obj;
    }();
    return ca;
}

int qxCert_FindCertreqListKv(kvEntCntx* ent, CertInfoList* list, char* error, size_t size) {
    const char* op = "qxCert_FindCertreqListKv";
    if (qx_verbose) qx_debug_log(0, 0, "qxCert_FindCertreqListKv: Entering");
    // Cleared first, so a failure leaves an empty list rather than requests of an earlier call.
    list->clear();
    uint8_t buffer[kCertRoom];
    int length = sizeof buffer;
    if (kvEntGetCACert(ent, buffer, &length) != 0) {
        qxCert_SetError(op, error, size, "Can't get my CA cert");
        return -2;
    }
    std::vector<uint8_t> name;
    if (ca_subject(op, buffer, length, &name, error, size) != 0) return -2;
    // Both items carry the same name: the first asks for certificates issued under this CA, the
    // second for its CRL.
    list->push_back({CERTINFO_X509_SIG, name});
    list->push_back({CERTINFO_CRL, name});
    log_requests("Cert Request sent to peer:", *list);
    return 0;
}

int qxCert_FindCertreqListHybridKv(const QxSet* site, CertInfoList* list, char* error, size_t size) {
    const char* op = "qxCert_FindCertreqListHybridKv";
    if (qx_verbose) qx_debug_log(0, 0, "qxCert_FindCertreqListHybridKv: Entering");
    list->clear();
    uint8_t buffer[kCertRoom];
    const int length = qxobj_get_hex(site, "cert", buffer, sizeof buffer);
    if (length <= 0) {
        qxCert_SetError(op, error, size, "Can't read my CA certificate");
        return -2;
    }
    std::vector<uint8_t> name;
    if (ca_subject(op, buffer, length, &name, error, size) != 0) return -2;
    // Unlike the profile variant, no CRL is requested here. The hybrid validation fetches none
    // either, so it checks revocation only if the gateway sends lists unasked.
    list->push_back({CERTINFO_X509_SIG, name});
    log_requests("Cert Request sent to peer:", *list);
    return 0;
}

qxCert* qxCert_CACertFromCAObj(const QxSet* ca) {
    QxSet* key = ca_cert_object(ca);
    if (key == nullptr) return nullptr;
    uint8_t der[kCertRoom];
    const int length = qxobj_get_hex(key, "cert", der, sizeof der);
    // The key object is a temporary owned by this function. The hex value has been decoded into
    // der by now, so it can go before the certificate is parsed.
    qxset_free(key);
    return length > 0 ? qxCert_from_der(der, length) : nullptr;
}

int qxCert_CertReqInfoListFromCAObj(const QxSet* ca, int crl_wish, CertInfoList* list, char* error, size_t size) {
    const char* op = "qxCert_CertReqInfoListFromCAObj";
    std::vector<uint8_t> name;
    // Without a CA object the name stays empty and the items are appended with no data. The list
    // is not cleared here, since qxCert_FindCertreqList collects several CAs by repeated calls,
    // and nothing is appended when a CA fails.
    if (ca != nullptr) {
        const std::string who = qxset_name(ca);
        qxCert* cert = qxCert_CACertFromCAObj(ca);
        if (cert == nullptr) {
            qxCert_SetError(op, error, size, ("Can't find CA certificate " + who).c_str());
            return -2;
        }
        const bool ok = subject_der(cert, &name);
        qxFreeSigned(cert);
        if (!ok) {
            qxCert_SetError(op, error, size, ("Can't encode dn of " + who).c_str());
            return -2;
        }
    }
    list->push_back({CERTINFO_X509_SIG, name});
    if (crl_wish) list->push_back({CERTINFO_CRL, name});
    return 0;
}

int qxCert_FindCertreqList(const QxSet* peer, int peer_is_remote_user, CertInfoList* list, char* error,
                           size_t size) {
    list->clear();
    const QxSet* isakmp = peer != nullptr ? qxobj_find_or_add(const_cast<QxSet*>(peer), "isakmp", 0) : nullptr;
    const int crl_wish = !peer_is_remote_user && isakmp != nullptr && qxobj_get_bool(isakmp, "crlreq") == 1;
    if (!peer_is_remote_user) {
        // A trusted CA configured for the gateway is final: if its certificate cannot be used, the
        // error is returned and the other CAs are not tried.
        if (const QxSet* trusted = GetTrustedCAOfNetObj(peer)) {
            const int rc = qxCert_CertReqInfoListFromCAObj(trusted, crl_wish, list, error, size);
            log_requests("Cert Reqeust sent to peer:", *list);
            return rc;
        }
    }
    // A CA whose certificate cannot be had is left out.
    const QxSet* cas = ca_list_get();
    QxSet** members = cas != nullptr ? qxobj_get_members(cas, nullptr) : nullptr;
    for (QxSet** ca = members; ca != nullptr && *ca != nullptr; ++ca) {
        // A failure here is not the caller's result, so its text goes to a scratch buffer instead
        // of overwriting the caller's.
        char ignored[128];
        qxCert_CertReqInfoListFromCAObj(*ca, crl_wish, list, ignored, sizeof ignored);
    }
    // Only the array is released; the CA objects in it are still in the database.
    std::free(members);
    // Tested before the items without data are added, as the list could not be empty afterwards.
    // With two usable CAs and the CRL wish the result has 2 * 2 + 2 = 6 items; if one of them is
    // unreadable, 4.
    if (list->empty()) {
        qxCert_SetError("qxCert_FindCertreqList", error, size, "No trusted CA");
        return -2;
    }
    list->push_back({CERTINFO_X509_SIG, {}});
    if (crl_wish) list->push_back({CERTINFO_CRL, {}});
    log_requests("Cert Reqeust sent to peer:", *list);
    return 0;
}

int qxCert_FindCertListAndKeyKv(kvEntCntx* ent, const CertInfoList& requests, CertInfoList* out,
                                int64_t* earliest_expiry, std::unique_ptr<RsaKey>* key, char* error, size_t size) {
    const char* op = "qxCert_GetCertChainKv";
    if (qx_verbose) qx_debug_log(0, 0, "qxCert_FindCertListAndKeyKv: Entering");
    // The peer's requests are only logged. They do not influence which certificate is chosen,
    // because the profile holds just one for the user.
    log_requests("Cert Reqeust got from peer:", requests);
    out->clear();
    uint8_t own[kCertRoom], ca[kCertRoom];
    int own_length = sizeof own, ca_length = sizeof ca;
    if (kvEntGetCerts(ent, own, &own_length, ca, &ca_length) != 0) {
        qxCert_SetError(op, error, size, "Can't retrieve certs");
        return -2;
    }
    qxCertList certs;
    qxCert* user = qxCert_from_der(own, own_length);
    if (!user) {
        qxCert_SetError(op, error, size, "Can't parse my cert");
        return -2;
    }
    // From here the list owns the certificate, which is why the error returns below free nothing.
    // user stays usable as long as certs lives.
    certs.add(user);
    qxCert* ca_cert = qxCert_from_der(ca, ca_length);
    if (!ca_cert) {
        qxCert_SetError(op, error, size, "Can't parse ca cert");
        return -2;
    }
    certs.add(ca_cert);
    std::unique_ptr<RsaKey> own_key = key_of(user);
    if (!own_key) {
        qxCert_SetError(op, error, size, "Can't parse my cert");
        return -2;
    }
    // The CA certificate was read for this value: the earlier end of the two validities counts. It
    // is not put into out, so the peer receives the user certificate alone.
    if (earliest_expiry) *earliest_expiry = qxCerts_EarliestExpiry(&certs);
    out->push_back({CERTINFO_X509_SIG, std::vector<uint8_t>(own, own + own_length)});
    if (key) *key = std::move(own_key);
    qxCertList sent;
    // Both lists release their elements when they go out of scope, so the second one needs a
    // reference of its own.
    sent.add(qxSigned_retain(user));
    log_certs("Certs sent to peer:", &sent, nullptr);
    return 0;
}

int qxCert_FindCertListAndKey(char* error, size_t size) {
    qxCert_SetError("qxCert_FindCertListAndKey", error, size, "No local certificates");
    return -2;
}

int qxCert_CertsAndCRLsFromCertInfoList(const CertInfoList& in, qxCertList* certs, qxCertList* crls, char* error,
                                        size_t size) {
    // Elements are appended to both lists, and an item that does not parse is dropped instead of
    // failing the whole set. One damaged certificate therefore does not stop a peer whose other
    // certificates are good.
    for (const CertInfo& item : in) {
        const auto* bytes = item.data.data();
        const auto length = static_cast<int32_t>(item.data.size());
        if (item.type == CERTINFO_X509_SIG) {
            auto* c = new qxCert(bytes, length);
            if (c->valid())
                certs->add(c);
            else
                qxFreeSigned(c);
        } else if (item.type == CERTINFO_CRL) {
            auto* l = new qxCRL(bytes, length);
            if (l->valid())
                crls->add(l);
            else
                qxFreeSigned(l);
        } else if (item.type == CERTINFO_PKCS7) {
            qxCertList c, l;
            if (qxPKCS72CertCRL(bytes, length, &c, &l) == 0) {
                // The temporary lists release their elements at the end of this block, so whatever
                // is kept must be retained first.
                for (int i = 0; i <= c.last_used(); ++i)
                    if (c.cert_at(i) && c.cert_at(i)->valid()) certs->add(qxSigned_retain(c.at(i)));
                for (int i = 0; i <= l.last_used(); ++i)
                    if (l.crl_at(i) && l.crl_at(i)->valid()) crls->add(qxSigned_retain(l.at(i)));
            }
        } else {
            char text[64];
            std::snprintf(text, sizeof text, "Unknown type of certificate data %d", static_cast<int>(item.type));
            // An unknown type leaves a text in the buffer but does not stop the loop. The text can
            // thus be present although the result is 0; callers must go by the return value.
            qxCert_SetError("qxCert_CertsAndCRLsFromCertInfoList", error, size, text);
        }
    }
    return certs->count() > 0 || crls->count() > 0 ? 0 : -2;
}

int qxCert_MatchPeerCert(const QxSet* site, qxCert* cert) {
    if (!qxobj_get_bool(site, "needs_match")) return 1;
    if (!cert || !cert->subject()) return 0;
    // The site's DN list is tried first, and one equal name is enough. An entry without a stored
    // name is compared under the name of the object it refers to.
    const QxSet* dnobj = qxobj_find_or_add(const_cast<QxSet*>(site), "dnobj", 0);
    const char* subject = cert->subject()->text();
    for (int i = 0; dnobj && subject && i < dnobj->member_count(); ++i) {
        std::string name = dnobj->name_at(i).text();
        if (name.empty() && dnobj->member_at(i)) name = qxset_name(dnobj->member_at(i));
        if (!name.empty() && qxDN_equal_text(subject, name.c_str())) return 1;
    }
    qxGeneralNames wanted;
    // The remaining criteria are gathered into one list of alternative names, and a single common
    // entry with the certificate suffices. A site that demands a match but has no criterion at all
    // fits no certificate.
    for (const auto& [attr, kind] : {std::pair{"dns", int(qxGeneralName::kDns)},
                                     std::pair{"email", int(qxGeneralName::kEmail)}}) {
        const char* text = qxobj_get_str(site, attr);
        if (text && *text) {
            auto* name = new qxGeneralName(kind, reinterpret_cast<const uint8_t*>(text),
                                           static_cast<int32_t>(std::strlen(text)));
            if (name->kind() == qxGeneralName::kBad)
                delete name;
            else
                wanted.add_owned(name);
        }
    }
    unsigned int ip = 0;
    if (qxobj_get_uint(site, "ip", &ip)) {
        // The attribute holds the address as a number with the first octet on top, while the
        // certificate stores four bytes in network order: 0x0A000001 becomes 0A 00 00 01, that is
        // 10.0.0.1.
        const uint8_t address[4] = {static_cast<uint8_t>(ip >> 24), static_cast<uint8_t>(ip >> 16),
                                    static_cast<uint8_t>(ip >> 8), static_cast<uint8_t>(ip)};
        wanted.add_owned(qxGeneralName::from_ip(address));
    }
    const qxGeneralNames* alt = cert->subject_alt_names();
    return alt && wanted.count() > 0 && alt->intersects(wanted) ? 1 : 0;
}

int qxCert_ValPeerCertAndFindKeyKv(const QxSet* site, kvEntCntx* ent, const CertInfoList& peer,
                                   std::unique_ptr<RsaKey>* key, char* error, size_t size, qxCertValDone done,
                                   void* arg) {
    const char* op = "qxCert_ValPeerCertAndFindKeyKv";
    if (qx_verbose) qx_debug_log(0, 0, "qxCert_ValPeerCertAndFindKeyKv: Entering");
    qxCertList chain, crls;
    if (peer_chain(op, site, peer, &chain, &crls, true, error, size) != 0) return -4;
    // Remembered now because crls is emptied before the fetch; it later selects the error text.
    // The peer's lists reach the fetch only through the cache they are pushed to here.
    const bool supplied = crls.count() > 0;
    if (supplied) qxCRLCache_push_all(&crls);
    qxCert* ca = nullptr;
    if (profile_ca("qxCert_GetCACert", ent, &ca, error, size) != 0) return -2;
    // Added behind the ordered chain, so the peer's certificate remains element 0, from which the
    // key is taken below.
    chain.add(ca);
    QxSet* ca_obj = qxCert_dummy_ca_obj();
    const qxCertGrace grace = grace_of(site);
    auto* ctx = new FetchCtx;
    ctx->ca = ca_obj;
    ctx->ent = ent;
    // chain is a local that is gone when the callback runs, so the context needs its own copy. It
    // is made after the CA certificate was added, so both paths verify the same chain.
    ctx->chain.copy(chain);
    ctx->grace = grace;
    ctx->done = done;
    ctx->arg = arg;
    crls.free_all();
    int index = -1;
    const int rc = qxFetchCRLsForChain(ca_obj, &chain, &crls, 0, grace, &index, fetch_done, ctx, kFetchTimeoutMs);
    // All lists were at hand: the context is no longer needed, done is not called, and the result
    // is the return value alone. The key reaches the caller only after the chain has been
    // verified.
    if (rc == 0) {
        delete ctx;
        std::unique_ptr<RsaKey> peer_key = key_of(chain.cert_at(0));
        int64_t earliest = 0;
        char text[1024] = "";
        if (!peer_key) {
            qxCert_SetError(op, error, size, "Peer certificate has no usable key");
            return -4;
        }
        if (qxCert_ValCertsKv(ca_obj, ent, &chain, &crls, &earliest, grace, text, sizeof text) != 0) {
            qxCert_SetError(op, error, size, text);
            return -4;
        }
        if (key) *key = std::move(peer_key);
        return 0;
    }
    if (rc == -1) {
        // The caller receives the key before the verdict exists. It must not rely on it until done
        // reports 0. ctx is left alone here because it now belongs to fetch_done.
        if (key) *key = key_of(chain.cert_at(0));
        if (qx_verbose) qx_debug_log(0, 0, "qxCert_ValPeerCertAndFindKeyKv: fetching crl (async)");
        return 1;
    }
    delete ctx;
    qxCert_SetError(op, error, size,
                    supplied ? "got invalid CRL from server. Contact your Halyx administrator."
                             : "CRL was not supplied by the server. Contact your Halyx administrator.");
    return -4;
}

int qxCert_ValPeerCertAndFindKeyHybridKv(const QxSet* site, const QxSet* ca_holder, const CertInfoList& peer,
                                         std::unique_ptr<RsaKey>* key, char* error, size_t size) {
    const char* op = "qxCert_ValPeerCertAndFindKeyHybridKv";
    if (qx_verbose) qx_debug_log(0, 0, "qxCert_ValPeerCertAndFindKeyHybridKv: Entering");
    qxCertList chain, crls;
    // The text of the failing step is kept, as false is passed for the general wording about an
    // unknown name.
    if (peer_chain(op, site, peer, &chain, &crls, false, error, size) != 0) return -4;
    uint8_t buffer[kCertRoom];
    const int length = qxobj_get_hex(ca_holder, "cert", buffer, sizeof buffer);
    if (length <= 0) {
        qxCert_SetError(op, error, size, "Can't read my CA certificate");
        return -4;
    }
    qxCert* ca = qxCert_from_der(buffer, length);
    if (!ca) {
        qxCert_SetError(op, error, size, "Can't parse my CA certificate");
        return -4;
    }
    chain.add(ca);
    std::unique_ptr<RsaKey> peer_key = key_of(chain.cert_at(0));
    if (!peer_key) {
        qxCert_SetError(op, error, size, "Peer certificate has no usable key");
        return -4;
    }
    // The lists the gateway sent are pushed and checked (by the
    // validation itself): without them a revoked gateway would pass.
    const int passes = QXCERT_PASS_LINKS | QXCERT_PASS_SIGNATURES | (crls.count() ? QXCERT_PASS_REVOCATION : 0);
    // The validation reports through index which certificate failed; qxCert_result_text uses it to
    // name that certificate in the message. No fetch context exists here, so the verdict is final
    // on return.
    int64_t earliest = 0, next_check = -1;
    int index = -1;
    char text[1024] = "";
    const int rc = qxCert_ValCerts(const_cast<QxSet*>(ca_holder), &chain, &crls, &earliest, &next_check,
                                   grace_of(site), text, sizeof text, &index, nullptr, nullptr, passes);
    if (rc != 0) {
        qxCert_result_text(&chain, rc, index, text, sizeof text);
        qxCert_SetError(op, error, size, text);
        return -4;
    }
    if (key) *key = std::move(peer_key);
    return 0;
}

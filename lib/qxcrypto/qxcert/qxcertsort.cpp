#include "lib/qxcrypto/qxcert/qxcertsort.h"

#include <vector>

#include "lib/qxcrypto/qxcert/qxcert.h"
#include "lib/qxcrypto/qxcert/qxcertlist.h"
#include "lib/qxu/qxprint.h"

namespace {

bool dn_equal(const qxDN* a, const qxDN* b) { return a && b && a->equals(*b); }

}  // namespace

int qxCerts_ChainFrom(const qxCertList* set, int start, qxCertList* chain) {
    if (!set || !chain || set->count() == 0) return -1;
    qxSigned* first = set->at(start);
    if (!first) return -1;
    // The path is built from a compact copy so that each certificate is
    // taken at most once and a circle of issuers ends.
    std::vector<qxSigned*> rest;
    for (int i = 0; i <= set->last_used(); ++i)
        if (set->at(i) && set->at(i) != first) rest.push_back(set->at(i));
    chain->free_each();
    qxSigned* taken = first;
    while (taken) {
        chain->add(qxSigned_retain(taken));
        auto* cert = dynamic_cast<qxCert*>(taken);
        const qxDN* issuer = cert && cert->valid() ? cert->issuer() : nullptr;
        taken = nullptr;
        for (auto it = rest.begin(); issuer && it != rest.end(); ++it) {
            auto* c = dynamic_cast<qxCert*>(*it);
            if (c && c->valid() && dn_equal(c->subject(), issuer)) {
                taken = *it;
                rest.erase(it);
                break;
            }
        }
    }
    return 0;
}

int qxCerts_SortFrom(const qxCertList* set, int start, qxCertList* chain) {
    return qxCerts_ChainFrom(set, start, chain);
}

int qxCerts_Sort(const qxCertList* set, qxCertList* chain) {
    if (!set || !chain || set->count() == 0) return -1;
    const int last = set->last_used();
    if (set->count() == 1) {
        for (int i = 0; i <= last; ++i)
            if (set->at(i)) return qxCerts_ChainFrom(set, i, chain);
    }
    for (int i = 0; i <= last; ++i) {
        qxCert* candidate = set->cert_at(i);
        // A certificate that did not decode has no subject to link; it is
        // never taken for the end entity.
        if (!candidate) continue;
        bool issued = false;
        for (int j = 0; j <= last && !issued; ++j) {
            qxCert* other = set->cert_at(j);
            issued = other && dn_equal(other->issuer(), candidate->subject());
        }
        if (!issued) return qxCerts_ChainFrom(set, i, chain);
    }
    if (qx_verbose) qx_debug_log(0, 0, "qxCerts_Sort: Circualr? ");
    return -1;
}

#include "lib/qxcrypto/qxcert/validate.h"

#include "lib/qxcrypto/qxcert/crl_cache.h"
#include "lib/qxcrypto/qxcert/qxcert.h"
#include "lib/qxcrypto/qxcert/qxcertclock.h"
#include "lib/qxcrypto/qxcert/qxcrl.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"

namespace {

constexpr int kStartGrace = 7200;
constexpr int kDay = 86400;
constexpr int kKeyCertSign = 5;
constexpr int kCRLSign = 6;

// A certificate slot of a chain, decoded or not (an object that did not
// decode still fails the checks that need what it lacks).
qxCert* slot(const qxCertList* chain, int i) { return dynamic_cast<qxCert*>(chain->at(i)); }

bool usage_forbids(const qxCert* issuer, int bit) {
    const qxCertExtKeyUsage* ku = issuer->key_usage();
    return ku && issuer->key_usage_critical() && !ku->has(bit);
}

bool revokes(const qxCRL* list, const qxCert* cert) { return list && cert && list->revoked_at(cert->serial()); }

void lower(int64_t* next_check, int64_t until) {
    if (until > 0 && (*next_check == -1 || until < *next_check)) *next_check = until;
}

// ---- revocation context

struct qxValRevCtx;
struct FetchSlot {
    qxValRevCtx* ctx;
    int index;
    qxCert* subject;  // held by the context's copy of the chain
};

struct qxValRevCtx {
    qxCertList chain;
    uint32_t pending = 0;
    qxValRevDone done = nullptr;
    void* arg = nullptr;
    int result = 0;
    int index = -1;  // none failed
    int64_t next_check = -1;
    FetchSlot slots[kQxMaxChain];
};

void qxValRev_timeout(void* opaque) {
    auto* ctx = static_cast<qxValRevCtx*>(opaque);
    if (!ctx->done) {
        if (qx_verbose) qx_debug_log(0, 0, "qxValRev_timeout: already canceled?");
        return;
    }
    if (qx_verbose) qx_debug_log(0, 0, "qxValRev_timeout");
    const qxValRevDone done = ctx->done;
    ctx->done = nullptr;
    done(-989, 0, -1, -1, ctx->arg);
}

void free_valrev(qxValRevCtx* ctx) {
    T_event_untimeout(qxValRev_timeout, ctx);
    delete ctx;
}

void qxValRev_fetched(int status, qxCRL* list, int64_t valid_until, void* opaque) {
    auto* s = static_cast<FetchSlot*>(opaque);
    qxValRevCtx* ctx = s->ctx;
    const int i = s->index;
    ctx->pending &= ~(1u << i);
    if (ctx->done) {
        if (status < 0) {
            ctx->result = -990;
            ctx->index = i;
        } else if (revokes(list, s->subject)) {
            T_event_untimeout(qxValRev_timeout, ctx);
            const qxValRevDone done = ctx->done;
            ctx->done = nullptr;
            done(-991, 0, i, -1, ctx->arg);
        } else {
            lower(&ctx->next_check, valid_until);
        }
    }
    if (ctx->pending) return;
    if (ctx->done) {
        const qxValRevDone done = ctx->done;
        ctx->done = nullptr;
        T_event_untimeout(qxValRev_timeout, ctx);
        done(ctx->result, 0, ctx->index, ctx->next_check, ctx->arg);
    }
    free_valrev(ctx);
}

// ---- chain-fetch context

struct ChainSlot {
    qxFetchChainCtx* ctx;
    int index;
};

struct ChainCtx : qxFetchChainCtx {
    ChainSlot slots[kQxMaxChain];
};

void qxFetchCRLChain_timeout(void* opaque) {
    auto* ctx = static_cast<ChainCtx*>(opaque);
    if (!ctx->done) {
        if (qx_verbose) qx_debug_log(0, 0, "qxFetchCRLChain_timeout: already canceled?");
        return;
    }
    if (qx_verbose) qx_debug_log(0, 0, "qxFetchCRLChain_timeout");
    const qxFetchChainDone done = ctx->done;
    ctx->done = nullptr;
    done(-989, 0, -1, ctx, ctx->arg);
}

void free_chain(ChainCtx* ctx) {
    T_event_untimeout(qxFetchCRLChain_timeout, ctx);
    delete ctx;
}

void qxFetchCRLChain_fetched(int status, qxCRL* list, int64_t, void* opaque) {
    auto* s = static_cast<ChainSlot*>(opaque);
    auto* ctx = static_cast<ChainCtx*>(s->ctx);
    ctx->pending &= ~(1u << s->index);
    if (ctx->done) {
        if (status < 0) {
            // The failure names the certificate whose list could not be had.
            T_event_untimeout(qxFetchCRLChain_timeout, ctx);
            const qxFetchChainDone done = ctx->done;
            ctx->done = nullptr;
            ctx->index = s->index;
            done(-990, 0, s->index, ctx, ctx->arg);
        } else if (list) {
            ctx->crls.add(qxSigned_retain(list));
        }
    }
    if (ctx->pending) return;
    if (ctx->done) {
        const qxFetchChainDone done = ctx->done;
        ctx->done = nullptr;
        T_event_untimeout(qxFetchCRLChain_timeout, ctx);
        done(ctx->result, 0, ctx->index, ctx, ctx->arg);
    }
    free_chain(ctx);
}

}  // namespace

int qxValidateCert(const qxCert* cert, int64_t now) {
    if (!cert) return -1000;
    if (cert->unhandled_ext()) return -997;
    if (cert->not_before() > now && cert->not_before() <= now + kStartGrace && qx_verbose)
        qx_debug_log(0, 0, "qxValidateCert: certificate valid due to grace start period");
    if (cert->not_before() > now + kStartGrace) return -999;
    if (cert->not_after() < now) return -998;
    return 0;
}

int qxValidateChainLinks(const qxCertList* chain, int* index, int64_t* earliest_expiry) {
    int dummy_index = 0;
    int64_t dummy_expiry = 0;
    if (!index) index = &dummy_index;
    if (!earliest_expiry) earliest_expiry = &dummy_expiry;
    const int top = chain ? chain->last_used() : -1;
    if (top < 0 || top >= kQxMaxChain) {
        *index = top < 0 ? -1 : top;
        return -1000;
    }
    const int64_t now = qxCert_now();
    *index = top;
    qxCert* top_cert = slot(chain, top);
    if (!top_cert) return -1000;
    int rc = qxValidateCert(top_cert, now);
    if (rc) return rc;
    *earliest_expiry = top_cert->not_after();
    for (int i = top - 1; i >= 0; --i) {
        *index = i;
        qxCert* subject = slot(chain, i);
        qxCert* issuer = slot(chain, i + 1);
        if (!subject || !issuer) return -1000;
        if ((rc = qxValidateCert(subject, now))) return rc;
        if (usage_forbids(issuer, kKeyCertSign)) {
            *index = i + 1;
            return -992;
        }
        if (const qxCertExtBasicConstraints* bc = issuer->basic_constraints()) {
            if (!bc->ca()) return -996;
            if (bc->path_len() >= 0 && bc->path_len() < i) {
                *index = i + 1;
                return -995;
            }
        } else if (issuer->version() != 1) {
            // Only a version 1 certificate, which cannot carry the
            // extension, is taken for a CA without it.
            return -996;
        }
        if (!subject->issuer() || !issuer->subject() || !subject->issuer()->equals(*issuer->subject())) return -994;
        if (subject->not_after() < *earliest_expiry) *earliest_expiry = subject->not_after();
    }
    *index = -1;
    return 0;
}

int qxValidateSignatures(const qxCertList* chain, int* index) {
    int dummy = 0;
    if (!index) index = &dummy;
    if (!chain) return -1000;
    for (int i = chain->last_used() - 1; i >= 0; --i) {
        *index = i;
        qxCert* subject = slot(chain, i);
        qxCert* issuer = slot(chain, i + 1);
        if (!subject || !issuer) return -1000;
        // An issuer without a key (one that did not decode) verifies nothing.
        if (!issuer->key() || subject->verify(issuer->key()) != 0) return -993;
    }
    *index = -1;
    return 0;
}

int qxCRL_check_enabled(const QxSet* ca) {
    if (qxobj_get_bool(ca, "crl_ldap") || qxobj_get_bool(ca, "crl_http")) return 1;
    if (qxCA_has_attr(ca, "crl_ldap") || qxCA_has_attr(ca, "crl_http")) return 0;
    return 1;
}

int64_t qxCerts_EarliestExpiry(const qxCertList* list) {
    int64_t earliest = -1;
    if (!list) return -1;
    for (int i = 0; i <= list->last_used(); ++i) {
        const qxCert* c = list->cert_at(i);
        if (c && (earliest == -1 || c->not_after() < earliest)) earliest = c->not_after();
    }
    return earliest;
}

int qxValidateRevocation(QxSet* ca, const qxCertList* chain, int end_entity_is_ca, int* index, int64_t* next_check,
                         const qxCertGrace& grace, qxValRevDone done, void* arg, int timeout_ms) {
    int dummy_index = 0;
    int64_t dummy_next = 0;
    if (!index) index = &dummy_index;
    if (!next_check) next_check = &dummy_next;
    *next_check = -1;
    if (!qxCRL_check_enabled(ca)) {
        *next_check = qxCert_now() + kDay;
        return 0;
    }
    const int top = chain ? chain->last_used() : -1;
    if (top < 0 || top >= kQxMaxChain) return -1000;
    qxValRevCtx* ctx = nullptr;
    if (done) {
        ctx = new qxValRevCtx;
        ctx->chain.copy(*chain);
        ctx->done = done;
        ctx->arg = arg;
    }
    int result = 0;
    int stopped = -1;
    for (int i = top - 1; i >= 0; --i) {
        qxCert* subject = slot(chain, i);
        qxCert* issuer = slot(chain, i + 1);
        if (!subject || !issuer) {
            result = -1000;
            *index = i;
            stopped = i;
            break;
        }
        if (usage_forbids(issuer, kCRLSign)) {
            result = -992;
            *index = i + 1;
            stopped = i + 1;
            break;
        }
        qxCRL* list = nullptr;
        int64_t until = -1;
        void* fetch_arg = nullptr;
        if (ctx) {
            ctx->slots[i] = {ctx, i, subject};
            fetch_arg = &ctx->slots[i];
        }
        const int rc = qxFetchCRL(&list, &until, subject, i > 0 ? 1 : end_entity_is_ca, issuer, ca, grace,
                                  ctx ? qxValRev_fetched : nullptr, fetch_arg);
        if (rc == 0) {
            result = -990;
            *index = i;
        } else if (rc == 1) {
            if (revokes(list, subject)) {
                result = -991;
                *index = -1;
            } else {
                lower(next_check, until);
            }
        } else if (rc == 2) {
            ctx->pending |= 1u << i;
        } else {
            if (qx_verbose) qx_debug_log(0, 0, "qxValidateRevocation: unkonw return from qxFetchCRL %d", rc);
            result = -990;
            *index = i;
        }
    }
    if (ctx && ctx->pending) {
        if (result == -990) {
            ctx->result = result;
            ctx->index = *index;
        } else if (result != 0) {
            ctx->done = nullptr;
            *index = stopped;
            return result;
        } else {
            ctx->next_check = *next_check;
        }
        if (timeout_ms > 0) T_event_timeout(static_cast<uint32_t>(timeout_ms), qxValRev_timeout, ctx);
        return -1;
    }
    if (ctx) free_valrev(ctx);
    return result;
}

int qxFetchCRLsForChain(QxSet* ca, const qxCertList* chain, qxCertList* crls, int end_entity_is_ca,
                        const qxCertGrace& grace, int* index, qxFetchChainDone done, void* arg, int timeout_ms) {
    int dummy_index = 0;
    if (!index) index = &dummy_index;
    const int top = chain ? chain->last_used() : -1;
    if (top < 0 || top >= kQxMaxChain) return -1000;
    auto* ctx = new ChainCtx;
    if (crls) ctx->crls.copy(*crls);
    ctx->done = done;
    ctx->arg = arg;
    int result = 0;
    int stopped = -1;
    for (int i = top - 1; i >= 0; --i) {
        qxCert* subject = slot(chain, i);
        qxCert* issuer = slot(chain, i + 1);
        if (!subject || !issuer) {
            result = -1000;
            *index = i;
            stopped = i;
            break;
        }
        ctx->slots[i] = {ctx, i};
        qxCRL* list = nullptr;
        int64_t until = -1;
        const int rc = qxFetchCRL(&list, &until, subject, i > 0 ? 1 : end_entity_is_ca, issuer, ca, grace,
                                  done ? qxFetchCRLChain_fetched : nullptr, &ctx->slots[i]);
        if (rc == 1) {
            ctx->crls.add(qxSigned_retain(list));
            if (crls) crls->add(qxSigned_retain(list));
        } else if (rc == 2) {
            ctx->pending |= 1u << i;
        } else {
            if (rc != 0 && qx_verbose)
                qx_debug_log(0, 0, "qxFetchCRLsForChain: unknown return from qxfetchCRL %d", rc);
            *index = i;
            result = -990;
        }
    }
    if (ctx->pending) {
        if (result == -990) {
            ctx->result = result;
            ctx->index = *index;
        } else if (result != 0) {
            ctx->done = nullptr;
            *index = stopped;
            return result;
        }
        if (timeout_ms > 0) T_event_timeout(static_cast<uint32_t>(timeout_ms), qxFetchCRLChain_timeout, ctx);
        return -1;
    }
    free_chain(ctx);
    return result;
}

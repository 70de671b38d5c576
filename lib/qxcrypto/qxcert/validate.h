// Validation of a chain (end entity in slot 0, the trusted CA certificate
// in the last used slot): validity periods, constraints and name links,
// signatures, and revocation with asynchronous fetching of missing lists.
// Chains hold at most 32 certificates.
#pragma once

#include <cstdint>

#include "lib/qxcrypto/qxcert/qxcertlist.h"
#include "lib/qxcrypto/qxcert/qxcerttypes.h"

class QxSet;
class qxCert;

constexpr int kQxMaxChain = 32;

// The end of a pending revocation check: (result, 0, failing index,
// next-check time, argument).
using qxValRevDone = void (*)(int result, int zero, int index, int64_t next_check, void* arg);

struct qxFetchChainCtx;
// The end of a pending chain fetch: (result, 0, failing index, the context
// whose list holds every list found, argument). The context is freed when
// the routine returns.
using qxFetchChainDone = void (*)(int result, int zero, int index, qxFetchChainCtx* ctx, void* arg);

struct qxFetchChainCtx {
    qxCertList crls;
    uint32_t pending = 0;
    void* arg = nullptr;
    qxFetchChainDone done = nullptr;
    int result = 0;
    int index = -1;  // none failed
};

// 0, -997 (unhandled critical extension), -999 (not yet valid; 7200
// seconds of grace) or -998 (expired).
int qxValidateCert(const qxCert* cert, int64_t now);
int qxValidateChainLinks(const qxCertList* chain, int* index, int64_t* earliest_expiry);
int qxValidateSignatures(const qxCertList* chain, int* index);
// 0, a result code, or -1 while fetches are pending (done is called once).
int qxValidateRevocation(QxSet* ca, const qxCertList* chain, int end_entity_is_ca, int* index, int64_t* next_check,
                         const qxCertGrace& grace, qxValRevDone done, void* arg, int timeout_ms);
// The lists of the whole chain into crls: 0, -990, -1000, or -1 while
// fetches are pending.
int qxFetchCRLsForChain(QxSet* ca, const qxCertList* chain, qxCertList* crls, int end_entity_is_ca,
                        const qxCertGrace& grace, int* index, qxFetchChainDone done, void* arg, int timeout_ms);
int qxCRL_check_enabled(const QxSet* ca);
int64_t qxCerts_EarliestExpiry(const qxCertList* list);

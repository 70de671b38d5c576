// The validation entry points of the key exchange, the topology download
// and the engine's toolkit glue, and the texts of the result codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/qxcrypto/qxcert/validate.h"

class QxSet;

enum {
    QXCERT_INTERNAL = -1000,
    QXCERT_NOT_YET_VALID = -999,
    QXCERT_EXPIRED = -998,
    QXCERT_UNHANDLED_EXT = -997,
    QXCERT_ISSUER_NOT_CA = -996,
    QXCERT_PATH_LEN = -995,
    QXCERT_INCONSISTENT = -994,
    QXCERT_BAD_SIGNATURE = -993,
    QXCERT_KEY_USAGE = -992,
    QXCERT_REVOKED = -991,
    QXCERT_NO_CRL = -990,
    QXCERT_TIMED_OUT = -989,
    QXCERT_TOOLKIT = -988,
};

// Passes of qxCert_ValCerts.
enum { QXCERT_PASS_LINKS = 1, QXCERT_PASS_SIGNATURES = 2, QXCERT_PASS_REVOCATION = 4 };

// The code's text, then the subject DN of the certificate at index when
// there is one, cut to size - 1 characters.
void qxCert_result_text(const qxCertList* chain, int code, int index, char* text, size_t size);
void qxCRLCache_push_all(const qxCertList* crls);
// 0, a code (its text in text), or -1 when revocation is pending (done is
// called once, from the event loop).
int qxCert_ValCerts(QxSet* ca, const qxCertList* chain, const qxCertList* crls, int64_t* earliest_expiry,
                    int64_t* next_check, const qxCertGrace& grace, char* text, size_t size, int* index,
                    qxValRevDone done, void* arg, int flags);
int qxCert_OurValCerts(QxSet* ca, const qxCertList* chain, int64_t* earliest_expiry, int64_t* next_check,
                       const qxCertGrace& grace, char* text, size_t size, int* index, qxValRevDone done, void* arg,
                       int flags);
// With QXENC_ENTRUST_VALIDATION set the toolkit decides (-988 when it
// refuses or none is installed); else our own three passes.
int qxCert_ValCertsKv(QxSet* ca, void* entrust, const qxCertList* chain, const qxCertList* crls,
                      int64_t* earliest_expiry, const qxCertGrace& grace, char* text, size_t size);
// 0 when the certificate is valid under the toolkit's CA with its list, -1.
int qxCert_ValTopologyCert(void* entrust, const uint8_t* cert, int cert_length, const uint8_t* crl, int crl_length);

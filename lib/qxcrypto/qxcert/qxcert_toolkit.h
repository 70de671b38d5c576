// The Entrust toolkit as the validation entry points reach it. The
// certificate library cannot link the engine, so the engine's glue installs
// its calls here; with none installed the toolkit road refuses every
// certificate.
#pragma once

#include <cstdint>

struct qxCertToolkit {
    // 0, or -1 when the toolkit refuses the revocation list.
    int (*kvEntAddCRL)(void* context, const uint8_t* der, int length);
    // 0 with the CA certificate's DER in buffer and its length in *length
    // (the room on entry); non-zero when there is none or it does not fit.
    int (*kvEntGetCACert)(void* context, uint8_t* buffer, int* length);
    // 0 when the toolkit loads and validates the certificate, -1 otherwise;
    // with a DN buffer also the subject DN text (*dn_size is its room).
    int (*kvEntLoadCertificate)(void* context, const uint8_t* der, int length, char* dn, int* dn_size);
    // 0 with a new copy (std::free) of the certificate's subject text in
    // *dn; non-zero when the toolkit cannot load the certificate.
    int (*kvGetDN)(void* context, const uint8_t* der, int length, char** dn);
};

// Installs the toolkit's calls (kept by pointer); null removes them.
void qxCert_set_toolkit(const qxCertToolkit* toolkit);
const qxCertToolkit* qxCert_toolkit();

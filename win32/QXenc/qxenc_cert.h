// The certificate viewer (dialog 188): the user's and the CA's certificate
// on two tabs, each shown by its algorithm, names, serial number, validity
// and MD5 fingerprint.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/uitypes.h"

struct QxencCertFields {
    std::string algorithm;    // of the subject's public key
    std::string dn;           // subject
    std::string issued_by;    // issuer
    std::string serial;       // upper-case hex
    std::string valid_from;   // "Jan  1 00:00:00 2026 GMT"
    std::string expires_on;
    std::string fingerprint;  // 16 lower-case hex pairs joined by ':'
};

// Decodes a DER certificate: 0, or -1 when it is no certificate.
int qxenc_cert_fields(const uint8_t* der, size_t length, QxencCertFields* out);

constexpr int QXENC_IDD_CERTIFICATE = 188;
constexpr int QXENC_CERT_TABS = 1078;
constexpr int QXENC_CERT_ALGORITHM = 1079;
constexpr int QXENC_CERT_DN = 1081;
constexpr int QXENC_CERT_ISSUER = 1082;
constexpr int QXENC_CERT_SERIAL = 1083;
constexpr int QXENC_CERT_FROM = 1084;
constexpr int QXENC_CERT_EXPIRES = 1085;
constexpr int QXENC_CERT_FINGERPRINT = 1086;

// Shows both certificates (DER); "Cannot read certificate" when either does
// not decode. The dialog's result, or -1.
int qxenc_certificate_dialog(HWND parent, const std::vector<uint8_t>& user_cert, const std::vector<uint8_t>& ca_cert);
void qxenc_certificate_dialog_template();

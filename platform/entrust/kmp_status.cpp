#include "platform/entrust/kmpapi.h"

namespace {

struct StatusText {
    IKMPStatus status;
    const char* text;
};

constexpr StatusText kTexts[] = {
    {IKMP_OK, "No error"},
    {IKMP_WARN_NO_CA_CERTIFICATE, "Profile holds no CA certificate"},
    {IKMP_ERR_INVALID_ARGUMENT, "Invalid parameter"},
    {IKMP_ERR_NOT_LOGGED_IN, "Not logged in"},
    {IKMP_ERR_NO_MEMORY, "Out of memory"},
    {IKMP_ERR_BUFFER_TOO_SMALL, "Buffer too small"},
    {IKMP_ERR_PROFILE_NOT_FOUND, "Profile not found"},
    {IKMP_ERR_BAD_PASSWORD, "Invalid password"},
    {IKMP_ERR_PROFILE_DAMAGED, "Profile is damaged"},
    {IKMP_ERR_PROFILE_UNPROTECTED, "Profile is not protected by its password"},
    {IKMP_ERR_KEY_MISMATCH, "Profile key does not match its certificate"},
    {IKMP_ERR_PROFILE_WRITE, "Profile could not be written"},
    {IKMP_ERR_BAD_CERTIFICATE, "Certificate could not be decoded"},
    {IKMP_ERR_UNKNOWN_REFERENCE, "Certificate is not loaded"},
    {IKMP_ERR_NO_CA_CERTIFICATE, "Profile holds no CA certificate"},
    {IKMP_ERR_BAD_CRL, "Revocation list could not be decoded"},
    {IKMP_ERR_CRL_ISSUER_UNKNOWN, "Revocation list is not issued by a trusted CA"},
    {IKMP_ERR_CRL_BAD_SIGNATURE, "Revocation list is badly signed"},
    {IKMP_ERR_UNTRUSTED, "Certificate is not issued by a trusted CA"},
    {IKMP_ERR_CERT_EXPIRED, "Certificate has expired"},
    {IKMP_ERR_CERT_NOT_YET_VALID, "Certificate is not yet valid"},
    {IKMP_ERR_CERT_REVOKED, "Certificate is revoked"},
    {IKMP_ERR_NO_CRL, "No revocation list for the certificate"},
    {IKMP_ERR_CRL_EXPIRED, "Revocation list has expired"},
    {IKMP_ERR_BAD_SIGNATURE, "Certificate is badly signed"},
    {IKMP_ERR_VALIDATION_FAILED, "Certificate could not be validated"},
    {IKMP_ERR_DATA_TOO_LONG, "Data too long to sign"},
    {IKMP_ERR_CANNOT_SIGN, "Profile key cannot sign"},
    {IKMP_ERR_NO_TOKEN_PROFILE, "Token profile not found"},
    {IKMP_ERR_PASSWORD_RULES, "Password did not meet minimum security requirements"},
    {IKMP_ERR_PROFILE_ACTIVE, "Can not overwrite an active profile"},
    {IKMP_ERR_INI_NOT_FOUND, "Entrust.ini file not found"},
    {IKMP_ERR_BAD_REFERENCE_NUMBER, "Invalid reference number"},
    {IKMP_ERR_BAD_AUTHORIZATION_CODE, "Invalid authorization code"},
    {IKMP_ERR_LOGIN_CANCELLED, "Login cancelled"},
    {IKMP_ERR_USER_DATA_NEEDED, "User data needed"},
};

}  // namespace

const char* IKMPGetErrString(IKMPStatus status) {
    for (const StatusText& t : kTexts)
        if (t.status == status) return t.text;
    return "Unknown toolkit error";
}

int IKMPQueryLogWarning(IKMPStatus status) { return status == IKMP_WARN_NO_CA_CERTIFICATE ? 1 : 0; }

const char* IKMPQueryVersionNumber() { return "OpenSSL profile toolkit 1.0"; }

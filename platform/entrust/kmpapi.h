// The certificate toolkit: logins to password-protected profiles, the
// profile's certificates, validation of other certificates with added
// revocation lists, signing of IKE data, profile creation and recovery, and
// the token profiles that an entrust.ini lists.
//
// A profile is a PKCS#12 file holding the user's private key, the user's
// certificate and the CA certificates, with a MAC and its key bag encrypted
// under the profile's password. Validation is OpenSSL chain verification
// against the profile's CA certificates with revocation checking of the
// certificate through the lists added to the login. Signing is PKCS#1 v1.5
// with the RSA key over the given bytes (a hash), without a DigestInfo.
//
// entrust.ini is read as an INI file. The toolkit reads two sections:
//   [Toolkit]        EnrollFolder = the folder of issued enrolments: for each
//                    reference number N a file "N.p12", the user's key,
//                    certificate and CA certificates as the CA issued them,
//                    protected by the authorisation code.
//   [Token Profiles] one line "name = slot, profile path" per token profile,
//                    in the order they are numbered.
//
// Statuses are 16 bits, 0 for success; failures have the top bit set (they
// read as negative numbers once sign-extended), warnings are small positive
// numbers. Every call is safe from any thread; calls on one login are
// serialised by the login.
#pragma once

#include <cstddef>
#include <cstdint>

using IKMPStatus = uint16_t;

// A status by its signed value.
constexpr IKMPStatus ikmp_status(int value) { return static_cast<IKMPStatus>(value); }

constexpr IKMPStatus IKMP_OK = 0;
// Only warnings: the call did what was asked.
constexpr IKMPStatus IKMP_WARN_NO_CA_CERTIFICATE = 101;  // a login whose profile holds no CA certificate

constexpr IKMPStatus IKMP_ERR_INVALID_ARGUMENT = ikmp_status(-1001);
constexpr IKMPStatus IKMP_ERR_NOT_LOGGED_IN = ikmp_status(-1002);
constexpr IKMPStatus IKMP_ERR_NO_MEMORY = ikmp_status(-1003);
constexpr IKMPStatus IKMP_ERR_BUFFER_TOO_SMALL = ikmp_status(-1004);

constexpr IKMPStatus IKMP_ERR_PROFILE_NOT_FOUND = ikmp_status(-1010);
constexpr IKMPStatus IKMP_ERR_BAD_PASSWORD = ikmp_status(-1011);
constexpr IKMPStatus IKMP_ERR_PROFILE_DAMAGED = ikmp_status(-1012);
constexpr IKMPStatus IKMP_ERR_PROFILE_UNPROTECTED = ikmp_status(-1013);
constexpr IKMPStatus IKMP_ERR_KEY_MISMATCH = ikmp_status(-1014);
constexpr IKMPStatus IKMP_ERR_PROFILE_WRITE = ikmp_status(-1015);

constexpr IKMPStatus IKMP_ERR_BAD_CERTIFICATE = ikmp_status(-1020);
constexpr IKMPStatus IKMP_ERR_UNKNOWN_REFERENCE = ikmp_status(-1021);
constexpr IKMPStatus IKMP_ERR_NO_CA_CERTIFICATE = ikmp_status(-1022);

constexpr IKMPStatus IKMP_ERR_BAD_CRL = ikmp_status(-1030);
constexpr IKMPStatus IKMP_ERR_CRL_ISSUER_UNKNOWN = ikmp_status(-1031);
constexpr IKMPStatus IKMP_ERR_CRL_BAD_SIGNATURE = ikmp_status(-1032);

constexpr IKMPStatus IKMP_ERR_UNTRUSTED = ikmp_status(-1040);
constexpr IKMPStatus IKMP_ERR_CERT_EXPIRED = ikmp_status(-1041);
constexpr IKMPStatus IKMP_ERR_CERT_NOT_YET_VALID = ikmp_status(-1042);
constexpr IKMPStatus IKMP_ERR_CERT_REVOKED = ikmp_status(-1043);
constexpr IKMPStatus IKMP_ERR_NO_CRL = ikmp_status(-1044);
constexpr IKMPStatus IKMP_ERR_CRL_EXPIRED = ikmp_status(-1045);
constexpr IKMPStatus IKMP_ERR_BAD_SIGNATURE = ikmp_status(-1046);
constexpr IKMPStatus IKMP_ERR_VALIDATION_FAILED = ikmp_status(-1047);

constexpr IKMPStatus IKMP_ERR_DATA_TOO_LONG = ikmp_status(-1050);
constexpr IKMPStatus IKMP_ERR_CANNOT_SIGN = ikmp_status(-1051);

constexpr IKMPStatus IKMP_ERR_NO_TOKEN_PROFILE = ikmp_status(-1060);

constexpr IKMPStatus IKMP_ERR_PASSWORD_RULES = ikmp_status(-1086);
constexpr IKMPStatus IKMP_ERR_PROFILE_ACTIVE = ikmp_status(-1092);
constexpr IKMPStatus IKMP_ERR_INI_NOT_FOUND = ikmp_status(-1093);
constexpr IKMPStatus IKMP_ERR_BAD_REFERENCE_NUMBER = ikmp_status(-1686);
constexpr IKMPStatus IKMP_ERR_BAD_AUTHORIZATION_CODE = ikmp_status(-1690);
constexpr IKMPStatus IKMP_ERR_LOGIN_CANCELLED = ikmp_status(-8598);
constexpr IKMPStatus IKMP_ERR_USER_DATA_NEEDED = ikmp_status(-8689);

// Bytes in and out of the toolkit. Buffers the toolkit fills are made by
// IKMPAllocateBuffer and freed by IKMPReleaseBuffer; buffers given to it are
// only read.
struct IKMPBinaryData {
    uint32_t length = 0;
    uint8_t* data = nullptr;
};

struct IKMPSession;
using IKMPHandle = IKMPSession*;
// A certificate loaded into a login; 0 is none.
using IKMPCertRef = uint32_t;

// The longest text of IKMPGetUserBasicInfo, with its NUL.
constexpr size_t IKMP_TEXT_MAX = 512;
// The largest profile, enrolment or revocation list the toolkit reads.
constexpr uint32_t IKMP_INPUT_MAX = 1u << 20;

IKMPStatus IKMPAllocateBuffer(IKMPBinaryData* buffer);
void IKMPReleaseBuffer(IKMPBinaryData* buffer);

// Logs in to the profile with its password. ini is the path of entrust.ini,
// which must exist. flags must be 0; timeout_ms bounds directory look-ups and
// use_directory asks for them: this toolkit keeps no directory, so revocation
// lists come only from IKMPAddRLs. A profile without a CA certificate logs in
// with IKMP_WARN_NO_CA_CERTIFICATE. *handle is set on success or warning and
// null otherwise. No profile and no password: IKMP_ERR_USER_DATA_NEEDED.
IKMPStatus IKMPLogin(IKMPHandle* handle, const char* profile, const char* password, const char* ini, int flags,
                     int timeout_ms, int use_directory);
// Ends the login and sets *handle to null; a null handle is refused.
IKMPStatus IKMPLogout(IKMPHandle* handle);

// The text of a status (a constant), and whether it is only a warning.
const char* IKMPGetErrString(IKMPStatus status);
int IKMPQueryLogWarning(IKMPStatus status);
const char* IKMPQueryVersionNumber();

// The common name of the user's certificate and the rest of its subject
// ("OU=..., O=..., C=..."), each into IKMP_TEXT_MAX bytes.
IKMPStatus IKMPGetUserBasicInfo(IKMPHandle handle, char* name, char* rest);
// The profile's file name into name (size bytes with the NUL).
IKMPStatus IKMPGetEPFName(IKMPHandle handle, char* name, size_t size);

// The user's certificate and the CA certificate (DER); which and reserved
// must be 0; either buffer may be null. No CA certificate in the profile
// gives IKMP_ERR_NO_CA_CERTIFICATE when ca is asked for.
IKMPStatus IKMPGetMyVerifyCertificate(IKMPHandle handle, int which, IKMPBinaryData* own, IKMPBinaryData* ca,
                                      int reserved);
// The CA certificate that issued the user's certificate, else the first one.
IKMPStatus IKMPGetCACertificate(IKMPHandle handle, IKMPBinaryData* ca);

// A DER certificate into the login; flags must be 0.
IKMPStatus IKMPLoadCertificate(IKMPHandle handle, const IKMPBinaryData* certificate, int flags, IKMPCertRef* ref);
IKMPStatus IKMPRemoveCertificate(IKMPHandle handle, IKMPCertRef ref);
IKMPStatus IKMPGetCertSubjectASN1(IKMPHandle handle, IKMPCertRef ref, IKMPBinaryData* dn);
// Seconds since the epoch.
IKMPStatus IKMPGetCertValidity(IKMPHandle handle, IKMPCertRef ref, int64_t* not_before, int64_t* not_after);
// The end of the private key's usage period; the certificate's end when the
// certificate sets none.
IKMPStatus IKMPGetCertPrivateKeyEndValidity(IKMPHandle handle, IKMPCertRef ref, int64_t* end);
// Chain verification against the profile's CA certificates, the certificate
// checked against the added revocation lists (a missing list fails).
IKMPStatus IKMPValidateCertificate(IKMPHandle handle, IKMPCertRef ref);

// count DER revocation lists. Each must be issued and signed by one of the
// profile's CA certificates; it replaces an earlier list of that CA unless
// that one is newer. The lists are checked first: one bad list adds none.
IKMPStatus IKMPAddRLs(IKMPHandle handle, const IKMPBinaryData* lists, int count);

// PKCS#1 v1.5 signature with the profile's RSA key over the bytes as given.
IKMPStatus IKMPSignISAKMPData(IKMPHandle handle, const IKMPBinaryData* data, IKMPBinaryData* signature);

// Creates (create 1) or recovers (create 0) the profile from the enrolment of
// the reference number, protected by the authorisation code, and writes it
// protected by password. A creation never replaces a file; neither replaces
// a profile that is logged in. Reference number 0 with no authorisation code
// gives IKMP_ERR_USER_DATA_NEEDED.
IKMPStatus IKMPCreateUser(long reference_number, const char* authorization_code, const char* password,
                          const char* ini, const char* profile, int create);

// Token profiles of entrust.ini: their count (0 when there is no file),
// the name of one by its index from 0, and its slot and profile path.
int ENTGetNumberOfTokenProfiles(const char* ini);
IKMPStatus ENTGetTokenProfileName(const char* ini, int index, char* name, size_t size);
IKMPStatus ENTGetTokenProfileInfo(const char* ini, const char* name, char* info, size_t size, long* value);

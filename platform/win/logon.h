// Logon and access tokens over PAM and the name service: LogonUserA checks a
// user's password with PAM and gives a token holding the user and the
// user's groups as the name service lists them at logon.
//
// Security identifiers follow the Unix mapping: a user is S-1-22-1-<uid>, a
// group S-1-22-2-<gid>. An account the name service names "DOM\name" has
// domain DOM and name "name"; any other has this host's name as its domain.
#pragma once

#include <cstdint>

#include "platform/win/handle.h"

constexpr DWORD LOGON32_LOGON_INTERACTIVE = 2;
constexpr DWORD LOGON32_LOGON_NETWORK = 3;
constexpr DWORD LOGON32_PROVIDER_DEFAULT = 0;

// Results left for GetLastError by the calls below.
constexpr int ERROR_NO_SUCH_USER = 1317;
constexpr int ERROR_LOGON_FAILURE = 1326;
constexpr int ERROR_ACCOUNT_RESTRICTION = 1327;
constexpr int ERROR_NONE_MAPPED = 1332;
constexpr int ERROR_ACCOUNT_EXPIRED = 1793;
constexpr int ERROR_PASSWORD_MUST_CHANGE = 1907;
constexpr int ERROR_LOGON_TYPE_NOT_GRANTED = 1385;

// A security identifier: revision 1, the authority, then the sub-authorities.
// The mapped ones have two sub-authorities and take 16 bytes.
struct SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    BYTE IdentifierAuthority[6];
    DWORD SubAuthority[1];
};
using PSID = SID*;

struct SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
};
// The group list as GetTokenInformation writes it: the count, the entries,
// then the identifiers they point to, all in the caller's buffer. Each group
// takes 16 bytes of entry and 16 of identifier after an 8-byte head, so 1024
// bytes hold 31 groups.
struct TOKEN_GROUPS {
    DWORD GroupCount;
    SID_AND_ATTRIBUTES Groups[1];
};
struct TOKEN_USER {
    SID_AND_ATTRIBUTES User;
};
constexpr DWORD SE_GROUP_ENABLED = 0x4;

enum TOKEN_INFORMATION_CLASS { TokenUser = 1, TokenGroups = 2 };
enum SID_NAME_USE { SidTypeUser = 1, SidTypeGroup = 2 };

// PAM services of the two logon kinds ("kestrevane" and "kestrevane-network"
// unless set); null restores the default.
void qx_logon_set_services(const char* interactive, const char* network);

// Checks the password with PAM (authentication and account management) under
// the service of the logon kind. domain null, "" or "." is the local system;
// any other is put before the user as "domain\user". Non-zero and a token
// (closed with CloseHandle) on success; 0 with the last error otherwise:
// ERROR_LOGON_FAILURE for a wrong password or an unknown user alike.
int LogonUserA(const char* user, const char* domain, const char* password, DWORD logon_type, DWORD provider,
               HANDLE* token);

// Writes the class's record into buffer. needed gets the size the record
// takes; a buffer smaller than that fails with ERROR_INSUFFICIENT_BUFFER and
// writes nothing.
int GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, void* buffer, DWORD size, DWORD* needed);

// Name and domain of a mapped identifier, each with its NUL. system must be
// null (this host). The sizes are in and out: too small a buffer fails with
// ERROR_INSUFFICIENT_BUFFER and gives the sizes needed; an identifier that
// maps to no account fails with ERROR_NONE_MAPPED.
int LookupAccountSidA(const char* system, const SID* sid, char* name, DWORD* name_size, char* domain,
                      DWORD* domain_size, SID_NAME_USE* use);

// The text of a Windows error number as FormatMessage gives it (a static
// text), or null for a number it does not know.
const char* qx_error_text(DWORD code);

// The traditional DES-based Unix password hash, which stored internal
// passwords use.
#pragma once

#include <string>

// The hash of password with a two-character salt from "./0-9A-Za-z": 13
// characters, the salt first; only the low 7 bits of the first 8 characters
// of the password count. False for a malformed salt.
bool qx_crypt_password(const char* password, const char* salt, std::string* out);

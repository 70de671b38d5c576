#include "qxauth/au/au_support.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/qxcrypto/qxenc/qxcrypt.h"

int au_password_matches(const char* stored, const char* typed) {
    if (!stored || !typed || std::strlen(stored) < 2) return 0;
    // A hash always begins with its salt, so comparing only the salt of a
    // '#' entry would take any password.
    if (stored[0] == '#') return 0;
    const char salt[3] = {stored[0], stored[1], '\0'};
    std::string hash;
    if (!qx_crypt_password(typed, salt, &hash)) return 0;
    return hash == stored ? 1 : 0;
}

void au_aux_free(au_aux* record) {
    if (!record) return;
    std::free(record->first);
    std::free(record->second);
    delete record;
}

void au_reply_free(au_reply* record) {
    if (!record) return;
    std::free(record->buffer);
    delete record;
}

void au_securid_free(au_session*) {
    // No SecurID exchange runs in this engine yet, so none is held to end.
}

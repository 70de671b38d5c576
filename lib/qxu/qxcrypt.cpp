#include "lib/qxu/qxcrypt.h"

#include <crypt.h>
#include <cstring>
#include <memory>

namespace {

bool salt_char(char c) {
    return c == '.' || c == '/' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool qx_crypt_password(const char* password, const char* salt, std::string* out) {
    if (!password || !salt || !out || !salt_char(salt[0]) || !salt_char(salt[1])) return false;
    char two[3] = {salt[0], salt[1], '\0'};
    // crypt_data is large; the heap keeps it off small thread stacks.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* hash = crypt_r(password, two, data.get());
    // Failure is a null or a text beginning with '*'.
    if (!hash || hash[0] == '*' || std::strlen(hash) != 13) return false;
    *out = hash;
    return true;
}

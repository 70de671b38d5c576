// Token profiles listed in entrust.ini: "name = slot, profile path".
#include <cerrno>
#include <cstdlib>
#include <strings.h>

#include "platform/entrust/kmp_internal.h"

namespace {

struct TokenProfile {
    std::string name;
    long slot = 0;
    std::string path;
};

// The well-formed lines of the section; a line without a whole slot number
// and a path is no token profile.
std::vector<TokenProfile> token_profiles(const char* ini) {
    std::vector<TokenProfile> out;
    const auto entries = kmp::ini_section(ini, "Token Profiles");
    if (!entries) return out;
    for (const auto& [name, value] : *entries) {
        const size_t comma = value.find(',');
        if (name.empty() || comma == std::string::npos) continue;
        const std::string slot = value.substr(0, comma);
        const size_t path_at = value.find_first_not_of(" \t", comma + 1);
        if (path_at == std::string::npos) continue;
        errno = 0;
        char* end = nullptr;
        const long n = std::strtol(slot.c_str(), &end, 10);
        if (slot.empty() || errno != 0 || (*end && *end != ' ' && *end != '\t') || n < 0) continue;
        out.push_back({name, n, value.substr(path_at)});
    }
    return out;
}

}  // namespace

int ENTGetNumberOfTokenProfiles(const char* ini) { return static_cast<int>(token_profiles(ini).size()); }

IKMPStatus ENTGetTokenProfileName(const char* ini, int index, char* name, size_t size) {
    if (!kmp::file_exists(ini)) return IKMP_ERR_INI_NOT_FOUND;
    const auto profiles = token_profiles(ini);
    if (index < 0 || static_cast<size_t>(index) >= profiles.size()) return IKMP_ERR_NO_TOKEN_PROFILE;
    return kmp::copy_text(profiles[static_cast<size_t>(index)].name, name, size);
}

IKMPStatus ENTGetTokenProfileInfo(const char* ini, const char* name, char* info, size_t size, long* value) {
    if (!name || !value) return IKMP_ERR_INVALID_ARGUMENT;
    if (!kmp::file_exists(ini)) return IKMP_ERR_INI_NOT_FOUND;
    for (const TokenProfile& p : token_profiles(ini)) {
        if (strcasecmp(p.name.c_str(), name) != 0) continue;
        if (IKMPStatus st = kmp::copy_text(p.path, info, size); st != IKMP_OK) return st;
        *value = p.slot;
        return IKMP_OK;
    }
    return IKMP_ERR_NO_TOKEN_PROFILE;
}

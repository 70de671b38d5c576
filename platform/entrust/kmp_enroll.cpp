// Profile creation and recovery from the enrolments the CA issued.
#include <cctype>
#include <cstring>
#include <strings.h>

#include "platform/entrust/kmp_internal.h"

namespace {

// At least eight characters with an upper-case letter, a lower-case letter
// and a digit.
bool meets_rules(const char* password) {
    if (!password || std::strlen(password) < 8) return false;
    bool upper = false, lower = false, digit = false;
    for (const char* p = password; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        upper |= std::isupper(c) != 0;
        lower |= std::islower(c) != 0;
        digit |= std::isdigit(c) != 0;
    }
    return upper && lower && digit;
}

std::string enroll_folder(const char* ini) {
    const auto entries = kmp::ini_section(ini, "Toolkit");
    if (!entries) return {};
    for (const auto& [name, value] : *entries)
        if (strcasecmp(name.c_str(), "EnrollFolder") == 0) return value;
    return {};
}

}  // namespace

IKMPStatus IKMPCreateUser(long reference_number, const char* authorization_code, const char* password,
                          const char* ini, const char* profile, int create) {
    if (reference_number == 0 && (!authorization_code || !*authorization_code)) return IKMP_ERR_USER_DATA_NEEDED;
    if (!kmp::file_exists(ini)) return IKMP_ERR_INI_NOT_FOUND;
    if (!profile || !*profile) return IKMP_ERR_INVALID_ARGUMENT;
    if (reference_number <= 0) return IKMP_ERR_BAD_REFERENCE_NUMBER;
    if (!authorization_code || !*authorization_code) return IKMP_ERR_BAD_AUTHORIZATION_CODE;
    if (!meets_rules(password)) return IKMP_ERR_PASSWORD_RULES;
    const std::string folder = enroll_folder(ini);
    if (folder.empty()) return IKMP_ERR_BAD_REFERENCE_NUMBER;

    kmp::Profile issued;
    const std::string enrolment = folder + "/" + std::to_string(reference_number) + ".p12";
    switch (IKMPStatus st = kmp::read_profile(enrolment, authorization_code, &issued)) {
    case IKMP_OK:
        break;
    case IKMP_ERR_PROFILE_NOT_FOUND:
        return IKMP_ERR_BAD_REFERENCE_NUMBER;
    case IKMP_ERR_BAD_PASSWORD:
        return IKMP_ERR_BAD_AUTHORIZATION_CODE;
    default:
        return st;
    }
    // Held until the file is in place, so that no login starts meanwhile.
    kmp::ActiveProfiles active;
    if (active.active(kmp::profile_key(profile))) return IKMP_ERR_PROFILE_ACTIVE;
    return kmp::write_profile(profile, password, issued, create == 0);
}

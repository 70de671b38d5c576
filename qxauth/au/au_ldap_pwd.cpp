// The internal password of a directory user: the account unit's check, the
// password's age and the change of an expired one.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/au/au.h"
#include "qxauth/au/au_internal.h"
#include "qxauth/au/qxldap.h"
#include "qxauth/au/qxldap_conf.h"

namespace {

// Checks a directory user's password, then its age, and walks the user through replacing an
// expired one. Each step passes the next one on as a callback: au_internal_ldap leads to checked,
// and on expiry new_typed, retyped and changed follow in that order. The steps share the session's
// ldap_result, password, new_password and answer, and a failed step ends the scheme rather than
// asking again.
constexpr int kMinimumLength = 2;

// "d-Mon-yyyy" into local midnight of that day; false when it does not read.
bool read_date(const char* text, time_t* out) {
    static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int day = 0, year = 0;
    char mon[4] = "";
    char tail = 0;
    // The %c catches trailing text: "5-Mar-2024" converts 3 items and passes, "5-Mar-2024x"
    // converts 4 and fails. The month takes at most three letters, so "5-March-2024" stops at the
    // "c".
    if (std::sscanf(text, "%d-%3[A-Za-z]-%d%c", &day, mon, &year, &tail) != 3) return false;
    int month = -1;
    for (int i = 0; i < 12; ++i)
        if (strcasecmp(mon, months[i]) == 0) month = i;
    // Day 31 passes for every month and mktime carries the excess over: 31-Apr becomes 1 May.
    if (month < 0 || day < 1 || day > 31 || year < 1900 || year > 9999) return false;
    tm t{};
    t.tm_mday = day;
    t.tm_mon = month;
    t.tm_year = year - 1900;
    // -1 lets mktime work out daylight saving; a fixed 0 could put summer dates an hour off
    // midnight.
    t.tm_isdst = -1;
    *out = mktime(&t);
    return *out != static_cast<time_t>(-1);
}

void changed(au_session* s) {
    s->new_password.clear();
    s->answer.clear();
    // After a change 0 means success and 1 a system error, whereas in checked 1 is the success.
    // The two meanings must not be mixed.
    if (s->ldap_result == 0) {
        au_internal_success(s);
        return;
    }
    const char* why = s->ldap_result == 1 ? "Failed to modify password, System Error."
                                          : "Failed to modify password, LDAP Error.";
    au_write_log_reason(s, "%s", why);
    au_fail(s, 0x6b0220, "%s\n", why);
}

void retyped(au_session* s) {
    if (s->answer != s->new_password) {
        s->answer.clear();
        s->new_password.clear();
        au_write_log_reason(s, "User failed to retype password");
        au_fail(s, 0x6a0220, "Failed to retype password.\n");
        return;
    }
    s->answer.clear();
    // new_password stays filled while the change runs; changed clears it.
    qxldap_set_password(s, s->new_password.c_str(), changed, &s->ldap_result);
}

void new_typed(au_session* s) {
    const char* why = nullptr;
    uint32_t code = 0;
    // The empty and the unchanged password come first so that the user learns the exact reason;
    // au_password_strong would refuse both, but with the general text.
    if (s->new_password.empty()) {
        why = "Must supply password.";
        code = 0x670220;
    } else if (s->new_password == s->password) {
        why = "Change failed - new password same as old one.";
        code = 0x680220;
    } else if (!au_password_strong(s->new_password.c_str(), s->password.c_str())) {
        why = "Change failed - new password not strong enough.";
        code = 0x690220;
    }
    if (why) {
        s->new_password.clear();
        au_write_log_reason(s, "%s", why);
        au_fail(s, code, "%s\n", why);
        return;
    }
    au_push_or_fail(s, make_io_obj(s, &s->answer, 0, retyped, 0x6d0025, "Retype password: "));
}

void checked(au_session* s) {
    if (s->ldap_result == 0) {
        au_write_log_reason(s, "Access denied by Ironmoss authentication");
        au_fail(s, 0x650220, "Access denied by Ironmoss authentication\n");
        return;
    }
    if (s->ldap_result != 1) {
        au_write_log_reason(s, "Failed to authenticate, System Error.");
        au_fail(s, 0x660220, "Failed to authenticate, System Error.\n");
        return;
    }
    const int max_age = qxldap_pwd_max_age();
    const char* last = qxobj_get_str(s->user_obj, "pwdLastMod");
    // A maximum age of 0 or a record without a date skips the age check, while a date that does
    // not read fails the login.
    if (max_age > 0 && last && *last) {
        time_t when = 0;
        if (!read_date(last, &when)) {
            qx_error_log(0, 0, "Illegal password last modified date (%.64s)", last);
            au_write_log_reason(s, "Illegal password last modified date format");
            au_fail(s, 0x660220, "Illegal password last modified date in Users Database. Login failed\n");
            return;
        }
        // The age is in days, so 30 gives 2592000 seconds from local midnight of the stored day.
        // The product is a double because from 24856 days on it would overflow a 32-bit int.
        if (difftime(time(nullptr), when) > static_cast<double>(max_age) * 86400.0) {
            if (!qxldap_unit_allows_change(s->user_obj)) {
                au_write_log_reason(s, "Password expired");
                au_fail(s, 0x6c0220, "Your password has expired\n");
                return;
            }
            // au_scheme_succeed sets this back to 0 once the password has been changed.
            s->status = 1;
            au_push_or_fail(s, make_io_obj(s, &s->new_password, 0, new_typed, 0x6c0025,
                                           "Your password has expired.\nEnter new password: "));
            return;
        }
    }
    au_internal_success(s);
}

}  // namespace

int au_password_strong(const char* password, const char* old_password) {
    int min_length = 0;
    // The least counts stand in the same order as counts below: lower case, capitals, digits,
    // others.
    int limits[4] = {0, 0, 0, 0};
    qxldap_pwd_policy(&min_length, limits);
    const size_t n = std::strlen(password);
    // A longer password could not be told from its first 8 characters by the
    // stored hash.
    if (n < static_cast<size_t>(std::max(min_length, kMinimumLength)) || n > kInternalPasswordMax) return 0;
    if (old_password && std::strcmp(password, old_password) == 0) return 0;
    int counts[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(password[i]);
        // "Ab1-xyz" counts as {4, 1, 1, 1}. The unsigned char above matters because the ctype
        // functions are undefined for negative values.
        counts[std::islower(c) ? 0 : std::isupper(c) ? 1 : std::isdigit(c) ? 2 : 3]++;
    }
    for (int i = 0; i < 4; ++i)
        if (counts[i] < limits[i]) return 0;
    return 1;
}

void au_internal_ldap(au_session* s) { qxldap_check_password(s, checked, &s->ldap_result); }

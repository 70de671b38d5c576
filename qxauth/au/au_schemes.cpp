// The schemes of the dispatch step that need no outside server: OS
// password, internal password, S/Key and PKLogin. The others end with their
// own failure until their clients are linked.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxskey/qxskey.h"
#include "lib/qxskey/qxskeyfile.h"
#include "lib/qxu/qxprint.h"
#include "platform/win/logon.h"
#include "qxauth/au/au.h"
#include "qxauth/au/au_internal.h"
#include "qxauth/au/au_skey.h"
#include "qxauth/au/au_support.h"
#include "qxauth/au/qxldap_conf.h"

// A session's S/Key state: the user's open record and a new chain's length.
struct au_skey {
    // st.file tells whether the record is open; scheme_skey looks the user up when it is not.
    skey_state st;
    bool md5 = false;
    int new_length = 0;
};

namespace {

// More one-time passwords left than this and no new chain is offered.
constexpr int kSkeyWarnLeft = 10;

// A non-empty "_dn" marks a directory user, whose internal password is checked by the account unit
// and whose S/Key record has its own path.
bool has_dn(const au_session* s) {
    const char* dn = qxobj_get_str(s->user_obj, "_dn");
    return dn && *dn;
}

void succeed(au_session* s, uint32_t code, const char* text) { au_scheme_succeed(s, code, text); }

// OS password.

void scheme_os(au_session* s) {
    // The function is its own callback: the prompt fills s->password and calls it again, so an
    // empty answer brings the prompt back.
    if (s->password.empty()) {
        au_push_or_fail(s, make_io_obj(s, &s->password, 0, scheme_os, 0x510012, "OS password: "));
        return;
    }
    HANDLE token = nullptr;
    const DWORD kind = au_network_logon() ? LOGON32_LOGON_NETWORK : LOGON32_LOGON_INTERACTIVE;
    if (!LogonUserA(s->user.c_str(), nullptr, s->password.c_str(), kind, LOGON32_PROVIDER_DEFAULT, &token)) {
        // Read before any other call, since logging could overwrite the thread's last error.
        const DWORD err = GetLastError();
        au_write_log_reason(s, "Access denied by OS LogonUser Failed");
        if (const char* text = qx_error_text(err))
            au_fail(s, 0x550210, "%s\n", text);
        else
            au_fail(s, 0x550210, "Access denied by OS. Error %d\n", static_cast<int>(err));
        return;
    }
    // The groups are read through the logon token, so this comes before CloseHandle. Just users
    // marked "generic" get them, and a failure to add the set does not stop the login.
    if (au_add_ntgroups() && qxobj_get_bool(s->user_obj, "generic")) {
        QxSet* groups = qxobj_find_or_add(s->user_obj, "groups", 1);
        if (groups) AddUserGroups(groups, token);
    }
    CloseHandle(token);
    au_write_log_reason(s, "Authenticated by OS password");
    char text[kAuTextMax];
    std::snprintf(text, sizeof text, "User %.50s authenticated by OS password\n", s->user.c_str());
    succeed(s, 0x520110, text);
}

// Internal password.

void scheme_internal(au_session* s) {
    if (s->password.empty()) {
        au_push_or_fail(s, make_io_obj(s, &s->password, 0, scheme_internal, 0x610022, "Ironmoss password: "));
        return;
    }
    // For a directory user the stored "internal_password" below is not consulted.
    if (has_dn(s)) {
        au_internal_ldap(s);
        return;
    }
    // An unknown user, a malformed entry and a wrong password all show the user the same text; the
    // code and the log reason tell them apart.
    const char* stored = qxobj_get_str(s->user_obj, "internal_password");
    if (!stored || !*stored) {
        au_write_log_reason(s, "User unknown to Ironmoss authentication");
        au_fail(s, 0x630220, "Access denied by Ironmoss authentication\n");
        return;
    }
    if (std::strlen(stored) < 2) {
        au_write_log_reason(s, "User's Ironmoss password malformed");
        au_fail(s, 0x640220, "Access denied by Ironmoss authentication\n");
        return;
    }
    // The length test is needed because the hash does not see past 8 characters: a 9-character
    // input with the right first 8 would match.
    if (s->password.size() > kInternalPasswordMax || !au_password_matches(stored, s->password.c_str())) {
        au_write_log_reason(s, "Access denied by Ironmoss authentication");
        au_fail(s, 0x650220, "Access denied by Ironmoss authentication\n");
        return;
    }
    au_internal_success(s);
}

// S/Key.

void skey_close(au_session* s) {
    // Closes the record but keeps the au_skey itself, which au_scheme_cleanup deletes.
    if (s->skey) skeyclose(&s->skey->st);
}

void skey_notice(au_session* s, uint32_t code, const char* text) {
    // The dialogue about a new chain ends here whatever its outcome, so the record is no longer
    // needed.
    skey_close(s);
    au_push_or_fail(s, make_io_obj(s, nullptr, 0, au_next_step, code, "%s", text));
}

void skey_new_string(au_session* s) {
    // Writes through the record that skey_verify left open, with the length that skey_new_length
    // stored a step earlier.
    const int rc = skey_write_new_chain(&s->skey->st, s->user, s->skey->new_length, s->answer.c_str());
    s->answer.clear();
    if (rc != 0) {
        skey_notice(s, 0x3a0036, "Illegal S/Key password\n");
        return;
    }
    skey_notice(s, 0x3b0036, "New S/Key chain accepted\n");
}

void skey_new_length(au_session* s) {
    const int length = std::atoi(s->answer.c_str());
    // atoi gives 0 for text that is not a number, so such input is refused here together with 0
    // and negative lengths. "12abc" reads as 12.
    if (length <= 0 || length > kSkeyMaxCount) {
        skey_notice(s, 0x380036, "Illegal S/Key chain length\n");
        return;
    }
    s->skey->new_length = length;
    au_push_or_fail(s, make_io_obj(s, &s->answer, 1, skey_new_string, 0x390033,
                                "Enter the last string of the new chain: "));
}

void skey_new_chain(au_session* s) {
    // Just the first letter counts, in either case: "Y" and "yes" go on, while an empty answer
    // cancels.
    if (strncasecmp(s->answer.c_str(), "y", 1) != 0) {
        skey_notice(s, 0x360036, "New S/Key chain protocol cancelled\n");
        return;
    }
    au_push_or_fail(s, make_io_obj(s, &s->answer, 1, skey_new_length, 0x370035, "Enter S/Key chain length: "));
}

void skey_verify(au_session* s) {
    au_skey* k = s->skey;
    // The hash the record is checked with is process-wide: MD4 is mode 0.
    const int old_mode = skey_hash_mode(0);
    const int rc = skeyverify(&k->st, s->password.c_str(), k->md5 ? "MD5" : "MD4");
    // Restored before the result is looked at, so that a refused password puts the mode back too.
    skey_hash_mode(old_mode);
    // Cleared because scheme_skey verifies any password it finds; a leftover would be tried again
    // instead of a new challenge.
    s->password.clear();
    if (rc != 0) {
        skey_close(s);
        au_write_log_reason(s, "Access denied by S/Key");
        au_fail(s, 0x400230, "Access denied for user %.64s\n", s->user.c_str());
        return;
    }
    const char* hash = k->md5 ? "MD5" : "MD4";
    au_write_log_reason(s, "Authenticated by S/Key %s", hash);
    s->status = 0;
    // Copied while the record is open, because the branch below closes it before the count could
    // be read again.
    const int left = k->st.count;
    std::string text = "User " + s->user.substr(0, 50) + " authenticated by S/Key system\n";
    // With 11 left the login simply succeeds; with 10 the warning and the offer of a new chain
    // follow, and the record stays open for writing that chain.
    if (left > kSkeyWarnLeft) {
        skey_close(s);
        succeed(s, 0x340130, text.c_str());
        return;
    }
    char more[128];
    // At a count of 1 the next login would be turned away by scheme_skey as exhausted, so 1 is
    // already reported as none left.
    if (left <= 1)
        std::snprintf(more, sizeof more, "\nYou have no one-time passwords left.");
    else
        std::snprintf(more, sizeof more, "\n\nYou have only %d one-time passwords left.", left);
    text += more;
    text += "\n";
    text +=
        "A new S/Key chain should be created.\nIf you have a new chain, you can enter it now by typing the chain "
        "length\nand the last password in the chain.\n";
    s->status = 1;
    au_io* notice = make_io_obj(s, nullptr, 0, nullptr, 0x330036, "%s", text.c_str());
    au_io* question = make_io_obj(s, &s->answer, 1, skey_new_chain, 0x350035, "Enter New Chain (y/n) ? ");
    // Both ios are made before either is pushed, so a failed allocation does not leave the user
    // with a notice and no question.
    if (!notice || !question) {
        au_io_free(notice);
        au_io_free(question);
        skey_close(s);
        au_fail(s, 0xb0200, "Failed to allocate memory\n");
        return;
    }
    au_io_push(notice);
    au_io_push(question);
}

void scheme_skey(au_session* s) {
    if (!s->skey) s->skey = new au_skey;
    au_skey* k = s->skey;
    // A record still open from an earlier pass is used as it is, without another lookup.
    if (!k->st.file) {
        const char* method = qxobj_get_str(s->user_obj, "SKEY_method");
        // MD5 is matched in any case; a missing or different method means MD4.
        k->md5 = method && strcasecmp(method, "MD5") == 0;
        std::string path;
        if (has_dn(s)) {
            // For a directory user this call has to succeed before the record is looked up under
            // the directory path.
            if (au_skey_get_user(s) != 0) {
                au_write_log_reason(s, "Error in S/Key routines");
                au_fail(s, 0x3e0230, "Error in S/Key routines\n");
                return;
            }
            path = au_skey_ldap_path();
        } else {
            path = au_skey_user_path();
        }
        // A negative result means the lookup itself failed and 1 that the user has no record; both
        // close the state and fail with their own code.
        const int rc = skeylookup(path.c_str(), &k->st, au_skey_record_name(s->user).c_str());
        if (rc < 0) {
            skey_close(s);
            au_write_log_reason(s, "Skeylookup failed");
            au_fail(s, 0x3c0230, "Unable to activate S/Key authentication\n");
            return;
        }
        if (rc == 1) {
            skey_close(s);
            au_write_log_reason(s, "User not found in S/Key file");
            au_fail(s, 0x3d0230, "User %.64s not recognized by skey system\n", s->user.c_str());
            return;
        }
        // The challenge asks for count - 1. A count of 2 still gives challenge 1, but a count of 1
        // would ask for number 0, so the chain is taken as used up.
        if (k->st.count <= 1) {
            skey_close(s);
            au_write_log_reason(s, "S/Key chain exhausted");
            au_fail(s, 0x3f0230, "S/Key chain exhausted. Call your system administrator for a new chain\n");
            return;
        }
    }
    // A password that came with the session is verified at once, without showing the challenge.
    if (!s->password.empty()) {
        skey_verify(s);
        return;
    }
    au_io* challenge =
        make_io_obj(s, nullptr, 0, nullptr, 0x310036, "SKEY CHALLENGE: %d %s.\n", k->st.count - 1, k->st.seed);
    au_io* prompt = make_io_obj(s, &s->password, 1, skey_verify, 0x320032, "Enter SKEY string: ");
    // As in skey_verify, challenge and prompt go out together or not at all.
    if (!challenge || !prompt) {
        au_io_free(challenge);
        au_io_free(prompt);
        skey_close(s);
        au_fail(s, 0xb0200, "Failed to allocate memory\n");
        return;
    }
    au_io_push(challenge);
    au_io_push(prompt);
}

}  // namespace

// Shared by the local check in scheme_internal and the directory path, which arrives here directly
// or after a password change.
void au_internal_success(au_session* s) {
    au_write_log_reason(s, "Authenticated by Ironmoss authentication");
    char text[kAuTextMax];
    std::snprintf(text, sizeof text, "User %.50s authenticated by Ironmoss authentication\n", s->user.c_str());
    succeed(s, 0x620120, text);
}

// Returns no verdict: a scheme may just have pushed a prompt or started a request. The outcome
// comes through au_fail or au_scheme_succeed, possibly from a later callback.
void au_run_scheme(au_session* s, int scheme) {
    switch (scheme) {
    case AU_OS_PASSWORD: scheme_os(s); return;
    case AU_INTERNAL_PASSWORD: scheme_internal(s); return;
    case AU_SKEY: scheme_skey(s); return;
    case AU_PKLOGIN:
        au_write_log_reason(s, "PKLogin not supported by server");
        au_fail(s, 0x930280, "PKLogin not supported by server\n");
        return;
    case AU_SECURID: au_scheme_securid(s); return;
    case AU_RADIUS: au_scheme_radius(s); return;
    case AU_DEFENDER: au_scheme_defender(s); return;
    case AU_TACACS: au_scheme_tacacs(s); return;
    default:
        au_write_log_reason(s, "Unknown scheme");
        au_fail(s, 0x70200, "Unknown authentication scheme for user %.64s\n", s->user.c_str());
        return;
    }
}

void au_scheme_succeed(au_session* s, uint32_t code, const char* text) {
    s->status = 0;
    // The text goes through "%s" because it contains the user name, in which a percent sign must
    // not act as a format.
    au_push_or_fail(s, make_io_obj(s, nullptr, 0, au_next_step, code, "%s", text));
}

void au_scheme_cleanup(au_session* s) {
    // The cleanups run whichever scheme was used, since a session may hold the state of several or
    // of none.
    au_securid_free(s);
    au_radius_cleanup(s);
    au_tacacs_cleanup(s);
    au_defender_cleanup(s);
    if (!s->skey) return;
    // Closed before the delete, as the open record lives inside the au_skey.
    skeyclose(&s->skey->st);
    delete s->skey;
    s->skey = nullptr;
}

// Gives the record's count as it stands, one more than the number shown in the challenge, or -1
// without a session or S/Key state.
int au_skey_next_number(const au_session* s) { return s && s->skey ? s->skey->st.count : -1; }

// The server's own S/Key check, for a new chain set by form once the
// engine's exchange is over: the next one-time password of the old chain
// proves the user before the chain is replaced.
#include <cstdio>

#include "lib/qxskey/qxskey.h"
#include "lib/qxskey/qxskeyfile.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/ahttpd/ahttpd_auth.h"
#include "qxauth/au/au_skey.h"

namespace {

// Fewer passwords left than this ask for a new chain.
constexpr int kSkeyNewChainBelow = 11;

int refuse(skey_state* st, http_skey_outcome* out, const char* reason, const char* log_reason) {
    skeyclose(st);
    out->reason = reason;
    out->log_reason = log_reason;
    return -1;
}

}  // namespace

int http_skey_check(const std::string& user, const std::string& password, int length, const std::string* new_chain,
                    int md5, http_skey_outcome* out) {
    *out = http_skey_outcome{};
    skey_state st;
    const int found = skeylookup(au_skey_user_path().c_str(), &st, au_skey_record_name(user).c_str());
    if (found < 0) {
        qx_error_log(0, 0, "Skeylookup failed");
        return refuse(&st, out, "Unable to activate S/key", "Skeylookup failed");
    }
    if (found == 1) return refuse(&st, out, "User unknown to S/key", "User not found in S/key file");
    if (st.count <= 1) {
        out->left = 0;
        return refuse(&st, out, "S/key chain exhausted", "S/key chain exhausted");
    }
    char line[64];
    snprintf(line, sizeof line, "S/key: %d %.20s", st.count - 1, st.seed);
    out->scheme_line = line;
    if (password.empty()) return refuse(&st, out, "no password", "No password");
    // The hash the record is checked with is process-wide: MD4 is mode 0.
    const int old_mode = skey_hash_mode(0);
    const int verified = skeyverify(&st, password.c_str(), md5 ? "MD5" : "MD4");
    skey_hash_mode(old_mode);
    if (verified != 0) return refuse(&st, out, "S/key", "Access denied by S/key");
    out->log_reason = std::string("Authenticated by S/Key ") + (md5 ? "MD5" : "MD4");
    out->left = st.count;
    int result = 0;
    if (st.count < kSkeyNewChainBelow) {
        if (new_chain) {
            result = skey_write_new_chain(&st, user, length, new_chain->c_str());
            if (result == 0) out->left = length;
        } else if (st.count > 1) {
            result = 1;
        }
    }
    skeyclose(&st);
    return result;
}

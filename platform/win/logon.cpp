#include "platform/win/logon.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/object.h"

namespace {

constexpr BYTE kUnixAuthority = 22;
constexpr DWORD kUserKind = 1;
constexpr DWORD kGroupKind = 2;
constexpr DWORD kSidBytes = 16;  // a mapped identifier: two sub-authorities
// The most groups a token keeps; the name service may list more.
constexpr int kMaxGroups = 1024;

class Token : public qxwin::Object {
public:
    int fd() const override { return -1; }
    bool signalled() override { return false; }
    bool acquire() override { return false; }
    uid_t uid = 0;
    std::vector<gid_t> groups;
};

std::mutex g_services_mutex;
std::string g_service_interactive = "kestrevane";
std::string g_service_network = "kestrevane-network";

void fill_sid(SID* sid, DWORD kind, DWORD id) {
    sid->Revision = 1;
    sid->SubAuthorityCount = 2;
    std::memset(sid->IdentifierAuthority, 0, sizeof sid->IdentifierAuthority);
    sid->IdentifierAuthority[5] = kUnixAuthority;
    // The second sub-authority lies past the declared one-element array.
    DWORD subs[2] = {kind, id};
    std::memcpy(reinterpret_cast<BYTE*>(sid) + 8, subs, sizeof subs);
}

bool read_sid(const SID* sid, DWORD* kind, DWORD* id) {
    if (!sid || sid->Revision != 1 || sid->SubAuthorityCount != 2) return false;
    static constexpr BYTE unix_auth[6] = {0, 0, 0, 0, 0, kUnixAuthority};
    if (std::memcmp(sid->IdentifierAuthority, unix_auth, 6) != 0) return false;
    DWORD subs[2];
    std::memcpy(subs, reinterpret_cast<const BYTE*>(sid) + 8, sizeof subs);
    *kind = subs[0];
    *id = subs[1];
    return true;
}

struct ConvData {
    const char* user;
    const char* password;
};

int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    auto* conv = static_cast<ConvData*>(data);
    auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!replies) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const char* answer = nullptr;
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF: answer = conv->password; break;
        case PAM_PROMPT_ECHO_ON: answer = conv->user; break;
        default: continue;
        }
        replies[i].resp = strdup(answer ? answer : "");
        if (!replies[i].resp) {
            for (int j = 0; j < i; ++j) std::free(replies[j].resp);
            std::free(replies);
            return PAM_BUF_ERR;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

DWORD pam_to_error(int rc) {
    switch (rc) {
    case PAM_BUF_ERR: return ERROR_NOT_ENOUGH_MEMORY;
    case PAM_ACCT_EXPIRED: return ERROR_ACCOUNT_EXPIRED;
    case PAM_NEW_AUTHTOK_REQD: return ERROR_PASSWORD_MUST_CHANGE;
    case PAM_PERM_DENIED: return ERROR_ACCOUNT_RESTRICTION;
    // An unknown user looks like a wrong password, so that names cannot be
    // probed.
    default: return ERROR_LOGON_FAILURE;
    }
}

int pam_check(const std::string& service, const char* user, const char* password) {
    ConvData data{user, password};
    pam_conv conv{converse, &data};
    pam_handle_t* pamh = nullptr;
    int rc = pam_start(service.c_str(), user, &conv, &pamh);
    if (rc != PAM_SUCCESS) return rc;
    rc = pam_authenticate(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    pam_end(pamh, rc);
    return rc;
}

// The local host's name, the domain of accounts without one of their own.
std::string host_name() {
    char buf[256] = "";
    if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    buf[sizeof buf - 1] = '\0';
    return buf;
}

}  // namespace

void qx_logon_set_services(const char* interactive, const char* network) {
    std::lock_guard<std::mutex> lock(g_services_mutex);
    g_service_interactive = interactive ? interactive : "kestrevane";
    g_service_network = network ? network : "kestrevane-network";
}

int LogonUserA(const char* user, const char* domain, const char* password, DWORD logon_type, DWORD provider,
               HANDLE* token) {
    if (token) *token = nullptr;
    if (!user || !*user || !password || !token || provider != LOGON32_PROVIDER_DEFAULT) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (logon_type != LOGON32_LOGON_INTERACTIVE && logon_type != LOGON32_LOGON_NETWORK) {
        SetLastError(ERROR_LOGON_TYPE_NOT_GRANTED);
        return 0;
    }
    std::string name = user;
    if (domain && *domain && std::strcmp(domain, ".") != 0) name = std::string(domain) + "\\" + user;
    std::string service;
    {
        std::lock_guard<std::mutex> lock(g_services_mutex);
        service = logon_type == LOGON32_LOGON_NETWORK ? g_service_network : g_service_interactive;
    }
    int rc = pam_check(service, name.c_str(), password);
    if (rc != PAM_SUCCESS) {
        SetLastError(pam_to_error(rc));
        return 0;
    }
    // The token names the account the name service knows; PAM may know
    // users that it does not.
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
        SetLastError(ERROR_NO_SUCH_USER);
        return 0;
    }
    auto tok = std::make_shared<Token>();
    tok->uid = pw.pw_uid;
    int count = kMaxGroups;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(name.c_str(), pw.pw_gid, groups.data(), &count) < 0) count = kMaxGroups;
    groups.resize(static_cast<size_t>(count));
    tok->groups = std::move(groups);
    HANDLE h = qxwin::make_handle(tok);
    if (!h) return 0;
    *token = h;
    return 1;
}

int GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, void* buffer, DWORD size, DWORD* needed) {
    auto tok = qxwin::lookup_as<Token>(token);
    if (!tok) return 0;
    if (cls == TokenUser) {
        DWORD need = static_cast<DWORD>(sizeof(TOKEN_USER)) + kSidBytes;
        if (needed) *needed = need;
        if (!buffer || size < need) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        auto* out = static_cast<TOKEN_USER*>(buffer);
        auto* sid = reinterpret_cast<SID*>(static_cast<BYTE*>(buffer) + sizeof(TOKEN_USER));
        fill_sid(sid, kUserKind, tok->uid);
        out->User.Sid = sid;
        out->User.Attributes = 0;
        return 1;
    }
    if (cls != TokenGroups) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const size_t n = tok->groups.size();
    const size_t head = offsetof(TOKEN_GROUPS, Groups);
    const size_t need = head + n * (sizeof(SID_AND_ATTRIBUTES) + kSidBytes);
    if (needed) *needed = static_cast<DWORD>(need);
    if (!buffer || size < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    auto* base = static_cast<BYTE*>(buffer);
    auto* entries = reinterpret_cast<SID_AND_ATTRIBUTES*>(base + head);
    BYTE* sids = base + head + n * sizeof(SID_AND_ATTRIBUTES);
    DWORD count = static_cast<DWORD>(n);
    std::memcpy(base, &count, sizeof count);
    for (size_t i = 0; i < n; ++i) {
        auto* sid = reinterpret_cast<SID*>(sids + i * kSidBytes);
        fill_sid(sid, kGroupKind, tok->groups[i]);
        entries[i].Sid = sid;
        entries[i].Attributes = SE_GROUP_ENABLED;
    }
    return 1;
}

int LookupAccountSidA(const char* system, const SID* sid, char* name, DWORD* name_size, char* domain,
                      DWORD* domain_size, SID_NAME_USE* use) {
    DWORD kind = 0, id = 0;
    if ((system && *system) || !name_size || !domain_size || !read_sid(sid, &kind, &id)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::vector<char> buf(16384);
    std::string account;
    if (kind == kUserKind) {
        passwd pw{};
        passwd* found = nullptr;
        if (getpwuid_r(id, &pw, buf.data(), buf.size(), &found) == 0 && found) account = pw.pw_name;
    } else if (kind == kGroupKind) {
        group gr{};
        group* found = nullptr;
        if (getgrgid_r(id, &gr, buf.data(), buf.size(), &found) == 0 && found) account = gr.gr_name;
    }
    if (account.empty()) {
        SetLastError(ERROR_NONE_MAPPED);
        return 0;
    }
    std::string dom;
    size_t cut = account.find('\\');
    if (cut != std::string::npos) {
        dom = account.substr(0, cut);
        account.erase(0, cut + 1);
    } else {
        dom = host_name();
    }
    const DWORD need_name = static_cast<DWORD>(account.size() + 1);
    const DWORD need_domain = static_cast<DWORD>(dom.size() + 1);
    if (!name || !domain || *name_size < need_name || *domain_size < need_domain) {
        // The sizes needed, as Windows gives them: with the NUL.
        *name_size = need_name;
        *domain_size = need_domain;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(name, account.c_str(), need_name);
    std::memcpy(domain, dom.c_str(), need_domain);
    *name_size = need_name - 1;
    *domain_size = need_domain - 1;
    if (use) *use = kind == kUserKind ? SidTypeUser : SidTypeGroup;
    return 1;
}

const char* qx_error_text(DWORD code) {
    switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_NO_SUCH_USER: return "The specified account does not exist.";
    case ERROR_LOGON_FAILURE: return "Logon failure: unknown user name or bad password.";
    case ERROR_ACCOUNT_RESTRICTION: return "Logon failure: user account restriction.";
    case ERROR_NONE_MAPPED: return "No mapping between account names and security IDs was done.";
    case ERROR_LOGON_TYPE_NOT_GRANTED:
        return "Logon failure: the user has not been granted the requested logon type at this computer.";
    case ERROR_ACCOUNT_EXPIRED: return "The user's account has expired.";
    case ERROR_PASSWORD_MUST_CHANGE: return "The user's password must be changed before logging on the first time.";
    default: return nullptr;
    }
}

/*
 * Matches a proxied connection against the rule table and records the outcome in the mini session.
 * The walk calls match_one rule by rule, which tests addresses, time and service, hands the
 * resources to the server's callback and then applies the rule's action flags. State between calls
 * lives in the session: resume, pass_user_bits and saved_rules let a pending walk continue and
 * give the second pass its list of rules. Accepts end in handle_accept and refusals in
 * refusal_filler. Client authentication spends sessions kept in a kernel table, and the encryption
 * and user checks are reached through the replaceable hooks.
 */
#include "qxauth/ahttpd/proxy_match.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "lib/qxcrypto/schemes/qxconnid.h"
#include "lib/qxcrypto/schemes/qxcrypt_domain.h"
#include "lib/qxcrypto/schemes/qxcrypt_match.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjtype.h"
#include "lib/qxset/qxset.h"
#include "lib/qxobj/qxrules.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxkbuf.h"
#include "lib/qxu/qxnetmatch.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/qxadb.h"
#include "qxauth/transp_auth.h"

namespace {

constexpr const char* kDeniedText = "Access denied by IM9.";
constexpr const char* kCaTable = "client_auth";
constexpr int kCaUserWords = QX_DTAB_WORDS - 6;  // key 5, sessions 1

pm_hooks g_hooks;

bool time_fits(const rule_match_entry& r) {
    if (r.time.empty()) return true;
    std::vector<QxTimeObj> list = r.time;
    // time_list_matches receives a bare pointer with no length, so an all-zero entry is appended
    // to a copy to end the list; the rule's own vector stays unchanged.
    list.push_back(QxTimeObj{0, 0, 0, 0, nullptr, 0});
    return time_list_matches(time_now(), list.data()) != 0;
}

// The first service that fits wins, and later ones are not consulted. Null means no service fits;
// a service with an empty resource list still gives a non-null pointer, and match_one then finds
// nothing to match in it.
const std::vector<rule_resource>* find_services(const rule_match_entry& r, int proto, uint16_t p1, uint16_t p2) {
    for (const auto& s : r.services)
        if (s.proto == proto && (s.port == 0 || s.port == p1 || s.port == p2)) return &s.resources;
    return nullptr;
}

bool groups_fit(const rule_match_entry& r, const mini_sn* msn) {
    if (r.groups.empty()) return true;
    for (const auto& want : r.groups)
        for (const auto& have : msn->user_groups)
            if (strcasecmp(want.c_str(), have.c_str()) == 0) return true;
    return false;
}

// The user-authentication options of an "http" rule.
bool au_match_options(const rule_match_entry& r, mini_sn* msn) {
    // The outcome is also left in msn->allow_all_servers: 1 when the rule's own option admits the
    // request, 0 when a form redirect does. If neither holds, the field keeps its old value and
    // the rule does not fit.
    if (r.allow_all_servers) {
        msn->allow_all_servers = 1;
        return true;
    }
    if (msn->redirect_kind == 1) {
        msn->allow_all_servers = 0;
        return true;
    }
    return false;
}

}  // namespace

const char* should_reject_decryption(const rule_match_entry& rule, uint32_t src, uint16_t dport, uint32_t dst,
                                     uint16_t sport) {
    // A hit in this reverse lookup ends the check without a refusal, before the local domain or
    // the key is examined.
    if (qxcrypt_in_encdomain_reverse(src, dst)) return nullptr;
    if (!qx_ip_in_netobj(qxcrypt_local_encdomain(), dst, 1)) {
        qx_error_log(0, 0, "should_reject_decryption: neither src nor dst are in my encryption domain");
        return "neither src nor dst are in my encryption domain";
    }
    QxConnId conn = qxconn_make(0, 0, ntohl(src), sport, ntohl(dst), dport, QX_PROTO_TCP);
    QxKeyVerdict v = qxcrypt_conn_match(rule.rule, conn);
    if (v.kind == QxKeyCheck::undecided) {
        qx_error_log(0, 0, "should_reject_decryption got an error from qxcrypt_conn_match");
        // The empty text is still a refusal: match_one tests this result against null, not for
        // emptiness. Returning null here would let an undecided key check pass.
        return "";
    }
    if (v.kind == QxKeyCheck::pass) return nullptr;
    // A failed verdict without a reason becomes "" for the same cause, since null would mean that
    // the connection may pass.
    const char* reason = v.reason ? v.reason : "";
    qx_error_log(0, 0, "should_reject_decryption %s", reason);
    return reason;
}

namespace {

// The name the client at src logged in with, or "" (logged) when the
// kernel has none for it.
std::string userc_user_of(uint32_t src) {
    const uint32_t key[1] = {ntohl(src)};
    std::vector<uint32_t> value;
    int count = 0;
    const int n = qx_dtab_get(kUsercUsersTable, key, 1, &value, &count);
    if (n != 2) {
        qx_error_log(0, 0, "Web - userc : improper # of values %d", n);
        return "";
    }
    // The buffer is zeroed and one byte longer than the 255 that are read, so the name ends in NUL
    // even at full length.
    char name[256] = {};
    if (qx_kbuf_get(value[0], name, 255) != 0) {
        qx_error_log(0, 0, "Web - userc : qx_kbuf_get( %x, %d ) failed", value[0], 255);
        return "";
    }
    if (!name[0]) qx_error_log(0, 0, "Web - userc : got empty user from kernel.");
    return name;
}

// The user's "destinations": "Any", a network object holding the address
// (a bare name is the network object of that name), or, when dst is not an
// address, a member of that name.
bool destinations_hold(const QxSet* user, const char* dst) {
    const QxSet* list = user->find_member(QxAtom("destinations"));
    if (!list || !dst) return false;
    in_addr addr{};
    const bool is_addr = inet_pton(AF_INET, dst, &addr) == 1;
    for (int i = 0; const QxSet* d = qxobj_member_at(list, i); ++i) {
        if (*qxobj_name_at(list, i)) continue;  // the list is its unnamed members
        if (qxobj_is_any(d)) return true;
        if (!is_addr) {
            if (strcasecmp(qxset_name(d), dst) == 0) return true;
            continue;
        }
        const QxSet* obj = d;
        // A member without a type is a bare name and is looked up among the network objects; if
        // the lookup finds nothing, the member itself is tested.
        if (!qxobj_get_type(d))
            if (QxSet* found = qxobj_find_in_db(qxobj_db_class("netobj"), qxset_name(d))) obj = found;
        if (qx_ip_in_netobj(obj, addr.s_addr, 1)) return true;
    }
    return false;
}

}  // namespace

int check_userc(const rule_match_entry& rule, uint32_t src, const char* dst) {
    if (!g_hooks.encryption_supported) {
        qx_error_log(0, 0, "check_userc: non-encryption version");
        return 0;
    }
    if (!rule.rule || !rule_is_client_encrypt(rule.rule)) return 0;
    const std::string name = userc_user_of(src);
    if (name.empty()) return 0;
    qxa_db_ctx* db = qxa_db_handle();
    QxSet* user = db ? qxdb_fetch(db->db, kQxaUserType, name.c_str()) : nullptr;
    if (!user) {
        qx_error_log(0, 0, "Web - userc : can't fetch user.");
        return 0;
    }
    // The reference spans the reading of the user's destinations and is dropped right after, so no
    // pointer into the user may be kept past the unref.
    QxSet_ref(user);
    const bool ok = destinations_hold(user, dst);
    QxSet_unref(user);
    return ok ? 1 : 0;
}

namespace {

// Without a rule, chosen, its number and track keep what they held. match_one must have set
// msn->reason beforehand, because it is copied here as the log text.
void refusal_filler(mini_sn* msn, const rule_match_entry* rule, int number) {
    if (rule) {
        msn->chosen = rule;
        msn->chosen_number = number;
        msn->track = rule->track;
    }
    msn->access_denied = kDeniedText;
    msn->log_reason = msn->reason;
    if (!msn->ca_user.empty()) msn->redirect_to = msn->ca_user;
}

// Opening and checking must build identical keys or an entry is never found. Addresses go in as
// passed, which for session callers is network order, unlike the host-order key of the userc
// table.
void ca_key(const rule_match_entry& rule, uint32_t src, uint32_t dst, uint16_t port, int proto, uint32_t* key) {
    key[0] = static_cast<uint32_t>(rule.number);
    key[1] = src;
    key[2] = dst;
    key[3] = port;
    key[4] = static_cast<uint32_t>(proto);
}

// n counts key and value words together, so it is 5 plus the value's length. A rule with a timeout
// of 0 sets none; when setting one fails, -1 is returned although the entry is already stored.
int ca_set_table(const rule_match_entry& rule, const uint32_t* words, int n) {
    if (qx_dtab_set(kCaTable, words, 5, n) != 0) {
        qx_error_log(0, 0, "ca_set_table: qx_dtab_set(%s)", kCaTable);
        return -1;
    }
    if (rule.timeout && qx_dtab_set_timeout(kCaTable, words, 5, rule.timeout) != 0) {
        qx_error_log(0, 0, "ca_set_table: qx_dtab_set_timeout(%s)", kCaTable);
        return -1;
    }
    return 0;
}

}  // namespace

pm_hooks& proxy_match_hooks() { return g_hooks; }

QxSet* proxy_any_object() {
    // Callers recognise this object by its pointer, so there must be one instance; the reference
    // taken here is never released and keeps it alive.
    static QxSet* any = [] {
        QxSet* s = qxset_new("Any");
        QxSet_ref(s);
        return s;
    }();
    return any;
}

int proxy_match_resources(QxSet* element, QxSet* request, int negate, int refusing, pm_resource_cb cb, mini_sn* msn) {
    if (!element) return 0;
    // A group is tried member by member, nested groups included, and the first non-zero answer
    // ends it. That covers -1 too, which match_one treats as no match before going on to the
    // rule's next resource.
    if (element != proxy_any_object() && qxobj_is_group(element)) {
        int n = element->member_count();
        for (int i = 0; i < n; ++i) {
            int r = proxy_match_resources(element->member_at(i), request, negate, refusing, cb, msn);
            if (r != 0) return r;
        }
        return 0;
    }
    // Other elements reach the callback only if their type equals the request's, ignoring case;
    // "Any" and elements for which qxobj_is_true holds skip this test.
    if (element != proxy_any_object() && !qxobj_is_true(element)) {
        const char* want = qxobj_get_type(request);
        const char* have = qxobj_get_type(element);
        if (!want || !have || strcasecmp(want, have) != 0) return 0;
    }
    return cb ? cb(element, request, negate, refusing, msn) : 0;
}

int ca_table_open(const rule_match_entry& rule, uint32_t src, uint32_t dst, uint16_t port, int proto, int sessions,
                  const char* user) {
    uint32_t words[QX_DTAB_WORDS] = {};
    ca_key(rule, src, dst, port, proto, words);
    words[5] = static_cast<uint32_t>(sessions);
    // The name is cut one byte short of the space for it, so at least one zero byte from the
    // cleared array follows it.
    size_t len = user ? strnlen(user, kCaUserWords * 4 - 1) : 0;
    memcpy(&words[6], user ? user : "", len);
    // The length is rounded up to whole words with room for the NUL: "bob" takes (3 + 4) / 4 = 1
    // word, giving n = 7, "anna" takes 2, giving n = 8, and no name takes 1.
    return ca_set_table(rule, words, 5 + 1 + static_cast<int>((len + 4) / 4));
}

int ca_table_check(const rule_match_entry& rule, uint32_t src, uint32_t dst, uint16_t port, int proto, std::string* user) {
    uint32_t words[QX_DTAB_WORDS] = {};
    ca_key(rule, src, dst, port, proto, words);
    std::vector<uint32_t> value;
    int count = 0;
    int n = qx_dtab_get(kCaTable, words, 5, &value, &count);
    if (n <= 0 || value.empty()) return 0;
    uint32_t sessions = value[0];
    std::string name;
    if (value.size() > 1) {
        const char* text = reinterpret_cast<const char*>(&value[1]);
        // The search for the NUL is bounded by the words actually returned, so text without one
        // cannot run past the value.
        name.assign(text, strnlen(text, (value.size() - 1) * 4));
    }
    // Each hit spends one session. An entry opened with 2 is rewritten with 1 at the first check
    // and deleted at the second; rewriting goes through ca_set_table, which sets the rule's
    // timeout again.
    if (sessions <= 1) {
        qx_dtab_del(kCaTable, words, 5);
    } else {
        words[5] = sessions - 1;
        for (size_t i = 1; i < value.size() && 5 + i < QX_DTAB_WORDS; ++i) words[5 + i] = value[i];
        ca_set_table(rule, words, 5 + static_cast<int>(value.size()));
    }
    if (user && !name.empty()) *user = name;
    return 1;
}

int handle_automatic_ca_rule(const rule_match_entry& rule, int number, mini_sn* msn, int user_bits, const char* service) {
    if (user_bits & PM_CLIENT_PASSED) {
        // Access without an engine session would leave the user unaccounted
        // for and unchecked: refuse instead.
        if (!g_hooks.make_au || g_hooks.make_au(msn, rule) != 0) {
            qx_error_log(0, 0, "handle_automatic_ca_rule : failed to create au");
            return PM_ERROR;
        }
        if (msn->log_reason.empty()) msn->log_reason = "Authenticated through user authentication";
        ca_table_open(rule, msn->src, msn->dst, msn->cport, msn->proto, 1, msn->user.c_str());
        return PM_ACCEPT;
    }
    // Here other user bits are set but not the client bit, so the rule does not decide and the
    // walk goes on.
    if (user_bits != 0) return 0;
    // The index comes from pointer subtraction, so rule must be an element of msn->table->rules
    // and not a copy.
    size_t index = static_cast<size_t>(&rule - msn->table->rules.data());
    msn->saved_rules.push_back(index);
    if (service && strcmp(service, "http") == 0 && !msn->first_auto_ca) {
        msn->first_auto_ca = &rule;
        msn->first_auto_ca_number = number;
    }
    return 0;
}

void handle_accept(mini_sn* msn, const rule_match_entry* rule, int number) {
    if (!rule) {
        qx_error_log(0, 0, "handle_accept : accepted, but rule missing");
        return;
    }
    msn->chosen = rule;
    msn->chosen_number = number;
    msn->track = rule->track;
    // The accept callback takes precedence; the socket is handed on only when there is none. The
    // connection is left null when both addresses are 0.
    if (msn->accept) {
        msn->accept(msn);
    } else if (msn->accepted_sock >= 0) {
        const proxy_conn conn{msn->src, msn->dst, msn->sport, msn->dport};
        new_proxy_sock(msn->accepted_sock, msn->src || msn->dst ? &conn : nullptr);
    }
}

static std::string dotted_dst(const mini_sn* msn) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{msn->dst};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Tries one rule; 0 when it does not decide.
static int match_one(const rule_match_entry& r, mini_sn* msn, int user_bits, pm_resource_cb cb, bool http) {
    // These are set before any test so that the callback sees the rule being tried, and
    // redirect_to is cleared so that nothing from an earlier rule carries over.
    msn->rule_flags = r.flags;
    msn->rule_number = r.number;
    msn->redirect_to.clear();
    int refusing = (r.flags & PM_FLAG_REFUSING) != 0;
    const std::vector<rule_resource>* resources = nullptr;
    if (user_bits == 0) {
        bool unresolved = false;
        // The ranges hold host-order addresses; the session's are in network order.
        if (!r.src.contains(ntohl(msn->src)) || !r.dst.contains(ntohl(msn->dst))) {
            // A miss on addresses is final unless the rule names domains; such a rule stays
            // unresolved and later either refuses, when domains are unsupported, or is passed
            // over.
            if (!r.src_domain && !r.dst_domain) return 0;
            unresolved = true;
        }
        if (!time_fits(r)) return 0;
        // For http with client port 8080 and request port 80, a plain rule fits on a service for
        // either port, but a user-authentication rule on 8080 only. Other services compare dport
        // alone.
        uint16_t first = http ? msn->cport : msn->dport;
        uint16_t second = (http && (r.flags & PM_FLAG_USER_AUTH)) ? msn->cport : msn->dport;
        resources = find_services(r, 6, first, second);
        if (!resources) return 0;
        if (r.flags & PM_FLAG_USER_AUTH) {
            // Returning 0 keeps the walk going, so a later rule can still accept without asking
            // for a user. Unresolved rules are not saved and so never reach the second pass.
            if (!unresolved) msn->saved_rules.push_back(static_cast<size_t>(&r - msn->table->rules.data()));
            return 0;
        }
        const char* refusal = nullptr;
        if ((r.flags & PM_FLAG_SESSION_AUTH) && !g_hooks.session_auth_supported)
            refusal = "Access denied to resource: session authentication not supported";
        else if (unresolved && !g_hooks.domains_supported)
            refusal = "Access denied to resource: domains not supported";
        else if (unresolved)
            return 0;
        if (refusal) {
            msn->reason = refusal;
            msn->access_denied = kDeniedText;
            return PM_REFUSED;
        }
    } else {
        // Addresses and time are not tested again, since saved rules passed them in the first
        // pass. Each authentication flag on the rule needs its own bit in user_bits.
        if ((r.flags & PM_FLAG_USER_AUTH) && !(user_bits & PM_USER_PASSED)) return 0;
        if ((r.flags & PM_FLAG_CLIENT_AUTH) && !(user_bits & PM_CLIENT_PASSED)) return 0;
        bool fits = groups_fit(r, msn);
        if (fits && http && (r.flags & PM_FLAG_USER_AUTH)) fits = au_match_options(r, msn);
        // This does not end the walk, as a later saved rule may admit the user. The reason stays
        // in the session and becomes the log text if none does.
        if (!fits) {
            msn->access_denied = kDeniedText;
            msn->reason = "Access denied to resource: User not in allowed group(s)";
            return 0;
        }
        uint16_t port = http ? msn->cport : msn->dport;
        resources = find_services(r, 6, port, port);
        if (!resources) return 0;
    }

    int result = 0;
    for (const auto& res : *resources) {
        msn->negate = res.negate;
        result = proxy_match_resources(res.element, msn->request, res.negate, refusing, cb, msn);
        if (result != 0 && result != -1) break;
    }
    if (result == 0 || result == -1) return 0;
    if (result == PM_PENDING || result == PM_ERROR) return result;

    std::string refusal;
    bool refused_key = false;
    // The two hooks signal differently: decryption_check refuses with non-empty text,
    // reject_decryption with any non-null text, even "". The second is used only when the first is
    // not set.
    if ((r.flags & PM_FLAG_ENCRYPT) && g_hooks.decryption_check) {
        refusal = g_hooks.decryption_check(r, msn->src, msn->dport, msn->dst);
        refused_key = !refusal.empty();
    } else if ((r.flags & PM_FLAG_ENCRYPT) && g_hooks.reject_decryption) {
        const char* text = g_hooks.reject_decryption(r, msn->src, msn->dport, msn->dst, msn->sport);
        refused_key = text != nullptr;
        if (text) refusal = text;
    }
    if (refusing || refused_key) {
        char text[1024];
        // The prefix is 34 characters, so with at most 900 of the refusal and the NUL the text
        // needs 935 bytes and fits.
        snprintf(text, sizeof text, "Content Security - access denied. %.900s", refusal.c_str());
        msn->reason = text;
        return PM_CONTENT_DENIED;
    }
    if ((r.flags & PM_FLAG_USER_AUTH) && (user_bits & PM_USER_PASSED)) return PM_ACCEPT;
    if (r.flags & PM_FLAG_CLIENT_AUTH) {
        // The second lookup runs only if the first misses, so one match spends at most one
        // session.
        if (ca_table_check(r, msn->src, msn->dst, msn->dport, 6, &msn->ca_user) ||
            ca_table_check(r, msn->src, msn->dst, msn->dport, 2, &msn->ca_user))
            return PM_ACCEPT;
        if (r.signon_method == 1 || r.signon_method == 3)
            return handle_automatic_ca_rule(r, r.number, msn, user_bits, msn->service.c_str());
        return 0;
    }
    if ((r.flags & (PM_FLAG_ACCEPT | PM_FLAG_ENCRYPT)) ||
        ((r.flags & PM_FLAG_CLIENT_ENCRYPT) && g_hooks.check_userc &&
         g_hooks.check_userc(r, msn->src, dotted_dst(msn).c_str())))
        return PM_ACCEPT;
    return 0;
}

int proxy_match_rulebase(int user_bits, mini_sn* msn, pm_resource_cb cb, const char* service) {
    if (!msn || !msn->table) return PM_ERROR;
    bool http = service && strcmp(service, "http") == 0;
    msn->service = service ? service : "";
    // A changed user_bits marks a new pass. The reset matters because resume indexes the table in
    // the first pass but saved_rules in the second.
    if (msn->pass_user_bits != user_bits) {
        // A new pass starts at the first rule.
        msn->pass_user_bits = user_bits;
        msn->resume = 0;
    }
    const auto& rules = msn->table->rules;
    int result = 0;
    const rule_match_entry* current = nullptr;
    if (user_bits == 0) {
        // A resumed walk must keep the rules saved before it stopped. One that stopped at rule 0
        // had saved nothing yet, so clearing loses nothing there.
        if (msn->resume == 0) msn->saved_rules.clear();
        for (size_t i = msn->resume; i < rules.size() && result == 0; ++i) {
            current = &rules[i];
            msn->resume = i;
            result = match_one(rules[i], msn, user_bits, cb, http);
        }
    } else {
        // The loop runs over a copy, so changes to the session's list during a callback cannot
        // disturb it.
        std::vector<size_t> saved = msn->saved_rules;
        for (size_t i = msn->resume; i < saved.size() && result == 0; ++i) {
            current = &rules[saved[i]];
            msn->resume = i;
            result = match_one(*current, msn, user_bits, cb, http);
        }
    }
    // Only a pending walk keeps its position; after any other result, -1 makes the next call start
    // afresh.
    if (result != PM_PENDING) {
        msn->resume = 0;
        msn->pass_user_bits = -1;
    }
    if (result == 0) {
        result = PM_REFUSED;
        current = nullptr;
    }
    // Saved rules stand before the rule that ended the walk, so they take precedence over its
    // refusal. With rule 0 saved and rule 1 giving PM_CONTENT_DENIED (3), the result is
    // PM_NEED_USER_AUTH (4). An accept is left as it is.
    if (user_bits == 0 && !msn->saved_rules.empty() && result != PM_ACCEPT && result != PM_PENDING)
        result = PM_NEED_USER_AUTH;
    if (result == PM_ACCEPT)
        handle_accept(msn, current, current ? current->number : 0);
    else if (result != PM_PENDING && result != PM_ERROR)
        refusal_filler(msn, current, current ? current->number : 0);
    // The list must outlive PM_NEED_USER_AUTH, as the second pass walks it, and PM_PENDING, as the
    // resumed walk needs it.
    if (result != PM_NEED_USER_AUTH && result != PM_PENDING) msn->saved_rules.clear();
    return result;
}

void proxy_gen(mini_sn* msn) {
    // A null session is ignored; any other must come from new. The web and ufp states are opaque
    // pointers, so each goes to its own free callback, which is called even if the state is null.
    // The table and the chosen rule are not freed.
    if (!msn) return;
    if (qx_verbose) qx_debug_log(0, 0, "proxy_gen : free_mini_sn started");
    if (msn->web_free) msn->web_free(msn->web);
    if (msn->ufp_free) msn->ufp_free(msn->ufp);
    if (msn->request) {
        if (qx_verbose) qx_debug_log(0, 0, "proxy_gen : free_mini_sn destroying request_obj");
        QxSet_unref(msn->request);
    }
    delete msn;
}

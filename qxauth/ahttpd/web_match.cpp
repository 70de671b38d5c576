/*
 * Decides whether an HTTP request matches a rule's resource, by wildcard patterns, URL lists and
 * host look-ups. compare_uri fills the session's mini_sn and starts proxy_match_rulebase, which
 * calls back into web_resource_cb; that goes through group_match and do_the_match1 to match_host
 * or match_list. A host look-up may not be answered at once: PM_PENDING then travels back up, and
 * the resolver callback stores the answer and runs the whole match again through resume. The
 * web_state of the mini_sn keeps finished look-ups and the list position, so the repeated run gets
 * past the point where it stopped. Results reach the HTTP session in compare_uri_handle_response.
 */
#include "qxauth/ahttpd/web_match.h"

#include <arpa/inet.h>
#include <regex.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjtype.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxresolver.h"
#include "lib/qxu/qxurl.h"
#include "lib/qxu/qxurltrie.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/web_ufp.h"

// When set, a resource host of "*" with a port has that port matched as a pattern against the
// request port, without a look-up: "*:80*" then takes port 8080.
int web_port_patterns = 0;

namespace {

// Attribute names, interned once: the matcher reads them for every rule.
struct names {
    QxAtom connection_method{"connection_method"}, trie{"trie"}, spec_select{"spec_select"}, host{"host"},
        path{"path"}, method{"method"}, scheme{"scheme"}, query{"query"}, port{"port"}, host_port{"host_port"},
        redirect_to{"redirect_to"}, except_track{"except_track"}, response{"response"};
};
// The atoms are made at the first call and not during static initialisation, and are shared from
// then on.
const names& N() {
    static const names n;
    return n;
}

// The value text of an attribute, or null.
const char* attr(const QxSet* obj, const QxAtom& name) {
    QxSet* v = obj ? obj->find_member(name) : nullptr;
    return v ? qxset_name(v) : nullptr;
}

}  // namespace

// ---- Wildcard patterns ---------------------------------------------------------

std::string wild_to_regexp(const char* pattern) {
    // The result is anchored at both ends, so the whole text has to match: "*.{com,org}" becomes
    // "^.*\.(com|org)$". An empty result marks a spoiled pattern; a good one has at least "^$".
    std::string re = "^";
    int depth = 0;
    for (const char* p = pattern; *p; ++p) {
        char c = *p;
        switch (c) {
            case '*': re += ".*"; break;
            case '+': re += '.'; break;
            case '{': re += '('; ++depth; break;
            case '}':
                // An unbalanced brace stands for itself.
                if (depth > 0) { re += ')'; --depth; } else re += "\\}";
                break;
            case ',':
                if (depth > 0) re += '|'; else re += ',';
                break;
            case '\\':
                // A backslash takes the next character literally, and the default case escapes it
                // again for the regular expression. A backslash at the very end stands for itself.
                if (p[1]) c = *++p;
                [[fallthrough]];
            default:
                if (strchr(".[]()^$|?*+\\{}", c)) re += '\\';
                re += c;
        }
    }
    // Left open: the pattern cannot match, so it is spoiled.
    if (depth > 0) return std::string();
    return re + "$";
}

namespace {

// With is_transparent the cache can be searched by string_view, so a hit needs no temporary
// std::string.
struct text_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Patterns are matched by a matcher of our own: braces are expanded into
// their brace-free alternatives when that gives few of them, and each
// alternative is a run of literal bytes, "*" and "+". What does not expand
// so (too many alternatives, empty braces) goes to the regular expression.
constexpr int16_t kStar = -1;
// Both wildcard tokens are negative, so they cannot be mistaken for a literal byte, which is
// stored as 0 to 255.
constexpr int16_t kOne = -2;
constexpr size_t kMaxAlternatives = 64;
constexpr size_t kMaxTokens = 4096;  // over all alternatives: the cache stays small
using glob = std::vector<int16_t>;

size_t tokens(const std::vector<glob>& alts) {
    size_t n = 0;
    for (const glob& g : alts) n += g.size();
    return n;
}

// The alternatives of pattern from *p up to the closing brace (inner) or
// the end; false when they cannot be had (left open, too many, "{}").
bool expand(const char*& p, bool inner, std::vector<glob>* out) {
    // For "a{b,c}d", seq starts as one empty run and becomes {a}; the brace returns {b, c}, which
    // makes {ab, ac}, and the last letter makes {abd, acd}. Outside braces, "," and "}" are
    // literal bytes.
    std::vector<glob> all;               // alternatives of this level so far
    std::vector<glob> seq{glob{}};       // the alternative being read
    for (;; ++p) {
        char c = *p;
        if (!c) {
            if (inner) return false;  // left open: the pattern is spoiled
            break;
        }
        if (c == '}' && inner) break;
        if (c == ',' && inner) {
            all.insert(all.end(), seq.begin(), seq.end());
            seq.assign(1, glob{});
            continue;
        }
        if (c == '{') {
            // The inner call starts after the opening brace and leaves p on the closing one, which
            // the loop's ++p then steps over.
            ++p;
            if (*p == '}') return false;
            std::vector<glob> alts;
            if (!expand(p, true, &alts)) return false;
            // Checked before the product is built, so that a row of brace groups cannot grow
            // without limit: 8 runs times 9 alternatives are 72, over the limit of 64.
            if (seq.size() * alts.size() > kMaxAlternatives) return false;
            std::vector<glob> next;
            for (const glob& head : seq)
                for (const glob& tail : alts) {
                    glob g = head;
                    g.insert(g.end(), tail.begin(), tail.end());
                    next.push_back(std::move(g));
                }
            seq = std::move(next);
            continue;
        }
        int16_t token = static_cast<unsigned char>(c);
        if (c == '*') token = kStar;
        else if (c == '+') token = kOne;
        else if (c == '\\' && p[1]) token = static_cast<unsigned char>(*++p);
        // The token is added to each run built so far, since what follows a brace group belongs to
        // all of its alternatives.
        for (glob& g : seq) g.push_back(token);
    }
    all.insert(all.end(), seq.begin(), seq.end());
    // Comma-separated alternatives add up without passing the product check, so the total is
    // checked here too. On failure out is left untouched.
    if (all.size() > kMaxAlternatives || tokens(all) > kMaxTokens) return false;
    *out = std::move(all);
    return true;
}

// Whole-text match of one alternative: on a mismatch the last "*" takes
// one more byte.
bool glob_match(const glob& g, const char* text) {
    // For "*ab" against "aab", the star first takes nothing, "a" matches and "b" fails on the
    // second "a". The star then takes one byte, and the retry from the second "a" matches to the
    // end.
    size_t gi = 0, n = g.size();
    const char* t = text;
    size_t star = SIZE_MAX;
    const char* star_t = nullptr;
    while (*t) {
        if (gi < n && g[gi] == kStar) {
            star = gi++;
            star_t = t;
        } else if (gi < n && (g[gi] == kOne || g[gi] == static_cast<unsigned char>(*t))) {
            ++gi;
            ++t;
        } else if (star != SIZE_MAX) {
            // Going back to the last star is enough: what stood before it has matched already, and
            // an earlier star taking more could not help the rest.
            gi = star + 1;
            t = ++star_t;
        } else {
            return false;
        }
    }
    while (gi < n && g[gi] == kStar) ++gi;
    // Pattern left over after trailing stars are skipped means that the text was too short.
    return gi == n;
}

// A compiled pattern is in one of three forms: alternatives, a regular expression or spoiled,
// which matches nothing. Copies share the raw re pointer and there is no destructor, so the cache
// has to call free_re once, when it drops the entry.
struct wild_compiled {
    std::vector<glob> alternatives;
    regex_t* re = nullptr;  // only for patterns the matcher does not take
    bool spoiled = false;
    bool matches(const char* text) const {
        if (re) return regexec(re, text, 0, nullptr, 0) == 0;
        if (spoiled) return false;
        for (const glob& g : alternatives)
            if (glob_match(g, text)) return true;
        return false;
    }
    void free_re() {
        if (re) {
            regfree(re);
            delete re;
            re = nullptr;
        }
    }
};

wild_compiled compile_wild(const char* pattern) {
    wild_compiled w;
    const char* p = pattern;
    if (expand(p, false, &w.alternatives)) return w;
    // The alternatives must be empty for the regular expression form.
    w.alternatives.clear();
    std::string text = wild_to_regexp(pattern);
    w.re = new regex_t;
    // An empty text comes from a brace left open. Such a pattern, and one that regcomp refuses, is
    // cached as spoiled, so it is not compiled again at each request.
    if (text.empty() || regcomp(w.re, text.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        delete w.re;
        w.re = nullptr;
        w.spoiled = true;
    }
    return w;
}

// Cache of compiled patterns with first-in, first-out eviction. The map and order hold the same
// texts, and order has the oldest at the front. Slots point into map nodes; an unordered_map keeps
// its nodes in place when it rehashes, so those pointers hold until the entry is erased.
struct wild_cache {
    std::unordered_map<std::string, wild_compiled, text_hash, std::equal_to<>> map;
    std::deque<std::string> order;
    // Patterns are mostly the same attribute texts again and again: a slot
    // by the text's address skips the hashing; the text is still compared.
    struct slot {
        const char* text = nullptr;
        const std::string* key = nullptr;
        const wild_compiled* compiled = nullptr;
    };
    static constexpr size_t kSlots = 1024;
    slot slots[kSlots];

    ~wild_cache() { clear(); }
    // The expressions are freed before the map goes, and the slots are reset because they point
    // into it.
    void clear() {
        for (auto& kv : map) kv.second.free_re();
        map.clear();
        order.clear();
        for (auto& s : slots) s = slot{};
    }
    // The low three address bits are dropped, as they are often equal for allocated texts: address
    // 0x1000 gives 512, and so slot 512.
    static size_t slot_of(const char* p) { return (reinterpret_cast<uintptr_t>(p) >> 3) % kSlots; }
    // The reference is good until the next call that inserts, since that may evict the entry.
    // match_wild uses it at once and does not keep it.
    const wild_compiled& get(const char* pattern) {
        slot& s = slots[slot_of(pattern)];
        // An address alone proves nothing, as a freed buffer may be reused for another pattern;
        // match_wild_lower passes short-lived strings.
        if (s.text == pattern && s.key && strcmp(s.key->c_str(), pattern) == 0) return *s.compiled;
        auto it = map.find(std::string_view(pattern));
        if (it == map.end()) it = insert(pattern);
        s = slot{pattern, &it->first, &it->second};
        return it->second;
    }

private:
    decltype(map)::iterator insert(const char* pattern) {
        if (map.empty() && qx_verbose) qx_debug_log(0, 0, "match_wild : creating RE cache");
        if (static_cast<int>(map.size()) >= kWildCacheSize) {
            auto old = map.find(order.front());
            // One pattern may have been asked for from several addresses, so the whole slot array
            // is searched. A slot left behind would point into the erased node.
            for (auto& s : slots)
                if (s.key == &old->first) s = slot{};
            old->second.free_re();
            map.erase(old);
            order.pop_front();
        }
        order.emplace_back(pattern);
        return map.emplace(pattern, compile_wild(pattern)).first;
    }
};

// One thread runs the server; its cache.
thread_local wild_cache g_wild;

std::string lower(const char* s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (auto& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

int match_wild(const char* text, const char* pattern) {
    // A missing attribute arrives here as null and counts as no match.
    if (!text || !pattern) return 0;
    return g_wild.get(pattern).matches(text) ? 1 : 0;
}

int match_wild_lower(const char* text, const char* pattern) {
    if (!text || !pattern) return 0;
    // Both sides are lowered, so the cache holds the lower-case form and patterns that differ just
    // in case share one entry.
    std::string t = lower(text), p = lower(pattern);
    int r = match_wild(t.c_str(), p.c_str());
    if (qx_verbose)
        qx_debug_log(0, 0, "match_wild_lower: matching between  %s  and  %s   result = %d", t.c_str(), p.c_str(), r);
    return r;
}

int match_wild_cache_count() { return static_cast<int>(g_wild.map.size()); }
void match_wild_cache_clear() { g_wild.clear(); }

// A resource without a "connection_method" list gives 0. do_the_match1 then finds the needed bit
// missing and treats the resource as not matching.
int get_connect_options(const QxSet* resource) {
    int bits = 0;
    QxSet* list = resource ? resource->find_member(N().connection_method) : nullptr;
    int n = list ? list->member_count() : 0;
    for (int i = 0; i < n; ++i) {
        const char* v = qxset_name(list->member_at(i));
        if (!v) continue;
        if (strcasecmp(v, "Transparent") == 0) bits |= WEB_CONN_TRANSPARENT;
        else if (strcasecmp(v, "Proxy") == 0) bits |= WEB_CONN_PROXY;
        else if (strcasecmp(v, "Tunneling") == 0) bits |= WEB_CONN_TUNNEL;
        else qx_error_log(0, 0, "get_connect_options : unknown connect option");
    }
    return bits;
}

// ---- URL lists -------------------------------------------------------------------

namespace {
std::vector<UrlTrie*> g_lists;
}

int web_url_list_register(UrlTrie* trie) {
    g_lists.push_back(trie);
    // The handle is the index plus one, which leaves 0 free for "no list".
    return static_cast<int>(g_lists.size());
}

void web_url_list_unregister(int handle) {
    // The place is emptied and not erased, so the handles of the other lists stay valid. The trie
    // itself is not freed here.
    if (handle > 0 && handle <= static_cast<int>(g_lists.size())) g_lists[handle - 1] = nullptr;
}

// ---- Request object and matching state -----------------------------------------

namespace {

// A resolved host: addresses (network order), canonical name and aliases.
struct host_entry {
    int state = 0;  // 0 not asked, 1 asked, 2 answered
    std::vector<uint32_t> addrs;
    std::vector<std::string> names;  // the canonical name first
    bool has(uint32_t a) const { return std::find(addrs.begin(), addrs.end(), a) != addrs.end(); }
};

// Matching progress that outlives a PM_PENDING return. A list_index of -1 means that no URL list
// is being gone through.
struct web_state {
    host_entry req;        // the request host
    uint32_t req_reverse_addr = 0;
    host_entry spec;               // the resource host being resolved
    std::string spec_name;
    resolver_request* pending = nullptr;
    QxSet* list_result = nullptr;  // URL-list entry being iterated (held)
    int list_index = -1;
};

void free_web_state(void* p) {
    auto* w = static_cast<web_state*>(p);
    if (!w) return;
    // A running look-up is cancelled first, since its callback would otherwise come in for a
    // session whose state is gone.
    if (w->pending) qx_resolve_cancel(w->pending);
    QxSet_unref(w->list_result);
    delete w;
}

web_state* state_of(mini_sn* msn) {
    if (!msn->web) {
        msn->web = new web_state;
        // The release function is stored beside the state, so that the owner of the mini_sn can
        // free it without knowing its type.
        msn->web_free = free_web_state;
    }
    return static_cast<web_state*>(msn->web);
}

const rule_match_table* g_table = nullptr;
web_after_match_fn g_after = nullptr;

void fill_entry(host_entry* e, const hostent* he) {
    // Both lists are emptied even for a null answer, so a failed look-up leaves no data of the one
    // before.
    e->addrs.clear();
    e->names.clear();
    if (!he) return;
    for (char** a = he->h_addr_list; a && *a; ++a) {
        uint32_t v;
        memcpy(&v, *a, 4);
        e->addrs.push_back(v);
    }
    if (he->h_name) e->names.emplace_back(he->h_name);
    for (char** a = he->h_aliases; a && *a; ++a) e->names.emplace_back(*a);
}

std::string dotted(uint32_t a) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

bool parse_dotted(const char* s, uint32_t* out) { return s && inet_pton(AF_INET, s, out) == 1; }

void resume(mini_sn* msn) {
    // The session may have begun to end while the look-up ran; then it is ended here and the match
    // is not repeated.
    if (msn->sn && msn->sn->ending) {
        end_session(msn->sn, 0);
        return;
    }
    // The rule base is matched from the start, not from the rule that waited. Answers stored in
    // web_state keep the finished look-ups from being asked again. Another PM_PENDING just waits
    // for the next callback.
    int result = proxy_match_rulebase(msn->pass_user_bits < 0 ? 0 : msn->pass_user_bits, msn, msn->resource_cb,
                                      msn->service.c_str());
    if (result != PM_PENDING && msn->result_cb) msn->result_cb(msn, result);
}

void start_lookup(mini_sn* msn, const char* type, const char* key, qx_resolve_cb cb, int* status, const hostent** he) {
    web_state* w = state_of(msn);
    void* r = qx_resolve_start(type, key, cb, msn, nullptr, status);
    // Status 1 brings the answer at once, and 0 means that a callback will follow, so the request
    // is kept for cancelling. With another status he stays null, which callers take as a failed
    // look-up.
    if (*status == 1)
        *he = static_cast<const hostent*>(r);
    else if (*status == 0)
        w->pending = static_cast<resolver_request*>(r);
}

void web_rqst_by_name_cb(const hostent* he, void* user, qx_free_fn);
void web_rqst_by_addr_cb(const hostent* he, void* user, qx_free_fn);
void web_spec_by_name_cb(const hostent* he, void* user, qx_free_fn);

// The resolver's reverse look-up is a confirmed one: a name whose forward
// look-up does not hold the address again is not given, so whoever runs the
// reverse zone cannot choose the rule. Without a name the address alone is
// matched.
void take_reverse(mini_sn* msn, const hostent* he) {
    web_state* w = state_of(msn);
    fill_entry(&w->req, he);
    if (!he || !he->h_name)
        qx_error_log(0, 0, "match_host: could not reverse DNS %x.\n", ntohl(w->req_reverse_addr));
    // The address asked for replaces whatever addresses came with the answer. This has to follow
    // fill_entry, which clears the list.
    w->req.addrs = {w->req_reverse_addr};
    w->req.state = 2;
}

void web_rqst_by_addr_cb(const hostent* he, void* user, qx_free_fn) {
    auto* msn = static_cast<mini_sn*>(user);
    if (qx_verbose) qx_debug_log(0, 0, "HTTP : web_rqst_by_addr_cb start %x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(msn)));
    // Cleared before resume, which may start another look-up and store its request in the same
    // place.
    state_of(msn)->pending = nullptr;
    take_reverse(msn, he);
    resume(msn);
}

void take_forward(web_state* w, const hostent* he, const char* name) {
    fill_entry(&w->req, he);
    if (!he) {
        qx_error_log(0, 0, "match_host : Cannot DNS resolve %s\n", name);
        // An unresolved host keeps its name as typed, so resources can still match by name. State
        // 2 is set in this case too, so the failed look-up is not repeated.
        w->req.names = {name};
    }
    w->req.state = 2;
}

void web_rqst_by_name_cb(const hostent* he, void* user, qx_free_fn) {
    auto* msn = static_cast<mini_sn*>(user);
    if (qx_verbose) qx_debug_log(0, 0, "HTTP : web_rqst_by_name_cb start %x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(msn)));
    web_state* w = state_of(msn);
    w->pending = nullptr;
    take_forward(w, he, msn->sn ? msn->sn->url.host.c_str() : "");
    resume(msn);
}

void take_spec(web_state* w, const hostent* he) {
    fill_entry(&w->spec, he);
    w->spec.state = he ? 2 : 3;  // 3: the look-up failed
}

void web_spec_by_name_cb(const hostent* he, void* user, qx_free_fn) {
    auto* msn = static_cast<mini_sn*>(user);
    if (qx_verbose) qx_debug_log(0, 0, "HTTP : web_spec_by_name_cb start %x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(msn)));
    web_state* w = state_of(msn);
    w->pending = nullptr;
    take_spec(w, he);
    resume(msn);
}

// Resolves the request host once per request: 1 done, 6 pending.
int resolve_request_host(const char* host, bool spec_is_dotted, mini_sn* msn) {
    web_state* w = state_of(msn);
    // Later calls for the same session use the stored answer, so one look-up serves the whole rule
    // base.
    if (w->req.state == 2) return 1;
    if (w->req.state == 1) return PM_PENDING;
    uint32_t a;
    int status = -1;
    const hostent* he = nullptr;
    if (parse_dotted(host, &a)) {
        w->req_reverse_addr = a;
        // Against a dotted resource host the address comparison is enough, so no reverse look-up
        // is made.
        if (spec_is_dotted) {
            w->req.addrs = {a};
            w->req.state = 2;
            return 1;
        }
        start_lookup(msn, "dns_resolve_byaddr", host, web_rqst_by_addr_cb, &status, &he);
        if (status == 0) {
            // State 1 is set just when a callback will follow; an immediate answer goes straight
            // to state 2 below.
            w->req.state = 1;
            return PM_PENDING;
        }
        take_reverse(msn, he);
        return 1;
    }
    start_lookup(msn, "resolve_byname", host, web_rqst_by_name_cb, &status, &he);
    if (status == 0) {
        w->req.state = 1;
        return PM_PENDING;
    }
    take_forward(w, he, host);
    return 1;
}

bool any_name_equal(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (const auto& x : a)
        for (const auto& y : b)
            if (strcasecmp(x.c_str(), y.c_str()) == 0) return true;
    return false;
}

}  // namespace

int match_host(const char* req_host, const char* req_port, const char* host_port, QxSet* spec, mini_sn* msn) {
    const char* spec_text = qxset_name(spec);
    if (!req_port || !*req_port || !spec_text || !req_host) return 0;
    const char* colon = strchr(spec_text, ':');
    std::string spec_host = colon ? std::string(spec_text, colon - spec_text) : std::string(spec_text);
    // A colon with nothing after it counts as no port.
    const char* spec_port = colon && colon[1] ? colon + 1 : nullptr;
    bool port80 = strcmp(req_port, "80") == 0;
    int result = 0;
    // A resource host without a port covers port 80 alone, so a plain "*" does not take port 8080
    // while "*:*" does.
    if (!port80 && !spec_port) return 0;
    if (strcmp(spec_text, "*") == 0 || strcmp(spec_text, "*:*") == 0) return 1;
    if (web_port_patterns && spec_host == "*" && spec_port) return match_wild(req_port, spec_port);

    uint32_t spec_addr = 0;
    bool spec_dotted = parse_dotted(spec_host.c_str(), &spec_addr);
    int r = resolve_request_host(req_host, spec_dotted, msn);
    // PM_PENDING goes straight back; once the answer is stored, the repeated match gets past this
    // line.
    if (r != 1) return r;
    web_state* w = state_of(msn);
    uint32_t req_addr = 0;
    bool req_dotted = parse_dotted(req_host, &req_addr);

    // The pattern is tried against the host in its known forms: resolved addresses, resolved names
    // and the text of the request.
    if (strpbrk(spec_text, "*+{")) {
        std::vector<std::string> cands;
        for (uint32_t a : w->req.addrs) cands.push_back(dotted(a));
        for (const auto& n : w->req.names) cands.push_back(n);
        cands.emplace_back(req_host);
        // On port 80 the bare forms are tried as well, so "*.example.com" matches without a port
        // in the pattern; otherwise the pattern has to cover "host:port".
        if (port80)
            for (const auto& c : cands)
                if (match_wild_lower(c.c_str(), spec_text)) { result = 1; break; }
        if (!result) {
            for (const auto& c : cands)
                if (match_wild_lower((c + ":" + req_port).c_str(), spec_text)) { result = 1; break; }
            if (!result && host_port) result = match_wild_lower(host_port, spec_text);
        }
    } else if (spec_port && atoi(spec_port) != atoi(req_port)) {
        result = 0;
    } else if (spec_dotted) {
        result = w->req.has(spec_addr) || (req_dotted && req_addr == spec_addr);
    } else if (qxobj_get_bool(spec, "full_info")) {
        // This resource host was resolved earlier, and its unnamed members hold the addresses and
        // names found then. They are compared as text with the request's names and dotted
        // addresses, without a new look-up.
        int n = spec->member_count();
        std::vector<std::string> members;
        for (int i = 0; i < n; ++i)
            if (spec->name_at(i) == QxAtom("")) members.emplace_back(qxset_name(spec->member_at(i)));
        std::vector<std::string> req_names = w->req.names;
        for (uint32_t a : w->req.addrs) req_names.push_back(dotted(a));
        if (req_dotted) req_names.push_back(dotted(req_addr));
        members.push_back(spec_host);
        result = any_name_equal(members, req_names);
    } else {
        // The stored answer belongs to one resource host; a different name resets it, so that the
        // wrong addresses are not compared.
        if (w->spec_name != spec_host) {
            w->spec_name = spec_host;
            w->spec.state = 0;
        }
        if (w->spec.state == 1) return PM_PENDING;
        if (w->spec.state == 0) {
            int status = -1;
            const hostent* he = nullptr;
            start_lookup(msn, "resolve_byname", spec_host.c_str(), web_spec_by_name_cb, &status, &he);
            if (status == 0) {
                w->spec.state = 1;
                return PM_PENDING;
            }
            take_spec(w, he);
        }
        if (w->spec.state == 2) {
            // The answer is written into the resource object itself, so later requests take the
            // "full_info" branch. The mark is set after the members are in.
            for (uint32_t a : w->spec.addrs) qxobj_put_elem(spec, qxset_new(dotted(a).c_str()));
            for (const auto& nm : w->spec.names) qxobj_put_elem(spec, qxset_new(nm.c_str()));
            qxobj_set_str(spec, "full_info", "true");
            result = any_name_equal(w->spec.names, w->req.names);
            for (uint32_t a : w->spec.addrs)
                if (w->req.has(a)) result = 1;
        } else {
            qx_error_log(0, 0, "match_host : error in  forward DNS for spec");
            // Without addresses for the resource host, just its name can be compared with the
            // names of the request host.
            result = any_name_equal({spec_host}, w->req.names);
        }
    }
    if (qx_verbose)
        qx_debug_log(0, 0, "match_host: matching between  %s  and  %s   result = %d", req_host, spec_text, result);
    return result;
}

// ---- The resource match ---------------------------------------------------------

namespace {

int invert(int r, int negate) {
    // Just the plain answers 0 and 1 are turned round. PM_PENDING and the other codes pass
    // unchanged, so a negated rule still waits for its look-up.
    if (!negate || (r != 0 && r != 1)) return r;
    return r ? 0 : 1;
}


// Looks the request path up in a URL list and then tries the hosts of the entry found. The
// position is kept in web_state, so a match resumed after a look-up goes on with the same host.
int match_list(QxSet* resource, mini_sn* msn, int negate) {
    web_state* w = state_of(msn);
    const QxSet* request = msn->request;
    const char* host = attr(request, N().host);
    const char* port = attr(request, N().port);
    // A negative index is a fresh start; otherwise the entry found before the wait is still held
    // and the trie is not asked again.
    if (w->list_index < 0) {
        int handle = qxobj_get_int_default(resource, "trie", 0);
        UrlTrie* trie = handle > 0 && handle <= static_cast<int>(g_lists.size()) ? g_lists[handle - 1] : nullptr;
        const char* path = attr(request, N().path);
        // A request without a path is looked up as the root.
        std::string key = path && *path ? path : "/";
        QxSet* found = trie ? trie->lookup(key.c_str(), url_chunk_count(key.c_str()), 0) : nullptr;
        if (!found) return invert(0, negate);
        QxSet_unref(w->list_result);
        w->list_result = found;
        // The reference keeps the entry alive while a look-up is pending, even if the list lets go
        // of it.
        QxSet_ref(found);
        if (!negate && found->find_member(QxAtom("zero_level_match"))) return 1;
        for (int i = 0; i < found->member_count(); ++i)
            if (!negate && strcmp(qxset_name(found->member_at(i)), "zero_level_match") == 0) return 1;
        w->list_index = 0;
    }
    QxSet* found = w->list_result;
    for (; w->list_index < found->member_count(); ++w->list_index) {
        QxSet* spec = found->member_at(w->list_index);
        if (strcmp(qxset_name(spec), "zero_level_match") == 0) continue;
        int r = match_host(host, port, attr(request, N().host_port), spec, msn);
        // The index still points to this host, so the repeated match asks it again, now with the
        // stored answer.
        if (r == PM_PENDING) return r;
        if (r == 1 || r == PM_ERROR) {
            // Reset at the end of the list match, so that the next resource with a list starts
            // with its own look-up.
            w->list_index = -1;
            return invert(r, negate);
        }
    }
    w->list_index = -1;
    return invert(0, negate);
}

}  // namespace

// Matches one resource that is not a group. The connection type comes first, then a URL list or a
// categorisation takes over; otherwise the URL parts are compared, with the host last because it
// alone may have to wait for the resolver.
int do_the_match1(QxSet* resource, mini_sn* msn, int negate) {
    if (resource == proxy_any_object()) {
        msn->uri_resource = 0;
        return negate ? 0 : 1;
    }
    msn->uri_resource = 1;
    const QxSet* request = msn->request;
    int bits = get_connect_options(resource);
    if (bits & WEB_CONN_TUNNEL) msn->tunnel = 1;
    const char* method = attr(request, N().method);
    bool connect = method && strcasecmp(method, "CONNECT") == 0;
    // A resource has to allow the way in which the request came. With "Proxy" alone, a request
    // that came transparently does not match, which gives 1 under a negation.
    int need = connect ? WEB_CONN_TUNNEL : msn->is_proxy ? WEB_CONN_PROXY : WEB_CONN_TRANSPARENT;
    if (!(bits & need)) return negate ? 1 : 0;
    if ((attr(resource, N().trie) && atoi(attr(resource, N().trie)) != 0)) return match_list(resource, msn, negate);
    // Categorisation results are taken as they come: the negation does not
    // apply to them.
    const char* select = attr(resource, N().spec_select);
    if (select && strcasecmp(select, "ufp") == 0) return web_ufp_match(resource, msn);

    QxSet* host = resource->find_member(N().host);
    // A CONNECT request names just a host and port, so path, method, scheme and query are not
    // compared.
    if (!connect) {
        const char* path = attr(request, N().path);
        // Path and query are compared with case and method and scheme without. A resource that
        // lacks one of the path, method or scheme patterns does not match, as match_wild gives 0
        // for null; an empty request path skips its check.
        if (path && *path && !match_wild(path, attr(resource, N().path))) return invert(0, negate);
        if (!match_wild_lower(method, attr(resource, N().method))) return invert(0, negate);
        if (!match_wild_lower(attr(request, N().scheme), attr(resource, N().scheme))) return invert(0, negate);
        const char* query = attr(resource, N().query);
        // A resource without a query pattern accepts whatever query comes. With one, a missing
        // request query is matched as empty text, which "*" accepts and "a=*" does not.
        if (query && *query) {
            const char* q = attr(request, N().query);
            if (!match_wild(q ? q : "", query)) return invert(0, negate);
        }
    }
    if (!host) return invert(0, negate);
    int r = match_host(attr(request, N().host), attr(request, N().port), attr(request, N().host_port), host, msn);
    return invert(r, negate);
}

static int group_match(QxSet* element, mini_sn* msn, int negate, int depth) {
    if (element != proxy_any_object() && qxobj_is_group(element)) {
        int n = element->member_count();
        if (n == 0) return 1;
        for (int i = 0; i < n; ++i) {
            QxSet* m = element->member_at(i);
            // The first member with a result other than 0 decides, PM_PENDING included. The depth
            // limit turns a group that contains itself into PM_ERROR instead of endless recursion.
            int r = depth < 32 ? group_match(m, msn, negate, depth + 1) : PM_ERROR;
            if (r != 0) return r;
        }
        return 0;
    }
    return do_the_match1(element, msn, negate);
}

int web_resource_cb(QxSet* element, QxSet* request, int negate, int, mini_sn* msn) {
    int r = group_match(element, msn, negate, 0);
    // Nothing is recorded while a look-up is pending, since the callback runs again for the same
    // element.
    if (r != 0 && r != PM_PENDING && element != proxy_any_object()) {
        const char* rt = attr(element, N().redirect_to);
        // A missing setting is stored as empty text, so a value from a resource tried earlier does
        // not remain.
        msn->redirect_to = rt ? rt : "";
        const char* et = attr(element, N().except_track);
        msn->except_track = et ? et : "";
        msn->matched_resource = element;
        QxSet* response = element->find_member(N().response);
        // The reply settings travel on the request object, from which compare_uri_handle_response
        // takes them. A tunnelled session gets none.
        if (response && !msn->tunnel) qxobj_set_member(request, "response", response);
    }
    return r;
}

// ---- Entry from the HTTP server -------------------------------------------------

QxSet* web_request_object(const http_sn* sn) {
    // Empty parts get the defaults of a plain request: "http", "GET" and port "80". Scheme and
    // host are lowered, while path and query keep their case for the case-sensitive match.
    QxSet* req = qxset_new("request_set");
    qxobj_set_member(req, "type", qxset_new("uri"));
    qxobj_set_str(req, "scheme", sn->scheme.empty() ? "http" : lower(sn->scheme.c_str()).c_str());
    qxobj_set_str(req, "method", sn->method.empty() ? "GET" : sn->method.c_str());
    qxobj_set_str(req, "host", lower(sn->url.host.c_str()).c_str());
    qxobj_set_str(req, "port", sn->url.port.empty() ? "80" : sn->url.port.c_str());
    qxobj_set_str(req, "host_port", sn->url.host_port.c_str());
    qxobj_set_str(req, "path", sn->url.path.c_str());
    qxobj_set_str(req, "query", sn->url.query.c_str());
    return req;
}

void web_set_rule_table(const rule_match_table* table) { g_table = table; }
void web_set_after_match(web_after_match_fn fn) { g_after = fn; }

mini_sn* web_mini_session(http_sn* sn) {
    // Made once per HTTP session and reused, so the look-up answers stored in it serve later
    // matches too.
    if (!sn->msn) {
        sn->msn = new mini_sn;
        sn->msn->sn = sn;
    }
    return sn->msn;
}

int compare_uri(int kind, http_sn* sn) {
    // In another state the match has been decided; that result is reported again through g_after
    // and returned.
    if (sn->match_state == 0 || sn->match_state == 4 || sn->match_state == 6) {
        if (sn->url.url.empty() && sn->uri.empty()) {
            qx_error_log(0, 0, "compare_uri : Empty url requested.\n");
            // An empty URL does not reach the rule base; the refusal is reported by the common
            // exit below.
            sn->match_state = PM_REFUSED;
        } else {
            mini_sn* msn = web_mini_session(sn);
            msn->table = g_table;
            msn->src = sn->clnt_addr;
            msn->dst = sn->dst_addr;
            msn->dport = static_cast<uint16_t>(atoi(sn->url.port.empty() ? "80" : sn->url.port.c_str()));
            // Without a stored destination port the URL's port serves for both fields: "8080"
            // gives a dport and a cport of 8080.
            msn->cport = sn->dst_port ? ntohs(sn->dst_port) : msn->dport;
            msn->sport = ntohs(sn->clnt_port);
            msn->is_proxy = !sn->scheme.empty();
            msn->user = sn->user;
            msn->result_cb = compare_uri_handle_response;
            msn->resource_cb = web_resource_cb;
            // The request object is built once and held by its own reference, because it must last
            // across pending look-ups.
            if (!msn->request) {
                msn->request = web_request_object(sn);
                QxSet_ref(msn->request);
            }
            int result = proxy_match_rulebase(kind, msn, web_resource_cb, "http");
            if (result != PM_PENDING) {
                // An immediate result takes the same way as one that comes after a look-up. The
                // handler has already called g_after, so this branch returns without reaching the
                // call below.
                compare_uri_handle_response(msn, result);
                return result;
            }
            sn->match_state = PM_PENDING;
            return PM_PENDING;
        }
    }
    if (g_after) g_after(sn);
    return sn->match_state;
}

void compare_uri_handle_response(mini_sn* msn, int result) {
    http_sn* sn = msn ? msn->sn : nullptr;
    if (!sn) {
        qx_error_log(0, 0, "compare_uri_handle_response : session missing");
        return;
    }
    sn->rule = static_cast<uint32_t>(msn->chosen_number);
    sn->rule_flags = msn->rule_flags;
    sn->track = msn->track;
    sn->reason = msn->reason.empty() ? std::string() : msn->reason + "\r\n";
    sn->log_reason = msn->log_reason;
    sn->except_track = msn->except_track;
    sn->redirect_to = msn->redirect_to;
    QxSet* response = msn->request ? msn->request->find_member(QxAtom("response")) : nullptr;
    // The new settings are referenced before the old ones are released: if both are the same
    // object, the other order could free it in between.
    QxSet_ref(response);
    QxSet_unref(sn->response);
    sn->response = response;
    sn->match_state = result;
    sn->uri_resource = msn->uri_resource;
    // Called last, so the function finds the rule, track, reply settings and match_state already
    // in place.
    if (g_after) g_after(sn);
}

// The security servers' rule-base match: one walk over a table of rules
// decides which rule applies to a proxied connection. Addresses, time and
// services are matched here; the rule's resources through the server's
// callback. A walk that must wait (a look-up, a categorisation) answers
// pending and is resumed later from the rule where it stopped.
//
// The walk runs twice for user authentication: the first pass collects the
// user-authentication rules that fit, the second, once the user is known,
// checks the user's groups against them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/qxobj/qxtimeobj.h"
#include "lib/qxu/qxranges.h"

class QxSet;
struct http_sn;

// Results of a walk.
enum {
    PM_ACCEPT = 1,
    PM_CONTENT_DENIED = 3,
    PM_NEED_USER_AUTH = 4,
    PM_REFUSED = 5,
    PM_PENDING = 6,
    PM_ERROR = 7,
};

// Rule flag bits (the rule base's action bits).
constexpr uint32_t PM_FLAG_ACCEPT = 0x1;
constexpr uint32_t PM_FLAG_REFUSING = 0x2 | 0x4;
constexpr uint32_t PM_FLAG_USER_AUTH = 0x8;
constexpr uint32_t PM_FLAG_CLIENT_AUTH = 0x10;
constexpr uint32_t PM_FLAG_SESSION_AUTH = 0x20;
constexpr uint32_t PM_FLAG_ENCRYPT = 0x40;
constexpr uint32_t PM_FLAG_CLIENT_ENCRYPT = 0x80;

// User known bits of the second pass.
constexpr int PM_USER_PASSED = 1;
constexpr int PM_CLIENT_PASSED = 2;

struct rule_resource {
    QxSet* element = nullptr;  // the "Any" object, a resource or a group of them
    int negate = 0;
};

struct rule_service {
    int proto = 6;
    uint16_t port = 0;  // 0: every port
    std::vector<rule_resource> resources;
};

// One rule of the rule-match table.
struct rule_match_entry {
    uint32_t flags = 0;
    QxRanges src;
    QxRanges dst;
    int src_domain = 0;  // the sources (destinations) name domains
    int dst_domain = 0;
    std::vector<QxTimeObj> time;  // empty: any time; see time_list_matches
    std::vector<rule_service> services;
    std::vector<std::string> groups;  // user groups allowed ("User Auth", "Client Auth"); empty: any user
    int allow_all_servers = 0;        // the user-authentication option "all servers"
    int signon_method = 0;            // client authentication: 3 fully automatic
    uint32_t timeout = 0;             // client-authentication entries' time-out (refreshable when set)
    QxSet* rule = nullptr;            // the rule object (not owned)
    int number = 0;
    std::string track;
};

struct rule_match_table {
    std::vector<rule_match_entry> rules;
};

struct mini_sn;
// The key check of an encryption rule for the connection src:sport ->
// dst:dport (addresses network order, ports host order): null when it may
// pass, else the refusal text (possibly empty: the check failed).
const char* should_reject_decryption(const rule_match_entry& rule, uint32_t src, uint16_t dport, uint32_t dst,
                                     uint16_t sport);
// The kernel table of encrypting clients: key {client address, host
// order}, value two words: the handle of a kernel buffer holding the name
// the client logged in with (text ended by NUL, at most 255 bytes) and a
// word this check does not read.
constexpr const char* kUsercUsersTable = "userc_users";
// The check of a client-encryption rule: 1 when the rule is a "Client
// Encrypt" rule and the client at src (network order) encrypts as a user
// of the user database whose "destinations" hold dst (a dotted address,
// else an object's name); else 0.
int check_userc(const rule_match_entry& rule, uint32_t src, const char* dst);
// The resource callback: (resource element, request object, negation,
// refusal mark, mini session) -> 0 no, 1 yes, 6 pending, 7 error.
using pm_resource_cb = int (*)(QxSet* element, QxSet* request, int negate, int refusing, mini_sn* msn);
using pm_result_cb = void (*)(mini_sn* msn, int result);
using pm_accept_cb = void (*)(mini_sn* msn);

// Seams for the parts of the gateway the walk calls out to. Each has a
// default; tests replace them.
struct pm_hooks {
    // Engine session for an automatically client-authenticated user:
    // 0 made, -1 failed.
    int (*make_au)(mini_sn* msn, const rule_match_entry& rule) = nullptr;
    // The refusal text of the rule's encryption check, or "" when none.
    std::string (*decryption_check)(const rule_match_entry& rule, uint32_t src, uint16_t dport, uint32_t dst) = nullptr;
    // Client-encryption: 1 when the source's user may reach the destination.
    int (*check_userc)(const rule_match_entry& rule, uint32_t src, const char* dst) = ::check_userc;
    int session_auth_supported = 0;
    int domains_supported = 1;
    int encryption_supported = 1;
    // The encryption check used when decryption_check is not set (null: none).
    const char* (*reject_decryption)(const rule_match_entry& rule, uint32_t src, uint16_t dport, uint32_t dst,
                                     uint16_t sport) = should_reject_decryption;
};
pm_hooks& proxy_match_hooks();

// The mini session: the per-request matching record.
struct mini_sn {
    const rule_match_table* table = nullptr;
    // Saved user-authentication rules of the first pass (indices into the table).
    std::vector<size_t> saved_rules;
    std::vector<std::string> user_groups;
    std::string user;
    uint32_t src = 0, dst = 0;  // network order
    int proto = 6;
    uint16_t dport = 80;  // the request's destination port
    uint16_t cport = 80;  // the port the client connected to
    size_t resume = 0;    // rule index to resume from
    int pass_user_bits = -1;
    uint32_t rule_flags = 0;
    int rule_number = 0;
    std::string redirect_to;  // of the matched resource, or the client-authentication user's page
    QxSet* request = nullptr;   // request object (owned)
    std::string reason;
    std::string log_reason;
    std::string access_denied;
    const rule_match_entry* chosen = nullptr;
    std::string track;
    int chosen_number = 0;
    std::string except_track;  // of the matched resource
    QxSet* matched_resource = nullptr;
    std::string ca_user;  // user text left by the client-authentication table
    int allow_all_servers = 0;
    int redirect_kind = 0;  // the session's redirect record (1: a form redirect)
    const rule_match_entry* first_auto_ca = nullptr;
    int first_auto_ca_number = 0;
    pm_accept_cb accept = nullptr;
    // Without an accept callback, an accepted socket goes into the proxy
    // tables with the session's connection (when the session has one).
    int accepted_sock = -1;
    pm_result_cb result_cb = nullptr;
    int negate = 0;  // of the resource element being tried
    int uri_resource = 0;  // a URI resource (not "Any") took part
    // The HTTP server's part (the web resource matcher's fields).
    http_sn* sn = nullptr;
    int is_proxy = 0;
    int tunnel = 0;
    pm_resource_cb resource_cb = nullptr;
    std::string service;
    void* web = nullptr;  // web_match_state
    void (*web_free)(void*) = nullptr;
    void* ufp = nullptr;  // categorisation result waiting for the restarted walk
    void (*ufp_free)(void*) = nullptr;
    uint16_t sport = 0;  // the client's port (host order)
};

// The "Any" object (made once).
QxSet* proxy_any_object();

int proxy_match_rulebase(int user_bits, mini_sn* msn, pm_resource_cb cb, const char* service);
int proxy_match_resources(QxSet* element, QxSet* request, int negate, int refusing, pm_resource_cb cb, mini_sn* msn);
// The client-authentication table "client_auth": 1 on a hit (one session
// used; the last deletes the entry), *user the entry's user when it has one.
int ca_table_check(const rule_match_entry& rule, uint32_t src, uint32_t dst, uint16_t port, int proto, std::string* user);
// Opens n sessions for user (may be empty) on the rule's entry.
int ca_table_open(const rule_match_entry& rule, uint32_t src, uint32_t dst, uint16_t port, int proto, int sessions,
                  const char* user);
int handle_automatic_ca_rule(const rule_match_entry& rule, int number, mini_sn* msn, int user_bits, const char* service);
void handle_accept(mini_sn* msn, const rule_match_entry* rule, int number);
// Frees the mini session.
void proxy_gen(mini_sn* msn);

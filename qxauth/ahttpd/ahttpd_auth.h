// User authentication of the HTTP security server: Basic credentials (with
// the combined next-hop form), the table of recent authentications and the
// table of sessions waiting for an authentication form.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "qxauth/ahttpd/ahttpd_redirect.h"

struct http_sn;
struct au_session;
struct au_io;
class QxSet;

// ---- Credentials ------------------------------------------------------------------

// The decoded Basic credentials: "nhuser@user:nhpass@pass", the next-hop
// parts optional, "@@" standing for one at sign in any part.
struct http_credentials {
    std::string user;         // the gateway user
    std::string password;     // the gateway password
    std::string nh_user;      // the next-hop user
    std::string nh_password;  // the next-hop password
    int has_password = 0;     // a colon was given
    int has_nh_user = 0;
    int has_nh_password = 0;
};

// Parses a credentials header value: "Basic " and a Base64 token (cut at the
// first blank). 1 with *out filled; 0 (logged, *out empty) for another
// format or a token that is not whole Base64 groups.
int http_parse_credentials(const std::string& value, http_credentials* out);
// The credentials header of the session: Proxy-authorization for a proxy
// request from a client that takes proxy challenges, else authorization.
const char* http_credentials_header(const http_sn* sn);
// Reads and parses the session's credentials header: 1, or 0 without usable
// credentials.
int http_session_credentials(const http_sn* sn, http_credentials* out);
// The value carried to the next hop: "Basic " and the Base64 of the next-hop
// user (or the gateway user), colon, next-hop password.
std::string http_next_hop_credentials(const http_credentials& c);
std::string http_base64(const std::string& bytes);

// ---- Authentication table ---------------------------------------------------------

enum : int {
    HTTP_AUTH_GRANTED = 0,       // granted
    HTTP_AUTH_GRANTED_PAGE = 1,  // granted, with a page to show first
    HTTP_AUTH_PENDING = 2,       // waiting for a further answer
};

// Neither keys nor entries hold a password: both carry keyed hashes under a
// key drawn once per process, so a memory image gives no password away.
struct http_auth_entry {
    int result = HTTP_AUTH_GRANTED;
    std::string password_mac;  // of the password that earned the result
    double time = 0;           // of the success, loop milliseconds
    std::string reason;        // shown last
    std::string message;       // of the last exchange
    void* engine = nullptr;    // the engine session of a pending exchange
    int engine_kind = 0;
    uint32_t dst_addr = 0;
    uint16_t dst_port = 0;
    int scheme = 0;                   // the user's scheme number
    std::vector<std::string> groups;  // the user's groups, for the rule pass
    // Called when the entry goes (the SecurID abort), with the entry.
    void (*on_delete)(http_auth_entry* entry) = nullptr;
};

// What a look-up tells the request (steps 3 and 4 of starting authentication).
enum : int {
    HTTP_AUTH_FOUND_NONE = 0,    // nothing usable: run the user's exchange
    HTTP_AUTH_FOUND_VALID = 1,   // granted within the validity
    HTTP_AUTH_FOUND_EXPIRED = 2, // granted once, too old now
    HTTP_AUTH_FOUND_PENDING = 3, // an exchange goes on with the entry's engine session
};

class http_auth_table {
public:
    // The keyed hash of a text under the process's key.
    static std::string mac(const std::string& text);

    // Looks up (client, user:password), then (client, user). An entry found
    // by the user alone grants nothing by itself: a granted result must carry
    // the same password's hash, and a pending one only hands its engine
    // session on, to judge the new answer. *entry gets the entry found (or
    // null); validity_s is the validity in seconds.
    int check(uint32_t client, const http_credentials& c, double now, int validity_s, http_auth_entry** entry);
    // Records a result: granted under (client, user:password), pending (1 or
    // 2) under (client, user). The entry stored.
    http_auth_entry* record(uint32_t client, const http_credentials& c, int result, double now);
    // Removes the entry, running its delete callback.
    void remove(http_auth_entry* entry);
    // The entry is still in the table (a timer's entry may be gone).
    bool holds(const http_auth_entry* entry) const;
    http_auth_entry* find_granted(uint32_t client, const std::string& user, const std::string& password);
    http_auth_entry* find_user(uint32_t client, const std::string& user);
    size_t size() const { return order_.size(); }
    void clear();
    ~http_auth_table() { clear(); }

private:
    struct Slot {
        std::string key;
        http_auth_entry entry;
    };
    std::string key_of(uint32_t client, const std::string& text) const;
    http_auth_entry* find(const std::string& key);
    http_auth_entry* insert(const std::string& key);

    std::list<Slot> order_;  // oldest first
    std::unordered_map<std::string, std::list<Slot>::iterator> index_;
};

// The server's table.
http_auth_table& http_auth_tbl();

// ---- The authentication of a request ----------------------------------------------

// Rule matching answered "authenticate" on its first pass: the credentials
// are read, a recent success is taken from the table or the user's scheme
// runs on the engine, and rule matching runs again with the user known.
void http_auth_start(http_sn* sn);
// The rule-match answer of the second pass, when the session is in one: 1
// (handled), else 0.
int http_auth_second_pass(http_sn* sn);
// The forward decision's own steps before the server connection: the
// user-authority hook, next-hop credentials of requests that needed no
// authentication, the range refusal and MK-session-id. 1 when the request
// was refused instead (decision page, the 501 prepared).
int http_auth_before_forward(http_sn* sn);
// The user-authority hook: told of every accepted request of a known user;
// it may give a session id, which goes to the servers of the session-id
// address set as MK-session-id. Null: none.
using http_user_authority_fn = int (*)(const char* service, int clnt_sock, int ssl_class, const char* user,
                                       std::string* session_id, int scheme);
void http_set_user_authority(http_user_authority_fn fn);
// The scheme line shown in the challenge for a scheme number; for S/Key the
// user's next challenge from the keys file.
std::string http_scheme_line(int scheme, const std::string& user);

// Starts a Basic user's exchange on the engine for the request, the session
// kept in *slot while it runs (its completion clears the slot). Null (the
// slot cleared) when it could not be made or started.
au_session* http_start_engine(http_sn* sn, const std::string& user, const std::string& password, uint32_t target,
                              const char* action, void (*done)(au_session*), void (*io)(au_io*), void* caller_data,
                              au_session** slot);
// A refused exchange's texts in the request: the reason shown (its line end
// cut) and the reason logged.
void http_take_refusal(http_sn* sn, const au_session* s);

// ---- The challenge -----------------------------------------------------------------

// In proxy mode (a proxy request from a client taking proxy challenges) the
// challenge is a 407 with Proxy-Authenticate, else a 401.
int http_proxy_mode(const http_sn* sn);
// The Basic challenge value; server_realm null or empty: none.
std::string http_challenge_value(const http_sn* sn, const char* server_realm);
// Builds the unauthorised reply in the session's reply vector; challenge
// null: the value without server realm.
void make_unauthorized_msg(http_sn* sn, const char* challenge);
void send_unauthorized_msg(http_sn* sn, const char* challenge);

// ---- Authentication forms ----------------------------------------------------------

enum : int {
    HTTP_FORM_TAKEN = 0,         // *waiting is the session; the entry is gone
    HTTP_FORM_UNKNOWN = 1,       // no such form: expired or used
    HTTP_FORM_OTHER_CLIENT = 2,  // posted from another address: the form waits on
};

// The sessions waiting for their form's post, oldest first: option-2
// records of a redirect table, so that a form posts to the redirect URL of
// its record. At most form_table_size of them wait at once.
class http_form_table {
public:
    using evict_fn = void (*)(http_sn* waiting);
    // Takes over the eviction hook of records.
    http_form_table(evict_fn evict, http_redirect_table& records);
    // Registers the waiting session under a new record (made from ard, the
    // session and its client set in it), whose id it returns in ten digits
    // (empty when none could be made); when too many wait the oldest
    // waiting session is handed to evict.
    std::string add(http_sn* waiting, http_ard ard = http_ard{});
    // The waiting session of a post carrying id from client (network order).
    int take(const std::string& id, uint32_t client, http_sn** waiting);
    // 1 when id names a record with a waiting session.
    int holds(const std::string& id) const;
    // The session ended: its forms go.
    void forget(const http_sn* waiting);
    size_t size() const { return order_.size(); }
    void clear();
    // Hands the oldest waiting session to evict.
    void evict_oldest();

private:
    const http_ard* record_of(const std::string& id) const;
    evict_fn evict_;
    http_redirect_table& records_;
    std::list<uint32_t> order_;
};

// The server's table. It holds requests that wait for their form's post
// apart from any connection, with their exchange; an evicted one is freed.
http_form_table& http_form_tbl();
// Frees every waiting request (the server's end, tests).
void http_form_tbl_drain();
// The request stage of form posts (ahttpd_stages().form_post): a request for
// a form path is taken, its body read, and the waiting request's exchange
// goes on with the posted fields; one without a body is sent back to the
// waiting request (http_form_way_back); an unknown id, or one posted from
// another address, gets the "form used" page. 1 when it took the request.
int http_auth_form_request(http_sn* sn);

// ---- The server's own SecurID and S/Key checks ------------------------------------

// What a reply of the chain "http_func_list" says.
struct http_chain_reply {
    int stage = -1;
    int scheme = 0;
    std::string prompt, reason, log_reason;
    std::string new_pin;  // a made PIN, once sent
    int has_pin_info = 0;
    int user_selectable = 0, alphanumeric = 0, min_pin_len = 1, max_pin_len = 20;
};
// Reads the reply's "data"; scheme defaults to default_scheme. 0, or -1 for
// a reply without "data".
int http_read_chain_reply(QxSet* reply, int default_scheme, http_chain_reply* out);
// The chain's receiver of a check's reply for the waiting request (user: its
// session): the reply's reasons and scheme go into the session. A reply
// without "data" fails the request with "IM9 internal error". The stage, or
// -1; the reply is freed.
int receive_auth(QxSet* reply, void* user);

// What the S/Key check leaves besides its result.
struct http_skey_outcome {
    std::string reason, log_reason;
    std::string scheme_line;  // "S/key: <next number> <seed>"
    int left = -1;            // one-time passwords left, once read
};
// Checks password against the user's line of the keys file and, with fewer
// than 11 passwords left and a new chain given (length, its last password),
// writes the new chain. 0 accepted (and the chain written when one was due);
// 1 accepted, a new chain due; -1 refused; -2 the chain's last password is
// unusable; -3 the chain length is.
int http_skey_check(const std::string& user, const std::string& password, int length, const std::string* new_chain,
                    int md5, http_skey_outcome* out);

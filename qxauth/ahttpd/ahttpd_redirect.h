// The client-authentication redirect: a transparent client, which cannot
// be challenged for the gateway, is sent to the gateway's own qxauthredirect
// URL, authenticated there, given a client-authentication rule in the
// kernel and sent back; a request it stored (a POST) is replayed when the
// browser comes back.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>

struct http_sn;

// A redirect record: what the redirected request was and who sent it.
struct http_ard {
    std::string uri;      // full URI of the redirected request
    std::string request;  // its header lines and body; empty: nothing stored
    int has_request = 0;
    uint32_t rule = 0;
    uint32_t clnt_addr = 0;  // network order
    uint32_t dst_addr = 0;
    uint16_t dst_port = 0;
    double created = 0;  // loop milliseconds
    uint32_t id = 0;
    int options = 1;  // 1 made for a rule object, 2 for a form's post, 0x10 relative redirect URL
    http_sn* waiting = nullptr;  // option 2: the request parked until its form is posted
};

// The records by id, the oldest evicted past the redirect table size. Ids
// come from the random generator, between 1 and 2^31-1, so that nobody can
// guess another client's record.
class http_redirect_table {
public:
    // The record's id (set in it), or 0 when no random id could be drawn.
    uint32_t add(const http_ard& ard);
    const http_ard* find(uint32_t id) const;
    void remove(uint32_t id);
    // The redirected request's body arrived whole after the record was made.
    void set_request(uint32_t id, const std::string& request);
    size_t size() const { return order_.size(); }
    // Every record leaving by eviction or clear() that holds a waiting
    // request is handed to the hook, which owns that request.
    void set_evict(std::function<void(const http_ard&)> hook) { evict_ = std::move(hook); }
    void clear();

private:
    std::function<void(const http_ard&)> evict_;
    std::list<http_ard> order_;  // oldest first
    std::unordered_map<uint32_t, std::list<http_ard>::iterator> index_;
};
http_redirect_table& http_redirect_tbl();

// What waits for the browser to come back, under the full URI and client
// address: a stored request (type 1), or the user who authenticated while
// the rule could not be opened (type 2, with the log reason). An entry
// lives the continued-request lifetime.
class http_continued_requests {
public:
    // 0, or -1 for missing data or another type.
    int add(const std::string& uri, uint32_t client, const std::string& buf, int type, double now,
            const std::string& reason = "");
    // 1 with the entry taken out into *buf (and *reason), 0 when absent (or
    // expired).
    int take(const std::string& uri, uint32_t client, int type, double now, std::string* buf,
             std::string* reason = nullptr);
    int count(int type) const { return type == 1 ? counts_[0] : type == 2 ? counts_[1] : 0; }
    void clear();

private:
    struct Entry {
        std::string uri;
        uint32_t client;
        int type;
        std::string buf;
        std::string reason;
        double created;
    };
    void expire(double now);
    void erase(std::list<Entry>::iterator it);
    std::list<Entry> order_;  // oldest first
    int counts_[2] = {0, 0};
};
http_continued_requests& http_continued_tbl();

// The redirect URL of a record: the gateway's address on the client's
// connection, the server's port and the id; or its path alone.
std::string get_auth_redirect_url(const http_sn* sn, uint32_t id, int relative);

// The part of a full URI after its host: 1 with *relative set ("/" for a
// URI without path), 0 for a URI without scheme.
int http_get_relative_uri(const std::string& uri, std::string* relative);

// Reads the id from a qxauthredirect path: after "qxauthredirect", the
// dotted address, "id" and up to ten decimal digits that end the path (a
// query after "?" aside). 1 with *id set, 0 when malformed or out of range.
int http_redirect_id(const std::string& path, uint32_t* id);

// The form body of a post to the redirect URL: "user" (any case) and up to
// ten numeric names. -1 with *error set when damaged.
struct http_redirect_form {
    std::string user;
    std::map<int, std::string> inputs;  // numeric name -> value
};
int http_parse_redirect_form(const std::string& request, http_redirect_form* form, std::string* error);

// A failed authentication of a transparent request: the browser is
// redirected to the gateway, or it holds a client-authentication rule
// already and goes on. 1 when it took the request over, 0 when the
// challenge goes as usual.
int http_redirect_on_failure(http_sn* sn);

// A qxauthredirect request (continue_resolved_session found the path):
// authenticated against its record, the rule opened and the browser sent
// back. Always takes the request.
void http_auth_redirect_request(http_sn* sn);

// The record of a request that waits for an authentication form: the way
// back to it (its full URI), its rule, client and server, and the request
// with its body when the whole body is in (has_request 0 otherwise: a
// request whose body is still to come cannot wait).
http_ard http_form_record(const http_sn* sn);
// A form's record asked for without a post (a page's "continue" link): the
// browser is sent back to the URI the record names, a stored request
// waiting there for it; the record's client also gets the record's rule
// then. The record was taken by its own client. Always takes the request.
void http_form_way_back(http_sn* sn, const http_ard& rec);
// Puts the body of a stored request (header lines and body) into the
// session's buffer, as if it had been read with the headers.
void http_restore_body(http_sn* sn, const std::string& stored);

// The browser came back: a GET for a URI with a stored request gets that
// request instead, unless it carries a body of its own. 1 restored, 0
// nothing to do, -1 failure (the session has its error).
int continue_pending_request(http_sn* sn);

// The kernel table that holds the opened client-authentication rules:
// (rule number, client address in host order).
constexpr const char* kAutoClntAuthFold = "autoclntauth_fold";

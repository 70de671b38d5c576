// Server realms in the gateway's challenge: the table of realms the servers
// asked for, learned by a HEAD probe before a challenge goes out or taken
// from a server's own 401/407, so that the browser asks once for both.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

struct http_sn;

// Realms by resource text and port, the oldest evicted past the realm
// table size. A value is the realm followed by CRLF, or CRLF alone when the
// server asked for nothing.
class http_realm_table {
public:
    void put(const std::string& rsrc, int port, const std::string& value);
    // The stored value, or null.
    const std::string* find(const std::string& rsrc, int port) const;
    size_t size() const { return order_.size(); }
    void clear();

private:
    using Slot = std::pair<std::string, std::string>;  // key, value
    static std::string key_of(const std::string& rsrc, int port);
    std::list<Slot> order_;  // oldest first
    std::unordered_map<std::string, std::list<Slot>::iterator> index_;
};

http_realm_table& http_realm_tbl();

// The resource text a realm is kept under: the server entry's name, colon,
// method, blank and the entry's path (or the request's URI), with the
// entry's port. 0 for form posts and nameless entries, which keep no realm.
int make_rsrc(const http_sn* sn, std::string* rsrc, int* port);

// The realm named by a challenge header value: after "realm=" (any case,
// blanks around the sign), the text inside double quotes or angle brackets,
// the rest of the line when the closing mark is missing. "the WWW server"
// when the value names none.
std::string http_server_realm(const std::string& value);

// Keeps the realm of a challenge header value under the request's resource
// text; an empty value keeps CRLF alone (the server asked for nothing).
void http_record_realm(const http_sn* sn, const std::string& challenge);

// The gateway's challenge naming the server's realm too (realm empty: the
// gateway alone), built in the session's reply vector. scheme_line, when
// given, replaces the user's scheme line (a server's own refusal shows
// "WWW Server").
void make_unauthorized_realm_msg(http_sn* sn, const std::string& realm, const char* scheme_line = nullptr);

// The "challenge" decision: the realm from the table, else a HEAD probe of
// the server when it may be probed, else the challenge without realm.
void http_challenge(http_sn* sn);

// The relay's call for a server's 401 (or 407 in proxy mode) to a request
// that went through user authentication: the challenge is rewritten into
// the combined one and the server's page replaced. 1 when it took the
// reply, 0 when the reply goes on as it is.
int s_to_c_read_should_unauth(http_sn* sn);

// Puts s_to_c_read_should_unauth into ahttpd_stages().
void ahttpd_register_realm();

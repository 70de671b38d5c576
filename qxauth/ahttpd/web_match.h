// Web resource matching: the HTTP security server's resource callback for
// the rule-base walk. A URI resource names the requests a rule covers by
// connection method, scheme, method, host, path and query patterns, or by a
// URL list. Host matching may need look-ups; they run on the event loop and
// resume the walk where it stopped.
#pragma once

#include <cstdint>
#include <string>

#include "qxauth/ahttpd/proxy_match.h"

class QxSet;
class UrlTrie;
struct http_sn;

// Connection-method bits of a resource.
constexpr int WEB_CONN_TRANSPARENT = 1;
constexpr int WEB_CONN_PROXY = 2;
constexpr int WEB_CONN_TUNNEL = 4;

// The anchored regular expression of a wildcard pattern: "*" any run, "+"
// any one character, "\" takes the next character as it stands, "{a,b}"
// alternatives; every other character stands for itself.
std::string wild_to_regexp(const char* pattern);
// 1 when the whole text matches the pattern; null text or pattern: 0.
// Compiled patterns are cached (kWildCacheSize, the oldest dropped first).
int match_wild(const char* text, const char* pattern);
// The same with both lower-cased first.
int match_wild_lower(const char* text, const char* pattern);
constexpr int kWildCacheSize = 500;
int match_wild_cache_count();
void match_wild_cache_clear();

int get_connect_options(const QxSet* resource);

// Port patterns ("*:80{80,81}") in host specifications; off by default.
extern int web_port_patterns;

// URL lists: a resource's "trie" holds the handle given here.
int web_url_list_register(UrlTrie* trie);
void web_url_list_unregister(int handle);

// The request object of a session's parsed request (count 0).
QxSet* web_request_object(const http_sn* sn);

// Mini session of a session (made on first use, freed with the session).
mini_sn* web_mini_session(http_sn* sn);

// The resource callback given to proxy_match_rulebase.
int web_resource_cb(QxSet* element, QxSet* request, int negate, int refusing, mini_sn* msn);
// 1 matched, 0 not, 6 pending, 7 error.
int do_the_match1(QxSet* resource, mini_sn* msn, int negate);
int match_host(const char* req_host, const char* req_port, const char* host_port, QxSet* spec, mini_sn* msn);

// The rule table the HTTP server matches against (not owned).
void web_set_rule_table(const rule_match_table* table);
// What follows rule matching (user authentication, forwarding); the
// default does nothing.
using web_after_match_fn = void (*)(http_sn* sn);
void web_set_after_match(web_after_match_fn fn);
// Entry from the HTTP server: (re)starts or resumes the walk for the
// session's request. The session's match state becomes the result.
int compare_uri(int kind, http_sn* sn);
void compare_uri_handle_response(mini_sn* msn, int result);

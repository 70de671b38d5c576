// The FTP-to-HTTP gateway: an "ftp:" URL asked of the HTTP security server
// without a next proxy is fetched by the server itself. It logs in, tells a
// file from a directory, fetches either over a passive data connection and
// hands the reply relay a complete HTTP reply: the file, an HTML listing, or
// an error page. It also serves three icons of its own from the
// installation's "lib" folder.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

struct http_sn;

// Takes the session's request instead of a server connection: 0, or -1
// (nothing was started; the caller answers the request).
int create_f2htd(const sockaddr_in& server, http_sn* sn);
// Ends the gateway state of a session (its connections, timers and icon).
void f2ht_free(void* state);
// The relay wrote what the gateway gave it: the gateway goes on.
void f2ht_resume(http_sn* sn);
// Puts the gateway's stages into ahttpd_stages().
void ahttpd_register_ftp_gateway();

// The requested path, percent-decoded, blanks inside kept: 0, or -1 for a
// request the gateway cannot take (no " HTTP/", too long, a line break or
// NUL that would reach the FTP commands).
int f2ht_build_path(const http_sn* sn, std::string* path);
// The HTTP date of t (IMF-fixdate).
std::string f2ht_http_date(long long t);
// The content type of a file by its suffix, "text/html" for a directory.
const char* f2ht_content_type(const std::string& path, int dir);
// The page line of one listing line under directory path: 1 and the line,
// 0 for a line that is no entry ("total", unparsed), -1 for one too long.
int f2ht_new_dir_entry(const char* line, size_t len, const std::string& path, std::string* out);
// Text for a URL path: every byte outside the unreserved set and "/"
// percent-encoded.
std::string f2ht_url_encode(const std::string& text);

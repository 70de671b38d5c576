// The HTTP security server: an authenticating proxy that also serves
// connections redirected to it transparently. One session record carries
// each request; pipelined requests on one client connection get one record
// each, chained by prev/next. Everything runs on one event loop.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qxauth/transp_auth.h"

struct T_env;
struct qxSSL_ctx;
struct http_sn;
struct mini_sn;
struct web_cs;
struct http_server_entry;
struct http_chunk_state;
class QxSet;

// Settings: the built-in defaults; the start-up overwrites them from the
// configuration before the first session.
struct http_settings {
    int auth_validity = 300;
    int continued_request_lifetime = 300;
    int resolve_retry = 900;
    int form_table_size = 1000;
    int redirect_table_size = 1000;
    int realm_table_size = 1000;
    int connection_table_size = 4000;
    int auth_table_size = 1000;
    int server_table_size = 10000;
    int max_header_num = 500;       // 0: no limit
    int max_header_length = 2100;   // 0: no limit
    int redirect_url_limit = 2048;
    int auto_client_auth = 1;
    int buffer_size = 4096;
    int nh_password_removal = 1;
    int allow_proxied = 1;
    int validate_requests = 1;
    int validate_responses = 1;
    int nocache_pragma = 1;
    int block_encoded = 1;
    int block_gzip = 1;
    int headers_after_100 = 1;

    // Run-time settings.
    int max_sessions = 0;           // 0: no limit
    int port = 8080;
    int ssl_mode = 0;               // bit 0 client side, bit 1 server side
    int http_avoid_keep_alive = 0;
    int unknown_clients_407 = 0;
    int log_every_request = 0;
    // Error pages were sent as "HTTP/1.0 200" once; clients that still
    // depend on that can have it back.
    int error_pages_status_200 = 0;
    std::string no_content_length_agent;  // User-Agent pattern; empty: none
    std::string page_prefix;
    std::vector<std::string> collapse_exempt;  // prefixes before which "//" stays
    int idle_timeout = 600;         // seconds a session may wait for its peer
    int idle_scan_interval = 5000;  // milliseconds between idle scans

    // Destinations: "name:port" texts; empty: none.
    std::vector<std::string> servers;  // configured servers for transparent requests
    std::string default_server;        // serves every transparent request in mode 1
    int default_server_mode = 0;
    std::string root_server;           // serves transparent requests for "/"
    std::string next_proxy;
    int transp_prompt_for_destination = 0;
    int allow_chunked = 0;  // content-security kinds under which chunked replies pass
    int end_undecided = 0;  // a reply whose header block cannot be decided ends the session
    // When the server's bytes handed to the anti-virus server give their
    // buffer back: 0 at once, 1 at once for the FTP gateway only, 2 once
    // the checked bytes reached the client.
    int av_handover_mode = 0;
    // TLS toward servers (SSL-mode bit 1).
    std::string server_ca;  // CAs the servers' chains must lead to; empty: the system's
    int server_verify = 1;  // 0 only by an explicit "auth-peer" "no"
    int cipher_strength = 6;  // bit 0 export (taken as the lowest level), bit 1 strong, bit 2 very strong
    // FTP gateway: the port of URLs that name none, and how long a server
    // may leave a reply (or a connect) waiting, in milliseconds.
    int ftp_port = 21;
    int ftp_reply_timeout = 60000;
    // Suffixes (no dot, any case) of binary and text files, one value per
    // "f2ht-bin-sfxs" / "f2ht-txt-sfxs" entry; empty: the built-in lists.
    std::vector<std::string> ftp_bin_suffixes;
    std::vector<std::string> ftp_text_suffixes;

    // User authentication.
    int allow_range_requests = 0;       // Range under content security
    int keep_next_proxy_passwords = 0;  // next-hop pairs go to the next proxy as sent
    std::vector<uint32_t> session_id_addresses;  // servers that get MK-session-id (network order)

    // Challenges: a server without known realm is asked with a HEAD probe.
    int realm_probe = 0;
    // A renewed challenge after a grant expired is logged as a reject only
    // once the grant is older than this many seconds (0: never).
    int reauth_grace = 0;
    // When the policy was last installed (seconds since the epoch): grants
    // earned before it carry the groups of the old policy and are not taken
    // from the table (0: none).
    long long policy_stamp = 0;
};

struct http_counters {
    int client_socks = 0;
    int server_socks = 0;
    int connection_pending_socks = 0;
    int sessions_allocated = 0;
    int sessions_handled = 0;
    double idle_start = 0;  // when the last record was freed
};

extern http_settings http_conf;
extern http_counters http_count;

// The loop every session runs on (the default one unless set).
T_env* ahttpd_env();
void ahttpd_set_env(T_env* env);
// The context of client-side SSL (SSL-mode bit 0), or null.
void ahttpd_set_client_ssl(qxSSL_ctx* ctx);
qxSSL_ctx* ahttpd_client_ssl();

// Where a parsed request goes next (destination resolution). It returns 1
// when it ended the session. Null: the request is answered "Unknown WWW
// server".
using http_continue_fn = int (*)(http_sn* sn);
void ahttpd_set_continue(http_continue_fn fn);
// The answer without a destination step: the compare URI is checked, then
// the request is refused as "Unknown WWW server". 1 (the session ends).
int http_no_destination(http_sn* sn);

// The parsed URL of a request.
struct http_url_fields {
    std::string url;        // the text parsed
    std::string host;       // lower case, without user part
    std::string port = "80";
    std::string host_port;  // host ":" port
    std::string path;       // canonical path
    std::string path_lc;    // the same, lower case
    std::string query;      // after the first "?"
    std::string user;       // user part before "@" (password dropped)
    int has_password = 0;
};

// Session record.
struct http_sn {
    // 1. Sockets.
    int clnt_sock = -1;
    int serv_sock = -1;  // -1: none
    int serv_state = 0;  // 0 none, 1 connect in progress, 2 connected
    // Whom serv_sock is connected to (network order), port 0 until asked: a
    // connection's peer stays, so a kept one is asked once.
    uint32_t serv_peer_addr = 0;
    uint16_t serv_peer_port = 0;
    int failures[4] = {0, 0, 0, 0};  // client read, client write, server read, server write

    // 2. Addresses (network order).
    uint32_t clnt_addr = 0;
    uint16_t clnt_port = 0;
    uint32_t dst_addr = 0;
    uint16_t dst_port = 0;
    transp_orig_dst orig_dst;  // the kernel's word on the client connection

    // 3. Header vector: CRLF-terminated lines (request, then the reply).
    std::vector<std::string> hdrs;
    int partial_len = -1;  // -1: at the start of a line
    size_t send_line = 0;
    size_t send_off = 0;

    // 4. Buffers.
    char* cbuf = nullptr;
    int cbuf_len = 0;
    int cbuf_pos = 0;  // where the body starts after the header block
    char* sbuf = nullptr;
    int sbuf_len = 0;
    int sbuf_pos = 0;
    char* aux = nullptr;
    char* next_buf = nullptr;
    int next_start = 0;
    int next_end = 0;
    int inherit_buf = 0;
    int read_from_inherited = 0;  // the request came (partly) from next_buf

    // 5. Request.
    std::string method;
    std::string uri;
    std::string rsrc;    // resource text for the log (no password)
    std::string scheme;  // empty: none given
    http_url_fields url;
    std::string compare_uri;
    std::string compare_uri_host;
    std::string protocol;  // "HTTP/1.1" ...
    int version = 0;       // x1000; 900 simple request; -1 unreadable
    int version_known = 0;
    int read_armed = 0;
    int headers_complete = 0;  // server side: the reply's header block is in
    uint32_t client_word = 0;
    int req_kind = 0;      // 0 transparent, 1 proxy, 2 form post, 3 redirect
    long long content_length = -1;  // -1: none given
    long long clnt_body_len = 0;    // body bytes still to come
    int got_all_client_data = 0;
    std::string request_buf;
    int request_buf_used = 0;
    uint64_t body_dumped = 0;

    // 6. Destination.
    http_server_entry* server_entry = nullptr;  // the session's own copy (ahttpd_entry.h)
    http_server_entry* prev_request_server_addr = nullptr;
    int free_prev_entry = 0;
    http_server_entry* waiting_on = nullptr;  // the entry whose look-up the session waits for
    void* qxb_info_token = nullptr;           // the pending logical-server check's cell
    int decision = 0;                         // 0 forward, 1 challenge, 2 page, 3 form
    uint32_t local_addr = 0;                  // where the client connected (network order)
    uint16_t local_port = 0;
    int use_url_path = 0;  // the session's entry takes url_path, the path of its URL
    std::string url_path;

    // 7. Authentication and replies.
    std::string user;
    int auth_result = 0;
    std::string reason;      // shown to the user
    std::string log_reason;  // written to the log
    int error_code = 0;
    int has_error = 0;
    std::string status_text;    // "400 Bad Request" ...
    std::string page;           // the page text chosen
    std::string prepared_page;  // a whole page prepared elsewhere
    std::string redirect_to;
    int redirect_relative = 0;
    int range_refused = 0;
    std::string session_id;
    http_sn* held_sn = nullptr;
    // The user authentication in progress (ahttpd_auth.cpp), freed with
    // the session.
    void* auth_state = nullptr;
    void (*auth_free)(void* state) = nullptr;

    // The FTP gateway's state: it owns the server socket while set, and is
    // freed with the session.
    void* ftp = nullptr;
    void (*ftp_free)(void* ftp) = nullptr;

    // 8. Content security.
    int keep_alive = 0;  // 0 none, 1 Keep-alive, 2 Close
    // Rule matching: the matching record, the walk's state (0 not begun,
    // then its result) and the matched resource's reply settings (held).
    mini_sn* msn = nullptr;
    int match_state = 0;
    QxSet* response = nullptr;
    std::string except_track;
    int uri_resource = 0;
    web_cs* cs = nullptr;  // reply checks' state
    // The reply relay: kinds of the reply, where its body stands, the
    // chunk tracker, and what of sbuf is still to be written.
    int resp_transfer = 0;   // 0 none, 1 another coding, 2 chunked, 3 chunked ended
    int resp_encoding = 0;   // 1 Content-Encoding given, 2 none
    int resp_type = 0;       // 3 application/x-gzip, 1 another type, 2 none
    int resp_status = 0;
    int resp_kinds_done = 0;
    long long resp_body_len = 0;
    long long resp_body_done = 0;  // body bytes relayed (chunk framing included)
    http_chunk_state* chunk = nullptr;
    int after_100 = 0;
    int sbuf_wpos = 0;       // first byte of sbuf not yet written
    int serv_local_port = 0;
    int ftp_pending = 0;     // the FTP gateway's bytes not yet written
    int checks_started = 0;  // the content checks had their first four bytes
    std::string check_head;  // body data held back until four bytes are there
    // The reply goes through the anti-virus server: what it was not sent yet
    // (the channel was not ready), its checked bytes for the client, and
    // whether it said they are all there.
    int av_handover = 0;
    std::string av_in;
    std::string av_out;
    size_t av_wpos = 0;
    int av_finished = 0;
    int burst = 0;           // reads since the last read event

    // 9. Logging.
    int log_kind = 1;  // 1 nothing, 2 accept, 3 reject, 4 authorised, 5 expired
    std::string track;
    uint32_t rule = 0;
    uint32_t rule_flags = 0;  // bit 3: authenticated access, logged briefly
    int full_logging = 0;
    int logged = 0;
    std::string category;
    std::string cat_server;
    std::string dst_name;

    // 10. Chaining and state.
    http_sn* prev = nullptr;
    http_sn* next = nullptr;
    uint32_t pipe_perm = 15;
    uint32_t own_progress = 0;
    int pending_step = 0;  // 1 waiting to send, 2 waiting to read
    void (*saved_cb)(int, void*) = nullptr;
    int saved_is_write = 0;
    int number = 0;
    uint32_t relay_mode = 1;
    int ending = 0;
    int server_failed = 0;
    int client_closed = 0;
    int keep_after_write = 0;
    int next_armed = 0;
    uint32_t ssl_lock = 0;  // bit 0 handshake running, bit 1 end requested
    int active = 1;         // 0: a kept-alive shell
    int freed = 0;
    http_sn* live_prev = nullptr;
    http_sn* live_next = nullptr;
    int on_live = 0;
    double last_activity = 0;

    // 11. Challenges and the client-authentication redirect: the realm
    // probe in flight and the redirect record of the request, each freed
    // with the session.
    void* probe = nullptr;
    void (*probe_free)(void* probe) = nullptr;
    void* ard = nullptr;
    void (*ard_free)(void* ard) = nullptr;
};

// Client word bits.
constexpr uint32_t HTTP_CLIENT_PROXY_CHALLENGE = 1u << 24;
constexpr uint32_t HTTP_CLIENT_NO_CONTENT_LENGTH = 1u << 28;
// Relay-mode bits that this part sets.
constexpr uint32_t HTTP_RELAY_TUNNEL = 0x200;

// ---- Stages of other modules --------------------------------------------------
// The destination step, forwarding, the reply relay and the FTP gateway reach
// each other through this table, so that each module's tests can stand in for
// the others. A null stage is not available: the caller answers the request
// with the internal-error page.
struct http_stages {
    // The "forward" decision for a session whose server entry is known: the
    // FTP gateway or the server connection. 1 when it ended the session.
    int (*forward)(http_sn* sn) = nullptr;
    // The FTP gateway takes the request instead of a server (create_f2htd):
    // 0, or -1 when it could not start.
    int (*ftp_gateway)(const sockaddr_in& server, http_sn* sn) = nullptr;
    // The gateway put count new reply bytes at sn->sbuf + sn->sbuf_len; the
    // relay takes them as read from a server. 0: the reply is complete.
    void (*relay_feed)(http_sn* sn, int count) = nullptr;
    // The relay wrote the gateway's bytes to the client: the gateway reads on.
    void (*ftp_resume)(http_sn* sn) = nullptr;
    // A server connection's TLS session is in sn->server_entry->ssl_session:
    // the destination step keeps it for the server's next connection.
    void (*keep_ssl_session)(http_sn* sn) = nullptr;
    // A server refused the request with its own 401 (407 in proxy mode):
    // 1 when the reply was taken over (the gateway's challenge goes
    // instead), 0 when it is relayed as it is.
    int (*should_unauth)(http_sn* sn) = nullptr;
    // A parsed request that may be the post of an authentication form: 1
    // when it took the request.
    int (*form_post)(http_sn* sn) = nullptr;
};
http_stages& ahttpd_stages();

// ---- Sessions ---------------------------------------------------------------

http_sn* make_session();
int next_request(int clnt_sock, http_sn* sn);
void end_session(http_sn* sn, int how);
void end_next_session(http_sn* sn, int direction);
int http_sock_read(int sock, char* buf, int size, int side);
int http_sock_write(int sock, const char* buf, int len, int side);
int http_close_sock(int sock, int side);
// 1 when SSL holds bytes of the socket that no read event will announce.
int http_sock_pending(int sock, int side);
int handle_read_error(http_sn* sn, int sock, const char* text, int result);
int handle_write_error(http_sn* sn, int sock, int buf_len, int result, const char* text);
void session_touch(http_sn* sn);
void update_next(http_sn* sn, int level);
void s_to_c_check(int sock, void* opaque);
// The oldest live session (the head of the list), or null.
http_sn* http_live_head();
// Ends every session idle for longer than the idle time-out; the number ended.
int http_idle_scan();

// ---- Requests ---------------------------------------------------------------

int read_headers(int sock, char* buf, int* fill, http_sn* sn, int side);
int read_from_clnt(int clnt_sock, http_sn* sn);
void read_from_clnt_cb(int sock, void* opaque);
int make_compare_uri(http_sn* sn);
std::string make_full_uri(const http_sn* sn, int use_host);
int extract_url_fields(const char* text, http_sn* sn);
int validate_header(const std::string& line);
int http_is_valid_uri(const std::vector<std::string>& hdrs);
// 1 when method is one the server takes.
int http_method_known(const std::string& method);
// The client kind in the low byte, with the challenge and length bits.
uint32_t http_client_kind(const char* user_agent);
// The version x1000 of a request line; 900 when it names none and is alone.
int http_request_version(const std::string& line, int alone);
// Header vector routines. Index of the header, -1 when missing; value
// without its line end.
int http_find_header(const std::vector<std::string>& hdrs, const char* name, std::string* value);
void http_set_header(std::vector<std::string>& hdrs, const char* name, const char* value);
int http_remove_header(std::vector<std::string>& hdrs, const char* name);
void http_set_request_url(std::vector<std::string>& hdrs, const std::string& url);
// Content-Length: 0 none given, 1 read into *length, -1 when the request's
// body would be framed two ways or the value is no decimal number.
int http_request_body_length(const std::vector<std::string>& hdrs, long long* length);
// Accounts n body bytes at data; moves what follows the body into next_buf.
// The bytes to forward.
int check_entity_len(http_sn* sn, const char* data, int n);

// ---- Replies ------------------------------------------------------------------

enum http_page_id {
    HTTP_PAGE_UNAUTH_SERVER, HTTP_PAGE_ACCESS_DENIED, HTTP_PAGE_CONNECT_FAILED, HTTP_PAGE_NEXT_PROXY,
    HTTP_PAGE_FORM_USED, HTTP_PAGE_FORM_NAME, HTTP_PAGE_FORM_EXPIRED, HTTP_PAGE_UNKNOWN_SERVER,
    HTTP_PAGE_SCHEME, HTTP_PAGE_NO_AUTH, HTTP_PAGE_BUSY, HTTP_PAGE_SIMPLE, HTTP_PAGE_METHOD,
    HTTP_PAGE_INVALID_REQUEST, HTTP_PAGE_INVALID_RESPONSE, HTTP_PAGE_INTERNAL,
};
// The page of id; arg fills its "%.40s"-like field (HTML-escaped), code the
// internal error number.
std::string http_page(int id, const char* arg, int code);
std::string html_escape(const std::string& text);

void http_reply_reset(http_sn* sn);
void http_reply_add(http_sn* sn, const char* name, const char* value);
void http_reply_nocache(http_sn* sn);
void http_reply_body(http_sn* sn, const char* type, const std::string& body);
// raw: the page alone; else a status line ("HTTP/1.0 " and status, default
// "200"), the no-cache headers when asked, and the page as body.
void http_reply_page(http_sn* sn, int raw, const char* status, int nocache, const std::string& page);
int send_headers(int sock, char* buf, int* fill, http_sn* sn, int side);
void send_reply(int sock, void* opaque);
int http_handle_error(http_sn* sn, int code);
// The status text of an error page.
const char* http_error_status(http_sn* sn);
// Sets the page, status and log fields of a refused request and sends it.
void http_refuse(http_sn* sn, int page_id, const char* status, const char* reason);
// The page decision: chooses the reply, reads a body still to come, sends.
void http_send_page(http_sn* sn);
// Sends the reply already built in the session's reply vector: logged, a
// body still to come read first.
void http_send_built(http_sn* sn);
void dump_clnt_buf(int sock, void* opaque);
int make_redirect_msg(http_sn* sn);
void build_and_send_av_inf_http_msg(http_sn* sn, const char* text);
void build_and_send_aux_srvr_http_msg(http_sn* sn, const char* server, int kind);
int http_sendlog(http_sn* sn);

// ---- Start-up ------------------------------------------------------------------

// Reads settings from an object-set text ("(ahttpd :port (8080) ...)").
// 0, or -1 with a message in *error.
int ahttpd_read_settings(const char* text, std::string* error);
// Listens on addr:port (port 0: a free one, given back in *bound). The
// listening socket, or -1.
int ahttpd_listen(uint32_t addr, int port, int* bound);
void ahttpd_stop_listen(int sock);
// A session for an accepted socket: counted, on the live list, reading (or
// in its TLS handshake first).
void ahttpd_start_session(int sock, uint32_t addr, uint16_t port);
// Client-side TLS from PEM files: 0, or -1 with a message in *error.
int ahttpd_load_client_ssl(const char* cert_file, const char* key_file, std::string* error);
void ahttpd_free_client_ssl();
// Starts or stops the periodic idle scan.
void ahttpd_start_idle_scan();
void ahttpd_stop_idle_scan();

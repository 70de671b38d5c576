// Forwarding a request to its server and relaying the reply: the server
// connection (opened, or the kept-alive one reused), TLS toward the server,
// the request's header block and body, CONNECT tunnels, and the reply relay
// with its content-security gates.
#pragma once

#include <string>

struct http_sn;
class QxSet;

// The "forward" decision for a session whose server entry is resolved: the
// FTP gateway for "ftp" without next proxy, else the server connection.
// 1 when it ended the session.
int http_forward(http_sn* sn);

// The session's server socket: the kept-alive one, or -1 when a new one is
// to be connected (no entry or no address: the failed-connect page is due).
int create_www_sock(http_sn* sn);
using http_sock_cb = void (*)(int sock, void* opaque);
// Connects the session's server socket; connected or failed runs once.
// timeout in seconds, 0 none.
void connect_www_sock(http_sn* sn, http_sock_cb connected, http_sock_cb failed, int timeout);
void connect_foreign_host_to_www_server(int sock, void* opaque);
void send_request_to_server(int sock, void* opaque);
void c_to_s_read(int sock, void* opaque);
void c_to_s_write(int sock, void* opaque);
// 1 added, 0 nothing to add, -1 refused.
int add_session_to_accounting(http_sn* sn);
void failed_to_connect_www_server(int sock, void* opaque);

// The reply relay.
void s_to_c_read(int sock, void* opaque);
void s_to_c_write(int sock, void* opaque);
// The anti-virus hand-over: the channel is ready for the reply's bytes;
// the channel's checked bytes (len 0: no more) for the client; the
// hand-over stopped (refusal or failure) so that a page may go instead.
void http_av_ready(http_sn* sn);
void http_av_output(http_sn* sn, const char* bytes, int len);
void http_av_stop(http_sn* sn);
// The FTP gateway put count new reply bytes at sn->sbuf + sn->sbuf_len.
void http_relay_feed(http_sn* sn, int count);

// Relay-mode bits.
constexpr unsigned HTTP_RELAY_SERVER_OPEN = 1;
constexpr unsigned HTTP_RELAY_HELD = 2;
constexpr unsigned HTTP_RELAY_PASS = 8;
constexpr unsigned HTTP_RELAY_UNAUTH = 0x10;
constexpr unsigned HTTP_RELAY_END_AFTER_WRITE = 0x20;
constexpr unsigned HTTP_RELAY_COLLECT = 0x100;

// TLS toward servers (SSL-mode bit 1) follows http_conf's server_ca,
// server_verify and cipher_strength.
// The parameters handed to the TLS layer for server connections (a new set,
// not yet referenced).
QxSet* http_server_ssl_params();
// Drops the context built for server connections (settings changed).
void ahttpd_free_server_ssl();

// Keeps the TLS session of the session's server connection in its entry
// (and hands it to the destination step's table) for the next connection.
void http_keep_server_tls(http_sn* sn);

// Puts the forwarding and relay stages into ahttpd_stages().
void ahttpd_register_forwarding();

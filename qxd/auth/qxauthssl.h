// What both sides of the "ssl" and "sslclear" methods share: the TLS
// contexts, the key and session databases' part in a handshake, known
// connections, the proofs of first contact and the blocking client.
//
// The handshake is TLS 1.2. A side that holds the peer's "dhpubkey" (status
// 0 or 2) runs it with a pre-shared key made from the DH secret of its own
// key and that value, so only a peer holding the matching private key can
// finish it; a saved session is offered (client) or cached (daemon) for
// resumption. First contact runs on an ephemeral handshake against a
// throw-away server certificate: there the proofs over the master secret,
// keyed with the initialisation password, are what authenticates. Public
// values travel as counted buffers inside the session.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>

struct qxSSL_ctx;
struct qxasync_conn;

constexpr int kQxauthsslProofMax = 64;
constexpr int kQxauthsslWaitMs = 30000;

// The context of a side (daemon or client) for its own status: null when it
// cannot be made.
qxSSL_ctx* qxauthssl_ctx(bool server, int status);
// Readies fd's handshake with the peer: the pre-shared key's peer, and the
// saved session (the daemon caches it; a client of status other than 1 gets
// it in *session, to offer and free). 0, or -1 when the local key is
// missing.
int qxauthssl_prepare(int fd, const char* peer, bool server, int status, SSL_SESSION** session);
// Drops what qxauthssl_prepare noted for fd.
void qxauthssl_release(int fd);

// The statuses combined, the refusals logged: 0, 1, 2, or -1.
int qxauthssl_combine(int mine, int peer, const char* name);
// 1 when the connection on fd is one of the peer's known ones (a resumed
// session whose master secret is the saved one, or a handshake on the key
// made from the saved "dhpubkey"); the session is then saved. Else 0.
int qxauthssl_known_connection(const char* name, int fd);
// Saves fd's session as the peer's: 0 or -1.
int qxauthssl_save_session(const char* name, int fd);

// The local public value (big-endian) into pub, room kQxauthPubMax: its
// length, or -1.
int qxauthssl_my_public(uint8_t* pub);
// The proof over fd's master secret and the local public value into out
// (kQxauthsslProofMax): its length, or -1.
int qxauthssl_my_proof(const char* name, int fd, uint8_t* out);
// Checks the peer's proof over its public value; only on a match the value
// is stored and the session saved. 0, or -1 with nothing stored.
int qxauthssl_check_proof(const char* name, int fd, const uint8_t* pub, size_t publen, const uint8_t* proof,
                          size_t prooflen);
// Re-sync: stores the peer's public value and saves the session: 0 or -1.
int qxauthssl_resync(const char* name, int fd, const uint8_t* pub, size_t publen);

// Blocking "ssl" of a remote call: 0 or 1 success, negative failure. The
// descriptor's items then travel inside the session.
int qx_ssl_identify(int fd);

// The exchange of either side on an asynchronous connection, from starting
// the handshake to the last public value: fail(conn) ends it on a failed
// check, done(conn) once it succeeded. As a handler's result.
using qxauthssl_end_fn = int (*)(qxasync_conn* conn);
int qxauthssl_step(qxasync_conn* conn, void* data, int length, bool server, qxauthssl_end_fn fail,
                   qxauthssl_end_fn done);

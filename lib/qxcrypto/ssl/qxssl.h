// SSL over non-blocking sockets of the event loop: contexts made from
// configuration sets, the peer-verification rules, external-key RSA objects,
// one record per descriptor with a stepped handshake, read/write/close that
// go through SSL when the descriptor has a session and to the socket when
// not, an orderly stop that leaves the socket carrying plain bytes, and
// sessions kept as object sets.
//
// Everything runs on the thread of the event loop that owns the descriptor.
// Results: 0 success, negative failure (see qxSSL_status), or null.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

class QxSet;
struct T_env;
struct qxasync_conn;

// ---- Contexts and parameters ---------------------------------------------

// A context holder; the first field is the OpenSSL context.
struct qxSSL_ctx {
    SSL_CTX* ctx = nullptr;
};

// Builds a context from a configuration set (or none) into the holder (or
// the process's default holder); a context the holder had is freed. Both
// method choices of the compatibility flag give TLS 1.2 or newer. 0 or -1.
int qxSSL_init_ctx(qxSSL_ctx* holder, QxSet* conf, int compat);
int qxSSL_init_ctx_client(qxSSL_ctx* holder, QxSet* conf);
// Frees the holder's context (the default holder's for null).
void qxSSL_free_ctx(qxSSL_ctx* holder);
// The process's default holder.
qxSSL_ctx* qxSSL_default_ctx();

// Applies one connection's parameters (cipher levels, verification mode,
// own certificate and key); none changes nothing. 0 or -1.
int qxSSL_conn_params(SSL* ssl, QxSet* params);

// The cipher-list text of the strength levels, or null for an unknown level.
// The text lives in a per-thread buffer overwritten by the next call.
const char* SSL_cipher_string(const char* min, const char* max, const char* keyexchange, const char* speed);

// What the levels give OpenSSL 3 (the table is beside the code).
struct qxSSL_tls_choice {
    int usable = 0;         // 0: nothing usable, set-up fails
    int null_only = 0;      // 1: NULL suites only (no encryption)
    int min_version = 0;    // TLS1_2_VERSION
    int max_version = 0;    // 0 for the newest
    const char* ciphers = nullptr;  // the TLS 1.2 cipher list
};
qxSSL_tls_choice qxSSL_map_levels(const char* min, const char* max, const char* keyexchange);

// Verification modes.
enum { QXSSL_VERIFY_NO = 0, QXSSL_VERIFY_TRY = 1, QXSSL_VERIFY_YES = 3 };
// The mode of a parameter set: "auth-peer" when given, else "yes" where a
// peer name ("peerdn" or a "ca" name) is configured, else "try".
int qxSSL_authopt_from_conndef(const QxSet* params);

int qxSSL_own_keycert(SSL_CTX* ctx, QxSet* params, X509** cert, EVP_PKEY** key);
int qxSSL_my_keycert_from_obj(QxSet* keyobj, X509** cert, EVP_PKEY** key);
int qxSSL_my_keycert_from_certobj(SSL_CTX* ctx, QxSet* caref, X509** cert, EVP_PKEY** key);
// The private key of a key object ("value", "cbkey" or "private"/"pkcs8"),
// or null. The caller frees it.
EVP_PKEY* qxSSL_RSA_from_set(QxSet* keyobj);

int qxSSLctx_AddCA(SSL_CTX* ctx, QxSet* ca, const char* keyname);
int qxSSLctx_AddCA_default(SSL_CTX* ctx, QxSet* ca);

int verify_callback(int ok, X509_STORE_CTX* store);
int qxSSL_verify_cert(X509_STORE_CTX* store, void* arg);
// 1 when the distinguished-name text equals the name, else 0.
int qxSSL_cmp_SSLeayDN(const char* text, X509_NAME* name);

// ---- External-key RSA objects ("CB RSA") -----------------------------------

// sign(opaque, 1, input, input length, output, output length out) < 0 on
// failure; release(opaque) once when the key goes.
using qxSSL_sign_fn = int (*)(void* opaque, int action, const unsigned char* in, int in_len, unsigned char* out,
                              int* out_len);
using qxSSL_release_fn = void (*)(void* opaque);
RSA* qxSSL_RSAcreate(void* opaque, qxSSL_sign_fn sign, qxSSL_release_fn release);
void qxSSL_RSA_free(RSA* key);
void qxSSL_RSAfree(RSA* key);
// The handle a configuration's "cbkey" names this key by (0 for none).
uint32_t qxSSL_RSA_handle(RSA* key);
// The live external key of a handle, with a reference the caller drops; null
// for a handle that names no external key of this process.
RSA* qxSSL_RSA_from_handle(uint32_t handle);

int by_asn1_ctrl(X509_LOOKUP* lookup, int cmd, const char* argp, long argl, char** ret);
X509_LOOKUP_METHOD* qxSSL_asn1_lookup_method();

// ---- Descriptor records ----------------------------------------------------

enum qxSSL_status {
    QXSSL_OK = 0,
    QXSSL_FAIL = -1,      // failure or handshake time-out
    QXSSL_STEPS = -2,     // too many waiting steps or a wrong state
    QXSSL_HANDSHAKE = -3,
    QXSSL_PEERDN = -4,
    QXSSL_AGAIN = -6,     // would block: try again on the next read event
};

enum qxSSL_state {
    QXSSL_NONE = 0,
    QXSSL_CONNECTED = 1,
    QXSSL_CLIENT_HS = 2,
    QXSSL_SERVER_HS = 3,
    QXSSL_PEER_CLOSED = 4,
    QXSSL_CLOSING = 5,
    QXSSL_STOPPING = 6,
};

// Flag bits: 0-1 the verification mode; 6 the "ca" name was found in the
// chain; 7 a verification failure was noted.
constexpr uint32_t QXSSL_FLAG_MODE = 3;
constexpr uint32_t QXSSL_FLAG_CA_SEEN = 0x40;
constexpr uint32_t QXSSL_FLAG_FAILED = 0x80;
constexpr uint32_t QXSSL_DEFAULT_TIMEOUT = 20000;
constexpr int QXSSL_MAX_STEPS = 20;
constexpr int QXSSL_WRITE_MAX = 15000;

using qxSSL_done_fn = void (*)(SSL* ssl, void* user_data, int status);

struct qxSSL_conn {
    SSL* ssl = nullptr;
    int state = QXSSL_NONE;
    int steps = 0;
    void* user_data = nullptr;
    std::string peer_name;  // empty: none
    QxSet* conf = nullptr;  // counted reference
    uint32_t timeout = QXSSL_DEFAULT_TIMEOUT;
    uint32_t flags = 0;
    qxSSL_done_fn done = nullptr;
    T_env* env = nullptr;
    // Which socket the record serves: one closed elsewhere and its number
    // reused is told apart by its identity.
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    int last_status = 0;  // of the latest handshake; kept by a reset
};

// The record of a descriptor (made on first use); a record whose socket was
// closed elsewhere comes back reset.
qxSSL_conn* qxSSL_fd_record(int fd);
// The record an SSL connection of this layer belongs to, or null.
qxSSL_conn* qxSSL_record_of(const SSL* ssl);

// ---- Handshakes ------------------------------------------------------------

int qxSSL_new_client(qxSSL_ctx* ctx, SSL_SESSION* session, int fd, qxSSL_done_fn done, void* user_data, QxSet* conf);
int qxSSL_new_client_nosession(qxSSL_ctx* ctx, int fd, qxSSL_done_fn done, void* user_data, QxSet* conf);
// Same with an environment (null: the default one) and the server role.
int qxSSL_do_new_client(T_env* env, qxSSL_ctx* ctx, SSL_SESSION* session, int fd, qxSSL_done_fn done,
                        void* user_data, QxSet* conf);
int qxSSL_do_new_server(T_env* env, qxSSL_ctx* ctx, int fd, qxSSL_done_fn done, void* user_data, QxSet* conf);
int qxSSL_connect_step(qxSSL_ctx* ctx, int fd, SSL** out, QxSet* conf);
int qxSSL_connect_step_session(qxSSL_ctx* ctx, SSL_SESSION* session, int fd, SSL** out, QxSet* conf);
// One step of a client handshake on fd with the default context, offering
// the session: 0 when it completed, -6 when it would block (call again once
// fd is readable), another negative value on failure (fd closed). The two
// words are not used.
int qxSSL_identify_start(int unused1, SSL_SESSION* session, int fd, int unused2, QxSet* params);

// Asynchronous connections. On success the connection's handler is called
// as for a connect, handler(connection, opaque, 0); on failure the
// connection is ended. qxasync_ssl_status gives the handshake's status from
// either call.
int qxasync_ssl_connect(qxasync_conn* conn, qxSSL_ctx* ctx, QxSet* conf);
int qxasync_ssl_accept(qxasync_conn* conn, qxSSL_ctx* ctx, QxSet* conf);
int qxasync_ssl_connect_session(qxasync_conn* conn, qxSSL_ctx* ctx, SSL_SESSION* session, QxSet* conf);
int qxasync_ssl_status(const qxasync_conn* conn);

// ---- Data ------------------------------------------------------------------

int qxSSL_read(int fd, char* buf, int size);
int qxSSL_write(int fd, const char* buf, int len);
// Starts the closing exchange, the socket closed when it ends; on a
// blocking socket ours is sent and the socket closed at once.
int qxSSL_close(int fd);
int qxSSL_fd_has_input(int fd);
int qxSSL_fd_stop(int fd);

// ---- Queries ---------------------------------------------------------------

SSL* qxSSL_fd_ssl(int fd);
SSL_SESSION* qxSSL_fd_session(int fd);
int qxSSL_fd_peer_authenticated(int fd);
int qxSSL_peer_authenticated(const SSL* ssl);
int qxSSL_has_peer_cert(const SSL* ssl);
// Lengths; with a buffer the bytes are copied when they fit in room, and -1
// (nothing copied) when they do not.
int qxSSL_get_peer_cert(const SSL* ssl, unsigned char* buf, int room);
int qxSSL_fd_peer_session_id(const SSL* ssl, unsigned char* buf, int room);
int qxSSL_peer_dh_value(SSL* ssl, unsigned char* buf, int room);
int qxSSL_fd_peer_dh_value(int fd, unsigned char* buf, int room);
// The peer's ephemeral key-exchange value of the handshake (big-endian for
// finite-field DH), as qxSSL_peer_dh_value.
int qxSSL_peer_dh_public(SSL* ssl, unsigned char* buf, int room);
// The session's master secret, 0 without a session. It binds a proof to
// this very connection: never log it.
int qxSSL_master_secret(const SSL* ssl, unsigned char* buf, int room);
int qxSSL_session_reused(const SSL* ssl);
int qxSSL_fd_session_reused(int fd);
int qxSSL_cipher_bits(const SSL* ssl);

// ---- Sessions --------------------------------------------------------------

// {"value": hex of the session's DER}; the value holds the master secret:
// it is never logged.
QxSet* qxSSL_session_to_set(SSL_SESSION* session, long timeout);
QxSet* qxSSL_fd_session_to_set(int fd, long timeout);
SSL_SESSION* qxSSL_session_from_set(const QxSet* set);
int qxSSL_ctx_add_session(qxSSL_ctx* ctx, const QxSet* set);
// The same under the name the key-exchange code uses: -1 without a cache
// or a session.
int qxSSL_session_cache_add(qxSSL_ctx* ctx, const QxSet* set);
int qxSSL_ctx_remove_session(qxSSL_ctx* ctx, SSL_SESSION* session);
int qxSSL_session_same_id(const SSL_SESSION* a, const SSL_SESSION* b);
void qxSSL_session_ref(SSL_SESSION* session);
void qxSSL_session_free(SSL_SESSION* session);

void qxSSL_print_errors();

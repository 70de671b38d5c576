// Descriptor records, the stepped handshake, data transfer, the orderly
// stop, the asynchronous-connection glue, queries and sessions.
#include "lib/qxcrypto/ssl/qxssl.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "lib/qxcrypto/ssl/qxssl_int.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxasync.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"

namespace {

// Guards lookups and insertions in the table, not the fields of a record. A stored record is never
// erased, only put back to its zero state by reset, so a pointer handed out under the lock stays
// valid after the lock is dropped.
std::mutex g_table_mutex;
std::unordered_map<int, std::unique_ptr<qxSSL_conn>> g_table;

// The static is initialised on the first call, so the process registers one slot. That slot holds
// the pointer from an SSL back to its record.
int record_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// A descriptor number can be reused, but the device and inode pair names the socket behind it.
// Both outputs are left unwritten on failure, so the caller must test the result first.
bool socket_identity(int fd, dev_t* dev, ino_t* ino) {
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) return false;
    *dev = st.st_dev;
    *ino = st.st_ino;
    return true;
}

void timeout_timer(void* opaque);
void step_handler(int fd, void* opaque);
void shutdown_watch(int fd, void* opaque);

// Back to the zero state; the socket is closed when close_fd is set.
void reset(qxSSL_conn* r, bool close_fd) {
    // The timer has to go while r->env still names its event environment, which is cleared further
    // down. A timer left armed would later fire on a record that may already serve another
    // connection.
    if (r->state != QXSSL_NONE || r->ssl) {
        T_event_do_untimeout(r->env, timeout_timer, r);
    }
    if (r->ssl) {
        // The back pointer is cut before the free, so a lookup through the SSL from here on finds
        // no record.
        SSL_set_ex_data(r->ssl, record_index(), nullptr);
        SSL_free(r->ssl);
    }
    // The number is the record's key in the table and outlives the reset. last_status is not
    // cleared either, which lets qxasync_ssl_status answer after a failed handshake has been torn
    // down.
    int fd = r->fd;
    r->ssl = nullptr;
    r->state = QXSSL_NONE;
    r->steps = 0;
    r->user_data = nullptr;
    r->peer_name.clear();
    if (r->conf) QxSet_unref(r->conf);
    r->conf = nullptr;
    r->timeout = QXSSL_DEFAULT_TIMEOUT;
    r->flags = 0;
    r->done = nullptr;
    r->env = nullptr;
    r->dev = 0;
    r->ino = 0;
    // Closing comes last: once the number is free another thread may get it back from the system,
    // and by then the record must hold nothing of the old connection.
    if (close_fd && fd >= 0) qxasync_close(fd);
}

// Plain lookup without the identity test of live_record. It suits callers that need the record
// itself even when its socket is already closed, such as note_status.
qxSSL_conn* find_record(int fd) {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    auto it = g_table.find(fd);
    return it == g_table.end() ? nullptr : it->second.get();
}

// The record of fd when it carries SSL state for this very socket.
qxSSL_conn* live_record(int fd) {
    qxSSL_conn* r = find_record(fd);
    // A record at rest has no device and inode noted, so there is nothing to compare.
    if (!r || r->state == QXSSL_NONE) return r;
    dev_t dev = 0;
    ino_t ino = 0;
    // Say descriptor 7 was closed behind this layer and the number went to a new socket: the inode
    // differs, the old SSL state is freed, and 7 stays open because it now belongs to someone
    // else.
    if (!socket_identity(fd, &dev, &ino) || dev != r->dev || ino != r->ino) {
        if (qx_verbose) qx_debug_log(0, 0, "qxSSL: fd=%d was closed elsewhere, record reset", fd);
        reset(r, false);
    }
    return r;
}

// The socket BIO with one change: writes never raise SIGPIPE when the peer
// has gone (a closed peer is an error result, not the end of the process).
int nosignal_write(BIO* b, const char* buf, int len) {
    int fd = -1;
    BIO_get_fd(b, &fd);
    BIO_clear_retry_flags(b);
    ssize_t n = ::send(fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
    // The retry flag is what makes SSL_get_error answer SSL_ERROR_WANT_WRITE. Without it a full
    // send buffer would look like a fatal system error.
    if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(b);
    return static_cast<int>(n);
}

// Built once on first use and shared by every connection. Only the write routine differs; the rest
// is borrowed from the standard socket BIO. If the table can't be allocated the result is null,
// and bind_socket reports failure.
const BIO_METHOD* socket_method() {
    static BIO_METHOD* method = [] {
        const BIO_METHOD* base = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "qxssl socket");
        if (!m) return m;
        BIO_meth_set_write(m, nosignal_write);
        BIO_meth_set_read(m, BIO_meth_get_read(base));
        BIO_meth_set_puts(m, BIO_meth_get_puts(base));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(m, BIO_meth_get_create(base));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        return m;
    }();
    return method;
}

bool bind_socket(SSL* ssl, int fd) {
    const BIO_METHOD* m = socket_method();
    BIO* bio = m ? BIO_new(m) : nullptr;
    if (!bio) return false;
    // With BIO_NOCLOSE, freeing the SSL leaves the socket open. That lets reset decide through
    // close_fd, and lets a connection go back to plain traffic on the same descriptor.
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    // One BIO serves both directions. SSL_set_bio takes over a single reference when both
    // arguments are the same, so it must not be freed here.
    SSL_set_bio(ssl, bio, bio);
    return true;
}

// A failed fcntl counts as non-blocking.
bool is_blocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

const char* state_text(SSL* ssl) { return ssl ? SSL_state_string_long(ssl) : "(none)"; }

void log_ciphers(SSL* ssl) {
    if (!qx_verbose) return;
    qx_debug_log(0, 0, "SSL Ciphers:");
    qx_debug_log(0, 0, "Chipher List:");
    STACK_OF(SSL_CIPHER)* list = SSL_get_ciphers(ssl);
    for (int i = 0; list && i < sk_SSL_CIPHER_num(list); ++i)
        qx_debug_log(0, 0, "%d: %s", i, SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i)));
}

// Prepares the record of fd for a handshake but sends nothing; do_init_step does the talking.
// Returns 0 with the state at QXSSL_CLIENT_HS or QXSSL_SERVER_HS, or -1. Callers set user_data
// afterwards, because it is cleared here.
int prep_connection(qxSSL_ctx* holder, SSL_SESSION* session, int fd, bool server, QxSet* conf, qxSSL_done_fn done,
                    T_env* env) {
    qxSSL_conn* r = qxSSL_fd_record(fd);
    if (!r) return -1;
    // A connection already on this descriptor is left as it is, its socket included. Failures
    // further down reset the record and close the socket.
    if (r->state != QXSSL_NONE) {
        if (qx_verbose)
            qx_debug_log(0, 0, "qxSSLprep_connection: ssl connecten exist on this fd %d (%d)", fd, r->state);
        return -1;
    }
    reset(r, false);
    r->timeout = QXSSL_DEFAULT_TIMEOUT;
    if (!holder) holder = qxSSL_default_ctx();
    // A context is set up on its first use. The default one is passed to qxSSL_init_ctx as null,
    // any other by its own pointer.
    if (!holder->ctx) qxSSL_init_ctx(holder == qxSSL_default_ctx() ? nullptr : holder, nullptr, 1);
    if (!holder->ctx) {
        if (qx_verbose) qx_debug_log(0, 0, "qxSSLprep_connection: No SSL_CTX");
        reset(r, true);
        return -1;
    }
    SSL* ssl = SSL_new(holder->ctx);
    if (!ssl) {
        if (qx_verbose) qx_debug_log(0, 0, "qxSSLprep_connection: SSL_new");
        qxSSL_print_errors();
        reset(r, true);
        return -1;
    }
    SSL_set_ex_data(ssl, record_index(), r);
    r->ssl = ssl;
    // SSL_set_session takes its own reference, so the caller keeps and later releases its own.
    if (session) SSL_set_session(ssl, session);
    // The context's own parameters are on the connection already.
    bool own = !conf;
    // Without a set from the caller, the context's "default" entry is only remembered, for the
    // peerdn check after the handshake. A caller's set is also applied to this SSL.
    if (own) conf = qxobj_find_or_add(qxssl_ctx_conf(holder->ctx), "default", 0);
    if (!own && qxSSL_conn_params(ssl, conf) < 0) {
        reset(r, true);
        return -1;
    }
    // Read after the parameters have been applied, so that it reflects what they set rather than
    // the context's mode alone.
    int mode = SSL_get_verify_mode(ssl) & static_cast<int>(QXSSL_FLAG_MODE);
    if (qx_verbose) qx_debug_log(0, 0, "qxSSLprep_connection: verify %d", mode);
    log_ciphers(ssl);
    // This reference is given back by reset. Up to this point r->conf is null, so the error exits
    // above release nothing they don't own.
    if (conf) QxSet_ref(conf);
    r->conf = conf;
    // The flags were zeroed by the reset above, so a failed bit found here was set during this
    // setup; it is kept while the mode bits are filled in.
    r->flags = (r->flags & QXSSL_FLAG_FAILED) | static_cast<uint32_t>(mode);
    if (server) SSL_set_accept_state(ssl);
    else SSL_set_connect_state(ssl);
    // The identity noted here is what live_record compares on later calls. It has to be in place
    // before the state leaves QXSSL_NONE, or the next lookup would take the record for a stale one
    // and reset it.
    if (!bind_socket(ssl, fd) || !socket_identity(fd, &r->dev, &r->ino)) {
        qxSSL_print_errors();
        reset(r, true);
        return -1;
    }
    r->user_data = nullptr;
    r->steps = 0;
    r->state = server ? QXSSL_SERVER_HS : QXSSL_CLIENT_HS;
    r->done = done;
    r->env = env;
    return 0;
}

// The read handler is removed first, since reset clears r->env and closes the descriptor. The
// status is passed straight through so that callers can return it.
int fail_step(int fd, qxSSL_conn* r, bool timers, int status) {
    if (timers) T_event_do_clear_read(r->env, fd);
    reset(r, true);
    return status;
}

void log_connected(qxSSL_conn* r) {
    if (!qx_verbose) return;
    SSL* ssl = r->ssl;
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
    qx_debug_log(0, 0, "qxSSLdo_init_step:  conncected, used %s ,%s (%d)", SSL_get_version(ssl),
                 c ? SSL_CIPHER_get_name(c) : "(nil)", qxSSL_cipher_bits(ssl));
    if (!r->peer_name.empty()) qx_debug_log(0, 0, "Peer is: %s", r->peer_name.c_str());
    else qx_debug_log(0, 0, "Peer not authenticated");
    unsigned char dh[256];
    int n = qxSSL_peer_dh_value(ssl, dh, sizeof dh);
    // A public value larger than the buffer comes back as -1 from copy_out and is simply not
    // printed.
    if (n >= 1 && n <= 256) {
        qx_debug_log(0, 0, "Peer DH is:");
        qx_hex_dump(dh, n);
    }
}

// Runs one handshake step and returns QXSSL_OK, QXSSL_AGAIN or an error status. With timers set,
// the event loop drives the steps and this function manages the timeout and read handler; without
// it, the caller repeats the call itself. When the handshake fails the record is reset and the
// socket closed.
int do_init_step(int fd, qxSSL_conn* r, bool timers) {
    if (qx_verbose) qx_debug_log(0, 0, "qxSSLdo_init_step: %s", state_text(r->ssl));
    // The timeout is cancelled here and armed again on each wait, so it limits the pause between
    // two steps and not the whole handshake. The step counter bounds the total.
    if (timers) T_event_do_untimeout(r->env, timeout_timer, r);
    int rc;
    if (r->state == QXSSL_CLIENT_HS) rc = SSL_connect(r->ssl);
    else if (r->state == QXSSL_SERVER_HS) rc = SSL_accept(r->ssl);
    else {
        if (qx_verbose) qx_debug_log(0, 0, "qxSSLdo_init_step: wrong state for fd=%d - %d", fd, r->state);
        return QXSSL_STEPS;
    }
    // SSL_get_error looks at the thread's error queue, so it must follow the SSL call before
    // anything else touches that queue.
    int err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(r->ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        // The counter starts at 0 and is raised before the test, so QXSSL_MAX_STEPS waits are
        // allowed and the one after that ends the connection. A peer that trickles data can't keep
        // a handshake going without end.
        if (++r->steps <= QXSSL_MAX_STEPS) {
            if (timers) T_event_do_timeout(r->env, r->timeout, timeout_timer, r);
            return QXSSL_AGAIN;
        }
        if (qx_verbose) qx_debug_log(0, 0, "qxSSLdo_init_step: to many times (%d) fd=%d", r->steps, fd);
        return fail_step(fd, r, timers, QXSSL_STEPS);
    }
    if (rc <= 0) {
        if (qx_verbose) {
            // Peeking leaves the entry queued, so qxSSL_print_errors can still print the full
            // stack.
            qx_debug_log(0, 0, "Error is: %lX", ERR_peek_error());
            qx_debug_log(0, 0, "qxSSLdo_init_step: Error conncecting");
        }
        qxSSL_print_errors();
        return fail_step(fd, r, timers, QXSSL_HANDSHAKE);
    }
    // The handshake's read handler goes as soon as it is done, leaving the descriptor free for the
    // handler of whoever uses the connection next.
    if (timers) T_event_do_clear_read(r->env, fd);
    // The name the configuration expects of the peer. When it is absent or empty the comparison is
    // left out.
    const char* peerdn = r->conf ? qxobj_get_str(r->conf, "peerdn") : nullptr;
    if (peerdn && *peerdn) {
        // The name means something only on a chain that verified.
        X509* peer = SSL_get0_peer_certificate(r->ssl);
        if (!peer || !qxSSL_peer_authenticated(r->ssl) ||
            !qxSSL_cmp_SSLeayDN(peerdn, X509_get_subject_name(peer))) {
            if (qx_verbose) qx_debug_log(0, 0, "qxSSLdo_init_step: wrong DN");
            // A direct reset is enough here, because the read handler was already removed above.
            reset(r, true);
            return QXSSL_PEERDN;
        }
    }
    log_connected(r);
    r->state = QXSSL_CONNECTED;
    return QXSSL_OK;
}

// Read handler of a handshake, also called directly for the first step. Success hands the callback
// the SSL, which stays owned by the record; failure hands it null and the status.
void step_handler(int fd, void* opaque) {
    auto* r = static_cast<qxSSL_conn*>(opaque);
    // Both are copied before the step, because a failing step resets the record and clears them.
    // Reading them afterwards would lose the callback.
    qxSSL_done_fn done = r->done;
    void* user = r->user_data;
    int rc = do_init_step(fd, r, true);
    if (rc == QXSSL_AGAIN) return;
    if (rc < 0) {
        if (done) done(nullptr, user, rc);
        return;
    }
    if (done) done(r->ssl, user, 0);
}

// Serves two waits: a stalled handshake, and a peer that doesn't answer the closing message.
// Either way the socket is closed.
void timeout_timer(void* opaque) {
    auto* r = static_cast<qxSSL_conn*>(opaque);
    if (qx_verbose) qx_debug_log(0, 0, "qxSSLinit_timeout: 0x%X", static_cast<unsigned>(r->state));
    // The callback reports the outcome of a handshake, so it is not called for a connection that
    // is being closed.
    qxSSL_done_fn done = r->state == QXSSL_CLOSING ? nullptr : r->done;
    void* user = r->user_data;
    T_event_do_clear_read(r->env, r->fd);
    reset(r, true);
    // Called after the reset, so the callback finds the record at rest and the old socket already
    // closed.
    if (done) done(nullptr, user, QXSSL_FAIL);
}

// A return of -1 means the handshake was not started and done is not called. After a 0 the outcome
// comes through done, which may already have run by the time this returns.
int start_with_callback(T_env* env, qxSSL_ctx* ctx, SSL_SESSION* session, int fd, bool server, qxSSL_done_fn done,
                        void* user_data, QxSet* conf) {
    if (prep_connection(ctx, session, fd, server, conf, done, env) < 0) return -1;
    qxSSL_conn* r = find_record(fd);
    r->user_data = user_data;
    if (!T_event_do_set_read(r->env, fd, step_handler, r)) {
        reset(r, true);
        return -1;
    }
    // The first step can't wait for the read handler: a client has to send its opening message
    // before there is anything to read.
    step_handler(fd, r);
    return 0;
}

// Returns 0 while still waiting for the peer, with the read handler left in place. Any other
// outcome removes the handler, resets the record and closes the socket, so r->ssl must not be used
// after that.
int shutdown_step(int fd, qxSSL_conn* r) {
    int rc = SSL_shutdown(r->ssl);
    // A result of 0 means our closing message is out but the peer's has not been seen. The second
    // call looks for it and yields either completion or a WANT_READ to wait on.
    if (rc == 0) rc = SSL_shutdown(r->ssl);
    int err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(r->ssl, rc);
    if (qx_verbose)
        qx_debug_log(0, 0, "qxSSL_shutdown_handler: (%d) %s", SSL_get_shutdown(r->ssl), state_text(r->ssl));
    if (rc <= 0 && (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)) return 0;
    T_event_do_clear_read(r->env, fd);
    if (rc < 0) {
        if (qx_verbose) qx_debug_log(0, 0, "qxSSL_shutdown_handler: Error during shutdown");
        qxSSL_print_errors();
    }
    ERR_clear_error();
    reset(r, true);
    return rc;
}

void shutdown_watch(int fd, void* opaque) { shutdown_step(fd, static_cast<qxSSL_conn*>(opaque)); }

// One byte through SSL while stopping: 1 when the peer's closing message has
// arrived (the record is then plain), 0 to wait, -1 on an error.
int wait_for_stop(int fd, qxSSL_conn* r) {
    char byte;
    // One byte is enough, as only the closing message is expected. Application data arriving
    // instead is reported as an error.
    int rc = SSL_read(r->ssl, &byte, 1);
    int err = SSL_get_error(r->ssl, rc);
    if (rc > 0) {
        if (qx_verbose) qx_debug_log(0, 0, "qxSSL_do_wait_for_stop: unexpected input (%d)", rc);
        return -1;
    }
    if (err == SSL_ERROR_ZERO_RETURN) {
        // The SSL goes but the descriptor stays open, as the caller carries on with it in plain.
        reset(r, false);
        (void)fd;
        return 1;
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
    if (qx_verbose) qx_debug_log(0, 0, "qxSSL_do_wait_for_stop: got error %d", err);
    qxSSL_print_errors();
    return -1;
}

// Returns the byte count, 0 at the end of the stream, QXSSL_AGAIN when a non-blocking socket has
// nothing yet, and -1 on other errors.
int plain_read(int fd, char* buf, int size) {
    ssize_t n = ::recv(fd, buf, static_cast<size_t>(size), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return QXSSL_AGAIN;
    return static_cast<int>(n);
}

int plain_write(int fd, const char* buf, int len) {
    ssize_t n = ::send(fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return QXSSL_AGAIN;
    return static_cast<int>(n);
}

// ---- Asynchronous connections --------------------------------------------

int io_read(int fd, char* buf, int len) { return qxSSL_read(fd, buf, len); }
int io_write(int fd, const char* buf, int len) { return qxSSL_write(fd, buf, len); }
int io_close(int fd) { return qxSSL_close(fd); }
int io_pending(int fd) { return qxSSL_fd_has_input(fd); }
// These go through the qxSSL calls, which fall back to the plain socket when the descriptor
// carries no SSL state. The table can therefore be installed before the handshake begins.
const qxasync_io_ops kSslOps = {io_read, io_write, io_close, io_pending};

// After a failed handshake the layer has closed the socket already: the
// connection's own end must not close the number again.
int gone_read(int, char*, int) { return -1; }
int gone_write(int, const char*, int) { return -1; }
int gone_close(int) { return 0; }
int gone_pending(int) { return 0; }
const qxasync_io_ops kGoneOps = {gone_read, gone_write, gone_close, gone_pending};

// Carries the arguments from init_connection to start_timer. It holds its own references on conf
// and session; conn and ctx are bare pointers and must stay valid until the timer has run.
struct StartRequest {
    qxasync_conn* conn;
    qxSSL_ctx* ctx;
    QxSet* conf;
    SSL_SESSION* session;
    bool server;
};

void note_status(qxasync_conn* conn, int status) {
    // Uses find_record because the handshake may have failed and the socket may be gone by now.
    // The status lives in the record, which the reset has kept.
    if (qxSSL_conn* r = find_record(conn->sock)) r->last_status = status;
}

void end_failed(qxasync_conn* conn, int status) {
    note_status(conn, status);
    // The table is swapped before qxasync_end_conn, so ending the connection does not close a
    // number that may already belong to another socket. The status is stored first, while
    // conn->sock can still be read.
    conn->io = &kGoneOps;
    qxasync_end_conn(conn);
}

// Completion callback of an asynchronous handshake, with the connection as its user data. On
// success the connection's own events, taken away in start_timer, are resumed before its handler
// is told.
void async_connected(SSL* ssl, void* user, int status) {
    auto* conn = static_cast<qxasync_conn*>(user);
    note_status(conn, status);
    if (!ssl) {
        if (qx_verbose) qx_debug_log(0, 0, "qxasync_ssl_connected: no connections - err %d", status);
        end_failed(conn, status);
        return;
    }
    if (qx_verbose) {
        qx_debug_log(0, 0, "qxasync_ssl_connected: peer%s authenticated,", qxSSL_peer_authenticated(ssl) ? "" : " not");
        if (X509* peer = SSL_get0_peer_certificate(ssl)) {
            char subject[512];
            char issuer[512];
            X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof subject);
            X509_NAME_oneline(X509_get_issuer_name(peer), issuer, sizeof issuer);
            qx_debug_log(0, 0, "Certificate is:");
            qx_debug_log(0, 0, "subject %s issuer %s", subject, issuer);
        }
    }
    qxasync_resume_after_ssl(conn);
    // conn is used again after the handler returns, so a handler that wants the connection gone
    // returns -1 instead of freeing it.
    if (conn->handler && conn->handler(conn, conn->opaque, 0) == -1) {
        qxasync_end_conn(conn);
        return;
    }
    if (!conn->closing) qxasync_set_events(conn);
}

void start_timer(void* opaque) {
    // Takes ownership of the request, so it is deleted on each way out. The references inside it
    // are not covered by this and are released by hand below.
    std::unique_ptr<StartRequest> req(static_cast<StartRequest*>(opaque));
    qxasync_conn* conn = req->conn;
    // During the handshake step_handler must be the only reader of the socket. The connection's
    // own handler would otherwise take the handshake bytes for data.
    qxasync_conn_detach_events(conn);
    int rc = prep_connection(req->ctx, req->session, conn->sock, req->server, req->conf, async_connected, conn->env);
    if (rc == 0) {
        qxSSL_conn* r = find_record(conn->sock);
        r->user_data = conn;
        // The connection's idle timeout can only lengthen the wait; a shorter or unset one leaves
        // the default.
        if (conn->idle_timeout > static_cast<int>(QXSSL_DEFAULT_TIMEOUT))
            r->timeout = static_cast<uint32_t>(conn->idle_timeout);
        if (!T_event_do_set_read(r->env, conn->sock, step_handler, r)) {
            reset(r, true);
            rc = -1;
        }
    }
    // Released only now, as prep_connection has by this point taken the references the record and
    // the SSL need.
    if (req->conf) QxSet_unref(req->conf);
    if (req->session) SSL_SESSION_free(req->session);
    if (rc < 0) {
        // Covers a handshake that could not be set up. One that fails later arrives at the same
        // function through async_connected.
        end_failed(conn, rc);
        return;
    }
    step_handler(conn->sock, find_record(conn->sock));
}

// Defers the start to a zero timer, so neither the handshake nor any callback runs before the
// caller has returned. A 0 therefore means only that the start is scheduled; qxasync_ssl_status
// has the outcome.
int init_connection(qxasync_conn* conn, qxSSL_ctx* ctx, SSL_SESSION* session, QxSet* conf, bool server) {
    if (!conn || conn->sock < 0) {
        if (qx_verbose) qx_debug_log(0, 0, "qxasync_ssl_init_connection: no QxConn or no file descriptor");
        return -1;
    }
    auto* req = new (std::nothrow) StartRequest{conn, ctx, conf, session, server};
    if (!req) return -1;
    conn->io = &kSslOps;
    // Taken before the timer is armed, since the caller may drop its own references as soon as
    // this returns.
    if (conf) QxSet_ref(conf);
    if (session) SSL_SESSION_up_ref(session);
    if (!T_event_do_timeout(conn->env, 0, start_timer, req)) {
        if (conf) QxSet_unref(conf);
        if (session) SSL_SESSION_free(session);
        delete req;
        return -1;
    }
    return 0;
}

// Common rule of the byte queries below. For a 32-byte value, a null buffer returns 32 as a size
// query, a room of 16 returns -1 with nothing copied, and a room of 32 copies and returns 32.
int copy_out(const unsigned char* bytes, int length, unsigned char* buf, int room) {
    if (!buf) return length;
    if (length > room) return -1;
    if (length > 0) std::memcpy(buf, bytes, static_cast<size_t>(length));
    return length;
}

}  // namespace

// Finds the record of fd or creates one at rest. Null means a negative number or no memory.
qxSSL_conn* qxSSL_fd_record(int fd) {
    if (fd < 0) return nullptr;
    // Done before locking, because the lookup takes the same mutex and a std::mutex can't be
    // locked twice by one thread.
    if (qxSSL_conn* r = live_record(fd)) return r;
    std::lock_guard<std::mutex> lock(g_table_mutex);
    // The table was unlocked since the lookup, so another thread may have filled the slot.
    // Indexing finds that record, and a new one is made only if the slot is still empty.
    auto& slot = g_table[fd];
    if (!slot) {
        slot.reset(new (std::nothrow) qxSSL_conn);
        if (!slot) {
            // Removes the empty entry that the indexing above has just created.
            g_table.erase(fd);
            return nullptr;
        }
        slot->fd = fd;
    }
    return slot.get();
}

qxSSL_conn* qxSSL_record_of(const SSL* ssl) {
    return ssl ? static_cast<qxSSL_conn*>(SSL_get_ex_data(ssl, record_index())) : nullptr;
}

int qxSSL_do_new_client(T_env* env, qxSSL_ctx* ctx, SSL_SESSION* session, int fd, qxSSL_done_fn done,
                        void* user_data, QxSet* conf) {
    return start_with_callback(env, ctx, session, fd, false, done, user_data, conf);
}

int qxSSL_do_new_server(T_env* env, qxSSL_ctx* ctx, int fd, qxSSL_done_fn done, void* user_data, QxSet* conf) {
    return start_with_callback(env, ctx, nullptr, fd, true, done, user_data, conf);
}

int qxSSL_new_client(qxSSL_ctx* ctx, SSL_SESSION* session, int fd, qxSSL_done_fn done, void* user_data, QxSet* conf) {
    return qxSSL_do_new_client(nullptr, ctx, session, fd, done, user_data, conf);
}

int qxSSL_new_client_nosession(qxSSL_ctx* ctx, int fd, qxSSL_done_fn done, void* user_data, QxSet* conf) {
    return qxSSL_do_new_client(nullptr, ctx, nullptr, fd, done, user_data, conf);
}

// Meant to be called again for as long as it returns QXSSL_AGAIN: the first call prepares the
// connection, later ones find QXSSL_CLIENT_HS and go on. No timer or read handler is involved, so
// waiting for the socket is up to the caller.
int qxSSL_connect_step_session(qxSSL_ctx* ctx, SSL_SESSION* session, int fd, SSL** out, QxSet* conf) {
    qxSSL_conn* r = qxSSL_fd_record(fd);
    if (!r) return QXSSL_FAIL;
    // A descriptor that is already connected also gets here, and prep_connection turns it down,
    // giving QXSSL_FAIL.
    if (r->state != QXSSL_CLIENT_HS) {
        if (prep_connection(ctx, session, fd, false, conf, nullptr, nullptr) < 0) return QXSSL_FAIL;
    }
    int rc = do_init_step(fd, r, false);
    // The SSL remains the property of the record and must not be freed by the caller. On any other
    // result *out is left unwritten.
    if (rc == QXSSL_OK && out) *out = r->ssl;
    return rc;
}

int qxSSL_connect_step(qxSSL_ctx* ctx, int fd, SSL** out, QxSet* conf) {
    return qxSSL_connect_step_session(ctx, nullptr, fd, out, conf);
}

// The two unnamed arguments are ignored. The null context selects the default one.
int qxSSL_identify_start(int, SSL_SESSION* session, int fd, int, QxSet* params) {
    return qxSSL_connect_step_session(nullptr, session, fd, nullptr, params);
}

int qxasync_ssl_connect(qxasync_conn* conn, qxSSL_ctx* ctx, QxSet* conf) {
    return init_connection(conn, ctx, nullptr, conf, false);
}
int qxasync_ssl_accept(qxasync_conn* conn, qxSSL_ctx* ctx, QxSet* conf) {
    return init_connection(conn, ctx, nullptr, conf, true);
}
int qxasync_ssl_connect_session(qxasync_conn* conn, qxSSL_ctx* ctx, SSL_SESSION* session, QxSet* conf) {
    return init_connection(conn, ctx, session, conf, false);
}
int qxasync_ssl_status(const qxasync_conn* conn) {
    // A failed connection's socket is already closed, so the record is looked up without the
    // identity test.
    qxSSL_conn* r = conn ? find_record(conn->sock) : nullptr;
    return r ? r->last_status : QXSSL_FAIL;
}

// Returns the byte count, 0 at the end of the stream, QXSSL_AGAIN, or QXSSL_FAIL. Descriptors
// without SSL state are read as plain sockets, so callers need not know which kind they hold.
int qxSSL_read(int fd, char* buf, int size) {
    qxSSL_conn* r = live_record(fd);
    if (!r || r->state == QXSSL_NONE || !r->ssl) return plain_read(fd, buf, size);
    if (r->state == QXSSL_STOPPING) {
        int w = wait_for_stop(fd, r);
        if (w < 0) return QXSSL_FAIL;
        if (w == 0) return QXSSL_AGAIN;
        // The peer's closing message has just arrived, so what follows on the socket is plain data
        // and is read in the same call.
        return plain_read(fd, buf, size);
    }
    int n = SSL_read(r->ssl, buf, size);
    if (n > 0) return n;
    int err = SSL_get_error(r->ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return QXSSL_AGAIN;
    // Anything other than data or a wait ends the reading side. The SSL is kept until qxSSL_close,
    // so queries about the peer still work.
    r->state = QXSSL_PEER_CLOSED;
    // Two cases count as the end of the stream and return 0: the peer's closing message, and a
    // transport that stopped with no library error queued.
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
        ERR_clear_error();
        return 0;
    }
    if (qx_verbose) qx_debug_log(0, 0, "qxSSL_do_read: error %d", err);
    qxSSL_print_errors();
    return QXSSL_FAIL;
}

int qxSSL_write(int fd, const char* buf, int len) {
    qxSSL_conn* r = live_record(fd);
    if (!r || r->state == QXSSL_NONE || !r->ssl) return plain_write(fd, buf, len);
    if (qx_verbose) qx_debug_log(0, 0, "qxSSL_do_write: write %d", len);
    // At most QXSSL_WRITE_MAX bytes go out per call. The return value is the number accepted, and
    // the caller has to send the rest in further calls.
    if (len > QXSSL_WRITE_MAX) len = QXSSL_WRITE_MAX;
    if (r->state == QXSSL_STOPPING) {
        int w = wait_for_stop(fd, r);
        if (w < 0) return QXSSL_FAIL;
        // Our own closing message is already out, so data goes in plain whether the peer's message
        // has arrived (1) or is still awaited (0).
        return plain_write(fd, buf, len);
    }
    // SSL_write has no defined behaviour for a length of 0, so an empty write ends here.
    if (len <= 0) return 0;
    int n = SSL_write(r->ssl, buf, len);
    if (n > 0) return n;
    int err = SSL_get_error(r->ssl, n);
    // After this result OpenSSL expects the same data to be offered again, not a different buffer
    // content.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return QXSSL_AGAIN;
    if (n == 0 && err == SSL_ERROR_ZERO_RETURN) return 0;
    if (qx_verbose) qx_debug_log(0, 0, "qxSSL_do_write: error %d", err);
    qxSSL_print_errors();
    return QXSSL_FAIL;
}

// Closes the descriptor, with the SSL closing message first when there is SSL state. On a
// non-blocking socket a 0 may mean that the close is still going on in the event loop, so the
// caller must not close the number again.
int qxSSL_close(int fd) {
    qxSSL_conn* r = live_record(fd);
    if (!r || r->state == QXSSL_NONE || !r->ssl) {
        if (r) reset(r, false);
        return qxasync_close(fd);
    }
    T_event_do_untimeout(r->env, timeout_timer, r);
    // Relies on the numeric order of the states: everything above QXSSL_STOPPING is treated as
    // unknown and torn down at once.
    if (r->state > QXSSL_STOPPING) {
        if (qx_verbose) qx_debug_log(0, 0, "qxSSL_start_shutdown: fd=%d unkown state %d", fd, r->state);
        reset(r, true);
        return -1;
    }
    if (r->state == QXSSL_CLOSING) {
        if (qx_verbose) qx_debug_log(0, 0, "qxSSL_start_shutdown: fd=%d already closing", fd);
        return 0;
    }
    if (r->state == QXSSL_PEER_CLOSED && qx_verbose)
        qx_debug_log(0, 0, "qxSSL_start_shutdown: fd=%d peer already closed", fd);
    // A blocking caller has no loop to wait on: waiting here for the peer's
    // closing message could last for ever, so ours goes out alone.
    if (is_blocking(fd)) {
        SSL_shutdown(r->ssl);
        ERR_clear_error();
        reset(r, true);
        return 0;
    }
    // A handshake that was under way has its read handler: it goes.
    if (r->state == QXSSL_CLIENT_HS || r->state == QXSSL_SERVER_HS) T_event_do_clear_read(r->env, fd);
    // Set before the timer is armed, because timeout_timer reads this state to decide against
    // calling the handshake callback.
    r->state = QXSSL_CLOSING;
    // The handler and timer are installed before the first shutdown step. That step may finish at
    // once and remove both; installing them afterwards would attach them to a record already
    // reset.
    if (!T_event_do_set_read(r->env, fd, shutdown_watch, r)) {
        reset(r, true);
        return -1;
    }
    // A peer that never answers the closing message does not keep the
    // socket for ever.
    T_event_do_timeout(r->env, r->timeout, timeout_timer, r);
    // A failed shutdown has closed the socket all the same.
    shutdown_step(fd, r);
    return 0;
}

// Lets a loop ask for input that polling the descriptor can't show: SSL may hold decrypted bytes
// while the socket itself has nothing to read. States other than QXSSL_CONNECTED answer 0.
int qxSSL_fd_has_input(int fd) {
    qxSSL_conn* r = live_record(fd);
    if (!r || !r->ssl || r->state != QXSSL_CONNECTED) return 0;
    if (SSL_pending(r->ssl) > 0) return 1;
    char byte;
    // Peeking makes SSL process a waiting record without consuming its data, so the next
    // qxSSL_read still returns that byte.
    int n = SSL_peek(r->ssl, &byte, 1);
    if (n <= 0) {
        int err = SSL_get_error(r->ssl, n);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return 1;  // the end is news too
        ERR_clear_error();
        return 0;
    }
    return 1;
}

// Ends SSL on the connection but keeps the socket open for plain traffic. Works only from
// QXSSL_CONNECTED.
int qxSSL_fd_stop(int fd) {
    qxSSL_conn* r = live_record(fd);
    int state = r ? r->state : QXSSL_NONE;
    if (state != QXSSL_CONNECTED) {
        if (qx_verbose) qx_debug_log(0, 0, "qxSSL_fd_stop: wrong state %d", state);
        return -1;
    }
    int rc = SSL_shutdown(r->ssl);
    if (rc < 0) {
        qxSSL_print_errors();
        return rc;
    }
    // Both closing messages have been exchanged, so the record is plain at once. With 0 the peer's
    // is outstanding, and qxSSL_read or qxSSL_write picks it up in the stopping state.
    if (rc > 0) {
        reset(r, false);
        return 0;
    }
    r->state = QXSSL_STOPPING;
    return 0;
}

SSL* qxSSL_fd_ssl(int fd) {
    qxSSL_conn* r = live_record(fd);
    return r && r->state != QXSSL_NONE ? r->ssl : nullptr;
}

SSL_SESSION* qxSSL_fd_session(int fd) {
    SSL* ssl = qxSSL_fd_ssl(fd);
    // No reference is added. A caller that keeps the session beyond the connection takes one with
    // qxSSL_session_ref.
    return ssl ? SSL_get_session(ssl) : nullptr;
}

int qxSSL_has_peer_cert(const SSL* ssl) { return ssl && SSL_get0_peer_certificate(ssl) ? 1 : 0; }

int qxSSL_peer_authenticated(const SSL* ssl) {
    // This test has to come first: the verify result is also X509_V_OK when the peer sent no
    // certificate at all.
    if (!qxSSL_has_peer_cert(ssl)) return 0;
    if (SSL_get_verify_result(ssl) != X509_V_OK) return 0;
    qxSSL_conn* r = qxSSL_record_of(ssl);
    // The failed flag in the record overrides a good verify result. An SSL without a record is
    // judged by the first two tests alone.
    return r && (r->flags & QXSSL_FLAG_FAILED) ? 0 : 1;
}

int qxSSL_fd_peer_authenticated(int fd) { return qxSSL_peer_authenticated(qxSSL_fd_ssl(fd)); }

// Gives the certificate in DER form under the rules of copy_out. 0 means there is none or it could
// not be encoded.
int qxSSL_get_peer_cert(const SSL* ssl, unsigned char* buf, int room) {
    X509* peer = ssl ? SSL_get0_peer_certificate(ssl) : nullptr;
    if (!peer) return 0;
    unsigned char* der = nullptr;
    // With a null pointer passed in, i2d_X509 allocates the buffer itself, hence the free after
    // copying.
    int n = i2d_X509(peer, &der);
    if (n <= 0) return 0;
    int rc = copy_out(der, n, buf, room);
    OPENSSL_free(der);
    return rc;
}

int qxSSL_fd_peer_session_id(const SSL* ssl, unsigned char* buf, int room) {
    SSL_SESSION* s = ssl ? SSL_get_session(ssl) : nullptr;
    if (!s) return 0;
    unsigned int len = 0;
    const unsigned char* id = SSL_SESSION_get_id(s, &len);
    return copy_out(id, static_cast<int>(len), buf, room);
}

int qxSSL_peer_dh_value(SSL* ssl, unsigned char* buf, int room) {
    EVP_PKEY* key = nullptr;
    // SSL_get_peer_tmp_key hands over a key of our own, so it is freed below. The encoded bytes
    // are a separate allocation and outlive it.
    if (!ssl || !SSL_get_peer_tmp_key(ssl, &key) || !key) return 0;
    unsigned char* pub = nullptr;
    size_t n = EVP_PKEY_get1_encoded_public_key(key, &pub);
    EVP_PKEY_free(key);
    int rc = n > 0 ? copy_out(pub, static_cast<int>(n), buf, room) : 0;
    OPENSSL_free(pub);
    return rc;
}

int qxSSL_fd_peer_dh_value(int fd, unsigned char* buf, int room) { return qxSSL_peer_dh_value(qxSSL_fd_ssl(fd), buf, room); }

int qxSSL_peer_dh_public(SSL* ssl, unsigned char* buf, int room) { return qxSSL_peer_dh_value(ssl, buf, room); }

int qxSSL_master_secret(const SSL* ssl, unsigned char* buf, int room) {
    SSL_SESSION* s = ssl ? SSL_get_session(ssl) : nullptr;
    if (!s) return 0;
    unsigned char secret[SSL_MAX_MASTER_KEY_LENGTH];
    size_t n = SSL_SESSION_get_master_key(s, secret, sizeof secret);
    int rc = copy_out(secret, static_cast<int>(n), buf, room);
    // Wipes the stack copy whatever copy_out returned, so the secret remains only in the session
    // and the caller's buffer.
    OPENSSL_cleanse(secret, sizeof secret);
    return rc;
}

int qxSSL_session_reused(const SSL* ssl) { return ssl ? SSL_session_reused(ssl) : 0; }
int qxSSL_fd_session_reused(int fd) { return qxSSL_session_reused(qxSSL_fd_ssl(fd)); }

int qxSSL_cipher_bits(const SSL* ssl) {
    const SSL_CIPHER* c = ssl ? SSL_get_current_cipher(ssl) : nullptr;
    return c ? SSL_CIPHER_get_bits(c, nullptr) : 0;
}

// Stores the session's DER encoding as hex under "value"; qxSSL_session_from_set reads it back.
// The new set belongs to the caller, and null means no session or a failure.
QxSet* qxSSL_session_to_set(SSL_SESSION* session, long timeout) {
    if (!session) return nullptr;
    // This changes the session itself, so other holders of it see the new timeout too. A timeout
    // of 0 leaves it alone.
    if (timeout) SSL_SESSION_set_timeout(session, timeout);
    if (qx_verbose) {
        const char* tag = "qxSSL_seesion2set";
        unsigned int id_len = 0;
        const unsigned char* id = SSL_SESSION_get_id(session, &id_len);
        qx_debug_log(0, 0, "%s: SSL Session: ID", tag);
        qx_hex_dump(id, static_cast<int>(id_len));
        qx_debug_log(0, 0, "%s reusable", SSL_SESSION_is_resumable(session) ? "Is" : "Not");
        time_t t = static_cast<time_t>(SSL_SESSION_get_time(session));
        char when[64];
        struct tm tmv{};
        gmtime_r(&t, &tmv);
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tmv);
        qx_debug_log(0, 0, "time: %s", when);
        qx_debug_log(0, 0, "timeout: %d", static_cast<int>(SSL_SESSION_get_timeout(session)));
    }
    // The first call only measures. The second fills the buffer and must report the same length
    // for the result to be used.
    int n = i2d_SSL_SESSION(session, nullptr);
    if (n <= 0) return nullptr;
    std::vector<unsigned char> der(static_cast<size_t>(n));
    // i2d_SSL_SESSION moves the pointer it is given past the output, so it gets a copy of the
    // address.
    unsigned char* p = der.data();
    QxSet* set = nullptr;
    if (i2d_SSL_SESSION(session, &p) == n) {
        set = qxset_new("");
        if (set && qxobj_set_hex(set, "value", der.data(), n) < 0) {
            qxset_free(set);
            set = nullptr;
        }
    }
    // The encoding contains the session's master key, so the buffer is wiped on success and
    // failure alike before its memory is released.
    OPENSSL_cleanse(der.data(), der.size());
    return set;
}

QxSet* qxSSL_fd_session_to_set(int fd, long timeout) { return qxSSL_session_to_set(qxSSL_fd_session(fd), timeout); }

// Returns a session the caller must release with qxSSL_session_free, or null when the value is
// missing, too long or doesn't parse.
SSL_SESSION* qxSSL_session_from_set(const QxSet* set) {
    // A session with its tickets and certificates is a few kilobytes; more
    // is no session of ours.
    constexpr size_t kMaxSession = 65536;
    const char* text = set ? qxobj_get_str(set, "value") : nullptr;
    if (!text || !*text) return nullptr;
    size_t len = std::strlen(text);
    // Two hex digits make one byte, so 65536 bytes allow 131072 characters. The limit is tested
    // before the buffer is allocated.
    if (len > 2 * kMaxSession) {
        if (qx_verbose) qx_debug_log(0, 0, "qxSSL_seesion_from_set: value too long");
        return nullptr;
    }
    // Rounded up, so an odd length still gets enough room: 5 characters give 3 bytes.
    std::vector<unsigned char> der((len + 1) / 2);
    int n = qxobj_get_hex(set, "value", der.data(), static_cast<int>(der.size()));
    SSL_SESSION* s = nullptr;
    if (n > 0) {
        const unsigned char* p = der.data();
        s = d2i_SSL_SESSION(nullptr, &p, n);
    }
    // Wiped before the result is looked at, so a value that failed to parse is cleared as well.
    OPENSSL_cleanse(der.data(), der.size());
    if (!s) {
        if (qx_verbose) qx_debug_log(0, 0, "qxSSL_seesion_from_set: bad session value");
        ERR_clear_error();
        return nullptr;
    }
    if (qx_verbose) {
        unsigned int id_len = 0;
        const unsigned char* id = SSL_SESSION_get_id(s, &id_len);
        qx_debug_log(0, 0, "qxSSL_seesion_from_set: SSL Session: ID");
        qx_hex_dump(id, static_cast<int>(id_len));
    }
    return s;
}

int qxSSL_ctx_add_session(qxSSL_ctx* ctx, const QxSet* set) {
    if (!ctx) ctx = qxSSL_default_ctx();
    SSL_SESSION* s = qxSSL_session_from_set(set);
    // Unlike prep_connection, this doesn't set up a context on demand: one without an SSL_CTX
    // gives -1. Freeing a null session is allowed, so both cases share the exit.
    if (!ctx->ctx || !s) {
        SSL_SESSION_free(s);
        return -1;
    }
    int rc = SSL_CTX_add_session(ctx->ctx, s);
    // The cache holds its own reference after a successful add, so ours is dropped whatever the
    // result.
    SSL_SESSION_free(s);
    return rc;
}

int qxSSL_session_cache_add(qxSSL_ctx* ctx, const QxSet* set) { return qxSSL_ctx_add_session(ctx, set); }

int qxSSL_ctx_remove_session(qxSSL_ctx* ctx, SSL_SESSION* session) {
    if (!ctx) ctx = qxSSL_default_ctx();
    if (!ctx->ctx || !session) return -1;
    return SSL_CTX_remove_session(ctx->ctx, session);
}

// Returns 1 for equal ids, 0 for different ones and -1 when a session is missing, so the result
// can't be used as a plain truth value.
int qxSSL_session_same_id(const SSL_SESSION* a, const SSL_SESSION* b) {
    if (!a || !b) return -1;
    unsigned int la = 0;
    unsigned int lb = 0;
    const unsigned char* ia = SSL_SESSION_get_id(a, &la);
    const unsigned char* ib = SSL_SESSION_get_id(b, &lb);
    // Lengths are compared first, which keeps memcmp inside both ids. Two empty ids count as
    // equal.
    return la == lb && std::memcmp(ia, ib, la) == 0 ? 1 : 0;
}

void qxSSL_session_ref(SSL_SESSION* session) {
    if (session) SSL_SESSION_up_ref(session);
}
void qxSSL_session_free(SSL_SESSION* session) { SSL_SESSION_free(session); }

// Empties the thread's error queue, printing only in verbose mode. The clearing matters in itself:
// an entry left behind could make SSL_get_error misjudge the next call.
void qxSSL_print_errors() {
    if (!qx_verbose) {
        ERR_clear_error();
        return;
    }
    qx_debug_log(0, 0, "SSL error stack");
    const char* file = nullptr;
    int line = 0;
    unsigned long e;
    while ((e = ERR_get_error_all(&file, &line, nullptr, nullptr, nullptr)) != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        qx_debug_log(0, 0, "%lu:%s:%s:%d\n", static_cast<unsigned long>(pthread_self()), text, file ? file : "", line);
    }
}

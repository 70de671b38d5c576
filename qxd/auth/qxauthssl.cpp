/*
 * Authenticates two peers to each other over a TLS connection and keeps their stored public values
 * and sessions current. After the handshake each side sends a status word, and the two combined
 * choose between nothing more to do (0), first contact with public values and proofs (1), and a
 * re-sync with public values alone (2). qx_ssl_identify does this blocking for the client,
 * qxauthssl_step as a state machine for either side. Both call qxauthssl_prepare before the
 * handshake and qxauthssl_release only after qxauthssl_known_connection, which reads what the
 * handshake left in g_pending.
 */
#include "qxd/auth/qxauthssl.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "lib/qxcrypto/auth/qxauthdb.h"
#include "lib/qxcrypto/auth/qxauthmsg.h"
#include "lib/qxcrypto/qxenc/qxcomm.h"
#include "lib/qxcrypto/ssl/qxssl.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxasync.h"
#include "lib/qxu/qxclient.h"
#include "lib/qxu/qxprint.h"
#include "qxd/auth/qxauthstep.h"
#include "qxd/qxssllogin.h"
#include "qxd/qxwire.h"

namespace {

constexpr long kSessionTimeout = 300;
// Pre-shared-key suites first: a client that holds the peer's value wants
// one, and a daemon that holds the client's chooses the client's first.
constexpr const char* kPskSuites = "ECDHE-PSK-CHACHA20-POLY1305:ECDHE-PSK-AES256-CBC-SHA384:ECDHE-PSK-AES128-CBC-SHA256";

// What a handshake needs to know about its descriptor: peer goes in from qxauthssl_prepare for the
// key callbacks, and psk_given comes back when psk_of has supplied a key.
struct Pending {
    std::string peer;
    bool psk_given = false;
};
// Guards g_pending. It is not recursive, so no function may call another that takes it while
// holding it.
std::mutex g_mu;
std::map<int, Pending> g_pending;

// The -1 for a connection without a record matches no entry of g_pending, so psk_of then gives no
// key.
int fd_of(SSL* ssl) {
    qxSSL_conn* r = qxSSL_record_of(ssl);
    return r ? r->fd : -1;
}

// The pre-shared key of fd's peer: SHA-256 over the DH secret of the local
// key and the peer's stored value, so both ends derive it only when each
// holds the other's current value.
unsigned int psk_of(SSL* ssl, unsigned char* psk, unsigned int room) {
    // The name is copied out so that the lock is not held while the shared secret is computed.
    std::string peer;
    {
        std::lock_guard<std::mutex> l(g_mu);
        auto it = g_pending.find(fd_of(ssl));
        if (it == g_pending.end()) return 0;
        peer = it->second.peer;
    }
    uint8_t secret[kQxauthKeyMax];
    int n = qxauth_ssl_shared(peer.c_str(), secret, sizeof secret);
    // A result of 0 tells OpenSSL that there is no key, which ends a handshake that has settled on
    // a pre-shared-key suite.
    if (n <= 0 || room < SHA256_DIGEST_LENGTH) {
        OPENSSL_cleanse(secret, sizeof secret);
        return 0;
    }
    SHA256(secret, static_cast<size_t>(n), psk);
    OPENSSL_cleanse(secret, sizeof secret);
    std::lock_guard<std::mutex> l(g_mu);
    // Looked up afresh, because the entry may have been erased while the lock was free and the
    // earlier iterator would then be invalid.
    auto it = g_pending.find(fd_of(ssl));
    if (it != g_pending.end()) it->second.psk_given = true;
    return SHA256_DIGEST_LENGTH;
}

unsigned int client_psk(SSL* ssl, const char*, char* identity, unsigned int id_room, unsigned char* psk,
                        unsigned int room) {
    // The identity is the same for every client, "qx" and its terminating zero, hence the 3 bytes.
    // It selects nothing: the peer's name comes from g_pending by descriptor.
    if (id_room < 3) return 0;
    std::memcpy(identity, "qx", 3);
    return psk_of(ssl, psk, room);
}

// The identity the client sent is ignored, as client_psk sends a constant one.
unsigned int server_psk(SSL* ssl, const char*, unsigned char* psk, unsigned int room) { return psk_of(ssl, psk, room); }

// A throw-away self-signed certificate for ephemeral handshakes: it names
// nobody, the proofs do the authenticating.
bool install_ephemeral_cert(SSL_CTX* ctx) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = key ? X509_new() : nullptr;
    // Each step runs only if those before it succeeded, so one flag carries a failure to the end,
    // where both objects are freed on every path. Version 2 is how X.509 encodes v3.
    bool ok = cert && X509_set_version(cert, 2) && ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) &&
              X509_gmtime_adj(X509_getm_notBefore(cert), -3600) &&
              X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600) && X509_set_pubkey(cert, key);
    X509_NAME* name = ok ? X509_get_subject_name(cert) : nullptr;
    ok = ok && name &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("qx-auth"), -1,
                                    -1, 0) &&
         X509_set_issuer_name(cert, name) && X509_sign(cert, key, EVP_sha256()) > 0 &&
         SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    // The context holds its own references to the certificate and the key, so the local ones are
    // dropped on success too.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

// Fills holder with a context for one role; on false the holder has been freed again and must not
// be used.
bool make_ctx(qxSSL_ctx* holder, bool server, bool psk) {
    if (qxSSL_init_ctx(holder, nullptr, 1) < 0) return false;
    SSL_CTX* ctx = holder->ctx;
    qxSSL_tls_choice def = qxSSL_map_levels(nullptr, nullptr, nullptr);
    // "DEFAULT" is taken only at the head of a list: spelled out after the
    // pre-shared-key suites.
    std::string suites = psk ? std::string(kPskSuites) + ":ALL:!COMPLEMENTOFDEFAULT:!eNULL:!aNULL"
                             : std::string(def.ciphers);
    // Without tickets a resumption goes by the session cache, which the
    // daemon fills from the saved sessions.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // The peer's certificate is not checked. Who the peer is gets settled after the handshake, by
    // qxauthssl_known_connection or by the proofs.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // TLS 1.2 is the ceiling because the suites listed here, the pre-shared-key ones included, do
    // not exist in TLS 1.3.
    bool ok = SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_cipher_list(ctx, suites.c_str()) == 1 && (!server || install_ephemeral_cert(ctx));
    if (ok && psk && server) SSL_CTX_set_psk_server_callback(ctx, server_psk);
    if (ok && psk && !server) SSL_CTX_set_psk_client_callback(ctx, client_psk);
    if (!ok) {
        qxSSL_print_errors();
        qxSSL_free_ctx(holder);
    }
    return ok;
}

// Looks up without adding, so asking about an unknown name leaves the database as it was. The
// caller frees the session returned.
SSL_SESSION* saved_session(const char* name) {
    QxSet* e = qxobj_find_or_add(get_authkeys(QXAUTH_DB_SESS), name, 0);
    QxSet* sess = e ? qxobj_find_or_add(e, "sess", 0) : nullptr;
    return sess ? qxSSL_session_from_set(sess) : nullptr;
}

// Master secret of a session into buf: its length (0 without one).
int master_of(SSL_SESSION* s, uint8_t* buf, size_t room) {
    return s ? static_cast<int>(SSL_SESSION_get_master_key(s, buf, room)) : 0;
}

// Asks for both signs, a suite whose key exchange uses a pre-shared key and a key supplied by
// psk_of for this descriptor. Once qxauthssl_release has erased the entry the answer is false.
bool psk_handshake(SSL* ssl, int fd) {
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
    int kx = c ? SSL_CIPHER_get_kx_nid(c) : NID_undef;
    bool psk_kx = kx == NID_kx_psk || kx == NID_kx_ecdhe_psk || kx == NID_kx_dhe_psk || kx == NID_kx_rsa_psk;
    std::lock_guard<std::mutex> l(g_mu);
    auto it = g_pending.find(fd);
    return psk_kx && it != g_pending.end() && it->second.psk_given;
}

// The master secret of fd's session into buf: its length, or -1.
int fd_master(int fd, uint8_t* buf, int room) {
    int n = qxSSL_master_secret(qxSSL_fd_ssl(fd), buf, room);
    return n > 0 ? n : -1;
}

// Computes the proof for a public value from the password stored under name, the master secret of
// fd's session and the value itself. The master secret ties the proof to this one connection.
// Returns the proof's length, or -1 without a password or a session.
int proof_over(const char* name, int fd, const uint8_t* pub, size_t publen, uint8_t* out) {
    char pass[kQxauthPasswordMax + 1];
    int plen = qxauth_password(QXAUTH_DB_SSL, name, pass);
    if (plen < 0) {
        qx_error_log(0, 0, "Failed to locate %s's control security key", name);
        return -1;
    }
    uint8_t master[SSL_MAX_MASTER_KEY_LENGTH];
    int mlen = fd_master(fd, master, sizeof master);
    int n = mlen > 0 ? qxauthssl_hmac(reinterpret_cast<uint8_t*>(pass), static_cast<size_t>(plen), master,
                                      static_cast<size_t>(mlen), pub, publen, out, kQxauthsslProofMax)
                     : -1;
    // Wiped on success and failure alike, and before the verbose output, which shows just the
    // public value and the proof.
    OPENSSL_cleanse(pass, sizeof pass);
    OPENSSL_cleanse(master, sizeof master);
    if (n > 0 && qx_verbose) {
        qx_debug_log(0, 0, "pubkey:");
        qx_hex_dump(pub, static_cast<int>(publen));
        qx_debug_log(0, 0, "HMAC is:");
        qx_hex_dump(out, n);
    }
    return n;
}

}  // namespace

// Keeps one context per role and per use of pre-shared keys, built on first request under the
// lock. A failed build leaves its flag false, so the next call tries again. Status 1, first
// contact, gets the context without pre-shared-key suites, since the two sides share no key yet.
// The contexts are static and not the caller's to free.
qxSSL_ctx* qxauthssl_ctx(bool server, int status) {
    static std::mutex mu;
    static qxSSL_ctx holders[2][2];
    static bool made[2][2] = {};
    bool psk = status != 1;
    std::lock_guard<std::mutex> l(mu);
    qxSSL_ctx* h = &holders[server][psk];
    if (!made[server][psk]) made[server][psk] = make_ctx(h, server, psk);
    return made[server][psk] ? h : nullptr;
}

int qxauthssl_prepare(int fd, const char* peer, bool server, int status, SSL_SESSION** session) {
    if (session) *session = nullptr;
    if (!peer || !qxauth_my_key(QXAUTH_DB_SSL)) return -1;
    {
        std::lock_guard<std::mutex> l(g_mu);
        // Replaces an entry left under the same descriptor number. From here on the entry stays
        // until qxauthssl_release, even if the handshake fails.
        g_pending[fd] = Pending{peer, false};
    }
    SSL_SESSION* saved = saved_session(peer);
    if (!saved) return 0;
    if (server) {
        qxSSL_ctx* ctx = qxauthssl_ctx(true, status);
        // The cache takes its own reference, so the one from saved_session is freed right after.
        if (ctx) SSL_CTX_add_session(ctx->ctx, saved);
        // On the client the session goes to the caller, who offers it in the handshake and then
        // frees it. With status 1 it is dropped, so first contact starts from a full handshake.
        SSL_SESSION_free(saved);
    } else if (status != 1 && session) {
        *session = saved;
    } else {
        SSL_SESSION_free(saved);
    }
    return 0;
}

void qxauthssl_release(int fd) {
    std::lock_guard<std::mutex> l(g_mu);
    // Erasing a missing entry does nothing, so error paths may call this even when
    // qxauthssl_prepare stopped before making one.
    g_pending.erase(fd);
}

int qxauthssl_combine(int mine, int peer, const char* name) {
    // A status no side sends is a damaged one.
    int c = peer > 2 ? -1 : qxauth_ssl_combine(mine, peer);
    // Only a refused first contact is logged: with mine 2 and peer 7 the result is -1 and no line
    // is written.
    if (c < 0 && mine == 1) qx_error_log(0, 0, "I want to exchange keys but %s don't have a password", name);
    else if (c < 0 && peer == 1) qx_error_log(0, 0, "Peer %s want to exchange keys but I don't have a password", name);
    return c;
}

// Replaces the session stored for name with the one fd uses now and writes the database. The
// callers in this file go on whatever it returns, so a failed save does not undo an
// authentication.
int qxauthssl_save_session(const char* name, int fd) {
    SSL* ssl = qxSSL_fd_ssl(fd);
    QxSet* db = get_authkeys(QXAUTH_DB_SESS);
    QxSet* now = ssl ? qxSSL_session_to_set(SSL_get_session(ssl), kSessionTimeout) : nullptr;
    if (!db || !now) {
        qxset_free(now);
        return -1;
    }
    // The old session has to be read before the entry is overwritten. OpenSSL finds cached
    // sessions by their identifier, so this decoded copy is enough to take the cached one out.
    if (SSL_SESSION* old = saved_session(name)) {
        SSL_CTX_remove_session(SSL_get_SSL_CTX(ssl), old);
        SSL_SESSION_free(old);
    }
    QxSet* e = qxobj_find_or_add(db, name, 1);
    if (!e || qxobj_set_member(e, "sess", now) < 0) {
        // On failure now still belongs to this function; once the member is set, the entry owns
        // it.
        qxset_free(now);
        return -1;
    }
    return qxauth_update_db(QXAUTH_DB_SESS);
}

// Tells whether the handshake itself showed that the peer is name, by resuming the session saved
// for that name or by using the pre-shared key. Success also saves the current session for next
// time.
int qxauthssl_known_connection(const char* name, int fd) {
    SSL* ssl = qxSSL_fd_ssl(fd);
    if (!name || !ssl) return 0;
    bool known = false;
    if (SSL_session_reused(ssl)) {
        SSL_SESSION* saved = saved_session(name);
        uint8_t a[SSL_MAX_MASTER_KEY_LENGTH], b[SSL_MAX_MASTER_KEY_LENGTH];
        int na = master_of(saved, a, sizeof a);
        int nb = master_of(SSL_get_session(ssl), b, sizeof b);
        // The daemon's cache holds sessions of several peers, so a resumed session alone does not
        // say whose it is; its master secret must equal the one saved under this name. na > 0
        // keeps a missing saved session from matching.
        known = na > 0 && na == nb && CRYPTO_memcmp(a, b, static_cast<size_t>(na)) == 0;
        OPENSSL_cleanse(a, sizeof a);
        OPENSSL_cleanse(b, sizeof b);
        SSL_SESSION_free(saved);
        if (known && qx_verbose) qx_debug_log(0, 0, "qxauthssl_known_connection: reused session");
    } else {
        known = psk_handshake(ssl, fd);
    }
    if (!known) return 0;
    qxauthssl_save_session(name, fd);
    return 1;
}

int qxauthssl_my_public(uint8_t* pub) { return qxauth_my_public(QXAUTH_DB_SSL, pub, kQxauthPubMax); }

int qxauthssl_my_proof(const char* name, int fd, uint8_t* out) {
    if (qx_verbose) qx_debug_log(0, 0, "qxauthssl_mykeyhmac");
    uint8_t pub[kQxauthPubMax];
    int n = qxauthssl_my_public(pub);
    return n > 0 ? proof_over(name, fd, pub, static_cast<size_t>(n), out) : -1;
}

int qxauthssl_check_proof(const char* name, int fd, const uint8_t* pub, size_t publen, const uint8_t* proof,
                          size_t prooflen) {
    if (qx_verbose) qx_debug_log(0, 0, "qxauthssl_testpeerhmac");
    // The length limit matters for the client's and the daemon's fixed buffers alike; an empty
    // value is refused before any proof is computed.
    if (!pub || publen == 0 || publen > kQxauthPubMax || !proof) return -1;
    uint8_t want[kQxauthsslProofMax];
    int n = proof_over(name, fd, pub, publen, want);
    // The lengths are compared first, since only n bytes of want are filled. The peer's value is
    // stored only after the proof matches.
    if (n <= 0 || static_cast<size_t>(n) != prooflen || CRYPTO_memcmp(want, proof, prooflen) != 0) return -1;
    return qxauthssl_resync(name, fd, pub, publen);
}

// Stores the peer's public value, which changes the key psk_of derives for later connections, then
// the session. It checks nothing about the peer: callers reach it after qxauthssl_known_connection
// or a matching proof.
int qxauthssl_resync(const char* name, int fd, const uint8_t* pub, size_t publen) {
    if (qxauth_store_dhpubkey(name, pub, publen) != 0) return -1;
    qxauthssl_save_session(name, fd);
    return 0;
}

int qx_ssl_identify(int fd) {
    const char* found = qxauth_peer_name(QXAUTH_DB_SSL, qxcomm_getpeer(fd));
    if (!found) return -1;
    std::string peer = found;
    int s = qxauth_ssl_status(peer.c_str());
    if (s < 0) return -1;
    SSL_SESSION* session = nullptr;
    qxSSL_ctx* ctx = qxauthssl_ctx(false, s);
    if (!ctx || qxauthssl_prepare(fd, peer.c_str(), false, s, &session) < 0) {
        qxauthssl_release(fd);
        return -1;
    }
    SSL* ssl = nullptr;
    int rc = qxd_ssl_connect_blocking(fd, ctx, session, kQxauthsslWaitMs, &ssl);
    // The session was only needed for the handshake; it may be null, which SSL_SESSION_free
    // accepts.
    SSL_SESSION_free(session);
    if (rc < 0) {
        qxauthssl_release(fd);
        return rc;
    }
    qxwire_set_io(qxd_ssl_wire_io());
    int result = -1;
    // WriteInt, ReadInt and the buffer calls are not checked one by one; scope.failed() is asked
    // after a group of them, before what was read is used.
    QxCommFailure scope;
    WriteInt(fd, s);
    int p = ReadInt(fd);
    int c = scope.failed() ? -1 : qxauthssl_combine(s, p, peer.c_str());
    // Results 0 and 2 rely on keys already shared, so the connection must prove known. First
    // contact has nothing shared to show and relies on the proofs instead.
    if (c >= 0 && c != 1 && !qxauthssl_known_connection(peer.c_str(), fd)) c = -1;
    qxauthssl_release(fd);
    uint8_t pub[kQxauthPubMax];
    int publen = c == 1 || c == 2 ? qxauthssl_my_public(pub) : 0;
    switch (c) {
    case 0:
        if (qx_verbose) qx_debug_log(0, 0, "qx_ssl_identify: same keys");
        return 0;
    case 1: {
        if (qx_verbose) qx_debug_log(0, 0, "qx_ssl_identify: init contact");
        uint8_t mine[kQxauthsslProofMax];
        int n = publen > 0 ? qxauthssl_my_proof(peer.c_str(), fd, mine) : -1;
        if (n <= 0) return -1;
        // Both sides send the public value first and the proof second, and read them in that
        // order.
        WriteBuf(fd, pub, publen);
        WriteBuf(fd, mine, n);
        uint8_t theirs_pub[kQxauthPubMax], theirs[kQxauthsslProofMax];
        char* bp = reinterpret_cast<char*>(theirs_pub);
        char* bq = reinterpret_cast<char*>(theirs);
        // Each length goes in as the room in its buffer and comes back as the size received.
        int lp = sizeof theirs_pub, lq = sizeof theirs;
        ReadBuf(fd, &bp, &lp);
        ReadBuf(fd, &bq, &lq);
        if (scope.failed()) return -1;
        result = qxauthssl_check_proof(peer.c_str(), fd, theirs_pub, static_cast<size_t>(lp), theirs,
                                       static_cast<size_t>(lq));
        return result == 0 ? 1 : -1;
    }
    case 2: {
        if (qx_verbose) qx_debug_log(0, 0, "qx_ssl_identify: resync");
        if (publen <= 0) return -1;
        WriteBuf(fd, pub, publen);
        uint8_t theirs_pub[kQxauthPubMax];
        char* bp = reinterpret_cast<char*>(theirs_pub);
        int lp = sizeof theirs_pub;
        ReadBuf(fd, &bp, &lp);
        if (scope.failed()) return -1;
        return qxauthssl_resync(peer.c_str(), fd, theirs_pub, static_cast<size_t>(lp)) == 0 ? 1 : -1;
    }
    default:
        if (qx_verbose) qx_debug_log(0, 0, "qx_ssl_identify: unkonwn action %d", c);
        return -1;
    }
}

namespace {

// The state in which a side waits for its handshake; the layer calls the
// handler once with no input when the handshake is done.
constexpr int kHandshake = 30;

// The log wording of each role, so that one state machine can serve both.
struct Texts {
    const char* who;
    const char* same;
    const char* first;
    const char* resync;
};
constexpr Texts kDaemon{"qxd_authenticate_ssl", "same keys", "exchange keys", "resync keys"};
constexpr Texts kClient{"qxclient_authenticate_ssl_do", "same keys", "init contact", "resync"};

bool connected(int fd) {
    qxSSL_conn* r = qxSSL_fd_record(fd);
    return r && r->state == QXSSL_CONNECTED;
}

// A failed handshake ends the client's connection as a failed
// authentication; once it is up a broken connection is just that.
void client_status(qxasync_conn* conn, bool server, int status) {
    if (server) return;
    if (qxclient_ctx* c = qxclient_ctx_of(conn)) c->status = status;
}

void free_string(void* p) { delete static_cast<std::string*>(p); }

}  // namespace

// Does one step for the state in conn->state. Every run begins 0, 30, 1. Same keys end there;
// first contact goes on 2, 3, 4, 8, 9 and re-sync 5, 6, 7. States 3, 6 and 8 read a length, and
// the state after each reads that many bytes. Whichever way it ends, the result is that of fail or
// done.
int qxauthssl_step(qxasync_conn* conn, void* data, int length, bool server, qxauthssl_end_fn fail,
                   qxauthssl_end_fn done) {
    using qxauthstep::expect;
    const Texts& t = server ? kDaemon : kClient;
    const char* found = qxauth_peer_name(QXAUTH_DB_SSL, qxauthstep::peer_of(conn));
    if (!found) return fail(conn);
    std::string peer = found;
    int fd = conn->sock;
    // States 0 and 30 skip this test, as the call that reports a finished handshake carries no
    // input.
    if (conn->state != 0 && conn->state != kHandshake && qxauthstep::only_drained(conn, data)) return 1;
    switch (conn->state) {
    case 0: {
        int s = qxauth_ssl_status(peer.c_str());
        qxSSL_ctx* ctx = s < 0 ? nullptr : qxauthssl_ctx(server, s);
        SSL_SESSION* session = nullptr;
        int rc = ctx ? qxauthssl_prepare(fd, peer.c_str(), server, s, &session) : -1;
        // Set before the handshake starts, so that one that dies on the way is reported as a
        // failed authentication.
        client_status(conn, server, QXCLIENT_AUTH_FAILED);
        if (rc == 0) rc = server ? qxasync_ssl_accept(conn, ctx, nullptr)
                                 : qxasync_ssl_connect_session(conn, ctx, session, nullptr);
        SSL_SESSION_free(session);
        if (rc < 0) {
            qxauthssl_release(fd);
            return fail(conn);
        }
        return expect(conn, 4, kHandshake);
    }
    case kHandshake:
        // A call that comes before the handshake is complete leaves the state as it is and waits
        // for the next.
        if (!connected(fd)) return 1;
        client_status(conn, server, QXCLIENT_BROKEN);
        if (qxasync_conn_send_int(conn, static_cast<uint32_t>(qxauth_ssl_status(peer.c_str()))) < 0) {
            qxauthssl_release(fd);
            return fail(conn);
        }
        return expect(conn, 4, 1);
    case 1: {
        uint32_t p = 0;
        int c = qxauthstep::word_of(data, length, &p)
                    ? qxauthssl_combine(qxauth_ssl_status(peer.c_str()), static_cast<int32_t>(p), peer.c_str())
                    : -1;
        if (c >= 0 && c != 1 && !qxauthssl_known_connection(peer.c_str(), fd)) c = -1;
        // The last use of the g_pending entry was just above; the later states work from the SSL
        // session and the databases.
        qxauthssl_release(fd);
        const char* text = c == 0 ? t.same : c == 1 ? t.first : c == 2 ? t.resync : nullptr;
        if (!text) return fail(conn);
        if (qx_verbose) qx_debug_log(0, 0, "%s: %s", t.who, text);
        if (c == 0) return done(conn);
        conn->state = c == 1 ? 2 : 5;
        // States 2 and 5 begin by sending, so no input is asked for.
        conn->wanted = 0;
        return 1;
    }
    case 2: case 5: {
        // First contact: the public value and the proof over it; re-sync:
        // the public value alone.
        bool first = conn->state == 2;
        if (first && qx_verbose) qx_debug_log(0, 0, "%s: exchanging keys with %s", t.who, peer.c_str());
        uint8_t pub[kQxauthPubMax], proof[kQxauthsslProofMax];
        int n = qxauthssl_my_public(pub);
        // A re-sync has no proof, and m = 1 merely lets it pass the shared test below.
        int m = first && n > 0 ? qxauthssl_my_proof(peer.c_str(), fd, proof) : 1;
        if (n <= 0 || m <= 0 || qxasync_conn_send_counted(conn, pub, n) < 0 ||
            (first && qxasync_conn_send_counted(conn, proof, m) < 0))
            return fail(conn);
        return expect(conn, 4, conn->state + 1);
    }
    case 3: case 6: case 8:
        // The limit follows what comes next, a proof after state 8 and a public value after 3 or
        // 6, so an oversized length is refused before its bytes are read.
        return qxauthstep::expect_counted(conn, data, length, conn->state == 8 ? kQxauthsslProofMax : kQxauthPubMax,
                                          conn->state + 1)
                   ? 1
                   : fail(conn);
    case 4: {
        // The public value waits in the opaque slot for the proof over it.
        auto* held = data && length > 0 ? new (std::nothrow)
                                              std::string(static_cast<const char*>(data), static_cast<size_t>(length))
                                        : nullptr;
        if (!held) return fail(conn);
        // Handed to the connection with free_string as its destructor, so it is not deleted here;
        // state 9 only borrows it.
        qxasync_set_opaque(conn, held, free_string);
        return expect(conn, 4, 8);
    }
    case 7: case 9: {
        auto* held = conn->state == 9 ? static_cast<std::string*>(conn->opaque) : nullptr;
        const auto* bytes = static_cast<const uint8_t*>(data);
        // Starts as a failure, so empty input, or state 9 without a held public value, ends in
        // fail.
        int rc = -1;
        if (data && length > 0 && conn->state == 7)
            rc = qxauthssl_resync(peer.c_str(), fd, bytes, static_cast<size_t>(length));
        else if (data && length > 0 && held)
            rc = qxauthssl_check_proof(peer.c_str(), fd, reinterpret_cast<const uint8_t*>(held->data()),
                                       held->size(), bytes, static_cast<size_t>(length));
        return rc == 0 ? done(conn) : fail(conn);
    }
    default: break;
    }
    if (qx_verbose) qx_debug_log(0, 0, "%s: %d: unknown state %d", t.who, fd, conn->state);
    return 0;
}

#include "qxd/qxssllogin.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/qxcrypto/qxmd/qxmdtab.h"
#include "lib/qxcrypto/ssl/qxssl.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsock.h"

namespace {

constexpr int kStepWaitMs = 5000;
constexpr int kMaxSecret = 256;
constexpr int kMaxHash = 256;
constexpr size_t kMaxRequestText = 8192;

long ssl_wire_read(int fd, void* buf, int n) {
    int got = qxSSL_read(fd, static_cast<char*>(buf), n);
    if (got >= 0) return got;
    if (got == QXSSL_AGAIN) os_set_sock_errno(WSAEWOULDBLOCK);
    else if (qxSSL_fd_ssl(fd)) os_set_sock_errno(WSAECONNRESET);
    return -1;
}

long ssl_wire_write(int fd, const void* buf, int n) {
    int put = qxSSL_write(fd, static_cast<const char*>(buf), n);
    if (put >= 0) return put;
    if (put == QXSSL_AGAIN) os_set_sock_errno(WSAEWOULDBLOCK);
    else if (qxSSL_fd_ssl(fd)) os_set_sock_errno(WSAECONNRESET);
    return -1;
}

const qxwire_io kSslWire = {ssl_wire_read, ssl_wire_write, qxSSL_close};

// A set owned here, dropped at the end of the scope.
struct Owned {
    QxSet* set;
    explicit Owned(QxSet* s) : set(s) {
        if (set) QxSet_ref(set);
    }
    ~Owned() {
        if (set) QxSet_unref(set);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

struct Holder {
    qxSSL_ctx ctx;
    ~Holder() { qxSSL_free_ctx(&ctx); }
};

void set_blocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, on ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// The context of one login: TLS 1.2 (the master secret is then the one both
// ends hold: TLS 1.3 has none that survives its tickets), the peer verified
// against the management CA alone.
int login_context(Holder* h, QxSet* anchor) {
    const char* cert = anchor ? qxobj_get_str(anchor, "certificate") : nullptr;
    if (!cert || !*cert) {
        qx_error_log(0, 0, "al_call: no management CA to verify the server by");
        return -1;
    }
    Owned conf(qxset_new("login"));
    QxSet* params = conf.set ? qxobj_find_or_add(conf.set, "default", 1) : nullptr;
    // The context trusts the CA objects of its list, and only those.
    QxSet* ca = params ? qxset_new("management") : nullptr;
    if (!ca || qxobj_set_str(ca, "certificate", cert) < 0 || !qxobj_add_member(conf.set, ca)) {
        if (ca) qxset_free(ca);
        return -1;
    }
    if (qxobj_set_str(params, "min-crypt", "export") < 0 || qxobj_set_str(params, "max-crypt", "vstrong") < 0 ||
        qxobj_set_str(params, "auth-peer", "yes") < 0)
        return -1;
    if (qxSSL_init_ctx_client(&h->ctx, conf.set) < 0) return -1;
    return SSL_CTX_set_max_proto_version(h->ctx.ctx, TLS1_2_VERSION) == 1 ? 0 : -1;
}

// The keyed MAC "SHA1" over password + suffix under the secret.
std::vector<uint8_t> proof(const char* password, const char* suffix, const uint8_t* secret, int secret_len) {
    std::string data = std::string(password) + suffix;
    int len = 0;
    const uint8_t* mac = qxmd_mac(reinterpret_cast<const uint8_t*>(data.data()), data.size(), secret,
                                  static_cast<size_t>(secret_len), "SHA1", &len);
    OPENSSL_cleanse(data.data(), data.size());
    return mac ? std::vector<uint8_t>(mac, mac + len) : std::vector<uint8_t>();
}

// Sends the request's text and reads the answer as a set (owned by the
// caller, count 0): 0, 1004 when the exchange failed, 1033 for an answer
// that is no set.
int exchange(int fd, const QxSet* request, QxSet** answer_set) {
    *answer_set = nullptr;
    std::string text(kMaxRequestText, '\0');
    if (!qxset_to_text(text.data(), text.size(), request)) return 1004;
    QxCommFailure scope;
    WriteString(fd, text.c_str());
    OPENSSL_cleanse(text.data(), text.size());
    char* answer = nullptr;
    ReadString(fd, &answer, 0);
    if (scope.failed() || !answer) {
        std::free(answer);
        qx_error_log(0, 0, "al_call: no answer to the login from the server");
        return 1004;
    }
    *answer_set = qxset_read_text(answer);
    std::free(answer);
    if (!*answer_set) {
        qx_error_log(0, 0, "Wrong response from server");
        return 1033;
    }
    return 0;
}

int password_login(int fd, al_ssl_login* login) {
    QxSet* req = login->request;
    Holder holder;
    if (login_context(&holder, qxobj_find_or_add(req, "_", 0)) < 0) return 1004;
    SSL* ssl = nullptr;
    int rc = qxd_ssl_connect_blocking(fd, &holder.ctx, nullptr, kStepWaitMs, &ssl);
    if (rc != 0) {
        qx_error_log(0, 0, "al_call: qxSSLconnect_sync failed %d", rc);
        login->fd_closed = true;
        return 1004;
    }
    // From here on the descriptor's items travel inside the session.
    qxwire_set_io(qxd_ssl_wire_io());
    uint8_t secret[kMaxSecret];
    int secret_len = qxSSL_master_secret(ssl, secret, sizeof secret);
    if (secret_len < 0) {
        qx_error_log(0, 0, "SSL secret too long");
        return 1031;
    }
    if (secret_len == 0) {
        qx_error_log(0, 0, "al_call: the SSL connection has no session");
        return 1004;
    }
    const char* password = qxobj_get_str(req, "password");
    if (!password) password = "";
    Owned ask(qxset_new("auth"));
    if (!ask.set) return 1004;
    std::vector<uint8_t> mine = proof(password, "_client", secret, secret_len);
    qxobj_set_str(ask.set, "state", "send_user_auth_data");
    qxobj_set_str(ask.set, "username", qxobj_get_str(req, "username"));
    qxobj_set_hex(ask.set, "client_secret_hash", mine.data(), static_cast<int>(mine.size()));
    QxSet* got = nullptr;
    rc = exchange(fd, ask.set, &got);
    Owned answer(got);
    if (rc != 0) {
        OPENSSL_cleanse(secret, sizeof secret);
        return rc;
    }
    int server_rc = 0;
    if (qxobj_get_int(answer.set, "rc", &server_rc) && server_rc != 0) {
        OPENSSL_cleanse(secret, sizeof secret);
        if (server_rc == -11) {
            qx_error_log(0, 0, "Server did not like password");
            return 1023;
        }
        if (server_rc == -10) {
            qx_error_log(0, 0, "Server did not like username");
            return 1022;
        }
        qx_error_log(0, 0, "Unknown error on server");
        return 1024;
    }
    const char* state = qxobj_get_str(answer.set, "state");
    if (!state || std::strcmp(state, "send_shared_secret") != 0) {
        OPENSSL_cleanse(secret, sizeof secret);
        qx_error_log(0, 0, "Wrong response from server");
        return 1033;
    }
    uint8_t theirs[kMaxHash];
    int theirs_len = qxobj_get_hex(answer.set, "server_secret_hash", theirs, sizeof theirs);
    std::vector<uint8_t> want = proof(password, "_server", secret, secret_len);
    OPENSSL_cleanse(secret, sizeof secret);
    if (theirs_len <= 0) {
        qx_error_log(0, 0, "Server did not send valid authentication");
        return 1025;
    }
    if (want.empty() || static_cast<size_t>(theirs_len) != want.size() ||
        CRYPTO_memcmp(theirs, want.data(), want.size()) != 0) {
        qx_error_log(0, 0, "I did not like server's auth");
        return 1025;
    }
    return 0;
}

}  // namespace

const qxwire_io* qxd_ssl_wire_io() { return &kSslWire; }

int qxd_ssl_connect_blocking(int fd, qxSSL_ctx* ctx, SSL_SESSION* session, int wait_ms, SSL** ssl) {
    set_blocking(fd, false);
    int rc = qxSSL_connect_step_session(ctx, session, fd, ssl, nullptr);
    while (rc == QXSSL_AGAIN) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) {
            set_blocking(fd, true);
            qxSSL_close(fd);
            return QXSSL_FAIL;
        }
        rc = qxSSL_connect_step_session(ctx, session, fd, ssl, nullptr);
    }
    if (rc == 0) set_blocking(fd, true);
    return rc;
}

int qxd_ssl_login(int fd, al_ssl_login* login) {
    if (login->certfile) {
        // The server's certificate is validated against the CRL it sends by
        // the certificate library's topology check, which is not here yet.
        qx_error_log(0, 0, "al_call: certificate login is not available");
        return 1004;
    }
    return password_login(fd, login);
}

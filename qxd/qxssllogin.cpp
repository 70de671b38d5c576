#include "qxd/qxssllogin.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/qxcrypto/qxcert/qxcert_toolkit.h"
#include "lib/qxcrypto/qxcert/validate_api.h"
#include "lib/qxcrypto/qxenc/qxcomm.h"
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
constexpr int kMaxCert = 4096;
constexpr int kMaxDn = 1024;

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

// Every login's cipher levels, and the server verified in any case.
int set_levels(QxSet* params) {
    return qxobj_set_str(params, "min-crypt", "export") < 0 || qxobj_set_str(params, "max-crypt", "vstrong") < 0 ||
                   qxobj_set_str(params, "auth-peer", "yes") < 0
               ? -1
               : 0;
}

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
// against the anchor alone (a CA certificate, DER in hex).
int login_context(Holder* h, const char* anchor, bool legacy_digests) {
    if (!anchor || !*anchor) {
        qx_error_log(0, 0, "al_call: no management CA to verify the server by");
        return -1;
    }
    Owned conf(qxset_new("login"));
    QxSet* params = conf.set ? qxobj_find_or_add(conf.set, "default", 1) : nullptr;
    // The context trusts the CA objects of its list, and only those.
    QxSet* ca = params ? qxset_new("management") : nullptr;
    if (!ca || qxobj_set_str(ca, "certificate", anchor) < 0 || !qxobj_add_member(conf.set, ca)) {
        if (ca) qxset_free(ca);
        return -1;
    }
    if (set_levels(params) < 0) return -1;
    if (qxSSL_init_ctx_client(&h->ctx, conf.set) < 0) return -1;
    // The management side's certificates, and the ones its CA issues to the
    // users, are signed with SHA-1, which OpenSSL refuses above security
    // level 0 ("ca md too weak"). Trust is still decided: by the chain to the
    // anchor here, then by the certificate library's check of the server's
    // certificate with its revocation list, which takes those digests.
    if (legacy_digests) SSL_CTX_set_security_level(h->ctx.ctx, 0);
    return SSL_CTX_set_max_proto_version(h->ctx.ctx, TLS1_2_VERSION) == 1 ? 0 : -1;
}

// The handshake by steps, each waited for up to wait_ms; the descriptor is
// blocking again afterwards. A failed step has closed the descriptor; a
// server that stays silent through a wait is given up and closed here.
int connect_steps(int fd, qxSSL_ctx* ctx, SSL_SESSION* session, QxSet* params, int wait_ms, SSL** ssl) {
    set_blocking(fd, false);
    int rc = qxSSL_connect_step_session(ctx, session, fd, ssl, params);
    while (rc == QXSSL_AGAIN) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) {
            set_blocking(fd, true);
            qxSSL_close(fd);
            return QXSSL_FAIL;
        }
        rc = qxSSL_connect_step_session(ctx, session, fd, ssl, params);
    }
    if (rc == 0) set_blocking(fd, true);
    return rc;
}

int connect(int fd, qxSSL_ctx* ctx, SSL** ssl, QxSet* params) {
    return connect_steps(fd, ctx, nullptr, params, kStepWaitMs, ssl);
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

// The SSL connection of a login, after which the descriptor's items travel
// inside the session: 0, or 1004 (the descriptor closed, and said so).
int open_session(int fd, al_ssl_login* login, Holder* holder, SSL** ssl, QxSet* params) {
    int rc = connect(fd, &holder->ctx, ssl, params);
    if (rc != 0) {
        qx_error_log(0, 0, "al_call: qxSSLconnect_sync failed %d", rc);
        login->fd_closed = true;
        return 1004;
    }
    qxwire_set_io(&kSslWire);
    return 0;
}

// The server's refusal in the answer's "rc": 0 when there is none.
int refusal(const QxSet* answer) {
    int server_rc = 0;
    if (!qxobj_get_int(answer, "rc", &server_rc) || server_rc == 0) return 0;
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

int password_login(int fd, al_ssl_login* login) {
    QxSet* req = login->request;
    Holder holder;
    QxSet* anchor = qxobj_find_or_add(req, "_", 0);
    if (login_context(&holder, anchor ? qxobj_get_str(anchor, "certificate") : nullptr, false) < 0) return 1004;
    SSL* ssl = nullptr;
    int rc = open_session(fd, login, &holder, &ssl, nullptr);
    if (rc != 0) return rc;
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
    if (rc == 0) rc = refusal(answer.set);
    if (rc != 0) {
        OPENSSL_cleanse(secret, sizeof secret);
        return rc;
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

// The hex value of attr, decoded whole: false when it is missing, empty or
// not hex.
bool hex_value(const QxSet* obj, const char* attr, std::vector<uint8_t>* out) {
    const char* text = obj ? qxobj_get_str(obj, attr) : nullptr;
    if (!text || !*text) return false;
    out->assign(std::strlen(text) / 2 + 1, 0);
    int n = qxobj_get_hex(obj, attr, out->data(), static_cast<int>(out->size()));
    if (n <= 0) return false;
    out->resize(static_cast<size_t>(n));
    return true;
}

// The revocation list a newer server sends: "value" of the first member of
// "crls". 0 or 1030.
int crl_of(const QxSet* answer, std::vector<uint8_t>* crl) {
    QxSet* crls = qxobj_find_or_add(const_cast<QxSet*>(answer), "crls", 0);
    if (!crls) {
        qx_error_log(0, 0, "Could not get CRLs from server");
        return 1030;
    }
    QxSet** members = qxobj_get_members(crls, nullptr);
    QxSet* first = members ? members[0] : nullptr;
    std::free(members);
    const char* value = first ? qxobj_get_str(first, "value") : nullptr;
    if (!value || !*value) {
        qx_error_log(0, 0, "Could not get crl");
        return 1030;
    }
    if (!hex_value(first, "value", crl)) {
        qx_error_log(0, 0, "Failed to read CRL");
        return 1030;
    }
    return 0;
}

// The server's certificate of the session: 0 or 1031.
int peer_cert(SSL* ssl, std::vector<uint8_t>* cert) {
    cert->assign(kMaxCert, 0);
    int n = qxSSL_get_peer_cert(ssl, cert->data(), kMaxCert);
    if (n <= 0) {
        qx_error_log(0, 0, "Certificate too long");
        return 1031;
    }
    cert->resize(static_cast<size_t>(n));
    return 0;
}

// A newer server: its certificate validated by the certificate library with
// the list it sent, against the login's CA; its name kept.
int check_server_with_list(SSL* ssl, al_ssl_login* login, const QxSet* answer) {
    std::vector<uint8_t> crl, cert;
    int rc = crl_of(answer, &crl);
    if (rc == 0) rc = peer_cert(ssl, &cert);
    if (rc != 0) return rc;
    if (qxCert_ValTopologyCert(login->store, cert.data(), static_cast<int>(cert.size()), crl.data(),
                               static_cast<int>(crl.size())) != 0) {
        qx_error_log(0, 0, "Failed to validate peer certificate");
        return 1029;
    }
    const qxCertToolkit* kit = qxCert_toolkit();
    char* dn = nullptr;
    if (!kit || !kit->kvGetDN || kit->kvGetDN(login->store, cert.data(), static_cast<int>(cert.size()), &dn) != 0 ||
        !dn || qxobj_set_str(login->request, "peer_dn", dn) < 0) {
        std::free(dn);
        qx_error_log(0, 0, "Failed to obtain peer DN");
        return 1031;
    }
    std::free(dn);
    return 0;
}

// An older server: its list goes into the login, then the toolkit validates
// its certificate and gives the name.
int check_server_by_toolkit(SSL* ssl, al_ssl_login* login, const QxSet* answer) {
    const char* state = qxobj_get_str(answer, "state");
    if (!state || std::strcmp(state, "send_cert") != 0) {
        qx_error_log(0, 0, "Wrong response from server");
        return 1033;
    }
    std::vector<uint8_t> crl;
    int crl_len = 0;
    if (!qxobj_get_int(answer, "CRLlen", &crl_len) || crl_len <= 0 || !hex_value(answer, "CRL", &crl)) {
        qx_error_log(0, 0, "Could not get CRL from server");
        return 1030;
    }
    const qxCertToolkit* kit = qxCert_toolkit();
    int failure = 1029;
    if (!kit || !kit->kvEntAddCRL ||
        kit->kvEntAddCRL(login->store, crl.data(), static_cast<int>(crl.size())) != 0) {
        qx_error_log(0, 0, "Could not push CRL");
        failure = 1030;
    }
    std::vector<uint8_t> cert;
    int rc = peer_cert(ssl, &cert);
    if (rc != 0) return rc;
    char dn[kMaxDn];
    int dn_size = sizeof dn;
    if (!kit || !kit->kvEntLoadCertificate ||
        kit->kvEntLoadCertificate(login->store, cert.data(), static_cast<int>(cert.size()), dn, &dn_size) != 0) {
        if (dn_size > static_cast<int>(sizeof dn))
            qx_error_log(0, 0, "Could not validate peer's certificate: DN was too long");
        else
            qx_error_log(0, 0, "Could not validate peer's certificate");
        return failure;
    }
    return qxobj_set_str(login->request, "peer_dn", dn) < 0 ? 1031 : 0;
}

// Certificate mode: the user's certificate and the toolkit's signature
// prove the user inside the handshake; nothing secret is sent. The server
// must chain to the management CA (the request's "_", else the login's own
// CA) and then pass the certificate checks of its answer before the call's
// arguments go.
int certificate_login(int fd, al_ssl_login* login) {
    QxSet* req = login->request;
    if (login->cert_len <= 0) {
        qx_error_log(0, 0, "No certificate?");
        return 1028;
    }
    Owned own_ca(qxset_new("login CA"));
    QxSet* given = qxobj_find_or_add(req, "_", 0);
    if (!given && own_ca.set) {
        const qxCertToolkit* kit = qxCert_toolkit();
        std::vector<uint8_t> ca(kMaxCert);
        int ca_len = kMaxCert;
        if (kit && kit->kvEntGetCACert && kit->kvEntGetCACert(login->store, ca.data(), &ca_len) == 0 &&
            ca_len > 0 && ca_len <= kMaxCert)
            qxobj_set_hex(own_ca.set, "certificate", ca.data(), ca_len);
        given = own_ca.set;
    }
    Holder holder;
    if (login_context(&holder, given ? qxobj_get_str(given, "certificate") : nullptr, true) < 0) return 1004;
    // The connection's own key: the toolkit-signing key by its handle, with
    // the user's certificate.
    Owned params(qxset_new("connection"));
    QxSet* mykey = nullptr;
    if (params.set && set_levels(params.set) == 0) {
        QxSet* ca = qxobj_find_or_add(params.set, "ca", 1);
        if (ca && qxobj_set_str(ca, nullptr, "any") == 0) mykey = qxobj_find_or_add(ca, "mykey", 1);
    }
    char handle[24];
    std::snprintf(handle, sizeof handle, "%lu", qxobj_get_ulong(req, "RsaKey"));
    if (!mykey || qxobj_set_str(mykey, "cbkey", handle) < 0 ||
        qxobj_set_hex(mykey, "certificate", login->cert, login->cert_len) < 0)
        return 1004;
    SSL* ssl = nullptr;
    int rc = open_session(fd, login, &holder, &ssl, params.set);
    if (rc != 0) return rc;
    Owned ask(qxset_new("auth"));
    if (!ask.set || qxobj_set_str(ask.set, "state", "get_cert") < 0) return 1004;
    QxSet* got = nullptr;
    rc = exchange(fd, ask.set, &got);
    Owned answer(got);
    if (rc == 0) rc = refusal(answer.set);
    if (rc != 0) return rc;
    return qxcomm_getversion(fd) > 0x40ffffffu ? check_server_with_list(ssl, login, answer.set)
                                                : check_server_by_toolkit(ssl, login, answer.set);
}

}  // namespace

const qxwire_io* qxd_ssl_wire_io() { return &kSslWire; }

int qxd_ssl_connect_blocking(int fd, qxSSL_ctx* ctx, SSL_SESSION* session, int wait_ms, SSL** ssl) {
    return connect_steps(fd, ctx, session, nullptr, wait_ms, ssl);
}

int qxd_ssl_login(int fd, al_ssl_login* login) {
    return login->certfile ? certificate_login(fd, login) : password_login(fd, login);
}

// A test management server's side of a password login over TLS: the login
// call up to the handshake, the login with its proof, and one download
// after it; and the site record that anchors the server's certificate.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/time.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "qxd/qxargs.h"
#include "qxd/qxwire.h"
#include "tests/lib/qxcrypto/ssl/ssl_fixture.h"
#include "tests/qxd/qxd_fixture.h"
#include "tests/qxd/ssllogin_server.h"
#include "tests/qxuserc/client/mgmt_server.h"
#include "tests/qxuserc/client/sitedb_fixture.h"

namespace mgmt_test {

// The server's side of a login call up to the handshake: the greeting, and
// the root CAs the client names (returned).
inline std::string take_login_call(int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    qxdtest::greet_local(fd, AL_GETTOPOSSL);
    char* r = nullptr;
    ReadString(fd, &r, 0);
    std::string roots = r ? r : "";
    std::free(r);
    return roots;
}

// After the login: reads the request, answers rc 0 with the reply that
// make_reply gives for it, and waits for the client's end of the call.
inline void answer_download(SSL* ssl, const std::function<std::string(const std::string&)>& make_reply) {
    using namespace ssllogin_test;
    std::string request;
    if (!ssl_read_string(ssl, &request)) return;
    uint32_t zero = 0;
    SSL_write(ssl, &zero, 4);
    ssl_write_string(ssl, make_reply(request));
    uint32_t end = 1;
    ssl_read_exact(ssl, &end, 4);
}

// A management server on 127.0.0.1 for one password login over TLS (the
// server side of the login, with its proof unless refusal gives the rc to
// answer instead, or "" for neither), then one download answered with the
// value part alone. proof_seen: whether the client proved the password.
inline std::unique_ptr<qxdtest::Server> serve_password_login(SSL_CTX* ctx, const char* password, const char* refusal,
                                                      bool* proof_seen) {
    using namespace ssllogin_test;
    const std::string kPassword = password;
    return std::make_unique<qxdtest::Server>("127.0.0.1", [ctx, kPassword, refusal, proof_seen](int fd) {
        take_login_call(fd);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        std::string text;
        if (SSL_accept(ssl) == 1 && ssl_read_string(ssl, &text)) {
            Bytes master(SSL_MAX_MASTER_KEY_LENGTH);
            master.resize(SSL_SESSION_get_master_key(SSL_get_session(ssl), master.data(), master.size()));
            QxSet* login = qxset_read_text(text.c_str());
            const char* h = login ? qxobj_get_str(login, "client_secret_hash") : nullptr;
            *proof_seen = h && hex(keyed_sha1(master, kPassword + "_client")) == h;
            qxset_free(login);
            QxSet* answer = qxset_new("answer");
            if (refusal && *refusal) {
                qxobj_set_str(answer, "rc", refusal);
            } else {
                qxobj_set_str(answer, "state", "send_shared_secret");
                if (!refusal)
                    qxobj_set_str(answer, "server_secret_hash",
                                  hex(keyed_sha1(master, kPassword + "_server")).c_str());
            }
            ssl_write_string(ssl, sitedb_test::text_of(answer));
            qxset_free(answer);
            // The value part alone: no key, no signature.
            answer_download(ssl, [](const std::string& request) { return answer_text(Answer{}, request.c_str()); });
        }
        SSL_free(ssl);
        ERR_clear_error();
    });
}

// The site "acme" on 127.0.0.1 as the site database stores it, with the
// management CA of that PKI file (none: null).
inline std::string site_with_ca(const char* stored_ca) {
    std::string site = "\t\t: (acme\n\t\t\t:obj (\n\t\t\t\t: (127.0.0.1)\n\t\t\t\t:type (node)\n\t\t\t)\n";
    if (stored_ca) {
        const std::vector<uint8_t> der = ssltest::read_bytes(ssltest::pki(stored_ca));
        QxSet* ca = qxset_new("");
        qxobj_set_hex(ca, "certificate", der.data(), static_cast<int>(der.size()));
        site += "\t\t\t:MgmtInternalCA " + sitedb_test::text_of(ca) + "\n";
        qxset_free(ca);
    }
    return site + "\t\t)\n";
}
}  // namespace mgmt_test

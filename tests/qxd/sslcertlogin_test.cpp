// The topology login over SSL, certificate mode: the user's profile signs
// inside the handshake through the toolkit glue; the server's certificate
// must chain to the management CA and then pass the revocation check of the
// answer (the certificate library's for newer servers, the toolkit's for
// older ones). Certificates are SHA-1-signed, as the management side's are,
// and made by the openssl tool once per program.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/qxcrypto/qxcert/crl_cache.h"
#include "lib/qxcrypto/ssl/qxssl.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "platform/win/token.h"
#include "qxd/qxargs.h"
#include "qxd/qxconnect.h"
#include "qxd/qxssllogin.h"
#include "qxuserc/client/qxuserc_entrust.h"
#include "tests/lib/qxcrypto/ssl/ssl_fixture.h"
#include "tests/lib/qxu/log_capture.h"
#include "tests/platform/entrust/pki_fixture.h"
#include "tests/qxd/certlogin_pki.h"
#include "tests/qxd/qxd_fixture.h"
#include "tests/qxd/sslwire_fixture.h"

namespace {

using entpki::Bytes;
using ssltest::SetRef;

using certlogin_test::kProfilePassword;
using certlogin_test::pki;

using qxdtest::ssl_read_string;
using qxdtest::ssl_write_string;

std::string set_text(QxSet* set) {
    SetRef hold(set);
    char buf[16384];
    const char* t = qxset_to_text(buf, sizeof buf, set);
    return t ? t : "";
}

void release_key(void* context) { kvRsaKeyRelease(context); }

// The engine's side of a certificate login: the toolkit road installed, the
// user's profile logged in, the signing key over it and the numbers that
// name both in the request.
class CertLogin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pki().ok());
        ASSERT_EQ(qxuserc_entrust_start(), 0);
        log_in();
    }
    void TearDown() override {
        log_out();
        qxuserc_entrust_stop();
    }
    // A new login: the revocation lists an earlier one took are gone.
    void log_in() {
        char msg[256];
        ASSERT_EQ(kvEntLogin(pki().path("user.p12").c_str(), kProfilePassword, pki().path("entrust.ini").c_str(),
                             &context_, msg, sizeof msg),
                  0)
            << msg;
        ASSERT_EQ(kvEntAddRefContext(context_), 0);  // the key's own
        key_ = qxSSL_RSAcreate(context_, kvRsaKeyAction, release_key);
        ASSERT_NE(key_, nullptr);
        store_token_ = qx_token_put(context_);
        cert_len_ = sizeof cert_;
        ASSERT_EQ(kvEntGetCert(context_, cert_, &cert_len_), 0);
    }
    void log_out() {
        if (key_) qxSSL_RSA_free(key_);  // its release drops its reference
        key_ = nullptr;
        if (store_token_) qx_token_take(store_token_);
        store_token_ = 0;
        kvEntReleaseContext(&context_);
    }
    QxSet* request(const char* anchor_der = nullptr) const {
        QxSet* req = qxset_new("request");
        qxobj_set_str(req, "auth_type", "certfile");
        qxobj_set_str(req, "username", "alice");
        qxobj_set_str(req, "RsaKey", std::to_string(qxSSL_RSA_handle(key_)).c_str());
        qxobj_set_str(req, "EntrustCtx", std::to_string(store_token_).c_str());
        qxobj_set_hex(req, "MyCert", cert_, cert_len_);
        if (anchor_der) {
            Bytes der = pki().bytes(anchor_der);
            qxobj_set_hex(qxobj_find_or_add(req, "_", 1), "certificate", der.data(), static_cast<int>(der.size()));
        }
        return req;
    }
    // The login's context and key as al_call hands them over.
    void prepared(QxSet* req, al_ssl_login* login) const {
        *login = al_ssl_login{};
        login->request = req;
        login->certfile = true;
        login->key = key_;
        login->store = context_;
        std::memcpy(login->cert, cert_, static_cast<size_t>(cert_len_));
        login->cert_len = cert_len_;
    }

    kvEntCntx* context_ = nullptr;
    RSA* key_ = nullptr;
    uint32_t store_token_ = 0;
    uint8_t cert_[4096];
    int cert_len_ = 0;
};

enum class Answer { list, no_crls, crls_without_value, value_not_hex, refused, old_cert, old_wrong_state, old_no_crl };

// The server's answer; list is the file of the revocation list it sends.
std::string answer_text(Answer a, const char* list) {
    QxSet* s = qxset_new("answer");
    Bytes crl = list ? pki().bytes(list) : Bytes{};
    switch (a) {
    case Answer::list:
    case Answer::crls_without_value:
    case Answer::value_not_hex: {
        QxSet* elem = qxset_new("crl");
        if (a == Answer::list) qxobj_set_hex(elem, "value", crl.data(), static_cast<int>(crl.size()));
        if (a == Answer::crls_without_value) qxobj_set_str(elem, "issuer", "mgmt");
        if (a == Answer::value_not_hex) qxobj_set_str(elem, "value", "30zz");
        qxobj_add_member(qxobj_find_or_add(s, "crls", 1), elem);
        break;
    }
    case Answer::no_crls:
        qxobj_set_str(s, "state", "send_cert");
        break;
    case Answer::refused:
        qxobj_set_str(s, "rc", "3");
        break;
    case Answer::old_cert:
        qxobj_set_str(s, "state", "send_cert");
        qxobj_set_int(s, "CRLlen", static_cast<int>(crl.size()));
        qxobj_set_hex(s, "CRL", crl.data(), static_cast<int>(crl.size()));
        break;
    case Answer::old_wrong_state:
        qxobj_set_str(s, "state", "send_shared_secret");
        break;
    case Answer::old_no_crl:
        qxobj_set_str(s, "state", "send_cert");
        qxobj_set_int(s, "CRLlen", 0);
        break;
    }
    return set_text(s);
}

struct Seen {
    bool handshake = false;
    std::string client_subject;
    std::string state;
    bool arguments = false;
};

TEST_F(CertLogin, AgainstAServerOfTheDaemonsSide) {
    struct Case {
        const char* name;
        int32_t version;       // the server's
        const char* cert;      // its certificate (issued by the management CA unless said)
        const char* anchor;    // the management CA the request names (null: the login's own)
        Answer answer;
        const char* list;      // the revocation list it sends
        int result;
        const char* message;   // in the error log
    };
    const char* const conn = "al_call: qxSSLconnect_sync failed";
    const int32_t newer = 0x41000000, older = 0x31000000;
    const Case cases[] = {
        {"good login", newer, "server.pem", nullptr, Answer::list, "mgmt.crl.der", 0, nullptr},
        {"good login, the CA named", newer, "server.pem", "mgmt/ca.der", Answer::list, "mgmt.crl.der", 0, nullptr},
        {"revoked server", newer, "revoked.pem", nullptr, Answer::list, "mgmt.crl.der", 1029,
         "Failed to validate peer certificate"},
        {"list of another CA", newer, "server.pem", nullptr, Answer::list, "other.crl.der", 1029,
         "Failed to validate peer certificate"},
        {"server of another CA", newer, "otherserver.pem", nullptr, Answer::list, "other.crl.der", 1004, conn},
        {"another management CA named", newer, "server.pem", "other/ca.der", Answer::list, "mgmt.crl.der", 1004,
         conn},
        {"no lists", newer, "server.pem", nullptr, Answer::no_crls, nullptr, 1030, "Could not get CRLs from server"},
        {"a list without its value", newer, "server.pem", nullptr, Answer::crls_without_value, nullptr, 1030,
         "Could not get crl"},
        {"a list that is no hex", newer, "server.pem", nullptr, Answer::value_not_hex, nullptr, 1030,
         "Failed to read CRL"},
        {"server certificate over 4096 bytes", newer, "big.pem", nullptr, Answer::list, "mgmt.crl.der", 1031,
         "Certificate too long"},
        {"refused by the server", newer, "server.pem", nullptr, Answer::refused, nullptr, 1024,
         "Unknown error on server"},
        {"older server", older, "server.pem", nullptr, Answer::old_cert, "mgmt.crl.der", 0, nullptr},
        {"older server, wrong state", older, "server.pem", nullptr, Answer::old_wrong_state, nullptr, 1033,
         "Wrong response from server"},
        {"older server, no list", older, "server.pem", nullptr, Answer::old_no_crl, nullptr, 1030,
         "Could not get CRL from server"},
        {"older server revoked", older, "revoked.pem", nullptr, Answer::old_cert, "mgmt.crl.der", 1029,
         "Could not validate peer's certificate"},
        // A list the toolkit refuses leaves nothing to check with.
        {"older server, a list not pushed", older, "server.pem", nullptr, Answer::old_cert, "server.key", 1030,
         "Could not push CRL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing of an earlier row: no login's lists, no cached ones.
        log_out();
        log_in();
        qxCRLCache_clear();
        certlogin_test::ServerCtx owned = certlogin_test::server_ctx(c.cert);
        ASSERT_NE(owned, nullptr);
        SSL_CTX* sctx = owned.get();
        Seen seen;
        qxdtest::Server s("127.0.0.1", [&](int fd) {
            timeval tv{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            qxdtest::greet_local(fd, AL_GETTOPOSSL, c.version);
            if (c.version > 0x40ffffff) {
                char* roots = nullptr;
                ReadString(fd, &roots, 0);
                std::free(roots);
            }
            SSL* ssl = SSL_new(sctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                seen.handshake = true;
                if (X509* peer = SSL_get1_peer_certificate(ssl)) {
                    char name[256];
                    X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof name);
                    seen.client_subject = name;
                    X509_free(peer);
                }
                std::string text;
                if (ssl_read_string(ssl, &text)) {
                    SetRef req(qxset_read_text(text.c_str()));
                    const char* st = req.get() ? qxobj_get_str(req.get(), "state") : nullptr;
                    seen.state = st ? st : "";
                    ssl_write_string(ssl, answer_text(c.answer, c.list));
                    seen.arguments = qxdtest::ssl_serve_topology(ssl);
                }
            }
            SSL_free(ssl);
            ERR_clear_error();
        });
        SetRef req(request(c.anchor));
        LogCapture log;
        int fd = qxd_connect_addr(inet_addr("127.0.0.1"), s.port(), 5);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(al_call(fd, AL_GETTOPOSSL, req.get(), "site-b"), c.result) << log.text();
        if (c.message) {
            EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
        }
        const char* peer_dn = qxobj_get_str(req.get(), "peer_dn");
        if (c.result == 0) {
            EXPECT_EQ(std::string(peer_dn ? peer_dn : "(none)"), pki().subject(c.cert));
            qxdtest::finish_topology_call(fd);
        } else {
            EXPECT_STREQ(peer_dn ? peer_dn : "", "");
        }
        s.join();
        // The arguments go only to a server that passed every check.
        EXPECT_EQ(seen.arguments, c.result == 0);
        if (c.result != 1004) {
            EXPECT_NE(seen.client_subject.find("CN=Alice Cert"), std::string::npos) << seen.client_subject;
            EXPECT_EQ(seen.state, "get_cert");
        } else {
            EXPECT_EQ(seen.client_subject, "") << "no signature for a server that does not verify";
        }
    }
}

// openssl s_server with SHA-1 certificates, asking for the client's: one
// that does not chain to the management CA gets neither the client's
// certificate nor the request; one that does gets both.
TEST_F(CertLogin, OpensslServerGetsTheSignatureOnlyWhenItVerifies) {
    struct Case {
        const char* name;
        const char* cert;
        bool reached;
    };
    const Case cases[] = {
        {"certificate of another CA", "otherserver.pem", false},
        {"certificate under the management CA", "server.pem", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ssltest::Server server;
        ASSERT_TRUE(server.start({"-tls1_2", "-cert", pki().path(c.cert), "-key", pki().path("server.key"),
                                  "-Verify", "1", "-CAfile", pki().path("mgmt/ca.pem"), "-cipher",
                                  "DEFAULT:@SECLEVEL=0", "-naccept", "1"}))
            << "openssl s_server did not start";
        int fd = ssltest::connect_loopback(server.port);
        ASSERT_GE(fd, 0);
        SetRef req(request());
        al_ssl_login login;
        prepared(req.get(), &login);
        int rc = -1;
        std::thread client([&] { rc = qxd_ssl_login(fd, &login); });
        bool got = server.proc->wait_for("get_cert", c.reached ? 5000 : 1500);
        server.proc->stop();
        client.join();
        EXPECT_EQ(got, c.reached) << server.proc->output();
        EXPECT_EQ(server.proc->output().find("Alice Cert") != std::string::npos, c.reached) << server.proc->output();
        EXPECT_EQ(rc, 1004);
        if (!login.fd_closed) qxwire_close(fd);
    }
}

// The key's routines: signing goes to the profile, the rest is refused, and
// the key's reference on the login goes with the key.
TEST_F(CertLogin, KeyRoutinesSignWithTheProfileOnly) {
    const Bytes digest_info(35, 0x5a);
    struct Case {
        const char* name;
        void* context;
        int action;
        int result;
        const char* message;
    } cases[] = {
        {"sign", context_, 1, 0, nullptr},
        {"encrypt", context_, 2, -1, "kvRsaKeyAction: Encryption not supported"},
        {"unknown action", context_, 7, -1, "kvRsaKeyAction: No such action 7"},
        {"no context", nullptr, 1, -1, "kvRsaKeyAction: No key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        unsigned char out[512];
        int out_len = sizeof out;
        EXPECT_EQ(kvRsaKeyAction(c.context, c.action, digest_info.data(), static_cast<int>(digest_info.size()), out,
                                 &out_len),
                  c.result);
        if (c.message) {
            EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
        }
        if (c.result == 0) {
            EXPECT_EQ(out_len, 256);
            // The user's public key opens the block to the very bytes given.
            std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(pki().path("user.pem").c_str(), "r"),
                                                           std::fclose);
            X509* cert = PEM_read_X509(f.get(), nullptr, nullptr, nullptr);
            ASSERT_NE(cert, nullptr);
            EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(X509_get0_pubkey(cert), nullptr);
            unsigned char back[512];
            size_t back_len = sizeof back;
            ASSERT_EQ(EVP_PKEY_verify_recover_init(vctx), 1);
            EXPECT_EQ(EVP_PKEY_verify_recover(vctx, back, &back_len, out, static_cast<size_t>(out_len)), 1);
            EXPECT_EQ(Bytes(back, back + back_len), digest_info);
            EVP_PKEY_CTX_free(vctx);
            X509_free(cert);
        }
    }
    // A key of its own holds one reference; freeing the key drops it.
    const int before = context_->refs;
    ASSERT_EQ(kvEntAddRefContext(context_), 0);
    RSA* key = qxSSL_RSAcreate(context_, kvRsaKeyAction, release_key);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(context_->refs, before + 1);
    qxSSL_RSA_free(key);
    EXPECT_EQ(context_->refs, before);
    EXPECT_EQ(kvRsaKeyRelease(nullptr), 0);
}

}  // namespace

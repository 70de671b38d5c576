// The topology login over SSL, password mode: against a loopback server that
// speaks the daemon's greeting and then TLS with OpenSSL directly, and
// against openssl s_server, which must get no proof unless its certificate
// chains to the management CA.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/time.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "qxd/qxargs.h"
#include "qxd/qxconnect.h"
#include "qxd/qxssllogin.h"
#include "tests/lib/qxcrypto/ssl/ssl_fixture.h"
#include "tests/lib/qxu/log_capture.h"
#include "tests/qxd/qxd_fixture.h"
#include "tests/qxd/sslwire_fixture.h"
#include "tests/qxd/ssllogin_server.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace ssllogin_test;
using ssltest::pki;
using ssltest::SetRef;

// The hex digits that follow the first tag in text, past any blanks and
// brackets.
std::string hex_after(const std::string& text, const std::string& tag) {
    // Only the first occurrence of the tag counts, and a missing tag gives an empty string. With
    // the tag "client_secret_hash", the text "client_secret_hash (9F3a)" gives "9f3a": the blank
    // and the bracket are skipped and the closing bracket ends the digits.
    size_t at = text.find(tag);
    if (at == std::string::npos) return "";
    at += tag.size();
    while (at < text.size() && (text[at] == ' ' || text[at] == '(' || text[at] == '\t')) ++at;
    size_t end = at;
    while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
    std::string out = text.substr(at, end - at);
    // hex() writes lower-case digits and the tests compare strings exactly, so the case is
    // levelled here.
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

// A std::string must not be built from a null pointer; an attribute that is absent reads as "" and
// fails its comparison instead.
std::string text_or_empty(const char* s) { return s ? s : ""; }

// Takes over the set: hold keeps it for the length of the call, so a caller must not free or use
// it afterwards.
std::string set_text(QxSet* set) {
    SetRef hold(set);
    char buf[4096];
    const char* t = qxset_to_text(buf, sizeof buf, set);
    // The return type copies the text out of buf before the buffer goes out of scope; a set that
    // can't be written gives "".
    return t ? t : "";
}

// A login request; with anchor the management CA's certificate file.
QxSet* request(const char* password, const char* anchor) {
    // The caller owns the returned set; both tests put it in a SetRef at once.
    QxSet* req = qxset_new("request");
    qxobj_set_str(req, "auth_type", "password");
    qxobj_set_str(req, "username", "alice");
    qxobj_set_str(req, "password", password);
    if (anchor) {
        QxSet* ca = qxobj_find_or_add(req, "_", 1);
        // The file's bytes go in as they are, with no PEM decoding here, which is why the callers
        // name root.der.
        Bytes der = ssltest::read_bytes(pki(anchor));
        qxobj_set_hex(ca, "certificate", der.data(), static_cast<int>(der.size()));
    }
    return req;
}

// Goes into the client's request and into the MACs the tests compute, where "_client" or "_server"
// is appended to tell the two directions apart.
constexpr const char* kPassword = "correct horse";

// What the server writes back once it has read the request. Each value but good makes the client
// give up at a particular check, shown by the result and log message in the case table.
enum class Answer { good, rc_minus10, rc_minus11, rc_other, wrong_state, no_proof, reflected_proof, not_a_set };

// The server's proof is keyed with the session's master secret, so the answer can be built only
// after the handshake.
std::string answer_text(Answer a, const Bytes& master) {
    QxSet* s = qxset_new("answer");
    switch (a) {
    case Answer::good:
    case Answer::reflected_proof: {
        // Both answers carry the expected state and a hash of the right length, so the hash's
        // value alone decides between result 0 and 1025.
        qxobj_set_str(s, "state", "send_shared_secret");
        // The client's own proof sent back must not pass for the server's.
        Bytes mac = keyed_sha1(master, std::string(kPassword) + (a == Answer::good ? "_server" : "_client"));
        qxobj_set_str(s, "server_secret_hash", hex(mac).c_str());
        break;
    }
    // The refusals carry an rc and no state. The client is expected to turn -10 into 1022, -11
    // into 1023 and another value, here 3, into 1024.
    case Answer::rc_minus10:
        qxobj_set_str(s, "rc", "-10");
        break;
    case Answer::rc_minus11:
        qxobj_set_str(s, "rc", "-11");
        break;
    case Answer::rc_other:
        qxobj_set_str(s, "rc", "3");
        break;
    case Answer::wrong_state:
        qxobj_set_str(s, "state", "send_cert");
        break;
    // The state is the expected one and only the hash is absent, so the client gets past the state
    // check and stops at the proof: 1025, not the 1033 of wrong_state.
    case Answer::no_proof:
        qxobj_set_str(s, "state", "send_shared_secret");
        break;
    case Answer::not_a_set:
        // This path doesn't reach set_text, which disposes of the set in the other cases, so it is
        // freed here.
        qxset_free(s);
        return "((( not a set";
    }
    return set_text(s);
}

// What the server saw of the client's proof.
struct Seen {
    // The server's thread fills these without a lock, so the test reads them only after joining
    // it. A value still at its default means that step was not reached.
    bool handshake = false;
    bool request = false;
    std::string username;
    std::string state;
    bool proof_right = false;
};

TEST(SslLogin, PasswordModeAgainstAServerOfTheDaemonsSide) {
    struct Case {
        const char* name;
        // Null stands for a server that greets in the clear and then never speaks TLS.
        const char* chain;   // the server's certificate and chain
        const char* key;
        const char* anchor;  // the management CA given to the client
        Answer answer;
        int result;
        // Whether the request should reach the server at all; the proof travels inside it, so no
        // request means no proof.
        bool proof_sent;
        const char* message;  // in the error log
    };
    const char* const conn = "al_call: qxSSLconnect_sync failed";
    // The rows with 1004 fail before a request leaves the client. Those from 1022 to 1033 fail on
    // the server's answer, so there the server must already hold a correct proof.
    const Case cases[] = {
        {"good login", "server_chain.pem", "server.key", "root.der", Answer::good, 0, true, nullptr},
        {"server of another CA", "otherserver_chain.pem", "otherserver.key", "root.der", Answer::good, 1004, false,
         conn},
        {"self-signed server", "self.pem", "server.key", "root.der", Answer::good, 1004, false, conn},
        {"no management CA given", "server_chain.pem", "server.key", nullptr, Answer::good, 1004, false,
         "no management CA"},
        // A server that never answers the hello is given up after one wait.
        {"server silent after the greeting", nullptr, nullptr, "root.der", Answer::good, 1004, false, conn},
        {"user name refused", "server_chain.pem", "server.key", "root.der", Answer::rc_minus10, 1022, true,
         "Server did not like username"},
        {"password refused", "server_chain.pem", "server.key", "root.der", Answer::rc_minus11, 1023, true,
         "Server did not like password"},
        {"another refusal", "server_chain.pem", "server.key", "root.der", Answer::rc_other, 1024, true,
         "Unknown error on server"},
        {"wrong state", "server_chain.pem", "server.key", "root.der", Answer::wrong_state, 1033, true,
         "Wrong response from server"},
        {"answer not a set", "server_chain.pem", "server.key", "root.der", Answer::not_a_set, 1033, true,
         "Wrong response from server"},
        {"no server proof", "server_chain.pem", "server.key", "root.der", Answer::no_proof, 1025, true,
         "Server did not send valid authentication"},
        {"own proof reflected", "server_chain.pem", "server.key", "root.der", Answer::reflected_proof, 1025, true,
         "I did not like server's auth"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the server whose callback uses it, so it outlives that thread; the smart
        // pointer also frees it when an ASSERT leaves the test early.
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> owned(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
        SSL_CTX* sctx = owned.get();
        if (c.chain) {
            ASSERT_EQ(SSL_CTX_use_certificate_chain_file(sctx, pki(c.chain).c_str()), 1);
            ASSERT_EQ(SSL_CTX_use_PrivateKey_file(sctx, pki(c.key).c_str(), SSL_FILETYPE_PEM), 1);
        }
        Seen seen;
        std::string topology;
        qxdtest::Server s("127.0.0.1", [&](int fd) {
            // Bounds each receive to ten seconds, so a client that stalls can't keep the server's
            // thread, and the join below, waiting forever.
            timeval tv{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            // The greeting and the client's counted string pass in the clear, before TLS. The
            // string has to be read in full here, or SSL_accept would take its bytes for the start
            // of a handshake.
            qxdtest::greet_local(fd, AL_GETTOPOSSL);
            char* roots = nullptr;
            ReadString(fd, &roots, 0);
            std::free(roots);
            if (!c.chain) {
                char b[512];
                // Whatever arrives is dropped until the client closes or the receive timeout
                // strikes, so its hello stays unanswered.
                while (::recv(fd, b, sizeof b, 0) > 0) {
                }
                return;
            }
            SSL* ssl = SSL_new(sctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                seen.handshake = true;
                Bytes master(SSL_MAX_MASTER_KEY_LENGTH);
                // The call returns the number of bytes copied. The vector is cut to that, since
                // spare zero bytes at the end would change the MAC's key.
                master.resize(SSL_SESSION_get_master_key(SSL_get_session(ssl), master.data(), master.size()));
                std::string text;
                if (ssl_read_string(ssl, &text)) {
                    seen.request = true;
                    // Text that doesn't parse as a set leaves the fields of seen at their
                    // defaults, and the checks after the join then fail.
                    SetRef req(qxset_read_text(text.c_str()));
                    if (req.get()) {
                        seen.username = text_or_empty(qxobj_get_str(req.get(), "username"));
                        seen.state = text_or_empty(qxobj_get_str(req.get(), "state"));
                        const char* h = qxobj_get_str(req.get(), "client_secret_hash");
                        seen.proof_right = h && hex(keyed_sha1(master, std::string(kPassword) + "_client")) == h;
                    }
                    // Sent whether or not the client's proof was right; the proof is judged by the
                    // test after the join.
                    ssl_write_string(ssl, answer_text(c.answer, master));
                    // The call's in-argument, then the reply, inside the session.
                    if (c.result == 0) qxdtest::ssl_serve_topology(ssl);
                }
            }
            // SSL_set_fd doesn't hand the socket over to the session, so this leaves the
            // descriptor open.
            SSL_free(ssl);
            ERR_clear_error();
        });
        SetRef req(request(kPassword, c.anchor));
        // Created anew for each case and before the login, so a message from an earlier case can't
        // satisfy the search below.
        LogCapture log;
        int fd = qxd_connect_addr(inet_addr("127.0.0.1"), s.port(), 5);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(al_call(fd, AL_GETTOPOSSL, req.get(), "site-b"), c.result) << log.text();
        if (c.message) {
            EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
        }
        // Must come before the join: it sends the end word that ssl_serve_topology is waiting to
        // read.
        if (c.result == 0) qxdtest::finish_topology_call(fd);
        s.join();
        EXPECT_EQ(seen.request, c.proof_sent);
        if (c.proof_sent) {
            EXPECT_EQ(seen.username, "alice");
            EXPECT_EQ(seen.state, "send_user_auth_data");
            EXPECT_TRUE(seen.proof_right) << "keyed with this session's master secret";
        }
        if (!c.anchor) {
            EXPECT_FALSE(seen.handshake) << "no TLS without an anchor";
        }
    }
}

// openssl s_server, TLS 1.2, its key log giving the master secret: with a
// certificate of another CA it gets no proof; with one under the management
// CA it gets the proof over exactly that secret.
TEST(SslLogin, OpensslServerGetsAProofOnlyWhenItVerifies) {
    struct Case {
        const char* name;
        const char* cert;
        const char* key;
        const char* chain;
        bool proof_sent;
    };
    const Case cases[] = {
        {"certificate of another CA", "otherserver.pem", "otherserver.key", "otherinter.pem", false},
        {"self-signed certificate", "self.pem", "server.key", nullptr, false},
        {"certificate under the management CA", "server.pem", "server.key", "inter.pem", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char keylog[] = "/tmp/qxd-keylog-XXXXXX";
        // Only the unique file name is needed; s_server opens the file itself through -keylogfile.
        int kfd = ::mkstemp(keylog);
        ASSERT_GE(kfd, 0);
        ::close(kfd);
        // TLS 1.2 is pinned because the CLIENT_RANDOM line with the master secret exists only up
        // to that version; TLS 1.3 logs other labels. With -naccept 1 the server takes a single
        // connection.
        std::vector<std::string> args = {"-tls1_2", "-cert", pki(c.cert), "-key", pki(c.key), "-naccept", "1",
                                         "-keylogfile", keylog};
        if (c.chain) {
            args.push_back("-cert_chain");
            args.push_back(pki(c.chain));
        }
        ssltest::Server server;
        ASSERT_TRUE(server.start(args)) << "openssl s_server did not start";
        // TLS from the first byte: no opening word.
        int fd = ssltest::connect_loopback(server.port);
        ASSERT_GE(fd, 0);
        SetRef req(request(kPassword, "root.der"));
        al_ssl_login login{};
        // The login holds a plain pointer to the set, so req has to stay alive until the client
        // thread is joined.
        login.request = req.get();
        int rc = -1;
        // The login blocks waiting for an answer, so it runs in its own thread while this one
        // watches what s_server prints.
        std::thread client([&] { rc = qxd_ssl_login(fd, &login); });
        // A wait for text that should appear ends as soon as it does, so it can be generous; a
        // wait for text that should not appear runs its full time and is kept shorter.
        bool got = server.proc->wait_for("client_secret_hash", c.proof_sent ? 5000 : 1500);
        server.proc->stop();  // the client's wait for an answer ends here
        client.join();
        EXPECT_EQ(got, c.proof_sent) << server.proc->output();
        // Even the accepted certificate ends in 1004, because s_server never sends a login answer.
        EXPECT_EQ(rc, 1004);
        // The login may have closed the descriptor already, and closing it twice could hit an
        // unrelated one that was given the same number.
        if (!login.fd_closed) qxwire_close(fd);
        if (c.proof_sent) {
            std::string proof = hex_after(server.proc->output(), "client_secret_hash");
            // The key log's line for TLS 1.2: CLIENT_RANDOM, the random, the
            // master secret.
            std::string log = ssltest::read_text(keylog);
            size_t at = log.find("CLIENT_RANDOM ");
            ASSERT_NE(at, std::string::npos) << log;
            // The 14 characters of "CLIENT_RANDOM " are stepped over, so the text starts at the
            // random and the first blank after it stands before the secret.
            std::string secret = hex_after(log.substr(at + 14), " ");
            Bytes master;
            // Two digits make one byte, so "0a" becomes 10 and the 96 digits of the secret give
            // the 48 bytes checked next.
            for (size_t i = 0; i + 1 < secret.size(); i += 2)
                master.push_back(static_cast<uint8_t>(std::stoi(secret.substr(i, 2), nullptr, 16)));
            ASSERT_EQ(master.size(), 48u);
            EXPECT_EQ(proof, hex(keyed_sha1(master, std::string(kPassword) + "_client")));
        }
        ::unlink(keylog);
    }
}

}  // namespace

// The client role against openssl s_server: chains that verify and chains
// that do not, the verification modes, the CA-name and peer-name checks, our
// own certificate with each kind of key, and data both ways.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <functional>

#include "lib/qxu/qxasync.h"
#include "lib/qxu/qxprint.h"
#include "tests/lib/qxcrypto/ssl/ssl_fixture.h"
#include "tests/lib/qxu/log_capture.h"

using namespace ssltest;

namespace {

// Runs the client side of the handshake against a live openssl s_server on loopback, with a new
// server and connection for each table row. A row gives the server's certificates, the trusted
// CAs, the settings and the expected outcome, and the table is run once through
// qxSSL_do_new_client and once through a qxasync connection. Either way a callback fills an
// Outcome and stops the event loop, which the test runs in slices until the handshake is done.
// Successful rows then send a line that the server returns reversed, and the connection, context
// and external key are released before the next row.
constexpr const char* kServerDn = "CN=server.test,O=Kestrevane Test,C=US";
// Written from C to CN, while the intermediate's name below runs from CN to C. The "ca" rows
// expect a match for both, so either order of the parts has to work.
constexpr const char* kRootDn = "C=US,O=Kestrevane Test,CN=Kestrevane Test Root";
constexpr const char* kInterDn = "CN=Kestrevane Test Intermediate,O=Kestrevane Test,C=US";
constexpr const char* kOtherRootDn = "C=US,O=Elsewhere,CN=Elsewhere Root";

// The external key's signer: the client's real key behind the callback.
int sign_with(void* opaque, int action, const unsigned char* in, int in_len, unsigned char* out, int* out_len) {
    auto* key = static_cast<EVP_PKEY*>(opaque);
    // Action 1 is the only one served; anything else is refused before the key is touched.
    if (action != 1) return -1;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // out_len works both ways: it brings in the room in the output buffer and takes back the
    // length of the signature.
    size_t len = static_cast<size_t>(*out_len);
    // The && chain stops at the first failure, a null context included. No digest is set, so the
    // input is padded and signed as it stands. PKCS1 is the only padding offered here, which is
    // why the external-key row holds the server to RSA+SHA256.
    int ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_sign(ctx, out, &len, in, static_cast<size_t>(in_len)) == 1;
    EVP_PKEY_CTX_free(ctx);
    *out_len = static_cast<int>(len);
    return ok ? 0 : -1;
}
void release_key(void* opaque) { EVP_PKEY_free(static_cast<EVP_PKEY*>(opaque)); }

EVP_PKEY* load_key(const std::string& file) {
    std::vector<uint8_t> der = read_bytes(pki(file));
    // d2i_PrivateKey moves the pointer it is given past the bytes it read, so it needs a variable
    // of its own. The caller owns the key that comes back.
    const unsigned char* p = der.data();
    return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
}

// The form in which conf_of puts the client's key into the configuration; with none, no
// certificate is set either.
enum class OwnKey { none, value, pkcs8, external };

struct Row {
    const char* name;
    std::vector<std::string> server;   // s_server's certificate arguments and more
    std::vector<std::string> trusted;  // DER files of the CA objects
    std::function<void(QxSet* params)> params;
    OwnKey own;
    int status;         // of the handshake
    int authenticated;  // when it succeeded
    const char* logged; // a text the log must hold, or null
};

// The server sends the intermediate along with its leaf, so a client that trusts only the root can
// build the whole chain.
const std::vector<std::string> kGood = {"-cert", pki("server.pem"), "-key", pki("server.key"), "-cert_chain",
                                        pki("inter.pem")};
const std::vector<std::string> kSelf = {"-cert", pki("self.pem"), "-key", pki("server.key")};
const std::vector<std::string> kOther = {"-cert", pki("otherserver.pem"), "-key", pki("otherserver.key"),
                                         "-cert_chain", pki("otherinter.pem")};
// The same leaf as kGood without the intermediate, so it cannot be linked to the root. OpenSSL
// reports error 20 first and 21 only if the verify callback lets the check go on, so the "try" row
// looks for 21 and the "yes" row for 20.
const std::vector<std::string> kNoInter = {"-cert", pki("server.pem"), "-key", pki("server.key")};
// Mode "try" still refuses an expired certificate, though it lets the other chain errors through.
// Mode "no" accepts it unauthenticated, with the error still logged.
const std::vector<std::string> kExpired = {"-cert", pki("expired.pem"), "-key", pki("expired.key"), "-cert_chain",
                                           pki("inter.pem")};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// With -Verify the server insists on a client certificate. The row that gives none also forces TLS
// 1.2, because in TLS 1.3 the client finishes its handshake before the server can reject it.
const std::vector<std::string> kWantClient = {"-Verify", "1", "-CAfile", pki("root.pem")};

// The lambda keeps the pointer, not the text, so the string must live as long as the row. The
// literals passed in do.
auto mode(const char* m) {
    return [m](QxSet* p) { qxobj_set_str(p, "auth-peer", m); };
}
// Without m, auth-peer stays unset and the default applies. The row naming an unrelated CA this
// way expects a failure, as with "yes".
auto str(const char* attr, const char* v, const char* m = nullptr) {
    return [=](QxSet* p) {
        qxobj_set_str(p, attr, v);
        if (m) qxobj_set_str(p, "auth-peer", m);
    };
}
// conf_of calls params for every row, and calling an empty std::function would throw, so the
// default rows need a function that does nothing.
void nothing(QxSet*) {}

const std::vector<std::string> kRoot = {"root.der"};

std::vector<Row> rows() {
    return {
        {"good chain, default mode", kGood, kRoot, nothing, OwnKey::none, 0, 1, "verify_callback: OK - depth=0"},
        {"good chain, yes", kGood, kRoot, mode("yes"), OwnKey::none, 0, 1, nullptr},
        {"good chain, no", kGood, kRoot, mode("no"), OwnKey::none, 0, 1, nullptr},
        {"self-signed leaf, try", kSelf, kRoot, mode("try"), OwnKey::none, 0, 0, "error=18"},
        {"self-signed leaf, yes", kSelf, kRoot, mode("yes"), OwnKey::none, -3, 0, "error=18"},
        {"self-signed leaf, no", kSelf, kRoot, mode("no"), OwnKey::none, 0, 0, nullptr},
        {"CA not in the store, try", kOther, kRoot, mode("try"), OwnKey::none, 0, 0, "error=20"},
        {"CA not in the store, yes", kOther, kRoot, mode("yes"), OwnKey::none, -3, 0, "error=20"},
        {"missing intermediate, try", kNoInter, kRoot, mode("try"), OwnKey::none, 0, 0, "error=21"},
        {"missing intermediate, yes", kNoInter, kRoot, mode("yes"), OwnKey::none, -3, 0, "error=20"},
        {"expired, try", kExpired, kRoot, mode("try"), OwnKey::none, -3, 0, "error=10"},
        {"expired, no", kExpired, kRoot, mode("no"), OwnKey::none, 0, 0, "error=10"},
        {"ca names the top", kGood, kRoot, str("ca", kRootDn), OwnKey::none, 0, 1, nullptr},
        {"ca names the intermediate", kGood, kRoot, str("ca", kInterDn), OwnKey::none, 0, 1, nullptr},
        {"ca names nothing of the chain: yes by default", kGood, kRoot, str("ca", kOtherRootDn), OwnKey::none, -3, 0,
         "not in the chain"},
        {"ca names nothing of the chain, try", kGood, kRoot, str("ca", kOtherRootDn, "try"), OwnKey::none, 0, 0,
         "not in the chain"},
        {"ca any", kGood, kRoot, str("ca", "any"), OwnKey::none, 0, 1, nullptr},
        {"peerdn equal", kGood, kRoot, str("peerdn", kServerDn), OwnKey::none, 0, 1, nullptr},
        {"peerdn different", kGood, kRoot, str("peerdn", "CN=other.test,O=Kestrevane Test,C=US"), OwnKey::none, -4,
         0, "wrong DN"},
        {"peerdn on an unverified self-signed leaf, try", kSelf, kRoot, str("peerdn", kServerDn, "try"),
         OwnKey::none, -4, 0, "wrong DN"},
        {"client key from value", with(kGood, kWantClient), kRoot, nothing, OwnKey::value, 0, 1, nullptr},
        {"client key from pkcs8", with(kGood, kWantClient), kRoot, nothing, OwnKey::pkcs8, 0, 1, nullptr},
        {"client key external", with(with(kGood, kWantClient), {"-sigalgs", "RSA+SHA256"}), kRoot, nothing,
         OwnKey::external, 0, 1, "RSAcb_private_encrypt"},
        {"client certificate asked, none given", with(with(kGood, kWantClient), {"-tls1_2"}), kRoot, nothing, OwnKey::none, -3, 0,
         nullptr},
    };
}

// The starting status and authenticated values match no row, so a callback that fails to set them
// is noticed. The object lives on the stack of the row's loop body, and the callbacks reach it
// through a plain pointer.
struct Outcome {
    bool done = false;
    int status = 1;
    int authenticated = -1;
    bool ended = false;
    std::string data;  // what came back over the connection
    T_env* env = nullptr;
};

void on_done(SSL* ssl, void* user, int status) {
    auto* o = static_cast<Outcome*>(user);
    o->done = true;
    o->status = status;
    o->authenticated = qxSSL_peer_authenticated(ssl);
    T_event_do_exit(o->env);
}

// Serves two kinds of call. A positive length with a pointer other than opaque brings received
// bytes; a length of 0 with opaque itself as data announces the end of the handshake. The cast in
// the first line is harmless because o is used only after it has been compared with opaque.
int on_async(qxasync_conn* c, void* data, int length) {
    auto* o = static_cast<Outcome*>(data);
    if (length > 0 && data && data != c->opaque) {
        // Appended, since the reply may come in several pieces. Leaving the loop after each one
        // lets the test look for the newline.
        static_cast<Outcome*>(c->opaque)->data.append(static_cast<char*>(data), static_cast<size_t>(length));
        T_event_do_exit(c->env);
        return 1;
    }
    if (length != 0 || o != c->opaque) return 1;
    o->done = true;
    o->status = qxasync_ssl_status(c);
    o->authenticated = qxSSL_fd_peer_authenticated(c->sock);
    T_event_do_exit(c->env);
    return 1;
}
void on_async_end(qxasync_conn* c) {
    auto* o = static_cast<Outcome*>(c->opaque);
    if (o) o->ended = true;
    // A handshake that fails may end the connection without a call to on_async, so the status is
    // taken here. The check on done keeps a result that is already recorded.
    if (o && !o->done) {
        o->done = true;
        o->status = qxasync_ssl_status(c);
    }
    // The Outcome goes away with its row, so the connection must not keep pointing at it.
    c->opaque = nullptr;
    T_event_do_exit(c->env);
}

// The parameter picks the path: true for qxasync, false for qxSSL_do_new_client. One env serves
// the whole table, so an event left over from one row can still wake the loop in the next.
class ClientRole : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        qx_verbose = 1;
        env = qxd_env_init();
    }
    void TearDown() override {
        qx_verbose = 0;
        qxd_env_destroy(env);
    }
    // The configuration of a row, own key included.
    QxSet* conf_of(const Row& row) {
        QxSet* conf = conf_with(row.trusted);
        row.params(params_of(conf));
        if (row.own == OwnKey::none) return conf;
        QxSet* mykey = qxset_new("mykey");
        set_hex_file(mykey, "certificate", "client.der");
        if (row.own == OwnKey::value) set_hex_file(mykey, "value", "client_priv.der");
        if (row.own == OwnKey::pkcs8) set_hex_file(qxobj_find_or_add(mykey, "private", 1), "pkcs8", "client_pk8.der");
        if (row.own == OwnKey::external) {
            external = qxSSL_RSAcreate(load_key("client_priv.der"), sign_with, release_key);
            // The configuration carries only the handle, as decimal text. The RSA object itself
            // stays in the fixture, and the test frees it at the end of the row.
            qxobj_set_str(mykey, "cbkey", std::to_string(qxSSL_RSA_handle(external)).c_str());
        }
        qxobj_set_member(qxobj_member_at(conf, 1), "mykey", mykey);
        return conf;
    }
    T_env* env = nullptr;
    RSA* external = nullptr;
};

TEST_P(ClientRole, AgainstServer) {
    const bool async = GetParam();
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        Server server;
        // -naccept 1 lets the server quit after one connection, and -rev makes it send each line
        // back reversed.
        ASSERT_TRUE(server.start(with({"-naccept", "1", "-rev"}, row.server))) << "s_server did not start";
        SetRef conf(conf_of(row));
        qxSSL_ctx ctx;
        ASSERT_EQ(qxSSL_init_ctx_client(&ctx, conf.get()), 0);
        int fd = connect_loopback(server.port);
        ASSERT_GE(fd, 0);
        Outcome o;
        o.env = env;
        qxasync_conn* conn = nullptr;
        if (async) {
            conn = qxasync_env_new_conn(env, fd);
            ASSERT_NE(conn, nullptr);
            conn->handler = on_async;
            conn->end_handler = on_async_end;
            conn->opaque = &o;
            ASSERT_EQ(qxasync_ssl_connect(conn, &ctx, nullptr), 0);
        } else {
            // A return of 0 means only that the handshake has started; its outcome arrives later
            // through on_done.
            ASSERT_EQ(qxSSL_do_new_client(env, &ctx, nullptr, fd, on_done, &o, nullptr), 0);
        }
        // A loaded machine slows s_server down: the guard only bounds a hang.
        // The loop may also return early for an earlier row's late event, so
        // it is run again until the handshake ends or the guard runs out.
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!o.done && std::chrono::steady_clock::now() < guard) run(env, 500);
        ASSERT_TRUE(o.done);
        if (o.status != row.status) {
            std::string t = log.text();
            // Shows the last 3000 characters of the log. The failure is not fatal, so the cleanup
            // further down still runs.
            ADD_FAILURE() << "status " << o.status << " expected " << row.status << "\n"
                          << t.substr(t.size() > 3000 ? t.size() - 3000 : 0);
        }
        if (row.status == 0) {
            EXPECT_EQ(o.authenticated, row.authenticated);
        }
        if (row.logged) {
            EXPECT_NE(log.text().find(row.logged), std::string::npos) << row.logged;
        }
        if (row.status == 0 && !async) {
            // Data through the reversing server.
            ASSERT_EQ(qxSSL_write(fd, "kestrevane\n", 11), 11);
            std::string got;
            // At most 400 waits of 50 ms, about 20 seconds, for the newline. QXSSL_AGAIN means
            // nothing has come yet and goes round again; any other result without data ends the
            // loop.
            for (int i = 0; i < 400 && got.find('\n') == std::string::npos; ++i) {
                char buf[256];
                wait_readable(fd, 50);
                int n = qxSSL_read(fd, buf, sizeof buf);
                if (n > 0) got.append(buf, static_cast<size_t>(n));
                else if (n != QXSSL_AGAIN) break;
            }
            EXPECT_EQ(got.substr(0, 10), "enavertsek");
            std::string big(20000, 'x');
            // One call is expected to take 15000 of the 20000 bytes, so a caller has to look at
            // the count and send the rest itself.
            EXPECT_EQ(qxSSL_write(fd, big.data(), static_cast<int>(big.size())), 15000);
            qxSSL_close(fd);
            run(env, 300);
        }
        // Once the end handler has run, conn must not be used again, hence the checks on ended
        // here and below.
        if (conn && row.status == 0 && !o.ended) {
            // Data through the reversing server, by the connection's own
            // buffers.
            conn->mode = QXASYNC_PARTIAL;
            // The reply is 11 bytes, shorter than the 64 wanted, and the handler is expected to
            // get it all the same in this mode.
            conn->wanted = 64;
            ASSERT_EQ(qxasync_conn_send(conn, "kestrevane\n", 11), 0);
            qxasync_set_events(conn);
            // Up to 40 runs of 500 ms, again about 20 seconds; a connection that ends early stops
            // the wait too.
            for (int i = 0; i < 40 && o.data.find('\n') == std::string::npos && !o.ended; ++i) run(env, 500);
            EXPECT_EQ(o.data.substr(0, 10), "enavertsek");
        }
        if (conn && !o.ended) {
            qxasync_end_conn(conn);
            run(env, 300);
        }
        // Our closing message waits for the peer's; a slow s_server must not
        // leave the record for the next row (or the leak check) to find.
        if (conn) {
            // The record is looked up by descriptor because conn has been ended by now.
            const auto closing = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (qxSSL_fd_record(fd)->ssl && std::chrono::steady_clock::now() < closing) run(env, 100);
            EXPECT_EQ(qxSSL_fd_record(fd)->ssl, nullptr) << "the closing handshake never ended";
        }
        qxSSL_free_ctx(&ctx);
        // Freed after the context that was set up from its handle. The reset to null keeps the
        // next row, which may have no external key, from freeing it a second time.
        if (external) {
            qxSSL_RSA_free(external);
            external = nullptr;
        }
    }
}

// Runs the whole table once per path, and the names let a test filter pick one of them.
INSTANTIATE_TEST_SUITE_P(Entries, ClientRole, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "qxasync" : "new_client"; });

}  // namespace

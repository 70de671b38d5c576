// The server role through an asynchronous connection against openssl
// s_client, and sessions kept as sets: read back by openssl sess_id and
// resumed against s_server.
#include <openssl/ssl.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "lib/qxu/qxasync.h"
#include "lib/qxu/qxprint.h"
#include "tests/lib/qxcrypto/ssl/ssl_fixture.h"
#include "tests/lib/qxu/log_capture.h"

using namespace ssltest;

namespace {

struct Served {
    bool connected = false;
    bool ended = false;
    int status = 1;
    int authenticated = -1;
    std::string got;
};

int serve(qxasync_conn* c, void* data, int length) {
    auto* s = static_cast<Served*>(c->opaque);
    if (data == c->opaque && length == 0 && !s->connected) {
        s->connected = true;
        s->status = qxasync_ssl_status(c);
        s->authenticated = qxSSL_fd_peer_authenticated(c->sock);
        c->mode = QXASYNC_PARTIAL;
        c->wanted = 64;
        return 1;
    }
    if (!data || length <= 0) return 1;
    s->got.append(static_cast<char*>(data), static_cast<size_t>(length));
    if (s->got.find('\n') != std::string::npos) qxasync_conn_send(c, "pong\n", 5);
    return 1;
}
void served_end(qxasync_conn* c) {
    auto* s = static_cast<Served*>(c->opaque);
    s->ended = true;
    if (!s->connected) s->status = qxasync_ssl_status(c);
    T_event_do_exit(c->env);
}

constexpr const char* kClientDn = "CN=client.test,O=Kestrevane Test,C=US";

TEST(ServerRole, AcceptsOpensslClient) {
    struct Case {
        const char* name;
        const char* mode;
        bool client_cert;
        bool ok;
        int authenticated;
        const char* peerdn;
        int status;  // of a handshake that fails
    } cases[] = {
        {"no client certificate asked", "no", false, true, 0, nullptr, 0},
        {"client certificate verified", "yes", true, true, 1, nullptr, 0},
        {"client certificate missing", "yes", false, false, 0, nullptr, QXSSL_HANDSHAKE},
        {"client certificate optional", "try", false, true, 0, nullptr, 0},
        {"peerdn equal to the client's", "try", true, true, 1, kClientDn, 0},
        // TLS lets a client go without a certificate where one is only
        // asked for: the name then has nothing to match.
        {"peerdn but no certificate came", "try", false, false, 0, kClientDn, QXSSL_PEERDN},
    };
    qx_verbose = 1;
    // The server sends its leaf only: the client has the intermediate in
    // its store.
    char dir[] = "/tmp/qxssl-ca-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string cafile = std::string(dir) + "/ca.pem";
    std::ofstream(cafile) << read_text(pki("root.pem")) << read_text(pki("inter.pem"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetRef conf(conf_with({"root.der"}));
        qxobj_set_str(params_of(conf.get()), "auth-peer", c.mode);
        if (c.peerdn) qxobj_set_str(params_of(conf.get()), "peerdn", c.peerdn);
        QxSet* mykey = qxset_new("mykey");
        set_hex_file(mykey, "certificate", "server.der");
        set_hex_file(mykey, "value", "server_priv.der");
        qxobj_set_member(qxobj_member_at(conf.get(), 1), "mykey", mykey);
        qxSSL_ctx ctx;
        ASSERT_EQ(qxSSL_init_ctx(&ctx, conf.get(), 1), 0);

        uint16_t port = 0;
        int ls = listen_loopback(&port);
        ASSERT_GE(ls, 0);
        std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_2",
                                         "-CAfile", cafile, "-verify_return_error", "-ign_eof"};
        if (c.client_cert) args.insert(args.end(), {"-cert", pki("client.pem"), "-key", pki("client.key")});
        OpensslProcess client(args);
        ASSERT_TRUE(wait_readable(ls, 20000)) << "s_client did not connect";
        int fd = qxasync_accept(ls);
        ::close(ls);
        ASSERT_GE(fd, 0);
        T_env* env = qxd_env_init();
        qxasync_conn* conn = qxasync_env_new_conn(env, fd);
        Served served;
        conn->handler = serve;
        conn->end_handler = served_end;
        conn->opaque = &served;
        ASSERT_EQ(qxasync_ssl_accept(conn, &ctx, nullptr), 0);
        if (c.ok) {
            // Runs the loop until done() holds; the bound is generous since
            // s_client's start and handshake slow down on a loaded machine.
            auto pump_until = [&](auto done) {
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!done() && std::chrono::steady_clock::now() < end) {
                    T_event_do_timeout(env, 10, exit_timer, env);
                    T_event_do_mainloop(env);
                    T_event_do_untimeout(env, exit_timer, env);
                }
                return done();
            };
            // The client speaks once the handshake is through.
            pump_until([&] { return served.connected || served.ended; });
            client.write_input("ping\n");
            pump_until([&] { return served.ended || served.got.find('\n') != std::string::npos; });
            // The answer leaves only while the loop runs.
            EXPECT_TRUE(pump_until([&] { return client.output().find("pong") != std::string::npos || !client.running(); }) &&
                        client.output().find("pong") != std::string::npos);
            EXPECT_EQ(served.status, 0);
            EXPECT_EQ(served.authenticated, c.authenticated);
            EXPECT_EQ(served.got, "ping\n");
            client.close_input();
            if (!served.ended) {
                qxasync_end_conn(conn);
                run(env, 2000);
            }
            // The closing exchange outlives the connection record.
            for (int i = 0; i < 200 && qxSSL_fd_record(fd)->state != QXSSL_NONE; ++i) {
                T_event_do_timeout(env, 10, exit_timer, env);
                T_event_do_mainloop(env);
            }
            EXPECT_EQ(qxSSL_fd_record(fd)->state, QXSSL_NONE);
        } else {
            run(env);
            EXPECT_TRUE(served.ended);
            EXPECT_FALSE(served.connected);
            EXPECT_EQ(served.status, c.status);
        }
        client.stop();
        qxd_env_destroy(env);
        qxSSL_free_ctx(&ctx);
    }
    ::unlink(cafile.c_str());
    ::rmdir(dir);
    qx_verbose = 0;
}

struct Hs {
    bool done = false;
    int status = 1;
    T_env* env;
};
void hs_done(SSL*, void* user, int status) {
    auto* h = static_cast<Hs*>(user);
    h->done = true;
    h->status = status;
    T_event_do_exit(h->env);
}

// One client handshake against s_server; the descriptor stays connected.
int connect_to(T_env* env, qxSSL_ctx* ctx, uint16_t port, SSL_SESSION* session) {
    int fd = connect_loopback(port);
    if (fd < 0) return -1;
    Hs h;
    h.env = env;
    if (qxSSL_do_new_client(env, ctx, session, fd, hs_done, &h, nullptr) < 0) return -1;
    if (!h.done) run(env);
    return h.status == 0 ? fd : -1;
}

std::string hex_of(const unsigned char* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

TEST(Sessions, KeptAsASetAndResumed) {
    qx_verbose = 1;
    LogCapture log;
    Server server;
    ASSERT_TRUE(server.start({"-naccept", "3", "-tls1_2", "-cert", pki("server.pem"), "-key", pki("server.key"),
                              "-cert_chain", pki("inter.pem")}));
    SetRef conf(conf_with({"root.der"}));
    qxobj_set_str(params_of(conf.get()), "auth-peer", "yes");
    qxSSL_ctx ctx;
    ASSERT_EQ(qxSSL_init_ctx_client(&ctx, conf.get()), 0);
    T_env* env = qxd_env_init();

    int fd = connect_to(env, &ctx, server.port, nullptr);
    ASSERT_GE(fd, 0);
    SSL_SESSION* first = qxSSL_fd_session(fd);
    ASSERT_NE(first, nullptr);
    SetRef set(qxSSL_fd_session_to_set(fd, 300));
    ASSERT_NE(set.get(), nullptr);
    EXPECT_STREQ(qxset_name(set.get()), "");
    const char* value = qxobj_get_str(set.get(), "value");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(SSL_SESSION_get_timeout(first), 300);

    // openssl reads the DER.
    std::vector<unsigned char> der(std::strlen(value) / 2);
    ASSERT_EQ(qxobj_get_hex(set.get(), "value", der.data(), static_cast<int>(der.size())),
              static_cast<int>(der.size()));
    char path[] = "/tmp/qxssl-sess-XXXXXX";
    int tf = ::mkstemp(path);
    ASSERT_GE(tf, 0);
    ASSERT_EQ(::write(tf, der.data(), der.size()), static_cast<ssize_t>(der.size()));
    ::close(tf);
    unsigned int id_len = 0;
    const unsigned char* id = SSL_SESSION_get_id(first, &id_len);
    std::string id_hex = hex_of(id, id_len);
    {
        OpensslProcess sess({"sess_id", "-inform", "DER", "-in", path, "-noout", "-text"});
        EXPECT_EQ(sess.wait_exit(), 0) << sess.output();
        std::string out = sess.output();
        std::string upper = id_hex;
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_NE(out.find("Session-ID: " + upper), std::string::npos) << out;
        EXPECT_NE(out.find("TLSv1.2"), std::string::npos);
    }
    ::unlink(path);

    // The master secret never reaches the log, neither alone nor in the set.
    unsigned char master[64];
    size_t mlen = SSL_SESSION_get_master_key(first, master, sizeof master);
    ASSERT_GT(mlen, 0u);
    std::string text = log.text();
    EXPECT_EQ(text.find(hex_of(master, mlen).substr(0, 32)), std::string::npos);
    EXPECT_EQ(text.find(std::string(value).substr(0, 64)), std::string::npos);
    close_and_finish(env, fd);

    SSL_SESSION* back = qxSSL_session_from_set(set.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(qxSSL_session_same_id(back, first), 1);
    int fd2 = connect_to(env, &ctx, server.port, back);
    ASSERT_GE(fd2, 0);
    EXPECT_EQ(qxSSL_fd_session_reused(fd2), 1);
    EXPECT_EQ(qxSSL_fd_peer_authenticated(fd2), 1);
    close_and_finish(env, fd2);

    // The same through an asynchronous connection.
    int fd3 = connect_loopback(server.port);
    ASSERT_GE(fd3, 0);
    qxasync_conn* conn = qxasync_env_new_conn(env, fd3);
    struct Seen {
        int status = 1;
        int reused = -1;
    } seen;
    conn->opaque = &seen;
    conn->handler = [](qxasync_conn* c, void* data, int length) {
        if (data == c->opaque && length == 0) {
            auto* s = static_cast<Seen*>(c->opaque);
            s->status = qxasync_ssl_status(c);
            s->reused = qxSSL_fd_session_reused(c->sock);
            T_event_do_exit(c->env);
        }
        return 1;
    };
    conn->end_handler = [](qxasync_conn* c) { T_event_do_exit(c->env); };
    ASSERT_EQ(qxasync_ssl_connect_session(conn, &ctx, back, nullptr), 0);
    qxSSL_session_free(back);  // the start request holds its own reference
    run(env);
    EXPECT_EQ(seen.status, 0);
    EXPECT_EQ(seen.reused, 1);
    qxasync_end_conn(conn);
    run(env, 2000);
    for (int i = 0; i < 100 && qxSSL_fd_record(fd3)->state != QXSSL_NONE; ++i) {
        T_event_do_timeout(env, 10, exit_timer, env);
        T_event_do_mainloop(env);
    }

    // Into the context's cache and out again.
    EXPECT_EQ(qxSSL_session_cache_add(&ctx, set.get()), 1);
    SSL_SESSION* cached = qxSSL_session_from_set(set.get());
    EXPECT_EQ(qxSSL_ctx_remove_session(&ctx, cached), 1);
    qxSSL_session_free(cached);

    qxd_env_destroy(env);
    qxSSL_free_ctx(&ctx);
    qx_verbose = 0;
}

TEST(Sessions, DamagedValuesGiveNone) {
    qx_verbose = 1;
    struct Case {
        const char* name;
        std::string value;
    } cases[] = {
        {"empty", ""},
        {"not hex", "zz11"},
        {"odd hex", "301"},
        {"not a session", "3003020101"},
        {"truncated", "3082010a0201"},
        {"huge", std::string(2 * 65537, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetRef set(qxset_new(""));
        qxobj_set_str(set.get(), "value", c.value.c_str());
        EXPECT_EQ(qxSSL_session_from_set(set.get()), nullptr);
        qxSSL_ctx ctx;
        EXPECT_EQ(qxSSL_ctx_add_session(&ctx, set.get()), -1);
    }
    EXPECT_EQ(qxSSL_session_from_set(nullptr), nullptr);
    EXPECT_EQ(qxSSL_session_to_set(nullptr, 0), nullptr);
    EXPECT_EQ(qxSSL_session_same_id(nullptr, nullptr), -1);
    qx_verbose = 0;
}

}  // namespace

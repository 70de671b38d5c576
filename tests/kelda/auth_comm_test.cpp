// Authenticated comms: the client entity reaches a server entity through a
// daemon on 127.0.0.1 (a child process with its own key databases) that
// greets the command connection, runs the method it names and hands the
// authenticated connection to its server entity.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>

#include "kelda/kelda.h"
#include "lib/qxu/qxasync.h"
#include "lib/qxu/qxclient.h"
#include "lib/qxu/qxevent.h"
#include "qxd/auth/qxauthstep.h"
#include "qxd/auth/qxcauth.h"
#include "qxd/auth/qxdauth.h"
#include "tests/kelda/kelda_fixture.h"
#include "tests/lib/qxu/async_fixture.h"
#include "tests/qxd/auth/auth_fixture.h"

using namespace keldatest;

namespace {

constexpr int kCmdPlain = 50;
constexpr int kCmdSsl = 56;

std::string g_method;

const qxclient_command kCommands[] = {{kCmdPlain, "qxn1_kelda"}, {kCmdSsl, "ssl_kelda"}};
const qxclient_command* command_by_number(int n) {
    for (const auto& c : kCommands)
        if ((c.number & 0xff) == (n & 0xff)) return &c;
    return nullptr;
}

// ---- the daemon (child process) ----

T_env* g_daemon_env = nullptr;
kelda_entity* g_daemon_server = nullptr;
int g_daemon_command = 0;  // the low byte of the last command read

void quit(int, void* env) { T_event_do_exit(static_cast<T_env*>(env)); }

int daemon_conn(qxasync_conn* c, void* data, int length) {
    if (qxauthstep::only_drained(c, data)) return 1;
    switch (c->state) {
    case 1: {
        uint32_t command = 0;
        if (length < 8 || !qxauthstep::word_of(static_cast<char*>(data) + 4, 4, &command)) return 0;
        g_daemon_command = static_cast<int>(command & 0xff);
        // The command picks the key database the method uses.
        c->command = command_by_number(g_daemon_command);
        return qxdauthtest::greet_with_method(c, g_method, 2);
    }
    case 2:
        // The method passed: the client hears so, and the connection is the
        // server entity's from now on.
        if (qxasync_conn_send_int(c, 1) < 0) return 0;
        return kelda_server_attach_conn(g_daemon_server, c, KELDA_COMM_AUTH) ? 1 : 0;
    default: return 0;
    }
}

void accept_one(int ls, void*) {
    if (qxasync_conn* c = qxdauthtest::accept_command_conn(g_daemon_env, ls, daemon_conn)) qxasync_set_events(c);
}

// Serves until the quit pipe speaks; the exit status is the last command.
int serve(int ls, int quit_fd) {
    g_daemon_env = qxd_env_init();
    kelda_env* env = kelda_init(0);
    kelda_env_set_loop(env, g_daemon_env);
    g_daemon_server = kelda_init_entity(env, &kServerType, 0);
    if (!g_daemon_server || kelda_server_start(g_daemon_server, false) != 0) return 0;
    T_event_do_set_read(g_daemon_env, ls, accept_one, nullptr);
    T_event_do_set_read(g_daemon_env, quit_fd, quit, g_daemon_env);
    asynctest::run(g_daemon_env, 15000);
    return g_daemon_command;
}

// ---- the client (this process) ----

const char* user_auth_type(QxPeer*, const qxclient_command*) { return g_method.c_str(); }
const qxclient_protocol kProtocol{command_by_number, qxclient_auth_handler, user_auth_type, nullptr, nullptr, 5};

int32_t g_version = 0;
void on_version(kelda_session*, kelda_dg* dg, void*) {
    int32_t v = 0;
    if (dg && dg_scanf(dg, "d", &v) == 1) g_version = v;
}

class AuthComms : public qxdauthtest::Hosts {
protected:
    void SetUp() override {
        qxdauthtest::Hosts::SetUp();
        qxclient_set_protocol(&kProtocol);
        g_client = &client_side;
        g_server = &server_side;
        if (getenv("QXT_VERBOSE")) {
            qx_verbose = 1;
            qx_log_open(getenv("QXT_VERBOSE"), 0);
        }
    }
    void TearDown() override {
        g_client = g_server = nullptr;
        qxclient_set_protocol(nullptr);
        qxdauthtest::Hosts::TearDown();
    }
    Side client_side, server_side;
};

// Each authentication type picks its command; the method the daemon names
// runs before any datagram, and the comm then carries a ping and a session
// (its version query answered by the server entity), encrypted or not.
// Command 50 takes its keys from the KELDA key database.
TEST_F(AuthComms, TypesPickTheCommandAndCarrySessionsAfterTheMethod) {
    side(b_);
    add_peer(QXAUTH_DB_KELDA, qxdauthtest::kPeer, "pw");
    side(a_);
    add_peer(QXAUTH_DB_KELDA, qxdauthtest::kPeer, "pw");
    struct Case {
        const char* name;
        int auth_type;
        const char* method;
        int command;
    };
    const Case cases[] = {
        {"type 1, no method", 1, "none", kCmdPlain},
        {"type 1, encrypting method", 1, "qxa1", kCmdPlain},
        {"type 2, no method", 2, "none", kCmdSsl},
        {"type 3 is type 2 on the client side", 3, "none", kCmdSsl},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        g_method = k.method;
        uint16_t port = 0;
        int quit = -1;
        pid_t pid = start_daemon_on(b_, serve, &port, &quit);

        Loop loop;
        kelda_env* env = kelda_init(0);
        kelda_env_set_loop(env, loop.get());
        kelda_entity* client = kelda_init_entity(env, &kClientType, KELDA_ATTR_AUTH_TYPE, k.auth_type, 0);
        kelda_entity* peer = kelda_init_entity(env, &kServerType, KELDA_ATTR_ADDRESS, htonl(INADDR_LOOPBACK),
                                               KELDA_ATTR_AUTH_PORT, static_cast<int>(port), 0);
        ASSERT_NE(client, nullptr);
        ASSERT_NE(peer, nullptr);

        PingResult ping;
        kelda_ping_start(client, peer, on_ping, &ping, 5000);
        EXPECT_TRUE(loop.run_until([&] { return ping.calls == 1; }, 8000));
        EXPECT_EQ(ping.result, kServerType.id);

        g_version = 0;
        kelda_session* s = kelda_session_new(client, peer, -1);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(kelda_comm_type(kelda_session_comm(s)), KELDA_COMM_AUTH);
        ASSERT_EQ(kelda_rpc_wait_for_dg(s, KELDA_DG_VERSION_REPLY, on_version, nullptr), 0);
        ASSERT_EQ(kelda_session_send_type(s, KELDA_DG_VERSION), 0);
        EXPECT_TRUE(loop.run_until([&] { return g_version != 0; }, 8000));
        EXPECT_EQ(g_version, 4100);
        if (kelda_entity_comm_count(client) > 0) kelda_end_session(s);
        EXPECT_TRUE(loop.run_until([&] { return kelda_entity_comm_count(client) == 0; }, 8000));

        kelda_env_destroy(env);
        loop.run_for(5);
        ::close(quit);
        EXPECT_EQ(wait_daemon(pid), k.command);
    }
}

// A comm given up while its connection is still in the daemon's greeting
// (here a ping's time-out) must outlive that connection's report: the
// report comes when the daemon hangs up, after the comm was destroyed.
TEST_F(AuthComms, CommDestroyedDuringTheGreetingHearsItsConnectionEnd) {
    g_method = "none";
    uint16_t port = 0;
    int ls = asynctest::listen_on_loopback(&port);
    ASSERT_GE(ls, 0);
    Loop loop;
    kelda_env* env = kelda_init(0);
    kelda_env_set_loop(env, loop.get());
    kelda_entity* client = kelda_init_entity(env, &kClientType, 0);
    kelda_entity* peer = kelda_init_entity(env, &kServerType, KELDA_ATTR_ADDRESS, htonl(INADDR_LOOPBACK),
                                           KELDA_ATTR_AUTH_PORT, static_cast<int>(port), 0);
    PingResult ping;
    kelda_ping_start(client, peer, on_ping, &ping, 30);
    EXPECT_TRUE(loop.run_until([&] { return ping.calls == 1; }));
    EXPECT_EQ(ping.result, -5);
    EXPECT_TRUE(loop.run_until([&] { return kelda_entity_comm_count(client) == 0; }));
    int fd = ::accept(ls, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    ::close(fd);
    loop.run_for(50);
    EXPECT_EQ(ping.calls, 1);
    kelda_env_destroy(env);
    loop.run_for(5);
    ::close(ls);
}

}  // namespace

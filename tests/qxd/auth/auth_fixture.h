// A client and a daemon of command authentication on 127.0.0.1, each with
// its own key databases and S/Key files: the daemon runs in a child process
// (the databases are cached per process), folder b; the client in the test,
// folder a.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/qxcrypto/auth/qxauthaddr.h"
#include "lib/qxcrypto/auth/qxauthdb.h"
#include "lib/qxcrypto/qxenc/qxcomm.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxskey/qxskey.h"
#include "lib/qxskey/qxskeyfile.h"
#include "lib/qxskey/qxskeyid.h"
#include "lib/qxskey/qxskeysecret.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxasync.h"
#include "lib/qxu/qxclient.h"
#include "lib/qxu/qxnames.h"
#include "lib/qxu/qxsock.h"
#include "qxd/auth/qxcauth.h"
#include "qxd/auth/qxdauth.h"
#include "qxd/qxwire.h"
#include "tests/lib/qxcrypto/auth/authdb_fixture.h"
#include "tests/lib/qxu/async_fixture.h"

namespace qxdauthtest {

constexpr uint32_t kLoopback = 0x0100007f;  // 127.0.0.1 as stored
constexpr const char* kPeer = "127.0.0.1";

// The daemon's answer to a command connection's 8 greeting bytes: its
// version and the method it asks for, then that method's daemon handler,
// which returns to return_state. 1, or 0 to end the connection.
inline int greet_with_method(qxasync_conn* c, const std::string& method, int return_state) {
    qxasync_conn_send_int(c, QXCLIENT_VERSION);
    qxasync_conn_send_string(c, method.c_str());
    qxasync_handler h = qxd_auth_handler(method.c_str());
    if (!h || qxasync_push_handler(c, h, return_state) != 1) return 0;
    c->wanted = 0;
    return 1;
}

// A command connection accepted on ls as the daemon holds it: peer
// 127.0.0.1, handler in state 1 waiting for the 8 greeting bytes. Null when
// nothing was accepted.
inline qxasync_conn* accept_command_conn(T_env* env, int ls, qxasync_handler handler) {
    int s = ::accept(ls, nullptr, nullptr);
    if (s < 0) return nullptr;
    os_set_nonblocking(s);
    qxcomm_setpeer(env, s, qxpeer_new(&kLoopback, 1));
    qxasync_conn* c = qxasync_env_new_conn(env, s);
    if (!c) return nullptr;
    c->peer = qxcomm_getpeer(s);
    c->handler = handler;
    c->state = 1;
    c->wanted = 8;
    return c;
}

class Hosts : public authtest::TwoHosts {
public:
    void SetUp() override {
        authtest::TwoHosts::SetUp();
        comm_timeout = 5;
        skey_identify_reset();
        ASSERT_EQ(qxauth_install_methods(), 0);
        for (const std::string& d : {a_, b_}) ASSERT_EQ(mkdir((d + "/conf").c_str(), 0700), 0);
        std::vector<uint32_t> mine = qxauth_my_addrs();
        ASSERT_FALSE(mine.empty());
        char text[16];
        qx_ipaddr_sprint(text, mine.front());
        seed_ = text;
    }
    void TearDown() override {
        qxcomm_cleanup();
        authtest::TwoHosts::TearDown();
    }
    // Both sides know each other under 127.0.0.1 with one password.
    void passwords(const std::string& pw_a, const std::string& pw_b) {
        side(b_);
        add_peer(0, kPeer, pw_b);
        side(a_);
        add_peer(0, kPeer, pw_a);
    }
    // The side's own key replaced by a new one.
    void new_local_key(const std::string& dir, int index = 0) {
        side(dir);
        qxobj_remove_member(qxobj_find_or_add(get_authkeys(index), "MINE__", 0), "");
        ASSERT_NE(qxauth_my_key(index), nullptr);
        side(a_);
    }
    std::string key_in(const std::string& dir) {
        side(dir);
        uint8_t k[kQxauthKeyMax];
        int n = qxauth_peer_key(0, kPeer, k, sizeof k);
        side(a_);
        return n > 0 ? std::string(reinterpret_cast<char*>(k), static_cast<size_t>(n)) : "";
    }
    // The checking side's (dir's) keys-file line for the answering side's
    // secret at count n; the answering side (the other dir) holds the
    // secret.
    void skey_line(const std::string& checker, const std::string& answerer, const char* secret, int n) {
        char otp[17];
        skey_otp(otp, secret, seed_.c_str(), n);
        char buf[256];
        std::snprintf(buf, sizeof buf, "127.0.0.1 %04d %-16s %-16s %-21s\n", n, seed_.c_str(), otp,
                      " Jan 01,2026 00:00:00");
        std::ofstream(checker + "/conf/qxauth.keys", std::ios::binary) << buf;
        setenv("AUTHKEYS_DIR", answerer.c_str(), 1);
        ASSERT_EQ(skey_store_secret(secret, kPeer, 1), 0);
        side(a_);
    }
    int skey_count(const std::string& checker) {
        setenv("AUTHKEYS_DIR", checker.c_str(), 1);
        skey_state st;
        int rc = skeylookup(nullptr, &st, kPeer);
        skeyclose(&st);
        side(a_);
        return rc == 0 ? st.count : -1;
    }
    // Runs fn in a child process with folder b as its databases; its exit
    // status (fn's result, 255 when it was killed).
    static pid_t fork_daemon(const std::string& dir, const std::function<int()>& fn) {
        pid_t pid = fork();
        if (pid == 0) {
            qxauth_forget_keys();
            setenv("AUTHKEYS_DIR", dir.c_str(), 1);
            skey_identify_reset();
            int rc = fn();
            _exit(rc & 0xff);
        }
        return pid;
    }
    // A daemon in folder dir serving a new listening socket on 127.0.0.1 with
    // serve(listening socket, quit pipe end): its process; *port is its port,
    // *quit the pipe end that stops it once closed.
    static pid_t start_daemon_on(const std::string& dir, const std::function<int(int, int)>& serve, uint16_t* port,
                                 int* quit) {
        int ls = asynctest::listen_on_loopback(port);
        int q[2];
        EXPECT_EQ(pipe(q), 0);
        pid_t pid = fork_daemon(dir, [&] {
            ::close(q[1]);
            return serve(ls, q[0]);
        });
        ::close(q[0]);
        ::close(ls);
        *quit = q[1];
        return pid;
    }
    static int wait_daemon(pid_t pid) {
        int st = 0;
        for (int i = 0; i < 200; i++) {
            if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 255;
            usleep(50000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return 255;
    }
    std::string seed_;
};

}  // namespace qxdauthtest

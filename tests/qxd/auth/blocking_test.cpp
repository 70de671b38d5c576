// The blocking path of a remote call: the daemon runs the method's check
// routine and sends its verdict and a line over what the method left the
// channel as; the client runs the whole method agreement.
#include <gtest/gtest.h>

#include <string>

#include "lib/qxcrypto/qxenc/qxcomm.h"
#include "lib/qxu/qxsock.h"
#include "qxd/auth/qxcauth.h"
#include "qxd/auth/qxdauth.h"
#include "qxd/qxauthneg.h"
#include "qxd/qxperms.h"
#include "qxd/qxwire.h"
#include "tests/qxd/auth/auth_fixture.h"

namespace {

using qxdauthtest::kLoopback;
using qxdauthtest::kPeer;

constexpr const char* kLine = "after the method";

class BlockingTest : public qxdauthtest::Hosts {
public:
    // The daemon (child, folder b) checks with the method's row and sends
    // its verdict and kLine. The client's result; *line what it read after.
    int call(const char* method, std::string* line = nullptr, bool* encrypted = nullptr) {
        int fds[2];
        EXPECT_EQ(qx_socketpair(AF_INET, SOCK_STREAM, 0, fds), 0);
        pid_t pid = fork_daemon(b_, [&] {
            ::close(fds[1]);
            qxcomm_setpeer(nullptr, fds[0], qxpeer_new(&kLoopback, 1));
            qxauth_scheme* row = qxusr_find_scheme(method, nullptr);
            int r = row && row->verify ? row->verify(fds[0], row) : 1;
            writeint(fds[0], r == 1 ? 1 : 0);
            writestring(fds[0], kLine);
            return r == 1 ? 0 : 1;
        });
        ::close(fds[0]);
        qxcomm_setpeer(nullptr, fds[1], qxpeer_new(&kLoopback, 1));
        int rc = qxauth_negotiate(fds[1], "getver", method);
        char* text = nullptr;
        if (rc == 1 && readstring(fds[1], &text, 256) && text && line) *line = text;
        std::free(text);
        if (encrypted) *encrypted = qxcomm_conn_get(nullptr, fds[1])->cpair != nullptr;
        qxcomm_setcrypto(fds[1], nullptr, 0);
        ::shutdown(fds[1], SHUT_RDWR);
        ::close(fds[1]);
        daemon_rc_ = wait_daemon(pid);
        return rc;
    }
    int daemon_rc_ = -1;
};

TEST_F(BlockingTest, Qxa1SetsUpKeysThenRunsEncrypted) {
    passwords("init-pw", "init-pw");
    std::string line;
    bool enc = false;
    ASSERT_EQ(call("qxa1", &line, &enc), 1);
    EXPECT_EQ(daemon_rc_, 0);
    EXPECT_TRUE(enc);
    EXPECT_EQ(line, kLine);
    std::string ka = key_in(a_);
    EXPECT_FALSE(ka.empty());
    EXPECT_EQ(key_in(b_), ka);

    // Keys in step: straight to the first message.
    line.clear();
    ASSERT_EQ(call("qxa1", &line), 1);
    EXPECT_EQ(line, kLine);
    EXPECT_EQ(key_in(a_), ka);
}

TEST_F(BlockingTest, Qxa1ResyncsFromEitherSide) {
    passwords("pw", "pw");
    ASSERT_EQ(call("qxa1"), 1);
    for (const std::string* who : {&b_, &a_}) {
        SCOPED_TRACE(who == &a_ ? "client's new key" : "daemon's new key");
        std::string old = key_in(a_);
        new_local_key(*who);
        std::string line;
        ASSERT_EQ(call("qxa1", &line), 1);
        EXPECT_EQ(line, kLine);
        EXPECT_NE(key_in(a_), old);
        EXPECT_EQ(key_in(a_), key_in(b_));
    }
}

TEST_F(BlockingTest, Qxa1Refusals) {
    struct Case {
        const char* name;
        std::function<void(BlockingTest*)> setup;
    };
    const Case cases[] = {
        {"passwords differ", [](BlockingTest* t) { t->passwords("one", "two"); }},
        {"the daemon has no entry for the client",
         [](BlockingTest* t) {
             t->side(t->a_);
             t->add_peer(0, kPeer, "pw");
         }},
        {"the daemon's key is not the client's",
         [](BlockingTest* t) {
             t->passwords("pw", "pw");
             ASSERT_EQ(t->call("qxa1"), 1);
             t->side(t->b_);
             QxSet* e = qxobj_find_or_add(get_authkeys(0), kPeer, 0);
             const uint8_t other[16] = {1, 2, 3};
             qxobj_set_hex(e, "key", other, sizeof other);
             ASSERT_EQ(qxauth_update_db(0), 0);
             t->side(t->a_);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup(this);
        std::string line;
        EXPECT_EQ(call("qxa1", &line), -1);
        EXPECT_TRUE(line.empty());
        TearDown();
        SetUp();
    }
}

}  // namespace

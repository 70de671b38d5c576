#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxresolver.h"
#include "qxauth/qxfc.h"

namespace {

// Each test gets its own installation directory; with_worker installs the
// built stepworker in it.
class ChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testing::TempDir() + "fc_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::string cmd = "rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "/bin' '" + dir_ + "/log'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        setenv("QXDIR", dir_.c_str(), 1);
        hosts_ = dir_ + "/hosts";
        std::ofstream(hosts_) << "10.3.3.3 worker.test\n";
        setenv("QX_HOSTS_FILE", hosts_.c_str(), 1);
        qx_resolver_set_hosts_file(nullptr);
        qx_resolver_flush_caches();
        fc_destroy_chain("resolver_list");
    }
    void TearDown() override {
        fc_destroy_chain("resolver_list");
        // Workers see their pipe close and end; wait for their reports.
        for (int i = 0; i < 200; ++i) {
            int pids[FC_MAX_WORKERS];
            if (fc_worker_pids(pids, FC_MAX_WORKERS) == 0) break;
            T_event_do_timeout(nullptr, 10, [](void*) { T_event_do_exit(T_event_default_env()); }, nullptr);
            T_event_mainloop();
        }
        unsetenv("QX_DNS_SERVER");
    }
    // A DNS server that never answers keeps a worker busy; the look-ups go
    // to it. Its socket, or -1.
    static int silent_dns_server() {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            if (fd >= 0) close(fd);
            return -1;
        }
        setenv("QX_DNS_SERVER", ("127.0.0.1:" + std::to_string(ntohs(sa.sin_port))).c_str(), 1);
        return fd;
    }
    // Once a query reached the silent server, every worker is killed.
    static void kill_workers_on_query(int fd, void*) {
        char b[512];
        recv(fd, b, sizeof b, 0);
        T_event_clear_read(fd);
        int pids[FC_MAX_WORKERS];
        const int n = fc_worker_pids(pids, FC_MAX_WORKERS);
        for (int i = 0; i < n; ++i) kill(pids[i], SIGKILL);
    }
    void install_worker() {
        std::string src = std::string(QX_TEST_BIN_DIR) + "/stepworker";
        ASSERT_EQ(symlink(src.c_str(), (dir_ + "/bin/stepworker").c_str()), 0);
    }
    std::string dir_;
    std::string hosts_;
};

struct Outcome {
    int calls = 0;
    std::string name;
    std::thread::id thread;
};

void on_result(const hostent* he, void* user, qx_free_fn) {
    auto* o = static_cast<Outcome*>(user);
    ++o->calls;
    o->name = he ? he->h_name : "";
    o->thread = std::this_thread::get_id();
    T_event_do_exit(T_event_default_env());
}

TEST_F(ChainTest, WithoutWorkerProgramEverySideRunsHere) {
    Outcome o;
    int status = 9;
    ASSERT_NE(qx_resolve_byname("worker.test", on_result, &o, nullptr, &status), nullptr);
    T_event_mainloop();
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.name, "worker.test");
    int pids[FC_MAX_WORKERS];
    EXPECT_EQ(fc_worker_pids(pids, FC_MAX_WORKERS), 0);

    // The failed start is not tried again: a second look-up also runs here.
    Outcome again;
    qx_resolve_byname("nothere.test", on_result, &again, nullptr, &status);
    T_event_mainloop();
    EXPECT_EQ(again.calls, 1);
    EXPECT_EQ(again.name, "");
}

TEST_F(ChainTest, LookUpsRunInWorkersAndAnswerOnTheLoopThread) {
    install_worker();
    for (const char* name : {"worker.test", "absent.test"}) {
        Outcome o;
        int status = 9;
        ASSERT_NE(qx_resolve_byname(name, on_result, &o, nullptr, &status), nullptr);
        ASSERT_EQ(status, 0);
        T_event_mainloop();
        EXPECT_EQ(o.calls, 1) << name;
        EXPECT_EQ(o.thread, std::this_thread::get_id());
        EXPECT_EQ(o.name, std::strcmp(name, "worker.test") == 0 ? "worker.test" : "");
    }
    int pids[FC_MAX_WORKERS];
    EXPECT_EQ(fc_worker_pids(pids, FC_MAX_WORKERS), 1) << "the cache side's worker serves both";
}

TEST_F(ChainTest, CancelledRequestIsNeverAnswered) {
    install_worker();
    static int freed;
    freed = 0;
    Outcome cancelled;
    int status = 9;
    auto* r = static_cast<resolver_request*>(
        qx_resolve_byname("worker.test", on_result, &cancelled, [](void*) { ++freed; }, &status));
    ASSERT_EQ(status, 0);
    // Let the request leave for the worker, then cancel it there.
    static resolver_request* pending;
    pending = r;
    T_event_do_timeout(nullptr, 0, [](void*) { EXPECT_EQ(qx_resolve_cancel(pending), 0); }, nullptr);
    // A later request through the same worker returns after the first.
    Outcome later;
    T_event_do_timeout(nullptr, 1, [](void* o) {
        int st;
        qx_resolve_byname("other.test", on_result, o, nullptr, &st);
    }, &later);
    T_event_mainloop();
    EXPECT_EQ(later.calls, 1);
    EXPECT_EQ(cancelled.calls, 0);
    EXPECT_EQ(freed, 1);
}

TEST_F(ChainTest, WorkerThatDiesIsReported) {
    install_worker();
    const int silent = silent_dns_server();
    ASSERT_GE(silent, 0);

    Outcome o;
    int status = 9;
    ASSERT_NE(qx_dns_resolve_byname("slow.test", on_result, &o, nullptr, &status), nullptr);
    // Once the query reached the silent server, kill the worker.
    ASSERT_EQ(T_event_set_read(silent, kill_workers_on_query, nullptr), 1);
    T_event_mainloop();
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.name, "") << "the caller hears 'not found'";
    close(silent);
}

// The caller of a request its worker lost may ask again at once: the new
// worker then takes the lost pipe's slot before the old worker's end is
// reaped, and that reaping must leave the new pipe alone. Which of the two
// ends is seen first is up to the kernel, so the round is run a few times.
TEST_F(ChainTest, ARequestAskedAgainWhenItsWorkerDiedIsAnswered) {
    install_worker();
    const int silent = silent_dns_server();
    ASSERT_GE(silent, 0);

    struct Round {
        int lost = 0;
        Outcome again;
    };
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        Round r;
        int status = 9;
        const std::string slow = "slow" + std::to_string(round) + ".test";
        ASSERT_NE(qx_resolve_byname(slow.c_str(), [](const hostent*, void* user, qx_free_fn) {
            auto* r = static_cast<Round*>(user);
            ++r->lost;
            int st;
            qx_resolve_byname("worker.test", on_result, &r->again, nullptr, &st);
        }, &r, nullptr, &status), nullptr);
        ASSERT_EQ(T_event_set_read(silent, kill_workers_on_query, nullptr), 1);
        bool over = false;
        T_timer_fn time_up = [](void* o) {
            *static_cast<bool*>(o) = true;
            T_event_do_exit(T_event_default_env());
        };
        T_event_do_timeout(nullptr, 20000, time_up, &over);
        while (r.again.calls == 0 && !over) T_event_mainloop();
        T_event_do_untimeout(nullptr, time_up, &over);
        ASSERT_EQ(r.lost, 1);
        ASSERT_EQ(r.again.calls, 1);
        EXPECT_EQ(r.again.name, "worker.test") << "the second request was lost with the first worker";
        qx_resolver_flush_caches();
    }
    close(silent);
}

TEST_F(ChainTest, UnknownFunctionsCallTheCleanUp) {
    static int cleaned;
    cleaned = 0;
    int user = 7;
    auto cleanup = [](void* u) { cleaned += *static_cast<int*>(u); };
    fc_define_chain("resolver_list", 0);
    QxSet* req = fc_make_request("resolver_list", qxset_new("data"), "no_such_function", nullptr);
    EXPECT_EQ(fc_call(req, &user, cleanup, 0), -1);
    EXPECT_EQ(cleaned, 7);

    // A numbered instance is a chain of its own; a name missing from another
    // chain's table fails there too.
    EXPECT_EQ(fc_define_chain("au_auth_sync_func_list:3", 0), 1);
    EXPECT_EQ(fc_define_chain("au_auth_sync_func_list:3", 0), 0);
    EXPECT_EQ(fc_define_chain("http_func_list", 0), 1);
    req = fc_make_request("http_func_list", nullptr, "securid_init", "receive_auth");
    EXPECT_EQ(fc_call(req, &user, cleanup, 0), -1);
    EXPECT_EQ(cleaned, 14);
    int pids[FC_MAX_WORKERS];
    EXPECT_EQ(fc_worker_pids(pids, FC_MAX_WORKERS), 0);
    EXPECT_EQ(fc_define_chain("no_such_chain", 0), 0);
    EXPECT_EQ(fc_cancel_session(&user), -1);
    fc_destroy_chain("au_auth_sync_func_list:3");
    fc_destroy_chain("http_func_list");
}

TEST(ChainRequest, ReplyAndNesting) {
    QxSet* outer = fc_make_request("resolver_list", nullptr, "a", "b");
    fc_make_reply_via(outer, "c");
    EXPECT_STREQ(qxobj_get_str(outer, "call_function"), "b");
    EXPECT_STREQ(qxobj_get_str(outer, "return_function"), "c");
    fc_make_reply(outer);
    EXPECT_STREQ(qxobj_get_str(outer, "call_function"), "c");
    EXPECT_STREQ(qxobj_get_str(outer, "return_function"), "");

    QxSet* data = qxset_new("payload");
    qxobj_set_str(data, "k", "v");
    QxSet* inner = fc_make_request("resolver_list", data, "x", nullptr);
    EXPECT_EQ(fc_nest_request(outer, inner, "slot"), 0);
    // The data moved to the outer request, which had none.
    EXPECT_STREQ(qxobj_get_str(qxobj_find_or_add(outer, "data", 0), "k"), "v");
    EXPECT_EQ(qxobj_find_or_add(inner, "data", 0), nullptr);
    QxSet* back = fc_unnest_request(outer, "slot");
    EXPECT_EQ(back, inner);
    EXPECT_EQ(qxobj_find_or_add(outer, "nested_clobj_slot", 0), nullptr);
    qxset_free(back);
    qxset_free(outer);
}

}  // namespace

#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "au_fixture.h"
#include "qxauth/qxfc.h"

namespace {

using namespace autest;

class SecurIdSchemeTest : public AuTest {
protected:
    void SetUp() override {
        AuTest::SetUp();
        std::filesystem::create_directories(dir_ + "/bin");
        setenv("QX_ACECLNT", QX_ACE_SCRIPT_LIB, 1);
        setenv("QX_ACE_SCRIPT", (dir_ + "/script").c_str(), 1);
        setenv("QX_ACE_RECORD", (dir_ + "/record").c_str(), 1);
        add_user("(gus :auth_method (SecurID))");
    }
    void TearDown() override {
        for (const char* chain : {"au_auth_sync_func_list", "au_auth_async_func_list"}) fc_destroy_chain(chain);
        for (int i = 0; i < 200; ++i) {
            int pids[FC_MAX_WORKERS];
            if (fc_worker_pids(pids, FC_MAX_WORKERS) == 0) break;
            T_event_timeout(10, exit_loop, nullptr);
            T_event_mainloop();
        }
        unsetenv("QX_ACECLNT");
        unsetenv("QX_ACE_SCRIPT");
        unsetenv("QX_ACE_RECORD");
        AuTest::TearDown();
    }
    void script(const std::vector<const char*>& lines) {
        std::string text;
        for (const char* l : lines) text += std::string(l) + "\n";
        write_file("script", text);
        std::filesystem::remove(dir_ + "/record");
    }
    au_session* make_async(const char* password) {
        return make_au("gus", password, "telnet", 0x0100007f, 0x0200000a, nullptr, "User Auth", FrontEnd::on_done,
                       FrontEnd::on_io, 1, -1, AU_ENC_NONE);
    }
};

struct Case {
    const char* name;
    const char* password;
    std::vector<const char*> script;
    std::vector<const char*> answers;
    std::vector<uint32_t> codes;  // every io the user saw
    int status;
    const char* last_text;
};

const std::vector<Case> kCases = {
    {"accepted", "123456", {"sd_init 0", "sd_check 0", "sd_close 0"}, {}, {0x140140}, 0,
     "User gus authenticated by SecurID\n"},
    {"denied", "123456", {"sd_init 0", "sd_check 1", "sd_close 0"}, {}, {0x1b0240}, -1,
     "Access denied for user gus by SecurID\n"},
    {"passcode asked", "", {"sd_init 0", "sd_check 0", "sd_close 0"}, {"777777"}, {0x160042, 0x140140}, 0,
     "User gus authenticated by SecurID\n"},
    {"next code", "123456", {"sd_init 0", "sd_check 2", "sd_next 0", "sd_close 0"}, {"654321"},
     {0x170043, 0x140140}, 0, "User gus authenticated by SecurID\n"},
    {"new PIN, system chooses", "1", {"sd_init 0", "sd_check 5 sel=0 pin=5555", "sd_pin 6", "sd_close 0"}, {"y"},
     {0x150145, 0x110045, 0x180046}, 0, "Your new PIN is: 5555\nNew PIN accepted\n"},
    {"new PIN, user may choose and generates", "1", {"sd_init 0", "sd_check 5 sel=1 pin=5555", "sd_pin 6", "sd_close 0"},
     {"y", "y"}, {0x150145, 0x110045, 0x120045, 0x180046}, 0, "Your new PIN is: 5555\nNew PIN accepted\n"},
    {"new PIN, user may choose and types it", "1",
     {"sd_init 0", "sd_check 5 sel=1 min=4 max=8", "sd_pin 6", "sd_close 0"}, {"Y", "n", "4321"},
     {0x150145, 0x110045, 0x120045, 0x130045, 0x180046}, 0, "New PIN accepted\n"},
    {"new PIN, user must choose", "1", {"sd_init 0", "sd_check 5 sel=2 min=6 max=6 alnum=1", "sd_pin 6", "sd_close 0"},
     {"yes", "abc123"}, {0x150145, 0x110045, 0x130045, 0x180046}, 0, "New PIN accepted\n"},
    {"new PIN refused with n", "1", {"sd_init 0", "sd_check 5 sel=2", "sd_pin 0", "sd_close 0"}, {"n"},
     {0x150145, 0x110045, 0x1b0240}, -1, "Cancelled new PIN protocol\n"},
    {"new PIN rejected", "1", {"sd_init 0", "sd_check 5 sel=2", "sd_pin 1", "sd_close 0"}, {"y", "12"},
     {0x150145, 0x110045, 0x130045, 0x1c0240}, -1, "New PIN rejected\n"},
    {"unknown result", "1", {"sd_init 0", "sd_check 9", "sd_close 0"}, {}, {0x1b0240}, -1, "Error in SecurID\n"},
};

void expect_case(const Case& k, const FrontEnd& fe) {
    EXPECT_EQ(fe.out.completions, 1);
    EXPECT_EQ(fe.codes(), k.codes);
    EXPECT_EQ(fe.out.status, k.status);
    ASSERT_FALSE(fe.seen.empty());
    EXPECT_EQ(fe.seen.back().text, k.last_text);
}

TEST_F(SecurIdSchemeTest, ExchangesOnTheSynchronousChain) {
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        script(k.script);
        fe_.reset();
        fe_.answers.assign(k.answers.begin(), k.answers.end());
        run(make("gus", k.password));
        expect_case(k, fe_);
    }
}

TEST_F(SecurIdSchemeTest, ExchangesThroughAWorker) {
    std::string src = std::string(QX_TEST_BIN_DIR) + "/stepworker";
    ASSERT_EQ(symlink(src.c_str(), (dir_ + "/bin/stepworker").c_str()), 0);
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        script(k.script);
        fe_.reset();
        fe_.answers.assign(k.answers.begin(), k.answers.end());
        run(make_async(k.password));
        expect_case(k, fe_);
    }
    int pids[FC_MAX_WORKERS];
    EXPECT_GT(fc_worker_pids(pids, FC_MAX_WORKERS), 0);
}

// A worker call the client never answers fails the session after 300 s of
// the loop's clock, not before; the late answer finds nobody waiting. A
// worker killed mid-exchange fails its session too, and the next session
// is served by a new worker.
TEST_F(SecurIdSchemeTest, StalledAndKilledWorkers) {
    std::string src = std::string(QX_TEST_BIN_DIR) + "/stepworker";
    ASSERT_EQ(symlink(src.c_str(), (dir_ + "/bin/stepworker").c_str()), 0);
    struct Clock {
        double offset = 0;
        static double read(void* p) {
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            return std::chrono::duration<double, std::milli>(now).count() + static_cast<Clock*>(p)->offset;
        }
    } clock;
    T_event_set_clock(T_event_default_env(), Clock::read, &clock);
    auto run_for = [](uint32_t ms) {
        static int guard;
        T_event_timeout(ms, exit_loop, &guard);
        T_event_mainloop();
        T_event_untimeout(exit_loop, &guard);
    };
    fe_.free_in_callback = true;
    script({"sd_init 0", "sd_check 0 sleep=2", "sd_close 0"});
    au_session* s = make_async("123456");
    ASSERT_EQ(au_start(s), 0);
    run_for(300);
    EXPECT_EQ(fe_.out.completions, 0);
    clock.offset += 299000;
    run_for(100);
    EXPECT_EQ(fe_.out.completions, 0) << "failed before 300 s";
    clock.offset += 2000;
    run_for(200);
    EXPECT_EQ(fe_.out.completions, 1);
    EXPECT_EQ(fe_.out.status, -1);
    EXPECT_EQ(fe_.codes().back(), 0x1a0240u);
    // The worker's late answer reaches nobody.
    run_for(2500);
    EXPECT_EQ(fe_.out.completions, 1);

    fe_.reset();
    script({"sd_init 0", "sd_check 0 sleep=5", "sd_init 0", "sd_check 0", "sd_close 0"});
    s = make_async("123456");
    ASSERT_EQ(au_start(s), 0);
    run_for(400);
    int pids[FC_MAX_WORKERS];
    const int n = fc_worker_pids(pids, FC_MAX_WORKERS);
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; ++i) kill(pids[i], SIGKILL);
    for (int i = 0; i < 50 && fe_.out.completions == 0; ++i) run_for(100);
    EXPECT_EQ(fe_.out.completions, 1);
    EXPECT_EQ(fe_.out.status, -1);
    fe_.reset();
    s = make_async("654321");
    ASSERT_EQ(au_start(s), 0);
    for (int i = 0; i < 50 && fe_.out.completions == 0; ++i) run_for(100);
    EXPECT_EQ(fe_.out.status, 0);
    T_event_set_clock(T_event_default_env(), nullptr, nullptr);
}

// Ten sessions wait for their next code, each on its own client (the
// worker's own and nine nested chains'); an eleventh is told all are busy.
// Freeing a waiting session frees its slot for the next session, and a
// session on a nested slot goes on with the client that holds it.
TEST_F(SecurIdSchemeTest, TenBusySlots) {
    std::string src = std::string(QX_TEST_BIN_DIR) + "/stepworker";
    ASSERT_EQ(symlink(src.c_str(), (dir_ + "/bin/stepworker").c_str()), 0);
    // The workers' logs (named by the service) go to the test's directory.
    struct Cwd {
        std::string old = std::filesystem::current_path();
        ~Cwd() { std::filesystem::current_path(old); }
    } back;
    std::filesystem::current_path(dir_);
    static std::vector<au_io*> waiting;
    struct Held {
        static void on_io(au_io* io) {
            if (io->answer) {
                FrontEnd::current()->seen.push_back({io->code, io->text, io->echo, true});
                waiting.push_back(io);
                return;
            }
            FrontEnd::on_io(io);
        }
    };
    auto run_until = [](const std::function<bool()>& done) {
        static int guard;
        for (int i = 0; i < 200 && !done(); ++i) {
            T_event_timeout(25, exit_loop, &guard);
            T_event_mainloop();
            T_event_untimeout(exit_loop, &guard);
        }
    };
    for (int async : {0, 1}) {
        SCOPED_TRACE(async ? "through a worker" : "in process");
        std::vector<const char*> lines;
        for (int i = 0; i < 10; ++i) lines.insert(lines.end(), {"sd_init 0", "sd_check 2"});
        lines.insert(lines.end(), {"sd_close 0", "sd_init 0", "sd_check 0", "sd_close 0", "sd_next 0", "sd_close 0",
                                   "sd_next 0", "sd_close 0"});
        script(lines);
        fe_.reset();
        waiting.clear();
        auto start = [&](const char* passcode) {
            au_session* s = make_au("gus", passcode, "telnet", 0x0100007f, 0x0200000a, nullptr, "User Auth",
                                    FrontEnd::on_done, Held::on_io, async, -1, AU_ENC_NONE);
            EXPECT_EQ(au_start(s), 0);
            return s;
        };
        std::vector<au_session*> held;
        for (int i = 0; i < 10; ++i) {
            const std::string code = "10000" + std::to_string(i);
            held.push_back(start(code.c_str()));
            run_until([&] { return waiting.size() == held.size() || fe_.out.completions > 0; });
            ASSERT_EQ(waiting.size(), held.size()) << "session " << i;
            EXPECT_EQ(waiting.back()->code, 0x170043u);
        }
        start("200000");
        run_until([&] { return fe_.out.completions == 1; });
        ASSERT_EQ(fe_.out.completions, 1);
        EXPECT_EQ(fe_.out.status, -1);
        EXPECT_EQ(fe_.seen.back().code, 0x1b0240u);
        EXPECT_EQ(fe_.seen.back().text, "SecurID resources exhausted\n");

        au_free(held[4]);
        held[4] = nullptr;
        start("300000");
        run_until([&] { return fe_.out.completions == 2; });
        EXPECT_EQ(fe_.out.status, 0);
        // Each goes on with its own client, whichever ended first.
        for (int i : {7, 0}) {
            SCOPED_TRACE(i);
            const int before = fe_.out.completions;
            *waiting[i]->answer = "40000" + std::to_string(i);
            T_event_timeout(0, au_continue_handler, waiting[i]);
            held[i] = nullptr;
            run_until([&] { return fe_.out.completions == before + 1; });
            EXPECT_EQ(fe_.out.status, 0);
            EXPECT_EQ(fe_.seen.back().text, "User gus authenticated by SecurID\n");
        }

        std::string want;
        for (int i = 0; i < 10; ++i) want += "sd_init \nsd_check gus 10000" + std::to_string(i) + "\n";
        want += "sd_close \nsd_init \nsd_check gus 300000\nsd_close \nsd_next 400007\nsd_close \n";
        want += "sd_next 400000\nsd_close \n";
        EXPECT_EQ(file("record"), want);
        script({});
        for (au_session* s : held)
            if (s) au_free(s);
        int passes = 0;
        run_until([&] { return ++passes > 8; });
        for (const char* chain : {"au_auth_sync_func_list", "au_auth_async_func_list"}) fc_destroy_chain(chain);
    }
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/telnet_1"));
}

// The prompt names the PIN's rule; a rule that would not fit falls back to
// the plain prompt.
TEST_F(SecurIdSchemeTest, PinPromptText) {
    struct Row {
        const char* props;
        const char* prompt;
    };
    const Row rows[] = {
        {"sel=2 min=4 max=8", "Enter your new PIN, containing 4 to 8 digits: "},
        {"sel=2 min=6 max=6 alnum=1", "Enter your new PIN, containing 6 characters: "},
        {"sel=2 min=1 max=20", "Enter your new PIN, containing 1 to 20 digits: "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.props);
        std::string check = std::string("sd_check 5 ") + r.props;
        script({"sd_init 0", check.c_str(), "sd_pin 6", "sd_close 0"});
        fe_.reset();
        fe_.answers = {"y", "1234"};
        run(make("gus", "1"));
        ASSERT_GE(fe_.seen.size(), 3u);
        EXPECT_EQ(fe_.seen[2].text, r.prompt);
        EXPECT_EQ(fe_.seen[2].echo, 0);
    }
}

// A session freed while it waits for the next code gives the worker's
// client back at once: the next user is served, not told all are busy.
TEST_F(SecurIdSchemeTest, FreeingMidExchangeReleasesTheClient) {
    script({"sd_init 0", "sd_check 2", "sd_close 0", "sd_init 0", "sd_check 0", "sd_close 0"});
    run_freed_after(make("gus", "1"), 50);
    EXPECT_EQ(fe_.out.completions, 0);
    fe_.reset();
    run(make("gus", "2"));
    EXPECT_EQ(fe_.out.status, 0);
    EXPECT_EQ(file("record"), "sd_init \nsd_check gus 1\nsd_close \nsd_init \nsd_check gus 2\nsd_close \n");
}

}  // namespace

namespace {

using namespace autest;

// With every debug line on, neither the engine's log nor the worker's (its
// log is named by the service, in the working directory) carries a
// passcode, next code or PIN the user typed.
TEST_F(SecurIdSchemeTest, DebugLogsOfAWorkerExchangeCarryNoSecret) {
    std::string src = std::string(QX_TEST_BIN_DIR) + "/stepworker";
    ASSERT_EQ(symlink(src.c_str(), (dir_ + "/bin/stepworker").c_str()), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    DebugCapture capture(dir_ + "/engine.log");
    const std::vector<std::pair<const char*, std::vector<const char*>>> runs = {
        {"81726354", {"sd_init 0", "sd_check 2", "sd_next 0", "sd_close 0"}},
        {"11223344", {"sd_init 0", "sd_check 5 sel=2 min=4 max=8", "sd_pin 6", "sd_close 0"}},
    };
    fe_.answers = {"99887766"};
    script(runs[0].second);
    run(make_async(runs[0].first));
    EXPECT_EQ(fe_.out.status, 0);
    fe_.reset();
    fe_.answers = {"y", "5647"};
    script(runs[1].second);
    run(make_async(runs[1].first));
    EXPECT_EQ(fe_.out.status, 0);
    std::string logged = capture.finish();
    logged += file("telnet");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_NE(logged.find("write_from_queue"), std::string::npos) << "debug lines were not on";
    for (const char* secret : {"81726354", "99887766", "11223344", "5647"})
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in\n" << logged;
}

}  // namespace

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/qxfc.h"
#include "qxauth/qxsecurid.h"

namespace {

struct Reply {
    int count = 0;
    int stage = -9;
    std::string output;
    std::string log_reason;
    int user_selectable = -1;
    int min_pin_len = -1;
    int max_pin_len = -1;
    int slot = 0;
};
Reply g_reply;

int on_auth(QxSet* reply, void*) {
    QxSet* data = qxobj_find_or_add(reply, "data", 0);
    ++g_reply.count;
    g_reply.stage = qxobj_get_int_default(data, "stage", -9);
    const char* out = qxobj_get_str(data, "output");
    g_reply.output = out ? out : "";
    const char* why = qxobj_get_str(data, "log_reason");
    g_reply.log_reason = why ? why : "";
    g_reply.slot = qxobj_get_int_default(data, "slot", 0);
    if (QxSet* info = qxobj_find_or_add(data, "securid_info", 0)) {
        g_reply.user_selectable = qxobj_get_int_default(info, "user_selectable", -1);
        g_reply.min_pin_len = qxobj_get_int_default(info, "min_pin_len", -1);
        g_reply.max_pin_len = qxobj_get_int_default(info, "max_pin_len", -1);
    }
    qxset_free(reply);
    T_event_do_exit(T_event_default_env());
    return 0;
}

void abort_slot(const char* chain, int slot) {
    QxSet* data = qxset_new("data");
    if (slot) qxobj_set_int(data, "slot", slot);
    fc_call(fc_make_request(chain, data, "securid_abort", ""), nullptr, nullptr, 0);
}

void stop_loop(void*) { T_event_do_exit(T_event_default_env()); }
void time_up(void* over) {
    *static_cast<bool*>(over) = true;
    stop_loop(nullptr);
}

// One call of the exchange and the reply it should bring.
struct Call {
    const char* function;
    const char* password;
    int new_pin_code;
    const char* new_pin;
    int stage;
    const char* output;
};
struct Case {
    const char* name;
    std::vector<const char*> script;
    std::vector<Call> calls;
    std::vector<const char*> record;  // the library calls, in order
};

class SecurIdTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testing::TempDir() + "securid_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::string cmd = "rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "/bin' '" + dir_ + "/log'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        setenv("QXDIR", dir_.c_str(), 1);
        setenv("QX_ACECLNT", QX_ACE_SCRIPT_LIB, 1);
        setenv("QX_ACE_SCRIPT", (dir_ + "/script").c_str(), 1);
        setenv("QX_ACE_RECORD", (dir_ + "/record").c_str(), 1);
        securid_set_receivers({on_auth});
        g_reply = Reply{};
        // Workers (and the nested chains' workers) log here, not in the
        // working directory.
        fc_set_log_name((dir_ + "/log/worker").c_str());
    }
    void TearDown() override {
        // Clients an exchange of this process still holds would make the
        // next test's exchanges go to other slots or be refused.
        fc_define_chain("au_auth_sync_func_list", 0);
        for (int slot = 0; slot < 10; ++slot) abort_slot("au_auth_sync_func_list", slot);
        for (const char* chain : {"au_auth_sync_func_list", "au_auth_async_func_list"}) fc_destroy_chain(chain);
        for (int i = 0; i < 200; ++i) {
            int pids[FC_MAX_WORKERS];
            if (fc_worker_pids(pids, FC_MAX_WORKERS) == 0) break;
            T_event_do_timeout(nullptr, 10, stop_loop, nullptr);
            T_event_mainloop();
        }
        securid_set_receivers({});
        fc_set_log_name(nullptr);
    }
    void install_worker() {
        std::string src = std::string(QX_TEST_BIN_DIR) + "/stepworker";
        ASSERT_EQ(symlink(src.c_str(), (dir_ + "/bin/stepworker").c_str()), 0);
    }
    void write_script(const std::vector<const char*>& lines) {
        std::ofstream out(dir_ + "/script");
        for (const char* l : lines) out << l << "\n";
    }
    std::vector<std::string> record() {
        std::vector<std::string> out;
        std::ifstream in(dir_ + "/record");
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // Sends one call on the chain and waits for its reply.
    void send(const char* chain, const Call& c, int stage, int slot = 0) {
        QxSet* data = qxset_new("data");
        if (slot) qxobj_set_int(data, "slot", slot);
        qxobj_set_str(data, "user", "alice");
        if (c.password) qxobj_set_str(data, "password", c.password);
        qxobj_set_int(data, "stage", stage);
        qxobj_set_int(data, "new_pin_code", c.new_pin_code);
        if (c.new_pin) qxobj_set_str(data, "new_pin", c.new_pin);
        QxSet* req = fc_make_request(chain, data, c.function, "receive_securid_auth");
        int before = g_reply.count;
        int r = fc_call(req, &g_reply, nullptr, 30);
        // A reply given in this process asked the loop to end while it was
        // not running; that request ends a run at once, so run until the
        // reply is here or the wait is over.
        bool over = false;
        if (g_reply.count == before && r >= 0) {
            T_event_do_timeout(nullptr, 20000, time_up, &over);
            while (g_reply.count == before && !over) T_event_mainloop();
            T_event_do_untimeout(nullptr, time_up, &over);
        }
    }
    void run(const char* chain, const Case& k) {
        SCOPED_TRACE(k.name);
        std::remove((dir_ + "/record").c_str());
        write_script(k.script);
        fc_define_chain(chain, 0);
        int stage = 0;
        for (const Call& c : k.calls) {
            int before = g_reply.count;
            send(chain, c, stage);
            ASSERT_EQ(g_reply.count, before + 1) << c.function;
            EXPECT_EQ(g_reply.stage, c.stage) << c.function;
            EXPECT_EQ(g_reply.output, c.output) << c.function;
            stage = g_reply.stage;
        }
        std::vector<std::string> want(k.record.begin(), k.record.end());
        EXPECT_EQ(record(), want);
    }
    std::string dir_;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> k = {
        {"accepted",
         {"sd_init 0", "sd_check 0", "sd_close 0"},
         {{"securid_init", "123456", 0, nullptr, 0, "User alice authenticated by SecurID\n"}},
         {"sd_init ", "sd_check alice 123456", "sd_close "}},
        {"denied",
         {"sd_init 0", "sd_check 1", "sd_close 0"},
         {{"securid_init", "000000", 0, nullptr, -1, "Access denied for user alice by SecurID\n"}},
         {"sd_init ", "sd_check alice 000000", "sd_close "}},
        {"passcode cut to 16 characters",
         {"sd_init 0", "sd_check 0", "sd_close 0"},
         {{"securid_init", "12345678901234567890", 0, nullptr, 0, "User alice authenticated by SecurID\n"}},
         {"sd_init ", "sd_check alice 1234567890123456", "sd_close "}},
        {"no passcode asks for it and keeps the client",
         {"sd_init 0", "sd_check 0", "sd_close 0"},
         {{"securid_init", "", 0, nullptr, 2, "PASSCODE: "},
          {"securid_pass", "333333", 0, nullptr, 0, "User alice authenticated by SecurID\n"}},
         {"sd_init ", "sd_check alice 333333", "sd_close "}},
        {"next code",
         {"sd_init 0", "sd_check 2", "sd_next 0", "sd_close 0"},
         {{"securid_init", "111111", 0, nullptr, 3, "next PASSCODE: "},
          {"securid_pass", "222222", 0, nullptr, 0, "User alice authenticated by SecurID\n"}},
         {"sd_init ", "sd_check alice 111111", "sd_next 222222", "sd_close "}},
        {"unknown result",
         {"sd_init 0", "sd_check 7", "sd_close 0"},
         {{"securid_init", "1", 0, nullptr, -1, "Error in SecurID\n"}},
         {"sd_init ", "sd_check alice 1", "sd_close "}},
        {"server unreachable",
         {"sd_init 1", "sd_close 0"},
         {{"securid_init", "1", 0, nullptr, -1, "Unable to activate SecurID authentication\n"}},
         {"sd_init "}},
        {"new PIN chosen by the user, accepted",
         {"sd_init 0", "sd_check 5 sel=2 min=4 max=8", "sd_pin 6", "sd_close 0"},
         {{"securid_init", "1", 0, nullptr, 1, "User alice authenticated by SecurID\n"},
          {"securid_new_pin", nullptr, 0, "4321", 4, "New PIN accepted\n"}},
         {"sd_init ", "sd_check alice 1", "sd_pin 4321 0", "sd_close "}},
        {"new PIN from the system",
         {"sd_init 0", "sd_check 5 sel=0 pin=9876", "sd_pin 6", "sd_close 0"},
         {{"securid_init", "1", 0, nullptr, 1, "User alice authenticated by SecurID\n"},
          {"securid_new_pin", nullptr, 1, nullptr, 4, "Your new PIN is: 9876\nNew PIN accepted\n"}},
         {"sd_init ", "sd_check alice 1", "sd_pin 9876 0", "sd_close "}},
        {"new PIN refused by the user",
         {"sd_init 0", "sd_check 5 sel=1", "sd_pin 0", "sd_close 0"},
         {{"securid_init", "1", 0, nullptr, 1, "User alice authenticated by SecurID\n"},
          {"securid_new_pin", nullptr, 2, nullptr, -1, "Cancelled new PIN protocol\n"}},
         {"sd_init ", "sd_check alice 1", "sd_pin  1", "sd_close "}},
        {"new PIN rejected",
         {"sd_init 0", "sd_check 5 sel=2", "sd_pin 1", "sd_close 0"},
         {{"securid_init", "1", 0, nullptr, 1, "User alice authenticated by SecurID\n"},
          {"securid_new_pin", nullptr, 0, "12", 5, "New PIN rejected\n"}},
         {"sd_init ", "sd_check alice 1", "sd_pin 12 0", "sd_close "}},
        {"new PIN with no exchange held",
         {},
         {{"securid_new_pin", nullptr, 0, "12", -1, "SecurID internal error\n"}},
         {}},
    };
    return k;
}

TEST_F(SecurIdTest, ExchangesInProcess) {
    for (const Case& k : cases()) run("au_auth_sync_func_list", k);
}

TEST_F(SecurIdTest, ExchangesThroughAWorker) {
    install_worker();
    for (const Case& k : cases()) run("au_auth_async_func_list", k);
    int pids[FC_MAX_WORKERS];
    EXPECT_GT(fc_worker_pids(pids, FC_MAX_WORKERS), 0);
}

TEST_F(SecurIdTest, NewPinPropertiesTravelBack) {
    write_script({"sd_init 0", "sd_check 5 sel=1 alnum=1 min=4 max=8"});
    fc_define_chain("au_auth_sync_func_list", 0);
    send("au_auth_sync_func_list", {"securid_init", "1", 0, nullptr, 1, ""}, 0);
    EXPECT_EQ(g_reply.stage, 1);
    EXPECT_EQ(g_reply.user_selectable, 1);
    EXPECT_EQ(g_reply.min_pin_len, 4);
    EXPECT_EQ(g_reply.max_pin_len, 8);
}

// Ten exchanges hold the ten clients (the worker's own and nine nested
// chains'); an eleventh is refused until one is aborted, which frees that
// slot for the next; a held exchange goes on with the client that holds it.
TEST_F(SecurIdTest, TenBusySlots) {
    install_worker();
    for (const char* chain : {"au_auth_sync_func_list", "au_auth_async_func_list"}) {
        SCOPED_TRACE(chain);
        std::vector<const char*> lines;
        for (int i = 0; i < 10; ++i) lines.insert(lines.end(), {"sd_init 0", "sd_check 2"});
        lines.insert(lines.end(), {"sd_close 0", "sd_init 0", "sd_check 0", "sd_close 0", "sd_next 0", "sd_close 0"});
        write_script(lines);
        std::remove((dir_ + "/record").c_str());
        fc_define_chain(chain, 0);
        std::vector<int> slots;
        for (int i = 0; i < 10; ++i) {
            const std::string code = "10000" + std::to_string(i);
            send(chain, {"securid_init", code.c_str(), 0, nullptr, 3, ""}, 0);
            ASSERT_EQ(g_reply.stage, 3) << i << ": " << g_reply.output;
            slots.push_back(g_reply.slot);
        }
        EXPECT_EQ(slots, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        send(chain, {"securid_init", "200000", 0, nullptr, -1, ""}, 0);
        EXPECT_EQ(g_reply.stage, -1);
        EXPECT_EQ(g_reply.output, "SecurID resources exhausted\n");

        abort_slot(chain, 4);
        send(chain, {"securid_init", "300000", 0, nullptr, 0, ""}, 0);
        EXPECT_EQ(g_reply.stage, 0) << g_reply.output;
        EXPECT_EQ(g_reply.slot, 4);
        send(chain, {"securid_pass", "400000", 0, nullptr, 0, ""}, 3, 7);
        EXPECT_EQ(g_reply.stage, 0) << g_reply.output;
        EXPECT_EQ(g_reply.output, "User alice authenticated by SecurID\n");
        EXPECT_EQ(g_reply.slot, 7);

        std::vector<std::string> rec = record();
        ASSERT_EQ(rec.size(), lines.size());
        EXPECT_EQ(rec[1], "sd_check alice 100000");
        EXPECT_EQ(rec[19], "sd_check alice 100009");
        EXPECT_EQ(std::vector<std::string>(rec.begin() + 20, rec.end()),
                  (std::vector<std::string>{"sd_close ", "sd_init ", "sd_check alice 300000", "sd_close ",
                                            "sd_next 400000", "sd_close "}));
        // Gives the clients still held back.
        write_script({});
        for (int n = 0; n < 10; ++n) abort_slot(chain, n);
        fc_destroy_chain(chain);
    }
}

// The processes whose parent is pid.
std::vector<int> children_of(int pid) {
    std::vector<int> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == pid) out.push_back(std::stoi(name));
    }
    return out;
}

// The worker of a nested slot killed mid-exchange fails that exchange at
// once, and the slot serves the next exchange with a new worker.
TEST_F(SecurIdTest, ANestedWorkerKilledMidExchange) {
    install_worker();
    const char* chain = "au_auth_async_func_list";
    write_script({"sd_init 0", "sd_check 2", "sd_init 0", "sd_check 0 sleep=30", "sd_init 0", "sd_check 0",
                  "sd_close 0"});
    fc_define_chain(chain, 0);
    send(chain, {"securid_init", "111111", 0, nullptr, 3, ""}, 0);
    ASSERT_EQ(g_reply.stage, 3);
    ASSERT_EQ(g_reply.slot, 0);
    int pids[FC_MAX_WORKERS];
    ASSERT_EQ(fc_worker_pids(pids, FC_MAX_WORKERS), 1);

    QxSet* data = qxset_new("data");
    qxobj_set_str(data, "user", "alice");
    qxobj_set_str(data, "password", "222222");
    const int before = g_reply.count;
    ASSERT_EQ(fc_call(fc_make_request(chain, data, "securid_init", "receive_securid_auth"), &g_reply, nullptr, 60), 1);
    std::vector<int> nested;
    // Up to 20 s: a loaded machine is slow to start the nested worker.
    for (int i = 0; i < 1000 && (nested.empty() || record().size() < 4); ++i) {
        T_event_do_timeout(nullptr, 20, stop_loop, nullptr);
        T_event_mainloop();
        T_event_do_untimeout(nullptr, stop_loop, nullptr);
        nested = children_of(pids[0]);
    }
    ASSERT_EQ(nested.size(), 1u);
    ASSERT_EQ(record().size(), 4u) << "the nested worker did not reach the stalled check";
    const auto killed = std::chrono::steady_clock::now();
    kill(nested[0], SIGKILL);
    bool over = false;
    T_event_do_timeout(nullptr, 10000, time_up, &over);
    while (g_reply.count == before && !over) T_event_mainloop();
    T_event_do_untimeout(nullptr, time_up, &over);
    ASSERT_EQ(g_reply.count, before + 1);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(5));
    EXPECT_EQ(g_reply.stage, -1);
    EXPECT_EQ(g_reply.output, "SecurID internal error\n");

    send(chain, {"securid_init", "333333", 0, nullptr, 0, ""}, 0);
    EXPECT_EQ(g_reply.stage, 0) << g_reply.output;
    EXPECT_EQ(g_reply.slot, 1);
}

TEST_F(SecurIdTest, NoLibraryFailsAndIsRetriedOnTheNextExchange) {
    setenv("QX_ACECLNT", (dir_ + "/missing.so").c_str(), 1);
    // A load that succeeded stays for the life of the process.
    if (securid_aceclnt_loaded()) GTEST_SKIP() << "the client library was loaded by an earlier test";
    write_script({"sd_init 0", "sd_check 0", "sd_close 0"});
    const char* chain = "au_auth_sync_func_list";
    fc_define_chain(chain, 0);
    send(chain, {"securid_init", "1", 0, nullptr, -1, ""}, 0);
    EXPECT_EQ(g_reply.stage, -1);
    EXPECT_EQ(g_reply.output, "Failed to initialize ACE client\n");
    setenv("QX_ACECLNT", QX_ACE_SCRIPT_LIB, 1);
    send(chain, {"securid_init", "1", 0, nullptr, 0, ""}, 0);
    EXPECT_EQ(g_reply.stage, 0);
}

// With debug on, neither side's log may carry what the user typed.
TEST_F(SecurIdTest, DebugLogsOfAWorkerExchangeCarryNoSecret) {
    install_worker();
    ASSERT_EQ(qx_log_open((dir_ + "/log/engine.log").c_str(), 1), 0);
    fc_set_log_name((dir_ + "/log/worker.log").c_str());
    qx_verbose = 1;
    for (const Case& k : cases()) run("au_auth_async_func_list", k);
    qx_verbose = 0;
    fc_set_log_name(nullptr);
    qx_log_close();
    std::string all;
    std::string cmd = "cat '" + dir_ + "'/log/* 2>/dev/null";
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) all.append(buf, n);
        pclose(p);
    }
    EXPECT_FALSE(all.empty()) << "no log written";
    for (const char* secret : {"123456", "222222", "4321", "12345678901234567890", "000000"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

// The security server's own check: one call per answer, the stage telling
// what comes next; only an exchange waiting for its next code keeps the
// client, and only for the same user.
struct HttpReply {
    int count = 0;
    int stage = -9;
    std::string reason, new_pin, prompt;
};
HttpReply g_http;

int on_http(QxSet* reply, void*) {
    QxSet* data = qxobj_find_or_add(reply, "data", 0);
    ++g_http.count;
    g_http.stage = qxobj_get_int_default(data, "stage", -9);
    const char* v = qxobj_get_str(data, "reason_msg");
    g_http.reason = v ? v : "";
    v = qxobj_get_str(data, "new_pin");
    g_http.new_pin = v ? v : "";
    v = qxobj_get_str(data, "auth_prompt");
    g_http.prompt = v ? v : "";
    // The passcode never travels back.
    EXPECT_STREQ(qxobj_get_str(data, "password"), "");
    qxset_free(reply);
    return 0;
}

TEST_F(SecurIdTest, TheServersOwnCheck) {
    struct C {
        const char* user;
        const char* password;
        int stage;        // sent
        int new_pin_proc; // 0 none, 1 typed PIN, 2 made PIN
        int want_stage;
        const char* want_reason;
        const char* want_new_pin;
    };
    struct K {
        const char* name;
        std::vector<const char*> script;
        std::vector<C> calls;
        std::vector<const char*> record;
    };
    const K ks[] = {
        {"a single blank is no passcode", {}, {{"alice", " ", 0, 0, -1, "no password", ""}}, {}},
        {"accepted, passcode cut to 16",
         {"sd_init 0", "sd_check 0", "sd_close 0"},
         {{"alice", "12345678901234567890", 0, 0, 0, "", ""}},
         {"sd_init ", "sd_check alice 1234567890123456", "sd_close "}},
        {"denied", {"sd_init 0", "sd_check 1", "sd_close 0"}, {{"alice", "1", 0, 0, -1, "SecurID", ""}},
         {"sd_init ", "sd_check alice 1", "sd_close "}},
        {"next code on the client kept",
         {"sd_init 0", "sd_check 2", "sd_next 0", "sd_close 0"},
         {{"alice", "111111", 0, 0, 2, "", ""}, {"alice", "222222", 2, 0, 0, "", ""}},
         {"sd_init ", "sd_check alice 111111", "sd_next 222222", "sd_close "}},
        {"another user never goes on with the waiting client",
         {"sd_init 0", "sd_check 2", "sd_close 0", "sd_init 0", "sd_check 1", "sd_close 0"},
         {{"alice", "111111", 0, 0, 2, "", ""}, {"bob", "222222", 2, 0, -1, "SecurID", ""}},
         {"sd_init ", "sd_check alice 111111", "sd_close ", "sd_init ", "sd_check bob 222222", "sd_close "}},
        {"PIN due without one: the dialogue is cancelled",
         {"sd_init 0", "sd_check 5 sel=1", "sd_pin 0", "sd_close 0"},
         {{"alice", "1", 0, 0, 1, "", ""}},
         {"sd_init ", "sd_check alice 1", "sd_pin  1", "sd_close "}},
        {"typed PIN accepted",
         {"sd_init 0", "sd_check 5 sel=2", "sd_pin 6", "sd_close 0"},
         {{"alice", "1", 0, 1, -2, "", ""}},
         {"sd_init ", "sd_check alice 1", "sd_pin 4321 0", "sd_close "}},
        {"made PIN accepted and given back",
         {"sd_init 0", "sd_check 5 sel=0 pin=9876", "sd_pin 6", "sd_close 0"},
         {{"alice", "1", 0, 2, -2, "", "9876"}},
         {"sd_init ", "sd_check alice 1", "sd_pin 9876 0", "sd_close "}},
        {"PIN rejected",
         {"sd_init 0", "sd_check 5 sel=2", "sd_pin 1", "sd_close 0"},
         {{"alice", "1", 0, 1, -3, "New PIN rejected", ""}},
         {"sd_init ", "sd_check alice 1", "sd_pin 4321 0", "sd_close "}},
        {"server unreachable", {"sd_init 1"}, {{"alice", "1", 0, 0, -1, "unable to activate SecurID", ""}},
         {"sd_init "}},
    };
    http_chain_set_receivers(on_http, on_http);
    fc_define_chain("http_func_list", 0);
    for (const K& k : ks) {
        SCOPED_TRACE(k.name);
        std::remove((dir_ + "/record").c_str());
        write_script(k.script);
        for (const C& c : k.calls) {
            QxSet* data = qxset_new("data");
            qxobj_set_str(data, "user", c.user);
            qxobj_set_str(data, "password", c.password);
            qxobj_set_int(data, "stage", c.stage);
            if (c.new_pin_proc) {
                qxobj_set_str(data, "is_new_pin_proc", "true");
                qxobj_set_int(data, "gen_pin", c.new_pin_proc == 2);
                if (c.new_pin_proc == 1) qxobj_set_str(data, "new_pin", "4321");
            }
            const int before = g_http.count;
            fc_call(fc_make_request("http_func_list", data, "http_securid_auth", "receive_auth"), &g_http, nullptr, 0);
            ASSERT_EQ(g_http.count, before + 1);
            EXPECT_EQ(g_http.stage, c.want_stage);
            EXPECT_EQ(g_http.reason, c.want_reason);
            EXPECT_EQ(g_http.new_pin, c.want_new_pin);
            EXPECT_EQ(g_http.prompt, c.want_stage == 2 ? "next SecurID Passcode" : "SecurID");
        }
        EXPECT_EQ(record(), std::vector<std::string>(k.record.begin(), k.record.end()));
    }
    http_chain_set_receivers(nullptr, nullptr);
    fc_destroy_chain("http_func_list");
}

}  // namespace

// A scripted front end on the real event loop: an installation of its own
// (QXDIR with the user database, AUTHKEYS_DIR with the S/Key files), users
// written into the user database from their text form, and a front end that
// records every io, answers prompts from a list and continues each io from
// the event loop, as front ends do. The completion callback copies out what
// the front end reads and frees the session there, so that the engine's
// touching a session after its completion shows under the sanitizers.
#pragma once

#include <crypt.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxos.h"
#include "lib/qxu/qxprint.h"
#include "platform/registry/registry.h"
#include "qxauth/au/au.h"
#include "qxauth/qxadb.h"
#include "qxauth/qxdb.h"

namespace autest {

inline void exit_loop(void*);

// A stored internal password as crypt(3) makes it.
inline std::string hash_of(const char* password, const char* salt) {
    const char* h = crypt(password, salt);
    return h ? h : "";
}

struct SeenIo {
    uint32_t code;
    std::string text;
    int echo;
    bool prompt;
};

struct Outcome {
    int completions = 0;
    int status = 99;
    int authenticated = 0;
    std::string reason;
    std::string message;
    std::string scheme;
    std::string action;
    QxSet* user = nullptr;  // a copy of the session's user object
};

class FrontEnd {
public:
    std::deque<std::string> answers;
    std::vector<SeenIo> seen;
    Outcome out;
    bool free_in_callback = true;
    au_session* kept = nullptr;  // the session when not freed in the callback

    static FrontEnd*& current() {
        static FrontEnd* fe = nullptr;
        return fe;
    }

    static void on_io(au_io* io) {
        FrontEnd* fe = current();
        fe->seen.push_back({io->code, io->text, io->echo, io->answer != nullptr});
        if (io->answer) {
            if (fe->answers.empty()) {
                // Nothing scripted: the user walks away; the test's timer ends the loop.
                return;
            }
            *io->answer = fe->answers.front();
            fe->answers.pop_front();
        }
        T_event_timeout(0, au_continue_handler, io);
    }

    static void on_done(au_session* s) {
        FrontEnd* fe = current();
        fe->out.completions++;
        fe->out.status = s->status;
        fe->out.authenticated = s->authenticated;
        fe->out.reason = s->log_reason;
        fe->out.message = s->message;
        fe->out.scheme = s->scheme;
        fe->out.action = s->action;
        if (fe->out.user) qxset_free(fe->out.user);
        fe->out.user = s->user_obj ? qxobj_copy(s->user_obj) : nullptr;
        if (fe->free_in_callback)
            au_free(s);
        else
            fe->kept = s;
        // Let every io the engine still schedules run before the loop ends.
        T_event_timeout(20, exit_loop, nullptr);
    }

    // Forgets the last session's ios and outcome.
    void reset() {
        if (out.user) qxset_free(out.user);
        *this = FrontEnd{};
    }

    std::vector<uint32_t> codes() const {
        std::vector<uint32_t> c;
        for (const auto& s : seen) c.push_back(s.code);
        return c;
    }
    // The echo flag of each prompt, in order.
    std::vector<int> echoes() const {
        std::vector<int> e;
        for (const auto& s : seen)
            if (s.prompt) e.push_back(s.echo);
        return e;
    }
};

inline void exit_loop(void*) { T_event_do_exit(T_event_default_env()); }

// Runs the loop until the completion's exit or 5 seconds.
inline void run_loop() {
    static int guard;
    T_event_timeout(5000, exit_loop, &guard);
    T_event_mainloop();
    T_event_untimeout(exit_loop, &guard);
}

// Everything logged while it lives, with verbose output and every debug
// topic on: the log file given and stderr.
class DebugCapture {
public:
    explicit DebugCapture(const std::string& path) : path_(path), old_verbose_(qx_verbose) {
        EXPECT_EQ(qx_log_open(path.c_str(), 0), 0);
        qx_verbose = 1;
        qx_topic_debug_enable_all(1);
        testing::internal::CaptureStderr();
    }
    // The text logged; ends the capture.
    std::string finish() {
        const std::string err = testing::internal::GetCapturedStderr();
        qx_topic_debug_enable_all(0);
        qx_verbose = old_verbose_;
        qx_log_close();
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str() + err;
    }

private:
    std::string path_;
    int old_verbose_;
};

class AuTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testing::TempDir() + "au_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ + "/state");
        std::filesystem::create_directories(dir_ + "/database");
        std::filesystem::create_directories(dir_ + "/conf");
        qx_registry_set_dir((dir_ + "/state").c_str());
        setenv("QXDIR", dir_.c_str(), 1);
        setenv("AUTHKEYS_DIR", dir_.c_str(), 1);
        ASSERT_EQ(qxa_db_init(0), 0);
        gateway_ = qxset_read_text(
            "(gw :host_schemes_names ( : (\"S/Key\") : (\"Unix Password\") : (\"Internal Password\") : (SecurID)"
            " : (RADIUS) : (TACACS) : (Defender) : (PKLogin)))");
        if (!gateway_)
            for (auto m = qxset_messages(); m && *m; ++m) ADD_FAILURE() << *m;
        ASSERT_NE(gateway_, nullptr);
        QxSet_ref(gateway_);
        au_set_gateway_object(gateway_);
        FrontEnd::current() = &fe_;
    }
    void TearDown() override {
        if (fe_.kept) au_free(fe_.kept);
        if (fe_.out.user) qxset_free(fe_.out.user);
        au_set_gateway_object(nullptr);
        au_set_clock(nullptr);
        QxSet_unref(gateway_);
        qxdb_set_ldap_fetch(nullptr);
        qxa_db_close();
        FrontEnd::current() = nullptr;
        qx_registry_set_dir(nullptr);
        unsetenv("QXDIR");
        unsetenv("AUTHKEYS_DIR");
        std::filesystem::remove_all(dir_);
    }

    // Stores the user (or group) given in text form.
    void add_record(int type, const std::string& text) {
        QxSet* obj = qxset_read_text(text.c_str());
        ASSERT_NE(obj, nullptr) << text;
        EXPECT_EQ(qxdb_store(qxa_db_handle()->db, type, obj), 1);
        qxset_free(obj);
    }
    void add_user(const std::string& text) { add_record(kQxaUserType, text); }

    // A session of the given user (none: asked for), started and run to
    // its end.
    au_session* make(const char* user, const char* password = nullptr, const char* action = "User Auth",
                     const char* service = "telnet", int enc = AU_ENC_NONE) {
        return make_au(user, password, service, 0x0100007f, 0x0200000a, nullptr, action, FrontEnd::on_done,
                       FrontEnd::on_io, 0, -1, enc);
    }
    void run(au_session* s) {
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(au_start(s), 0);
        run_loop();
    }

    // Starts the session and frees it from the loop after delay ms, as a
    // front end whose user went away; the loop ends 500 ms later.
    void run_freed_after(au_session* s, uint32_t delay) {
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(au_start(s), 0);
        T_event_timeout(delay, [](void* p) {
            au_free(static_cast<au_session*>(p));
            T_event_timeout(500, exit_loop, nullptr);
        }, s);
        run_loop();
    }

    std::string file(const std::string& rel) {
        std::ifstream in(dir_ + "/" + rel);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write_file(const std::string& rel, const std::string& text) {
        std::ofstream(dir_ + "/" + rel) << text;
    }

    std::string dir_;
    QxSet* gateway_ = nullptr;
    FrontEnd fe_;
};

}  // namespace autest

// An engine in a temporary installation: the in-process driver with the
// engine's tables, a recording report sink and the log in a file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxprint.h"
#include "platform/driver/qxdriver.h"
#include "platform/registry/registry.h"
#include "qxuserc/client/qxuserc_cmdchan.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_engine.h"
#include "qxuserc/client/qxuserc_engine_hooks.h"
#include "qxuserc/client/qxuserc_report.h"
#include "tests/platform/driver/kbuf_check.h"

namespace engine_test {

struct Seen {
    int type;
    int code;  // error record's code, the marker, or 0
    std::string name;  // the object's name ("" without one)
    std::string text;  // the object in text form ("" without one)
};

class RecordingSink : public QxusercReportSink {
public:
    int post(std::unique_ptr<QxusercReport> r) override {
        std::lock_guard lock(mutex_);
        int code = r->error() ? r->error()->code : r->marker();
        const char* text = r->object() ? qxset_sprint(nullptr, 0, r->object()) : nullptr;
        seen_.push_back({r->type(), code, r->object() ? qxset_name(r->object()) : "", text ? text : ""});
        changed_.notify_all();
        return 0;
    }
    // Waits (bounded, so a fault fails instead of hanging) until n reports
    // of the type have arrived; all reports so far.
    std::vector<Seen> wait_for(int type, size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return count_locked(type) >= n; });
        return seen_;
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    size_t count(int type) {
        std::lock_guard lock(mutex_);
        return count_locked(type);
    }

private:
    size_t count_locked(int type) const {
        size_t n = 0;
        for (const Seen& s : seen_) n += s.type == type;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
};

inline const char* const kEngineTables[] = {
    "userc_topology", "userc_enc_domain_gws_table", "userc_encrypt_DNS", "udp_enc_gws_table",
    "userc_resolved_gw", "userc_session", "IKE_SA_table", "userc_request",
    "userc_encapsulating_gateways", "inbound_SPI", "outbound_SPI", "userc_ike_local_port"};

// Queues the command and waits (bounded) until the engine thread has run
// it: a loop-back queued behind it is answered only after it.
// Returns once the engine's loop runs: it has answered a command 7. A normal
// start reports nothing else to wait for.
inline void wait_until_running(RecordingSink& sink) {
    const size_t before = sink.count(7);
    EXPECT_EQ(qxuserc_exec(7, qxset_new("")), 0);
    sink.wait_for(7, before + 1);
}

inline void exec_and_wait(RecordingSink& sink, int command, QxSet* set) {
    const size_t before = sink.count(7);
    EXPECT_EQ(qxuserc_exec(command, set), 0);
    EXPECT_EQ(qxuserc_exec(7, qxset_new("")), 0);
    sink.wait_for(7, before + 1);
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qxengine-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        for (const char* sub : {"/database", "/registry", "/run"}) std::filesystem::create_directories(dir_ + sub);
        setenv("QXDIR", dir_.c_str(), 1);
        setenv("QX_RUNDIR", (dir_ + "/run").c_str(), 1);
        qx_registry_set_dir((dir_ + "/registry").c_str());
        log_ = dir_ + "/qxenc.log";
        qx_log_open(log_.c_str(), 0);
        drv = qxdrv_load(QX_KERNEL_DEVICE);
        ASSERT_TRUE(drv);
        drv->reset();
        for (const char* t : {"enc_timer", "userc_mode", "userc_noncrypt_ports"}) drv->define_table(t, {{256, 5, 0}});
        // The tables a loaded policy defines, which the engine's stop clears.
        for (const char* t : kEngineTables) drv->define_table(t, {{256, 5, 0}});
        qxuserc_engine_hooks_reset();
        qxuserc_set_rdp_port(0);
        qxuserc_set_report_sink(&sink);
    }
    void TearDown() override {
        goingdown();
        expect_no_kernel_buffer_left(drv);
        qxuserc_set_switch(nullptr);
        qxuserc_set_report_sink(nullptr);
        qxuserc_engine_hooks_reset();
        qx_log_close();
        qx_registry_set_dir(nullptr);
        std::filesystem::remove_all(dir_);
    }
    std::string log_text() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static size_t occurrences(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }

    // Opens a database of no sites with these option lines ("\t\t:name (value)\n").
    void open_options_db(const std::string& options) {
        if (qxuserc_db_is_open()) qxuserc_db_close();
        std::ofstream(dir_ + "/database/userc.C", std::ios::trunc)
            << "(database\n\t:gws ()\n\t:managers ()\n\t:policy_servers ()\n\t:options (\n" << options << "\t)\n)\n";
        ASSERT_EQ(qxuserc_db_open(), 0);
    }
    // The first word of a userc_mode row, or absent without one.
    uint32_t mode_word(uint32_t key, uint32_t absent) const {
        auto e = drv->table_get("userc_mode", std::vector<uint32_t>{key});
        return e && !e->value.empty() ? e->value[0] : absent;
    }
    // Runs the commands queued on the channel so far.
    static void drain_commands() {
        HANDLE sem = qxuserc_slave_semaphore();
        while (sem && WaitForSingleObject(sem, 0) == WAIT_OBJECT_0) qxuserc_slave_callback(sem);
    }

    std::string dir_;
    std::string log_;
    std::shared_ptr<QxDriver> drv;
    RecordingSink sink;
};

}  // namespace engine_test

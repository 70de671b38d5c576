// The whole program in this process, started as its own main starts it:
// its windows' thread, the engine thread it starts, the in-process driver.
// A site the user creates from the menu against a management server on
// 127.0.0.1 reaches the running engine as a reload of the sites.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lib/qxu/qxevent.h"
#include "platform/ui/dialog.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "qxisakmp/isakmpd.h"
#include "tests/qxuserc/client/mgmt_server.h"
#include "tests/win32/QXenc/qxenc_fixture.h"
#include "win32/QXenc/mainfrm.h"
#include "win32/QXenc/qxenc_app.h"
#include "win32/QXenc/qxenc_doc.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_sitedlg.h"

using namespace qxenc_test;
using namespace mgmt_test;

namespace {

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class ProgramInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qxenc-prog-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        key_.reset(genrsa(dir_, "station").release());
        ASSERT_TRUE(key_) << "openssl genrsa failed";
        // The program makes its embedded default in the test's folder, and
        // keeps it so that its log can be read after the stop.
        if (const char* tmp = std::getenv("TMPDIR")) saved_tmpdir_ = tmp;
        setenv("TMPDIR", dir_.c_str(), 1);
        setenv("QXENC_KEEP_INSTALLATION", "1", 1);
        for (const char* name : {"QXDIR", "QX_STATEDIR", "QX_SYSROOT", "QX_RUNDIR"}) unsetenv(name);
        setenv("QXENC_RDP_PORT", "0", 1);
        // Port 500 needs root: the IKE daemon takes any free port.
        qxisakmpd_set_port(0);
    }
    void TearDown() override {
        // A test that failed on the way still ends the program.
        if (program_.joinable()) stop();
        for (const char* name : {"QXDIR", "QX_STATEDIR", "QX_SYSROOT", "QX_RUNDIR", "QXENC_RDP_PORT",
                                 "QXENC_KEEP_INSTALLATION"})
            unsetenv(name);
        if (saved_tmpdir_) setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        else unsetenv("TMPDIR");
        std::filesystem::remove_all(dir_);
    }
    // The embedded default the program made, once its log exists.
    bool find_installation() {
        return wait([this] {
            for (const auto& e : std::filesystem::directory_iterator(dir_))
                if (e.path().filename().string().rfind("qxenc-", 0) == 0 &&
                    std::filesystem::exists(e.path() / "sysroot/c/qxenc.log")) {
                    install_ = e.path().string();
                    return true;
                }
            return false;
        });
    }
    std::string log() const { return install_.empty() ? "" : read_text(install_ + "/sysroot/c/qxenc.log"); }
    static bool wait(const std::function<bool()>& pred) { return QxScriptedUser::wait_for(pred, 20000); }

    // The program's main on its own thread, with its windows.
    void start() {
        qxenc_set_windows(true);
        program_ = std::thread([this] {
            static char name[] = "qxenc";
            char* argv[] = {name, nullptr};
            status_ = qxenc_main(1, argv);
            ended_ = true;
        });
    }
    // The system's stop, as a service manager sends it. A box open is a
    // fault, also one that opens on the way out; each is answered so that
    // the windows' loop sees the stop.
    void stop() {
        answer_boxes();
        EXPECT_EQ(NT_kill(static_cast<int>(getpid()), 15), 0);
        for (int i = 0; i < 100 && !ended_; ++i) {
            QxScriptedUser::wait_for([this] { return ended_.load(); }, 200);
            answer_boxes();
        }
        EXPECT_TRUE(ended_) << "the program did not end on the stop\n" << log();
        if (program_.joinable()) program_.join();
    }
    void answer_boxes() {
        for (HWND box : qx_ui_open_boxes()) {
            ADD_FAILURE() << "a box is open: " << qx_box_text(box) << "\n" << log();
            qx_box_answer(box, IDCANCEL);
        }
    }

    std::string dir_;
    std::string install_;
    std::optional<std::string> saved_tmpdir_;
    std::unique_ptr<RsaKey> key_;
    std::thread program_;
    std::atomic<int> status_{-1};
    std::atomic<bool> ended_{false};
};

// A new user's first run: the embedded default as the program makes it,
// nothing added. Its first load and a new site's reload both go through.
TEST_F(ProgramInProcess, ASiteCreatedFromTheMenuReloadsTheEngine) {
    auto station = serve(signed_by(key_.get(), key_.get()));
    QxScriptedUser user;
    user.answer_box("The IP Address and the Key ID should be verified!", IDOK);
    start();
    ASSERT_TRUE(find_installation());
    // The start-up's own load of the sites, with no box about it.
    ASSERT_TRUE(wait([this] { return qxenc_view() != 0 && count_of(log(), "qxuserc_exec_switch: load.") == 1; }))
        << log();
    EXPECT_EQ(qxenc_doc_mode(), QXENC_MODE_RUNNING);
    QxScriptedUser::wait_for([] { return !qx_ui_open_boxes().empty(); }, 1000);
    for (HWND box : qx_ui_open_boxes()) ADD_FAILURE() << "a box at the start: " << qx_box_text(box) << "\n" << log();
    // The station listens where a site's own daemon port would be.
    std::ofstream(install_ + "/conf/ports.conf") << "qxd=" << station->port() << "\n";

    create_site_from_menu(qxenc_frame(), "127.0.0.1", [this] { return log(); });
    ASSERT_FALSE(HasFatalFailure());
    station->join();
    // The new site went to the engine as a reload, on the engine's thread.
    EXPECT_TRUE(wait([this] { return count_of(log(), "qxuserc_exec_switch: load.") == 2; })) << log();
    EXPECT_NE(read_text(install_ + "/database/userc.C").find("127.0.0.1"), std::string::npos);

    stop();
    EXPECT_EQ(status_.load(), 0) << log();
    const std::string text = log();
    EXPECT_NE(text.find("qxenc: stopped"), std::string::npos);
    EXPECT_EQ(text.find("Failed to read compiled filter"), std::string::npos) << text;
    // The site's reload fills the topology and DNS tables and its hosts lines.
    for (const char* failure : {"qxuserc_loadtopo", "qx_dtab_set", "Could not"})
        EXPECT_EQ(text.find(failure), std::string::npos) << failure << "\n" << text;
    if (!only_loopback()) {
        EXPECT_EQ(text.find("Failed to load"), std::string::npos) << text;
    }
}

}  // namespace

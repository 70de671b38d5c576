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
        install_ = dir_ + "/installed";
        setenv("QXDIR", install_.c_str(), 1);
        setenv("QX_STATEDIR", (install_ + "/state").c_str(), 1);
        setenv("QX_SYSROOT", (install_ + "/sysroot").c_str(), 1);
        setenv("QX_RUNDIR", (install_ + "/run").c_str(), 1);
        setenv("QXENC_RDP_PORT", "0", 1);
        // Port 500 needs root: the IKE daemon takes any free port.
        qxisakmpd_set_port(0);
    }
    void TearDown() override {
        // A test that failed on the way still ends the program.
        if (program_.joinable()) stop();
        for (const char* name : {"QXDIR", "QX_STATEDIR", "QX_SYSROOT", "QX_RUNDIR", "QXENC_RDP_PORT"}) unsetenv(name);
        std::filesystem::remove_all(dir_);
    }
    // The installation with no sites; downloads go to the station's port.
    void install(int station_port) {
        const std::string port = std::to_string(station_port);
        write_installation(install_, "(database\n\t:gws ()\n\t:managers ()\n\t:policy_servers ()\n\t:options (\n"
                                     "\t\t:gettopo_port (" +
                                         port + ")\n\t\t:use_entelligence (false)\n\t)\n)\n");
        std::ofstream(install_ + "/conf/ports.conf") << "qxd=" << port << "\n";
        // The compiled policy the first load installs: it defines the tables
        // a site's load fills (topology, gateways, names, requests, SAs).
        std::ofstream(install_ + "/state/userc.lg") << "formats\nline\n";
        std::ofstream(install_ + "/state/userc.fc") << "# code\n1\n2\n";
        std::ofstream tab(install_ + "/state/userc.tab");
        for (const char* t : {"userc_topology", "userc_enc_domain_gws_table", "userc_encrypt_DNS", "udp_enc_gws_table",
                              "userc_resolved_gw", "userc_DNS_A", "userc_DNS_PTR", "userc_session", "IKE_SA_table",
                              "userc_request", "userc_encapsulating_gateways", "inbound_SPI", "outbound_SPI",
                              "userc_ike_local_port"})
            tab << "%name " << t << "\n%attr 100 5 0\n";
    }
    std::string log() const { return read_text(install_ + "/sysroot/c/qxenc.log"); }
    static bool wait(const std::function<bool()>& pred) { return QxScriptedUser::wait_for(pred, 20000); }

    // The program's main on its own thread, with its windows.
    void start() {
        qxenc_set_windows(true);
        program_ = std::thread([this] {
            static char name[] = "qxenc";
            char* argv[] = {name, nullptr};
            status_ = qxenc_main(1, argv);
        });
    }
    // The system's stop, as a service manager sends it. A box still open
    // is a fault; it is answered so that the windows' loop sees the stop.
    void stop() {
        for (HWND box : qx_ui_open_boxes()) {
            ADD_FAILURE() << "a box is open: " << qx_box_text(box) << "\n" << log();
            qx_box_answer(box, IDCANCEL);
        }
        EXPECT_EQ(NT_kill(static_cast<int>(getpid()), 15), 0);
        if (program_.joinable()) program_.join();
    }

    std::string dir_;
    std::string install_;
    std::unique_ptr<RsaKey> key_;
    std::thread program_;
    std::atomic<int> status_{-1};
};

TEST_F(ProgramInProcess, ASiteCreatedFromTheMenuReloadsTheEngine) {
    auto station = serve(signed_by(key_.get(), key_.get()));
    install(station->port());
    QxScriptedUser user;
    user.answer_box("The IP Address and the Key ID should be verified!", IDOK);
    start();
    // The start-up's own load of the sites.
    ASSERT_TRUE(wait([this] { return qxenc_view() != 0 && count_of(log(), "qxuserc_exec_switch: load.") == 1; }))
        << log();
    EXPECT_EQ(qxenc_doc_mode(), QXENC_MODE_RUNNING);

    create_site_from_menu(qxenc_frame(), "127.0.0.1", [this] { return log(); });
    ASSERT_FALSE(HasFatalFailure());
    station->join();
    // The new site went to the engine as a reload, on the engine's thread.
    EXPECT_TRUE(wait([this] { return count_of(log(), "qxuserc_exec_switch: load.") == 2; })) << log();
    EXPECT_NE(read_text(install_ + "/database/userc.C").find("127.0.0.1"), std::string::npos);

    stop();
    EXPECT_EQ(status_.load(), 0) << log();
    EXPECT_NE(log().find("qxenc: stopped"), std::string::npos);
}

}  // namespace

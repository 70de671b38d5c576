// A temporary installation for the application's tests: registry, run
// folder, QXDIR with bin and database, qxenc.log, and a site database
// written from its members' text.
#pragma once

#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/qxcrypto/qxkey/qxdhkey.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxprint.h"
#include "platform/registry/registry.h"
#include "platform/ui/dialog.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_error.h"
#include "qxuserc/client/qxuserc_report.h"
#include "win32/QXenc/qxenc_app.h"
#include "win32/QXenc/qxenc_doc.h"
#include "win32/QXenc/qxenc_sitedlg.h"

namespace qxenc_test {

inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void set_raw(const char* path, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegSetValueEx(k, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(k);
}
// Runs the engine fixture's start-up, which waits for the report a failed
// IKE daemon start gives; linked with qxenc the daemon starts, so a
// stand-in report is posted until the start-up is over.
inline void start_engine_fixture(const std::function<void()>& start) {
    std::atomic<bool> started{false};
    std::thread nudge([&] {
        while (!started) {
            qxuserc_post_to_gui(5, qxuserc_error_new(1048), nullptr);
            usleep(20000);
        }
    });
    start();
    started = true;
    nudge.join();
}

inline void set_dword(const char* path, const char* name, DWORD v) { set_raw(path, name, REG_DWORD, &v, sizeof v); }

// Blocked connections from 10.1.2.3 to 172.16.0.9 and their policy-log
// lines after the time stamp, the services file naming 80/tcp and 53/udp.
struct BlockLineCase {
    int proto, direction, s_port, d_port;
    const char* tail;
};
inline constexpr BlockLineCase kBlockLines[] = {
    {6, 1, 1025, 80, "Block Outgoing  to  172.16.0.9  from port 1025 to http"},
    {6, 1, 1026, 47001, "Block Outgoing  to  172.16.0.9  from port 1026 to port 47001 tcp"},
    {6, 0, 4444, 80, "Block Incoming from 10.1.2.3  from port 4444 to http"},
    {6, 0, 80, 4444, "Block Incoming from 10.1.2.3  from port 80 to port 4444 tcp"},
    {17, 1, 3000, 53, "Block Outgoing  to  172.16.0.9  from port 3000 to domain"},
    {17, 0, 53, 3001, "Block Incoming from 10.1.2.3  from port 53 to port 3001 udp"},
    {1, 1, 0, 0, "Block Outgoing  to  172.16.0.9 icmp"},
    {1, 0, 0, 0, "Block Incoming from 10.1.2.3 icmp"},
    {99, 0, 0, 0, "Block Incoming from 10.1.2.3 99"},
};
inline void set_text(const char* path, const char* name, const std::string& v) {
    set_raw(path, name, REG_SZ, v.c_str(), static_cast<DWORD>(v.size() + 1));
}

// An installation of the program's own layout in dir, with userc.C holding
// the text and an empty qxenc.log. Its objects databases carry the default
// DH group, without which the engine does not start.
// The driver installs a policy on interfaces other than loopback only.
inline bool only_loopback() {
    bool other = false;
    if (struct if_nameindex* list = if_nameindex()) {
        for (struct if_nameindex* i = list; i->if_index != 0; ++i) other |= std::strncmp(i->if_name, "lo", 2) != 0;
        if_freenameindex(list);
    }
    return !other;
}

inline void write_installation(const std::string& dir, const std::string& userc) {
    // The system root holds the hosts files' folder, where a site's names go.
    for (const char* sub :
         {"/database", "/conf", "/lib", "/state", "/sysroot/c", "/sysroot/windows/system32/drivers/etc", "/run"})
        std::filesystem::create_directories(dir + sub);
    std::ofstream(dir + "/database/userc.C") << userc;
    std::ofstream(dir + "/sysroot/c/qxenc.log");
    std::ofstream(dir + "/conf/objects.C") << "(objects\n)\n";
    QxSet* setup = qxset_new("setup");
    qxobj_set_member(setup, "dhparams", dhgroup_named_object("modp_2048", "dhparams"));
    std::vector<char> text(1 << 16);
    ASSERT_NE(qxset_to_text(text.data(), text.size(), setup), nullptr);
    qxset_free(setup);
    std::ofstream(dir + "/lib/setup.C") << text.data() << "\n";
}

// Plays the user through Create New from the frame's menu: the address in
// the site dialog, OK to fetch, and OK to store once the fetch is in;
// log() is shown with a failure.
inline void create_site_from_menu(HWND frame, const char* address, const std::function<std::string()>& log) {
    const auto wait = [](const std::function<bool()>& pred) { return QxScriptedUser::wait_for(pred, 20000); };
    ASSERT_EQ(QxScriptedUser::choose_menu(frame, QXENC_CMD_CREATE_SITE), 1);
    HWND dlg = QxScriptedUser::wait_dialog(QXENC_IDD_SITE, 5000);
    ASSERT_NE(dlg, 0u);
    QxScriptedUser::type(dlg, QXENC_SITE_ADDRESS, address);
    ASSERT_TRUE(wait([&] { return IsWindowEnabled(GetDlgItem(dlg, IDOK)) != 0; }));
    QxScriptedUser::click(dlg, IDOK);
    ASSERT_TRUE(wait([&] {
        return qx_dlg_item_text(dlg, QXENC_SITE_STATUS) == "Click OK to save updated data." &&
               IsWindowEnabled(GetDlgItem(dlg, IDOK));
    })) << log();
    QxScriptedUser::click(dlg, IDOK);
    ASSERT_TRUE(wait([] { return qxenc_site_count() == 1; })) << log();
}

class TempInstall : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qxenc-t-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        for (const char* sub : {"/reg", "/run", "/qx/bin", "/qx/database"})
            std::filesystem::create_directories(dir_ + sub);
        setenv("QX_RUNDIR", (dir_ + "/run").c_str(), 1);
        setenv("QXDIR", (dir_ + "/qx").c_str(), 1);
        qx_registry_set_dir((dir_ + "/reg").c_str());
        qx_log_open((dir_ + "/qxenc.log").c_str(), 0);
        qxenc_load_strings();
    }
    void TearDown() override {
        if (qxuserc_db_is_open()) qxuserc_db_close();
        qx_log_close();
        unsetenv("QX_RUNDIR");
        unsetenv("QXDIR");
        std::filesystem::remove_all(dir_);
    }
    std::string log() const { return read_text(dir_ + "/qxenc.log"); }
    // Writes userc.C with the members' text and opens it.
    void database(const std::string& gws, const std::string& options = "", const std::string& managers = "",
                  const std::string& servers = "") {
        if (qxuserc_db_is_open()) qxuserc_db_close();
        std::ofstream(dir_ + "/qx/database/userc.C")
            << "(database\n\t:gws (\n" << gws << "\n\t)\n\t:managers (\n" << managers << "\n\t)\n\t:policy_servers (\n"
            << servers << "\n\t)\n\t:options (\n" << options << "\n\t)\n)\n";
        ASSERT_EQ(qxuserc_db_open(), 0);
    }
    std::string dir_;
};

}  // namespace qxenc_test

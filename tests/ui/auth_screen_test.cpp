// The authentication and certificate dialogs as the renderer draws them:
// dialog 211 in each mode, 129 in its layouts, 188 on both tabs, 186 and
// 227, the profile form 184 (create and recover), the import 222 and its
// Save As 224, against their goldens.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>
#include <functional>
#include <thread>

#include "platform/ui/dialog.h"
#include "platform/ui/window.h"
#include "tests/ui/screen_env.h"
#include "win32/QXenc/qxenc_auth.h"
#include "win32/QXenc/qxenc_authdlg.h"
#include "win32/QXenc/qxenc_authmsg.h"
#include "win32/QXenc/qxenc_cert.h"
#include "win32/QXenc/qxenc_certdlg.h"
#include "win32/QXenc/qxenc_certimport.h"
#include "win32/QXenc/qxenc_certini.h"
#include "win32/QXenc/qxenc_profile.h"

// Each row opens the dialog through screen::check_dialog under a picture name built from the mode,
// so the row {4, 3, ..., "alice"} is compared as auth_mode4. The mode itself is not handed to
// qxenc_auth_dialog, which gets the type, the certificate flag and the credentials. The three rows
// of type 16 therefore differ only in cert and hybrid, and modes 3 and 4 only in the user name.
TEST(AuthScreenTest, TheAuthenticationDialogInEachMode) {
    // GTEST_SKIP returns from the function it stands in, so without a usable screen no dialog is
    // opened and the test is reported as skipped, with the reason.
    if (!screen::ready()) GTEST_SKIP() << screen::why_not();
    struct Case {
        int mode;
        int type;
        bool cert, hybrid;
        const char* user;
    } cases[] = {{0, 16, false, true, ""}, {1, 16, false, false, ""}, {2, 16, true, false, ""},
                 {3, 3, false, false, ""},  {4, 3, false, false, "alice"}, {7, 14, false, false, ""}};
    for (const Case& c : cases) {
        screen::check_dialog("auth_mode" + std::to_string(c.mode), [&] {
            SiteCredentials e;
            e.site = "acme";
            e.user = c.user;
            e.hybrid = c.hybrid;
            e.prompt = "Enter the password of your account at the gateway of site acme.";
            QxencAuthDialogParams p;
            p.use_cert = c.cert;
            p.title = "Kestrevane";
            qxenc_auth_dialog(0, e, c.type, false, p);
        });
    }
}

// The layout number only names the picture. What the dialog shows follows from which of the
// prompt, the policy message and the user message are present: layout 2 has the user message
// alone, layout 5 has all three.
TEST(AuthScreenTest, TheResultDialogInItsLayouts) {
    if (!screen::ready()) GTEST_SKIP() << screen::why_not();
    // The user message comes from the installation's AuthMsg.txt.
    const std::string dir = "/tmp/qxenc-screen-" + std::to_string(getpid());
    // The directory has to exist first, because an ofstream does not create missing directories.
    // The process id in its name keeps runs at the same time apart.
    std::filesystem::create_directories(dir);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the first dialog opens. A tab separates the key from its text.
    std::ofstream(dir + "/AuthMsg.txt") << "MKSC_AUTHENTICATION_FAILED\tCall the help desk on 555.\n";
    struct Case {
        int layout;
        const char *prompt, *policy;
        bool user;
    } cases[] = {{0, "Welcome, alice.", "", false},
                 {1, "", "Policy: keep the screen locked.", false},
                 {2, "", "", true},
                 {3, "Welcome, alice.", "Policy: keep the screen locked.", false},
                 {4, "", "Policy: keep the screen locked.", true},
                 {5, "Welcome, alice.", "Policy: keep the screen locked.", true},
                 {6, "Welcome, alice.", "", true}};
    for (const Case& c : cases) {
        screen::check_dialog("auth_result" + std::to_string(c.layout), [&] {
            SiteCredentials e;
            e.prompt = c.prompt;
            e.policy_message = c.policy;
            qxenc_result_dialog(0, e, false, dir, c.user);
        });
    }
    std::filesystem::remove_all(dir);
}

TEST(AuthScreenTest, TheEntrustDialogs) {
    if (!screen::ready()) GTEST_SKIP() << screen::why_not();
    screen::check_dialog("entelligence", [] {
        bool use = true, cert = true;
        qxenc_entelligence_dialog(0, "You can change the selection also from 'Certificates' menu.", &use, &cert);
    });
    // The path names a file that does not exist, so the picture does not depend on an Entrust
    // setup of the machine.
    screen::check_dialog("entrust_ini", [] { qxenc_configure_entrust_ini(0, "/nonexistent/entrust.ini"); });
}

// The certificate viewer on both tabs, with fixed certificates.
TEST(AuthScreenTest, TheCertificateViewerOnBothTabs) {
    if (!screen::ready()) GTEST_SKIP() << screen::why_not();
    // A file that cannot be opened gives an empty vector and no error, which is why both results
    // are checked for being empty before use.
    auto read = [](const char* name) {
        std::ifstream f(std::string(QX_UI_GOLDEN_DIR) + "/../../data/pki/" + name, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    };
    const std::vector<uint8_t> leaf = read("cert_ca_leaf.der");
    const std::vector<uint8_t> ca = read("cert_ca.der");
    ASSERT_FALSE(leaf.empty());
    ASSERT_FALSE(ca.empty());
    std::atomic<HWND> dlg{0};
    // The dialog call returns only when the dialog ends, so it runs on a thread of its own while
    // the test works on the window. The observer is registered before the dialog opens, so the
    // opening event cannot be missed, and it passes the handle over through the atomic.
    std::thread t([&] {
        qx_thread_set_desktop(QX_DESKTOP_DEFAULT);
        int observer = qx_ui_observe([&](const QxUiEvent& e) {
            if (e.change == QxUiChange::dialog_open) dlg = e.hwnd;
        });
        qxenc_certificate_dialog(0, leaf, ca);
        qx_ui_unobserve(observer);
    });
    ASSERT_TRUE(screen::until([&] { return dlg.load() != 0; }));
    EXPECT_TRUE(screen::looks_like(dlg, "cert_user_tab"));
    qx_item_set_sel(GetDlgItem(dlg, QXENC_CERT_TABS), 1);
    // Besides the selection set above, the dialog is sent the notification with the tab control's
    // id and handle. It is posted, so the dialog's own thread handles it some time later.
    PostMessage(dlg, WM_NOTIFY, QXENC_CERT_TABS, static_cast<LPARAM>(GetDlgItem(dlg, QXENC_CERT_TABS)));
    // Text in the DN field is the sign that the posted notification has been handled; a picture
    // taken earlier could still show the first tab.
    EXPECT_TRUE(screen::until([&] { return qx_dlg_item_text(dlg, QXENC_CERT_DN) != ""; }));
    // The condition is never true, so this waits out its full limit of 300, and the result is
    // ignored on purpose.
    screen::until([] { return false; }, 300);  // the second tab drawn
    EXPECT_TRUE(screen::shown_as_modelled(dlg));
    EXPECT_TRUE(screen::looks_like(dlg, "cert_ca_tab"));
    // Ending the dialog lets the call on the thread return, so that the observer is removed and
    // the join can finish.
    EndDialog(dlg, IDOK);
    t.join();
}

TEST(AuthScreenTest, TheProfileDialogs) {
    if (!screen::ready()) GTEST_SKIP() << screen::why_not();
    for (bool create : {true, false}) {
        // Both runs use the same dialog function; create picks the form as well as the name of its
        // picture. The form is new in each run, so nothing from the first reaches the second.
        screen::check_dialog(create ? "profile_create" : "profile_recover", [create] {
            QxencProfileForm form;
            qxenc_profile_dialog(0, create, &form);
        });
    }
    screen::check_dialog("import_p12", [] { qxenc_import_command(0); });
    screen::check_dialog("save_as", [] { qxenc_save_as_dialog(0, nullptr, "/home/alice/alice.epf"); });
}

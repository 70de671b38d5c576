#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "platform/ui/dialog.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "qxuserc/client/qxuserc_entrust.h"
#include "tests/platform/entrust/pki_fixture.h"
#include "win32/QXenc/qxenc_cert.h"
#include "win32/QXenc/qxenc_auth.h"
#include "win32/QXenc/qxenc_authdlg.h"

TEST(AuthDialogModel, ModesByClassCertificateAndHybrid) {
    struct Case {
        const char* name;
        int type;
        bool cert, hybrid, user;
        int mode;
    } cases[] = {
        {"IKE first prompt, hybrid", 16, false, true, false, 0},
        {"IKE first prompt", 16, false, false, false, 1},
        {"IKE first prompt, certificate", 16, true, false, false, 2},
        {"set password, certificate", 14, true, false, false, 2},
        {"exchange without a user", 3, false, false, false, 3},
        {"challenge without a user", 10, true, false, false, 3},
        {"exchange with a user", 3, false, false, true, 4},
        {"IKE prompt during the exchange", 24, true, true, false, 4},
        {"set password", 14, false, false, false, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qxenc_auth_mode(c.type, c.cert, c.hybrid, c.user), c.mode);
    }
    EXPECT_EQ(qxenc_auth_class(5), -1);
}

TEST(AuthDialogModel, OkAndViewCertificateRules) {
    struct Case {
        int mode;
        const char *user, *password;
        bool type_now;
        const char* combo;
        bool chosen;
        bool ok;
    } cases[] = {
        {0, "u", "", false, "", false, true},  {0, "u", "", true, "", false, false}, {0, "", "p", true, "", false, false},
        {3, "u", "p", true, "", false, true},  {1, "u", "", true, "", false, false},  {1, "u", "p", false, "", false, true},
        {7, "", "p", true, "", false, false},  {2, "", "p", true, "a.epf", false, true}, {2, "", "p", true, "", true, true},
        {2, "", "p", true, "", false, false},  {2, "", "", true, "a.epf", false, false}, {4, "", "p", true, "", false, true},
        {4, "u", "", true, "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " '" << c.user << "' '" << c.password << "' " << c.combo);
        EXPECT_EQ(qxenc_auth_ok_enabled(c.mode, c.user, c.password, c.type_now, c.combo, c.chosen), c.ok);
    }
    EXPECT_TRUE(qxenc_auth_view_cert_enabled(true, "", "", false));
    EXPECT_TRUE(qxenc_auth_view_cert_enabled(false, "p", "a.epf", false));
    EXPECT_FALSE(qxenc_auth_view_cert_enabled(false, "p", "", false));
    EXPECT_FALSE(qxenc_auth_view_cert_enabled(false, "", "a.epf", true));
    // Validation: the user name first, then the password unless a login holds.
    EXPECT_EQ(qxenc_auth_validate(1, "", "p", true, false), QXENC_AUTH_USER);
    EXPECT_EQ(qxenc_auth_validate(1, "u", "", true, false), QXENC_AUTH_PASSWORD);
    EXPECT_EQ(qxenc_auth_validate(1, "u", "", true, true), 0);
    EXPECT_EQ(qxenc_auth_validate(0, "u", "", false, false), 0);
    EXPECT_EQ(qxenc_auth_validate(3, "u", "", true, false), QXENC_AUTH_PASSWORD);
    EXPECT_EQ(qxenc_auth_validate(4, "", "p", true, false), 0);
    EXPECT_EQ(qxenc_auth_validate(2, "", "", true, false), 0);
}

namespace {

struct Shown {
    std::map<int, bool> visible, enabled;
};

// Input is posted to the dialog: lets it handle what came so far, as its
// loop would between two key strokes.
void settle() {
    MSG m;
    while (PeekMessage(&m, 1)) DispatchMessage(&m);
}

Shown controls_of(HWND d) {
    Shown s;
    for (int bit = 0; bit < 32; ++bit) {
        int ids[2];
        qxenc_auth_bit_controls(bit, &ids[0], &ids[1]);
        for (int id : ids) {
            if (!id) continue;
            s.visible[id] = IsWindowVisible(GetDlgItem(d, id)) != 0;
            s.enabled[id] = IsWindowEnabled(GetDlgItem(d, id)) != 0;
        }
    }
    return s;
}

class AuthDialogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(kvEntLockCreate(), 0); }
    void TearDown() override { kvEntDestroylock(); }
    QxencAuthDialogParams params;
};

}  // namespace

// Each mode shows and enables the controls of its words; the extras of the
// mode (checked buttons, the read-only user name, the password's state)
// come on top.
TEST_F(AuthDialogTest, ModesShowAndEnableTheirControls) {
    struct Case {
        int type;
        bool cert, hybrid;
        const char* user;
        int mode;
    } cases[] = {{16, false, true, "", 0}, {16, false, false, "", 1}, {16, true, false, "", 2},
                 {3, false, false, "", 3},  {3, false, false, "al", 4}, {14, false, false, "", 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        params.use_cert = c.cert;
        params.type_now = false;
        SiteCredentials e;
        e.site = "acme";
        e.user = c.user;
        e.hybrid = c.hybrid;
        QxScriptedUser user;
        Shown shown;
        bool now_checked = false, user_read_only = false, password_enabled = false, site_bold = false;
        user.on_dialog(QXENC_IDD_AUTH, [&](HWND d) {
            shown = controls_of(d);
            now_checked = IsDlgButtonChecked(d, QXENC_AUTH_NOW) != 0;
            user_read_only = (qx_control_style(GetDlgItem(d, QXENC_AUTH_USER)) & QX_ES_READONLY) != 0;
            password_enabled = IsWindowEnabled(GetDlgItem(d, QXENC_AUTH_PASSWORD)) != 0;
            site_bold = (qx_control_style(GetDlgItem(d, QXENC_AUTH_SITE)) & QX_SS_BOLD) != 0;
            EXPECT_EQ(qx_dlg_item_text(d, QXENC_AUTH_SITE), "acme");
            QxScriptedUser::click(d, IDCANCEL);
        });
        EXPECT_EQ(qxenc_auth_dialog(0, e, c.type, false, params), IDCANCEL);
        const QxencAuthMasks m = qxenc_auth_masks(c.mode);
        for (int bit = 0; bit < 32; ++bit) {
            int ids[2];
            qxenc_auth_bit_controls(bit, &ids[0], &ids[1]);
            for (int id : ids) {
                if (!id || id == IDOK || id == QXENC_AUTH_PASSWORD || id == QXENC_AUTH_VIEW_CERT) continue;
                EXPECT_EQ(shown.visible[id], ((m.show >> bit) & 1) != 0) << "control " << id;
                EXPECT_EQ(shown.enabled[id], ((m.enable >> bit) & 1) != 0) << "control " << id;
            }
        }
        EXPECT_TRUE(site_bold);
        EXPECT_EQ(user_read_only, c.mode == 4);
        EXPECT_EQ(now_checked, c.mode == 1 || c.mode == 7);
        // Password: with type-now in modes 0 and 3 (off here), else enabled.
        EXPECT_EQ(password_enabled, c.mode != 0 && c.mode != 3);
        EXPECT_FALSE(shown.enabled[IDOK]);  // nothing typed yet
    }
}

// Typed input reaches the entry on OK; Cancel leaves it as it was; OK is
// enabled only once the rule holds.
TEST_F(AuthDialogTest, TypedInputAndTheOkButton) {
    SiteCredentials e;
    e.site = "acme";
    e.password = "old";
    QxScriptedUser user;
    bool ok_before = true, ok_after = false;
    user.on_dialog(QXENC_IDD_AUTH, [&](HWND d) {
        EXPECT_EQ(qx_dlg_item_text(d, QXENC_AUTH_PASSWORD), "old");
        QxScriptedUser::type(d, QXENC_AUTH_PASSWORD, "");
        QxScriptedUser::type(d, QXENC_AUTH_USER, "alice");
        settle();
        ok_before = IsWindowEnabled(GetDlgItem(d, IDOK)) != 0;
        QxScriptedUser::type(d, QXENC_AUTH_PASSWORD, "s3cret");
        settle();
        ok_after = IsWindowEnabled(GetDlgItem(d, IDOK)) != 0;
        QxScriptedUser::click(d, IDOK);
    });
    params.type_now = true;
    EXPECT_EQ(qxenc_auth_dialog(0, e, 16, false, params), IDOK);
    EXPECT_FALSE(ok_before);
    EXPECT_TRUE(ok_after);
    EXPECT_EQ(e.user, "alice");
    EXPECT_EQ(e.password, "s3cret");
    EXPECT_FALSE(e.use_certificate);

    // A challenge's dialog starts with an empty password.
    user.on_dialog(QXENC_IDD_AUTH, [&](HWND d) {
        EXPECT_EQ(qx_dlg_item_text(d, QXENC_AUTH_PASSWORD), "");
        EXPECT_EQ(qx_dlg_item_text(d, QXENC_AUTH_USER), "alice");
        QxScriptedUser::click(d, IDCANCEL);
    });
    EXPECT_EQ(qxenc_auth_dialog(0, e, 10, false, params), IDCANCEL);
    EXPECT_EQ(e.password, "s3cret");
}

// The radio pair: enter-later empties and disables the password, and the
// choice goes back to the option.
TEST_F(AuthDialogTest, TypeNowAndEnterLater) {
    SiteCredentials e;
    e.site = "acme";
    e.hybrid = true;
    params.type_now = true;
    QxScriptedUser user;
    user.on_dialog(QXENC_IDD_AUTH, [&](HWND d) {
        QxScriptedUser::type(d, QXENC_AUTH_USER, "bob");
        QxScriptedUser::type(d, QXENC_AUTH_PASSWORD, "pw");
        QxScriptedUser::click(d, QXENC_AUTH_LATER);
        settle();
        EXPECT_EQ(qx_dlg_item_text(d, QXENC_AUTH_PASSWORD), "");
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, QXENC_AUTH_PASSWORD)));
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(d, IDOK)));
        QxScriptedUser::click(d, IDOK);
    });
    EXPECT_EQ(qxenc_auth_dialog(0, e, 16, false, params), IDOK);
    EXPECT_TRUE(params.store_type_now);
    EXPECT_FALSE(params.type_now);
    EXPECT_EQ(e.password, "");
}

// A cancelled Browse leaves the selected profile as it was.
TEST_F(AuthDialogTest, CancelledBrowseKeepsTheSelection) {
    SiteCredentials e;
    e.site = "acme";
    params.use_cert = true;
    QxScriptedUser user;
    user.answer_file("/home/alice/first.epf");
    user.answer_file(nullptr);
    std::string after_first, after_cancel;
    user.on_dialog(QXENC_IDD_AUTH, [&](HWND d) {
        QxScriptedUser::click(d, QXENC_AUTH_BROWSE);
        settle();
        after_first = qx_dlg_item_text(d, QXENC_AUTH_PROFILE);
        QxScriptedUser::click(d, QXENC_AUTH_BROWSE);
        settle();
        after_cancel = qx_dlg_item_text(d, QXENC_AUTH_PROFILE);
        QxScriptedUser::click(d, IDCANCEL);
    });
    EXPECT_EQ(qxenc_auth_dialog(0, e, 16, false, params), IDCANCEL);
    EXPECT_EQ(after_first, "first.epf");
    EXPECT_EQ(after_cancel, "first.epf");
    EXPECT_EQ(params.certfile, "/home/alice/first.epf");
    EXPECT_EQ(user.pending(), 0u);
}

// View Certificate logs in to the selected profile with the typed password
// and shows its user and CA certificates; a wrong password shows why and
// no viewer.
TEST_F(AuthDialogTest, ViewCertificateShowsTheProfilesCertificates) {
    entpki::Pki& pki = entpki::Pki::get();
    ASSERT_TRUE(pki.ok());
    params.use_cert = true;
    params.entrust_ini = pki.ini();
    params.certfile = pki.path("valid.p12");
    struct Case {
        const char* password;
        bool viewer;
    } cases[] = {{"wrong-one", false}, {entpki::kPassword, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        SiteCredentials e;
        e.site = "acme";
        QxScriptedUser user;
        std::string dn, ca_dn;
        bool viewer = false;
        if (!c.viewer) {
            user.answer_box("Could not login to profile", IDOK);
        } else {
            user.on_dialog(QXENC_IDD_CERTIFICATE, [&](HWND d) {
                viewer = true;
                dn = qx_dlg_item_text(d, QXENC_CERT_DN);
                QxScriptedUser::select(d, QXENC_CERT_TABS, 1);
                settle();
                ca_dn = qx_dlg_item_text(d, QXENC_CERT_DN);
                QxScriptedUser::click(d, IDOK);
            });
        }
        user.on_dialog(QXENC_IDD_AUTH, [&](HWND d) {
            EXPECT_EQ(qx_dlg_item_text(d, QXENC_AUTH_PROFILE), "valid.p12");
            QxScriptedUser::type(d, QXENC_AUTH_PASSWORD, c.password);
            settle();
            QxScriptedUser::click(d, QXENC_AUTH_VIEW_CERT);
            settle();
            QxScriptedUser::click(d, IDCANCEL);
        });
        EXPECT_EQ(qxenc_auth_dialog(0, e, 16, false, params), IDCANCEL);
        EXPECT_EQ(viewer, c.viewer);
        if (c.viewer) {
            EXPECT_NE(dn.find("CN = "), std::string::npos) << dn;
            EXPECT_NE(dn, ca_dn);
        }
        EXPECT_EQ(user.pending(), 0u);
    }
}

// The installation's logo.bmp becomes the logo picture; a file that is no
// bitmap, or none, leaves the picture alone.
TEST_F(AuthDialogTest, TheInstallationsLogo) {
    const std::string path = "/tmp/qxenc-logo-" + std::to_string(getpid()) + ".bmp";
    struct Case {
        const char* name;
        std::string bytes;  // empty: no file
        bool shown;
    } cases[] = {
        {"a bitmap", std::string("BM") + std::string(60, '\0'), true},
        {"no bitmap", "GIF89a" + std::string(20, 'x'), false},
        {"cut short", "BM", false},
        {"no file", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(path.c_str());
        if (!c.bytes.empty()) std::ofstream(path, std::ios::binary) << c.bytes;
        params.logo_path = path;
        SiteCredentials e;
        int image = -1;
        QxScriptedUser user;
        user.on_dialog(QXENC_IDD_AUTH, [&](HWND d) {
            image = qx_bitmap(GetDlgItem(d, QXENC_AUTH_LOGO));
            QxScriptedUser::click(d, IDCANCEL);
        });
        qxenc_auth_dialog(0, e, 3, false, params);
        EXPECT_EQ(image == QXENC_AUTH_LOGO_IMAGE, c.shown);
    }
    std::remove(path.c_str());
}

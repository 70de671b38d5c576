// PKCS#12 import into a profile through the kit, and profile creation and
// recovery through the toolkit, on openssl-made files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "lib/qxcrypto/qxkey/qxobjkey.h"
#include "platform/registry/registry.h"
#include "platform/ui/dialog.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "platform/win/osinfo.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_entrust.h"
#include "qxuserc/client/qxuserc_report.h"
#include "qxuserc/client/qxuserc_scramble.h"
#include "tests/platform/entrust/pki_fixture.h"
#include "win32/QXenc/qxenc_certdlg.h"
#include "win32/QXenc/qxenc_certimport.h"
#include "win32/QXenc/qxenc_profile.h"
#include "win32/QXenc/qxenc_services.h"

namespace fs = std::filesystem;

namespace {

void settle() {
    MSG m;
    while (PeekMessage(&m, 1)) DispatchMessage(&m);
}

int scramble(const uint8_t v[6], uint8_t* buf, size_t n, int direction) { return secret_scramble(v, buf, n, direction); }

// A site database, a system directory holding the kit, and the shared
// certificates of the toolkit's tests.
class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (entpki::run("command -v openssl").empty()) GTEST_SKIP() << "the openssl program is not installed";
        ASSERT_TRUE(pki().ok());
        char tmpl[] = "/tmp/qxprofile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ + "/qx/database");
        fs::create_directories(dir_ + "/reg");
        fs::create_directories(dir_ + "/root/windows/system32");
        setenv("QXDIR", (dir_ + "/qx").c_str(), 1);
        qx_registry_set_dir((dir_ + "/reg").c_str());
        qx_os_set_system_root((dir_ + "/root").c_str());
        qxuserc_set_secret_scrambler(scramble);
        std::ofstream(dir_ + "/qx/database/userc.C") << "(database\n\t:gws ()\n\t:managers ()\n\t:policy_servers ()\n)\n";
        ASSERT_EQ(qxuserc_db_open(), 0);
        ASSERT_EQ(kvEntLockCreate(), 0);
        fs::copy_file(QX_ENTPM10, qxenc_entrust_utility_path());
        ASSERT_EQ(LoadEntrustUtility(), 1);
        qx_ui_box_log_clear();
    }
    void TearDown() override {
        qxenc_profile_join();
        qxenc_free_entrust_utility();
        kvEntDestroylock();
        if (qxuserc_db_is_open()) qxuserc_db_close();
        qxuserc_set_secret_scrambler(nullptr);
        qx_registry_set_dir(nullptr);
        unsetenv("QXDIR");
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    static entpki::Pki& pki() { return entpki::Pki::get(); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // An export as openssl makes it with the ciphers the reader knows.
    std::string export_p12(const std::string& name, const std::string& pass, bool with_ca = true) {
        const std::string out = path(name);
        entpki::run("openssl pkcs12 -export -inkey " + pki().path("user.key") + " -in " + pki().path("valid.pem") +
                    (with_ca ? " -certfile " + pki().path("a/ca.pem") : "") +
                    " -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1 -passout pass:" + pass + " -out " +
                    out + " 2>/dev/null");
        return out;
    }
    static std::vector<std::string> boxes() {
        std::vector<std::string> texts;
        for (const QxBoxRecord& r : qx_ui_box_log()) texts.push_back(r.text);
        return texts;
    }
    // The profile opens with kvEntLogin and holds the user's certificate.
    static void expect_opens(const std::string& profile, const char* password) {
        kvEntCntx* ctx = nullptr;
        char msg[256] = "";
        const int st = kvEntLogin(profile.c_str(), password, pki().ini().c_str(), &ctx, msg, sizeof msg);
        EXPECT_GE(st, 0) << msg;
        char name[512] = "";
        if (st >= 0) {
            EXPECT_EQ(kvEntGetUserName(ctx, name, sizeof name), 0);
        }
        EXPECT_NE(std::string(name).find("Alice Valid"), std::string::npos) << name;
        kvEntReleaseContext(&ctx);
    }
    std::string dir_;
};

}  // namespace

TEST(ProfileName, ProposedFromTheImportFile) {
    struct Case {
        const char* file;
        const char* proposed;
    } cases[] = {
        {"/home/al/alice.p12", "/home/al/alice.epf"},
        {"/home/al/alice.backup.p12", "/home/al/alice.epf"},
        {"/home/a.b/alice.pfx", "/home/a.b/alice.epf"},  // a dot in a folder is not the name's
        {"alice", "alice.epf"},
    };
    for (const Case& c : cases) EXPECT_EQ(qxenc_proposed_profile_name(c.file), c.proposed) << c.file;
}

// Good, wrong password, unreadable and damaged files: only a good one gives
// key material; the others say why and keep nothing.
TEST_F(ProfileTest, TheReaderOnExports) {
    const std::string good = export_p12("good.p12", "Imp0rt-pw");
    const std::string noca = export_p12("noca.p12", "Imp0rt-pw", false);
    // OpenSSL 3's own defaults (AES with PBKDF2, a SHA-256 MAC) read as
    // the legacy ciphers do.
    const std::string modern = path("modern.p12");
    entpki::run("openssl pkcs12 -export -inkey " + pki().path("user.key") + " -in " + pki().path("valid.pem") +
                " -certfile " + pki().path("a/ca.pem") + " -passout pass:Imp0rt-pw -out " + modern + " 2>/dev/null");
    struct Case {
        std::string file;
        const char* password;
        bool kept;
        const char* says;
    } cases[] = {
        {good, "Imp0rt-pw", true, ""},
        {good, "wrong", false, "Warning: "},
        {path("missing.p12"), "Imp0rt-pw", false, "Error Reading File or File Not Found."},
        {dir_, "Imp0rt-pw", false, "Error Reading File or File Not Found."},
        {pki().path("empty.p12"), entpki::kPassword, false, "Error Reading File or File Not Found."},
        {pki().path("truncated.p12"), entpki::kPassword, false, "Warning: "},
        {pki().path("text.p12"), entpki::kPassword, false, "Warning: "},
        {noca, "Imp0rt-pw", false, "Warning: "},
        {modern, "Imp0rt-pw", true, ""},
        {modern, "Imp0rt-Pw", false, "Warning: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " " + c.password);
        QxencImported got;
        std::string message;
        const int r = qxenc_read_pkcs12(c.file, c.password, &got, &message);
        EXPECT_EQ(r == 0 || r == -3, c.kept) << r;
        EXPECT_EQ(!got.key.empty() && !got.cert.empty(), c.kept);
        if (!c.kept) {
            EXPECT_TRUE(got.key.empty() && got.cert.empty() && got.ca.empty());
        }
        EXPECT_EQ(message.rfind(c.says, 0), 0u) << message;
        if (c.kept) {
            EXPECT_FALSE(got.ca.empty());
        }
    }
}

// The whole command: a wrong password asks again, the good one leads to
// Save As with the proposed name, and the saved profile is one kvEntLogin
// opens with the new password.
TEST_F(ProfileTest, ImportSavesAProfileTheToolkitOpens) {
    const std::string file = export_p12("alice.home.p12", "Imp0rt-pw");
    const std::string profile = path("alice.epf");
    QxScriptedUser user;
    std::string proposed;
    user.on_dialog(QXENC_IDD_IMPORT, [&](HWND d) {
        QxScriptedUser::type(d, QXENC_IMPORT_FILE, file);
        QxScriptedUser::type(d, QXENC_IMPORT_PASSWORD, "wrong");
        QxScriptedUser::click(d, IDOK);
    });
    user.answer_box("Warning: ", IDOK);
    user.on_dialog(QXENC_IDD_IMPORT, [&](HWND d) {
        QxScriptedUser::type(d, QXENC_IMPORT_PASSWORD, "Imp0rt-pw");
        QxScriptedUser::click(d, IDOK);
    });
    user.answer_box("Verification does not match password", IDOK);
    user.answer_box("Certificate was successfully imported.", IDOK);
    user.on_dialog(QXENC_IDD_SAVE_AS, [&](HWND d) {
        proposed = qx_dlg_item_text(d, QXENC_SAVE_FILE);
        QxScriptedUser::type(d, QXENC_SAVE_PASSWORD, "New-pw-1");
        QxScriptedUser::type(d, QXENC_SAVE_VERIFY, "New-pw-2");
        QxScriptedUser::click(d, IDOK);
        settle();  // refused: the form stays
        QxScriptedUser::type(d, QXENC_SAVE_VERIFY, "New-pw-1");
        QxScriptedUser::click(d, IDOK);
    });
    EXPECT_EQ(qxenc_cert_command(0, QXENC_ID_IMPORT), 1);
    EXPECT_EQ(proposed, path("alice.epf"));
    expect_opens(profile, "New-pw-1");
    struct stat st {};
    ASSERT_EQ(stat(profile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "a profile holds a private key";
    EXPECT_EQ(user.pending(), 0u);
}

namespace {

struct Typed {
    const char* password;
    const char* verify;
    const char* reference;
    const char* authorization;
};

void fill(HWND d, const Typed& t) {
    QxScriptedUser::type(d, QXENC_PROFILE_PASSWORD, t.password);
    QxScriptedUser::type(d, QXENC_PROFILE_VERIFY, t.verify);
    QxScriptedUser::type(d, QXENC_PROFILE_REFERENCE, t.reference);
    QxScriptedUser::type(d, QXENC_PROFILE_AUTHORIZATION, t.authorization);
}

const Typed kGood{"Pr0file-pw", "Pr0file-pw", "1234", "AUTH-CODE-1"};

}  // namespace

// The form's refusals keep it open; a file is chosen with Browse (the
// name field is read-only then); the made profile becomes option certfile
// and opens with its password.
TEST_F(ProfileTest, CreateThroughTheFormMakesAProfile) {
    qxuserc_db_set_entrust_inifile(pki().ini().c_str());
    const std::string profile = path("made.epf");
    QxScriptedUser user;
    std::string title, group;
    bool typed_into_file = true;
    user.answer_box("None of the fields may be empty", IDOK);
    user.answer_box("Verification does not match password", IDOK);
    user.answer_file(profile.c_str());
    user.answer_box("Profile created successfully", IDOK);
    user.on_dialog(QXENC_IDD_PROFILE, [&](HWND d) {
        title = qx_window_text(d);
        group = qx_dlg_item_text(d, QXENC_PROFILE_GROUP);
        typed_into_file = QxScriptedUser::type(d, QXENC_PROFILE_FILE, "typed.epf") != 0;
        fill(d, kGood);
        QxScriptedUser::click(d, IDOK);  // no file yet
        settle();
        QxScriptedUser::click(d, QXENC_PROFILE_BROWSE);
        settle();
        QxScriptedUser::type(d, QXENC_PROFILE_VERIFY, "other");
        QxScriptedUser::click(d, IDOK);
        settle();
        QxScriptedUser::type(d, QXENC_PROFILE_VERIFY, kGood.verify);
        QxScriptedUser::click(d, IDOK);
    });
    EXPECT_EQ(qxenc_profile_run(0, true), 1);
    EXPECT_EQ(title, "Create User");
    EXPECT_EQ(group, "Save Profile as:");
    EXPECT_FALSE(typed_into_file);
    EXPECT_EQ(user.pending(), 0u);
    EXPECT_EQ(qxuserc_db_get_certfile(), profile);
    EXPECT_EQ(qxuserc_status_depth(), 0);
    expect_opens(profile, kGood.password);
}

// A token's name is typed; ".tkn" is added unless the name has it in any
// case; switching the choice empties the name.
TEST_F(ProfileTest, TokenNamesGetTheirSuffix) {
    qxuserc_db_set_entrust_inifile(pki().ini().c_str());
    struct Case {
        std::string typed, stored;
    } cases[] = {{path("reader"), path("reader.tkn")}, {path("card.TKN"), path("card.TKN")}};
    std::ofstream(path("first.epf")) << "chosen before the switch";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        QxScriptedUser user;
        std::string after_switch = "?";
        bool browse_enabled = true;
        user.answer_box("Profile restored successfully", IDOK);
        user.answer_file(path("first.epf").c_str());
        user.on_dialog(QXENC_IDD_PROFILE, [&](HWND d) {
            QxScriptedUser::click(d, QXENC_PROFILE_BROWSE);
            settle();
            QxScriptedUser::click(d, QXENC_PROFILE_TO_TOKEN);
            settle();
            after_switch = qx_dlg_item_text(d, QXENC_PROFILE_FILE);
            browse_enabled = IsWindowEnabled(GetDlgItem(d, QXENC_PROFILE_BROWSE)) != 0;
            QxScriptedUser::type(d, QXENC_PROFILE_FILE, c.typed);
            fill(d, kGood);
            QxScriptedUser::click(d, IDOK);
        });
        EXPECT_EQ(qxenc_profile_run(0, false), 1);
        EXPECT_EQ(after_switch, "");
        EXPECT_FALSE(browse_enabled);
        EXPECT_EQ(qxuserc_db_get_certfile(), c.stored);
        EXPECT_TRUE(fs::exists(c.stored));
        EXPECT_EQ(user.pending(), 0u);
    }
}

namespace {

// A toolkit whose recovery fails after it began writing the file.
int g_calls = 0;
int half_written(const char* reference, const char*, const char*, const char*, const char* profile, int, char* msg,
                 int size) {
    ++g_calls;
    if (!reference) return -8689;
    std::ofstream(profile) << "half a profile";
    std::snprintf(msg, static_cast<size_t>(size), "%s", "Invalid authorization code");
    return -1690;
}
int needs_nothing(const char*, const char*, const char*, const char*, const char*, int, char*, int) {
    ++g_calls;
    return 0;
}

}  // namespace

// A failed recovery shows the toolkit's text and the form again; a file it
// newly left is removed, one that was there before is kept.
TEST_F(ProfileTest, FailedRecoveryLeavesNoNewFile) {
    qxuserc_db_set_entrust_inifile(pki().ini().c_str());
    qxenc_profile_set_operation(half_written);
    const std::string fresh = path("fresh.tkn"), old = path("old.tkn");
    std::ofstream(old) << "the user's profile";
    for (const std::string& name : {fresh, old}) {
        SCOPED_TRACE(name);
        const bool existed = fs::exists(name);
        QxScriptedUser user;
        int forms = 0;
        user.answer_box("Invalid authorization code", IDOK);
        for (int i = 0; i < 2; ++i)
            user.on_dialog(QXENC_IDD_PROFILE, [&, i](HWND d) {
                ++forms;
                if (i == 1) {
                    QxScriptedUser::click(d, IDCANCEL);
                    return;
                }
                QxScriptedUser::click(d, QXENC_PROFILE_TO_TOKEN);
                settle();
                QxScriptedUser::type(d, QXENC_PROFILE_FILE, name);
                fill(d, kGood);
                QxScriptedUser::click(d, IDOK);
            });
        EXPECT_EQ(qxenc_profile_run(0, false), 0);
        EXPECT_EQ(forms, 2);
        EXPECT_EQ(fs::exists(name), existed);
        EXPECT_EQ(user.pending(), 0u);
    }
    EXPECT_EQ(qxuserc_db_get_certfile(), "");
    qxenc_profile_set_operation(nullptr);
}

// Only the toolkit's -8689 opens the form; without entrust.ini nothing is
// asked of the toolkit at all.
TEST_F(ProfileTest, TheFirstCallDecidesWhetherToAsk) {
    qxuserc_db_set_entrust_inifile(path("none.ini").c_str());
    g_calls = 0;
    qxenc_profile_set_operation(needs_nothing);
    {
        QxScriptedUser user;
        user.answer_box("Could not find entrust.ini file.", IDOK);
        EXPECT_EQ(qxenc_profile_run(0, true), 0);
        EXPECT_EQ(user.pending(), 0u);
        EXPECT_EQ(g_calls, 0);
    }
    qxuserc_db_set_entrust_inifile(pki().ini().c_str());
    EXPECT_EQ(qxenc_profile_run(0, true), 0);  // no form: a dialog would hang here
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(qxuserc_status_depth(), 0);
    qxenc_profile_set_operation(nullptr);
}

// A toolkit that asks for the form and then refuses what it was given.
static int refuses(const char* reference, const char*, const char*, const char*, const char*, int, char* msg, int size) {
    if (!reference) return -8689;
    std::snprintf(msg, static_cast<size_t>(size), "%s", "Reference number unknown");
    return -1;
}

// Waiting for the worker, as exit does, cancels what it shows instead of
// waiting on the user: the form, its file dialog, or the toolkit's message
// and the form it brings back. Nothing is saved; the next command starts.
TEST_F(ProfileTest, JoinCancelsWhatTheWorkerShows) {
    qxuserc_db_set_entrust_inifile(pki().ini().c_str());
    qxenc_profile_set_operation(refuses);
    const auto open_of_class = [](const char* cls) {
        return [cls] {
            for (HWND w : qx_windows(qx_thread_desktop(), false))
                if (qx_window_class(w) == cls && IsWindowVisible(w)) return true;
            return false;
        };
    };
    const struct {
        const char* what;
        std::function<void(HWND)> on_form;  // what the user does first
        std::function<bool()> shown;        // what is then left open
    } rows[] = {
        {"the form open", nullptr, open_of_class("#32770")},
        {"the toolkit's message open",
         [&](HWND d) {
             QxScriptedUser::click(d, QXENC_PROFILE_TO_TOKEN);
             settle();
             QxScriptedUser::type(d, QXENC_PROFILE_FILE, path("new.tkn"));
             fill(d, kGood);
             QxScriptedUser::click(d, IDOK);
         },
         open_of_class("#32770box")},
        {"the form's file dialog open", [](HWND d) { QxScriptedUser::click(d, QXENC_PROFILE_BROWSE); },
         open_of_class("#32770file")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        QxScriptedUser user;
        if (row.on_form) user.on_dialog(QXENC_IDD_PROFILE, row.on_form);
        EXPECT_EQ(qxenc_cert_command(0, QXENC_ID_CREATE_PROFILE), 1);
        ASSERT_TRUE(QxScriptedUser::wait_for(row.shown, 10000));
        auto joined = std::async(std::launch::async, [] { qxenc_profile_join(); });
        ASSERT_EQ(joined.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_FALSE(row.shown());
        EXPECT_FALSE(QxScriptedUser::wait_dialog(QXENC_IDD_PROFILE, 0));
        EXPECT_EQ(user.pending(), 0u);
        EXPECT_EQ(qxuserc_status_depth(), 0);
        EXPECT_EQ(qxuserc_db_get_certfile(), "");
    }
    EXPECT_EQ(qxenc_cert_command(0, QXENC_ID_CREATE_PROFILE), 1);
    ASSERT_TRUE(QxScriptedUser::wait_dialog(QXENC_IDD_PROFILE, 10000));
    qxenc_profile_join();
    qxenc_profile_set_operation(nullptr);
}

// The menu commands run the form on their own thread, one at a time.
TEST_F(ProfileTest, CreateAndRecoverRunOnTheWorkerThread) {
    qxuserc_db_set_entrust_inifile(pki().ini().c_str());
    for (UINT id : {QXENC_ID_CREATE_PROFILE, QXENC_ID_RECOVER_PROFILE}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(qxenc_cert_command(0, id), 1);
        const HWND d = QxScriptedUser::wait_dialog(QXENC_IDD_PROFILE, 10000);
        ASSERT_TRUE(d);
        EXPECT_EQ(qx_window_text(d), id == QXENC_ID_CREATE_PROFILE ? "Create User" : "Recover User");
        EXPECT_EQ(qxenc_cert_command(0, QXENC_ID_CREATE_PROFILE), 0);  // one form at a time
        QxScriptedUser::click(d, IDCANCEL);
        qxenc_profile_join();
        EXPECT_EQ(qxuserc_status_depth(), 0);
    }
}

// The utility of the installation starts, and on its own: nothing waits
// for it. Missing, or no installation known, the user is told.
TEST_F(ProfileTest, TheCertificateUtility) {
    const std::string qx = dir_ + "/qx";
    fs::create_directories(qx + "/bin/Entrust");
    {
        QxScriptedUser user;
        user.answer_box("Could not find Profile Maker Utility (etcertut.exe).", IDOK);
        EXPECT_EQ(qxenc_cert_command(0, QXENC_ID_CERT_UTILITY), 0);
        user.answer_box("installation directory", IDOK);
        EXPECT_EQ(qxenc_cert_utility(""), 0);
        EXPECT_EQ(user.pending(), 0u);
    }
    const std::string ran = dir_ + "/ran";
    {
        std::ofstream s(qx + "/bin/Entrust/etcertut");
        s << "#!/bin/sh\necho started > " << ran << "\n";
    }
    fs::permissions(qx + "/bin/Entrust/etcertut", fs::perms::owner_all);
    qx_ui_box_log_clear();
    EXPECT_EQ(qxenc_cert_command(0, QXENC_ID_CERT_UTILITY), 1);
    EXPECT_TRUE(QxScriptedUser::wait_for([&] { return fs::exists(ran); }, 10000));
    EXPECT_TRUE(qx_ui_box_log().empty());
}

// Before Save As: no kit, or material the kit refuses (a key and a
// certificate that do not belong together, damaged bytes), is told and
// nothing is saved; Cancel is -2.
TEST_F(ProfileTest, SaveAsRefusesWhatTheKitCannotUse) {
    const std::string good = export_p12("good.p12", "Imp0rt-pw");
    QxencImported material;
    std::string message;
    ASSERT_EQ(qxenc_read_pkcs12(good, "Imp0rt-pw", &material, &message), 0);
    struct Case {
        const char* what;
        std::vector<uint8_t> key, cert;
        const char* says;
    } cases[] = {
        {"the CA's certificate with the user's key", material.key, pki().der("a/ca"), "does not belong"},
        {"damaged key", std::vector<uint8_t>(material.key.begin(), material.key.begin() + 40), material.cert,
         "Error: The key material is not valid."},
        {"damaged certificate", material.key, std::vector<uint8_t>(material.cert.begin(), material.cert.end() - 9),
         "Error: The key material is not valid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QxencImported bad;
        bad.key = c.key;
        bad.cert = c.cert;
        QxScriptedUser user;
        user.answer_box(c.says, IDOK);
        EXPECT_EQ(qxenc_save_imported_profile(0, good, bad, pki().ini()), -1);
        EXPECT_EQ(user.pending(), 0u);
    }
    EXPECT_FALSE(fs::exists(path("good.epf")));
    {
        QxScriptedUser user;
        user.on_dialog(QXENC_IDD_SAVE_AS, [](HWND d) { QxScriptedUser::click(d, IDCANCEL); });
        EXPECT_EQ(qxenc_save_imported_profile(0, good, material, pki().ini()), -2);
    }
    qxenc_free_entrust_utility();
    QxScriptedUser user;
    user.answer_box("Error: entpm10.dll was not properly loaded", IDOK);
    EXPECT_EQ(qxenc_save_imported_profile(0, good, material, pki().ini()), -1);
    EXPECT_EQ(user.pending(), 0u);
}

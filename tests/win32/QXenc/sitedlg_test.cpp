// The site dialog against an engine stand-in that answers commands 1 and 2
// at once: the typing rules, the checks before a fetch, the engine's
// answers and warnings, and the unseen loop of the automatic modes.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxresolver.h"
#include "platform/ui/dialog.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "qxuserc/client/qxuserc_report.h"
#include "platform/win/token.h"
#include "qxuserc/client/qxuserc_entrust.h"
#include "tests/platform/entrust/pki_fixture.h"
#include "win32/QXenc/qxenc_auth.h"
#include "tests/win32/QXenc/qxenc_fixture.h"
#include "tests/win32/QXenc/site_engine.h"
#include "win32/QXenc/qxenc_authdlg.h"
#include "win32/QXenc/qxenc_doc.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_sitedlg.h"

using namespace qxenc_test;
using namespace site_engine;

namespace {

// Handles the messages waiting for the calling thread and returns when none is left. The login
// handlers call it between typing and the click on OK, so that the typed text is taken in before
// the prompt is read.
void pump() {
    MSG m;
    while (PeekMessage(&m, 1)) DispatchMessage(&m);
}

class SiteDialog : public TempInstall {
protected:
    void SetUp() override {
        TempInstall::SetUp();
        // Several tests expect warning boxes, and this switch is process-wide, so it is set here
        // whatever an earlier test left.
        qxenc_set_boxes_suppressed(false);
        g_sent.clear();
        g_replies.clear();
        qxenc_doc_set_exec(engine);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the resolver is pointed at it. Lookups of this name then need no network.
        std::ofstream(dir_ + "/hosts") << "192.0.2.30 mgmt.example\n";
        qx_resolver_set_hosts_file((dir_ + "/hosts").c_str());
        qx_resolver_flush_caches();
        database("", "\t\t:use_entelligence (false)\n", kAcme);
        qx_ui_box_log_clear();
    }
    void TearDown() override {
        // The hosts file lies in the directory of the base fixture, so the resolver lets go of it
        // before the base class cleans up.
        qx_resolver_set_hosts_file(nullptr);
        qxenc_doc_set_exec(nullptr);
        qxenc_doc_reset();
        TempInstall::TearDown();
    }
    static constexpr const char* kAcme =
        "\t\t: (acme\n\t\t\t:obj (\n\t\t\t\t:type (node)\n\t\t\t\t: (192.0.2.10)\n\t\t\t)\n\t\t\t:key (\n\t\t\t\t:keyid "
        "(0badc0de)\n\t\t\t)\n\t\t)";

    // Runs the dialog on its own thread while the test plays the user.
    struct Running {
        // The starting result of -100 matches no result the tests expect, so a dialog call that
        // never returned a value cannot pass for a real one.
        std::thread thread;
        std::atomic<intptr_t> result{-100};
        HWND dlg = 0;
        // A test that stopped early leaves no dialog waiting.
        ~Running() {
            // After end() the thread is already joined and there is nothing to do. A thread still
            // joinable here would end the whole program when its object is destroyed, so it has to
            // be joined on every path.
            if (!thread.joinable()) return;
            // The predicate returns false on purpose: wait_for then serves as a loop that keeps
            // cancelling whatever site dialog is open until its time is up, which also catches one
            // that opens late.
            QxScriptedUser::wait_for(
                [] {
                    if (HWND open = qxenc_open_site_dialog()) EndDialog(open, IDCANCEL);
                    return false;
                },
                200);
            thread.join();
        }
        // Blocks until the dialog has ended, so the click or answer that ends it must come first.
        // The join also makes sure that the result has been written when it is read.
        intptr_t end() {
            thread.join();
            return result;
        }
    };
    // Starts the dialog on its own thread. The thread keeps a reference to site, so a caller
    // declares site before the returned object; it is then destroyed after the thread has been
    // joined.
    std::unique_ptr<Running> run(QxencSiteHandle& site, int mode) {
        auto r = std::make_unique<Running>();
        Running* p = r.get();
        r->thread = std::thread([p, &site, mode] { p->result = qxenc_site_dialog(0, site, mode); });
        // Modes from QXENC_SITE_SILENT up may finish without showing a window, so nothing is
        // waited for and dlg stays 0. A test that expects a window in those modes waits for it
        // itself.
        if (mode < QXENC_SITE_SILENT) r->dlg = QxScriptedUser::wait_dialog(QXENC_IDD_SITE, 5000);
        return r;
    }
    static bool wait(const std::function<bool()>& pred) { return QxScriptedUser::wait_for(pred, 5000); }
    static bool ok_enabled(HWND dlg) { return IsWindowEnabled(GetDlgItem(dlg, IDOK)) != 0; }
    // Gives the texts of the boxes shown since the log was last cleared, in the order of the log.
    static std::vector<std::string> boxes() {
        std::vector<std::string> out;
        for (const QxBoxRecord& b : qx_ui_box_log()) out.push_back(b.text);
        return out;
    }
};

// Mode 0: what the user types decides the name and the address that go to
// the engine, or the box that stops the fetch before anything is sent.
TEST_F(SiteDialog, CreateChecksTheNameAndAddressBeforeFetching) {
    struct Case {
        const char* what;
        const char* nickname;  // null: not typed
        const char* address;
        const char* box;       // the box that stops it; null: none
        const char* name;      // the request's name
        const char* sent_address;
    } cases[] = {
        {"an empty nickname becomes the address", nullptr, "192.0.2.20", nullptr, "192.0.2.20", "192.0.2.20"},
        {"a name from the hosts file", nullptr, "mgmt.example", nullptr, "mgmt.example", "192.0.2.30"},
        {"a nickname of the user's", "beta", "192.0.2.21", nullptr, "beta", "192.0.2.21"},
        {"a name already used", "acme", "192.0.2.22", "Cannot add site acme. Site with this name already exists.",
         nullptr, nullptr},
        {"an address already used", "other", "192.0.2.10", "Cannot add site other. Site with this IP already exists.",
         nullptr, nullptr},
        {"a name that does not resolve", nullptr, "no-such-host.invalid", "Cannot resolve name!", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_sent.clear();
        qx_ui_box_log_clear();
        QxScriptedUser user;
        if (c.box) user.answer_box(c.box, IDOK);
        // Queued in every row, though a row that is stopped early does not use it. That is why one
        // answer still pending is the sign, further down, that the stopping box was shown and
        // answered.
        user.answer_box("should be verified", IDOK);
        g_replies = {Reply{}};
        QxencSiteHandle site;
        auto r = run(site, QXENC_SITE_ADD);
        ASSERT_NE(r->dlg, 0u);
        // With no address typed there is nothing to fetch, so OK stays disabled until the address
        // field has text.
        EXPECT_FALSE(ok_enabled(r->dlg));
        QxScriptedUser::type(r->dlg, QXENC_SITE_ADDRESS, c.address);
        ASSERT_TRUE(wait([&] { return ok_enabled(r->dlg); }));
        if (c.nickname) {
            // Typed only once its box made it editable.
            EXPECT_EQ(QxScriptedUser::type(r->dlg, QXENC_SITE_NICKNAME, "x"), 0);
            QxScriptedUser::click(r->dlg, QXENC_SITE_NICKNAME_CHECK);
            // The click is handled on the dialog's thread, so the style is polled instead of being
            // read once.
            ASSERT_TRUE(wait([&] { return !(qx_control_style(GetDlgItem(r->dlg, QXENC_SITE_NICKNAME)) & QX_ES_READONLY); }));
            QxScriptedUser::type(r->dlg, QXENC_SITE_NICKNAME, c.nickname);
            // The address no longer overwrites a typed nickname.
            QxScriptedUser::type(r->dlg, QXENC_SITE_ADDRESS, std::string(c.address) + " ");
            // The trailing space and its removal are two real changes of the address after the
            // nickname was typed. If the nickname still followed the address, the name in the
            // request would be the address instead of, for example, "beta".
            QxScriptedUser::type(r->dlg, QXENC_SITE_ADDRESS, c.address);
            ASSERT_TRUE(wait([&] { return qx_dlg_item_text(r->dlg, QXENC_SITE_ADDRESS) == c.address; }));
        } else {
            // While the nickname is read-only it follows the address as typed. A host name
            // therefore stays the site's name, and just the request's obj holds the address it
            // resolved to.
            ASSERT_TRUE(wait([&] { return qx_dlg_item_text(r->dlg, QXENC_SITE_NICKNAME) == c.address; }));
        }
        QxScriptedUser::click(r->dlg, IDOK);
        if (c.box) {
            // Two answers were queued and the stopping box used one of them. Waiting for this
            // before g_sent is read gives the dialog's thread time to finish its checks.
            ASSERT_TRUE(wait([&] { return user.pending() == 1; }));
            EXPECT_TRUE(g_sent.empty());
            // The user may correct it: the address field stays usable.
            EXPECT_TRUE(IsWindowEnabled(GetDlgItem(r->dlg, QXENC_SITE_ADDRESS)));
            QxScriptedUser::click(r->dlg, IDCANCEL);
            EXPECT_EQ(r->end(), IDCANCEL);
            EXPECT_FALSE(site.found());
            continue;
        }
        // The verification box comes after the engine's answer, so once it is in the log the
        // request has been recorded too.
        ASSERT_TRUE(wait([&] { return !boxes().empty(); }));
        ASSERT_EQ(commands(), std::vector<int>{1});
        EXPECT_EQ(g_sent[0].name, c.name);
        EXPECT_NE(g_sent[0].text.find(std::string(":obj (") + c.sent_address + ")"), std::string::npos)
            << g_sent[0].text;
        // A new site has no stored record to send along, unlike an update, whose request carries
        // mobj with the site's name.
        EXPECT_EQ(g_sent[0].text.find("mobj"), std::string::npos);
        EXPECT_EQ(boxes(), std::vector<std::string>{"The IP Address and the Key ID should be verified!"});
        // The fetched site is shown for checking, then OK ends the dialog.
        EXPECT_EQ(qx_dlg_item_text(r->dlg, QXENC_SITE_KEY), "a1b2c3d4");
        EXPECT_EQ(qx_dlg_item_text(r->dlg, QXENC_SITE_STATUS), "Click OK to save updated data.");
        EXPECT_TRUE(IsWindowVisible(GetDlgItem(r->dlg, QXENC_SITE_INFO_GROUP)));
        EXPECT_FALSE(IsWindowVisible(GetDlgItem(r->dlg, QXENC_SITE_UPDATE_BUTTON)));
        QxScriptedUser::click(r->dlg, IDOK);
        EXPECT_EQ(r->end(), IDOK);
        ASSERT_TRUE(site.found());
        EXPECT_EQ(site.name(), c.name);
        // The caller's handle now holds the fetched gateways; in the cancelled rows above it
        // stayed empty.
        EXPECT_NE(site.gws(), nullptr);
        EXPECT_EQ(qxenc_open_site_dialog(), 0u);
    }
}

// Modes 2 to 5 on a stored site: the engine's answer and what the user is
// warned of; the automatic modes show their window only for a key to check.
TEST_F(SiteDialog, UpdateAnswersAndWarnings) {
    // Expected outcome for each mode and reply. The boxes are listed by how their text begins,
    // shown says whether the window ever became visible, and stored whether the caller's handle
    // ends up with the fetched records.
    struct Case {
        const char* what;
        int mode;
        Reply reply;
        intptr_t result;
        std::vector<std::string> boxes;
        bool shown;     // for modes 3 to 5
        bool stored;    // records in the handle
    } cases[] = {
        {"update: the key was verified", QXENC_SITE_UPDATE, {Reply::kSite, 1}, IDOK, {}, true, true},
        {"update under a new key", QXENC_SITE_UPDATE, {Reply::kSite, 0}, IDOK, {"The new Key ID should be verified!"},
         true, true},
        {"update of a site named by its DN", QXENC_SITE_UPDATE, {Reply::kSite, 0, ":DN (\"CN=mgmt,O=acme\")"}, IDOK,
         {"The DN (Distinguished Name) should be verified."}, true, true},
        {"another error", QXENC_SITE_UPDATE, {Reply::kError}, QXENC_SITE_FAILED, {"Error: "}, true, false},
        {"an answer without mobj", QXENC_SITE_UPDATE, {Reply::kNoMobj}, QXENC_SITE_FAILED, {"Internal Error"}, true,
         false},
        {"an answer without topo", QXENC_SITE_UPDATE, {Reply::kNoTopo}, QXENC_SITE_FAILED, {"Internal Error"}, true,
         false},
        {"an answer without checked", QXENC_SITE_UPDATE, {Reply::kNoChecked}, QXENC_SITE_FAILED, {"Internal Error"},
         true, false},
        {"silent: verified key, never shown", QXENC_SITE_SILENT, {Reply::kSite, 1}, IDOK, {}, false, true},
        {"automatic: verified key, never shown", QXENC_SITE_AUTO, {Reply::kSite, 1}, IDOK, {}, false, true},
        {"request: verified key, never shown", QXENC_SITE_AUTO_REQUEST, {Reply::kSite, 1}, IDOK, {}, false, true},
        {"automatic: a new key shows the window", QXENC_SITE_AUTO, {Reply::kSite, 0}, IDOK,
         {"The new Key ID should be verified!"}, true, true},
        {"silent: a damaged answer is dropped quietly", QXENC_SITE_SILENT, {Reply::kNoTopo}, QXENC_SITE_FAILED, {},
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_sent.clear();
        qx_ui_box_log_clear();
        QxScriptedUser user;
        // One OK is queued for each expected box. The wording is checked afterwards from the log,
        // so a wrong text gives a readable failure instead of a dialog left waiting.
        for (size_t i = 0; i < c.boxes.size(); ++i) user.answer_box("", IDOK);
        // Whether the dialog's window was ever visible.
        std::atomic<bool> seen{false};
        // Watches every window event for the site dialog being visible, since a window that
        // flashed up briefly would be missed by a look at the end. The events come from another
        // thread, hence the atomic.
        const int observer = qx_ui_observe([&](const QxUiEvent& e) {
            if (qx_dialog_template_id(e.hwnd) == QXENC_IDD_SITE && IsWindowVisible(e.hwnd)) seen = true;
        });
        g_replies = {c.reply};
        QxencSiteHandle site = QxencSiteHandle::named("acme");
        ASSERT_TRUE(site.found());
        auto r = run(site, c.mode);
        HWND dlg = r->dlg;
        // In the automatic modes run() did not wait for the window, so a row that expects one
        // finds it here.
        if (!dlg && c.shown) dlg = QxScriptedUser::wait_dialog(QXENC_IDD_SITE, 5000);
        if (c.mode == QXENC_SITE_UPDATE) {
            ASSERT_NE(dlg, 0u);
            EXPECT_EQ(qx_window_text(dlg), "Update Site");
            // In update mode the user first starts the fetch with the update button; OK is hidden
            // until there is something to accept.
            EXPECT_FALSE(IsWindowVisible(GetDlgItem(dlg, IDOK)));
            QxScriptedUser::click(dlg, QXENC_SITE_UPDATE_BUTTON);
        }
        // A shown site waits for the user's OK. Failed fetches and unseen successes end the dialog
        // by themselves, so a click there would have no window to go to.
        if (c.result == IDOK && c.shown) {
            ASSERT_TRUE(wait([&] { return IsWindowVisible(GetDlgItem(dlg, IDOK)) && ok_enabled(dlg); }));
            QxScriptedUser::click(dlg, IDOK);
        }
        // The thread is joined before the observer is removed, so events from the closing dialog
        // still count towards seen.
        EXPECT_EQ(r->end(), c.result);
        qx_ui_unobserve(observer);
        EXPECT_EQ(seen.load(), c.shown);
        ASSERT_FALSE(g_sent.empty());
        EXPECT_EQ(g_sent[0].command, 2);
        EXPECT_NE(g_sent[0].text.find(":mobj (acme"), std::string::npos) << g_sent[0].text;
        std::vector<std::string> texts = boxes();
        ASSERT_EQ(texts.size(), c.boxes.size());
        // rfind with position 0 can match at the start alone, so this is a prefix test: "Error: "
        // accepts whatever message follows it.
        for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i].rfind(c.boxes[i], 0), 0u) << texts[i];
        // The handle holds the fetch only when it succeeded.
        EXPECT_EQ(site.gws() != nullptr, c.stored);
    }
    // Nothing of a failed fetch reached the database.
    QxencSiteHandle acme = QxencSiteHandle::named("acme");
    // The successful rounds did not change the stored key either: the dialog fills the handle it
    // was given, and saving is left to its caller.
    EXPECT_EQ(acme.key_id(), "0badc0de");
}

// The engine asks for a login: the credential prompt, then command 2 again
// with the user's name and password; a prompt left empty ends with Cancel.
TEST_F(SiteDialog, LoginAnswerAsksForCredentials) {
    struct Case {
        const char* what;
        bool answers;
        intptr_t result;
        std::vector<int> sent;
    } cases[] = {
        {"the user logs in", true, IDOK, {2, 2}},
        {"the user cancels the prompt", false, IDCANCEL, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_sent.clear();
        // Forgets the login of the round before. With alice still remembered, the second round
        // could go on without a prompt and there would be nothing to cancel.
        qxenc_doc_reset();
        QxScriptedUser user;
        user.on_dialog(QXENC_IDD_AUTH, [&](HWND d) {
            if (!c.answers) {
                QxScriptedUser::click(d, IDCANCEL);
                return;
            }
            QxScriptedUser::type(d, QXENC_AUTH_USER, "alice");
            QxScriptedUser::type(d, QXENC_AUTH_PASSWORD, "correct horse");
            pump();
            QxScriptedUser::click(d, IDOK);
        });
        // The first fetch gets the login marker and the repeated one a verified site. When the
        // prompt is cancelled the second reply stays unused, and the next assignment replaces the
        // list.
        g_replies = {Reply{Reply::kLogin}, Reply{Reply::kSite, 1}};
        QxencSiteHandle site = QxencSiteHandle::named("acme");
        // With a verified key the automatic mode needs no look from the user, so the dialog ends
        // without a click on OK.
        auto r = run(site, QXENC_SITE_AUTO);
        EXPECT_EQ(r->end(), c.result);
        EXPECT_EQ(commands(), c.sent);
        if (c.answers) {
            ASSERT_EQ(g_sent.size(), 2u);
            // The request is read back into a set instead of being searched as text, which ties
            // the values to auth_data. auth points into second, so it is used before second is
            // freed.
            QxSet* second = qxset_read_text(g_sent[1].text.c_str());
            ASSERT_NE(second, nullptr);
            const QxSet* auth = second->find_member(QxAtom("auth_data"));
            ASSERT_NE(auth, nullptr);
            EXPECT_STREQ(qxobj_get_str(auth, "auth_type"), "password");
            EXPECT_STREQ(qxobj_get_str(auth, "username"), "alice");
            EXPECT_STREQ(qxobj_get_str(auth, "password"), "correct horse");
            EXPECT_STREQ(qxobj_get_str(second, "authenticate"), "true");
            qxset_free(second);
        }
    }
}

// A certificate login goes to the engine as a borrowed token: once the
// answer is in and the dialog is gone, the login has no reference or token
// left over from the fetch.
TEST_F(SiteDialog, CertificateFetchGivesItsLoginBack) {
    entpki::Pki& pki = entpki::Pki::get();
    ASSERT_TRUE(pki.ok());
    // Paired with kvEntDestroylock at the end of the test; the certificate login in between runs
    // with this lock in place.
    ASSERT_EQ(kvEntLockCreate(), 0);
    database("",
             "\t\t:use_entelligence (false)\n\t\t:use_cert (true)\n\t\t:certfile (\"" + pki.path("valid.p12") +
                 "\")\n\t\t:entrust_inifile (\"" + pki.ini() + "\")\n",
             kAcme);
    QxScriptedUser user;
    user.on_dialog(QXENC_IDD_AUTH, [&](HWND d) {
        // Just the password is typed, because the certificate file comes from the certfile setting
        // in the database above.
        QxScriptedUser::type(d, QXENC_AUTH_PASSWORD, entpki::kPassword);
        pump();
        QxScriptedUser::click(d, IDOK);
    });
    g_replies = {Reply{Reply::kLogin}, Reply{Reply::kSite, 1}};
    QxencSiteHandle site = QxencSiteHandle::named("acme");
    auto r = run(site, QXENC_SITE_AUTO);
    EXPECT_EQ(r->end(), IDOK);
    ASSERT_EQ(commands(), (std::vector<int>{2, 2}));
    QxSet* second = qxset_read_text(g_sent[1].text.c_str());
    ASSERT_NE(second, nullptr);
    const QxSet* auth = second->find_member(QxAtom("auth_data"));
    ASSERT_NE(auth, nullptr);
    EXPECT_STREQ(qxobj_get_str(auth, "auth_type"), "certfile");
    // The token's number is copied out of the request before the set is freed, so it can still be
    // looked up after the dialog has gone.
    unsigned token = 0;
    EXPECT_TRUE(qxobj_get_uint(auth, "et_ctx", &token));
    qxset_free(second);
    EXPECT_NE(token, 0u);
    // The number was valid for the engine during the fetch and no longer leads to anything: the
    // dialog took the token back. A leftover entry would keep the login reachable after its use.
    EXPECT_EQ(qx_token_get(token), nullptr);
    // Only the password cache still holds the login.
    const SiteCredentials* e = qxenc_doc_passwords().find("acme");
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->context, nullptr);
    // One reference is the cache's own. A count of 2 would mean that the fetch kept one and the
    // login could not be released.
    EXPECT_EQ(e->context->refs, 1);
    // The cached login is dropped while the lock still exists; the reset in TearDown would come
    // after the lock has been destroyed.
    qxenc_doc_reset();
    kvEntDestroylock();
}

// Before a credential request is queued: a site due for its topology is
// updated first, unseen unless its key needs checking.
TEST_F(SiteDialog, TopologyCheckBeforeARequest) {
    // A fixed clock makes the due dates exact. With a frequency of 3600, a date of 1699999000 is
    // 1000 seconds old and not due, while 1699990000 is 10000 seconds old and due.
    constexpr int64_t kNow = 1700000000;
    // The gateway's keymanager refers to acme, and that is the path from the gateway address in a
    // request to the site that has to be checked.
    const std::string gateway =
        "\t\t: (acme.gw1 :obj ( : (192.0.2.11) ) :keymanager ( :type (refobj) :refname (\"#_acme\") ) )\n";
    // The results are 1 when the request may go on, 2 when the user turned the new key down and 3
    // when the fetch failed. replies is empty where no fetch is expected.
    struct Case {
        const char* what;
        int type;
        const char* gw;  // the request's gateway
        std::string attrs;  // of acme
        std::vector<Reply> replies;
        bool user_cancels;  // in the shown dialog
        int result;
        bool updated;
    } cases[] = {
        {"a type that is not examined", 10, "3221225995", "\t\t\t:partial_topo (true)\n", {}, false, 1, false},
        {"a gateway of no site: left to the password cache", 3, "3221226000", "", {}, false, 1, false},
        {"a site not due", 3, "3221225995", "\t\t\t:update_frequency (3600)\n\t\t\t:date (1699999000)\n", {}, false, 1,
         false},
        {"frequency passed, verified key", 16, "3221225995",
         "\t\t\t:update_frequency (3600)\n\t\t\t:date (1699990000)\n", {Reply{Reply::kSite, 1}}, false, 1, true},
        {"a partial topology, verified key", 3, "3221225995", "\t\t\t:partial_topo (true)\n", {Reply{Reply::kSite, 1}},
         false, 1, true},
        {"a new key the user does not accept", 3, "3221225995", "\t\t\t:partial_topo (true)\n",
         {Reply{Reply::kSite, 0}}, true, 2, false},
        {"the fetch fails", 3, "3221225995", "\t\t\t:partial_topo (true)\n", {Reply{Reply::kNoTopo}}, false, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The database is written anew in every round, since an update stored by one row would
        // change the key and the due date for the next.
        database(gateway, "\t\t:use_entelligence (false)\n",
                 "\t\t: (acme\n\t\t\t:obj (\n\t\t\t\t:type (node)\n\t\t\t\t: (192.0.2.10)\n\t\t\t)\n\t\t\t:key "
                 "(\n\t\t\t\t:keyid (0badc0de)\n\t\t\t)\n" + c.attrs + "\t\t)");
        qxuserc_set_topology_loader([] { return 0; });
        g_sent.clear();
        g_replies = c.replies;
        QxScriptedUser user;
        user.answer_box("", IDOK);  // a warning or an error shown
        QxSet* request = qxset_new("");
        // The number is the address as one integer: 192 * 16777216 + 2 * 256 + 11 = 3221225995.
        // The row with 3221226000 ends in 16 instead, an address that no gateway in the database
        // has.
        qxobj_set_str(request, "gw", c.gw);  // 192.0.2.11 in host order
        std::atomic<int> result{-1};
        // The call does not return while a dialog waits for the user, so it runs on its own thread
        // and the test stays free to press Cancel.
        std::thread t([&] { result = CheckTopologyOfSite(c.type, request, kNow); });
        if (c.user_cancels) {
            HWND dlg = QxScriptedUser::wait_dialog(QXENC_IDD_SITE, 5000);
            ASSERT_NE(dlg, 0u);
            ASSERT_TRUE(wait([&] { return IsWindowVisible(GetDlgItem(dlg, IDOK)) && ok_enabled(dlg); }));
            QxScriptedUser::click(dlg, IDCANCEL);
        }
        // The thread uses request and result, so it is joined before the set is freed and the
        // result is compared.
        t.join();
        qxset_free(request);
        qxuserc_set_topology_loader(nullptr);
        EXPECT_EQ(result, c.result);
        // A fetch must have been sent exactly in the rows that prepared a reply, so an unneeded
        // update fails here as well as a missing one.
        EXPECT_EQ(commands().empty(), c.replies.empty());
        QxencSiteHandle acme = QxencSiteHandle::named("acme");
        EXPECT_EQ(acme.key_id() == "a1b2c3d4", c.updated);
        if (c.updated) {
            // The update clears the mark that made the site due. If it stayed, every later request
            // to this site would fetch the topology again.
            EXPECT_FALSE(qxobj_get_bool(acme.manager(), "partial_topo"));
        }
    }
}

// A dialog ended from outside (a stop, the move between desktops) is no
// longer where the engine's answers go.
TEST_F(SiteDialog, EndedFromOutsideIsNoLongerOpen) {
    QxencSiteHandle site;
    auto r = run(site, QXENC_SITE_ADD);
    ASSERT_NE(r->dlg, 0u);
    EXPECT_EQ(qxenc_open_site_dialog(), r->dlg);
    // Ends the dialog from the test's thread, past its own OK and Cancel handling, so the
    // open-dialog entry has to be cleared on this way out as well.
    EndDialog(r->dlg, IDCANCEL);
    EXPECT_EQ(r->end(), IDCANCEL);
    EXPECT_EQ(qxenc_open_site_dialog(), 0u);
}

}  // namespace

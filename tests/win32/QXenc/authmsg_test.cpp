/*
 * Checks how the texts shown after an authentication are prepared and displayed. The first tests
 * pass plain strings to the word wrapper, the reader of message sections and the choice of layout,
 * with no window involved. The fixture then writes a small AuthMsg.txt into a directory of its
 * own, and the last test opens the dialog on it. There the scripted user's handler must be
 * registered before the dialog call; it copies the window's state into locals, which are compared
 * once the call has returned.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/ui/dialog.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "win32/QXenc/qxenc_auth.h"
#include "win32/QXenc/qxenc_authmsg.h"

// The blank or newline at a cut is dropped, not carried to the next line. In "the quick brown fox"
// at width 10 the last blank that fits is at index 9, which gives "the quick" and then the nine
// characters of "brown fox". A word is split only when no blank offers a cut, as in the row of
// width 5.
TEST(WordWrap, CutsAtBlanksAndNewlines) {
    struct Case {
        const char* name;
        std::string text;
        size_t width;
        std::string wrapped;
    } cases[] = {
        {"short", "hello", 10, "hello"},
        {"exact width", "0123456789", 10, "0123456789"},
        {"at the last blank", "the quick brown fox", 10, "the quick\r\nbrown fox"},
        {"a tab after the blank wins", "ab cd\tefghij", 8, "ab cd\r\nefghij"},
        {"a blank right after the piece", "0123456789 next", 10, "0123456789\r\nnext"},
        {"a word longer than the line", "abcdefghijklmno", 5, "abcde\r\nfghij\r\nklmno"},
        {"newline first", "ab\ncd", 10, "ab\r\ncd"},
        {"empty lines kept", "a\n\nb", 10, "a\r\n\r\nb"},
        {"leading blanks dropped", "   a b", 10, "a b"},
        {"CR LF input", "one\r\ntwo", 10, "one\r\ntwo"},
        {"trailing newline", "one\n", 10, "one"},
        {"empty", "", 42, ""},
        {"only blanks", "     ", 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string w = qxenc_word_wrap(c.text, c.width);
        EXPECT_EQ(w, c.wrapped);
        // No line is wider than asked.
        size_t start = 0;
        // The <= lets an empty result be checked once, as a line of width 0. The last line has no
        // CR LF after it, so end becomes w.size() and start lands two past it, which ends the
        // loop.
        while (start <= w.size()) {
            size_t end = w.find("\r\n", start);
            if (end == std::string::npos) end = w.size();
            EXPECT_LE(end - start, c.width);
            start = end + 2;
        }
    }
    // The count is the separators plus one, so an empty text is still one line.
    EXPECT_EQ(qxenc_line_count("a\r\nb\r\nc"), 3);
    EXPECT_EQ(qxenc_line_count(""), 1);
}

TEST(AuthMsgFile, Sections) {
    const std::string file =
        "# messages shown after an authentication\n"
        "MKSC_AUTHENTICATION_SUCCEEDED\tWelcome.\n"
        "\tCall 555 for help.\n"
        "# a comment inside does not end it\n"
        "\tBye.\n"
        "MKSC_AUTHENTICATION_FAILED\tDenied.\r\n"
        "\tTry again.\r\n"
        "MKSC_AUTHENTICATION_SUCCEEDED\tsecond one is never used\n"
        "MKSC\tprefix only\n"
        "no tab on this line\n"
        "\torphan continuation\n";
    // A key must equal everything before the tab, in the same case: "MKSC" passes over the longer
    // keys that begin with it, and "MKSC_AUTHENTICATION" finds nothing. Of two sections with one
    // key the first is used. The line without a tab ends the MKSC section, so the orphan
    // continuation is not added to "prefix only".
    struct Case {
        const char* key;
        std::string text;
    } cases[] = {
        {"MKSC_AUTHENTICATION_SUCCEEDED", "Welcome.\nCall 555 for help.\nBye.\n"},
        {"MKSC_AUTHENTICATION_FAILED", "Denied.\nTry again.\n"},
        {"MKSC", "prefix only\n"},
        {"MKSC_AUTHENTICATION", ""},
        {"mksc_authentication_failed", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(qxenc_auth_msg_section(file, c.key), c.text);
    }
}

// Long lines are cut at 1024 characters without their rest turning into a
// line of its own; binary bytes pass as text.
TEST(AuthMsgFile, DamagedFiles) {
    const std::string long_text(3000, 'x');
    // KEY2 follows the y's with no newline between them, so it lies in the part that is cut off
    // and must not be found as a key.
    std::string file = "KEY\t" + long_text + "\n" + "\t" + std::string(1500, 'y') + "KEY2\tnot a key\n";
    // The count of 9 keeps the zero byte but stops before the newline, so BIN is an unterminated
    // last line. Its section still ends in a newline: five bytes of text plus that one make the 6
    // expected below.
    file += std::string("BIN\t\x01\x02\xff\0z\n", 9);
    std::string s = qxenc_auth_msg_section(file, "KEY");
    // "KEY" and its tab use 4 of the 1024 characters, which leaves 1020 x's; the continuation's
    // tab uses one, which leaves 1023 y's.
    EXPECT_EQ(s, std::string(1020, 'x') + "\n" + std::string(1023, 'y') + "\n");
    EXPECT_EQ(qxenc_auth_msg_section(file, "KEY2"), "");
    EXPECT_EQ(qxenc_auth_msg_section(file, "BIN"), std::string("\x01\x02\xff\0z\n", 6));
    EXPECT_EQ(qxenc_auth_msg_read("/nonexistent/AuthMsg.txt", "KEY"), "");
}

TEST(ResultLayout, LayoutsByTheTextsPresent) {
    struct Case {
        const char *p, *m, *u;
        int layout;
    } cases[] = {{"P", "", "", 0}, {"", "M", "", 1}, {"", "", "U", 2}, {"P", "M", "", 3},
                 {"", "M", "U", 4}, {"P", "M", "U", 5}, {"P", "", "U", 6}, {"", "", "", 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        for (bool ok : {true, false}) {
            // The texts go in as prompt, policy message and user's message. Which of them are
            // empty decides the layout number; the outcome changes only colours, closing and
            // topmost.
            QxencResultLayout l = qxenc_result_layout(c.p, c.m, c.u, ok);
            EXPECT_EQ(l.layout, c.layout);
            EXPECT_EQ(l.prompt_colour, ok ? QXENC_BLUE : QXENC_RED);
            EXPECT_EQ(l.user_colour, ok ? QXENC_BLUE : QXENC_RED);
            EXPECT_EQ(l.policy_colour, QXENC_RED);
            EXPECT_EQ(l.closes_itself, ok && !*c.m);
            EXPECT_EQ(l.topmost, !ok || *c.m);
        }
    }
    // Scroll bars: above four lines for prompt and policy, two for the user's.
    QxencResultLayout l = qxenc_result_layout("1\r\n2\r\n3\r\n4\r\n5", "1\r\n2\r\n3\r\n4", "1\r\n2\r\n3", true);
    EXPECT_TRUE(l.prompt_scroll);
    EXPECT_FALSE(l.policy_scroll);
    EXPECT_TRUE(l.user_scroll);
}

namespace {

class ResultDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("authmsg-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a test reads it.
        std::ofstream(dir / "AuthMsg.txt") << "MKSC_AUTHENTICATION_SUCCEEDED\tYou are in.\n"
                                              "MKSC_AUTHENTICATION_FAILED\tYou are out.\n";
    }
    void TearDown() override {
        qx_ui_clock_manual(false);
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
};

}  // namespace

// What the dialog shows, and how it ends.
TEST_F(ResultDialogTest, TextsAndEnding) {
    SiteCredentials e;
    e.prompt = "Gateway says hello";
    struct Case {
        const char* name;
        bool authenticated;
        bool use_file;
        const char* policy;
        bool wait;  // no click: only the timer can end it
        int result;
        const char* user_text;
    } cases[] = {
        {"success closes itself", true, true, "", true, IDOK, "You are in."},
        {"failure: OK gives cancel", false, true, "", false, IDCANCEL, "You are out."},
        {"with a policy message it waits for OK", true, false, "Policy!", false, IDOK, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e.policy_message = c.policy;
        // Set before the dialog opens, so that a success cannot close itself until the handler's
        // thread advances the clock.
        qx_ui_clock_manual(true);
        QxScriptedUser user;
        std::string shown_user, shown_prompt;
        bool user_visible = false, policy_visible = false, topmost = false;
        user.on_dialog(QXENC_IDD_AUTH_RESULT, [&](HWND d) {
            shown_user = qx_dlg_item_text(d, QXENC_RESULT_USER);
            shown_prompt = qx_dlg_item_text(d, QXENC_RESULT_PROMPT);
            user_visible = IsWindowVisible(GetDlgItem(d, QXENC_RESULT_USER));
            policy_visible = IsWindowVisible(GetDlgItem(d, QXENC_RESULT_POLICY));
            topmost = qx_window_topmost(d);
            // The thread captures nothing, so it may outlive this handler; detaching it lets the
            // handler return without waiting for the clock step.
            if (c.wait) std::thread([] { qx_ui_clock_advance(10001); }).detach();
            else QxScriptedUser::click(d, IDOK);
        });
        EXPECT_EQ(qxenc_result_dialog(0, e, c.authenticated, dir.string(), c.use_file), c.result);
        EXPECT_EQ(shown_user, c.user_text);
        EXPECT_EQ(shown_prompt, "Gateway says hello");
        EXPECT_EQ(user_visible, *c.user_text != 0);
        EXPECT_EQ(policy_visible, *c.policy != 0);
        EXPECT_EQ(topmost, !c.authenticated || *c.policy);
        qx_ui_clock_manual(false);
    }
    // Nothing to show: no dialog at all.
    SiteCredentials empty;
    QxScriptedUser user;
    bool opened = false;
    // A guard: if a dialog did open, this would end it with 0, and both checks below would fail
    // instead of the test waiting for a click.
    user.on_dialog(QXENC_IDD_AUTH_RESULT, [&](HWND d) {
        opened = true;
        EndDialog(d, 0);
    });
    EXPECT_EQ(qxenc_result_dialog(0, empty, true, dir.string(), false), IDOK);
    EXPECT_FALSE(opened);
}

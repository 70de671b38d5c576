/*
 * Exercises the host and port pairs kept under "[Entrust Settings]": parsing them from text,
 * writing them back, resolving the host names, and the dialog that joins these steps. The reader
 * and writer work on strings, so the first two tests touch no disk. The resolver rewrites its
 * argument in place. The dialog test then runs the whole path, from a real file through the edit
 * fields and back to the file, with a scripted user pressing the buttons.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/ui/dialog.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "win32/QXenc/qxenc_app.h"
#include "win32/QXenc/qxenc_certini.h"

TEST(EntrustIni, ServersSplitAtTheFirstPlus) {
    struct Case {
        const char* name;
        std::string text;
        // The default ports 709 and 389 stand only while a key is absent. A key without a plus
        // gives an empty port, as "host-only" shows. In the last row the 200 letters are cut to
        // 128 before the split, so the "+1" is lost and the port is empty too.
        QxencEntrustServers want;
    } cases[] = {
        {"both given", "[Entrust Settings]\nManager=ca.acme.test+829\nServer = 10.0.0.9 + 1389\n",
         {"ca.acme.test", "829", "10.0.0.9", "1389"}},
        {"defaults", "", {"", "709", "", "389"}},
        {"other section only", "[Toolkit]\nManager=x+1\n", {"", "709", "", "389"}},
        {"no plus", "[entrust settings]\nManager=host-only\n", {"host-only", "", "", "389"}},
        {"two plus signs", "[Entrust Settings]\nServer=a+b+c\n", {"", "709", "a", "b+c"}},
        {"first key wins", "[Entrust Settings]\nManager=one+1\nManager=two+2\n", {"one", "1", "", "389"}},
        {"CR LF and comments", "; settings\r\n[Entrust Settings]\r\n# x\r\nManager=m+7\r\n", {"m", "7", "", "389"}},
        {"value cut at 128", "[Entrust Settings]\nManager=" + std::string(200, 'h') + "+1\n",
         {std::string(128, 'h'), "", "", "389"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QxencEntrustServers s = qxenc_entrust_servers_read(c.text);
        EXPECT_EQ(s.manager_host, c.want.manager_host);
        EXPECT_EQ(s.manager_port, c.want.manager_port);
        EXPECT_EQ(s.server_host, c.want.server_host);
        EXPECT_EQ(s.server_port, c.want.server_port);
    }
}

// Writing keeps every other line and reads back as written.
TEST(EntrustIni, WriteBack) {
    const QxencEntrustServers s{"10.1.1.1", "829", "10.1.1.2", "1389"};
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"keys present", "[Toolkit]\nEnrollFolder=/x\n[Entrust Settings]\nManager=a+1\nServer=b+2\nOther=3\n"},
        {"section without keys", "[Entrust Settings]\nOther=3\n[Toolkit]\nEnrollFolder=/x\n"},
        {"no section", "[Toolkit]\nEnrollFolder=/x\n"},
        {"empty file", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = qxenc_entrust_servers_write(c.text, s);
        QxencEntrustServers back = qxenc_entrust_servers_read(out);
        EXPECT_EQ(back.manager_host, "10.1.1.1");
        EXPECT_EQ(back.manager_port, "829");
        EXPECT_EQ(back.server_host, "10.1.1.2");
        EXPECT_EQ(back.server_port, "1389");
        if (c.text.find("EnrollFolder=/x") != std::string::npos) {
            // Header and line must stay adjacent, so a Manager or Server line put into the wrong
            // section, right under "[Toolkit]", fails here.
            EXPECT_NE(out.find("[Toolkit]\nEnrollFolder=/x\n"), std::string::npos);
        }
        if (c.text.find("Other=3") != std::string::npos) {
            EXPECT_NE(out.find("Other=3"), std::string::npos);
        }
        // Reading takes the first key, so an old Manager line left further down would pass the
        // read-back unnoticed. This search finds it.
        EXPECT_EQ(out.find("a+1"), std::string::npos);
    }
}

TEST(EntrustIni, NamesAreResolved) {
    std::string dotted = "192.0.2.7", local = "localhost", bad = "no-such-host.invalid", empty;
    // An address in dotted form comes back unchanged, while a name is replaced by its address. The
    // ".invalid" ending is reserved and never resolves.
    EXPECT_TRUE(qxenc_resolve_host(&dotted));
    EXPECT_EQ(dotted, "192.0.2.7");
    EXPECT_TRUE(qxenc_resolve_host(&local));
    EXPECT_EQ(local, "127.0.0.1");
    EXPECT_FALSE(qxenc_resolve_host(&bad));
    EXPECT_FALSE(qxenc_resolve_host(&empty));
}

// The menu's dialog: an unresolvable name keeps it open; OK writes the
// file with names replaced by addresses.
TEST(EntrustIni, TheDialogWritesTheFile) {
    const std::string path = "/tmp/qxenc-entrust-" + std::to_string(getpid()) + ".ini";
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // dialog reads it.
    std::ofstream(path) << "[Entrust Settings]\nManager=old+709\n";
    QxScriptedUser user;
    user.answer_box("Cannot resolve name!", IDOK);
    bool stayed_open = false;
    user.on_dialog(QXENC_IDD_ENTRUST_INI, [&](HWND d) {
        EXPECT_EQ(qx_dlg_item_text(d, QXENC_INI_MANAGER_HOST), "old");
        QxScriptedUser::type(d, QXENC_INI_MANAGER_HOST, "no-such-host.invalid");
        QxScriptedUser::click(d, IDOK);
        MSG m;
        while (PeekMessage(&m, 1)) DispatchMessage(&m);
        // Taken after the queue is drained, so a close still waiting there would show.
        stayed_open = IsWindow(d) != 0;
        QxScriptedUser::type(d, QXENC_INI_MANAGER_HOST, "localhost");
        QxScriptedUser::type(d, QXENC_INI_SERVER_HOST, "192.0.2.5");
        QxScriptedUser::click(d, IDOK);
    });
    EXPECT_EQ(qxenc_configure_entrust_ini(0, path), 1);
    EXPECT_TRUE(stayed_open);
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    // Port 709 comes from the old file. The file had no Server line, so 389 is the default, now
    // written out.
    EXPECT_EQ(all.str(), "[Entrust Settings]\nManager=127.0.0.1+709\nServer=192.0.2.5+389\n");
    EXPECT_EQ(user.pending(), 0u);
    std::filesystem::remove(path);
    // A path the file cannot have is told, not shown as an empty box.
    qxenc_load_strings();
    for (const std::string& bad : {std::string(300, 'p'), std::string()}) {
        user.answer_box("Could not find entrust.ini file.", IDOK);
        // A refused path gives -1, against 1 after OK.
        EXPECT_EQ(qxenc_configure_entrust_ini(0, bad), -1);
        EXPECT_EQ(user.pending(), 0u);
    }
}

// The file-dialog helper's dialog as a person sees it: the block's Open
// request with the PKCS#12 filter, drawn like its golden,
// and a name typed into it going back into the block.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/ui/filedlg.h"
#include "platform/ui/qt/renderer.h"
#include "platform/win/sharedmem.h"
#include "qxuserc/client/install/kvfdlg.h"
#include "tests/ui/screen_env.h"
#include "win32/QXenc/qxenc_services.h"

namespace {

// The test plays the main program: it fills the shared block, lets kvfdlg_run work on a second
// thread, answers the file dialog with real clicks and keys, and reads the chosen path back from
// the block.
TEST(KvfdlgScreenTest, OpenRequestOfTheBlockDrawnAndAnswered) {
    if (!screen::ready()) GTEST_SKIP() << screen::why_not();
    // mkdtemp writes the final name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/qxkvfs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string run = tmpl;
    const char* old_run = std::getenv("QX_RUNDIR");
    // The value is copied because setenv may invalidate the pointer from getenv. Afterwards
    // old_run only tells whether the variable was set at all.
    std::string saved = old_run ? old_run : "";
    setenv("QX_RUNDIR", run.c_str(), 1);
    // A fixed folder, so the picture is the same on every run.
    std::string dir = "/tmp/qxui-kvfdlg-files";
    // Files left by an earlier run would show up in the picture.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const char* f : {"alice.p12", "bob.PFX", "notes.txt"}) std::ofstream(dir + "/" + f) << "x";

    // The main program's side of the block.
    HANDLE block = CreateFileMapping(static_cast<DWORD>(QXENC_FDLG_SIZE), QXENC_FDLG_NAME);
    ASSERT_NE(block, nullptr);
    auto* v = static_cast<char*>(MapViewOfFile(block, 0));
    ASSERT_NE(v, nullptr);
    uint32_t open = 1, flags = OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
    // The block is raw bytes with fields at fixed offsets; memcpy writes the 32-bit values without
    // relying on alignment.
    std::memcpy(v + QXENC_FDLG_OPEN, &open, 4);
    std::memcpy(v + QXENC_FDLG_FLAGS, &flags, 4);
    std::snprintf(v + QXENC_FDLG_FILTER, QXENC_FDLG_TEXT, "%s",
                  "PKCS#12 Files(*.p12; *.PFX)|*.p12; *.PFX|(*.p12)|*.p12|(*.PFX)|*.PFX|All Files(*.*)|*.*||");
    std::snprintf(v + QXENC_FDLG_DIR, QXENC_FDLG_TEXT, "%s", dir.c_str());

    // A value of -1 means that the helper has not returned yet; the wait below looks for 0 or
    // more.
    std::atomic<int> rc{-1};
    std::thread t([&] { rc = kvfdlg_run(); });
    HWND fd = 0;
    screen::until([&] {
        auto all = qx_ui_open_file_dialogs();
        fd = all.empty() ? 0 : all.front();
        return fd != 0;
    });
    ASSERT_NE(fd, 0u);
    ASSERT_TRUE(screen::until([&] { return qx_qt_shown(fd); }));
    EXPECT_TRUE(screen::looks_like(fd, "kvfdlg_open_p12"));
    int x, y, w, h;
    ASSERT_TRUE(qx_qt_screen_rect(fd, &x, &y, &w, &h));
    // The click goes to the middle of the width, 54 above the bottom edge: for y = 100 and h = 400
    // that is 446. It depends on the dialog's layout and must come before the typing.
    ASSERT_TRUE(screen::click_at(x + w / 2, y + h - 54));
    ASSERT_TRUE(screen::type("alice.p12"));
    ASSERT_TRUE(screen::key("Return"));
    EXPECT_TRUE(screen::until([&] { return rc.load() >= 0; }));
    // If the keys did not finish the dialog, it is answered here without a file, so that the
    // helper can return and the join does not hang.
    if (rc < 0) qx_file_answer(fd, nullptr);
    t.join();
    EXPECT_EQ(rc, 0);
    // Only the bare name was typed, so the folder in the result comes from the dialog. The check
    // has to stand before the view is unmapped, as v points into it.
    EXPECT_STREQ(v + QXENC_FDLG_RESULT, (dir + "/alice.p12").c_str());
    UnmapViewOfFile(v);
    CloseHandle(block);
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(run);
    if (old_run) setenv("QX_RUNDIR", saved.c_str(), 1);
    else unsetenv("QX_RUNDIR");
}

}  // namespace

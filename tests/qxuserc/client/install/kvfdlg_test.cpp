// The file-dialog helper against a block that another process filled, as the
// main program leaves it.
#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/ui/dump.h"
#include "platform/ui/filedlg.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "platform/win/sharedmem.h"
#include "qxuserc/client/install/kvfdlg.h"
#include "win32/QXenc/qxenc_services.h"

namespace fs = std::filesystem;

namespace {

struct Fill {
    uint32_t open;
    const char* def_ext;
    const char* file;
    uint32_t flags;
    const char* filter;
    const char* dir;
    const char* title;
};

void put(uint8_t* v, size_t at, const char* text) { std::snprintf(reinterpret_cast<char*>(v + at), 256, "%s", text); }

class KvfdlgTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qxkvf-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("QX_RUNDIR", (dir_ + "/run").c_str(), 1);
    }
    void TearDown() override {
        if (view_) UnmapViewOfFile(view_);
        if (block_) CloseHandle(block_);
        unsetenv("QX_RUNDIR");
        fs::remove_all(dir_);
    }
    // The main program's side: it holds the block for its whole run.
    void hold_block() {
        block_ = CreateFileMapping(static_cast<DWORD>(QXENC_FDLG_SIZE), QXENC_FDLG_NAME);
        ASSERT_NE(block_, nullptr);
        view_ = static_cast<uint8_t*>(MapViewOfFile(block_, 0));
        ASSERT_NE(view_, nullptr);
    }
    // Another process writes the request, as the main program does.
    static void fill_from_child(const Fill& f) {
        pid_t pid = fork();
        if (pid == 0) {
            HANDLE m = OpenFileMapping(QXENC_FDLG_NAME);
            auto* v = m ? static_cast<uint8_t*>(MapViewOfFile(m, 0)) : nullptr;
            if (!v) _exit(2);
            std::memcpy(v + QXENC_FDLG_OPEN, &f.open, 4);
            std::memcpy(v + QXENC_FDLG_FLAGS, &f.flags, 4);
            put(v, QXENC_FDLG_DEFEXT, f.def_ext);
            put(v, QXENC_FDLG_FILE, f.file);
            put(v, QXENC_FDLG_FILTER, f.filter);
            put(v, QXENC_FDLG_DIR, f.dir);
            put(v, QXENC_FDLG_TITLE, f.title);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Runs the helper; while its dialog is up, notes the request and the
    // dialog's title, then answers with path (null: Cancel).
    int run(const char* path, OPENFILENAME* seen = nullptr, bool* open = nullptr, std::string* title = nullptr) {
        int rc = -1;
        std::atomic<bool> done{false};
        std::thread t([&] {
            rc = kvfdlg_run();
            done = true;
        });
        HWND dlg = 0;
        // Bounded for a loaded machine; a dialog that comes later still gets
        // its answer, so the helper's thread always ends.
        QxScriptedUser::wait_for(
            [&] {
                auto all = qx_ui_open_file_dialogs();
                dlg = all.empty() ? 0 : all.front();
                return dlg != 0 || done;
            },
            60000);
        if (dlg) {
            qx_file_request(dlg, seen, open);
            if (title) *title = qx_ui_dump(dlg);
            if (on_dialog_) on_dialog_();
            qx_file_answer(dlg, path);
        } else {
            QxScriptedUser::wait_for(
                [&] {
                    for (HWND late : qx_ui_open_file_dialogs()) qx_file_answer(late, nullptr);
                    return done.load();
                },
                600000);
        }
        t.join();
        return dlg ? rc : -2;
    }
    std::string result() const { return reinterpret_cast<const char*>(view_ + QXENC_FDLG_RESULT); }

    std::string dir_;
    HANDLE block_ = nullptr;
    uint8_t* view_ = nullptr;
    std::function<void()> on_dialog_;
};

TEST_F(KvfdlgTest, OpenAndSaveShowWhatTheBlockAsks) {
    const char* p12 = "PKCS#12 Files(*.p12; *.PFX)|*.p12; *.PFX|(*.p12)|*.p12|(*.PFX)|*.PFX|All Files(*.*)|*.*||";
    struct Case {
        Fill fill;
        const char* title;  // what the dialog shows
        size_t pairs;
    } cases[] = {
        {{1, "ini", "entrust.ini", 4100, "INI files(*.ini)|*.ini|All Files(*.*)|*.*||", "/tmp", "Choose INI"},
         "Choose INI", 2},
        // No title and no folder: the system's own title and starting folder.
        {{1, "", "", 4100, p12, "", ""}, "Open", 4},
        {{0, "epf", "profile.epf", 2, "Entrust Profiles(*.epf)|*.epf||", "/var", "Save profile"}, "Save profile", 1},
        {{0, "", "", 0, "", "", ""}, "Save As", 0},
    };
    hold_block();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        fill_from_child(c.fill);
        fs::create_directories(dir_ + "/out");
        std::string chosen = dir_ + "/out/" + (c.fill.open ? "chosen.ini" : "new.epf");
        if (c.fill.open) std::fclose(std::fopen(chosen.c_str(), "w"));
        OPENFILENAME seen;
        bool open = false;
        std::string title;
        EXPECT_EQ(run(chosen.c_str(), &seen, &open, &title), 0);
        EXPECT_EQ(open, c.fill.open != 0);
        EXPECT_EQ(seen.def_ext, c.fill.def_ext);
        EXPECT_EQ(seen.file, c.fill.file);
        EXPECT_EQ(seen.flags, c.fill.flags);
        EXPECT_EQ(seen.filter, c.fill.filter);
        EXPECT_EQ(qx_filter_pairs(seen.filter).size(), c.pairs);
        EXPECT_EQ(seen.initial_dir, c.fill.dir);
        EXPECT_NE(title.find(std::string("'") + c.title + "'"), std::string::npos) << title;
        EXPECT_EQ(result(), chosen);
    }
}

TEST_F(KvfdlgTest, ResultIsWrittenOnlyWhenItFitsAndOnlyOnOk) {
    hold_block();
    fill_from_child({0, "", "", 0, "All Files(*.*)|*.*||", "", ""});
    auto path_of = [&](size_t length) {
        std::string p = "/" + std::string(length - 1, 'q');
        return p;
    };
    struct Case {
        const char* what;
        size_t length;  // 0: Cancel
        bool written;
    } cases[] = {
        {"a path of 255 characters", 255, true},
        {"one of 256", 256, false},
        {"a much longer one", 1000, false},
        {"a short one", 20, true},
        {"Cancel", 0, false},
    };
    put(view_, QXENC_FDLG_RESULT, "/earlier/choice");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string before = result();
        std::string path = c.length ? path_of(c.length) : "";
        EXPECT_EQ(run(c.length ? path.c_str() : nullptr), 0);
        EXPECT_EQ(result(), c.written ? path : before);
    }
}

TEST_F(KvfdlgTest, WithoutTheMainProgramItMakesAnOwnersOnlyEmptyBlockAndShowsSave) {
    struct stat st {};
    bool existed_during = false;
    on_dialog_ = [&] { existed_during = stat(qx_file_mapping_path(QXENC_FDLG_NAME).c_str(), &st) == 0; };
    OPENFILENAME seen;
    bool open = true;
    EXPECT_EQ(run((dir_ + "/saved").c_str(), &seen, &open), 0);
    ASSERT_TRUE(existed_during);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_FALSE(open);
    EXPECT_EQ(seen.filter, "");
    EXPECT_EQ(seen.file, "");
    // Nobody else held it: it goes with the helper.
    EXPECT_NE(stat(qx_file_mapping_path(QXENC_FDLG_NAME).c_str(), &st), 0);
}

TEST_F(KvfdlgTest, BlockWithoutTerminatorsIsReadFieldByField) {
    hold_block();
    std::memset(view_, 'A', QXENC_FDLG_SIZE);
    KvfdlgRequest req;
    ASSERT_EQ(kvfdlg_read_block(view_, QXENC_FDLG_SIZE, &req), 0);
    for (const std::string* text : {&req.def_ext, &req.file_name, &req.filter, &req.initial_dir, &req.title})
        EXPECT_EQ(*text, std::string(255, 'A'));
    EXPECT_TRUE(req.open);
    EXPECT_EQ(req.flags, 0x41414141u);
    EXPECT_EQ(kvfdlg_read_block(view_, QXENC_FDLG_SIZE - 1, &req), -1);
    // The whole program on that block: its dialog gets the cut fields and
    // the block keeps its size.
    OPENFILENAME seen;
    EXPECT_EQ(run(nullptr, &seen), 0);
    EXPECT_EQ(seen.title, std::string(255, 'A'));
    EXPECT_EQ(qx_file_mapping_size(block_), QXENC_FDLG_SIZE);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(view_ + QXENC_FDLG_RESULT), 255), std::string(255, 'A'));
}

}  // namespace

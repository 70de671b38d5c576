// The shared file-choice block, the KVFDlg helper, the user-context start,
// the Entrust kit loader and the product titles.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/registry/registry.h"
#include "platform/ui/filedlg.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "platform/win/osinfo.h"
#include "platform/win/process.h"
#include "platform/win/sharedmem.h"
#include "platform/win/thread.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_services.h"

namespace fs = std::filesystem;

namespace {

// Fixture that gives each test a fresh directory under /tmp and points the run directory, the
// install directory, the system root and the registry at subdirectories of it. These settings are
// process-wide, so every SetUp sets them again before a test touches any of them.
class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qxsvc-XXXXXX";
        // mkdtemp replaces the X's in the buffer itself, so the template must be a writable array
        // and dir_ can be taken from it only after the call.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("QX_RUNDIR", (dir_ + "/run").c_str(), 1);
        setenv("QXDIR", (dir_ + "/qx").c_str(), 1);
        fs::create_directories(dir_ + "/qx/bin");
        qx_os_set_system_root((dir_ + "/root").c_str());
        fs::create_directories(dir_ + "/root/windows/system32");
        qx_registry_set_dir((dir_ + "/reg").c_str());
        fs::create_directories(dir_ + "/reg");
        qxenc_set_user_context_state(false, false);
        // A return of 1 means that this call made the block. A block left behind by an earlier
        // test would give 0 and stop the test here, which is why TearDown releases it.
        ASSERT_EQ(qxenc_create_shared_block(), 1);
    }
    void TearDown() override {
        qxenc_release_shared_block();
        qxenc_free_entrust_utility();
        // The titles are read once and then kept for the process, so without this reset a later
        // test would see the titles of this test's registry.
        qxenc_product_reset();
        unsetenv("QX_RUNDIR");
        unsetenv("QXDIR");
        unsetenv("KVFDLG_ANSWER");
        fs::remove_all(dir_);
    }
    // Gives the first line of the note the helper stub leaves about the request it read. If the
    // helper did not run, the file is missing and the result is an empty string, so a comparison
    // fails instead of throwing.
    std::string seen() {
        std::ifstream in(dir_ + "/run/kvfdlg-seen");
        std::string line;
        std::getline(in, line);
        return line;
    }
    // Left to the single tests because one of them needs the helper to be missing first. copy_file
    // throws when the target exists, so a test can call this just once.
    void install_helper() { fs::copy_file(QX_KVFDLG_STUB, dir_ + "/qx/bin/KVFDlg"); }
    std::string dir_;
};

TEST_F(ServicesTest, BlockIsCreatedOnceAndIsTheOwnersOnly) {
    EXPECT_EQ(qxenc_create_shared_block(), 0);
    EXPECT_FALSE(qxenc_shared_block_existed());
    struct stat st {};
    ASSERT_EQ(stat(qx_file_mapping_path(QXENC_FDLG_NAME).c_str(), &st), 0);
    // The mask removes the file type bits of st_mode and leaves the permissions: read and write
    // for the owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (geteuid() != 0) GTEST_SKIP() << "needs root to try as another user";
    // The child gives up root and tries to open the block. It leaves through _exit so that it runs
    // none of the test program's cleanup, and its exit code tells the cases apart: 0 refused, 1
    // opened, 3 could not change user.
    pid_t child = fork();
    if (child == 0) {
        // The group goes first, since after setuid the process no longer has the right to change
        // it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        _exit(OpenFileMapping(QXENC_FDLG_NAME) ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The helper reads the request at its offsets and writes the result; the
// result is cleared before each request and read back cut at 255.
TEST_F(ServicesTest, FileChoiceThroughTheHelper) {
    install_helper();
    const char* filter = "Entrust Profiles(*.epf)|*.epf|All Files(*.*)|*.*||";
    // The order of the rows matters: "none" follows a row that returned a path, so a result left
    // in the block would show up as its path. "fail" follows "fill" for the same reason.
    struct Case {
        const char* answer;
        int result;
        std::string path;
        uint32_t exit_code;
    } cases[] = {
        {"/home/user/alice.epf", 1, "/home/user/alice.epf", 0},
        {"none", 0, "", 0},  // the earlier path is not read back
        {"fill", 1, std::string(255, 'p'), 0},
        {"fail", -4, "", 3},
    };
    for (const Case& c : cases) {
        setenv("KVFDLG_ANSWER", c.answer, 1);
        std::string path, error;
        // No row expects 99, so a call that leaves the exit code unwritten fails the check below.
        uint32_t code = 99;
        EXPECT_EQ(qxenc_kvfdlg_choose(0, "epf", "alice.epf", 0x1004, filter, "", "/home/user", &path, &error, &code),
                  c.result)
            << c.answer;
        EXPECT_EQ(path, c.path) << c.answer;
        EXPECT_EQ(code, c.exit_code) << c.answer;
        // The flags come back in decimal: 0x1004 is 4096 + 4 = 4100.
        EXPECT_EQ(seen(), std::string("0|4100|epf|alice.epf|") + filter + "|/home/user||") << c.answer;  // result cleared
    }
    char out[QXENC_FDLG_TEXT];
    // Reading the result succeeds even after the failed last row, because it depends on the block
    // being there and not on how the helper ended. The same read gives 0 once the block is
    // released.
    EXPECT_EQ(qxenc_read_file_result(out), 1);
}

// Browse: through the helper in the user's context (top-most dropped
// meanwhile, input that arrived meanwhile discarded), else the file dialog.
TEST_F(ServicesTest, BrowseChoosesTheWay) {
    install_helper();
    HWND dlg = CreateWindowEx("#32770", "Import Certificate", 0, nullptr, nullptr);
    qx_window_set_topmost(dlg, 1);
    OPENFILENAME ofn;
    ofn.filter = "PKCS#12 Files(*.p12; *.PFX)|*.p12; *.PFX|All Files(*.*)|*.*||";
    ofn.def_ext = "p12";
    ofn.flags = OFN_FILEMUSTEXIST;
    std::string error;

    // With both flags set the browse goes through the helper; with the second one cleared, further
    // down, it opens the file dialog in this process.
    qxenc_set_user_context_state(true, true);
    // This test program stands in for the user's shell.
    qxenc_set_user_shell(program_invocation_short_name);
    setenv("KVFDLG_ANSWER", "/home/user/alice.p12", 1);
    // Two input messages and one of another kind are queued before the browse. The count of 1
    // afterwards shows that the mouse and key messages were dropped and WM_USER + 1 was kept.
    PostMessage(dlg, WM_LBUTTONDOWN, 0, 0);
    PostMessage(dlg, WM_KEYDOWN, 13, 0);
    PostMessage(dlg, WM_USER + 1, 0, 0);
    EXPECT_EQ(qxenc_browse(dlg, &ofn, true, &error), 1);
    EXPECT_EQ(ofn.file, "/home/user/alice.p12");
    EXPECT_EQ(qx_window_topmost(dlg), 1);
    EXPECT_EQ(qx_queue_length(GetCurrentThreadId()), 1);  // only the non-input message is left
    setenv("KVFDLG_ANSWER", "fail", 1);
    // The browse folds the helper's failure into -1 with a text for the user, where
    // qxenc_kvfdlg_choose itself reports -4 for the same answer.
    EXPECT_EQ(qxenc_browse(dlg, &ofn, true, &error), -1);
    EXPECT_EQ(error, "KVFDlg application failed");
    qxenc_set_user_shell("explorer.exe");

    // On the user's own desktop: the file dialog, counted as modal over the frame.
    qxenc_set_user_context_state(true, false);
    qxenc_set_frame(dlg);
    // The file is created first because ofn still carries OFN_FILEMUSTEXIST.
    std::string chosen = dir_ + "/bob.p12";
    std::ofstream(chosen) << "x";
    QxScriptedUser user;
    user.answer_file(chosen.c_str());
    int modal_seen = -1;
    // The modal count is sampled at the moment the dialog opens, and -1 would mean that no such
    // event came. The observer holds modal_seen by reference, so it is removed before that
    // variable goes out of scope.
    int observer = qx_ui_observe([&](const QxUiEvent& e) {
        if (e.change == QxUiChange::file_open) modal_seen = qxenc_frame_modal_count();
    });
    EXPECT_EQ(qxenc_browse(dlg, &ofn, true, &error), 1);
    qx_ui_unobserve(observer);
    EXPECT_EQ(ofn.file, chosen);
    EXPECT_EQ(modal_seen, 1);
    qxenc_set_frame(0);
    // Takes the WM_USER + 1 message out of this thread's queue, so that it is not left for a later
    // test that counts messages.
    MSG m;
    while (PeekMessage(&m, 1)) DispatchMessage(&m);
    DestroyWindow(dlg);
}

// Each text field takes 255 characters and refuses 256. The array is rebuilt in every round, so
// one field alone is too long and causes the refusal.
TEST_F(ServicesTest, RequestsThatDoNotFit) {
    std::string at_limit(255, 'a'), over(256, 'a');
    EXPECT_EQ(qxenc_write_file_request(1, "ini", at_limit.c_str(), 0, "", "", ""), 1);
    for (int field = 0; field < 5; ++field) {
        const char* t[5] = {"ini", "x", "f||", "t", "d"};
        t[field] = over.c_str();
        EXPECT_EQ(qxenc_write_file_request(1, t[0], t[1], 0, t[2], t[3], t[4]), 0) << field;
    }
    // Nothing of the refused requests was written.
    HANDLE m = OpenFileMapping(QXENC_FDLG_NAME);
    // Looks at the raw block through a second mapping. The refused requests carried other file
    // names, such as "x", so finding the 255 letters shows that they left the block alone.
    ASSERT_NE(m, nullptr);
    auto* v = static_cast<char*>(MapViewOfFile(m, 0));
    EXPECT_EQ(std::string(v + QXENC_FDLG_FILE), at_limit);
    EXPECT_EQ(v[QXENC_FDLG_OPEN], 1);
    UnmapViewOfFile(v);
    CloseHandle(m);

    std::string path, error;
    // The two failures are set up one at a time: here the block exists and the helper is missing,
    // which gives -1; at the end the helper exists and the block is gone, which gives -2.
    EXPECT_EQ(qxenc_kvfdlg_choose(1, "", "", 0, "", "", "", &path, &error, nullptr), -1);
    EXPECT_EQ(error, "KVFDlg application missing");
    // TearDown releases the block again, so the release has to accept one that is already gone.
    qxenc_release_shared_block();
    install_helper();
    EXPECT_EQ(qxenc_write_file_request(1, "", "", 0, "", "", ""), 0);
    char out[QXENC_FDLG_TEXT];
    EXPECT_EQ(qxenc_read_file_result(out), 0);
    EXPECT_EQ(qxenc_kvfdlg_choose(1, "", "", 0, "", "", "", &path, &error, nullptr), -2);
}

// The user-context start waits for the user's shell, but not for ever.
TEST_F(ServicesTest, UserContextStartWaitsForTheShellWithABound) {
    // No process has this name yet, so the start can only run into the 300 ms bound. Name and
    // bound outlive the test and are put back at its end.
    qxenc_set_user_shell("qxtest-shell");
    qxenc_set_shell_wait_ms(300);
    DWORD pid = 0;
    HANDLE process = nullptr;
    EXPECT_EQ(qxenc_run_in_user_context("/bin/true", nullptr, &pid, &process), static_cast<DWORD>(ERROR_TIMEOUT));

    // A copy of sleep under the shell's name serves as the running shell. Its 30 seconds also
    // limit how long it stays if the test stops early.
    std::string shell = dir_ + "/qxtest-shell";
    fs::copy_file("/bin/sleep", shell);
    PROCESS_INFORMATION sh;
    ASSERT_EQ(CreateProcess(shell.c_str(), (shell + " 30").c_str(), 0, nullptr, nullptr, &sh), 1);
    // Drops the record of the shell's own start, so the records read below come from the start
    // under test.
    qx_process_records_clear();
    EXPECT_EQ(qxenc_run_in_user_context("/bin/true", nullptr, &pid, &process), 0u);
    ASSERT_NE(process, nullptr);
    uint32_t code = 1;
    EXPECT_EQ(qx_process_wait(process, 5000, 9, &code), static_cast<uint32_t>(WAIT_OBJECT_0));
    EXPECT_EQ(code, 0u);
    CloseHandle(process);
    auto records = qx_process_records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().program, "/bin/true");
    EXPECT_NE(records.back().flags & CREATE_NEW_CONSOLE, 0u);
    EXPECT_EQ(records.back().desktop, "");
    TerminateProcess(sh.hProcess, 0);
    qx_process_wait(sh.hProcess, 5000, 9, &code);
    CloseHandle(sh.hProcess);
    CloseHandle(sh.hThread);
    qxenc_set_user_shell("explorer.exe");
    qxenc_set_shell_wait_ms(120000);
}

// The kit is loaded only from a file above 9 bytes in the system directory.
TEST_F(ServicesTest, EntrustKitSizeRuleAndExports) {
    std::string kit = qxenc_entrust_utility_path();
    EXPECT_EQ(kit, dir_ + "/root/windows/system32/entpm10.dll");
    EXPECT_EQ(CheckEnturstDLLSize(), 0);
    EXPECT_EQ(LoadEntrustUtility(), 0);
    // A source with a slash is a module to copy and its size is not checked, hence the 0; any
    // other source is written out as the file's bytes.
    struct Case {
        const char* what;
        std::string source;  // a module to copy, or bytes
        size_t size;
        int loaded;
        bool all_entries;
    } cases[] = {
        {"empty", "", 0, 0, false},
        {"9 bytes", "123456789", 9, 0, false},
        {"10 bytes that are no module", "1234567890", 10, 0, false},
        {"the kit", QX_ENTPM10, 0, 1, true},
        {"a kit without most exports", QX_ENTPM10_PARTIAL, 0, 1, false},
    };
    for (const Case& c : cases) {
        // The kit of the previous row is unloaded before its file is removed, and the file must be
        // gone because copy_file refuses an existing target.
        qxenc_free_entrust_utility();
        fs::remove(kit);
        if (c.source.find('/') != std::string::npos) {
            fs::copy_file(c.source, kit);
        } else {
            std::ofstream(kit) << c.source;
            EXPECT_EQ(CheckEnturstDLLSize(), static_cast<long>(c.size)) << c.what;
        }
        EXPECT_EQ(LoadEntrustUtility(), c.loaded) << c.what;
        const QxencEntrustKit& k = qxenc_entrust_kit();
        EXPECT_EQ(k.create_profile != nullptr, c.all_entries) << c.what;
        EXPECT_EQ(k.login != nullptr && k.logout && k.query_log_warning && k.create_key_pair, c.all_entries)
            << c.what;
        EXPECT_EQ(k.query_version != nullptr, c.loaded == 1) << c.what;
        // The partial kit counts as loaded and offers its version query, yet the status text still
        // reports it as not properly loaded. Callers must therefore check the entry they need and
        // not rely on the load result.
        if (!c.all_entries) {
            EXPECT_EQ(qxenc_entrust_status_text(0), "Error: entpm10.dll was not properly loaded");
        }
    }
}

TEST_F(ServicesTest, EntrustKitMakesAProfile) {
    fs::copy_file(QX_ENTPM10, qxenc_entrust_utility_path());
    ASSERT_EQ(LoadEntrustUtility(), 1);
    const QxencEntrustKit& k = qxenc_entrust_kit();
    void* session = nullptr;
    ASSERT_EQ(k.login("entrust.ini", "alice", nullptr, 0, &session, nullptr), 0);
    std::string profile = dir_ + "/alice.epf";
    EXPECT_EQ(k.create_profile(session, profile.c_str(), "pw-1", "12345678", "ABCD-EFGH"), 0);
    // The same path a second time replaces the profile and gives 1. Positive codes are warnings
    // with the work done, negative ones such as -1000 are errors.
    EXPECT_EQ(k.create_profile(session, profile.c_str(), "pw-1", "12345678", "ABCD-EFGH"), 1);
    EXPECT_EQ(qxenc_entrust_status_text(1), "Warning: An existing profile was replaced.");
    EXPECT_EQ(k.create_profile(session, profile.c_str(), "", "1", "2"), -1000);
    EXPECT_EQ(qxenc_entrust_status_text(-1000), "Error: A required value is missing.");
    EXPECT_EQ(k.logout(session), 0);
    // The profile is a PKCS#12 file that opens with its password only.
    std::string check = "openssl pkcs12 -in " + profile + " -noout -passin pass:";
    EXPECT_EQ(std::system((check + "pw-1 2>/dev/null").c_str()), 0);
    // The wrong password must fail as well, otherwise a file without any protection would pass the
    // check above.
    EXPECT_NE(std::system((check + "wrong 2>/dev/null").c_str()), 0);
}

TEST_F(ServicesTest, ProductTitles) {
    EXPECT_EQ(qxenc_product_short_name(), "Kestrevane");
    EXPECT_EQ(qxenc_product_title(), "Halyx Kestrevane");
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marvisk\\Kestrevane", &key), ERROR_SUCCESS);
    DWORD on = 1;
    RegSetValueEx(key, "ZLANEnabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
    RegCloseKey(key);
    EXPECT_EQ(qxenc_product_title(), "Halyx Kestrevane");  // read once per process
    qxenc_product_reset();
    EXPECT_EQ(qxenc_product_title(), "Halyx Kestrevault");
    EXPECT_EQ(qxenc_product_short_name(), "Kestrevault");
}

}  // namespace

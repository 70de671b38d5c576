#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/win/process.h"
#include "platform/win/thread.h"

namespace {

void close_both(PROCESS_INFORMATION& pi) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

// The session id of a running process, from /proc.
long session_of(uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    size_t close_paren = all.rfind(')');
    if (close_paren == std::string::npos) return -1;
    char state = 0;
    long ppid = 0, pgrp = 0, session = -1;
    std::sscanf(all.c_str() + close_paren + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session);
    return session;
}

TEST(Process, HiddenStartIsRecordedAndGivesItsExitCode) {
    qx_process_records_clear();
    STARTUPINFO si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi;
    const char* line = "/bin/sh -c \"exit 3\"";
    ASSERT_EQ(CreateProcess(nullptr, line, CREATE_NO_WINDOW, &si, "/tmp", &pi), 1);
    EXPECT_NE(pi.dwProcessId, 0u);
    EXPECT_EQ(pi.dwThreadId, pi.dwProcessId);
    uint32_t code = 0;
    EXPECT_EQ(qx_process_wait(pi.hProcess, 10000, 99, &code), WAIT_OBJECT_0);
    EXPECT_EQ(code, 3u);
    // The thread handle stands for the same ended process.
    EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), WAIT_OBJECT_0);

    auto recs = qx_process_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].program, "/bin/sh");
    EXPECT_EQ(recs[0].command_line, line);
    EXPECT_EQ(recs[0].flags, CREATE_NO_WINDOW);
    EXPECT_EQ(recs[0].show_window, SW_HIDE);
    EXPECT_EQ(recs[0].directory, "/tmp");
    EXPECT_EQ(recs[0].user, "");
    EXPECT_EQ(recs[0].pid, pi.dwProcessId);
    close_both(pi);
}

TEST(Process, HangingChildIsEndedAfterItsTimeOut) {
    PROCESS_INFORMATION pi;
    ASSERT_EQ(CreateProcess("/bin/sleep", "sleep 30", 0, nullptr, nullptr, &pi), 1);
    uint32_t code = 0;
    // The kill code is one a normal exit could give too: the result tells.
    EXPECT_EQ(qx_process_wait(pi.hProcess, 50, 1, &code), WAIT_TIMEOUT);
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_OBJECT_0);
    ASSERT_EQ(GetExitCodeProcess(pi.hProcess, &code), 1);
    EXPECT_EQ(code, 1u);
    close_both(pi);

    // A child that exits by itself keeps its own code even when the caller
    // tries to end it afterwards.
    ASSERT_EQ(CreateProcess(nullptr, "/bin/sh -c \"exit 5\"", 0, nullptr, nullptr, &pi), 1);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(TerminateProcess(pi.hProcess, 77), 1);
    ASSERT_EQ(GetExitCodeProcess(pi.hProcess, &code), 1);
    EXPECT_EQ(code, 5u);
    close_both(pi);
}

TEST(Process, NewConsoleStartsANewSession) {
    PROCESS_INFORMATION pi;
    ASSERT_EQ(CreateProcess("\\bin\\sleep", "sleep 30", CREATE_NEW_CONSOLE, nullptr, nullptr, &pi), 1);
    EXPECT_EQ(session_of(pi.dwProcessId), static_cast<long>(pi.dwProcessId));
    EXPECT_NE(session_of(pi.dwProcessId), session_of(getpid()));
    uint32_t code = 0;
    EXPECT_EQ(qx_process_wait(pi.hProcess, 0, 258, &code), WAIT_TIMEOUT);
    close_both(pi);
}

TEST(Process, RefusedStarts) {
    PROCESS_INFORMATION pi;
    EXPECT_EQ(CreateProcess("/nonexistent/program", nullptr, 0, nullptr, nullptr, &pi), 0);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(CreateProcess(nullptr, "qx-no-such-program-anywhere -x", 0, nullptr, nullptr, &pi), 0);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(CreateProcess("/bin/true", nullptr, 0, nullptr, "/nonexistent/dir", &pi), 0);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(CreateProcess(nullptr, "   ", 0, nullptr, nullptr, &pi), 0);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
    uint32_t code;
    EXPECT_EQ(qx_process_wait(nullptr, 0, 0, &code), WAIT_FAILED);
}

TEST(Process, StartWithoutWaitingLeavesNoZombie) {
    PROCESS_INFORMATION pi;
    ASSERT_EQ(CreateProcess(nullptr, "/bin/sh -c \"exit 0\"", 0, nullptr, nullptr, &pi), 1);
    const pid_t pid = static_cast<pid_t>(pi.dwProcessId);
    HANDLE watch = OpenProcess(pid);
    ASSERT_NE(watch, nullptr);
    close_both(pi);
    ASSERT_EQ(WaitForSingleObject(watch, 10000), WAIT_OBJECT_0);
    CloseHandle(watch);
    // The next start reaps what the first one left.
    ASSERT_EQ(CreateProcess("/bin/true", nullptr, 0, nullptr, nullptr, &pi), 1);
    uint32_t code = 1;
    EXPECT_EQ(qx_process_wait(pi.hProcess, 10000, 99, &code), WAIT_OBJECT_0);
    EXPECT_EQ(code, 0u);
    close_both(pi);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Process, UserContextStartNamesTheShellsUser) {
    qx_process_records_clear();
    HANDLE shell = OpenProcess(getpid());
    ASSERT_NE(shell, nullptr);
    PROCESS_INFORMATION pi;
    ASSERT_EQ(CreateProcessAsUser(shell, "/bin/true", nullptr, CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP,
                                  nullptr, nullptr, &pi),
              1);
    uint32_t code = 1;
    EXPECT_EQ(qx_process_wait(pi.hProcess, 10000, 99, &code), WAIT_OBJECT_0);
    EXPECT_EQ(code, 0u);
    close_both(pi);
    auto recs = qx_process_records();
    ASSERT_EQ(recs.size(), 1u);
    passwd* me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(recs[0].user, me->pw_name);
    EXPECT_EQ(recs[0].command_line, "/bin/true");
    CloseHandle(shell);
    EXPECT_EQ(CreateProcessAsUser(shell, "/bin/true", nullptr, 0, nullptr, nullptr, &pi), 0);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_INVALID_HANDLE));
}

TEST(Process, FindByProgramFile) {
    char tmpl[] = "/tmp/qxproc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string name = "QxFindMe" + std::to_string(getpid()) + ".exe";
    std::filesystem::copy_file("/bin/sleep", dir + "/" + name);
    chmod((dir + "/" + name).c_str(), 0755);

    uint32_t pid = 0;
    EXPECT_EQ(qx_find_process(name.c_str(), &pid), 0);
    PROCESS_INFORMATION pi;
    ASSERT_EQ(CreateProcess((dir + "/" + name).c_str(), "x 30", 0, nullptr, nullptr, &pi), 1);
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    struct Case {
        std::string query;
        int found;
    } cases[] = {
        {name, 1},
        {upper, 1},                          // case does not matter
        {"C:\\Program Files\\" + name, 1},   // only the file-name part counts
        {"/elsewhere/" + name, 1},
        {name + "x", 0},
        {name.substr(0, name.size() - 4), 0},  // no match on a prefix
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        pid = 0;
        EXPECT_EQ(qx_find_process(c.query.c_str(), &pid), c.found);
        if (c.found) {
            EXPECT_EQ(pid, pi.dwProcessId);
        }
    }
    uint32_t code;
    EXPECT_EQ(qx_process_wait(pi.hProcess, 0, 1, &code), WAIT_TIMEOUT);
    close_both(pi);
    EXPECT_EQ(qx_find_process(name.c_str(), &pid), 0);
    std::filesystem::remove_all(dir);
}

TEST(Process, CommandLineSplitting) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"nbtstat -R", {"nbtstat", "-R"}},
        {"  a\t b  ", {"a", "b"}},
        {"\"C:\\Program Files\\x.exe\" -l", {"C:\\Program Files\\x.exe", "-l"}},
        {"a\\\\b", {"a\\\\b"}},            // backslashes alone are literal
        {"\"a\\\\\" b", {"a\\", "b"}},     // 2n backslashes before a quote: n, and the quote groups
        {"a\\\"b", {"a\"b"}},              // 2n+1: n and a literal quote
        {"\"one; rm -rf /\"", {"one; rm -rf /"}},  // no shell: one word
        {"x\"\"y", {"xy"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(qx_split_command_line(c.line), c.words);
    }
}

}  // namespace

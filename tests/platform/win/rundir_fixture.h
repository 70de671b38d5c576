// A run directory of its own for every test, and a way to run code in a
// second process.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class RunDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qxwin-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("QX_RUNDIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QX_RUNDIR");
        std::filesystem::remove_all(dir_);
    }
    // Runs body in a child process; its result is the child's exit code.
    template <class F>
    static int in_child(F body) {
        pid_t pid = fork();
        if (pid == 0) _exit(body());
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string dir_;
};

// An installation directory of its own for a test, with "conf" and "lib"
// and the log, named by QXDIR while the test runs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/qxobj/qxobjfile.h"
#include "lib/qxu/qxprint.h"

namespace qxtest {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

inline void spit(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

class InstallDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qxinstall-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ / "conf");
        fs::create_directories(root_ / "lib");
        setenv("QXDIR", root_.c_str(), 1);
        ASSERT_EQ(qx_log_open((root_ / "test.log").c_str(), 0), 0);
    }
    void TearDown() override {
        objfile_free_databases();
        qx_log_close();
        unsetenv("QXDIR");
        fs::remove_all(root_);
    }
    std::string log() { return slurp(root_ / "test.log"); }
    fs::path conf(const char* name) { return root_ / "conf" / name; }
    fs::path lib(const char* name) { return root_ / "lib" / name; }

    fs::path root_;
};

}  // namespace qxtest

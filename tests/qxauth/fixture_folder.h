// Fixtures made by outside tools (javac, jar, zip, gcab ...) in a temporary
// folder shared by the tests of one suite.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

inline bool have(const char* tool) {
    return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class FixtureFolder : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/qxfilter-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = new std::filesystem::path(tmpl);
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(*dir_);
        delete dir_;
        dir_ = nullptr;
    }
    // Runs cmd in the folder, its output dropped.
    static bool sh(const std::string& cmd) {
        return std::system(("cd '" + dir_->string() + "' && " + cmd + " >/dev/null 2>&1").c_str()) == 0;
    }
    static inline std::filesystem::path* dir_ = nullptr;
};

// A temporary installation directory as $QXDIR for the length of a test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

class TempInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qxinstXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top_ = tmpl;
        if (const char* old = getenv("QXDIR")) old_qxdir_ = old;
        setenv("QXDIR", top_.c_str(), 1);
        for (const char* sub : {"bin", "conf", "tmp"}) std::filesystem::create_directories(top_ + "/" + sub);
    }
    void TearDown() override {
        if (old_qxdir_) setenv("QXDIR", old_qxdir_->c_str(), 1);
        else unsetenv("QXDIR");
        std::filesystem::remove_all(top_);
    }

    std::string path(const std::string& rel) const { return top_ + "/" + rel; }

    static void write_file(const std::string& p, const std::string& data) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << data;
    }
    static std::string read_file(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static bool exists(const std::string& p) { return std::filesystem::exists(p); }

    std::string top_;
    std::optional<std::string> old_qxdir_;
};

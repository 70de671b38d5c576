#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/qxu/qxfname.h"
#include "lib/qxu/qxos.h"
#include "lib/qxu/qxprint.h"

namespace {

TEST(FileNames, BasenameAndDirname) {
    struct Case {
        const char* path;
        const char* base;
        const char* dir;
    } cases[] = {
        {"/opt/qx/conf/rules.objects", "rules", "/opt/qx/conf/"},
        {"conf\\rules.objects", "rules", "conf\\"},
        {"/tmp/a.txt", "a.txt", "/tmp/"},
        {"objects.C", "objects", "."},
        {"userc.C\"", "userc", "."},
        {"x/y/policy.W", "policy", "x/y/"},
        {"x/y/policy.w", "policy.w", "x/y/"},
        {"a.b.pf", "a.b", "."},
        {"rules.set.bak", "rules.set.bak", "."},
        {"noext", "noext", "."},
        {"dir/", "", "dir/"},
        {"", "", "."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qx_basename(c.path), c.base) << c.path;
        EXPECT_EQ(qx_dirname(c.path), c.dir) << c.path;
    }
}

class FcopenTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qx_fcopen_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top_ = tmpl;
        std::filesystem::create_directories(top_ + "/tmp");
        std::filesystem::create_directories(top_ + "/conf");
        old_ = getenv("QXDIR") ? getenv("QXDIR") : "";
        setenv("QXDIR", top_.c_str(), 1);
    }
    void TearDown() override {
        if (old_.empty())
            unsetenv("QXDIR");
        else
            setenv("QXDIR", old_.c_str(), 1);
        std::filesystem::remove_all(top_);
    }
    std::string top_, old_;
};

TEST_F(FcopenTest, PathComposition) {
    struct Case {
        const char* file;
        const char* suffix;
        const char* dir;
        std::string path;
    } cases[] = {
        {"/x/conf/rules.objects", "bak", nullptr, top_ + "/tmp/rules.bak"},
        {"/x/conf/rules.objects", ".bak", "conf", top_ + "/conf/rules.bak"},
        {"/abs/dir/rules.W", "", "", "/abs/dir/rules"},
        {"rules.C", nullptr, "/other", "/other/rules"},
    };
    for (const auto& c : cases) {
        std::string path;
        EXPECT_EQ(qx_fcopen(&path, c.file, c.suffix, "name", c.dir), nullptr);
        EXPECT_EQ(path, c.path) << c.file;
    }
}

TEST_F(FcopenTest, OpensForWritingAndReading) {
    std::string path;
    FILE* f = qx_fcopen(&path, "state.C", "tmp", "w", "conf");
    ASSERT_NE(f, nullptr);
    std::fputs("hello", f);
    std::fclose(f);
    EXPECT_EQ(path, top_ + "/conf/state.tmp");
    f = qx_fcopen(nullptr, "state.C", "tmp", nullptr, "conf");  // "r" by default
    ASSERT_NE(f, nullptr);
    char buf[8] = {};
    EXPECT_EQ(std::fread(buf, 1, sizeof buf - 1, f), 5u);
    std::fclose(f);
    EXPECT_EQ(qx_fcopen(nullptr, "missing", nullptr, "r", "conf"), nullptr);
}

TEST_F(FcopenTest, RefusesNamesThatLeaveTheDirectory) {
    std::string path = "unchanged";
    EXPECT_EQ(qx_fcopen(&path, "/x/..", nullptr, "name", "conf"), nullptr);
    EXPECT_EQ(qx_fcopen(&path, "conf/", nullptr, "w", "conf"), nullptr);
    EXPECT_EQ(path, "unchanged");
}

TEST(FileNames, ConvertPathAndWordCopy) {
    char path[] = "conf\\sub\\objects.C";
    EXPECT_STREQ(qx_convert_path(path), "conf/sub/objects.C");
    uint32_t words[5] = {1, 2, 3, 4, 5};
    lcopy(words, words + 1, 4);  // overlapping, source first
    EXPECT_EQ(words[1], 1u);
    EXPECT_EQ(words[4], 4u);
}

TEST(HerrorFmt, StampsShortTextsOnlyWhenVerbose) {
    char tmpl[] = "/tmp/qx_herror_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(qx_log_open(tmpl, 0), 0);
    int old = qx_verbose;
    qx_verbose = 0;
    herror_fmt("quiet");
    qx_verbose = 1;
    herror_fmt("short");
    std::string long_text(101, 'x');
    herror_fmt(long_text.c_str());
    qx_verbose = old;
    qx_log_close();
    std::ifstream in(tmpl);
    std::string first, second, extra;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_FALSE(std::getline(in, extra));
    unlink(tmpl);
    // "short ~~ Www Mmm dd hh:mm:ss yyyy"
    ASSERT_EQ(first.rfind("short ~~ ", 0), 0u) << first;
    EXPECT_EQ(first.size(), std::string("short ~~ ").size() + 24);
    EXPECT_EQ(second, long_text);
}

}  // namespace

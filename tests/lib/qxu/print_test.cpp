#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/qxu/qxprint.h"

namespace {

struct PrintTest : ::testing::Test {
    std::string path;
    void SetUp() override {
        char tmpl[] = "/tmp/qxprintXXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
        ASSERT_EQ(qx_log_open(path.c_str(), 0), 0);
    }
    void TearDown() override {
        qx_log_close();
        qx_verbose = 0;
        unlink(path.c_str());
    }
    std::string contents() {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(PrintTest, LinesEndWithNewlineAndLongOnesAreCut) {
    qx_error_log(0, -1, "first %d", 1);
    qx_debug_log(0, 0, "%s", std::string(9000, 'x').c_str());
    qx_log_close();
    std::string got = contents();
    EXPECT_EQ(got, "first 1\n" + std::string(8191, 'x') + "\n");
}

TEST_F(PrintTest, NothingIsLoggedWithoutALogFile) {
    qx_log_close();
    qx_error_log(0, 0, "lost");
    EXPECT_EQ(contents(), "");
}

TEST_F(PrintTest, AFailedWriteEndsLoggingQuietly) {
    int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    qx_log_attach_fd(fd);
    qx_error_log(0, 0, "disk full");
    EXPECT_FALSE(qx_log_is_open());
    qx_error_log(0, 0, "still quiet");  // must not crash or reopen
    EXPECT_FALSE(qx_log_is_open());
}

TEST_F(PrintTest, ConcurrentLinesStayWhole) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) qx_error_log(0, 0, "thread %d line %03d %s", t, i, "abcdefghij");
        });
    for (auto& th : threads) th.join();
    qx_log_close();
    std::istringstream in(contents());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        int t, i;
        char tail[16];
        ASSERT_EQ(sscanf(line.c_str(), "thread %d line %d %15s", &t, &i, tail), 3) << line;
        EXPECT_STREQ(tail, "abcdefghij");
    }
    EXPECT_EQ(n, 1600);
}

TEST_F(PrintTest, HexDumpTwentyBytesALineOnlyWhenVerbose) {
    unsigned char bytes[450];
    for (int i = 0; i < 450; ++i) bytes[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(qx_hex_dump(bytes, 45), 0);
    qx_verbose = 1;
    EXPECT_EQ(qx_hex_dump(bytes, 45), 45);
    EXPECT_EQ(qx_hex_dump(bytes, 450), 400);
    qx_log_close();
    std::istringstream in(contents());
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u + 20u);
    EXPECT_EQ(lines[0].substr(0, 9), "00 01 02 ");
    EXPECT_EQ(lines[0].size(), 60u);
    EXPECT_EQ(lines[2], "28 29 2a 2b 2c ");
    EXPECT_EQ(lines.back().substr(lines.back().size() - 3), "8f ");
}

TEST(IsIpText, Table) {
    struct Case { const char* text; int ok; int parts[4]; };
    const Case cases[] = {
        {"10.0.0.1", 1, {10, 0, 0, 1}},
        {"255.255.255.255", 1, {255, 255, 255, 255}},
        {"0.0.0.0", 1, {0, 0, 0, 0}},
        {"10.0.0", 0, {}},
        {"10.0.0.256", 0, {}},
        {"10..0.1", 0, {}},
        {"10.0.0.1a", 0, {}},
        {"10.0.0.1.", 0, {}},
        {"", 0, {}},
        {".1.2.3", 0, {}},
        {"1.2.3.99999999999", 0, {}},
        {"-1.2.3.4", 0, {}},
    };
    for (const Case& c : cases) {
        int parts[4] = {-1, -1, -1, -1};
        EXPECT_EQ(is_ip_text(c.text, parts), c.ok) << c.text;
        if (c.ok) {
            for (int i = 0; i < 4; ++i) EXPECT_EQ(parts[i], c.parts[i]) << c.text;
        }
    }
    EXPECT_EQ(is_ip_text(nullptr, nullptr), 0);
    EXPECT_EQ(is_ip_text("1.2.3.4", nullptr), 1);
}

}  // namespace

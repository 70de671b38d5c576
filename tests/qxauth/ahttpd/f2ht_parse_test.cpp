// The FTP gateway's readers of server text: listing lines, control replies
// in any split, and the passive-mode address.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxauth/ahttpd/ahttpd_f2ht_parse.h"

namespace {

struct ListCase {
    const char* line;
    int ok;
    const char* name;
    int dir, file, link;
    long long size;
    int month, day, hour, minute, year;
};

class ListParse : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListParse, Fields) {
    const ListCase& c = GetParam();
    std::string line = c.line;
    f2ht_dir_entry e;
    ASSERT_EQ(listparse(line.data(), line.size(), &e), c.ok ? 0 : -1) << line;
    if (!c.ok) return;
    EXPECT_EQ(std::string(e.name, static_cast<size_t>(e.name_len)), c.name);
    EXPECT_EQ(e.dir, c.dir);
    EXPECT_EQ(e.file, c.file);
    EXPECT_EQ(e.link, c.link);
    EXPECT_EQ(e.size, c.size);
    EXPECT_EQ(e.month, c.month);
    EXPECT_EQ(e.day, c.day);
    EXPECT_EQ(e.hour, c.hour);
    EXPECT_EQ(e.minute, c.minute);
    EXPECT_EQ(e.year, c.year);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ListParse,
    ::testing::Values(
        // Unix, as vsftpd writes them (numeric owners), with a time or a year.
        ListCase{"-rw-r--r--    1 0        0            1234 Mar 05 09:07 readme.txt", 1, "readme.txt", 0, 1, 0, 1234, 3, 5, 9, 7, 0},
        ListCase{"drwxr-xr-x    2 0        0            4096 Jan 01  2020 pub", 1, "pub", 1, 0, 0, 4096, 1, 1, 0, 0, 2020},
        ListCase{"-rw-r--r--    1 0        0               0 DEC 31  1999 empty", 1, "empty", 0, 1, 0, 0, 12, 31, 0, 0, 1999},
        // No group column; a month in any case.
        ListCase{"-rw-r--r--   1 folder       5 jun  7 1:02 old", 1, "old", 0, 1, 0, 5, 6, 7, 1, 2, 0},
        ListCase{"-rw-r--r--   1 ftp    77 Feb 28 23:59 nogroup", 1, "nogroup", 0, 1, 0, 77, 2, 28, 23, 59, 0},
        // Blanks inside and after the name stay.
        ListCase{"-rw-r--r--    1 0        0              10 Apr 10 10:10 a  b c ", 1, "a  b c ", 0, 1, 0, 10, 4, 10, 10, 10, 0},
        // Links lose their target; sizes beyond 2 GiB.
        ListCase{"lrwxrwxrwx    1 0        0               7 May 02 12:00 cur -> release", 1, "cur", 0, 0, 1, 7, 5, 2, 12, 0, 0},
        ListCase{"-rw-r--r--    1 0        0      5368709120 Aug 08 08:08 huge.iso", 1, "huge.iso", 0, 1, 0, 5368709120LL, 8, 8, 8, 8, 0},
        ListCase{"crw-rw-rw-    1 0        0            1234 Nov 11 11:11 tty", 1, "tty", 0, 1, 0, 1234, 11, 11, 11, 11, 0},
        // DOS: 12 AM is midnight, 12 PM noon.
        ListCase{"04-27-00  12:09AM       <DIR>          licensed", 1, "licensed", 1, 0, 0, 0, 4, 27, 0, 9, 0},
        ListCase{"04-14-00  12:47PM                  589 readme.htm", 1, "readme.htm", 0, 1, 0, 589, 4, 14, 12, 47, 0},
        ListCase{"11-02-21  03:05PM           3000000000 big file.bin", 1, "big file.bin", 0, 1, 0, 3000000000LL, 11, 2, 15, 5, 0},
        ListCase{"01-01-99  01:00am                    1 one", 1, "one", 0, 1, 0, 1, 1, 1, 1, 0, 0},
        // EPLF facts.
        ListCase{"+i8388621.29609,m824255902,/,\tdev", 1, "dev", 1, 0, 0, 0, 0, 0, 0, 0, 0},
        ListCase{"+i8388621.44468,m839956783,r,s10376,\tRFCEPLF", 1, "RFCEPLF", 0, 1, 0, 10376, 0, 0, 0, 0, 0},
        ListCase{"+r,s0,up644,\tzero", 1, "zero", 0, 1, 0, 0, 0, 0, 0, 0, 0},
        // Damaged lines.
        ListCase{"+x12,\tname", 0, "", 0, 0, 0, 0, 0, 0, 0, 0, 0},
        ListCase{"+r,s10376", 0, "", 0, 0, 0, 0, 0, 0, 0, 0, 0},
        ListCase{"+r,sbig,\tname", 0, "", 0, 0, 0, 0, 0, 0, 0, 0, 0},
        ListCase{"total 12", 0, "", 0, 0, 0, 0, 0, 0, 0, 0, 0},
        ListCase{"-rw-r--r--    1 0        0            1234 Mar 05 09:07", 0, "", 0, 0, 0, 0, 0, 0, 0, 0, 0},
        ListCase{"-rw-r--r--    1 0        0            1234 Xyz 05 09:07 x", 0, "", 0, 0, 0, 0, 0, 0, 0, 0, 0},
        ListCase{"-rw-r--r--    1 0        0            1234 Mar 45 09:07 x", 0, "", 0, 0, 0, 0, 0, 0, 0, 0, 0},
        ListCase{"-rw-r--r--    1 0        0            1234 Mar 05 99:07 x", 0, "", 0, 0, 0, 0, 0, 0, 0, 0, 0},
        ListCase{"04-27-00  13:09PM       <DIR>          x", 0, "", 0, 0, 0, 0, 0, 0, 0, 0, 0},
        ListCase{"04-27-00  10:09XM       <DIR>          x", 0, "", 0, 0, 0, 0, 0, 0, 0, 0, 0},
        ListCase{"13-27-00  10:09AM       <DIR>          x", 0, "", 0, 0, 0, 0, 0, 0, 0, 0, 0},
        ListCase{"04-27-00  10:09AM       <DIR>", 0, "", 0, 0, 0, 0, 0, 0, 0, 0, 0},
        ListCase{"?garbage", 0, "", 0, 0, 0, 0, 0, 0, 0, 0, 0}));

// The replies read back from a byte stream, whatever the split.
struct ReplyCase {
    const char* what;
    std::string stream;
    int ok;                         // feed result
    std::vector<int> codes;         // complete replies
    std::vector<size_t> line_counts;
};

class ReplyReader : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyReader, AnySplit) {
    const ReplyCase& c = GetParam();
    for (size_t step : {c.stream.size() + 1, size_t{1}, size_t{2}, size_t{7}}) {
        f2ht_reply_reader r;
        std::vector<f2ht_reply> out;
        int res = 0;
        for (size_t i = 0; i < c.stream.size() && res == 0; i += step)
            res = r.feed(c.stream.data() + i, std::min(step, c.stream.size() - i), &out);
        EXPECT_EQ(res, c.ok ? 0 : -1) << c.what << " step " << step;
        std::vector<int> codes;
        std::vector<size_t> counts;
        for (auto& rep : out) {
            codes.push_back(rep.code);
            counts.push_back(rep.lines.size());
        }
        EXPECT_EQ(codes, c.codes) << c.what << " step " << step;
        if (!c.line_counts.empty()) {
            EXPECT_EQ(counts, c.line_counts) << c.what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyReader,
    ::testing::Values(
        ReplyCase{"plain", "220 ready\r\n331 pw\r\n", 1, {220, 331}, {1, 1}},
        ReplyCase{"bare LF", "220 ready\n", 1, {220}, {1}},
        ReplyCase{"code alone", "226\r\n", 1, {226}, {1}},
        ReplyCase{"multi-line greeting", "220-one\r\ntwo\r\n220-three\r\n 220 four\r\n220 end\r\n", 1, {220}, {5}},
        ReplyCase{"multi-line 230 then 200", "230-Hi\r\n230-there\r\n230 ok\r\n200 I\r\n", 1, {230, 200}, {3, 1}},
        ReplyCase{"other code inside multi", "211-a\r\n213 x\r\n211 end\r\n", 1, {211}, {3}},
        ReplyCase{"incomplete kept", "220 ok\r\n230-wait", 1, {220}, {1}},
        ReplyCase{"no code", "hello\r\n", 0, {}, {}},
        ReplyCase{"code 000", "000 zero\r\n", 0, {}, {}},
        ReplyCase{"code 999", "999 nine\r\n", 0, {}, {}},
        ReplyCase{"bad separator", "220x\r\n", 0, {}, {}},
        ReplyCase{"after a good one", "220 ok\r\nbad\r\n", 0, {220}, {1}},
        ReplyCase{"100 KB without LF", "220 " + std::string(100000, 'a'), 0, {}, {}},
        ReplyCase{"endless multi-line", "220-x\r\n" + [] {
                      std::string s;
                      while (s.size() <= 2 * F2HT_MAX_REPLY) s += std::string(100, 'b') + "\r\n";
                      return s;
                  }(), 0, {}, {}}));

TEST(ReplyText, AfterCode) {
    f2ht_reply r;
    r.lines = {"550-first", "550 Could not get file size."};
    EXPECT_EQ(r.text(), "Could not get file size.");
    r.lines = {"226"};
    EXPECT_EQ(r.text(), "");
}

TEST(Pasv, Forms) {
    struct Case {
        const char* text;
        int ok;
        const char* addr;
        int port;
    } cases[] = {
        {"Entering Passive Mode (127,0,0,1,195,80).", 1, "127.0.0.1", 195 * 256 + 80},
        {"Entering Passive Mode (10,1,2,3,0,21)", 1, "10.1.2.3", 21},
        {"=(255,255,255,255,255,255)", 1, "255.255.255.255", 65535},
        {"Entering Passive Mode (127,0,0,1,195)", 0, "", 0},
        {"Entering Passive Mode (127,0,0,1,195,80,1)", 0, "", 0},
        {"Entering Passive Mode (127,0,0,256,195,80)", 0, "", 0},
        {"Entering Passive Mode (127,0,0,1,195,1000)", 0, "", 0},
        {"Entering Passive Mode (127,0,,1,195,80)", 0, "", 0},
        {"Entering Passive Mode (127, 0,0,1,195,80)", 0, "", 0},
        {"Entering Passive Mode (-1,0,0,1,195,80)", 0, "", 0},
        {"Entering Passive Mode 127,0,0,1,195,80", 0, "", 0},
        {"Entering Passive Mode (127,0,0,1,195,80", 0, "", 0},
    };
    for (const auto& c : cases) {
        uint32_t addr = 0;
        uint16_t port = 0;
        ASSERT_EQ(f2ht_parse_pasv(c.text, &addr, &port), c.ok ? 0 : -1) << c.text;
        if (!c.ok) continue;
        in_addr a{addr};
        EXPECT_STREQ(inet_ntoa(a), c.addr) << c.text;
        EXPECT_EQ(ntohs(port), c.port) << c.text;
    }
}

}  // namespace

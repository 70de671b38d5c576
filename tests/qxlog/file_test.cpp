#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/qxobj/qxobjfile.h"
#include "lib/qxu/qxasync.h"
#include "lib/qxu/qxsock.h"
#include "log_fixture.h"
#include "qxlog/qxlog.h"
#include "qxlog/qxlog_file.h"
#include "qxlog/qxlog_fmt.h"

using logtest::LogDir;
using logtest::slurp;
using logtest::spit;

namespace {

class LogFiles : public LogDir {
protected:
    // A writer of qx.log with n records of format "all" (5), times 1000 + i,
    // field n = i.
    QxLvFile* write_records(int n, const char* name = "qx.log") {
        int status = 0;
        QxLvFile* f = lvfile_open(name, nullptr, 0, &status);
        EXPECT_NE(f, nullptr);
        for (int i = 0; i < n; ++i) {
            QxLogHdr h;
            h.kind = 5;
            h.time = 1000 + static_cast<uint32_t>(i);
            h.fid = qxlog_fid();
            std::vector<uint32_t> w(16, 0);
            w[0] = static_cast<uint32_t>(i);
            w.back() = QXLOG_NO_ALERT;
            h.len = static_cast<uint16_t>(4 * w.size());
            EXPECT_EQ(lvfile_write(f, h, w.data(), h.len), 0);
        }
        return f;
    }
    std::vector<uint32_t> read_all(QxLvFile* f) {
        std::vector<uint32_t> out;
        std::vector<uint8_t> d(QXLV_MAX_RECORD);
        QxLogHdr h;
        while (lvfile_index(f) < lvfile_count(f)) {
            if (lvfile_read(f, &h, d.data(), static_cast<int>(d.size()), nullptr) < 0) continue;
            uint32_t w;
            std::memcpy(&w, d.data(), 4);
            out.push_back(w);
        }
        return out;
    }
    void SetUp() override {
        LogDir::SetUp();
        ASSERT_EQ(log_formats_read(), 0);
    }
    static std::vector<uint32_t> upto(int n) {
        std::vector<uint32_t> v;
        for (int i = 0; i < n; ++i) v.push_back(static_cast<uint32_t>(i));
        return v;
    }
};

}  // namespace

TEST_F(LogFiles, ReadByNumberAndTime) {
    lvfile_close(write_records(20));
    int status = 0;
    QxLvFile* f = lvfile_open("qx.log", nullptr, QXLV_READONLY, &status);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(lvfile_count(f), 20);
    struct Case {
        long n;
        int whence;
        int result;
        uint32_t first;
    };
    const Case cases[] = {{0, SEEK_SET, 0, 0}, {7, SEEK_SET, 0, 7}, {-3, SEEK_END, 0, 17},
                          {21, SEEK_SET, -2, 0}, {-1, SEEK_SET, -2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        ASSERT_EQ(lvfile_seek(f, 0, SEEK_SET), 0);
        EXPECT_EQ(lvfile_seek(f, c.n, c.whence), c.result);
        if (c.result != 0) continue;
        std::vector<uint32_t> got = read_all(f);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), c.first);
    }
    struct TimeCase {
        uint32_t t;
        int result;
        long index;
    };
    const TimeCase times[] = {{0, 0, 0}, {1005, 0, 5}, {1019, 0, 19}, {2000, -1, 20}};
    for (const TimeCase& c : times) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(lvfile_seek_time(f, c.t), c.result);
        EXPECT_EQ(lvfile_index(f), c.index);
    }
    lvfile_close(f);
}

TEST_F(LogFiles, ReindexedWhenThePointerFileBelongsToAnotherFile) {
    lvfile_close(write_records(8));
    // The pointer file of another log file.
    std::string ptr = path("log/qx.logptr");
    std::string p = slurp(ptr);
    p[0] ^= 0x55;
    spit(ptr, p);
    int status = 0;
    QxLvFile* f = lvfile_open("qx.log", nullptr, 0, &status);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), upto(8));
    lvfile_close(f);
    f = lvfile_open("qx.log", nullptr, QXLV_READONLY, &status);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(lvfile_check(f), 0);
    lvfile_close(f);
}

TEST_F(LogFiles, LargeFilesAreReindexedInTheBackground) {
    lvfile_close(write_records(2500));
    std::filesystem::remove(path("log/qx.logptr"));
    int status = 0;
    QxLvFile* f = lvfile_open("qx.log", nullptr, 0, &status);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(lvfile_rebuilding(f), 1);
    EXPECT_LT(lvfile_count(f), 2500);
    ASSERT_TRUE(logtest::run_loop_until([&] { return lvfile_rebuilding(f) == 0; }, 5000));
    EXPECT_EQ(lvfile_count(f), 2500);
    lvfile_close(f);
    f = lvfile_open("qx.log", nullptr, QXLV_READONLY, &status);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), upto(2500));
    lvfile_close(f);
    // Closed while the rebuild runs: the rebuild's timer closes it.
    std::filesystem::remove(path("log/qx.logptr"));
    f = lvfile_open("qx.log", nullptr, 0, &status);
    ASSERT_NE(f, nullptr);
    lvfile_close(f);
    logtest::run_loop_until([] { return false; }, 300);
    f = lvfile_open("qx.log", nullptr, 0, &status);
    EXPECT_NE(f, nullptr) << "the writer's lock was let go";
    logtest::run_loop_until([&] { return lvfile_rebuilding(f) == 0; }, 5000);
    lvfile_close(f);
}

TEST_F(LogFiles, ResynchronisesPastGarbage) {
    lvfile_close(write_records(12));
    // Garbage in the middle: the bytes of records 5 and 6 overwritten.
    std::string log = slurp(path("log/qx.log"));
    std::string ptrs = slurp(path("log/qx.logptr"));
    uint32_t p5, p7;
    std::memcpy(&p5, ptrs.data() + QXLV_PTR_HEADER + 4 * 5, 4);
    std::memcpy(&p7, ptrs.data() + QXLV_PTR_HEADER + 4 * 7, 4);
    for (uint32_t i = p5; i < p7; ++i) log[i] = static_cast<char>(0xa5 ^ (i * 7));
    spit(path("log/qx.log"), log);
    std::filesystem::remove(path("log/qx.logptr"));
    int status = 0;
    QxLvFile* f = lvfile_open("qx.log", nullptr, 0, &status);
    ASSERT_NE(f, nullptr);
    std::vector<uint32_t> want = {0, 1, 2, 3, 4, 7, 8, 9, 10, 11};
    EXPECT_EQ(read_all(f), want);
    lvfile_close(f);
}

TEST_F(LogFiles, ReaderRepairsWhenNoWriterHoldsTheFile) {
    lvfile_close(write_records(6));
    std::string ptr = path("log/qx.logptr");
    std::string p = slurp(ptr);
    // Pointers that run backwards, and this process's id as the writer: a
    // live pid that holds no lock does not stop the repair.
    uint32_t bad = 0xfffff0;
    std::memcpy(p.data() + QXLV_PTR_HEADER, &bad, 4);
    uint32_t pid = htonl(static_cast<uint32_t>(getpid()));
    std::memcpy(p.data() + 4, &pid, 4);
    spit(ptr, p);
    int status = 0;
    EXPECT_EQ(lvfile_open("qx.log", nullptr, QXLV_READONLY, &status), nullptr);
    EXPECT_EQ(status, -2);
    QxLvFile* f = lvfile_open("qx.log", nullptr, QXLV_READONLY | QXLV_REPAIR, &status);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), upto(6));
    lvfile_close(f);
    f = lvfile_open("qx.log", nullptr, QXLV_READONLY, &status);
    ASSERT_NE(f, nullptr) << "the pointer file was mended";
    lvfile_close(f);
}

TEST_F(LogFiles, ReaderLeavesALiveWritersPointerFileAlone) {
    QxLvFile* w = write_records(4);
    std::string ptr = path("log/qx.logptr");
    std::string p = slurp(ptr);
    uint32_t bad = 0xfffff0;
    std::memcpy(p.data() + QXLV_PTR_HEADER, &bad, 4);
    spit(ptr, p);
    int status = 0;
    QxLvFile* f = lvfile_open("qx.log", nullptr, QXLV_READONLY | QXLV_REPAIR, &status);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), upto(4));  // indexed in memory
    lvfile_close(f);
    EXPECT_EQ(slurp(ptr), p);
    lvfile_close(w);
}

TEST_F(LogFiles, OneWriterAtATime) {
    QxLvFile* w = write_records(1);
    int status = 0;
    EXPECT_EQ(lvfile_open("qx.log", nullptr, 0, &status), nullptr);
    EXPECT_EQ(status, -1);
    lvfile_close(w);
    w = lvfile_open("qx.log", nullptr, 0, &status);
    EXPECT_NE(w, nullptr);
    lvfile_close(w);
}

TEST_F(LogFiles, FailedAppendLeavesTheFileAsItWas) {
    QxLvFile* f = write_records(3);
    uintmax_t before = std::filesystem::file_size(path("log/qx.log"));
    std::string ptr_before = slurp(path("log/qx.logptr"));
    // A file-size limit a few bytes past the end makes the next write short.
    struct sigaction ign {}, old {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &old);
    rlimit lim {}, saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    lim.rlim_cur = before + 10;
    lim.rlim_max = saved.rlim_max;
    setrlimit(RLIMIT_FSIZE, &lim);
    QxLogHdr h;
    h.kind = 5;
    h.fid = qxlog_fid();
    std::vector<uint32_t> w(16, 9);
    h.len = static_cast<uint16_t>(4 * w.size());
    int r = lvfile_write(f, h, w.data(), h.len);
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(std::filesystem::file_size(path("log/qx.log")), before);
    EXPECT_EQ(slurp(path("log/qx.logptr")), ptr_before);
    EXPECT_EQ(lvfile_write(f, h, w.data(), h.len), 0);
    lvfile_close(f);
    int status = 0;
    f = lvfile_open("qx.log", nullptr, QXLV_READONLY, &status);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), (std::vector<uint32_t>{0, 1, 2, 9}));
    lvfile_close(f);
}

TEST_F(LogFiles, SwitchedFileKeepsItsIdAndPointers) {
    QxLvFile* f = write_records(5);
    uint32_t id = lvfile_file_id(path("log/qx.log").c_str());
    EXPECT_EQ(lvfile_switchto(f, "old.log"), 0);
    EXPECT_FALSE(std::filesystem::exists(path("log/qx.log")));
    EXPECT_EQ(lvfile_file_id(path("log/old.log").c_str()), id);
    int status = 0;
    QxLvFile* r = lvfile_open("old.log", nullptr, QXLV_READONLY, &status);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(read_all(r), upto(5));
    lvfile_close(r);
    // A new qx.log is another file.
    QxLvFile* n = write_records(1);
    EXPECT_NE(lvfile_file_id(path("log/qx.log").c_str()), id);
    lvfile_close(n);
}

TEST_F(LogFiles, PrintMessageReadBack) {
    int status = 0;
    QxLvFile* f = lvfile_open("qx.log", nullptr, 0, &status);
    ASSERT_NE(f, nullptr);
    qxlog_set_local_files(f, nullptr, nullptr);
    struct Case {
        const char* names;
        std::vector<QxLogValue> values;
        const char* text;
    };
    std::string big(9000, 'x');
    std::string huge(20000, 'y');
    const Case cases[] = {
        {"n", {-5}, "n -5"},
        {"u", {7u}, "u 7"},
        {"h", {0xabcu}, "h abc"},
        {"src", {0x7f000001u}, "src 127.0.0.1"},
        {"text", {"hello world"}, "text hello world"},
        {"'text' n", {"quoted", 3}, "n 3"},
        {"text", {big.c_str()}, "text string error"},
        {"reason", {(7u << 16) | 3}, "reason third"},
        {"elapsed", {61u}, "elapsed 0:01:01"},
        {"missing n", {1, 4}, "n 4"},
        {"xm", {258u}, "xm SPort"},
        {"rule", {0xfffffffeu}, "rule old"},
        {"why", {7u}, "why violated unidirectional connection"},
        {"service", {0xffffffffu}, "service Unknown"},
        {"pct", {7u}, "pct 00007"},
        {"bad", {0x41u}, "bad 41"},
        {"odd", {9u}, "odd [strange] 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names);
        long before = lvfile_count(f);
        ASSERT_EQ(print_message_v("all", "![mail]", 2, 0, c.names, c.values.data(), static_cast<int>(c.values.size())), 0);
        ASSERT_EQ(lvfile_count(f), before + 1);
        lvfile_seek(f, before, SEEK_SET);
        QxLogHdr h;
        std::vector<uint8_t> d(QXLV_MAX_RECORD);
        uint32_t pos = 0;
        int n = lvfile_read(f, &h, d.data(), static_cast<int>(d.size()), &pos);
        ASSERT_GT(n, 0);
        EXPECT_EQ(qxlog_action(h), 2);
        const QxLogFormats* t = lvfile(f, h, pos);
        ASSERT_NE(t, nullptr);
        const auto* w = reinterpret_cast<const uint32_t*>(d.data());
        EXPECT_EQ(w[n / 4 - 1], 3u);  // the alert word
        std::string line;
        log_format_line(line, *t, h.kind, "![mail]", w, n / 4);
        EXPECT_EQ(line.rfind("![mail] ", 0), 0u) << line;
        EXPECT_NE(line.find(c.text), std::string::npos) << line;
    }
    // A text that cannot fit the record is cut, not written past it.
    ASSERT_EQ(print_message("all", nullptr, 2, 0, "text", {huge.c_str()}), 0);
    lvfile_seek(f, -1, SEEK_END);
    QxLogHdr h;
    std::vector<uint8_t> d(QXLV_MAX_RECORD);
    int n = lvfile_read(f, &h, d.data(), static_cast<int>(d.size()), nullptr);
    EXPECT_GT(n, 16000);
    EXPECT_LE(n, QXLOG_MAXDATA);
    qxlog_set_local_files(nullptr, nullptr, nullptr);
    lvfile_close(f);
}

TEST_F(LogFiles, TrackFile) {
    // No account id yet: the normal id has no line to go to.
    EXPECT_EQ(lvtrack_add_id(0, 5), -1);
    EXPECT_EQ(lvtrack_add_id(1, 100), 0);
    EXPECT_EQ(lvtrack_add_id(0, 200), 0);
    EXPECT_EQ(lvtrack_add_id(0, 300), 0);  // the column is full already
    EXPECT_EQ(lvtrack_add_id(1, 400), 0);  // the last line has no file name yet
    std::vector<QxLvTrackLine> lines;
    ASSERT_EQ(lvtrack_parse(&lines), 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].account, 100);
    EXPECT_EQ(lines[0].normal, 200);
    // Once another program has named the file, a new line starts.
    std::string text = slurp(path("log/qx.logtrack"));
    text.pop_back();
    spit(path("log/qx.logtrack"), text + "qx.log.1\n");
    EXPECT_EQ(lvtrack_add_id(1, 400), 0);
    EXPECT_EQ(lvtrack_add_id(0, 400), 0);
    lines.clear();
    ASSERT_EQ(lvtrack_parse(&lines), 0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].name, "qx.log.1");
    EXPECT_EQ(lines[1].account, 400);
    EXPECT_EQ(lines[1].normal, 401);  // equal to the account id: written plus one
    text = slurp(path("log/qx.logtrack"));
    EXPECT_EQ(text.rfind("AccountFileId  NormalFileId  LogFileName\n", 0), 0u);
    spit(path("log/qx.logtrack"), text + "abc 12\n77 x1\n");
    lines.clear();
    ASSERT_EQ(lvtrack_parse(&lines), 0);
    EXPECT_EQ(lines.size(), 2u);  // both damaged lines skipped
}

TEST_F(LogFiles, RecordsGoToTheirFiles) {
    int status = 0;
    QxLvFile* log = lvfile_open("qx.log", nullptr, 0, &status);
    QxLvFile* vlog = lvfile_open("qx.vlog", nullptr, 0, &status);
    QxLvFile* alog = lvfile_open("qx.alog", nullptr, 0, &status);
    ASSERT_TRUE(log && vlog && alog);
    qxlog_set_local_files(log, vlog, alog);
    ASSERT_EQ(print_message("all", nullptr, 2, 0, "n", {1}), 0);
    ASSERT_EQ(print_message("all", nullptr, 2, 1, "n", {2}), 0);      // vlog
    ASSERT_EQ(print_message("account", nullptr, 2, 0, "bytes", {3u}), 0);
    ASSERT_EQ(logsys_add_connection_packet("sys", 16), 0);
    qxlog_set_local_files(nullptr, nullptr, nullptr);
    EXPECT_EQ(lvfile_count(log), 2);   // the ordinary record and the system one
    EXPECT_EQ(lvfile_count(vlog), 2);  // the vlog record and the system one
    EXPECT_EQ(lvfile_count(alog), 1);
    lvfile_close(log);
    lvfile_close(vlog);
    lvfile_close(alog);
}

TEST_F(LogFiles, InterfaceNamesByOrigin) {
    int status = 0;
    QxLvFile* f = lvfile_open("qx.log", nullptr, 0, &status);
    ASSERT_NE(f, nullptr);
    // Origin 7 names two interfaces, origin 8 sends a list naming none.
    auto list = [&](uint32_t origin, std::vector<std::pair<const char*, uint32_t>> names) {
        std::vector<uint8_t> d(QXLOG_IFLIST_LEN, 0);
        uint32_t n = static_cast<uint32_t>(names.size());
        std::memcpy(d.data(), &n, 4);
        for (size_t i = 0; i < names.size(); ++i) {
            std::memcpy(d.data() + 4 + 20 * i, names[i].first, std::strlen(names[i].first));
            std::memcpy(d.data() + 4 + 20 * i + 16, &names[i].second, 4);
        }
        QxLogHdr h;
        h.type = QXLOG_TYPE_IFNAME;
        h.origin = origin;
        h.len = QXLOG_IFLIST_LEN;
        ASSERT_EQ(lvfile_write(f, h, d.data(), QXLOG_IFLIST_LEN), 0);
    };
    list(7, {{"eth0", 0}, {"wan9", 5}});
    list(8, {});
    struct Case {
        uint32_t origin;
        int ifn;
        const char* name;
    };
    const Case cases[] = {
        {7, 5, "wan9"}, {7, 0, "eth0"}, {7, 3, "if3"}, {7, 63, "daemon"},
        {8, 0, "if0"},  {8, 4, "if0"},  {8, 63, "daemon"},
        {9, 4, "if4"},  // no list at all
        {7, 64, "if64"},
    };
    for (const Case& c : cases) EXPECT_EQ(lvfile_ifname(f, c.origin, c.ifn), c.name) << c.origin << " " << c.ifn;
    lvfile_close(f);
}

namespace {
int g_tables = 0;
int count_table(int) { return ++g_tables; }
// A vlog record of about 1 KiB.
int big_vlog_record(uint32_t i) {
    static const std::string text(1000, 'v');
    return print_message("all", nullptr, 2, 1, "n text", {i, text.c_str()});
}
}  // namespace

TEST_F(LogFiles, VlogSwitchesAtItsSize) {
    load_objects("(\n\t:props (props\n\t\t:vlog_switch_size (2)\n\t\t:log_switch_size (2048)\n\t)\n)\n");
    EXPECT_EQ(vlog_switch_size(), 2);
    EXPECT_EQ(log_switch_size(), 2048);
    int status = 0;
    QxLvFile* vlog = lvfile_open("qx.vlog", nullptr, 0, &status);
    ASSERT_NE(vlog, nullptr);
    qxlog_set_local_files(nullptr, vlog, nullptr);
    // With the formats record each file holds two of them before it passes
    // 2 KiB.
    for (uint32_t i = 0; i < 4; ++i) ASSERT_EQ(big_vlog_record(i), 0);
    std::vector<std::string> switched;
    for (const auto& e : std::filesystem::directory_iterator(path("log"))) {
        std::string n = e.path().filename().string();
        if (n.rfind("qx.vlog.", 0) == 0 && n.find("ptr") == std::string::npos) switched.push_back(n);
    }
    ASSERT_EQ(switched.size(), 1u);
    QxLvFile* old = lvfile_open(switched[0].c_str(), nullptr, QXLV_READONLY, &status);
    QxLvFile* now = lvfile_open("qx.vlog", nullptr, QXLV_READONLY, &status);
    ASSERT_TRUE(old && now);
    std::vector<uint32_t> before = read_all(old), after = read_all(now);
    lvfile_close(old);
    lvfile_close(now);
    EXPECT_EQ(before, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(after, (std::vector<uint32_t>{2, 3}));
    // The size is read again when the databases change: 0 means no switching.
    objfile_free_databases();
    load_objects("(\n\t:props (props\n\t)\n)\n");
    EXPECT_EQ(vlog_switch_size(), 0);
    qxlog_set_local_files(nullptr, nullptr, nullptr);
    objfile_free_databases();
}

TEST_F(LogFiles, SwitchedVlogSendsTheConnectionTableAgainWhenAsked) {
    load_objects("(\n\t:props (props\n\t\t:vlog_switch_size (2)\n\t)\n)\n");
    g_tables = 0;
    qxlog_set_conn_tbl(count_table);
    int status = 0;
    QxLvFile* vlog = lvfile_open("qx.vlog", nullptr, 0, &status);
    ASSERT_NE(vlog, nullptr);
    qxlog_set_local_files(nullptr, vlog, nullptr);
    int pair[2];
    ASSERT_EQ(qx_socketpair(AF_INET, SOCK_STREAM, 0, pair), 0);
    qxasync_conn* c = qxasync_env_new_conn(nullptr, pair[0]);
    ASSERT_EQ(qxlog_server_add(nullptr, c, 0, 0), 0);
    uint32_t on = htonl(1);
    ASSERT_EQ(send(pair[1], &on, 4, 0), 4);
    ASSERT_TRUE(logtest::run_loop_until([] { return g_tables == 1; }, 2000));
    for (uint32_t i = 0; i < 4; ++i) ASSERT_EQ(big_vlog_record(i), 0);
    EXPECT_EQ(g_tables, 2);
    qxasync_end_conn(c);
    logtest::run_loop_until([] { return false; }, 50);
    close(pair[1]);
    qxlog_set_conn_tbl(nullptr);
    qxlog_set_local_files(nullptr, nullptr, nullptr);
    objfile_free_databases();
}

// Collecting the records of other modules: a module's end of a loopback
// connection written by the test, and the local log files read back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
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
#include "qxlog/qxlog_collect.h"
#include "qxlog/qxlog_file.h"
#include "tests/lib/qxu/log_capture.h"

using logtest::LogDir;
using logtest::run_loop_until;

namespace {

// The collector's clock, moved by hand, so that the five-second limits are tested without
// sleeping. SetUp puts it back to the same start for each test.
uint32_t g_now = 200000;
uint32_t test_clock() { return g_now; }

// In network byte order, as inet_addr gives it; log lines show it as 0a010203.
const uint32_t kOrigin = inet_addr("10.1.2.3");
constexpr uint8_t kFid = 7;

// Two formats with the same fields, so a record's kind alone decides which applies: 3 is "conn",
// an ordinary record, and 9 is "account". One name is quoted and the other bare, which covers both
// spellings.
const char* kRemoteFormats =
    "# the module's formats\n"
    "%%format: \"conn\" 3\n"
    "src ipaddr\n"
    "bytes uint\n"
    "%%format: account 9\n"
    "src ipaddr\n"
    "bytes uint\n";

// An encoded record (header and exported data) of the module.
std::vector<uint8_t> encode(QxLogHdr h, const void* data, int len) {
    // Sized for the largest export plus padding; the vector is cut to the real length at the end.
    std::vector<uint8_t> out(QXLOG_HDR + QXLOG_MAXDATA + 4);
    int x = qxlog_export(h, data, len, out.data() + QXLOG_HDR, QXLOG_MAXDATA);
    EXPECT_GE(x, 0);
    // The length in the header is that of the exported data rounded up to whole words, 13 bytes
    // becoming 16. It is known only after the export, so the header is encoded last, and the
    // caller's h.len serves just as input to the export.
    h.len = static_cast<uint16_t>((x + 3) & ~3);
    qxlog_hdr_encode(h, out.data());
    out.resize(QXLOG_HDR + h.len);
    return out;
}

// A log-info record: a fixed part, then the formats text with its terminating zero. The module
// number stands both in the header and in byte 36 of the data, and word 12 gives the text length,
// which has to agree with what follows the fixed part.
std::vector<uint8_t> info_record(uint32_t origin, uint8_t fid, const char* formats) {
    std::vector<uint8_t> d(QXLOG_INFO_FIXED, 0);
    std::memcpy(d.data(), "module", 6);
    d[36] = fid;
    // Counts the terminating zero and rounds up to a word: a text of 5 characters takes 6 bytes
    // and is stored in 8.
    size_t tl = (std::strlen(formats) + 1 + 3) & ~size_t{3};
    qxlog_put_word(d.data(), 12, static_cast<uint32_t>(tl));
    d.resize(QXLOG_INFO_FIXED + tl, 0);
    std::memcpy(d.data() + QXLOG_INFO_FIXED, formats, std::strlen(formats));
    QxLogHdr h;
    h.origin = origin;
    h.kind = QXLOG_KIND_INFO;
    h.fid = fid;
    h.time = g_now;
    h.len = static_cast<uint16_t>(d.size());
    return encode(h, d.data(), static_cast<int>(d.size()));
}

// An interface list with a single entry, which starts at byte 4 with the name and has the number
// in its word 4. The record keeps its full fixed length however few entries are used; a list of
// another size counts as damaged.
std::vector<uint8_t> iflist_record(uint32_t origin, const char* name, uint32_t number) {
    std::vector<uint8_t> d(QXLOG_IFLIST_LEN, 0);
    qxlog_put_word(d.data(), 0, 1);
    std::memcpy(d.data() + 4, name, std::strlen(name));
    qxlog_put_word(d.data() + 4, 4, number);
    QxLogHdr h;
    h.type = QXLOG_TYPE_IFNAME;
    h.origin = origin;
    h.time = g_now;
    h.len = QXLOG_IFLIST_LEN;
    return encode(h, d.data(), QXLOG_IFLIST_LEN);
}

// An ordinary record for the formats above. The tests use the bytes value as a serial number, so
// that they can tell later which records arrived and in what order.
std::vector<uint8_t> plain_record(uint32_t origin, uint8_t kind, uint8_t fid, uint32_t bytes) {
    const uint32_t w[] = {0x0a000001, bytes, QXLOG_NO_ALERT};
    QxLogHdr h;
    h.origin = origin;
    h.kind = kind;
    h.fid = fid;
    h.iface = 0xc1;
    h.flags = 2 << 2;
    h.time = g_now;
    h.len = sizeof w;
    return encode(h, w, sizeof w);
}

// The records of a log file: format number and second word of each
// ordinary record, the format name it has there.
struct Seen {
    uint8_t kind;
    uint32_t bytes;
    std::string format;
};

// Opens the file anew on each call, so it can be polled while the collector appends. A file that
// cannot be opened gives an empty list, the same as one without ordinary records.
std::vector<Seen> read_back(const char* name) {
    std::vector<Seen> out;
    int status = 0;
    QxLvFile* f = lvfile_open(name, nullptr, QXLV_READONLY, &status);
    if (f == nullptr) return out;
    std::vector<uint8_t> buf(QXLV_MAX_RECORD);
    QxLogHdr h;
    uint32_t pos = 0;
    while (lvfile_index(f) < lvfile_count(f)) {
        int n = lvfile_read(f, &h, buf.data(), static_cast<int>(buf.size()), &pos);
        // Too short to have a second word. The loop relies on lvfile_read having moved the index
        // on, even for a record skipped here.
        if (n < 8) continue;
        const QxLogFormats* t = lvfile_formats_of(f, h.origin, h.fid);
        // The format is looked up by origin, module and kind; "?" stands for an origin whose
        // formats the file does not have.
        out.push_back({h.kind, qxlog_word(buf.data(), 1), t ? t->fmt[h.kind].name : "?"});
    }
    lvfile_close(f);
    return out;
}

// Gives each test two open log files, one for ordinary and one for account records, and any number
// of connected modules. The collector writes through log_ and alog_, while the tests read the same
// files back by name through handles of their own.
class Collect : public LogDir {
protected:
    void SetUp() override {
        LogDir::SetUp();
        g_now = 200000;
        qxlog_set_clock(test_clock);
        int status = 0;
        log_ = lvfile_open("qx.log", nullptr, 0, &status);
        alog_ = lvfile_open("qx.alog", nullptr, 0, &status);
        ASSERT_NE(log_, nullptr);
        ASSERT_NE(alog_, nullptr);
        qxlog_set_local_files(log_, nullptr, alog_);
    }
    void TearDown() override {
        for (qxasync_conn* c : conns_) qxasync_end_conn(c);
        // The condition is never true, so the loop runs its full 50 ms and lets the ended
        // connections finish before their other ends are closed.
        run_loop_until([] { return false; }, 50);
        for (int fd : peers_) close(fd);
        // The collector has to let go of the files before they are closed, or it would be left
        // with dead handles.
        qxlog_set_local_files(nullptr, nullptr, nullptr);
        lvfile_close(log_);
        lvfile_close(alog_);
        LogDir::TearDown();
    }
    // A collected module: the test writes its records and reads the words
    // the collector sends it.
    int module() {
        int pair[2];
        EXPECT_EQ(qx_socketpair(AF_INET, SOCK_STREAM, 0, pair), 0);
        qxasync_conn* c = qxasync_env_new_conn(nullptr, pair[0]);
        EXPECT_NE(c, nullptr);
        // The collector gets the first socket through its connection; the test keeps the second
        // and plays the module on it. Both are remembered for TearDown.
        EXPECT_EQ(qxlog_collect_add(nullptr, c), 0);
        conns_.push_back(c);
        peers_.push_back(pair[1]);
        return pair[1];
    }
    static void send_all(int fd, const std::vector<uint8_t>& b) {
        ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }
    // The control words that reached the module by now.
    static std::vector<uint32_t> words(int fd, std::vector<uint32_t>* all) {
        uint32_t w;
        while (recv(fd, &w, 4, MSG_DONTWAIT) == 4) all->push_back(ntohl(w));
        // Words add up in the caller's vector over repeated calls, so a polling loop compares the
        // whole history and loses none that came in an earlier pass.
        return *all;
    }
    QxLvFile* log_ = nullptr;
    QxLvFile* alog_ = nullptr;
    std::vector<qxasync_conn*> conns_;
    std::vector<int> peers_;
};

}  // namespace

TEST_F(Collect, RecordsWaitForTheirOriginsFormats) {
    LogCapture log;
    int fd = module();
    std::vector<uint32_t> asked;
    // Records before the definition: asked for once per 5 seconds, kept.
    struct Step {
        uint32_t advance;
        uint32_t bytes;
        std::vector<uint32_t> asked;
    };
    // The clock stands at 0, 1 and 5 seconds after the first record. The second is too early for
    // another request, the third is just late enough. A request arrives as the word 0, and bytes
    // doubles as the expected queue length, since nothing leaves the queue yet.
    const Step steps[] = {
        {0, 1, {0}},
        {1, 2, {0}},
        {4, 3, {0, 0}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.bytes);
        g_now += s.advance;
        send_all(fd, plain_record(kOrigin, 3, kFid, s.bytes));
        // The result of the wait is not checked; the two comparisons below repeat the condition
        // and show which half failed.
        run_loop_until([&] { return words(fd, &asked).size() == s.asked.size() && qxlog_queued_count() == static_cast<int>(s.bytes); },
                       2000);
        EXPECT_EQ(words(fd, &asked), s.asked);
        EXPECT_EQ(qxlog_queued_count(), static_cast<int>(s.bytes));
    }
    EXPECT_TRUE(read_back("qx.log").empty());
    EXPECT_NE(log.text().find("log_ask_format: asking for formats from 127.0.0.1"), std::string::npos);

    // The definition comes: the waiting records follow it in their order,
    // and later ones are written at once.
    send_all(fd, info_record(kOrigin, kFid, kRemoteFormats));
    ASSERT_TRUE(run_loop_until([] { return qxlog_queued_count() == 0; }, 2000));
    send_all(fd, plain_record(kOrigin, 3, kFid, 4));
    // Three records from the queue and the one sent after the definition.
    ASSERT_TRUE(run_loop_until([] { return read_back("qx.log").size() == 4; }, 2000));
    std::vector<Seen> got = read_back("qx.log");
    for (size_t i = 0; i < got.size(); ++i) {
        // The records were numbered from 1 as they were sent, so this checks their order as well
        // as their number.
        EXPECT_EQ(got[i].bytes, i + 1);
        EXPECT_EQ(got[i].format, "conn");
    }
    std::string text = log.text();
    size_t n = 0;
    // Moving on by one after a match keeps find from returning the same place again. Three matches
    // and not four: the last record never waited.
    for (size_t at = 0; (at = text.find("Dequeued LR{h: 0a010203 fid:07 fnum:03}", at)) != std::string::npos; ++at) ++n;
    EXPECT_EQ(n, 3u);
    // No further request went out once the formats were known.
    EXPECT_EQ(words(fd, &asked).size(), 2u);
}

// Both records carry origin 0, and the file must show the address of the connection instead. The
// definition and the record have to get the same address, or the record would find no formats and
// stay in the queue.
TEST_F(Collect, OriginZeroIsTheSendingModule) {
    int fd = module();
    send_all(fd, info_record(0, kFid, kRemoteFormats));
    send_all(fd, plain_record(0, 3, kFid, 5));
    ASSERT_TRUE(run_loop_until([] { return read_back("qx.log").size() == 1; }, 2000));
    int status = 0;
    QxLvFile* f = lvfile_open("qx.log", nullptr, QXLV_READONLY, &status);
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> buf(QXLV_MAX_RECORD);
    QxLogHdr h;
    ASSERT_GE(lvfile_read(f, &h, buf.data(), static_cast<int>(buf.size()), nullptr), 0);
    EXPECT_EQ(h.origin, inet_addr("127.0.0.1"));
    lvfile_close(f);
}

TEST_F(Collect, AccountRecordsGetTheirDefinitionAndInterfacesInTheAccountFile) {
    int fd = module();
    // The interface list and the definition come before any account record, so the collector
    // cannot yet know which file will need them. Both files must end up with what their records
    // refer to.
    send_all(fd, iflist_record(kOrigin, "eth7", 1));
    send_all(fd, info_record(kOrigin, kFid, kRemoteFormats));
    send_all(fd, plain_record(kOrigin, 9, kFid, 42));
    send_all(fd, plain_record(kOrigin, 3, kFid, 43));
    ASSERT_TRUE(run_loop_until([] { return read_back("qx.alog").size() == 1 && read_back("qx.log").size() == 1; }, 2000));
    std::vector<Seen> acct = read_back("qx.alog");
    EXPECT_EQ(acct[0].bytes, 42u);
    EXPECT_EQ(acct[0].format, "account");
    EXPECT_EQ(read_back("qx.log")[0].bytes, 43u);
    int status = 0;
    QxLvFile* f = lvfile_open("qx.alog", nullptr, QXLV_READONLY, &status);
    ASSERT_NE(f, nullptr);
    // Looked up in the account file itself, by origin and interface number.
    EXPECT_EQ(lvfile_ifname(f, kOrigin, 1), "eth7");
    lvfile_close(f);
}

// Two kinds of damage. A bad header gives -1, as the start of the next record can no longer be
// told. A sound header with bad data gives 0: that record is dropped and the stream goes on.
// Either way nothing is written or queued.
TEST_F(Collect, DamagedStreamsChangeNothing) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int result;
        const char* message;
    };
    std::vector<uint8_t> bad_type = plain_record(kOrigin, 3, kFid, 1);
    bad_type[1] = 9;  // type 9
    std::vector<uint8_t> too_long = plain_record(kOrigin, 3, kFid, 1);
    too_long[2] = 0x7f;  // 32512 data bytes
    std::vector<uint8_t> short_info = info_record(kOrigin, kFid, kRemoteFormats);
    {
        QxLogHdr h = qxlog_hdr_decode(short_info.data());
        // Header and data are shortened together, so the stream stays well formed and the fault
        // lies only in a log-info record of 40 bytes.
        h.len = 40;
        qxlog_hdr_encode(h, short_info.data());
        short_info.resize(QXLOG_HDR + 40);
    }
    std::vector<uint8_t> odd_iflist = iflist_record(kOrigin, "eth0", 0);
    {
        QxLogHdr h = qxlog_hdr_decode(odd_iflist.data());
        // Again the header agrees with the data; 100 is just not the length an interface list has.
        h.len = 100;
        qxlog_hdr_encode(h, odd_iflist.data());
        odd_iflist.resize(QXLOG_HDR + 100);
    }
    std::vector<uint8_t> lying_info = info_record(kOrigin, kFid, kRemoteFormats);
    // This changes bytes that are already encoded, so the value is put in network order by hand;
    // info_record stores it plain and leaves that to the export.
    qxlog_put_word(lying_info.data() + QXLOG_HDR, 12, htonl(60000));  // formats text longer than the record
    const Case cases[] = {
        {"type", bad_type, -1, "log_collect: bad record header from 10.9.9.9"},
        {"length", too_long, -1, "log_collect: bad record header from 10.9.9.9"},
        {"short log-info", short_info, 0, "log_collect: damaged record"},
        {"interface list size", odd_iflist, 0, "log_collect: damaged record"},
        {"log-info lengths", lying_info, 0, "log_collect: damaged record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // A new module for each case, so that no half-read stream carries over to the next.
        QxLogModule* m = qxlog_module_new(inet_addr("10.9.9.9"));
        uint64_t before = lvfile_size(log_);
        EXPECT_EQ(qxlog_collect_input(m, c.bytes.data(), c.bytes.size()), c.result);
        EXPECT_EQ(lvfile_size(log_), before);
        EXPECT_EQ(qxlog_queued_count(), 0);
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
        qxlog_module_free(m);
    }
}

TEST_F(Collect, RecordsArriveInAnyPieces) {
    QxLogModule* m = qxlog_module_new(kOrigin);
    std::vector<uint8_t> stream = info_record(kOrigin, kFid, kRemoteFormats);
    for (uint32_t b = 1; b <= 3; ++b) {
        std::vector<uint8_t> r = plain_record(kOrigin, 3, kFid, b);
        stream.insert(stream.end(), r.begin(), r.end());
    }
    // Seven is no multiple of the word size, so the cuts fall inside headers, words and text. A
    // piece that completes no record must still return 0, and its bytes must be kept for the next
    // call.
    for (size_t i = 0; i < stream.size(); i += 7)
        ASSERT_EQ(qxlog_collect_input(m, stream.data() + i, std::min<size_t>(7, stream.size() - i)), 0);
    qxlog_module_free(m);
    std::vector<Seen> got = read_back("qx.log");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].bytes, 3u);
}

TEST_F(Collect, WaitingRecordsAreBounded) {
    LogCapture log;
    QxLogModule* m = qxlog_module_new(kOrigin);
    // One record more than the queue holds, numbered from 1, so exactly one has to go.
    for (uint32_t b = 1; b <= QXLOG_QUEUED_MAX + 1; ++b) {
        std::vector<uint8_t> r = plain_record(kOrigin, 3, kFid, b);
        ASSERT_EQ(qxlog_collect_input(m, r.data(), r.size()), 0);
    }
    EXPECT_EQ(qxlog_queued_count(), QXLOG_QUEUED_MAX);
    EXPECT_NE(log.text().find("too many records wait for formats, LR{h: 0a010203 fid:07 fnum:03} dropped"),
              std::string::npos);
    // The oldest went; the rest follow the definition.
    std::vector<uint8_t> info = info_record(kOrigin, kFid, kRemoteFormats);
    ASSERT_EQ(qxlog_collect_input(m, info.data(), info.size()), 0);
    qxlog_module_free(m);
    std::vector<Seen> got = read_back("qx.log");
    ASSERT_EQ(got.size(), static_cast<size_t>(QXLOG_QUEUED_MAX));
    // Record 1 was dropped to make room, so the file starts with 2 and ends with the newest.
    EXPECT_EQ(got.front().bytes, 2u);
    EXPECT_EQ(got.back().bytes, static_cast<uint32_t>(QXLOG_QUEUED_MAX + 1));
}

TEST_F(Collect, OwnFormatsAreAnnouncedAtMostEveryFiveSeconds) {
    LogCapture log;
    struct Step {
        uint32_t advance;
        int requested;
    };
    // At 0 seconds the formats are requested, at 4 they are not, and at 5 they are again: the
    // limit runs from the last request and not from the last call.
    const Step steps[] = {{0, 1}, {4, 0}, {1, 1}};
    for (const Step& s : steps) {
        g_now += s.advance;
        EXPECT_EQ(log_getformats(nullptr, 0), s.requested) << s.advance;
    }
    EXPECT_NE(log.text().find("log_getformats: unknown formats, calling log_new()"), std::string::npos);
    // A peer's formats with no connection to ask on.
    EXPECT_EQ(log_getformats(nullptr, kOrigin), 0);
}

namespace {
int g_dumps = 0;
// Counts the calls, so the test can tell a request to send the table from one to stop.
int count_dump(int) { return ++g_dumps; }
}  // namespace

TEST_F(Collect, ActiveConnectionsRequestsReachEveryModule) {
    int a = module();
    int b = module();
    g_dumps = 0;
    qxlog_set_conn_tbl(count_dump);
    qx_send_initactlog(1);
    qx_send_initactlog(0);
    std::vector<uint32_t> wa, wb;
    // Module b is read only once a has both of its words. Nothing is lost by that, as unread words
    // wait in the socket.
    ASSERT_TRUE(run_loop_until([&] { return words(a, &wa).size() == 2 && words(b, &wb).size() == 2; }, 2000));
    // On is sent as 1 and off as 2, in the order of the two calls.
    EXPECT_EQ(wa, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(wb, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(g_dumps, 1) << "the local table is sent for on only";
    qxlog_set_conn_tbl(nullptr);
}

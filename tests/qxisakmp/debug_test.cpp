// The packet trace: what reaches the IKE debug file, and what never does.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/qxu/qxprint.h"
#include "qxisakmp/isakmp_attr.h"
#include "qxisakmp/isakmp_codec.h"
#include "qxisakmp/isakmp_debug.h"
#include "qxisakmp/isakmp_propchoice.h"
#include "qxisakmp/isakmp_sarows.h"
#include "tests/qxisakmp/ike_fixture.h"

namespace {

// Each test points the trace at a path in a fresh temporary directory, runs packet builders or
// dump functions, and compares the text found there. The trace file, qx_verbose and the log are
// settings outside the test object, so TearDown has to put them back for the next test. Nothing
// creates the trace file beforehand, so a test can also check that it does not exist.
class DebugTest : public IkeTest {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/qxisakmp_debug_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/IKE.elg";
    }
    // Tracing is turned off and the log closed before their files go, and both files go before
    // rmdir, which succeeds only on an empty directory. Removing a file that was never made fails
    // without effect, so tests without a trace or a log need no case of their own.
    void TearDown() override {
        qxisakmp_set_debug_file(nullptr);
        qx_verbose = 0;
        qx_log_close();
        std::remove(path_.c_str());
        std::remove((dir_ + "/log").c_str());
        rmdir(dir_.c_str());
    }
    // A file that cannot be opened gives an empty string and no failure. A check that some text is
    // absent therefore proves something only beside a check that other text is present.
    static std::string contents(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir_, path_;
};

}  // namespace

TEST_F(DebugTest, HeaderDump) {
    qxisakmp_set_debug_file(path_.c_str());
    p1().stage = 3;
    std::memset(p1().icookie, 0xab, 8);
    uint8_t h[28];
    IsakmpHeaderCreate(&cxt, h, 1, nullptr, PA_KEY, 0, 1);
    // The length is not known when the header is created, so the first dump shows 0 and this call
    // appends a second one: 300 is 0x012c, shown as 00 00 01 2c.
    hdrSetLength(h, 300);
    EXPECT_EQ(contents(path_),
              "debugIsakmpHdr: (Creation)\n"
              "\tInitCookie: ab ab ab ab ab ab ab ab \n"
              "\tRspCookie: 00 00 00 00 00 00 00 00 \n"
              "\tNextPld: 04 (PA_KEY)\n"
              "\tMjVer: 01\n\tMnVer: 00\n\tExcType: 02\n\tResFlag: 00\n\tCommitFlag: 00\n\tEncFlag: 01\n"
              "\tMsgID: 00 00 00 00 \n"
              "\tLength: 00 00 00 00 (0) \n"
              "debugIsakmpHdrLen:\n"
              "\tLength: 00 00 01 2c (300) \n");
}

// No debug file is set here, so the test relies on tracing being off from the start. It checks
// that the file does not exist, since contents() could not tell a missing file from an empty one.
TEST_F(DebugTest, OffWritesNothing) {
    uint8_t h[28];
    IsakmpHeaderCreate(&cxt, h, 1, nullptr, PA_SA, 0, 0);
    uint8_t v[44];
    createVendorIDPayload(v, 0);
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

// In either numbering of the attribute.
TEST_F(DebugTest, PasswordNeverReachesTheFile) {
    for (const uint16_t password : {uint16_t{15}, uint16_t{16522}}) {
        SCOPED_TRACE(password);
        // Dumps are appended, so the text of the first numbering would otherwise still be there
        // when the second is checked.
        std::remove(path_.c_str());
        qxisakmp_set_debug_file(path_.c_str());
        const uint8_t secret[6] = {'h', 'u', 'n', 't', 'e', 'r'};
        cAttValList list;
        list.Append(new cAttValPair(6, 0, password, 6, secret, 0));
        list.Append(new cAttValPair(6, 1, password, 0x6875, nullptr, 0));  // basic form: "hu"
        uint8_t buf[64];
        const uint8_t ident[2] = {0, 1};
        const int n = createAttributePayload(buf, 0, 2, ident, list);
        cAttValList back;
        uint8_t type, id[2];
        int notify = 0;
        // Building and parsing both happen before the file is read, so the checks below cover
        // whatever either direction writes. Getting n back means the parser consumed exactly the
        // bytes that were built.
        ASSERT_EQ(processAttributePayload(buf, static_cast<size_t>(n), &type, id, back, &notify), n);
        const std::string text = contents(path_);
        EXPECT_NE(text.find("ATT_XAUTH_USER_PASSWORD"), std::string::npos);
        // 68 75 are the first two letters of the long value and the whole of the basic one, so one
        // search covers both forms. The length is kept out too: the long form must show 0 and not
        // 6.
        EXPECT_EQ(text.find("68 75"), std::string::npos) << text;
        EXPECT_EQ(text.find("(6)"), std::string::npos) << text;
        EXPECT_NE(text.find("\tLength: 00 00 (0) \n\tVal: 00 00 \n"), std::string::npos) << text;
        EXPECT_NE(text.find("\tFormat: 1\n\tVal: 00 00 \n"), std::string::npos) << text;
    }
}

TEST_F(DebugTest, LongDataIsCutAndManySpisAreNotListed) {
    qxisakmp_set_debug_file(path_.c_str());
    const Bytes cert(2100, 0x41);
    Bytes buf(2200);
    createCertPayload(buf.data(), 7, cert.data(), static_cast<int>(cert.size()), 0);
    std::string text = contents(path_);
    EXPECT_NE(text.find("\n\t\tLength is too long, printing only 2000 bytes\n"), std::string::npos);
    size_t bytes = 0;
    // A byte prints as two digits and a space, so stepping by three characters counts each one
    // once; the line breaks fall between bytes and do not disturb the search.
    for (size_t p = text.find("41 "); p != std::string::npos; p = text.find("41 ", p + 3)) ++bytes;
    EXPECT_EQ(bytes, 2000u);

    qx_verbose = 1;
    ASSERT_EQ(qx_log_open((dir_ + "/log").c_str(), 0), 0);
    // Starts the trace afresh, so that the search for "SPIs:" sees only the Delete payload.
    std::remove(path_.c_str());
    uint32_t spis[11];
    for (uint32_t i = 0; i < 11; ++i) spis[i] = 0x0a0b0c00 + i;
    // With eleven SPIs the trace keeps the heading but drops the list, and the reason is looked
    // for in the log instead.
    createDeletePayload(buf.data(), PROTO_ESP, 0, 11, spis);
    text = contents(path_);
    EXPECT_NE(text.find("debugDeletePayload: (Creation)"), std::string::npos);
    EXPECT_EQ(text.find("SPIs:"), std::string::npos) << text;
    qx_log_close();
    EXPECT_NE(contents(dir_ + "/log").find("debugDeletePayload: too many SPI(11)"), std::string::npos);
}

TEST_F(DebugTest, OurVendorIdFields) {
    qxisakmp_set_debug_file(path_.c_str());
    uint8_t v[44];
    createVendorIDPayload(v, 0);
    const std::string text = contents(path_);
    EXPECT_NE(text.find("debugVendorIDFields: \n"), std::string::npos);
    // The bracketed number is the decimal value of the bytes read big-endian: 0x0fa2 is 15 * 256 +
    // 162 = 4002, and 0x18 is 24.
    EXPECT_NE(text.find("\tProduct: 00 00 00 02 (2) \n\tVersion: 00 00 0f a2 (4002) \n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tNum Features: 18 (24)\n"), std::string::npos) << text;
}

namespace {

// One dump into a memory stream.
std::string dumped(void (*dump)(FILE*, const uint8_t*, int, int), const Bytes& data, int number) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    dump(f, data.data(), static_cast<int>(data.size()), number);
    // A memory stream brings buf and size up to date only on a flush or close, so it is closed
    // before they are read. The buffer is then the caller's to free.
    std::fclose(f);
    std::string s(buf, size);
    std::free(buf);
    return s;
}

std::string repeat(const std::string& unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
}


}  // namespace

TEST(DebugDumps, BytesAndCharacters) {
    struct Case {
        const char* label;
        bool chars;
        Bytes data;
        int number;
        std::string want;
    };
    // The layout changes between 20 and 21 bytes: from 21 on, a break precedes every group of
    // twenty, the first included. A nonzero number asks for the value in brackets, 0x012c giving
    // 300, and five bytes give (0).
    const Case cases[] = {
        {"empty", false, {}, 0, ""},
        {"short, with its number", false, {0x01, 0x2c}, 1, "01 2c (300) "},
        {"twenty bytes stay on one line", false, Bytes(20, 0xff), 0, repeat("ff ", 20)},
        {"twenty-one bytes break before each twenty", false, Bytes(21, 0x0a), 0,
         "\n\t\t" + repeat("0a ", 20) + "\n\t\t0a "},
        {"more than four bytes give no number", false, Bytes(5, 1), 1, repeat("01 ", 5) + "(0) "},
        {"characters", true, {'a', 'b', 'c'}, 0, "a  b  c  "},
        {"characters break like bytes", true, Bytes(22, 'x'), 0, "\n\t\t" + repeat("x  ", 20) + "\n\t\tx  x  "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dumped(c.chars ? ike_dump_chars : ike_dump_hex, c.data, c.number), c.want) << c.label;
    const std::string cut = dumped(ike_dump_chars, Bytes(2001, 'q'), 0);
    // rfind with position 0 can match only at the start, so this checks that the notice comes
    // before the data. The notice has no q in it, so the count below is of data alone.
    EXPECT_EQ(cut.rfind("\n\t\tLength is too long, printing only 2000 bytes\n", 0), 0u);
    EXPECT_EQ(static_cast<size_t>(std::count(cut.begin(), cut.end(), 'q')), 2000u);
}

TEST_F(DebugTest, BannerAndTitle) {
    ike_debug_title("off");
    ike_debug_banner("off", 1);
    EXPECT_NE(access(path_.c_str(), F_OK), 0);

    qxisakmp_set_debug_file(path_.c_str());
    // The banner prints the time, so the clock is fixed while the lines are written and released
    // before the first check.
    qxisakmp_set_clock(ike_test::fixed_clock);
    ike_debug_banner("MAIN MODE INITIATOR", 0x0a000001);
    ike_debug_title("Packet 1");
    ike_debug_printf("IM9 ISAKMP daemon started (%d)", 42);
    qxisakmp_set_clock(nullptr);
    char when[64];
    struct tm local {};
    const time_t t = ike_test::kNow;
    localtime_r(&t, &local);
    // The text from asctime_r already ends in a newline, which is why the expected banner has none
    // between the time and the closing row of plus signs.
    asctime_r(&local, when);
    const std::string plus(70, '+');
    EXPECT_EQ(contents(path_), "\n" + plus + "\nMAIN MODE INITIATOR peer: a000001 ~~ " + when + plus +
                                   "\n\n\n###############  Packet 1  ###############\n\n"
                                   "IM9 ISAKMP daemon started (42)");
}

TEST_F(DebugTest, UnopenableFileIsSaidOnStandardOutput) {
    // Opening a file for appending can create the file but not the directories above it, so this
    // open is bound to fail.
    const std::string missing = dir_ + "/no/such/dir/IKE.elg";
    qxisakmp_set_debug_file(missing.c_str());
    testing::internal::CaptureStdout();
    ike_debug_title("x");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "DEBUG_START: failed to open debug file:" + missing + " (a mode)\n");
}

TEST_F(DebugTest, ProposalChoiceLinesGoToTheFile) {
    qxisakmp_set_debug_file(path_.c_str());
    IsakmpTransform received{};
    received.id = 1;
    received.attrs[0] = IsakmpValue{1, htons(1), htons(5), {}};
    received.attrs[1] = IsakmpValue{1, htons(2), htons(2), {}};
    received.attrs[2] = IsakmpValue{1, htons(3), htons(1), {}};
    received.attr_count = 3;
    // The copy matches in every attribute, so the first call returns 1. Changing the value of
    // attribute type 1 from 5 to 1 makes the second return 0 and name that attribute as the
    // reason.
    IsakmpTransform catalogue = received;
    EXPECT_EQ(TransMatchFailure(&received, 1, "ISAKMP", 1, &catalogue, 1, PROTO_ISAKMP, &cxt, 0, 1, 0), 1);
    catalogue.attrs[0].value = htons(1);
    EXPECT_EQ(TransMatchFailure(&received, 1, "ISAKMP", 2, &catalogue, 1, PROTO_ISAKMP, &cxt, 0, 1, 0), 0);
    EXPECT_EQ(contents(path_),
              "TransMatchSuccess: prop# 1 propID ISAKMP trans# 1 transID 1\n"
              "TransMatchFailure: prop# 1 propID ISAKMP trans# 2 transID 1 reason <Mismatch value for ATT_ENCALG "
              "attribute>\n");
}

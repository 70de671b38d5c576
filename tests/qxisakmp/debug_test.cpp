// The packet trace: what reaches the IKE debug file, and what never does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/qxu/qxprint.h"
#include "qxisakmp/isakmp_attr.h"
#include "qxisakmp/isakmp_codec.h"
#include "qxisakmp/isakmp_debug.h"
#include "tests/qxisakmp/ike_fixture.h"

namespace {

class DebugTest : public IkeTest {
protected:
    void SetUp() override {
        char dir[] = "/tmp/qxisakmp_debug_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/IKE.elg";
    }
    void TearDown() override {
        qxisakmp_set_debug_file(nullptr);
        qx_verbose = 0;
        qx_log_close();
        std::remove(path_.c_str());
        std::remove((dir_ + "/log").c_str());
        rmdir(dir_.c_str());
    }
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

TEST_F(DebugTest, OffWritesNothing) {
    uint8_t h[28];
    IsakmpHeaderCreate(&cxt, h, 1, nullptr, PA_SA, 0, 0);
    uint8_t v[44];
    createVendorIDPayload(v, 0);
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

TEST_F(DebugTest, PasswordNeverReachesTheFile) {
    qxisakmp_set_debug_file(path_.c_str());
    const uint8_t secret[6] = {'h', 'u', 'n', 't', 'e', 'r'};
    cAttValList list;
    list.Append(new cAttValPair(6, 0, 15, 6, secret, 0));
    list.Append(new cAttValPair(6, 1, 15, 0x6875, nullptr, 0));  // basic form: "hu"
    uint8_t buf[64];
    const uint8_t ident[2] = {0, 1};
    const int n = createAttributePayload(buf, 0, 2, ident, list);
    cAttValList back;
    uint8_t type, id[2];
    int notify = 0;
    ASSERT_EQ(processAttributePayload(buf, static_cast<size_t>(n), &type, id, back, &notify), n);
    const std::string text = contents(path_);
    EXPECT_NE(text.find("ATT_XAUTH_USER_PASSWORD"), std::string::npos);
    EXPECT_EQ(text.find("68 75"), std::string::npos) << text;
    EXPECT_EQ(text.find("(6)"), std::string::npos) << text;
    EXPECT_NE(text.find("\tLength: 00 00 (0) \n\tVal: 00 00 \n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tFormat: 1\n\tVal: 00 00 \n"), std::string::npos) << text;
}

TEST_F(DebugTest, LongDataIsCutAndManySpisAreNotListed) {
    qxisakmp_set_debug_file(path_.c_str());
    const Bytes cert(2100, 0x41);
    Bytes buf(2200);
    createCertPayload(buf.data(), 7, cert.data(), static_cast<int>(cert.size()), 0);
    std::string text = contents(path_);
    EXPECT_NE(text.find("\n\t\tLength is too long, printing only 2000 bytes\n"), std::string::npos);
    size_t bytes = 0;
    for (size_t p = text.find("41 "); p != std::string::npos; p = text.find("41 ", p + 3)) ++bytes;
    EXPECT_EQ(bytes, 2000u);

    qx_verbose = 1;
    ASSERT_EQ(qx_log_open((dir_ + "/log").c_str(), 0), 0);
    std::remove(path_.c_str());
    uint32_t spis[11];
    for (uint32_t i = 0; i < 11; ++i) spis[i] = 0x0a0b0c00 + i;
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
    EXPECT_NE(text.find("\tProduct: 00 00 00 02 (2) \n\tVersion: 00 00 0f a2 (4002) \n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tNum Features: 18 (24)\n"), std::string::npos) << text;
}

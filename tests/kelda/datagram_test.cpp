// Byte tables of the payload languages and the header.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kelda/datagram.h"
#include "kelda/kelda_conf.h"

namespace {

std::string bytes(const kelda_dg& dg) { return std::string(dg.payload, static_cast<size_t>(dg.length)); }
std::string B(std::initializer_list<int> v) {
    std::string s;
    for (int c : v) s.push_back(static_cast<char>(c));
    return s;
}

TEST(DgPrintf, EachDirectiveWritesItsBytes) {
    static const unsigned char three[] = {0xaa, 0xbb, 0xcc};
    static const int32_t vec[] = {1, -2};
    struct Case {
        const char* name;
        std::string want;
        int (*write)(kelda_dg*);
    } cases[] = {
        {"c", B({0x7f}), [](kelda_dg* d) { return dg_printf(d, "c", 0x17f); }},
        {"h", B({0x12, 0x34}), [](kelda_dg* d) { return dg_printf(d, "h", 0x1234); }},
        // p copies the two bytes as they lie in memory.
        {"p", B({0x34, 0x12}), [](kelda_dg* d) { return dg_printf(d, "p", 0x1234); }},
        {"d", B({0xff, 0xff, 0xff, 0xfe}), [](kelda_dg* d) { return dg_printf(d, "d", -2); }},
        {"a", B({127, 0, 0, 1}), [](kelda_dg* d) { return dg_printf(d, "a", 0x0100007fu); }},
        {"s", B({0, 0, 0, 3, 'h', 'i', 0}), [](kelda_dg* d) { return dg_printf(d, "s", "hi"); }},
        {"s null", B({0, 0, 0, 0}), [](kelda_dg* d) { return dg_printf(d, "s", static_cast<const char*>(nullptr)); }},
        {"b", B({0, 0, 0, 3, 0xaa, 0xbb, 0xcc}), [](kelda_dg* d) { return dg_printf(d, "b", three, 3); }},
        {"b null", B({0xff, 0xff, 0xff, 0xff}),
         [](kelda_dg* d) { return dg_printf(d, "b", static_cast<const void*>(nullptr), 5); }},
        {"b negative", B({0xff, 0xff, 0xff, 0xff}), [](kelda_dg* d) { return dg_printf(d, "b", three, -1); }},
        {"D", B({0, 0, 0, 2, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xfe}), [](kelda_dg* d) { return dg_printf(d, "D", 2, vec); }},
        {"i none", B({0, 0, 0, 0}), [](kelda_dg* d) { return dg_printf(d, "i", static_cast<kelda_info*>(nullptr)); }},
        {"blanks", B({1, 2}), [](kelda_dg* d) { return dg_printf(d, " c c ", 1, 2); }},
        // The 18-byte example: 7, "ab", three bytes.
        {"dsb", B({0, 0, 0, 7, 0, 0, 0, 3, 'a', 'b', 0, 0, 0, 0, 3, 0xaa, 0xbb, 0xcc}),
         [](kelda_dg* d) { return dg_printf(d, "dsb", 7, "ab", three, 3); }},
    };
    for (auto& c : cases) {
        kelda_dg dg(600, 64);
        EXPECT_EQ(c.write(&dg), static_cast<int>(c.want.size())) << c.name;
        EXPECT_EQ(bytes(dg), c.want) << c.name;
    }
}

TEST(DgPrintf, InfoIsTypeThenText) {
    kelda_info* info = kelda_info_init();
    ASSERT_EQ(kelda_info_set(info, "av_req_", "name", "x", nullptr), 0);
    std::string text = kelda_info_text(info);
    ASSERT_FALSE(text.empty());
    kelda_dg dg(600, 256);
    ASSERT_GT(dg_printf(&dg, "i", info), 0);
    std::string want = B({0, 0, 0, 1});
    uint32_t n = static_cast<uint32_t>(text.size() + 1);
    want += B({static_cast<int>(n >> 24), static_cast<int>((n >> 16) & 255), static_cast<int>((n >> 8) & 255),
               static_cast<int>(n & 255)});
    want += text;
    want.push_back('\0');
    EXPECT_EQ(bytes(dg), want);

    kelda_info* back = kelda_info_init();
    EXPECT_EQ(dg_scanf(&dg, "i", back), 1);
    EXPECT_STREQ(kelda_info_get(back, "av_req_", "name", nullptr), "x");
    kelda_info_destroy(back);
    kelda_info_destroy(info);
}

TEST(DgPrintf, WritingPastTheRoomIsError16AndKeepsLength) {
    struct Case {
        const char* fmt;
        int room;
    } cases[] = {{"d", 3}, {"s", 6}, {"b", 6}, {"D", 8}, {"h", 1}};
    static const unsigned char three[] = {1, 2, 3};
    static const int32_t vec[] = {1, 2};
    for (auto& c : cases) {
        kelda_dg dg(600, c.room);
        kelda_set_errno(0);
        int r = -2;
        switch (c.fmt[0]) {
        case 'd': r = dg_printf(&dg, "d", 1); break;
        case 's': r = dg_printf(&dg, "s", "abc"); break;
        case 'b': r = dg_printf(&dg, "b", three, 3); break;
        case 'D': r = dg_printf(&dg, "D", 2, vec); break;
        case 'h': r = dg_printf(&dg, "h", 1); break;
        }
        EXPECT_EQ(r, -1) << c.fmt;
        EXPECT_EQ(kelda_errno(), KELDA_E_WRITE_SHORT) << c.fmt;
        EXPECT_EQ(dg.length, 0) << c.fmt;
    }
}

TEST(DgFormats, BadDirectiveIsAnErrorNotAnAbort) {
    kelda_dg dg(600, 16);
    kelda_set_errno(0);
    EXPECT_EQ(dg_printf(&dg, "dq", 1, 2), -1);
    EXPECT_EQ(kelda_errno(), KELDA_E_BAD_ATTR);
    kelda_dg in(600, "\0\0\0\1", 4);
    int32_t v = 0;
    EXPECT_EQ(dg_scanf(&in, "z", &v), -1);
    EXPECT_EQ(kelda_errno(), KELDA_E_BAD_ATTR);
}

TEST(DgScanf, ReadsEachDirective) {
    std::string p = B({0x7f, 0x12, 0x34, 0x34, 0x12, 0xff, 0xff, 0xff, 0xfe, 127, 0, 0, 1, 0, 0, 0, 3, 'h', 'i', 0, 0,
                       0, 0, 0, 0, 0, 0, 2, 0xaa, 0xbb, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 6});
    kelda_dg dg(600, p.data(), static_cast<int>(p.size()));
    uint8_t c = 0;
    uint16_t h = 0, pp = 0;
    int32_t d = 0;
    uint32_t a = 0;
    const char *s = nullptr, *empty = nullptr;
    const void *b = nullptr, *nb = reinterpret_cast<const void*>(1);
    int bl = 0, nbl = 0;
    int32_t vec[4] = {};
    int cap = 4;
    ASSERT_EQ(dg_scanf(&dg, "chpdassbbD", &c, &h, &pp, &d, &a, &s, &empty, &b, &bl, &nb, &nbl, &cap, vec), 10);
    EXPECT_EQ(c, 0x7f);
    EXPECT_EQ(h, 0x1234);
    EXPECT_EQ(pp, 0x1234);  // copied as it stands
    EXPECT_EQ(d, -2);
    EXPECT_EQ(a, 0x0100007fu);
    EXPECT_STREQ(s, "hi");
    EXPECT_STREQ(empty, "");  // a null text comes back empty
    EXPECT_EQ(bl, 2);
    EXPECT_EQ(std::memcmp(b, "\xaa\xbb", 2), 0);
    EXPECT_EQ(nb, nullptr);
    EXPECT_EQ(nbl, -1);
    EXPECT_EQ(cap, 2);
    EXPECT_EQ(vec[0], 5);
    EXPECT_EQ(vec[1], 6);
}

TEST(DgScanf, PlusGoesOnAndPlainStartsOver) {
    kelda_dg dg(600, 64);
    ASSERT_GT(dg_printf(&dg, "ds", 9, "xy"), 0);
    int32_t d = 0;
    const char* s = nullptr;
    ASSERT_EQ(dg_scanf(&dg, "d", &d), 1);
    ASSERT_EQ(dg_scanf(&dg, "+s", &s), 1);
    EXPECT_STREQ(s, "xy");
    // Without "+" the text is read from the payload's start: the 9 is a
    // length running past the end.
    EXPECT_EQ(dg_scanf(&dg, "s", &s), -1);
}

TEST(DgScanf, DamagedPayloadsAreRefused) {
    struct Case {
        const char* name;
        std::string payload;
        const char* fmt;
        int err;
    } cases[] = {
        {"d cut short", B({0, 0, 1}), "d", KELDA_E_READ_SHORT},
        {"c on nothing", "", "c", KELDA_E_READ_SHORT},
        {"s longer than payload", B({0, 0, 0, 9, 'a', 0}), "s", KELDA_E_READ_SHORT},
        {"s without zero byte", B({0, 0, 0, 2, 'a', 'b'}), "s", KELDA_E_BAD_DG},
        {"s zero byte early", B({0, 0, 0, 3, 'a', 0, 'b'}), "s", KELDA_E_BAD_DG},
        {"s negative length", B({0xff, 0xff, 0xff, 0xf0, 'a'}), "s", KELDA_E_READ_SHORT},
        {"b past the end", B({0, 0, 0x10, 0, 1}), "b", KELDA_E_READ_SHORT},
        {"D past the room", B({0, 0, 0, 5, 0, 0, 0, 1}), "D", KELDA_E_BAD_DG},
        {"D count past payload", B({0, 0, 0, 2, 0, 0, 0, 1}), "D", KELDA_E_READ_SHORT},
        {"i other type", B({0, 0, 0, 2, 0, 0, 0, 1, 0}), "i", KELDA_E_INFO},
        {"i text that does not parse", B({0, 0, 0, 1, 0, 0, 0, 3, '(', '(', 0}), "i", KELDA_E_INFO},
    };
    for (auto& c : cases) {
        kelda_dg dg(600, c.payload.data(), static_cast<int>(c.payload.size()));
        kelda_set_errno(0);
        int r = 0;
        const char* s = nullptr;
        const void* b = nullptr;
        int n = 0;
        int32_t vec[4] = {};
        int cap = 4;
        uint8_t ch = 0;
        kelda_info* info = kelda_info_init();
        kelda_info_set(info, "kept", "1", nullptr);
        switch (c.fmt[0]) {
        case 'd': r = dg_scanf(&dg, "d", &vec[0]); break;
        case 'c': r = dg_scanf(&dg, "c", &ch); break;
        case 's': r = dg_scanf(&dg, "s", &s); break;
        case 'b': r = dg_scanf(&dg, "b", &b, &n); break;
        case 'D': r = dg_scanf(&dg, "D", &cap, vec); break;
        case 'i': r = dg_scanf(&dg, "i", info); break;
        }
        EXPECT_EQ(r, -1) << c.name;
        EXPECT_EQ(kelda_errno(), c.err) << c.name;
        EXPECT_STREQ(kelda_info_get(info, "kept", nullptr), "1") << c.name;
        kelda_info_destroy(info);
    }
}

TEST(DgHeader, TwelveBigEndianBytes) {
    kelda_dg dg(0x0901, 8);
    dg.session_id = 0x01020304;
    dg_printf(&dg, "d", 5);
    unsigned char h[KELDA_HDR_LEN];
    kelda_dg_put_header(&dg, h);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 12), B({0, 0, 0, 16, 1, 1, 0x09, 0x01, 1, 2, 3, 4}));
    kelda_dg back;
    EXPECT_EQ(kelda_dg_get_header(h, &back), 4);
    EXPECT_EQ(back.type, 0x0901);
    EXPECT_EQ(back.session_id, 0x01020304);
    const unsigned char tiny[12] = {0, 0, 0, 4, 1, 1, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(kelda_dg_get_header(tiny, &back), -8);
    const unsigned char huge[12] = {0xff, 0xff, 0xff, 0xff, 1, 1, 0, 1, 0, 0, 0, 0};
    EXPECT_LT(kelda_dg_get_header(huge, &back), 0);
}

TEST(KeldaErrno, KeepsLastAndNamesUnknown) {
    kelda_set_errno(3);
    EXPECT_EQ(kelda_set_errno(15), 3);
    EXPECT_EQ(kelda_errno(), 15);
    EXPECT_STREQ(kelda_strerror(15), "Datagram length is too short for reading");
    EXPECT_STREQ(kelda_strerror(0), "NO Error");
    EXPECT_STREQ(kelda_strerror(17), "BAD type of kelda-info  or other info error");
    EXPECT_STREQ(kelda_strerror(18), "unknown error value (18)");
    EXPECT_STREQ(kelda_strerror(-1), "unknown error value (-1)");
}

}  // namespace

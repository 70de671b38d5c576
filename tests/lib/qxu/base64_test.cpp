#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/qxu/qxbase64.h"

namespace {

struct Vector {
    std::string plain;
    std::string encoded;
};
// RFC 4648, section 10.
const Vector kRfc4648[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

std::string text_of(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

TEST(Base64Stream, DecodesTheRfcVectorsSplitAtEveryPoint) {
    for (const Vector& v : kRfc4648) {
        for (size_t cut = 0; cut <= v.encoded.size(); ++cut) {
            CBase64Dec dec;
            std::string got;
            std::vector<unsigned char> out;
            ASSERT_EQ(dec.GetNextBuf(v.encoded.data(), static_cast<int>(cut), &out), 1);
            got += text_of(out);
            ASSERT_EQ(dec.GetNextBuf(v.encoded.data() + cut, static_cast<int>(v.encoded.size() - cut), &out), 1);
            got += text_of(out);
            EXPECT_EQ(got, v.plain) << v.encoded << " cut at " << cut;
        }
    }
}

TEST(Base64Stream, SkipsLineBreaksAndRefusesOtherCharacters) {
    CBase64Dec dec;
    std::vector<unsigned char> out;
    ASSERT_EQ(dec.GetNextBuf("Zm9v\r\nYmFy\n", 11, &out), 1);
    EXPECT_EQ(text_of(out), "foobar");
    for (const char* bad : {"Zm 9v", "Zm9v!", "=Zm9", "Z=m9", "Zm=v"}) {
        CBase64Dec fresh;
        EXPECT_EQ(fresh.GetNextBuf(bad, 5, &out), 0) << bad;
    }
}

TEST(Base64Stream, NeverWritesPastTheRoom) {
    CBase64Dec dec;
    unsigned char out[4] = {0, 0, 0, 0x5a};
    int count = -1;
    EXPECT_EQ(dec.GetNextBuf("Zm9vYmFy", 8, out, 3, &count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(out[3], 0x5a);
}

TEST(Base64Block, DecodesWholeAndPartialGroups) {
    struct Case {
        std::vector<std::string> calls;  // "" is a flush
        std::string want;
    };
    const Case cases[] = {
        {{"TWFu"}, "Man"},
        {{"TWE=xyz"}, "Ma"},
        {{"TQ=="}, "M"},
        {{"TW", ""}, "M"},
        {{"TW", "E="}, "Ma"},
        {{"Zm9v\r\nYm Fy"}, "foobar"},
        {{"Zm9", "vYmE", "="}, "fooba"},
        {{"Zm*9v"}, "foo"},
    };
    for (const Case& c : cases) {
        B64BlockState state{};
        std::string got;
        for (const std::string& call : c.calls) {
            unsigned char out[64];
            int n = b64_decode_block(call.data(), static_cast<int>(call.size()), out, sizeof out, &state);
            ASSERT_GE(n, 0);
            got.append(reinterpret_cast<char*>(out), static_cast<size_t>(n));
        }
        EXPECT_EQ(got, c.want) << c.calls[0];
    }
    for (const Vector& v : kRfc4648) {
        B64BlockState state{};
        unsigned char out[16];
        int n = b64_decode_block(v.encoded.data(), static_cast<int>(v.encoded.size()), out, sizeof out, &state);
        n += b64_decode_block("", 0, out + n, static_cast<int>(sizeof out) - n, &state);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), v.plain);
    }
}

TEST(Base64Block, RefusesARoomThatMayNotSuffice) {
    B64BlockState state{};
    unsigned char out[8];
    EXPECT_EQ(b64_decode_block("Zm9vYmFy", 8, out, 7, &state), -1);
    EXPECT_EQ(state.count, 0);
    EXPECT_EQ(b64_decode_block("Zm9vYmFy", 8, out, 8, &state), 6);
}

}  // namespace

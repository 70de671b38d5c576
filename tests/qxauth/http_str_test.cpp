// The CRLF string routines: terminators, comparison, search with blank
// folding, and the field look-ups of headers and form bodies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "qxauth/http_str.h"

namespace {

struct Freer {
    void operator()(char* p) const { std::free(p); }
};
using Owned = std::unique_ptr<char, Freer>;

// The bytes of a CRLF result up to and including its CR LF.
std::string crlf(const char* p) {
    if (!p) return "<null>";
    return std::string(p, static_cast<size_t>(http_strlen(p, 0)) + 2);
}
std::string nul(const char* p) { return p ? std::string(p) : "<null>"; }

TEST(HttpStr, LengthStopsAtTheTerminatorOfTheMode) {
    struct Case {
        std::string text;
        int nul_mode;
        int want;
    } cases[] = {
        {"abc\r\nrest", 0, 3},
        {"a\rb\r\n", 0, 3},          // a lone CR is text
        {"a\nb\r\n", 0, 3},          // so is a lone LF
        {"\r\n", 0, 0},
        {"ab\r\r\n", 0, 3},          // the CR before the pair is text
        {std::string("ab\r\ncd\0", 7), 1, 6},  // NUL mode reads past CR LF
        {"abc", 0, 3},               // a NUL ends a CRLF text too
    };
    for (const Case& c : cases)
        EXPECT_EQ(http_strlen(c.text.c_str(), c.nul_mode), c.want) << testing::PrintToString(c.text);
    EXPECT_EQ(http_strlen(nullptr, 0), 0);
}

TEST(HttpStr, CopyAppendAndTerminate) {
    Owned a(http_strdup("Host: x\r\ngarbage"));
    ASSERT_TRUE(a);
    EXPECT_EQ(std::string(a.get(), 9), "Host: x\r\n");
    char* grown = http_strcat_grow(a.release(), "\rY\r\n");
    ASSERT_NE(grown, nullptr);
    a.reset(grown);
    EXPECT_EQ(crlf(a.get()), "Host: x\rY\r\n");
    EXPECT_STREQ(http_strterm(a.get()), "Host: x\rY");

    char room[32] = "GET \r\n";
    http_strcat(room, "/x HTTP/1.0\r\n");
    EXPECT_EQ(crlf(room), "GET /x HTTP/1.0\r\n");
}

TEST(HttpStr, ComparisonOrdersByMappedBytesThenLength) {
    struct Case {
        const char* a;
        const char* b;
        int fold, count;
        int sign;
    } cases[] = {
        {"abc\r\n", "abc\r\n", 0, 0, 0},
        {"ABC\r\n", "abc\r\n", 1, 0, 0},
        {"ABC\r\n", "abc\r\n", 0, 0, -1},
        {"abcd\r\n", "abc\r\n", 0, 0, 1},
        {"abc\r\n", "abcd\r\n", 0, 0, -1},
        {"abcd\r\n", "abcX\r\n", 0, 3, 0},   // a count stops before the difference
        {"abcd\r\n", "abcX\r\n", 0, 4, 1},
        {"ab\r\nzz", "ab\r\naa", 0, 0, 0},   // bytes after the terminator do not count
        {nullptr, "a\r\n", 0, 0, -1},
        {"a\r\n", nullptr, 0, 0, 1},
        {nullptr, nullptr, 0, 0, 0},
    };
    for (const Case& c : cases) {
        int r = http_strncmp(c.a, c.b, c.fold, c.count);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << nul(c.a) << " / " << nul(c.b) << " count " << c.count;
    }
    EXPECT_EQ(http_strncasecmp("Keep-Alive\r\n", "keep-alive\r\n", 0), 0);
}

TEST(HttpStr, CharMapsFoldOnlyAsciiLettersAndTab) {
    const unsigned char* fold_tab = http_char_map(1, 1);
    const unsigned char* plain = http_char_map(0, 0);
    EXPECT_EQ(fold_tab['Q'], 'q');
    EXPECT_EQ(fold_tab['\t'], ' ');
    EXPECT_EQ(fold_tab[0xC4], 0xC4);
    EXPECT_EQ(fold_tab['['], '[');
    EXPECT_EQ(plain['Q'], 'Q');
    EXPECT_EQ(http_char_map(0, 1)['\t'], ' ');
    EXPECT_EQ(http_char_map(1, 0)['\t'], '\t');
}

TEST(HttpStr, SearchFindsTheFirstMatchWithBlankFolding) {
    struct Case {
        const char* hay;
        const char* needle;
        int fold, blanks, end, len, nul;
        int want;  // offset of the result, -1 for null
    } cases[] = {
        // A failed start is tried again one byte on.
        {"aab\r\n", "ab\r\n", 0, -1, 0, -1, 0, 1},
        {"aab\r\n", "ab\r\n", 0, 0, 0, -1, 0, 1},
        {"xababc\r\n", "abc\r\n", 0, -1, 0, -1, 0, 3},
        // One blank with "return end": the first byte of the URL.
        {"GET    /index HTTP/1.0\r\n", " \r\n", 0, 1, 1, -1, 0, 7},
        {"Connection: KeEp-AlIvE\r\n", "Keep-alive\r\n", 1, -1, 0, -1, 0, 12},
        {"Connection: KeEp-AlIvE\r\n", "Keep-alive\r\n", 0, -1, 0, -1, 0, -1},
        // Blank runs of any length, none included, in blank modes 0 and 1.
        {"Basic realm=\"x\"\r\n", "Realm = \r\n", 1, 0, 1, -1, 0, 12},
        {"Basic realm  =  \"x\"\r\n", "Realm = \r\n", 1, 0, 1, -1, 0, 16},
        {"Basic realm=\"x\"\r\n", "Realm = \r\n", 1, -1, 1, -1, 0, -1},
        // The match must lie inside the given length.
        {"abcdef\r\n", "def\r\n", 0, -1, 0, 5, 0, -1},
        {"abcdef\r\n", "def\r\n", 0, -1, 0, 6, 0, 3},
        {"abc\r\n", "x\r\n", 0, -1, 0, 0, 0, -1},
        // NUL mode reads over CR LF.
        {"a\r\nneedle", "needle", 0, -1, 0, -1, 1, 3},
        {"a\r\nneedle", "needle\r\n", 0, -1, 0, -1, 0, -1},
        {"abc\r\n", "\r\n", 0, -1, 0, -1, 0, 0},  // an empty needle
    };
    for (const Case& c : cases) {
        const char* r = http_strsearch(c.hay, c.needle, c.fold, c.blanks, c.end, c.len, c.nul);
        int got = r ? static_cast<int>(r - c.hay) : -1;
        EXPECT_EQ(got, c.want) << testing::PrintToString(std::string(c.hay)) << " needle "
                               << testing::PrintToString(std::string(c.needle)) << " blanks " << c.blanks;
    }
}

TEST(HttpStr, FieldValuesWithOpeningAndClosingCharacters) {
    struct Case {
        const char* text;
        const char* name;
        const char* open;
        const char* close;
        int nul;
        const char* want;  // the value without its terminator, null for none
    } cases[] = {
        {"Basic realm=\"Staff\"\r\n", "Realm = \r\n", "\"<", "\">", 0, "Staff"},
        {"Basic REALM = <Staff>\r\n", "Realm = \r\n", "\"<", "\">", 0, "Staff"},
        {"Basic realm=Staff\r\n", "Realm = \r\n", "\"<", "\">", 0, nullptr},  // no opening character
        {"Basic realm=\"Staff\r\n", "Realm = \r\n", "\"<", "\">", 0, "Staff"},  // no closing one
        {"Basic realm=\"a\rb\"\r\n", "Realm = \r\n", "\"", "\"", 0, "a\rb"},
        {"Basic realm=\r\n", "Realm = \r\n", "\"", "\"", 0, nullptr},
        {"Content-Length: 12\r\n", "content-length:\r\n", nullptr, nullptr, 0, "12"},
        {"user=bob&password=s3cret&x=1", "password", "=", "&", 1, "s3cret"},
        {"user=bob&password=s3cret", "password", "=", "&", 1, "s3cret"},
        {"password=&x=1", "password", "=", "&", 1, ""},
        // Only a whole field name at a field start answers.
        {"newpassword=evil&password=good", "password", "=", "&", 1, "good"},
        {"newpassword=evil", "password", "=", "&", 1, nullptr},
        {"note=mypassword=evil&password=good", "password", "=", "&", 1, "good"},
        {"note=password=evil&password=good", "password", "=", "&", 1, "good"},
        {"passwords=evil&password=good", "password", "=", "&", 1, "good"},
        {"Digest nonce=\"realm=evil\", realm=\"good\"\r\n", "Realm = \r\n", "\"", "\"", 0, "good"},
        {"X-Realm: evil\r\n", "Realm:\r\n", nullptr, nullptr, 0, nullptr},
    };
    for (const Case& c : cases) {
        Owned v(c.nul ? http_get_form_value(c.text, c.name, c.open, c.close)
                      : http_get_header_value(c.text, c.name, c.open, c.close));
        std::string where = testing::PrintToString(std::string(c.text));
        if (!c.want) {
            EXPECT_EQ(v, nullptr) << where;
            continue;
        }
        ASSERT_NE(v, nullptr) << where;
        if (c.nul) {
            EXPECT_EQ(std::string(v.get()), c.want) << where;
        } else {
            EXPECT_EQ(crlf(v.get()), std::string(c.want) + "\r\n") << where;
        }
    }
}

TEST(HttpStr, FieldWithoutOpeningCopiesTheRestWithItsTerminator) {
    Owned v(http_get_field("Authorization: Basic QQ==\r\nHost: h\r\n", "authorization:\r\n", nullptr,
                           nullptr, -1, 0));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v.get(), 10), "Basic QQ==");
    EXPECT_EQ(std::string(v.get() + 10, 2), "\r\n");
    // A length stops the name search before a later line.
    EXPECT_EQ(Owned(http_get_field("a: 1\r\nHost: h\r\n", "Host:\r\n", nullptr, nullptr, 6, 0)), nullptr);
}

TEST(HttpStr, HeaderValueAfterNameBlanksAndColon) {
    struct Case {
        const char* line;
        const char* name;
        int want;  // offset of the value, -1 for null
    } cases[] = {
        {"Content-Type: text/html\r\n", "content-type", 14},
        {"CONTENT-TYPE \t:\t text/html\r\n", "content-type", 17},
        {"Content-Type:text/html\r\n", "content-type", 13},
        {"Content-Types: x\r\n", "content-type", -1},
        {"Content-Typ: x\r\n", "content-type", -1},
        {"Content-Type x\r\n", "content-type", -1},
    };
    for (const Case& c : cases) {
        const char* v = http_header_value(c.line, c.name);
        EXPECT_EQ(v ? static_cast<int>(v - c.line) : -1, c.want) << c.line;
    }
}

TEST(HttpStr, TokensEscapesAndCharacterEdits) {
    struct Case {
        const char* text;
        const char* delims;
        const char* escape;
        const char* token;
        int delim_at;  // -1: none
    } cases[] = {
        {"user@host", "@", nullptr, "user", 4},
        {"us@@er@host", "@", "@@", "us@@er", 6},
        {"user", "@", nullptr, "user", -1},
        {"a,b;c", ";,", nullptr, "a", 1},
        {"user@host", nullptr, nullptr, "user@host", -1},
        {"a@@", "@", "@@", "a@@", -1},
    };
    for (const Case& c : cases) {
        const char* d = reinterpret_cast<const char*>(1);
        Owned t(http_split_token(c.text, c.delims, c.escape, &d));
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t.get(), c.token) << c.text;
        EXPECT_EQ(d ? static_cast<int>(d - c.text) : -1, c.delim_at) << c.text;
    }
    EXPECT_EQ(http_split_token(nullptr, "@", nullptr, nullptr), nullptr);

    struct Undouble {
        const char* in;
        const char* out;
    } undoubles[] = {{"@@@@", "@@"}, {"a@@b@c", "a@b@c"}, {"@@@", "@@"}, {"", ""}};
    for (const Undouble& u : undoubles) {
        std::string s = u.in;
        http_undouble_char(s.data(), '@');
        EXPECT_STREQ(s.c_str(), u.out) << u.in;
    }

    char text[] = "a+b+c";
    http_replace_char(text, '+', ' ');
    EXPECT_STREQ(text, "a b c");
    http_replace_char(text, ' ', '\0');  // a 0 character changes nothing
    EXPECT_STREQ(text, "a b c");
    http_replace_char(nullptr, 'a', 'b');
    EXPECT_STREQ(replace_char_all(text, ' ', '_'), "a_b_c");
}

}  // namespace

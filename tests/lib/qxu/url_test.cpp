#include <gtest/gtest.h>
#include <regex.h>

#include <string>

#include "lib/qxu/qxurl.h"

namespace {

const char* collapsed(const char* path, const char* const* exempt = nullptr) {
    static std::string out;
    return collapse_path(path, exempt, &out) ? out.c_str() : nullptr;
}

TEST(CollapsePath, RemovesDotSegments) {
    struct Case {
        const char* in;
        const char* want;  // null: refused
    };
    const Case cases[] = {
        // RFC 3986, section 5.2.4.
        {"/a/b/c/./../../g", "/a/g"},
        {"mid/content=5/../6", "mid/6"},
        // RFC 3986, section 5.4.1 results before merging.
        {"/b/c/./g", "/b/c/g"},
        {"/b/c/../g", "/b/g"},
        {"/b/c/.", "/b/c/"},
        {"/b/c/..", "/b/"},
        {"/b/c/../..", "/"},
        {"/b/c/g;x=1/./y", "/b/c/g;x=1/y"},
        {"/b/c/g;x=1/../y", "/b/c/y"},
        {"/b/c/g.", "/b/c/g."},
        {"/b/c/..g", "/b/c/..g"},
        {"/b/c/g..", "/b/c/g.."},
        // The documented cases; above the root is refused where RFC 3986
        // would stop at "/".
        {"/a/b/../c/./d", "/a/c/d"},
        {"/../x", nullptr},
        {"/a/../../x", nullptr},
        {"/a//b?x=//y", "/a/b?x=//y"},
        {"/a/b?x=/../y", "/a/b?x=/../y"},
        {"/a/%2e%2e/b", "/b"},
        {"/a/%2E/b", "/a/b"},
        {"/%2e%2e/etc", nullptr},
        {"/a/%2e%2ex/b", "/a/%2e%2ex/b"},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        const char* got = collapsed(c.in);
        if (!c.want) {
            EXPECT_EQ(got, nullptr) << c.in << " gave " << got;
        } else {
            ASSERT_NE(got, nullptr) << c.in;
            EXPECT_STREQ(got, c.want) << c.in;
        }
    }
}

TEST(CollapsePath, KeepsDoubleSlashAfterAnExemptPrefix) {
    const char* const exempt[] = {"http:", nullptr};
    EXPECT_STREQ(collapsed("/go/http://host//x", exempt), "/go/http://host/x");
    EXPECT_STREQ(collapsed("/go/HTTP://host", exempt), "/go/HTTP://host");
    EXPECT_STREQ(collapsed("/go/ftp://host", exempt), "/go/ftp:/host");
}

TEST(UrlUnescape, DecodesFoldsSlashesAndLowersCase) {
    std::string out;
    ASSERT_TRUE(url_unescape("/A%20B//C%2f%2FD", 0, &out));
    EXPECT_EQ(out, "/A B/C/D");
    ASSERT_TRUE(url_unescape("/A%41%zz", 1, &out));
    EXPECT_EQ(out, "/aa%zz");
}

// Whichever order a caller uses, an escaped "../" never climbs.
TEST(UrlUnescape, EscapedDotSegmentsCannotClimb) {
    std::string out, both;
    EXPECT_FALSE(url_unescape("/a/..%2f..%2fetc/passwd", 0, &out));
    EXPECT_FALSE(url_unescape("/%2e%2e/etc", 0, &out));
    ASSERT_TRUE(url_unescape("/a/b/%2e%2e/c", 0, &out));
    EXPECT_EQ(out, "/a/c");
    ASSERT_TRUE(collapse_path("/a/..%2fb", nullptr, &out));
    ASSERT_TRUE(url_unescape(out.c_str(), 0, &both));
    EXPECT_EQ(both, "/b");
}

TEST(WildcardToRegexp, MatchesWhatThePatternMeans) {
    struct Case {
        const char* pattern;
        const char* want;
        const char* match;
        const char* no_match;
    };
    const Case cases[] = {
        {"*", "^.*$", "anything", nullptr},
        {"*.example.com", "^.*\\.example\\.com$", "www.example.com", "www.exampleXcom"},
        {"a+c", "^a.c$", "abc", "ac"},
        {"{www,ftp}.x.org", "^(www|ftp)\\.x\\.org$", "ftp.x.org", "mail.x.org"},
        {"a,b", "^a,b$", "a,b", "a"},
        {"\\*x", "^\\*x$", "*x", "ax"},
        {"end\\", "^end\\\\$", "end\\", "end"},
        {"", "^$", "", "x"},
    };
    for (const Case& c : cases) {
        std::string re = wildcard_to_regexp(c.pattern);
        EXPECT_EQ(re, c.want) << c.pattern;
        regex_t compiled;
        ASSERT_EQ(regcomp(&compiled, re.c_str(), REG_EXTENDED | REG_NOSUB), 0) << re;
        EXPECT_EQ(regexec(&compiled, c.match, 0, nullptr, 0), 0) << c.pattern << " ~ " << c.match;
        if (c.no_match) {
            EXPECT_NE(regexec(&compiled, c.no_match, 0, nullptr, 0), 0) << c.pattern << " !~ " << c.no_match;
        }
        regfree(&compiled);
    }
}

// Each pattern against subjects it must and must not match, through what
// regcomp and regexec make of the converted text.
TEST(WildcardToRegexp, RegcompMatchesWhatThePatternNames) {
    struct Case {
        const char* pattern;
        const char* subject;
        bool match;
    };
    const Case cases[] = {
        {"*", "", true},
        {"*.gif", "a.gif", true},
        {"*.gif", ".gif", true},
        {"*.gif", "a.gifx", false},
        {"*.gif", "agif", false},
        {"www.*.com", "www.a.b.com", true},
        {"www.*.com", "wwwxa.com", false},
        {"+", "a", true},
        {"+", "", false},
        {"+", "ab", false},
        {"a++", "abc", true},
        {"a++", "ab", false},
        {"{a,bc}", "bc", true},
        {"{a,bc}", "abc", false},
        {"{a,bc}", "", false},
        {"x{a,{b,c}d}", "xcd", true},
        {"x{a,{b,c}d}", "xa", true},
        {"x{a,{b,c}d}", "xad", false},
        {"{,www.}x.org", "x.org", true},
        {"{,www.}x.org", "www.x.org", true},
        {"{a,b},{c}", "a,c", true},
        {"{a,b},{c}", "ac", false},
        {"a\\+", "a+", true},
        {"a\\+", "ab", false},
        {"a\\{b\\}", "a{b}", true},
        {"\\.", ".", true},
        {"\\.", "x", false},
        // Other characters pass through with their regular-expression meaning.
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"ab?", "a", true},
        {"(a|b)", "b", true},
        // Anchored at both ends.
        {"mid", "amid", false},
        {"mid", "mida", false},
        {"mid", "mid", true},
    };
    for (const Case& c : cases) {
        std::string re = wildcard_to_regexp(c.pattern);
        regex_t compiled;
        ASSERT_EQ(regcomp(&compiled, re.c_str(), REG_EXTENDED | REG_NOSUB), 0) << c.pattern << " -> " << re;
        EXPECT_EQ(regexec(&compiled, c.subject, 0, nullptr, 0) == 0, c.match)
            << c.pattern << " -> " << re << " on '" << c.subject << "'";
        regfree(&compiled);
    }
}

TEST(UrlChunk, CountsAndCutsFiveBitChunks) {
    EXPECT_EQ(url_chunk_count("ab/"), 4);
    EXPECT_EQ(url_chunk_count("ab"), 4);
    EXPECT_EQ(url_chunk_count(""), 0);
    EXPECT_EQ(url_chunk_count("abcde"), 8);
    EXPECT_EQ(url_chunk("a", 0, 0), 12);
    EXPECT_EQ(url_chunk("a", 1, 0), 4);
    // "ab": 01100 00101 10001 0 then "/" pads the last chunk.
    EXPECT_EQ(url_chunk("ab", 1, 1), 5);
    EXPECT_EQ(url_chunk("ab", 2, 1), 17);
    EXPECT_EQ(url_chunk("ab", 3, 0), 2);
    EXPECT_EQ(url_chunk("ab/", 3, 1), url_chunk("ab", 3, 0));
}

}  // namespace

// The FTP gateway against real FTP servers: vsftpd (anonymous, with a
// multi-line greeting) and pyftpdlib (a user with a password), driven by
// curl through the in-process HTTP server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/qxauth/ahttpd/f2ht_fixture.h"
#include "tests/qxauth/ahttpd/ftp_peer.h"

namespace {

using ahttpd_test::GatewayTest;

std::string pattern_bytes(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// One listing entry as the page shows it.
struct Shown {
    std::string href, name, size, kind;
};

std::vector<Shown> entries_of(const std::string& page) {
    std::vector<Shown> out;
    // Past the head's link up.
    size_t p = page.find("</A><BR>");
    p = p == std::string::npos ? 0 : p;
    while ((p = page.find("<A HREF=\"", p)) != std::string::npos) {
        size_t he = page.find("\"> ", p + 9);
        size_t ne = page.find("</A>", he);
        size_t le = page.find('\n', ne);
        if (he == std::string::npos || ne == std::string::npos || le == std::string::npos) break;
        Shown s;
        s.href = page.substr(p + 9, he - p - 9);
        s.name = page.substr(he + 3, ne - he - 3);
        std::string rest = page.substr(ne + 4, le - ne - 4);
        size_t lt = rest.rfind("\t ");
        s.kind = lt == std::string::npos ? "" : rest.substr(lt + 2);
        size_t digits = rest.find_first_of("0123456789");
        size_t unit = rest.find_first_of("bK", digits);
        if (digits != std::string::npos && unit != std::string::npos && unit < rest.find("\t ", digits))
            s.size = rest.substr(digits, rest.find_first_of(" \t", unit) - digits);
        out.push_back(s);
        p = le;
    }
    return out;
}

TEST_F(GatewayTest, Vsftpd) {
    if (!ftp_peer::Vsftpd::installed()) GTEST_SKIP() << "vsftpd is not installed (Debian package vsftpd)";
    ftp_peer::Vsftpd ftp;
    ASSERT_TRUE(ftp.start(tmp_, "Welcome to the\ntest <server>\nof three lines\n"));
    const std::string pub = ftp.root() + "/pub";
    mkdir(pub.c_str(), 0755);
    mkdir((pub + "/docs").c_str(), 0755);
    const std::string big = pattern_bytes(50 << 20);
    struct File {
        const char* name;
        std::string data;
    } files[] = {{"empty", ""}, {"one.txt", "1"}, {"big.bin", big}, {"name with blanks.txt", "blank\r\nlines\n"}};
    for (auto& f : files) ftp_peer::write_file(pub + "/" + f.name, f.data);
    ftp.seal();
    const std::string base = "ftp://127.0.0.1:" + std::to_string(ftp.port());

    for (auto& f : files) {
        SCOPED_TRACE(f.name);
        auto got = fetch(base + "/pub/" + f2ht_url_encode(f.name));
        EXPECT_EQ(got.code, "200");
        EXPECT_EQ(got.body.size(), f.data.size());
        EXPECT_TRUE(got.body == f.data);
    }

    auto page = fetch(base + "/pub/");
    EXPECT_EQ(page.code, "200");
    EXPECT_NE(page.head.find("Content-Type: text/html\r\n"), std::string::npos);
    struct Want {
        const char* href;
        const char* name;
        const char* size;
        const char* kind;
    } wants[] = {
        {"/pub/big.bin", "big.bin", "51200 Kb", "Binary File"},
        {"/pub/docs", "docs/", "", "Directory"},
        {"/pub/empty", "empty", "0 bytes", "Unknown File"},
        {"/pub/name%20with%20blanks.txt", "name with blanks.txt", "13 bytes", "Text File"},
        {"/pub/one.txt", "one.txt", "1 bytes", "Text File"},
    };
    auto shown = entries_of(page.body);
    ASSERT_EQ(shown.size(), std::size(wants)) << page.body;
    for (size_t i = 0; i < shown.size(); ++i) {
        SCOPED_TRACE(wants[i].name);
        EXPECT_EQ(shown[i].href, wants[i].href);
        EXPECT_EQ(shown[i].name, wants[i].name);
        EXPECT_EQ(shown[i].size, wants[i].size);
        EXPECT_EQ(shown[i].kind, wants[i].kind);
    }
    EXPECT_NE(page.body.find("<A HREF=\"/\">Up to higher level directory</A>"), std::string::npos);
    EXPECT_NE(page.body.find("<TITLE>Directory of /pub/</TITLE>"), std::string::npos);

    auto missing = fetch(base + "/pub/missing");
    EXPECT_EQ(missing.code, "500");
    EXPECT_NE(missing.body.find("<H1>Fatal Error 550</H1>"), std::string::npos) << missing.body;
    EXPECT_NE(missing.body.find("/pub/missing."), std::string::npos) << missing.body;

    auto root = fetch(base + "/");
    EXPECT_EQ(root.code, "200");
    EXPECT_NE(root.body.find("<A HREF=\"/pub\"> pub/</A>"), std::string::npos) << root.body;
}

TEST_F(GatewayTest, PyftpdlibUserAndPassword) {
    if (!ftp_peer::Pyftpd::installed()) GTEST_SKIP() << "pyftpdlib is not installed (Debian package python3-pyftpdlib)";
    ftp_peer::Pyftpd ftp;
    ASSERT_TRUE(ftp.start(tmp_, "alice", "pw-secret"));
    ftp_peer::write_file(ftp.root() + "/f.txt", "for alice\n");
    const std::string at = "@127.0.0.1:" + std::to_string(ftp.port());
    struct {
        const char* login;
        const char* code;
        const char* body;
    } cases[] = {
        {"alice:pw-secret", "200", "for alice\n"},
        {"alice:wrong", "500", "<H1>Fatal Error 530</H1>"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.login);
        auto got = fetch(std::string("ftp://") + c.login + at + "/f.txt");
        EXPECT_EQ(got.code, c.code);
        if (std::string(c.code) == "200") EXPECT_EQ(got.body, c.body);
        else EXPECT_NE(got.body.find(c.body), std::string::npos) << got.body;
        EXPECT_EQ(got.body.find("wrong"), std::string::npos);
    }
}

}  // namespace

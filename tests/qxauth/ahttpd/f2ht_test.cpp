// The FTP gateway against a scripted FTP server on 127.0.0.1, driven by
// curl through the in-process HTTP server: the conversation, the passive
// data, the reply head, the listing page and the error pages.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qxauth/ahttpd/ahttpd_f2ht.h"
#include "tests/qxauth/ahttpd/f2ht_fixture.h"
#include "tests/qxauth/ahttpd/ftp_peer.h"

namespace {

using ahttpd_test::GatewayTest;

int listen_on(const char* addr, int port, int* bound) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0) {
        close(s);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *bound = ntohs(a.sin_port);
    return s;
}

int accept_within(int ls, int ms) {
    pollfd p{ls, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    return accept(ls, nullptr, nullptr);
}

void send_text(int s, const std::string& t) {
    size_t off = 0;
    while (off < t.size()) {
        ssize_t n = send(s, t.data() + off, t.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// A scripted FTP server: one control connection, replies by command verb
// ("" leaves the command unanswered), the data of RETR or LIST on the
// passive connection.
class FakeFtp {
public:
    std::string greeting = "220 fake ready\r\n";
    std::map<std::string, std::string> replies = {
        {"USER", "331 password please\r\n"}, {"PASS", "230 in\r\n"},    {"TYPE", "200 binary\r\n"},
        {"SIZE", "213 10\r\n"},              {"CWD", "250 there\r\n"},  {"RETR", "150 here\r\n"},
        {"LIST", "150 here\r\n"},            {"QUIT", "221 bye\r\n"},
    };
    std::string pasv_host = "127,0,0,1";
    std::string data;
    std::string after_data = "226 done\r\n";
    // Sent on the control connection halfway through the data, which then
    // stops.
    std::string mid_data;
    int data_port = 0;  // 0: a free one

    void start() {
        ls_ = listen_on("127.0.0.1", 0, &port_);
        dls_ = listen_on("127.0.0.1", data_port, &data_port);
        th_ = std::thread([this] { run(); });
    }
    ~FakeFtp() {
        stop_ = true;
        if (th_.joinable()) th_.join();
        close(ls_);
        close(dls_);
    }
    int port() const { return port_; }
    std::vector<std::string> commands() {
        std::lock_guard<std::mutex> l(m_);
        return commands_;
    }
    std::string verbs() {
        std::string v;
        for (auto& c : commands()) v += (v.empty() ? "" : " ") + c.substr(0, c.find(' '));
        return v;
    }

private:
    void run() {
        int c = -1;
        for (int i = 0; i < 200 && c < 0 && !stop_; ++i) c = accept_within(ls_, 50);
        if (c < 0) return;
        send_text(c, greeting);
        std::string buf;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            char tmp[1024];
            ssize_t n = recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) break;
            buf.append(tmp, static_cast<size_t>(n));
            size_t lf;
            while ((lf = buf.find("\r\n")) != std::string::npos) {
                std::string cmd = buf.substr(0, lf);
                buf.erase(0, lf + 2);
                {
                    std::lock_guard<std::mutex> l(m_);
                    commands_.push_back(cmd);
                }
                answer(c, cmd);
            }
        }
        close(c);
    }

    void answer(int c, const std::string& cmd) {
        std::string verb = cmd.substr(0, cmd.find(' '));
        if (verb == "PASV") {
            auto it = replies.find("PASV");
            send_text(c, it != replies.end() ? it->second
                                             : "227 Entering Passive Mode (" + pasv_host + "," +
                                                   std::to_string(data_port / 256) + "," +
                                                   std::to_string(data_port % 256) + ").\r\n");
            return;
        }
        std::string r = replies.count(verb) ? replies[verb] : "502 unknown\r\n";
        send_text(c, r);
        if ((verb == "RETR" || verb == "LIST") && (r.rfind("150", 0) == 0 || r.rfind("125", 0) == 0)) {
            int d = accept_within(dls_, 5000);
            if (d < 0) return;
            if (!mid_data.empty()) {
                send_text(d, data.substr(0, data.size() / 2));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                send_text(c, mid_data);
                close(d);
                return;
            }
            send_text(d, data);
            close(d);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            send_text(c, after_data);
        }
    }

    int ls_ = -1, dls_ = -1, port_ = 0;
    std::thread th_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<std::string> commands_;
};

const char* const kUnixListing =
    "total 12\r\n"
    "drwxr-xr-x    2 0        0            4096 Jan 01  2020 sub dir\r\n"
    "-rw-r--r--    1 0        0            1234 Mar 05 09:07 readme.txt\r\n"
    "-rw-r--r--    1 0        0      5368709120 Aug 08 08:08 huge.iso\r\n"
    "-rw-r--r--    1 0        0              10 Apr 10 10:10 <img src=x>&.c\r\n"
    "lrwxrwxrwx    1 0        0               7 May 02 12:00 cur -> release\r\n";

// One conversation per case: what the server says, what the client gets.
struct Case {
    const char* what;
    const char* path;                          // after ftp://127.0.0.1:PORT
    std::map<std::string, std::string> replies;  // changes to the script
    std::string data;
    std::string greeting;
    const char* verbs;                         // the commands the server saw
    const char* code;                          // HTTP status
    std::vector<std::string> body_has;
    std::vector<std::string> body_lacks;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class Conversation : public GatewayTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Conversation, Script) {
    const Case& c = GetParam();
    FakeFtp ftp;
    for (auto& [k, v] : c.replies) ftp.replies[k] = v;
    ftp.data = c.data;
    if (!c.greeting.empty()) ftp.greeting = c.greeting;
    ftp.start();
    auto f = fetch("ftp://127.0.0.1:" + std::to_string(ftp.port()) + c.path);
    EXPECT_EQ(f.code, c.code) << c.what << "\n" << f.head << f.body;
    EXPECT_EQ(ftp.verbs(), c.verbs) << c.what;
    for (auto& s : c.body_has) EXPECT_NE(f.body.find(s), std::string::npos) << c.what << ": " << s << "\n" << f.body;
    for (auto& s : c.body_lacks) EXPECT_EQ(f.body.find(s), std::string::npos) << c.what << ": " << s;
}

INSTANTIATE_TEST_SUITE_P(
    Scripted, Conversation,
    ::testing::Values(
        Case{"file after 213", "/pub/a.txt", {}, "0123456789", "", "USER PASS TYPE PASV SIZE RETR", "200",
             {"0123456789"}, {}},
        Case{"500 to SIZE: RETR at once", "/x.bin", {{"SIZE", "500 unknown command\r\n"}}, "bytes", "",
             "USER PASS TYPE PASV SIZE RETR", "200", {"bytes"}, {}},
        Case{"multi-line greeting and 230, escaped messages", "/",
             {{"PASS", "230-Welcome <b>all</b>\r\nsecond & line\r\n230 Login successful.\r\n"},
              {"SIZE", "550 not a file\r\n"}},
             kUnixListing, "220-first\r\n220-<second>\r\n220 third\r\n", "USER PASS TYPE PASV SIZE CWD LIST", "200",
             {"Welcome &lt;b&gt;all&lt;/b&gt;\n", "second &amp; line\n", "<TITLE>Directory of /</TITLE>"},
             {"<b>all", "Login successful"}},
        Case{"Unix listing", "/pub/", {{"SIZE", "550 Could not get file size.\r\n"}}, kUnixListing, "",
             "USER PASS TYPE PASV SIZE CWD LIST", "200",
             {"<A HREF=\"/pub/sub%20dir\"> sub dir/</A>", "Jan 01 2020\t Directory",
              "<A HREF=\"/pub/readme.txt\"> readme.txt</A>\t", "1 Kb   \t Mar 05 09:07\t Text File",
              "         5242880 Kb   ", "Binary File", "<A HREF=\"/pub/%3Cimg%20src%3Dx%3E%26.c\"> &lt;img src=x&gt;&amp;.c</A>",
              "              10 bytes", "> cur</A>", "Symbolic Link", "<A HREF=\"/\">Up to higher level directory</A>",
              "\n</PRE>\n"},
             {"total", "<img"}},
        Case{"DOS listing", "/d", {{"SIZE", "550 no\r\n"}},
             "04-27-00  12:09AM       <DIR>          licensed\r\n04-14-00  12:47PM                  589 readme.htm\r\n",
             "", "USER PASS TYPE PASV SIZE CWD LIST", "200",
             {"> licensed/</A>", "Apr 27 00:09\t Directory", "589 bytes\t Apr 14 12:47\t Text File"}, {}},
        Case{"EPLF listing", "/e", {{"SIZE", "550 no\r\n"}},
             "+i8388621.29609,m824255902,/,\tdev\r\n+i8388621.44468,m839956783,r,s10376,\tRFCEPLF\r\n", "",
             "USER PASS TYPE PASV SIZE CWD LIST", "200", {"> dev/</A>", "> RFCEPLF</A>", "10 Kb   "}, {}},
        Case{"login refused", "/f", {{"PASS", "530 Login incorrect.\r\n"}}, "", "", "USER PASS", "500",
             {"<H1>Fatal Error 530</H1>", "FTP-server replies:  Login incorrect.."}, {}},
        Case{"missing path", "/nothing", {{"SIZE", "550 no\r\n"}, {"CWD", "550 Failed to change directory.\r\n"}},
             "", "", "USER PASS TYPE PASV SIZE CWD", "500",
             {"Fatal Error 550", "Can't access Document: ftp://127.0.0.1:", "/nothing."}, {}},
        Case{"RETR refused after SIZE", "/locked", {{"RETR", "550 Permission denied.\r\n"}}, "", "",
             "USER PASS TYPE PASV SIZE RETR", "500", {"Fatal Error 550", "Permission denied."}, {}},
        Case{"path escaped on the page", "/%3Cscript%3E", {{"SIZE", "550 x\r\n"}, {"CWD", "550 <i>no</i>\r\n"}},
             "", "", "USER PASS TYPE PASV SIZE CWD", "500", {"/&lt;script&gt;.", "&lt;i&gt;no&lt;/i&gt;"},
             {"<script>", "<i>"}}));

// Damaged replies end in the error page (or the cut connection once the
// data flows), never in a crash, hang or leak.
struct Damaged {
    const char* what;
    std::string greeting;
    std::map<std::string, std::string> replies;
    std::string data;
    const char* code;
    const char* body_has;
};

void PrintTo(const Damaged& c, std::ostream* os) { *os << c.what; }

class DamagedReply : public GatewayTest, public ::testing::WithParamInterface<Damaged> {};

TEST_P(DamagedReply, ErrorPageOrEnd) {
    const Damaged& c = GetParam();
    FakeFtp ftp;
    for (auto& [k, v] : c.replies) ftp.replies[k] = v;
    if (!c.greeting.empty()) ftp.greeting = c.greeting;
    ftp.data = c.data;
    ftp.start();
    auto f = fetch("ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/p");
    EXPECT_EQ(f.code, c.code) << c.what << "\n" << f.head << f.body;
    EXPECT_NE(f.body.find(c.body_has), std::string::npos) << c.what << "\n" << f.body;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, DamagedReply,
    ::testing::Values(
        Damaged{"no code", "hello there\r\n", {}, "", "500", "Fatal Error 502"},
        Damaged{"code 000", "000 zero\r\n", {}, "", "500", "Fatal Error 502"},
        Damaged{"code 999", "999 nine\r\n", {}, "", "500", "Fatal Error 502"},
        Damaged{"greeting 421", "421 too many\r\n", {}, "", "500", "Fatal Error 421"},
        Damaged{"100 KB without LF", "220 " + std::string(100000, 'a'), {}, "", "500", "Fatal Error 502"},
        Damaged{"227 with five numbers", "", {{"PASV", "227 Entering Passive Mode (127,0,0,1,4).\r\n"}}, "", "500",
                "Fatal Error 502"},
        Damaged{"227 over 255", "", {{"PASV", "227 Entering Passive Mode (127,0,0,1,300,1).\r\n"}}, "", "500",
                "Fatal Error 502"},
        Damaged{"227 naming a closed port", "", {{"PASV", "227 Entering Passive Mode (127,0,0,1,0,1).\r\n"}}, "",
                "500", "Fatal Error 502"},
        Damaged{"unexpected reply to SIZE", "", {{"SIZE", "350 what\r\n"}}, "", "500", "Fatal Error 350"},
        Damaged{"listing lines of 600 bytes and names of 512", "", {{"SIZE", "550 dir\r\n"}},
                "-rw-r--r--    1 0        0              10 Apr 10 10:10 " + std::string(600, 'x') + "\r\n" +
                    "-rw-r--r--    1 0        0              10 Apr 10 10:10 " + std::string(512, 'n').substr(0, 450) +
                    "\r\n" + std::string(20000, 'z') + "\r\nlrwxrwxrwx    1 0 0 7 May 02 12:00 ok\r\n",
                "200", "> ok</A>"}));

TEST_F(GatewayTest, LoginFromTheUrlKeepsThePasswordOutOfPageAndLog) {
    FakeFtp ftp;
    ftp.replies["PASS"] = "530 Login incorrect.\r\n";
    ftp.start();
    auto f = fetch("ftp://alice:s%40cret@127.0.0.1:" + std::to_string(ftp.port()) + "/f");
    EXPECT_EQ(f.code, "500");
    auto cmds = ftp.commands();
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], "USER alice");
    EXPECT_EQ(cmds[1], "PASS s@cret");
    EXPECT_NE(f.body.find("ftp://alice@127.0.0.1:"), std::string::npos) << f.body;
    qx_log_close();
    std::string log = ahttpd_test::read_file(log_);
    EXPECT_NE(log.find("PASS ****"), std::string::npos);
    for (const std::string& where : {f.body, f.head, log}) {
        EXPECT_EQ(where.find("s@cret"), std::string::npos) << where;
        EXPECT_EQ(where.find("s%40cret"), std::string::npos) << where;
    }
    for (const auto& r : ahttpd_test::records())
        for (const auto& v : r.values) EXPECT_EQ(v.find("cret"), std::string::npos) << v;
}

TEST_F(GatewayTest, AnonymousWithoutAtSign) {
    FakeFtp ftp;
    ftp.start();
    fetch("ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/a");
    auto cmds = ftp.commands();
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], "USER anonymous");
    EXPECT_EQ(cmds[1].rfind("PASS qx@", 0), 0u);
}

TEST_F(GatewayTest, DefaultPortIsASetting) {
    FakeFtp ftp;
    ftp.data = "by default";
    ftp.start();
    http_conf.ftp_port = ftp.port();
    auto f = fetch("ftp://127.0.0.1/a.txt");
    EXPECT_EQ(f.code, "200");
    EXPECT_EQ(f.body, "by default");
}

TEST_F(GatewayTest, ReplyHeadIsAFixdateAndTypesBySuffix) {
    FakeFtp ftp;
    ftp.data = "x";
    ftp.start();
    auto f = fetch("ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/tool.exe");
    EXPECT_EQ(f.code, "200");
    // "Sun, 06 Nov 1994 08:49:37 GMT": two-digit fields, no blanks padding.
    size_t at = f.head.find("\r\nDate: ");
    ASSERT_NE(at, std::string::npos) << f.head;
    std::string date = f.head.substr(at + 8, 29);
    const std::string shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
    ASSERT_EQ(date.size(), shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '0') EXPECT_TRUE(isdigit(static_cast<unsigned char>(date[i]))) << date;
        else if (shape[i] == 'A' || shape[i] == 'a') EXPECT_TRUE(isalpha(static_cast<unsigned char>(date[i]))) << date;
        else EXPECT_EQ(date[i], shape[i]) << date;
    }
    EXPECT_EQ(f.head.substr(at + 8 + 29, 2), "\r\n");
    EXPECT_NE(f.head.find("Content-Type: application/octet-stream\r\n"), std::string::npos) << f.head;
}

TEST(GatewayParts, DatesTypesAndEntries) {
    EXPECT_EQ(f2ht_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(f2ht_http_date(1709600645), "Tue, 05 Mar 2024 01:04:05 GMT");
    struct {
        const char* path;
        int dir;
        const char* type;
    } types[] = {{"/a/readme.TXT", 0, "text/plain"}, {"/a.b/noext", 0, "application/octet-stream"},
                 {"/x.zip", 0, "application/octet-stream"}, {"/x.weird", 0, "application/octet-stream"},
                 {"/dir", 1, "text/html"}};
    for (auto& t : types) EXPECT_STREQ(f2ht_content_type(t.path, t.dir), t.type) << t.path;
    std::string out;
    std::string l600 = "-rw-r--r--    1 0        0              10 Apr 10 10:10 " + std::string(600, 'x');
    EXPECT_EQ(f2ht_new_dir_entry(l600.data(), l600.size(), "/", &out), -1);
    EXPECT_EQ(f2ht_new_dir_entry("total 3", 7, "/", &out), 0);
    std::string l = "-rw-r--r--    1 0        0            3000 Apr 10 10:10 a\"b";
    ASSERT_EQ(f2ht_new_dir_entry(l.data(), l.size(), "/d e", &out), 1);
    EXPECT_EQ(out, "<A HREF=\"/d%20e/a%22b\"> a&quot;b</A>\t\t\t               2 Kb   \t Apr 10 10:10\t Unknown File\n");
}

TEST_F(GatewayTest, PassiveAddressOfAnotherHostIsNeverContacted) {
    // A listener on 127.0.0.9 at the data port: the server names it in its
    // 227, the gateway must use the control connection's peer instead.
    // The data port is taken on 127.0.0.1 first: a port free on 127.0.0.9
    // may be another test's on 127.0.0.1.
    FakeFtp ftp;
    ftp.pasv_host = "127,0,0,9";
    ftp.data = "from the real server";
    ftp.start();
    int decoy_port = 0;
    int decoy = listen_on("127.0.0.9", ftp.data_port, &decoy_port);
    ASSERT_GE(decoy, 0);
    auto f = fetch("ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/f.txt");
    EXPECT_EQ(f.body, "from the real server");
    pollfd p{decoy, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "127.0.0.9 was contacted";
    close(decoy);
    qx_log_close();
    EXPECT_NE(ahttpd_test::read_file(log_).find("names 127.0.0.9, the server is 127.0.0.1"), std::string::npos);
}

TEST_F(GatewayTest, StalledReplyEndsWithTheErrorPage) {
    http_conf.ftp_reply_timeout = 300;
    FakeFtp ftp;
    ftp.replies["SIZE"] = "";
    ftp.start();
    auto t0 = std::chrono::steady_clock::now();
    auto f = fetch("ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/f");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(f.code, "500");
    EXPECT_NE(f.body.find("Fatal Error 504"), std::string::npos) << f.body;
}

TEST_F(GatewayTest, ClosingMidTransferCutsTheReply) {
    FakeFtp ftp;
    ftp.data = std::string(200000, 'd');
    ftp.mid_data = "421 Timeout.\r\n";
    ftp.start();
    auto f = fetch("ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/big.bin");
    EXPECT_EQ(f.code, "200");
    EXPECT_LE(f.body.size(), 100000u);
    EXPECT_EQ(f.body.find("Fatal"), std::string::npos);
}

TEST_F(GatewayTest, ListingLineLongerThanTheBufferComesWhole) {
    http_conf.buffer_size = 512;
    FakeFtp ftp;
    ftp.replies["SIZE"] = "550 dir\r\n";
    std::string name(300, 'q');
    ftp.data = "-rw-r--r--    1 0        0              10 Apr 10 10:10 " + name + "\r\n" +
               "-rw-r--r--    1 0        0              10 Apr 10 10:10 after\r\n";
    ftp.start();
    auto f = fetch("ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/d");
    EXPECT_EQ(f.code, "200");
    EXPECT_NE(f.body.find("<A HREF=\"/d/" + name + "\"> " + name + "</A>"), std::string::npos) << f.body;
    EXPECT_NE(f.body.find("> after</A>"), std::string::npos);
}

TEST_F(GatewayTest, IconsFromTheInstallation) {
    for (const std::string name : {"qxf2htdir.gif", "qxf2htbin.gif", "qxf2htunknown.gif"}) {
        auto f = fetch("ftp://127.0.0.1/" + name);
        EXPECT_EQ(f.code, "200") << name;
        EXPECT_NE(f.head.find("Content-Type: image/gif\r\n"), std::string::npos) << f.head;
        EXPECT_EQ(f.body, ahttpd_test::read_file(std::string(QX_F2HT_ICONS) + "/" + name)) << name;
    }
}

}  // namespace

namespace {

TEST(GatewayParts, SuffixListsAndPortFromTheSettings) {
    std::string error;
    ASSERT_EQ(ahttpd_read_settings("(ahttpd :f2ht-txt-sfxs (weird) :f2ht-txt-sfxs (ME) :f2ht-bin-sfxs (txt) "
                                   ":ftp_port (2121) :ftp_reply_timeout (500))",
                                   &error),
              0)
        << error;
    EXPECT_EQ(http_conf.ftp_port, 2121);
    EXPECT_EQ(http_conf.ftp_reply_timeout, 500);
    EXPECT_STREQ(f2ht_content_type("/a.WEIRD", 0), "text/plain");
    EXPECT_STREQ(f2ht_content_type("/read.me", 0), "text/plain");
    EXPECT_STREQ(f2ht_content_type("/a.txt", 0), "application/octet-stream");
    std::string out;
    std::string l = "-rw-r--r--    1 0        0              30 Apr 10 10:10 notes.txt";
    ASSERT_EQ(f2ht_new_dir_entry(l.data(), l.size(), "/", &out), 1);
    EXPECT_NE(out.find("Binary File"), std::string::npos) << out;
    EXPECT_EQ(ahttpd_read_settings("(ahttpd :ftp_reply_timeout (5))", &error), -1);
    http_conf = http_settings{};
}

}  // namespace

namespace {

// Browsers of old sent blanks in names as they are; the path then runs to
// " HTTP/". A line break the client encodes must never reach a command.
TEST_F(GatewayTest, PathFromTheRequestLine) {
    struct {
        const char* path;
        const char* size_cmd;  // "" none: refused before any command
    } cases[] = {{"/with blank.txt", "SIZE with blank.txt"}, {"/a%20b", "SIZE a b"}, {"/x%0D%0ADELE%20y", ""}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        FakeFtp ftp;
        ftp.data = "d";
        ftp.start();
        std::string answer = exchange("GET ftp://127.0.0.1:" + std::to_string(ftp.port()) + c.path +
                                      " HTTP/1.0\r\n\r\n");
        auto cmds = ftp.commands();
        if (*c.size_cmd) {
            EXPECT_EQ(ahttpd_test::status_line(answer), "HTTP/1.0 200 Gatewaying");
            ASSERT_GE(cmds.size(), 5u);
            EXPECT_EQ(cmds[4], c.size_cmd);
        } else {
            EXPECT_EQ(answer.find(" 200 "), std::string::npos) << answer;
            for (auto& cmd : cmds) EXPECT_EQ(cmd.find("DELE"), std::string::npos);
        }
    }
}

}  // namespace

namespace {

TEST_F(GatewayTest, NoServerGivesTheErrorPage) {
    int port = ftp_peer::free_port();
    auto f = fetch("ftp://127.0.0.1:" + std::to_string(port) + "/f");
    EXPECT_EQ(f.code, "500");
    EXPECT_NE(f.body.find("Fatal Error 502"), std::string::npos) << f.body;
}

}  // namespace

// The ahttpd program run from an installation of its own, as a user runs
// it: its objects name this host, its rule base accepts one web server and
// one FTP server and refuses another web server; curl browses through it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/qxauth/ahttpd/ftp_peer.h"
#include "tests/qxauth/ahttpd/nginx_peer.h"

#include <crypt.h>
#include <signal.h>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "qxauth/ahttpd/ahttpd_auth.h"
#include "qxauth/qxadb.h"

namespace {

std::string shell(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::string host_name() {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    std::string me = host;
    return me.substr(0, me.find('.'));
}

std::string rule(const char* name, int port, const char* action, const char* track = "") {
    std::string tracked = *track ? std::string(" :track ( : (") + track + "))" : "";
    return std::string("\t\t: (") + name + " :install ( : (All))\n\t\t\t:services ( : (" + name +
           "-svc :type (tcp) :port (" + std::to_string(port) + ")))\n\t\t\t:action ( : (" + action + " :type (" +
           action + ")))" + tracked + ")\n";
}

// The program as a child: the port it prints, its standard error kept.
class Program {
public:
    bool start(const std::string& qxdir, const std::string& err_file, const std::string& settings = "") {
        int out[2];
        if (pipe(out) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            if (!freopen(err_file.c_str(), "w", stderr)) _exit(126);
            setenv("QXDIR", qxdir.c_str(), 1);
            if (settings.empty()) execl(QX_AHTTPD, "ahttpd", "-p", "0", static_cast<char*>(nullptr));
            else execl(QX_AHTTPD, "ahttpd", "-p", "0", settings.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        char buf[64];
        ssize_t n = read(out[0], buf, sizeof buf - 1);
        close(out[0]);
        if (n <= 0) return false;
        buf[n] = 0;
        port_ = atoi(buf);
        return port_ > 0;
    }
    // SIGTERM; the exit status (the sanitizers fail it on a leak).
    int stop() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    ~Program() { stop(); }
    std::string proxy() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

class AhttpdProgram : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/ahttpd_program_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        tmp_ = templ;
        std::filesystem::create_directories(tmp_ + "/inst/database");
    }
    void TearDown() override { std::filesystem::remove_all(tmp_); }
    void install(const std::string& objects, const std::string& rules) {
        std::ofstream(tmp_ + "/inst/database/objects.C") << objects;
        std::ofstream(tmp_ + "/inst/database/rules.C") << rules;
    }
    std::string objects_naming_this_host() const {
        return "(objects.C\n\t:netobj (netobj\n\t\t: (" + host_name() +
               " :type (gateway) :firewall (installed))\n\t)\n)\n";
    }
    std::string err_log() const { return ahttpd_peer::slurp(tmp_ + "/ahttpd.err"); }
    // One rule asking every request to the origin's port for user
    // authentication, and alice (internal password "secret1").
    void install_user_auth(int origin_port) {
        std::string objects = objects_naming_this_host();
        objects.replace(objects.find(":firewall (installed)"), 21,
                        ":firewall (installed) :host_schemes_names ( : (\"Internal Password\"))");
        install(objects, "(rules.C\n\t:rules (rules\n\t\t: (web :install ( : (All))\n\t\t\t:services ( : (web-svc :type (tcp) "
                            ":port (" + std::to_string(origin_port) +
                                ")))\n\t\t\t:action ( : (\"User Auth\" :type (\"User Auth\") :all_servers (true))) :track ( : "
                                "(Long)))\n\t)\n)\n");
        // The user database as the installation's tools leave it.
        setenv("QXDIR", (tmp_ + "/inst").c_str(), 1);
        ASSERT_EQ(qxa_db_init(0), 0);
        QxSet* alice = qxset_read_text(("(alice :auth_method (\"Internal Password\") :internal_password (" +
                                        std::string(crypt("secret1", "ab")) + "))")
                                           .c_str());
        ASSERT_NE(alice, nullptr);
        EXPECT_EQ(qxdb_store(qxa_db_handle()->db, kQxaUserType, alice), 1);
        qxset_free(alice);
        qxa_db_close();
        unsetenv("QXDIR");
    }
    std::string tmp_;
};

TEST_F(AhttpdProgram, BrowsesThroughTheInstalledRuleBase) {
    if (!ahttpd_peer::Nginx::available()) GTEST_SKIP() << "nginx is not installed (Debian package nginx)";
    if (!ftp_peer::Vsftpd::installed()) GTEST_SKIP() << "vsftpd is not installed (Debian package vsftpd)";
    ahttpd_peer::Nginx nginx;
    nginx.servers.resize(2);
    nginx.servers[1].addr = "127.0.0.3";
    ASSERT_TRUE(nginx.start(tmp_ + "/nginx"));
    std::string page(300000, 0);
    for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>(i * 7 + i / 251);
    std::ofstream(nginx.www() + "/page.bin", std::ios::binary) << page;

    ftp_peer::Vsftpd ftp;
    std::filesystem::create_directories(tmp_ + "/ftp");
    ASSERT_TRUE(ftp.start(tmp_ + "/ftp"));
    std::filesystem::create_directories(ftp.root() + "/pub");
    ftp_peer::write_file(ftp.root() + "/pub/notes.txt", "notes\n");
    ftp.seal();

    install(objects_naming_this_host(),
            "(rules.C\n\t:rules (rules\n" + rule("web", nginx.servers[0].port, "accept") +
                rule("closed", nginx.servers[1].port, "reject", "Long") + rule("files", ftp.port(), "accept") + "\t)\n)\n");
    Program ahttpd;
    ASSERT_TRUE(ahttpd.start(tmp_ + "/inst", tmp_ + "/ahttpd.err")) << err_log();
    const std::string curl = "curl -sS -x " + ahttpd.proxy() + " ";

    // The accepted server's page arrives byte for byte.
    int st = -1;
    std::string code = shell(curl + "-o " + tmp_ + "/got.bin -w '%{http_code}' " + nginx.url(0, "/page.bin"), &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(code, "200");
    EXPECT_TRUE(ahttpd_peer::slurp(tmp_ + "/got.bin") == page);

    // The refused one gets the server's page and never sees the request.
    std::string refused = shell(curl + "-i " + nginx.url(1, "/page.bin"));
    EXPECT_EQ(refused.substr(0, refused.find('\r')), "HTTP/1.0 403 Forbidden") << refused;
    EXPECT_NE(refused.find("Access denied"), std::string::npos) << refused;

    // The FTP server's directory comes as a listing page.
    std::string listing = shell(curl + "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/pub/");
    EXPECT_NE(listing.find("notes.txt"), std::string::npos) << listing;
    // And a file from it comes byte for byte.
    shell(curl + "-o " + tmp_ + "/notes.got ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/pub/notes.txt", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(ahttpd_peer::slurp(tmp_ + "/notes.got"), "notes\n");

    EXPECT_EQ(ahttpd.stop(), 0);
    std::vector<std::string> served = nginx.log_with(1);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_NE(served[0].find("GET /page.bin"), std::string::npos) << served[0];
    const std::string log = err_log();
    EXPECT_EQ(log.find("ahttpd: "), std::string::npos) << "start-up complained:\n" << log;
    EXPECT_NE(log.find("reject src=127.0.0.1"), std::string::npos) << log;
}

// An installation the program cannot use: it still starts, refuses every
// request, and says at start-up what the installation lacks.
TEST_F(AhttpdProgram, SaysWhatTheInstallationLacks) {
    const std::string me = host_name();
    const std::string one_rule = "(rules.C :rules (rules\n" + rule("web", 80, "accept") + "))\n";
    struct Case {
        const char* name;
        std::string objects;  // empty: no file
        std::string rules;
        const char* said;
    } cases[] = {
        {"no objects database", "", one_rule, "no objects database"},
        {"this host's object has another address",
         "(objects.C :netobj (netobj : (" + me + " :type (gateway) :firewall (installed) :ipaddr (127.0.0.1))))",
         one_rule, "has no object for this host"},
        {"no rules file", objects_naming_this_host(), "", "no rule base \"rules\""},
        {"another rule base's name", objects_naming_this_host(),
         "(rules.C :other (other\n" + rule("web", 80, "accept") + "))\n", "no rule base \"rules\""},
        {"a rule without install", objects_naming_this_host(),
         "(rules.C :rules (rules : (web :action ( : (accept :type (accept))))))\n", "installs no rule"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(tmp_ + "/inst/database/objects.C");
        std::filesystem::remove(tmp_ + "/inst/database/rules.C");
        if (!c.objects.empty()) std::ofstream(tmp_ + "/inst/database/objects.C") << c.objects;
        if (!c.rules.empty()) std::ofstream(tmp_ + "/inst/database/rules.C") << c.rules;
        Program ahttpd;
        ASSERT_TRUE(ahttpd.start(tmp_ + "/inst", tmp_ + "/ahttpd.err")) << err_log();
        std::string reply = shell("curl -sS -i -x " + ahttpd.proxy() + " http://127.0.0.1:80/");
        EXPECT_EQ(reply.substr(0, reply.find('\r')), "HTTP/1.0 403 Forbidden") << reply;
        EXPECT_EQ(ahttpd.stop(), 0);
        EXPECT_NE(err_log().find(c.said), std::string::npos) << err_log();
    }
}


// tinyproxy asking for its own Basic pair, as the next proxy.
class Tinyproxy {
public:
    static bool available() { return access("/usr/bin/tinyproxy", X_OK) == 0; }
    bool start(const std::string& dir, const char* user, const char* password) {
        std::filesystem::create_directories(dir);
        port_ = ahttpd_peer::free_port("127.0.0.1");
        std::ofstream(dir + "/tinyproxy.conf") << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 10\nMaxClients 8\n"
                                               << "BasicAuth " << user << " " << password << "\nLogFile \"" << dir
                                               << "/tinyproxy.log\"\nAllow 127.0.0.1\n";
        pid_ = fork();
        if (pid_ == 0) {
            execl("/usr/bin/tinyproxy", "tinyproxy", "-d", "-c", (dir + "/tinyproxy.conf").c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            if (shell("curl -s -o /dev/null -w '%{http_code}' -x http://127.0.0.1:" + std::to_string(port_) +
                      " http://127.0.0.1:1/") == "407")
                return true;
            usleep(10000);
        }
        return false;
    }
    ~Tinyproxy() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// Rules asking for user authentication, against the installation's user
// database: curl gets nginx's page only with the right pair; nginx never
// sees the gateway's pair, and a next proxy gets only its own.
TEST_F(AhttpdProgram, UsersOfTheInstallationsDatabaseAreAuthenticated) {
    if (!ahttpd_peer::Nginx::available()) GTEST_SKIP() << "nginx is not installed (Debian package nginx)";
    if (!Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed (Debian package tinyproxy)";
    ahttpd_peer::Nginx nginx;
    nginx.servers.resize(1);
    nginx.servers[0].conf =
        "  location = /who { return 200 \"authorization=[$http_authorization] "
        "proxy=[$http_proxy_authorization]\\n\"; }";
    ASSERT_TRUE(nginx.start(tmp_ + "/nginx"));
    Tinyproxy tinyproxy;
    ASSERT_TRUE(tinyproxy.start(tmp_ + "/tinyproxy", "nh", "nhpw"));
    ASSERT_NO_FATAL_FAILURE(install_user_auth(nginx.servers[0].port));

    for (int through_next_proxy : {0, 1}) {
        SCOPED_TRACE(through_next_proxy ? "through tinyproxy" : "straight to nginx");
        const std::string settings = tmp_ + "/settings";
        // curl is a client of unknown kind: it gets the proxy challenge only so.
        std::ofstream(settings) << "(ahttpd :unknown_clients_407 (1)"
                                << (through_next_proxy
                                        ? " :next_proxy (\"127.0.0.1:" + std::to_string(tinyproxy.port()) + "\")"
                                        : "")
                                << ")\n";
        Program ahttpd;
        ASSERT_TRUE(ahttpd.start(tmp_ + "/inst", tmp_ + "/ahttpd.err", settings)) << err_log();
        const std::string url = " " + nginx.url(0, "/who");
        const std::string curl = "curl -sS -i --max-time 10 -x " + ahttpd.proxy() + " ";
        struct C {
            const char* label;
            const char* pair;  // --proxy-user, or empty
            const char* status;
            const char* seen;  // nginx's echo, or null
        };
        const std::string nh = "proxy=[Basic " + http_base64("nh:nhpw") + "]";
        const C cs[] = {
            {"no pair", "", "HTTP/1.0 407", nullptr},
            {"wrong password", "alice:wrong", "HTTP/1.0 407", nullptr},
            {"granted", "alice:secret1", through_next_proxy ? "HTTP/1.0 407" : "HTTP/1.1 200",
             through_next_proxy ? nullptr : "authorization=[] proxy=[]"},
            {"granted with the next hop's pair", "nh@alice:nhpw@secret1", "HTTP/1.1 200",
             through_next_proxy ? "authorization=[] proxy=[]" : nh.c_str()},
        };
        for (const C& c : cs) {
            SCOPED_TRACE(c.label);
            const std::string reply = shell(curl + (*c.pair ? std::string("--proxy-user '") + c.pair + "'" : "") + url);
            EXPECT_EQ(reply.rfind(c.status, 0), 0u) << reply;
            if (c.seen) {
                EXPECT_NE(reply.find(c.seen), std::string::npos) << reply;
            }
            EXPECT_EQ(reply.find("secret1"), std::string::npos) << reply;
            EXPECT_EQ(reply.find(http_base64("alice:secret1")), std::string::npos) << reply;
        }
        EXPECT_EQ(ahttpd.stop(), 0);
        const std::string log = err_log();
        EXPECT_EQ(log.find("secret1"), std::string::npos) << log;
        // The wrong password was judged against the user's record.
        EXPECT_NE(log.find("user=\"alice\" resource=\"" + nginx.url(0, "/who") +
                           "\" reason=\"Access denied by Ironmoss authentication\""),
                  std::string::npos)
            << log;
    }
}

// A gateway behind another: the inner one's challenge comes back through the
// outer one, whose own challenge names the inner realm once, without the
// inner gateway's end marker, so the browser asks once for both pairs.
TEST_F(AhttpdProgram, TwoGatewaysInARowAskOnceForBothPairs) {
    if (!ahttpd_peer::Nginx::available()) GTEST_SKIP() << "nginx is not installed (Debian package nginx)";
    ahttpd_peer::Nginx nginx;
    nginx.servers.resize(1);
    nginx.servers[0].conf = "  location = /who { return 200 \"proxy=[$http_proxy_authorization]\\n\"; }";
    ASSERT_TRUE(nginx.start(tmp_ + "/nginx"));
    ASSERT_NO_FATAL_FAILURE(install_user_auth(nginx.servers[0].port));
    std::filesystem::copy(tmp_ + "/inst", tmp_ + "/inner", std::filesystem::copy_options::recursive);
    std::ofstream(tmp_ + "/inner.set") << "(ahttpd :unknown_clients_407 (1))\n";
    Program inner;
    ASSERT_TRUE(inner.start(tmp_ + "/inner", tmp_ + "/inner.err", tmp_ + "/inner.set"));
    std::ofstream(tmp_ + "/outer.set") << "(ahttpd :unknown_clients_407 (1) :next_proxy (\"127.0.0.1:"
                                       << inner.proxy().substr(inner.proxy().rfind(':') + 1) << "\"))\n";
    Program outer;
    ASSERT_TRUE(outer.start(tmp_ + "/inst", tmp_ + "/ahttpd.err", tmp_ + "/outer.set")) << err_log();
    const std::string curl = "curl -sS -i --max-time 10 -x " + outer.proxy() + " " + nginx.url(0, "/who") + " ";

    const std::string first = shell(curl + "--proxy-user alice:secret1");
    EXPECT_EQ(first.rfind("HTTP/1.0 407", 0), 0u) << first;
    const size_t at = first.find("Proxy-Authenticate: Basic realm=\"");
    ASSERT_NE(at, std::string::npos) << first;
    const std::string value = first.substr(at, first.find('\r', at) - at);
    // The inner gateway's realm (its reason) comes first, without its end
    // marker; the outer gateway's marker closes the value, once.
    EXPECT_NE(value.find("Reason: no user      and for IM9"), std::string::npos) << value;
    const std::string marker = "      IM9 ";
    EXPECT_EQ(value.find(marker), value.size() - marker.size() - 1) << value;

    const std::string both = shell(curl + "--proxy-user 'alice@alice:secret1@secret1'");
    EXPECT_EQ(both.rfind("HTTP/1.1 200", 0), 0u) << both;
    EXPECT_NE(both.find("proxy=[]"), std::string::npos) << both;
    EXPECT_EQ(outer.stop(), 0);
    EXPECT_EQ(inner.stop(), 0);
}

}  // namespace

// Helpers of the LDAP client tests: the event loop run until a condition,
// recorded callbacks, a private slapd on loopback, and a scripted server.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ldap/ldap_int.h"
#include "lib/qxu/qxevent.h"
#include "tests/lib/qxu/async_fixture.h"

namespace ldaptest {

using namespace qxldap;

inline T_env* env() { return T_event_default_env(); }

struct Waiter {
    std::function<bool()> done;
};

inline void poll_timer(void* opaque) {
    auto* w = static_cast<Waiter*>(opaque);
    if (w->done()) T_event_do_exit(env());
    else T_event_do_timeout(env(), 2, poll_timer, w);
}

inline void guard_timer(void*) { T_event_do_exit(env()); }

// Runs the loop until done() holds or the guard passes; done()'s last answer.
inline bool run_until(std::function<bool()> done, int guard_ms = 5000) {
    Waiter w{std::move(done)};
    if (w.done()) return true;
    static int guard_tag;
    T_event_do_timeout(env(), 2, poll_timer, &w);
    T_event_do_timeout(env(), static_cast<uint32_t>(guard_ms), guard_timer, &guard_tag);
    T_event_do_mainloop(env());
    T_event_do_untimeout(env(), poll_timer, &w);
    T_event_do_untimeout(env(), guard_timer, &guard_tag);
    return w.done();
}

// Runs the loop for a while (things that must not happen get their chance).
inline void run_for(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    run_until([&] { return std::chrono::steady_clock::now() >= until; }, ms + 1000);
}

struct Codes {
    std::vector<int> got;
    static void cb(void* data, int code) { static_cast<Codes*>(data)->got.push_back(code); }
};

// What a search callback saw: messages kept (freed at the end) and statuses.
struct SearchLog {
    std::vector<int> statuses;
    std::vector<ld_message*> msgs;
    ~SearchLog() {
        for (auto* m : msgs) KELDA_ldap_msgfree(m);
    }
    bool finished() const {
        for (int s : statuses)
            if (s != LD_SEARCH_PART) return true;
        return false;
    }
    static void cb(void* data, ld_message* m, int status) {
        auto* l = static_cast<SearchLog*>(data);
        l->statuses.push_back(status);
        if (m) l->msgs.push_back(m);
    }
    // DNs of every entry received, in order.
    std::vector<std::string> dns(ld_handle* ld) const {
        std::vector<std::string> out;
        for (auto* m : msgs)
            for (ld_message* e = KELDA_ldap_first_entry(ld, m); e; e = KELDA_ldap_next_entry(ld, e)) {
                char* dn = KELDA_ldap_get_dn(ld, e);
                out.push_back(dn ? dn : "?");
                std::free(dn);
            }
        return out;
    }
    // Result code of the search result, -1 when none came.
    int result_code(ld_handle* ld) const {
        for (auto* m : msgs) {
            ld_message* last = m;
            while (last->chain) last = last->chain;
            if (ldap_msgtype(last) == LD_RES_SEARCH_RESULT) return KELDA_ldap_result2error(ld, m, 0);
        }
        return -1;
    }
};

inline uint16_t free_port() {
    uint16_t port = 0;
    int s = asynctest::listen_on_loopback(&port);
    if (s >= 0) ::close(s);
    return port;
}

inline bool can_connect(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

inline int run_cmd(const std::string& cmd) { return std::system(cmd.c_str()); }

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

constexpr const char* kSuffix = "dc=example,dc=com";
constexpr const char* kAdmin = "cn=admin,dc=example,dc=com";
constexpr const char* kPassword = "secret";
constexpr int kPeople = 6;

// A private slapd on 127.0.0.1: cn=config made with slapadd -n 0, an mdb
// suffix seeded with slapadd, stopped by its pid.
class Slapd {
public:
    // Set before start(): more schema (cn=config LDIF entries placed after
    // the standard schema), entries added to the suffix, and more
    // "olcAllows" features.
    std::string extra_schema;
    std::string extra_data;
    std::vector<std::string> allows;

    // An empty reason means it runs.
    std::string start(bool allow_v2) {
        if (::access("/usr/sbin/slapd", X_OK) != 0 || ::access("/usr/sbin/slapadd", X_OK) != 0)
            return "slapd is not installed (Debian packages slapd and ldap-utils)";
        char tmpl[] = "/tmp/qxldap-slapd-XXXXXX";
        if (!::mkdtemp(tmpl)) return "no temporary folder";
        dir_ = tmpl;
        ::mkdir((dir_ + "/config").c_str(), 0700);
        ::mkdir((dir_ + "/db").c_str(), 0700);
        std::string quiet0 = " >>" + dir_ + "/setup.log 2>&1";
        if (run_cmd("timeout 30 openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/O=Kestrevane Test/CN=127.0.0.1' "
                    "-keyout " + dir_ + "/key.pem -out " + dir_ + "/cert.pem" + quiet0) != 0)
            return "openssl could not make the server certificate";
        write_file(dir_ + "/config.ldif", config_ldif(allow_v2));
        write_file(dir_ + "/data.ldif", data_ldif() + extra_data);
        std::string quiet = " >>" + dir_ + "/setup.log 2>&1";
        if (run_cmd("timeout 30 /usr/sbin/slapadd -n 0 -F " + dir_ + "/config -l " + dir_ + "/config.ldif" + quiet) != 0)
            return "slapadd of cn=config failed: " + read_file(dir_ + "/setup.log");
        if (run_cmd("timeout 30 /usr/sbin/slapadd -n 1 -F " + dir_ + "/config -l " + dir_ + "/data.ldif" + quiet) != 0)
            return "slapadd of the suffix failed: " + read_file(dir_ + "/setup.log");
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = free_port();
            ssl_port_ = free_port();
            if (launch()) return "";
        }
        return "slapd did not start: " + read_file(dir_ + "/slapd.log");
    }

    ~Slapd() { stop(); }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            ::kill(pid_, SIGTERM);
            if (!reap(5000)) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
            pid_ = -1;
        }
        if (!dir_.empty()) {
            run_cmd("rm -rf " + dir_);
            dir_.clear();
        }
    }

    // Stops the server and waits (bounded) until every one of its threads
    // has stopped, so no request is answered from then on.
    void pause() {
        ::kill(pid_, SIGSTOP);
        std::string task = "/proc/" + std::to_string(pid_) + "/task";
        for (int i = 0; i < 400 && !all_stopped(task); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void resume() { ::kill(pid_, SIGCONT); }

    uint16_t port() const { return port_; }
    std::string ssl_host() const { return "127.0.0.1:" + std::to_string(ssl_port_); }
    // The server certificate's MD5 fingerprint as openssl prints it.
    std::string md5_fingerprint() const {
        std::string out = dir_ + "/fp.out";
        run_cmd("openssl x509 -noout -fingerprint -md5 -in " + dir_ + "/cert.pem >" + out + " 2>&1");
        std::string text = read_file(out);
        size_t eq = text.find('=');
        if (eq == std::string::npos) return "";
        text = text.substr(eq + 1);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
    const std::string& dir() const { return dir_; }

    // ldapsearch's LDIF of one attribute of one entry (no wrapping).
    std::string ldapsearch(const std::string& dn, const std::string& attr) const {
        std::string out = dir_ + "/search.out";
        std::string cmd = "timeout 10 ldapsearch -x -LLL -o ldif-wrap=no -H " + url() + " -D " + kAdmin + " -w " + kPassword +
                          " -s base -b '" + dn + "' " + attr + " >" + out + " 2>&1";
        run_cmd(cmd);
        return read_file(out);
    }

private:
    static bool all_stopped(const std::string& task) {
        DIR* d = ::opendir(task.c_str());
        if (!d) return false;
        bool stopped = true;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string stat = read_file(task + "/" + e->d_name + "/stat");
            size_t paren = stat.rfind(')');
            if (paren == std::string::npos || paren + 2 >= stat.size() || (stat[paren + 2] != 'T' && stat[paren + 2] != 't'))
                stopped = false;
        }
        ::closedir(d);
        return stopped;
    }

    bool launch() {
        pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // A test that dies takes its server with it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            int fd = ::open((dir_ + "/slapd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            std::string urls = "ldap://127.0.0.1:" + std::to_string(port_) + "/ ldaps://127.0.0.1:" +
                               std::to_string(ssl_port_) + "/";
            // -d keeps it in the foreground, so the pid is its own.
            ::execl("/usr/sbin/slapd", "slapd", "-d", "0", "-h", urls.c_str(), "-F", (dir_ + "/config").c_str(),
                    nullptr);
            ::_exit(127);
        }
        if (pid_ < 0) return false;
        for (int i = 0; i < 500; ++i) {
            if (can_connect(port_) && can_connect(ssl_port_)) return true;
            if (reap(0)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return false;
    }

    // True when the child has ended within ms (its pid then cleared).
    bool reap(int ms) {
        for (int waited = 0;; waited += 10) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            if (waited >= ms) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::string config_ldif(bool allow_v2) const {
        std::string s =
            "dn: cn=config\nobjectClass: olcGlobal\ncn: config\n" + std::string(allow_v2 ? "olcAllows: bind_v2\n" : "") +
            allows_ldif() +
            "olcSockbufMaxIncomingAuth: 16777215\nolcTLSCertificateFile: " + dir_ + "/cert.pem\nolcTLSCertificateKeyFile: " + dir_ + "/key.pem\n\n"
            "dn: cn=module{0},cn=config\nobjectClass: olcModuleList\ncn: module{0}\n"
            "olcModulePath: /usr/lib/ldap\nolcModuleLoad: back_mdb\n\n"
            "dn: cn=schema,cn=config\nobjectClass: olcSchemaConfig\ncn: schema\n\n"
            "include: file:///etc/ldap/schema/core.ldif\n\n"
            "include: file:///etc/ldap/schema/cosine.ldif\n\n"
            "include: file:///etc/ldap/schema/inetorgperson.ldif\n\n" +
            extra_schema +
            "dn: olcDatabase={-1}frontend,cn=config\nobjectClass: olcDatabaseConfig\nobjectClass: olcFrontendConfig\n"
            "olcDatabase: {-1}frontend\nolcSizeLimit: 500\n\n"
            "dn: olcDatabase={0}config,cn=config\nobjectClass: olcDatabaseConfig\nolcDatabase: {0}config\n"
            "olcAccess: {0}to * by * none\n\n"
            "dn: olcDatabase={1}mdb,cn=config\nobjectClass: olcDatabaseConfig\nobjectClass: olcMdbConfig\n"
            "olcDatabase: {1}mdb\nolcSuffix: dc=example,dc=com\nolcRootDN: cn=admin,dc=example,dc=com\n"
            "olcRootPW: secret\nolcDbDirectory: " +
            dir_ + "/db\nolcDbMaxSize: 268435456\nolcAccess: {0}to * by * read\n\n";
        return s;
    }

    std::string allows_ldif() const {
        std::string out;
        for (const auto& a : allows) out += "olcAllows: " + a + "\n";
        return out;
    }

    static std::string data_ldif() {
        std::string s =
            "dn: dc=example,dc=com\nobjectClass: top\nobjectClass: dcObject\nobjectClass: organization\n"
            "o: Example\ndc: example\n\n"
            "dn: ou=people,dc=example,dc=com\nobjectClass: organizationalUnit\nou: people\n\n";
        for (int i = 1; i <= kPeople; ++i) {
            std::string n = std::to_string(i);
            s += "dn: uid=u" + n + ",ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\nuid: u" + n +
                 "\ncn: User " + n + "\nsn: Number" + n + "\nmail: u" + n + "@example.com\nmail: user" + n +
                 "@example.com\n\n";
        }
        return s;
    }

    std::string dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    uint16_t ssl_port_ = 0;
};

// A server on loopback that plays a script against one client: each step
// reads one request (a whole BER element) or writes bytes.
class Scripted {
public:
    struct Step {
        enum Kind { read_request, write, write_bytewise, close_conn, hold, wait_ms } kind;
        std::string bytes;
    };

    explicit Scripted(std::vector<Step> steps) : steps_(std::move(steps)) {
        listen_ = asynctest::listen_on_loopback(&port_);
        worker_ = std::thread([this] { serve(); });
    }
    ~Scripted() {
        stop_ = true;
        if (worker_.joinable()) worker_.join();
        if (listen_ >= 0) ::close(listen_);
    }
    uint16_t port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    // The requests read so far, each a whole element.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(mu_);
        return requests_;
    }
    // The bytes read while holding.
    std::string held() {
        std::lock_guard<std::mutex> g(mu_);
        return held_;
    }
    // Waits (bounded) until the script has ended.
    bool wait_finished(int ms = 3000) {
        for (int i = 0; i < ms && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done_;
    }
    bool finished() const { return done_; }

private:
    bool wait_readable(int fd) {
        for (;;) {
            if (stop_) return false;
            fd_set s;
            FD_ZERO(&s);
            FD_SET(fd, &s);
            timeval tv{0, 20000};
            int r = ::select(fd + 1, &s, nullptr, nullptr, &tv);
            if (r > 0) return true;
            if (r < 0) return false;
        }
    }
    bool read_exact(int fd, std::string* out, size_t n) {
        while (n > 0) {
            if (!wait_readable(fd)) return false;
            char buf[4096];
            ssize_t r = ::recv(fd, buf, std::min(n, sizeof buf), 0);
            if (r <= 0) return false;
            out->append(buf, static_cast<size_t>(r));
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    bool read_element(int fd, std::string* out) {
        if (!read_exact(fd, out, 2)) return false;
        auto l0 = static_cast<unsigned char>((*out)[1]);
        size_t len = l0;
        if (l0 & 0x80) {
            size_t k = l0 & 0x7f;
            size_t at = out->size();
            if (!read_exact(fd, out, k)) return false;
            len = 0;
            for (size_t i = 0; i < k; ++i) len = (len << 8) | static_cast<unsigned char>((*out)[at + i]);
        }
        return read_exact(fd, out, len);
    }
    void serve() {
        int fd = -1;
        while (!stop_) {
            if (!wait_readable(listen_)) break;
            fd = ::accept(listen_, nullptr, nullptr);
            break;
        }
        if (fd >= 0) {
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            for (const Step& s : steps_) {
                if (stop_) break;
                if (s.kind == Step::read_request) {
                    std::string req;
                    if (!read_element(fd, &req)) break;
                    std::lock_guard<std::mutex> g(mu_);
                    requests_.push_back(req);
                } else if (s.kind == Step::write) {
                    asynctest::write_all(fd, s.bytes.data(), s.bytes.size());
                } else if (s.kind == Step::write_bytewise) {
                    for (char c : s.bytes) {
                        asynctest::write_all(fd, &c, 1);
                        std::this_thread::sleep_for(std::chrono::microseconds(300));
                    }
                } else if (s.kind == Step::wait_ms) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(s.bytes.c_str())));
                } else if (s.kind == Step::close_conn) {
                    break;
                } else if (s.kind == Step::hold) {
                    // Until the client closes or the test ends.
                    char buf[4096];
                    ssize_t n;
                    while (wait_readable(fd) && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
                        std::lock_guard<std::mutex> g(mu_);
                        held_.append(buf, static_cast<size_t>(n));
                    }
                }
            }
            ::close(fd);
        }
        done_ = true;
    }

    std::vector<Step> steps_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread worker_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::string held_;
};

// Replies built with liblber, as a server writes them.
inline std::string flatten(BerElement* ber) {
    berval* bv = nullptr;
    std::string s;
    if (ber_flatten(ber, &bv) == 0) {
        s.assign(bv->bv_val, bv->bv_len);
        ber_bvfree(bv);
    }
    ber_free(ber, 1);
    return s;
}

inline std::string result_reply(int id, int tag, int code, const char* text = "") {
    BerElement* b = ber_alloc_t(LBER_USE_DER);
    ber_printf(b, "{it{ess}}", id, static_cast<ber_tag_t>(tag), code, "", text);
    return flatten(b);
}

inline std::string entry_reply(int id, const std::string& dn, const std::string& attr,
                               const std::vector<std::string>& values) {
    BerElement* b = ber_alloc_t(LBER_USE_DER);
    ber_printf(b, "{it{s{{s[", id, static_cast<ber_tag_t>(0x64), dn.c_str(), attr.c_str());
    for (const auto& v : values) ber_printf(b, "o", v.data(), static_cast<ber_len_t>(v.size()));
    ber_printf(b, "]}}}}");
    return flatten(b);
}

}  // namespace ldaptest

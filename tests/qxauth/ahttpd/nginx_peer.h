// Peers of the HTTP security server's forwarding tests: a private nginx
// with several servers on loopback addresses (free ports, an access log
// that shows connection reuse, TLS resumption and request lengths), a
// tinyproxy as next proxy, and a self-signed CA for TLS servers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ahttpd_peer {

// Runs real HTTP peers as child processes and makes the certificates a TLS server needs. A start()
// call writes a config with freshly picked ports, spawns the first binary found, and waits until
// the ports answer; if they do not, it stops the child and tries again with new ports, five times
// at most. The chosen ports are kept in the objects, so URLs and port numbers are meaningful after
// a successful start. Tests then read the peer's log file from disk to see which requests reached
// it. This lookup returns an empty string when no path is executable, which is what the
// available() checks rely on.
inline std::string find_bin(const std::vector<std::string>& paths) {
    for (const std::string& p : paths)
        if (::access(p.c_str(), X_OK) == 0) return p;
    return "";
}

// A port free on addr at the moment of asking.
inline uint16_t free_port(const char* addr) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    socklen_t len = sizeof a;
    // Stays 0 when bind or getsockname fails, for example when addr is not an address of this
    // machine.
    uint16_t port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// True when a TCP connect succeeds; no request is sent, so for a TLS port this says nothing about
// the handshake.
inline bool port_answers(const char* addr, uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    a.sin_port = htons(port);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// A file that does not exist gives an empty string, so a log that has not been written yet reads
// as having no lines.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns what system() returns, a wait status and not a plain exit code; callers here just
// compare it with 0 for success.
inline int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A child process started in the foreground and stopped by the owner.
class Child {
public:
    // True means the fork worked, not that the program runs: a failed exec ends the child with
    // status 127, which alive() notices later.
    bool spawn(const std::vector<std::string>& argv) {
        pid_ = ::fork();
        if (pid_ == 0) {
            // The child's output goes to /dev/null so that it does not mix with the test's own;
            // the peers report through their log files.
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        return pid_ > 0;
    }
    // Polls without blocking and reaps a child that has ended. Clearing pid_ then keeps stop()
    // from signalling a process id the system may have given to another process.
    bool alive() {
        int st = 0;
        if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }
    // Blocks until the child has ended, so its ports and files are released when this returns.
    // Calling it again, or without a child, does nothing.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = 0;
            ::waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }
    ~Child() { stop(); }

private:
    pid_t pid_ = -1;
};

// Gives up at once when the child has died, as nginx does when it cannot bind a port, and
// otherwise after 300 tries with 10 ms pauses, about three seconds. The check for life comes first
// so that a foreign process answering on the port is less likely to be taken for the child.
inline bool wait_port(Child& c, const char* addr, uint16_t port) {
    for (int i = 0; i < 300; ++i) {
        if (!c.alive()) return false;
        if (port_answers(addr, port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A CA and a server certificate it signed for the given IP addresses.
struct TestCa {
    std::string dir, ca_cert, cert, key;
    bool make(const std::string& d, const std::string& name, const std::string& ips) {
        dir = d;
        std::filesystem::create_directories(d);
        ca_cert = d + "/" + name + "-ca.pem";
        cert = d + "/" + name + "-srv.pem";
        key = d + "/" + name + "-srv.key";
        const std::string ca_key = d + "/" + name + "-ca.key", csr = d + "/" + name + ".csr",
                          ext = d + "/" + name + ".ext";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before openssl reads it.
        std::ofstream(ext) << "subjectAltName=" << ips << "\n";
        return run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + "-ca -keyout " + ca_key +
                   " -out " + ca_cert) == 0 &&
               run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + "-srv -keyout " + key + " -out " + csr) ==
                   0 &&
               run("openssl x509 -req -in " + csr + " -CA " + ca_cert + " -CAkey " + ca_key +
                   " -CAcreateserial -days 2 -extfile " + ext + " -out " + cert) == 0;
    }
};

// nginx with one server block per entry; all share dir/www as root.
class Nginx {
public:
    // The caller fills in the text fields before start(); port is overwritten there on each
    // attempt. A non-empty tls_cert is what switches the block to TLS, and tls_key must then be
    // set as well.
    struct Server {
        std::string addr = "127.0.0.2";
        std::string conf;  // inside the server block
        std::string tls_cert, tls_key;  // TLS when set
        uint16_t port = 0;  // chosen at start
    };
    std::vector<Server> servers;
    std::string http_conf;  // inside the http block

    static bool available() { return !find_bin({"/usr/sbin/nginx", "/usr/bin/nginx"}).empty(); }

    bool start(const std::string& d) {
        dir_ = d;
        std::filesystem::create_directories(d + "/www");
        std::filesystem::create_directories(d + "/tmp");
        // A port from free_port can be taken by someone else before nginx binds it, so a failed
        // attempt is repeated with new ports.
        for (int attempt = 0; attempt < 5; ++attempt)
            if (try_start()) return true;
        return false;
    }
    void stop() { child_.stop(); }
    std::string www() const { return dir_ + "/www"; }
    std::string url(size_t i, const std::string& path) const {
        return std::string(servers[i].tls_cert.empty() ? "http" : "https") + "://" + servers[i].addr + ":" +
               std::to_string(servers[i].port) + path;
    }
    // One line per request: connection serial, requests on it, TLS reuse
    // ("r" or "."), request length, request line, status.
    // The log once it has at least n lines (nginx writes a line after the
    // reply is out), or as it is after two seconds.
    std::vector<std::string> log_with(size_t n) const {
        std::vector<std::string> lines = log();
        for (int i = 0; i < 200 && lines.size() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lines = log();
        }
        return lines;
    }
    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::istringstream in(slurp(dir_ + "/access.log"));
        std::string l;
        while (std::getline(in, l)) lines.push_back(l);
        return lines;
    }

private:
    bool try_start() {
        std::ostringstream c;
        const std::string& d = dir_;
        // Without daemon and master the spawned process is the one that serves, so its pid is the
        // right one to watch and to stop.
        c << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d << "/nginx.pid;\n"
          << "error_log " << d << "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
          << " log_format qx '$connection $connection_requests $ssl_session_reused $request_length "
             "\"$request\" $status';\n"
          << " access_log " << d << "/access.log qx;\n"
          << " client_body_temp_path " << d << "/tmp;\n proxy_temp_path " << d << "/tmp;\n fastcgi_temp_path " << d
          << "/tmp;\n uwsgi_temp_path " << d << "/tmp;\n scgi_temp_path " << d << "/tmp;\n"
          << " ssl_session_cache shared:qx:1m;\n ssl_session_tickets off;\n keepalive_requests 1000;\n"
          << http_conf << "\n";
        // Taken by reference, so the port chosen here is stored in the caller's entry and url()
        // uses the same one.
        for (Server& s : servers) {
            s.port = free_port(s.addr.c_str());
            c << " server {\n  listen " << s.addr << ":" << s.port << (s.tls_cert.empty() ? "" : " ssl") << ";\n"
              << "  root " << d << "/www;\n";
            if (!s.tls_cert.empty()) c << "  ssl_certificate " << s.tls_cert << ";\n  ssl_certificate_key " << s.tls_key << ";\n";
            c << s.conf << "\n }\n";
        }
        c << "}\n";
        std::ofstream(d + "/nginx.conf") << c.str();
        // Drops the log of an earlier run, so that counted lines belong to this one.
        std::filesystem::remove(d + "/access.log");
        std::string bin = find_bin({"/usr/sbin/nginx", "/usr/bin/nginx"});
        if (!child_.spawn({bin, "-p", d, "-c", d + "/nginx.conf"})) return false;
        for (Server& s : servers)
            if (!wait_port(child_, s.addr.c_str(), s.port)) {
                // One silent port fails the whole attempt; the child must go before the next one
                // reuses the same directory.
                child_.stop();
                return false;
            }
        return true;
    }
    std::string dir_;
    Child child_;
};

// tinyproxy on 127.0.0.1 logging every request line it gets.
class Tinyproxy {
public:
    static bool available() { return !find_bin({"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"}).empty(); }
    // extra is added after the fixed settings as whole config lines. As with nginx, another
    // attempt means another port and a rewritten config.
    bool start(const std::string& d, const std::string& extra = "") {
        dir_ = d;
        std::filesystem::create_directories(d);
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = free_port("127.0.0.1");
            std::ofstream(d + "/tinyproxy.conf")
                << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" << d
                << "/tinyproxy.log\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n"
                << "DisableViaHeader Yes\n" << extra;
            std::string bin = find_bin({"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"});
            // -d keeps tinyproxy in the foreground, so the child's pid stays that of the proxy.
            if (!child_.spawn({bin, "-d", "-c", d + "/tinyproxy.conf"})) return false;
            if (wait_port(child_, "127.0.0.1", port_)) return true;
            child_.stop();
        }
        return false;
    }
    uint16_t port() const { return port_; }
    std::string log() const { return slurp(dir_ + "/tinyproxy.log"); }
    void stop() { child_.stop(); }

private:
    std::string dir_;
    uint16_t port_ = 0;
    Child child_;
};

}  // namespace ahttpd_peer

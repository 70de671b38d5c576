// RADIUS peers for the tests: a private FreeRADIUS on free loopback ports,
// and the pieces a scripted peer needs (free ports, a reply writer).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/qxcrypto/qxmd/qxmd5.h"

namespace autest {

constexpr const char* kRadiusSecret = "testing123";

// A socket of the type (non-blocking) bound on a free loopback port, and
// that port.
inline int loopback_socket(int type, int* port) {
    const int s = socket(AF_INET, type | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

// A loopback UDP port free now (bound once, then released).
inline int free_udp_port() {
    int port;
    close(loopback_socket(SOCK_DGRAM, &port));
    return port;
}

// A UDP socket bound on loopback that the test reads (or leaves unread).
inline int bound_udp(int* port) { return loopback_socket(SOCK_DGRAM, port); }

inline void md5(uint8_t out[16], const std::vector<uint8_t>& data) {
    qxmd5_ctx ctx;
    qxmd5_init(&ctx);
    qxmd5_update(&ctx, data.data(), data.size());
    qxmd5_final(out, &ctx);
}

// HMAC-MD5 (RFC 2104) of the test's own, for the replies it writes.
inline void test_hmac_md5(uint8_t out[16], const std::string& key, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> inner(64, 0x36), outer(64, 0x5c);
    for (size_t i = 0; i < key.size() && i < 64; ++i) {
        inner[i] ^= static_cast<uint8_t>(key[i]);
        outer[i] ^= static_cast<uint8_t>(key[i]);
    }
    inner.insert(inner.end(), data.begin(), data.end());
    uint8_t h[16];
    md5(h, inner);
    outer.insert(outer.end(), h, h + 16);
    md5(out, outer);
}

struct ReplyAttr {
    uint8_t type;
    std::string value;
};

// A reply to the request whose identifier and authenticator are given,
// signed with the secret; with_ma adds a Message-Authenticator.
inline std::vector<uint8_t> write_reply(uint8_t code, uint8_t id, const uint8_t* request_auth, const std::string& secret,
                                        const std::vector<ReplyAttr>& attrs, bool with_ma) {
    std::vector<uint8_t> p = {code, id, 0, 0};
    p.insert(p.end(), request_auth, request_auth + 16);
    size_t ma_at = 0;
    if (with_ma) {
        p.push_back(80);
        p.push_back(18);
        ma_at = p.size();
        p.insert(p.end(), 16, 0);
    }
    for (const auto& a : attrs) {
        p.push_back(a.type);
        p.push_back(static_cast<uint8_t>(a.value.size() + 2));
        p.insert(p.end(), a.value.begin(), a.value.end());
    }
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    if (with_ma) {
        uint8_t mac[16];
        test_hmac_md5(mac, secret, p);
        std::memcpy(p.data() + ma_at, mac, 16);
    }
    std::vector<uint8_t> signed_part = p;
    signed_part.insert(signed_part.end(), secret.begin(), secret.end());
    uint8_t ra[16];
    md5(ra, signed_part);
    std::memcpy(p.data() + 4, ra, 16);
    return p;
}

// A private FreeRADIUS: client 127.0.0.1 that must sign its requests, two
// auth ports, users alice ("alicepw"), remote ("remotepw"), long (a
// 128-byte password), and the
// scripted users chal (challenge "Enter the code", state "c1", answer
// "4242") and silent (never answered).
class FreeRadius {
public:
    static std::string long_password() { return std::string(128, 'L'); }

    // Empty on success, else why the server could not be run.
    std::string start(const std::string& dir) {
        if (access("/usr/sbin/freeradius", X_OK) != 0 || access("/usr/bin/radtest", X_OK) != 0)
            return "freeradius or radtest not installed (scripts/deps.sh)";
        dir_ = dir;
        std::filesystem::create_directories(dir_);
        port1 = free_udp_port();
        port2 = free_udp_port();
        write_config();
        pid_ = fork();
        if (pid_ == 0) {
            execl("/usr/sbin/freeradius", "freeradius", "-f", "-d", dir_.c_str(), "-n", "radiusd", nullptr);
            _exit(127);
        }
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return "freeradius exited: " + read(dir_ + "/radius.log");
            }
            if (read(dir_ + "/radius.log").find("Ready to process requests") != std::string::npos) break;
        }
        // The set-up on its own, checked by FreeRADIUS's own client.
        const std::string cmd = "radtest alice alicepw 127.0.0.1:" + std::to_string(port1) + " 0 " + kRadiusSecret +
                                " > " + dir_ + "/radtest.out 2>&1";
        if (std::system(cmd.c_str()) != 0) return "radtest against the private server failed: " + read(dir_ + "/radtest.out");
        return "";
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    ~FreeRadius() { stop(); }

    int port1 = -1;
    int port2 = -1;

private:
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write_config() {
        const std::string& d = dir_;
        std::ofstream(d + "/dictionary") << "$INCLUDE /usr/share/freeradius/dictionary\n";
        std::ofstream(d + "/users") << "alice Cleartext-Password := \"alicepw\"\n\tReply-Message := \"Hello alice\"\n"
                                    << "long Cleartext-Password := \"" << long_password() << "\"\n"
                                    << "remote Cleartext-Password := \"remotepw\"\n";
        std::ofstream c(d + "/radiusd.conf");
        for (const char* key : {"sysconfdir", "localstatedir", "logdir", "raddbdir", "radacctdir", "confdir",
                                "modconfdir", "run_dir", "db_dir"})
            c << key << " = " << d << "\n";
        c << "prefix = /usr\nexec_prefix = /usr\nsbindir = /usr/sbin\nname = radiusd\nlibdir = /usr/lib/freeradius\n"
          << "pidfile = " << d << "/radiusd.pid\nmax_request_time = 30\ncleanup_delay = 0\nmax_requests = 65536\n"
          << "hostname_lookups = no\n"
          << "log {\n destination = files\n file = " << d << "/radius.log\n auth = no\n}\n"
          << "security {\n allow_core_dumps = no\n max_attributes = 200\n reject_delay = 0\n status_server = no\n}\n"
          << "thread pool {\n start_servers = 4\n max_servers = 8\n min_spare_servers = 1\n max_spare_servers = 8\n"
             " max_requests_per_server = 0\n}\n"
          << "client local {\n ipaddr = 127.0.0.1\n secret = " << kRadiusSecret
          << "\n require_message_authenticator = yes\n}\n"
          << "modules {\n files {\n  filename = " << d << "/users\n }\n pap {\n }\n"
          << " always reject {\n  rcode = reject\n }\n always handled {\n  rcode = handled\n }\n"
             " always ok {\n  rcode = ok\n }\n}\n";
        for (int port : {port1, port2})
            c << "listen {\n type = auth\n ipaddr = 127.0.0.1\n port = " << port << "\n virtual_server = default\n}\n";
        c << R"(server default {
authorize {
  if (&User-Name == "silent") {
    update control {
      &Response-Packet-Type := Do-Not-Respond
    }
    reject
  }
  if (&User-Name == "chal") {
    if (!&State) {
      update reply {
        &Reply-Message := "Enter the code"
        &State := "c1"
      }
      update control {
        &Response-Packet-Type := Access-Challenge
      }
      handled
    }
    elsif (&State == "c1" && &User-Password == "4242") {
      update control {
        &Auth-Type := Accept
      }
      ok
    }
    else {
      reject
    }
  }
  files
  pap
}
authenticate {
  Auth-Type PAP {
    pap
  }
}
}
)";
    }

    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace autest

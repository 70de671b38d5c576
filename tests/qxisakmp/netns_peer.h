// strongSwan's charon as a real IKEv1 peer in network namespaces the test
// makes: a gateway namespace (charon) and a client namespace (our side)
// joined by a veth pair, with private addresses inside them only. charon
// runs with a private /run (its pid file is fixed), its own strongswan.conf,
// VICI socket and a level-4 log; it is stopped by its pid. Tests skip with
// the printed reason only when strongSwan is not installed.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace netns_peer {

inline std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline bool ok(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Why the tests cannot run here, or "".
inline std::string unavailable() {
    if (access("/usr/lib/ipsec/charon", X_OK) != 0 || !ok("command -v swanctl"))
        return "strongSwan is not installed (scripts/deps.sh installs strongswan-charon and strongswan-swanctl)";
    if (geteuid() != 0) return "network namespaces need root";
    if (!ok("command -v ip")) return "iproute2 is not installed";
    return "";
}

// One namespace with an end of the veth pair and its address.
struct Ns {
    std::string name, dev, addr;
};

// A socket made inside a namespace (the thread that makes it enters the
// namespace; the socket stays in it).
inline int udp_socket_in(const std::string& ns, const std::string& addr, int port) {
    int fd = -1;
    std::thread t([&] {
        const int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0) return;
        if (setns(nsfd, CLONE_NEWNET) == 0) {
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
            if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(fd);
                fd = -1;
            }
        }
        close(nsfd);
    });
    t.join();
    return fd;
}

class Charon {
public:
    Charon(const Charon&) = delete;
    Charon& operator=(const Charon&) = delete;

    // The namespaces: "gw" (charon), "cl" (ours) and, for a second charon,
    // "c2"; all on one bridge-less star: gw has a veth to each other one.
    explicit Charon(int extra_clients = 0) {
        const std::string tag = std::to_string(getpid() % 100000);
        dir_ = "/tmp/qxike_netns_" + tag;
        run("rm -rf " + dir_);
        mkdir(dir_.c_str(), 0700);
        gw_ = {"qxgw" + tag, "qxg" + tag, "10.77.0.1"};
        clients_.push_back({"qxcl" + tag, "qxc" + tag, "10.77.0.2"});
        for (int i = 0; i < extra_clients; ++i)
            clients_.push_back({"qxc" + std::to_string(i + 2) + "_" + tag, "qxd" + std::to_string(i) + tag,
                                "10.77.0." + std::to_string(3 + i)});
        ok("ip netns del " + gw_.name);
        ok("ip netns add " + gw_.name);
        ok("ip -n " + gw_.name + " link set lo up");
        // One bridge in the gateway's namespace joins every client's veth.
        ok("ip -n " + gw_.name + " link add br0 type bridge");
        ok("ip -n " + gw_.name + " addr add " + gw_.addr + "/24 dev br0");
        ok("ip -n " + gw_.name + " link set br0 up");
        for (size_t i = 0; i < clients_.size(); ++i) {
            const Ns& c = clients_[i];
            const std::string peer = "qxp" + std::to_string(i) + tag;
            ok("ip netns del " + c.name);
            ok("ip netns add " + c.name);
            ok("ip -n " + c.name + " link set lo up");
            ok("ip link add " + c.dev + " netns " + c.name + " type veth peer name " + peer + " netns " + gw_.name);
            ok("ip -n " + c.name + " addr add " + c.addr + "/24 dev " + c.dev);
            ok("ip -n " + c.name + " link set " + c.dev + " up");
            ok("ip -n " + gw_.name + " link set " + peer + " master br0");
            ok("ip -n " + gw_.name + " link set " + peer + " up");
        }
    }
    ~Charon() {
        stop_all();
        for (const Ns& c : clients_) ok("ip netns del " + c.name);
        ok("ip netns del " + gw_.name);
        if (std::getenv("QX_KEEP_NETNS") == nullptr) run("rm -rf " + dir_);
    }

    const Ns& gw() const { return gw_; }
    const Ns& client(size_t i = 0) const { return clients_[i]; }
    const std::string& dir() const { return dir_; }

    // Starts a charon in namespace ns (gw by default) named name; its files
    // live in dir()/name. false when it does not come up.
    // ike_level: the log level of its IKE lines (4 logs the keys).
    bool start(const std::string& name = "gw", const std::string& ns = "", int ike_level = 4) {
        const std::string d = dir_ + "/" + name;
        for (const char* sub : {"", "/x509", "/x509ca", "/x509ocsp", "/x509aa", "/x509ac", "/x509crl", "/pubkey", "/private",
                                "/rsa", "/ecdsa", "/bliss", "/pkcs8", "/pkcs12"})
            mkdir((d + sub).c_str(), 0700);
        write_file(d + "/strongswan.conf", conf(d, ike_level));
        const std::string where = ns.empty() ? gw_.name : ns;
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("STRONGSWAN_CONF", (d + "/strongswan.conf").c_str(), 1);
            const int out = open((d + "/charon.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            // ip netns exec execs; unshare execs; sh execs charon: the pid
            // stays charon's.
            execlp("ip", "ip", "netns", "exec", where.c_str(), "unshare", "-m", "--propagation", "private", "sh", "-c",
                   "mount -t tmpfs tmpfs /run && exec /usr/lib/ipsec/charon", static_cast<char*>(nullptr));
            _exit(127);
        }
        pids_[name] = pid;
        return wait_for(name, "waiting for data on sockets", 10000);
    }

    // Stops one charon by its pid (SIGTERM, then SIGKILL after 5 s).
    void stop(const std::string& name = "gw") {
        auto it = pids_.find(name);
        if (it == pids_.end()) return;
        kill(it->second, SIGTERM);
        int status = 0;
        for (int i = 0; i < 500; ++i) {
            if (waitpid(it->second, &status, WNOHANG) == it->second) {
                pids_.erase(it);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(it->second, SIGKILL);
        waitpid(it->second, &status, 0);
        pids_.erase(it);
    }
    void stop_all() {
        while (!pids_.empty()) stop(pids_.begin()->first);
    }

    // swanctl against one charon; the output (with errors).
    std::string swanctl(const std::string& args, const std::string& name = "gw") const {
        const std::string d = dir_ + "/" + name;
        return run("STRONGSWAN_CONF=" + d + "/strongswan.conf swanctl " + args + " --uri unix://" + d + "/charon.vici");
    }
    // Writes swanctl.conf and loads it: true when every connection loaded.
    bool load(const std::string& swanctl_conf, const std::string& name = "gw") const {
        const std::string d = dir_ + "/" + name;
        write_file(d + "/swanctl.conf", swanctl_conf);
        const std::string out = swanctl("--load-all --file " + d + "/swanctl.conf", name);
        return out.find("discarded") == std::string::npos && out.find(" failed to load") == std::string::npos &&
               out.find("successfully loaded") != std::string::npos;
    }
    pid_t pid(const std::string& name = "gw") const {
        auto it = pids_.find(name);
        return it == pids_.end() ? -1 : it->second;
    }
    std::string log(const std::string& name = "gw") const { return read_file(dir_ + "/" + name + "/charon.log"); }
    std::string files(const std::string& name = "gw") const { return dir_ + "/" + name; }

    // Waits until the log holds text: true, or false after ms.
    bool wait_for(const std::string& name, const std::string& text, int ms) const {
        for (int waited = 0; waited < ms; waited += 20) {
            if (log(name).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    static std::string conf(const std::string& d, int ike_level) {
        return "charon {\n"
               "  load = random nonce openssl sha1 sha2 md5 hmac gmp pem pkcs1 x509 pubkey revocation constraints "
               "kernel-netlink socket-default vici xauth-generic\n"
               "  install_routes = no\n"
               "  install_virtual_ip = no\n"
               "  retransmit_tries = 2\n"
               "  i_dont_care_about_security_and_use_aggressive_mode_psk = yes\n"
               "  filelog {\n"
               "    log {\n"
               "      path = " + d + "/charon.log\n"
               "      time_format = %T\n"
               "      default = 1\n"
               "      ike = " + std::to_string(ike_level) + "\n"
               "      chd = " + std::to_string(ike_level) + "\n"
               "      cfg = 2\n"
               "      net = 2\n"
               "      enc = 1\n"
               "      flush_line = yes\n"
               "    }\n"
               "  }\n"
               "  plugins {\n"
               "    vici {\n"
               "      socket = unix://" + d + "/charon.vici\n"
               "    }\n"
               "  }\n"
               "}\n"
               "swanctl {\n"
               "  load = pem pkcs1 x509 revocation constraints pubkey openssl random\n"
               "}\n";
    }

    std::string dir_;
    Ns gw_;
    std::vector<Ns> clients_;
    std::map<std::string, pid_t> pids_;
};

// A capture of the client's veth, made with dumpcap in the client's
// namespace and stopped by its pid.
class Capture {
public:
    Capture(const netns_peer::Ns& ns, const std::string& path) : path_(path) {
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("ip", "ip", "netns", "exec", ns.name.c_str(), "dumpcap", "-q", "-i", ns.dev.c_str(), "-f", "udp port 500",
                   "-w", path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // dumpcap writes the file's header once it listens.
        for (int i = 0; i < 300 && access(path.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    ~Capture() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    std::string path_;
    pid_t pid_ = -1;
};

// The bytes of a level-4 chunk dump "<label> => N bytes @ 0x...", then
// lines "   0: 01 02 ...". Empty when the log has no such line.
inline std::vector<uint8_t> log_chunk(const std::string& log, const std::string& label, size_t nth = 0) {
    size_t at = 0;
    for (size_t i = 0;; ++i) {
        at = log.find(label + " => ", at);
        if (at == std::string::npos) return {};
        if (i == nth) break;
        at += label.size();
    }
    size_t p = at + label.size() + 4;
    const size_t n = std::strtoul(log.c_str() + p, nullptr, 10);
    std::vector<uint8_t> out;
    p = log.find('\n', p);
    while (out.size() < n && p != std::string::npos) {
        const size_t eol = log.find('\n', p + 1);
        const std::string line = log.substr(p + 1, eol == std::string::npos ? std::string::npos : eol - p - 1);
        const size_t colon = line.find(": ");
        if (colon == std::string::npos) break;
        std::istringstream hex(line.substr(colon + 2, 16 * 3));
        std::string byte;
        while (out.size() < n && hex >> byte && byte.size() == 2) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
        p = eol;
    }
    return out;
}

// Runs fn with this thread in the named namespace (sockets fn makes stay
// there) and comes back: fn's result, or -1 when the namespace cannot be
// entered.
template <class F>
int in_namespace(const std::string& ns, F fn) {
    const int here = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int result = -1;
    if (here >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0) {
        result = fn();
        setns(here, CLONE_NEWNET);
    }
    if (here >= 0) close(here);
    if (there >= 0) close(there);
    return result;
}

}  // namespace netns_peer

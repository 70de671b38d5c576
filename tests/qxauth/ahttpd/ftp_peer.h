// Real FTP servers for the gateway's tests, on 127.0.0.1 with free ports:
// Debian's vsftpd (anonymous, a read-only root) and pyftpdlib run by
// Debian's own python3 (a user with a password). Each is a child process
// that ends with the object.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Starts an FTP server as a child process on a loopback port and reports success once that port
// takes connections. A start() call makes the served folder, picks ports, writes a config or
// script into the caller's directory, spawns the binary and then polls the control port. The child
// handle, the root path and the port sit in a shared base, so destroying the server object also
// stops its process. Callers put their files under root() after start() has made it; for vsftpd
// they then close the folder with seal().
extern char** environ;

namespace ftp_peer {

// Binds to port 0, so the kernel picks an unused port, and reads the number back with getsockname.
// The socket is closed before returning, so the port is not reserved and the server should take it
// soon.
inline int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// A completed connect is the whole test: nothing is sent, and the server sees a client that leaves
// at once.
inline bool accepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

class Child {
public:
    ~Child() { stop(); }
    bool spawn(const std::vector<std::string>& argv, const std::string& out_file) {
        std::vector<char*> args;
        // posix_spawn wants a mutable array ended by a null pointer. The pointers borrow from
        // argv, which outlives the call.
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Descriptor 1 is opened on the file first and then copied to 2, so both streams land in
        // out_file. In the other order errors would go to the parent's stdout.
        posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int r = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        return r == 0;
    }
    // Asks with SIGTERM, then polls 100 times with 20 ms sleeps, about two seconds, before it
    // kills the child and reaps it. Setting pid_ to -1 makes a later call, such as the
    // destructor's, return at once.
    void stop() {
        // kill() takes 0 and -1 as whole sets of processes, so neither may get past this line.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// 250 tries with 20 ms pauses give the server about five seconds to come up.
inline bool wait_accepting(int port) {
    for (int i = 0; i < 250; ++i) {
        if (accepts(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// What both servers have: the child, the folder served and the control port.
class Server {
public:
    const std::string& root() const { return root_; }
    int port() const { return port_; }

protected:
    Child child_;
    std::string root_;
    int port_ = 0;
};

// vsftpd serving dir/root (made here, owned by root and not writable)
// anonymously; banner is its greeting file ("" for its own greeting).
class Vsftpd : public Server {
public:
    static constexpr const char* kBinary = "/usr/sbin/vsftpd";
    static bool installed() { return access(kBinary, X_OK) == 0; }

    bool start(const std::string& dir, const std::string& banner = "") {
        root_ = dir + "/root";
        mkdir(root_.c_str(), 0755);
        // vsftpd wants an empty folder for secure_chroot_dir, so it gets one apart from the served
        // root.
        std::string empty = dir + "/empty";
        mkdir(empty.c_str(), 0755);
        port_ = free_port();
        // First port of the passive range: with 40000 here the config allows data connections on
        // 40000 to 40020.
        int pasv = free_port();
        std::string conf = "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" +
                           std::to_string(port_) +
                           "\nanonymous_enable=YES\nno_anon_password=YES\nlocal_enable=NO\nwrite_enable=NO\n"
                           "anon_root=" + root_ + "\nsecure_chroot_dir=" + empty +
                           "\npasv_enable=YES\npasv_address=127.0.0.1\npasv_min_port=" + std::to_string(pasv) +
                           "\npasv_max_port=" + std::to_string(pasv + 20) +
                           "\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\nbackground=NO\n"
                           "xferlog_enable=NO\nconnect_from_port_20=NO\nuse_localtime=NO\n";
        if (!banner.empty()) {
            write_file(dir + "/banner", banner);
            conf += "banner_file=" + dir + "/banner\n";
        }
        write_file(dir + "/vsftpd.conf", conf);
        if (!child_.spawn({kBinary, dir + "/vsftpd.conf"}, dir + "/vsftpd.out")) return false;
        return wait_accepting(port_);
    }
    // Call once the files are in place: the root must not be writable.
    void seal() { chmod(root_.c_str(), 0555); }
};

// pyftpdlib with one user and password over dir/root.
class Pyftpd : public Server {
public:
    static constexpr const char* kPython = "/usr/bin/python3";
    static bool installed() {
        return access(kPython, X_OK) == 0 && system("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null") == 0;
    }

    bool start(const std::string& dir, const std::string& user, const std::string& password) {
        root_ = dir + "/proot";
        mkdir(root_.c_str(), 0755);
        port_ = free_port();
        int pasv = free_port();
        std::string script =
            "import logging, sys\n"
            "from pyftpdlib.authorizers import DummyAuthorizer\n"
            "from pyftpdlib.handlers import FTPHandler\n"
            "from pyftpdlib.servers import FTPServer\n"
            "logging.basicConfig(level=logging.WARNING)\n"
            "a = DummyAuthorizer()\n"
            "a.add_user(sys.argv[1], sys.argv[2], sys.argv[3], perm='elr')\n"
            "FTPHandler.authorizer = a\n"
            "FTPHandler.passive_ports = range(int(sys.argv[5]), int(sys.argv[5]) + 20)\n"
            "FTPServer(('127.0.0.1', int(sys.argv[4])), FTPHandler).serve_forever()\n";
        write_file(dir + "/pyftpd.py", script);
        // The order must match the script's sys.argv: 1 user, 2 password, 3 root, 4 control port,
        // 5 first passive port. As arguments the values need no quoting inside the Python source.
        if (!child_.spawn({kPython, dir + "/pyftpd.py", user, password, root_, std::to_string(port_),
                           std::to_string(pasv)},
                          dir + "/pyftpd.out"))
            return false;
        return wait_accepting(port_);
    }
};

}  // namespace ftp_peer

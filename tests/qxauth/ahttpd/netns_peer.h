// A network namespace of the test's own with loopback up, which the calling
// thread enters and leaves; commands run in it through "ip netns exec".
// ok() is false (with reason()) when namespaces or nftables are missing.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

class NetNs {
public:
    explicit NetNs(const std::string& stem) : name_(stem + "_" + std::to_string(getpid())) {
        if (access("/usr/sbin/nft", X_OK) != 0) {
            reason_ = "nftables is not installed (apt-get install nftables)";
            return;
        }
        run("ip netns del " + name_ + " 2>/dev/null");
        if (run("ip netns add " + name_) != 0 || run("ip -n " + name_ + " link set lo up") != 0) {
            reason_ = "cannot make a network namespace";
            return;
        }
        made_ = true;
        ok_ = true;
    }
    ~NetNs() {
        leave();
        if (made_) run("ip netns del " + name_);
    }
    NetNs(const NetNs&) = delete;
    NetNs& operator=(const NetNs&) = delete;

    bool ok() const { return ok_; }
    const std::string& reason() const { return reason_; }
    const std::string& name() const { return name_; }
    std::string exec(const std::string& cmd) const { return "ip netns exec " + name_ + " " + cmd; }

    // Loads an nftables rule set into the namespace: 0 or the status.
    int nft(const std::string& rules) const {
        std::string file = testing::TempDir() + name_ + ".nft";
        std::ofstream(file) << rules;
        int rc = run(exec("nft -f " + file));
        std::remove(file.c_str());
        return rc;
    }
    // The calling thread's sockets made from now on belong to the namespace.
    bool enter() {
        if (home_ >= 0) return true;
        home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        bool in = fd >= 0 && home_ >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) close(fd);
        if (!in && home_ >= 0) {
            close(home_);
            home_ = -1;
        }
        return in;
    }
    void leave() {
        if (home_ < 0) return;
        if (setns(home_, CLONE_NEWNET) != 0) ADD_FAILURE() << "cannot leave namespace " << name_;
        close(home_);
        home_ = -1;
    }

private:
    static int run(const std::string& cmd) {
        int st = system(cmd.c_str());
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string name_;
    std::string reason_;
    bool made_ = false;
    bool ok_ = false;
    int home_ = -1;
};

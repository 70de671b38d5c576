// A scripted HTTP server on 127.0.0.1 for replies nginx will not send: for
// each request header block it reads it sends the next scripted reply, in
// pieces cut at the given offsets, and closes when the step says so.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ahttpd_peer {

struct Step {
    std::string reply;
    std::vector<size_t> cuts;  // piece ends; every byte when {0}
    bool close = false;        // close the connection after this reply
    int quiet_ms = 0;          // before replying: bytes arriving meanwhile are noted
};

class ScriptServer {
public:
    explicit ScriptServer(std::vector<Step> steps) : steps_(std::move(steps)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    int connections() const { return connections_; }
    // Request header blocks received, in order.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> l(mu_);
        return requests_;
    }
    // 1 when bytes of a later request came while a reply was held back.
    bool early_bytes() const { return early_; }

private:
    bool wait_in(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }
    void serve() {
        size_t next = 0;
        while (!stop_ && next < steps_.size()) {
            if (!wait_in(fd_, 20)) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            ++connections_;
            std::string in;
            bool open = true;
            while (open && !stop_ && next < steps_.size()) {
                size_t end;
                while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                    if (stop_ || !wait_in(c, 20)) {
                        if (stop_) break;
                        continue;
                    }
                    char buf[4096];
                    ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) {
                        open = false;
                        break;
                    }
                    in.append(buf, static_cast<size_t>(n));
                }
                if (!open || stop_) break;
                {
                    std::lock_guard<std::mutex> l(mu_);
                    requests_.push_back(in.substr(0, end + 4));
                }
                in.erase(0, end + 4);
                const Step& s = steps_[next++];
                if (s.quiet_ms > 0) {
                    if (!in.empty() || wait_in(c, s.quiet_ms)) early_ = true;
                }
                send_pieces(c, s);
                if (s.close) open = false;
            }
            ::close(c);
        }
    }
    void send_pieces(int c, const Step& s) {
        std::vector<size_t> ends;
        if (s.cuts.size() == 1 && s.cuts[0] == 0) {
            for (size_t i = 1; i < s.reply.size(); ++i) ends.push_back(i);
        } else {
            ends = s.cuts;
        }
        ends.push_back(s.reply.size());
        size_t at = 0;
        for (size_t e : ends) {
            if (e <= at || e > s.reply.size()) continue;
            if (::send(c, s.reply.data() + at, e - at, MSG_NOSIGNAL) < 0) return;
            at = e;
            if (e < s.reply.size()) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }

    std::vector<Step> steps_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<bool> early_{false};
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace ahttpd_peer

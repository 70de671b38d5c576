// A fake UFP version-2 server on 127.0.0.1 for the URL-filtering client's
// tests: a thread that decodes request frames and answers with frames built
// byte by byte here, so the client's layout is checked against an
// independent writer. Bytes that are no request frame end the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qxauth/ufp.h"
#include "tests/kelda/kelda_fixture.h"

namespace ufptest {

using keldatest::listen_loopback;

inline std::string be(uint32_t v, int size) {
    std::string s;
    for (int i = size - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
}
inline std::string frame(const std::string& body) { return be(static_cast<uint32_t>(body.size() + 4), 4) + body; }
inline std::string header(uint32_t version, uint32_t type, uint32_t id) { return be(version, 2) + be(type, 2) + be(id, 4); }
inline std::string cat_reply(uint32_t id, int bits, const std::string& mask) {
    return frame(header(2, 24, id) + be(0, 2) + be(static_cast<uint32_t>(bits), 2) + mask);
}

// A fake UFP server: accepts connections, reads frames, answers requests
// through respond (empty: no answer) and sends raw bytes on demand.
class FakeUfp {
public:
    std::function<std::string(const ufp_request&)> respond;

    FakeUfp() {
        ls_ = listen_loopback(&port_);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeUfp() {
        stop_ = true;
        thread_.join();
        for (int c : conns_) ::close(c);
        ::close(ls_);
    }
    uint16_t port() const { return htons(port_); }
    int accepted() const { return accepted_; }
    std::vector<std::string> frames() {
        std::lock_guard<std::mutex> g(mu_);
        return frames_;
    }
    std::vector<ufp_request> requests() {
        std::lock_guard<std::mutex> g(mu_);
        return requests_;
    }
    void push(const std::string& bytes) {
        std::lock_guard<std::mutex> g(mu_);
        outbox_ += bytes;
    }
    void drop_connections() { drop_ = true; }

private:
    void run() {
        std::vector<std::string> inbufs;
        while (!stop_) {
            std::vector<pollfd> fds{{ls_, POLLIN, 0}};
            for (int c : conns_) fds.push_back({c, POLLIN, 0});
            ::poll(fds.data(), fds.size(), 5);
            if (fds[0].revents & POLLIN) {
                int c = ::accept(ls_, nullptr, nullptr);
                if (c >= 0) {
                    conns_.push_back(c);
                    inbufs.emplace_back();
                    ++accepted_;
                }
            }
            if (drop_.exchange(false)) {
                for (int c : conns_) ::close(c);
                conns_.clear();
                inbufs.clear();
                continue;
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char buf[4096];
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) inbufs[i - 1].append(buf, static_cast<size_t>(n));
            }
            for (size_t i = 0; i < conns_.size(); ++i) {
                std::string& in = inbufs[i];
                while (in.size() >= 4) {
                    auto len = ufp_get(reinterpret_cast<const unsigned char*>(in.data()), ufp_field{0, 4});
                    if (len < 4 + ufp_wire::request_fixed || len > 65536) {
                        // No client of ours: hang up at once.
                        ::shutdown(conns_[i], SHUT_RDWR);
                        in.clear();
                        break;
                    }
                    if (in.size() < len) break;
                    std::string body = in.substr(4, len - 4);
                    in.erase(0, len);
                    ufp_request r;
                    bool ok = ufp_decode_request(reinterpret_cast<const unsigned char*>(body.data()), body.size(), &r);
                    std::string answer;
                    {
                        std::lock_guard<std::mutex> g(mu_);
                        frames_.push_back(body);
                        if (ok) requests_.push_back(r);
                    }
                    if (ok && respond) answer = respond(r);
                    if (!answer.empty()) (void)!::write(conns_[i], answer.data(), answer.size());
                }
            }
            std::string out;
            {
                std::lock_guard<std::mutex> g(mu_);
                out.swap(outbox_);
            }
            if (!out.empty() && !conns_.empty()) (void)!::write(conns_.back(), out.data(), out.size());
        }
    }
    int ls_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false}, drop_{false};
    std::atomic<int> accepted_{0};
    std::vector<int> conns_;
    std::mutex mu_;
    std::vector<std::string> frames_;
    std::vector<ufp_request> requests_;
    std::string outbox_;
};

}  // namespace ufptest

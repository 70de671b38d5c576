// A scripted agent for the tests, written from the line protocol alone: it
// listens on loopback, takes the gateway's call on its own thread, answers
// each "331" prompt with the next line of its script and does its side of
// the SSL step with OpenSSL. Every line the gateway sent is kept.
#pragma once

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/qxauth/au/radius_peer.h"

namespace snauth_test {

// Script lines: text is sent as a line; "@version:N" sends the version
// line of N and then, after "202", takes the SSL step; "@raw:" sends the
// bytes after it as they are; "@close" hangs up; "@on530:" sends its text
// once the next "530" line came.
class Agent {
public:
    Agent(std::string cert, std::string key) : cert_(std::move(cert)), key_(std::move(key)) {
        listen_ = autest::loopback_socket(SOCK_STREAM, &port);
        ::listen(listen_, 4);
    }
    ~Agent() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(listen_);
    }
    // Serves one call with the script.
    void serve(std::vector<std::string> script) {
        script_.assign(script.begin(), script.end());
        thread_ = std::thread([this] { run(); });
    }
    // Waits until the call ended.
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> l(mu_);
        return lines_;
    }
    bool called() const { return called_; }
    bool tls_ok() const { return tls_ok_; }

    int port = 0;

private:
    bool send_raw(const std::string& bytes) {
        if (ssl_) return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // One line from the gateway, or false at its end or after 8 s.
    bool read_line(std::string* line) {
        for (;;) {
            const size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                *line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                std::lock_guard<std::mutex> l(mu_);
                lines_.push_back(*line);
                return true;
            }
            if (!ssl_ || SSL_pending(ssl_) == 0) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 8000) <= 0 || stop_) return false;
            }
            // In clear one byte at a time: the bytes after the line may be
            // the gateway's first SSL record.
            char b[4096];
            const int n = ssl_ ? SSL_read(ssl_, b, sizeof b) : static_cast<int>(::recv(fd_, b, 1, 0));
            if (n <= 0) return false;
            buf_.append(b, static_cast<size_t>(n));
        }
    }
    bool tls_accept() {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert_.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, key_.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(ctx);
            return false;
        }
        ctx_ = ctx;
        ssl_ = SSL_new(ctx);
        SSL_set_fd(ssl_, fd_);
        const int rc = SSL_accept(ssl_);
        if (rc != 1) {
            ERR_clear_error();
            return false;
        }
        const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
        null_cipher_ = c && std::string(SSL_CIPHER_get_name(c)).find("NULL") != std::string::npos;
        return true;
    }
    void run() {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 8000) <= 0) return;
        fd_ = ::accept(listen_, nullptr, nullptr);
        if (fd_ < 0) return;
        called_ = true;
        std::string line;
        while (read_line(&line)) {
            if (line.rfind("230", 0) == 0 || line.rfind("431", 0) == 0) break;
            if (line.rfind("530", 0) == 0 && !script_.empty() && script_.front().rfind("@on530:", 0) == 0) {
                send_raw(script_.front().substr(7) + "\n");
                script_.pop_front();
                continue;
            }
            if (line.rfind("331", 0) != 0) continue;
            if (script_.empty()) break;
            const std::string next = script_.front();
            script_.pop_front();
            if (next == "@close") break;
            if (next.rfind("@raw:", 0) == 0) {
                send_raw(next.substr(5));
                continue;
            }
            if (next.rfind("@version:", 0) == 0) {
                send_raw("\x01\x02\x03\x04" + next.substr(9) + "\n");
                if (!read_line(&line) || line.rfind("202", 0) != 0) break;
                if (!tls_accept()) break;
                tls_ok_ = !null_cipher_;
                continue;
            }
            if (!send_raw(next + "\n")) break;
        }
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        SSL_CTX_free(ctx_);
        ssl_ = nullptr;
        ctx_ = nullptr;
        close(fd_);
    }

    std::string cert_, key_;
    int listen_ = -1;
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool null_cipher_ = false;
    std::string buf_;
    std::deque<std::string> script_;
    std::mutex mu_;
    std::vector<std::string> lines_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> called_{false};
    std::atomic<bool> tls_ok_{false};
    std::thread thread_;
};

}  // namespace snauth_test

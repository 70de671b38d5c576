// A Defender server for the tests, written from the record and handshake
// layouts alone: its own thread (so that the blocking connect can talk to
// it), OpenSSL's DES for the challenge responses, a handshake that can be
// made to misbehave, and sessions scripted by user name.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "radius_peer.h"
#include "tests/lib/qxcrypto/openssl_oracle.h"

namespace autest {

using DsaRec = std::array<uint8_t, 372>;
using DesKey = std::array<uint8_t, 8>;

inline uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t rd32(const uint8_t* p) { return rd16(p) | uint32_t(rd16(p + 2)) << 16; }
inline void wr16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void wr32(uint8_t* p, uint32_t v) {
    wr16(p, v);
    wr16(p + 2, v >> 16);
}
inline void wrtext(uint8_t* p, const std::string& s) { std::memcpy(p, s.data(), s.size()); }
inline std::string rdtext(const uint8_t* p, size_t max) {
    return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), max));
}

// The challenge response by OpenSSL's DES: v little-endian in a zero block.
inline uint32_t openssl_response(uint32_t v, const DesKey& key) {
    std::vector<uint8_t> block = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24), 0, 0, 0, 0};
    const auto out = openssl_cipher(legacy_libctx(), "DES-ECB", true, {key.begin(), key.end()}, {}, block);
    return out.size() == 8 ? rd32(out.data()) : 0;
}

// A record from the server: its ids, number, type and texts.
inline DsaRec server_record(int server_id, int agent_id, int32_t number, uint16_t type, int arg1 = 0, int arg2 = 0,
                            const std::string& text1 = "", const std::string& text2 = "") {
    DsaRec r{};
    wr16(r.data(), static_cast<uint32_t>(server_id));
    wr16(r.data() + 2, static_cast<uint32_t>(agent_id));
    wr32(r.data() + 4, static_cast<uint32_t>(number));
    wr16(r.data() + 10, type);
    wr16(r.data() + 12, static_cast<uint32_t>(arg1));
    wr16(r.data() + 14, static_cast<uint32_t>(arg2));
    wrtext(r.data() + 28, text1.substr(0, 128));
    wrtext(r.data() + 156, text2.substr(0, 216));
    return r;
}

enum class Handshake { Good, BadResponse, WrongType, WrongState, Silent };

class DefenderServer {
public:
    // Runs on the server thread for each record after the handshake;
    // returns the records to send back. The default plays the scripts by
    // user name (see scripted()).
    std::function<std::vector<DsaRec>(const DsaRec&)> handler;
    // Replies go out in pieces of this many bytes (0: whole).
    size_t piece = 0;

    explicit DefenderServer(const DesKey& key, Handshake hs = Handshake::Good) : key_(key), hs_(hs) {
        listen_ = loopback_socket(SOCK_STREAM, &port);
        ::listen(listen_, 8);
        handler = [this](const DsaRec& r) { return scripted(r); };
        thread_ = std::thread([this] { run(); });
    }
    ~DefenderServer() {
        stop_ = true;
        thread_.join();
        if (client_ >= 0) close(client_);
        close(listen_);
    }

    int port = 0;

    // What the server saw.
    struct Seen {
        int connections = 0;
        int handshakes = 0;  // handshakes the agent finished with a right response
        bool agent_wrong = false;
        std::string agent_id;
        DsaRec agent_info{};  // the agent's response record
        std::vector<DsaRec> records;  // after the handshake
    };
    Seen seen() {
        std::lock_guard<std::mutex> l(mu_);
        return seen_;
    }
    // Sends a record on the connection now open.
    void push(const DsaRec& r) {
        std::lock_guard<std::mutex> l(mu_);
        pushed_.push_back(r);
    }
    // Sends raw bytes, then closes the connection when close_after.
    void push_bytes(const std::vector<uint8_t>& bytes, bool close_after) {
        std::lock_guard<std::mutex> l(mu_);
        raw_.push_back({bytes, close_after});
    }
    // Waits until the server read n records after the handshake.
    bool wait_records(size_t n, int ms = 3000) {
        for (int i = 0; i < ms / 5; ++i) {
            if (seen().records.size() >= n) return true;
            usleep(5000);
        }
        return false;
    }

    // Scripts by user name. "grant": granted at once. "deny": refused with
    // code 5. "pin": a hidden passcode prompt ("1234" passes, with the
    // end record and argument 7; else the text record and code 5).
    // "idask" and the nameless start: "Enter ID" (argument 1 = 3) that must
    // be answered with the user name given in the script's answer list,
    // then a shown challenge ("r77" passes). "mute": nothing.
    std::vector<DsaRec> scripted(const DsaRec& in) {
        const uint16_t cmd = rd16(in.data() + 8);
        const int agent = rd16(in.data() + 2);
        if (cmd == 64 || cmd == 65) {
            const int sid = next_server_id_++;
            const int32_t number = next_number_++;
            Script& s = scripts_[sid];
            s.user = cmd == 65 ? rdtext(in.data() + 156, 80) : "";
            s.number = number;
            const std::string& u = s.user;
            if (u == "grant") return {server_record(sid, agent, number, 7)};
            if (u == "deny") return {server_record(sid, agent, number, 80, 5, 0, "Access denied")};
            if (u == "pin") return {server_record(sid, agent, number, 81, 1, 1, "Enter PASSCODE: ")};
            if (u == "mute") return {};
            s.stage = 1;
            return {server_record(sid, agent, number, 81, 3, 0, "Enter ID: ")};
        }
        if (cmd != 66) return {};
        const int sid = rd16(in.data());
        auto it = scripts_.find(sid);
        if (it == scripts_.end()) return {};
        Script& s = it->second;
        const std::string answer = rdtext(in.data() + 156, 80);
        const int32_t number = s.number;
        if (s.user == "pin") {
            if (answer == "1234") return {server_record(sid, agent, number, 80, 7, 0, "PASSCODE accepted")};
            return {server_record(sid, agent, number, 8, 5, 0, "Wrong PASSCODE")};
        }
        if (s.stage == 1) {
            s.stage = 2;
            s.answered_id = answer;
            return {server_record(sid, agent, number, 81, 1, 0, "Challenge 77: ")};
        }
        if (answer == "r77" && s.answered_id == expected_id)
            return {server_record(sid, agent, number, 7)};
        return {server_record(sid, agent, number, 80, 5, 0, "Wrong response")};
    }
    std::string expected_id = "idask";

private:
    struct Script {
        std::string user;
        int32_t number = 0;
        int stage = 0;
        std::string answered_id;
    };

    void send_all(const uint8_t* p, size_t n) {
        size_t at = 0;
        while (at < n && client_ >= 0) {
            const size_t k = piece ? std::min(piece, n - at) : n - at;
            const ssize_t w = ::send(client_, p + at, k, MSG_NOSIGNAL);
            if (w <= 0) return;
            at += static_cast<size_t>(w);
            if (piece) usleep(300);
        }
    }
    void send_rec(const DsaRec& r) { send_all(r.data(), r.size()); }

    void drop_client() {
        if (client_ >= 0) close(client_);
        client_ = -1;
        have_ = 0;
        state_ = 0;
    }

    // One whole record from the agent.
    void on_record(const DsaRec& in) {
        if (state_ == 0) {
            const uint8_t* hs = in.data() + 156;
            {
                std::lock_guard<std::mutex> l(mu_);
                seen_.agent_id = rdtext(hs + 20, 18);
            }
            if (rd16(in.data() + 8) != 68 || rd16(hs) != 0 || rd16(hs + 2) != 2) return drop_client();
            if (hs_ == Handshake::Silent) return;
            DsaRec r = in;
            wr16(r.data() + 10, hs_ == Handshake::WrongType ? 83 : 82);
            wr16(r.data() + 156, hs_ == Handshake::WrongState ? 2 : 1);
            uint32_t response = openssl_response(rd32(hs + 4), key_);
            if (hs_ == Handshake::BadResponse) response ^= 1;
            challenge_ = 0x5a5a0000u + static_cast<uint32_t>(seen().connections);
            wr32(r.data() + 156 + 4, challenge_);
            wr32(r.data() + 156 + 8, response);
            state_ = 1;
            return send_rec(r);
        }
        if (state_ == 1) {
            const uint8_t* hs = in.data() + 156;
            const bool right = rd16(in.data() + 8) == 69 && rd16(hs) == 2 &&
                               rd32(hs + 8) == openssl_response(challenge_, key_);
            {
                std::lock_guard<std::mutex> l(mu_);
                seen_.agent_info = in;
                if (!right) seen_.agent_wrong = true;
            }
            if (!right) return drop_client();
            DsaRec r = in;
            wr16(r.data() + 10, 83);
            wr16(r.data() + 156, 3);
            std::memset(r.data() + 28, 0, 128);
            wrtext(r.data() + 28, "server data");
            state_ = 2;
            {
                std::lock_guard<std::mutex> l(mu_);
                seen_.handshakes++;
            }
            return send_rec(r);
        }
        {
            std::lock_guard<std::mutex> l(mu_);
            seen_.records.push_back(in);
        }
        for (const DsaRec& r : handler(in)) send_rec(r);
    }

    void run() {
        while (!stop_) {
            pollfd p[2] = {{listen_, POLLIN, 0}, {client_, POLLIN, 0}};
            ::poll(p, client_ >= 0 ? 2 : 1, 5);
            if (p[0].revents & POLLIN) {
                const int c = ::accept(listen_, nullptr, nullptr);
                if (c >= 0) {
                    drop_client();
                    client_ = c;
                    std::lock_guard<std::mutex> l(mu_);
                    seen_.connections++;
                }
            }
            std::deque<DsaRec> pushed;
            std::deque<std::pair<std::vector<uint8_t>, bool>> raw;
            {
                std::lock_guard<std::mutex> l(mu_);
                pushed.swap(pushed_);
                raw.swap(raw_);
            }
            for (const DsaRec& r : pushed) send_rec(r);
            for (const auto& [bytes, close_after] : raw) {
                send_all(bytes.data(), bytes.size());
                if (close_after) drop_client();
            }
            if (client_ < 0 || !(p[1].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = ::recv(client_, buf_.data() + have_, buf_.size() - have_, 0);
            if (n <= 0) {
                drop_client();
                continue;
            }
            have_ += static_cast<size_t>(n);
            if (have_ < buf_.size()) continue;
            have_ = 0;
            on_record(buf_);
        }
    }

    DesKey key_;
    Handshake hs_;
    int listen_ = -1;
    int client_ = -1;
    int state_ = 0;  // 0 hello due, 1 response due, 2 sessions
    uint32_t challenge_ = 0;
    DsaRec buf_{};
    size_t have_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    Seen seen_;
    std::deque<DsaRec> pushed_;
    std::deque<std::pair<std::vector<uint8_t>, bool>> raw_;
    std::map<int, Script> scripts_;
    int next_server_id_ = 100;
    int32_t next_number_ = 5000;
};

}  // namespace autest

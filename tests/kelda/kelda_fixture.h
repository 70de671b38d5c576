// Two entities of one environment on a private loop, with counters of what
// their handlers saw, and a loop runner that stops on a condition.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "kelda/kelda.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"

namespace keldatest {

struct Side {
    int created = 0;
    int deleted = 0;
    std::vector<int> types;  // protocol datagrams demultiplexed
    std::vector<int> events;
    int demux_rc = 0;
    kelda_session* last = nullptr;
};

inline Side* g_client = nullptr;
inline Side* g_server = nullptr;

inline Side* side_of(kelda_session* s) {
    return kelda_entity_type_of(kelda_session_entity(s))->id & 1 ? g_server : g_client;
}
inline int on_create(kelda_session* s) {
    Side* d = side_of(s);
    ++d->created;
    d->last = s;
    return 0;
}
inline void on_delete(kelda_session* s) {
    Side* d = side_of(s);
    ++d->deleted;
    if (d->last == s) d->last = nullptr;
}
inline int on_demux(kelda_session* s, kelda_dg* dg) {
    Side* d = side_of(s);
    d->types.push_back(dg->type);
    return d->demux_rc;
}
inline void on_event(kelda_session* s, int ev, void*) { side_of(s)->events.push_back(ev); }

inline const kelda_entity_type kClientType{40, nullptr, nullptr, on_event, on_demux, nullptr, true};
inline const kelda_entity_type kServerType{41, nullptr, nullptr, on_event, on_demux, nullptr, true};

// What a ping's callback was given.
struct PingResult {
    int result = 0;
    int calls = 0;
};
inline void on_ping(int r, void* d) {
    auto* p = static_cast<PingResult*>(d);
    p->result = r;
    ++p->calls;
}

// Error lines of the SDK, for the cases whose only outcome is a message.
struct ErrorLines {
    std::vector<std::string> lines;
    qx_error_printer old;
    ErrorLines() {
        old = qx_set_error_printer({[](const char* m, void* o) { static_cast<ErrorLines*>(o)->lines.emplace_back(m); },
                                    this});
    }
    ~ErrorLines() { qx_set_error_printer(old); }
    bool has(const std::string& part) const {
        for (auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

// A listening socket on 127.0.0.1 at a free port (*port), or -1.
inline int listen_loopback(uint16_t* port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(s, 4) < 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
        ::close(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return s;
}

inline double g_skew = 0;
inline double skewed_clock(void*) {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()) + g_skew;
}

class Loop {
public:
    Loop() : loop_(qxd_env_init()) {}
    ~Loop() { qxd_env_destroy(loop_); }
    T_env* get() const { return loop_; }
    // Runs the loop until done() holds or max_ms pass; done()'s last value.
    bool run_until(const std::function<bool()>& done, int max_ms = 3000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            T_event_do_timeout(loop_, 2, stop, loop_);
            T_event_do_mainloop(loop_);
        }
        return true;
    }
    // One turn that waits on the sockets too, at most about a millisecond:
    // a zero time-out would end the turn in its first timer run, before any
    // socket is read or written.
    void turn() {
        T_event_do_timeout(loop_, 1, stop, loop_);
        T_event_do_mainloop(loop_);
    }
    void run_for(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        run_until([&] { return std::chrono::steady_clock::now() > end; }, ms + 1000);
    }

private:
    static void stop(void* l) { T_event_do_exit(static_cast<T_env*>(l)); }
    T_env* loop_;
};

class Pair : public ::testing::Test {
protected:
    void SetUp() override {
        g_client = &client_side;
        g_server = &server_side;
        env = kelda_init(0);
        ASSERT_NE(env, nullptr);
        kelda_env_set_loop(env, loop.get());
        uint32_t lo = htonl(INADDR_LOOPBACK);
        server = kelda_init_entity(env, &kServerType, KELDA_ATTR_SESSION_CREATOR, on_create, KELDA_ATTR_SESSION_DELETER,
                                   on_delete, KELDA_ATTR_ADDRESS, lo, KELDA_ATTR_PORT, 0, 0);
        client = kelda_init_entity(env, &kClientType, KELDA_ATTR_SESSION_CREATOR, on_create, KELDA_ATTR_SESSION_DELETER,
                                   on_delete, 0);
        ASSERT_NE(server, nullptr);
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(kelda_server_start(server, true), 0);
    }
    void TearDown() override {
        kelda_env_destroy(env);
        loop.run_for(5);  // the connections' own ends
        g_client = g_server = nullptr;
    }
    Loop loop;
    kelda_env* env = nullptr;
    kelda_entity* server = nullptr;
    kelda_entity* client = nullptr;
    Side client_side, server_side;
};

}  // namespace keldatest

// The HTTP security server run in-process on a loop of its own, with a
// recorder of log records and parsed requests, a raw client on a thread and
// curl/socat started as children while the loop runs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxevent.h"
#include "platform/driver/qxdriver.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/transp_auth.h"
#include "qxlog/qxlog_fmt.h"

namespace ahttpd_test {

struct LogRecord {
    std::string format;
    int action = 0;
    std::vector<std::string> names;
    std::vector<std::string> values;
    std::string get(const std::string& name) const {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return values[i];
        return "<none>";
    }
};

inline std::vector<LogRecord>& records() {
    static std::vector<LogRecord> r;
    return r;
}

inline void record_hook(const char* format, int action, const char* names, const QxLogValue* values, int count) {
    LogRecord rec;
    rec.format = format;
    rec.action = action;
    std::string n = names;
    size_t p = 0;
    while (p < n.size()) {
        while (p < n.size() && n[p] == ' ') ++p;
        size_t e = n.find(' ', p);
        if (e == std::string::npos) e = n.size();
        if (e > p) rec.names.push_back(n.substr(p, e - p));
        p = e;
    }
    for (int i = 0; i < count; ++i) rec.values.push_back(values[i].text ? values[i].text : std::to_string(values[i].num));
    records().push_back(std::move(rec));
}

// What the destination step saw of each request.
struct Seen {
    std::string method, uri, scheme, compare_uri, host, port, path, query, request_line;
    int version = 0;
    uint32_t client_word = 0;
    int inherited = 0;
    long long content_length = -1;
};

inline std::vector<Seen>& seen() {
    static std::vector<Seen> s;
    return s;
}

// What a test's destination step does after recording; null: answer as
// the server does without one.
inline std::function<int(http_sn*)>& continue_action() {
    static std::function<int(http_sn*)> f;
    return f;
}

inline int recording_continue(http_sn* sn) {
    Seen s;
    s.method = sn->method;
    s.uri = sn->uri;
    s.scheme = sn->scheme;
    s.version = sn->version;
    s.client_word = sn->client_word;
    s.inherited = sn->read_from_inherited;
    s.content_length = sn->content_length;
    s.request_line = sn->hdrs.empty() ? "" : sn->hdrs[0];
    seen().push_back(s);
    int r = continue_action() ? continue_action()(sn) : http_no_destination(sn);
    return r;
}

inline double& clock_skew() {
    static double skew = 0;
    return skew;
}

inline double skewed_clock(void*) {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()) +
           clock_skew();
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        http_conf = http_settings{};
        records().clear();
        seen().clear();
        continue_action() = nullptr;
        clock_skew() = 0;
        env_ = qxd_env_init();
        T_event_set_clock(env_, skewed_clock, nullptr);
        ahttpd_set_env(env_);
        ahttpd_set_continue(recording_continue);
        qxlog_set_message_hook(record_hook);
        lsock_ = ahttpd_listen(htonl(INADDR_LOOPBACK), 0, &port_);
        ASSERT_GE(lsock_, 0);
        // Tests of one program run side by side: each process its own folder.
        tmp_ = ::testing::TempDir() + "ahttpd_" + std::to_string(getpid());
        mkdir(tmp_.c_str(), 0700);
    }

    void TearDown() override {
        ahttpd_stop_listen(lsock_);
        // Whatever a test left open ends here; the counters must then be 0.
        run_until([] { return http_count.sessions_allocated == 0; }, 2000);
        EXPECT_EQ(http_count.sessions_allocated, 0);
        EXPECT_EQ(http_count.client_socks, 0);
        EXPECT_EQ(http_count.server_socks, 0);
        EXPECT_EQ(http_count.connection_pending_socks, 0);
        EXPECT_EQ(http_count.sessions_handled, 0);
        while (http_sn* sn = http_live_head()) {
            sn->ssl_lock = 0;
            end_session(sn, 1);
        }
        http_count = http_counters{};
        qxlog_set_message_hook(nullptr);
        ahttpd_set_continue(nullptr);
        ahttpd_free_client_ssl();
        ahttpd_set_env(nullptr);
        qxd_env_destroy(env_);
        transp_auth_clear();
        http_conf = http_settings{};
        std::string rm = "rm -rf " + tmp_;
        if (system(rm.c_str()) != 0) ADD_FAILURE() << rm;
    }

    static void stop(void* env) { T_event_do_exit(static_cast<T_env*>(env)); }

    bool run_until(const std::function<bool()>& done, int max_ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            T_event_do_timeout(env_, 2, stop, env_);
            T_event_do_mainloop(env_);
            for (T_env* env : also_run_) {
                T_event_do_timeout(env, 2, stop, env);
                T_event_do_mainloop(env);
            }
        }
        return true;
    }
    void run_for(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        run_until([&] { return std::chrono::steady_clock::now() > end; }, ms + 1000);
    }

    // Runs fn on a thread while the loop serves it.
    void with_client(const std::function<void()>& fn, int max_ms = 15000) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            fn();
            done = true;
        });
        bool ok = run_until([&] { return done.load(); }, max_ms);
        t.join();
        EXPECT_TRUE(ok) << "the client did not finish";
    }

    // A shell command's standard output and exit status, run while the
    // loop serves it.
    std::string sh(const std::string& cmd, int* status = nullptr) {
        std::string out;
        int st = -1;
        with_client([&] {
            FILE* f = popen(cmd.c_str(), "r");
            if (!f) return;
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
            st = pclose(f);
        });
        if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return out;
    }

    std::string proxy() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // A blocking client socket connected to the server.
    int connect_client() const {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(s);
            return -1;
        }
        timeval tv{10, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return s;
    }

    static bool send_all(int s, const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    // Everything the server sends until it closes (or the time-out).
    static std::string read_all(int s) {
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

    // 1 when the server has sent nothing within ms.
    static bool silent_for(int s, int ms) {
        pollfd p{s, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }

    // Sends the request in pieces cut at the given offsets, ends its side
    // (unless half_close is false: such a client gives up its pipelined
    // replies), then reads the answer until the server closes.
    std::string exchange(const std::string& request, const std::vector<size_t>& cuts = {}, bool half_close = true) {
        std::string answer;
        with_client([&] {
            int s = connect_client();
            if (s < 0) return;
            size_t from = 0;
            for (size_t c : cuts) {
                if (c <= from || c >= request.size()) continue;
                if (!send_all(s, request.substr(from, c - from))) break;
                from = c;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            send_all(s, request.substr(from));
            if (half_close) shutdown(s, SHUT_WR);
            answer = read_all(s);
            close(s);
        });
        return answer;
    }

    std::string tmp_;
    T_env* env_ = nullptr;
    // Loops served beside the server's (the resolver answers on the default
    // loop).
    std::vector<T_env*> also_run_;
    int lsock_ = -1;
    int port_ = 0;
};

inline std::string status_line(const std::string& reply) {
    size_t e = reply.find("\r\n");
    return e == std::string::npos ? reply : reply.substr(0, e);
}

// The in-process kernel driver, reset and opened: rule matching and the
// logical-server check talk to it.
inline void open_kernel_driver(std::shared_ptr<QxDriver>* drv) {
    *drv = qxdrv_load(QX_KERNEL_DEVICE);
    ASSERT_TRUE(*drv);
    (*drv)->reset();
    ASSERT_EQ(qx_kernel_open(), 0);
}

}  // namespace ahttpd_test

// KELDA datagrams between two entities over TCP on 127.0.0.1, beside a plain
// TCP echo pair on poll with the same 12-byte framing and window; and
// content through a CVP session whose server passes everything, beside the
// same bytes written to a plain TCP sink. Both sides run on one thread in
// both cases. Items per second are datagrams echoed; bytes per second are
// content bytes delivered.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelda/cvp.h"
#include "kelda/kelda.h"
#include "lib/qxu/qxevent.h"

namespace {

constexpr int kWindow = 16;   // datagrams in flight
constexpr int kBatch = 2000;  // echoes per benchmark iteration

void stop(void* l) { T_event_do_exit(static_cast<T_env*>(l)); }

// Both environments go, then the loop once their connections have ended.
void tear_down(T_env* loop, kelda_env* cenv, kelda_env* senv) {
    kelda_env_destroy(cenv);
    kelda_env_destroy(senv);
    for (int i = 0; i < 5; ++i) {
        T_event_do_timeout(loop, 1, stop, loop);
        T_event_do_mainloop(loop);
    }
    qxd_env_destroy(loop);
}

// ---- KELDA echo ----

struct Echo {
    int replies = 0;
    int sent = 0;
    int target = 0;
    std::string payload;
    kelda_session* client = nullptr;
    T_env* loop = nullptr;
};
Echo g_echo;

void send_one() {
    kelda_dg dg(0x2800, g_echo.payload.data(), static_cast<int>(g_echo.payload.size()));
    kelda_send(g_echo.client, &dg);
    ++g_echo.sent;
}

int client_demux(kelda_session*, kelda_dg*) {
    ++g_echo.replies;
    if (g_echo.sent < g_echo.target) send_one();
    if (g_echo.replies == g_echo.target) T_event_do_exit(g_echo.loop);
    return 0;
}
int server_demux(kelda_session* s, kelda_dg* dg) {
    kelda_dg back(0x2801, dg->payload, dg->length);
    kelda_send(s, &back);
    return 0;
}
const kelda_entity_type kClient{40, nullptr, nullptr, nullptr, client_demux, nullptr, false};
const kelda_entity_type kServer{41, nullptr, nullptr, nullptr, server_demux, nullptr, false};

void BM_KeldaEcho(benchmark::State& state) {
    T_env* loop = qxd_env_init();
    kelda_env* senv = kelda_init(0);
    kelda_env* cenv = kelda_init(0);
    kelda_env_set_loop(senv, loop);
    kelda_env_set_loop(cenv, loop);
    kelda_entity* server = kelda_init_entity(senv, &kServer, KELDA_ATTR_ADDRESS, htonl(INADDR_LOOPBACK), KELDA_ATTR_PORT, 0, 0);
    kelda_server_start(server, true);
    kelda_entity* peer = kelda_init_entity(cenv, &kServer, KELDA_ATTR_ADDRESS, htonl(INADDR_LOOPBACK), KELDA_ATTR_PORT,
                                           static_cast<int>(kelda_entity_port(server)), 0);
    kelda_entity* client = kelda_init_entity(cenv, &kClient, 0);
    g_echo = Echo{};
    g_echo.loop = loop;
    g_echo.payload.assign(static_cast<size_t>(state.range(0)), 'k');
    g_echo.client = kelda_session_new(client, peer, KELDA_COMM_TCP);
    for (int i = 0; i < 20; ++i) {
        T_event_do_timeout(loop, 1, stop, loop);
        T_event_do_mainloop(loop);
    }
    for (auto _ : state) {
        g_echo.replies = g_echo.sent = 0;
        g_echo.target = kBatch;
        for (int i = 0; i < kWindow; ++i) send_one();
        T_event_do_mainloop(loop);
        if (g_echo.replies != kBatch) state.SkipWithError("echoes lost");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    tear_down(loop, cenv, senv);
}

// ---- plain TCP on poll ----

int loopback_pair(int* a, int* b) {
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(ls, 1) < 0 ||
        getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) < 0)
        return -1;
    *a = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(*a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) return -1;
    *b = ::accept(ls, nullptr, nullptr);
    ::close(ls);
    for (int fd : {*a, *b}) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return 0;
}

// One end of the plain pair: frames in, frames out, over its own buffers.
struct Framer {
    int fd;
    std::string in, out;
    size_t out_at = 0;
    // Complete frames taken from the input.
    template <class Fn>
    void take(Fn&& on_frame) {
        char buf[65536 + 12];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
        }
        size_t at = 0;
        while (in.size() - at >= 12) {
            uint32_t total;
            std::memcpy(&total, in.data() + at, 4);
            total = ntohl(total);
            if (in.size() - at < total) break;
            on_frame(in.data() + at, total);
            at += total;
        }
        in.erase(0, at);
    }
    void flush() {
        while (out_at < out.size()) {
            ssize_t n = ::send(fd, out.data() + out_at, out.size() - out_at, MSG_NOSIGNAL);
            if (n <= 0) break;
            out_at += static_cast<size_t>(n);
        }
        if (out_at == out.size()) {
            out.clear();
            out_at = 0;
        }
    }
};

std::string frame(const std::string& payload) {
    std::string f(12, '\0');
    uint32_t total = htonl(static_cast<uint32_t>(12 + payload.size()));
    std::memcpy(f.data(), &total, 4);
    f[4] = f[5] = 1;
    return f + payload;
}

void BM_PlainEcho(benchmark::State& state) {
    int a, b;
    if (loopback_pair(&a, &b) < 0) {
        state.SkipWithError("no loopback pair");
        return;
    }
    const std::string f = frame(std::string(static_cast<size_t>(state.range(0)), 'k'));
    Framer cl{a}, sv{b};
    for (auto _ : state) {
        int sent = 0, replies = 0;
        for (; sent < kWindow; ++sent) cl.out += f;
        while (replies < kBatch) {
            cl.flush();
            sv.flush();
            pollfd p[2] = {{a, static_cast<short>(POLLIN | (cl.out.empty() ? 0 : POLLOUT)), 0},
                           {b, static_cast<short>(POLLIN | (sv.out.empty() ? 0 : POLLOUT)), 0}};
            ::poll(p, 2, 1000);
            sv.take([&](const char* d, size_t n) { sv.out.append(d, n); });
            cl.take([&](const char*, size_t) {
                ++replies;
                if (sent < kBatch) {
                    cl.out += f;
                    ++sent;
                }
            });
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    ::close(a);
    ::close(b);
}

BENCHMARK(BM_KeldaEcho)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_PlainEcho)->Arg(64)->Arg(4096)->Arg(65536);

// ---- content through CVP, and the same to a plain TCP sink ----

constexpr int64_t kStream = 4 << 20;

struct Stream {
    int64_t delivered = 0;
    int64_t at_server = 0;
    bool done = false;
    T_env* loop = nullptr;
};
Stream g_stream;

void cvp_dst(kelda_session*, const char* p, int n) {
    if (p) g_stream.delivered += n;
    if (g_stream.delivered >= kStream && g_stream.at_server >= kStream) T_event_do_exit(g_stream.loop);
}
// Room in the client's buffer: the pushing side goes on.
void cvp_event(kelda_session*, int ev, void*) {
    if (ev == CVP_EV_ROOM) T_event_do_exit(g_stream.loop);
}
void cvp_srv_data(kelda_session*, const char* p, int n) {
    if (p) g_stream.at_server += n;
    if (g_stream.delivered >= kStream && g_stream.at_server >= kStream) T_event_do_exit(g_stream.loop);
}
int cvp_request(kelda_session* s, kelda_info*) {
    cvp_server_send_interval(s, CVP_FLAG_SERVER_FLOW, CVP_OPEN_ENDED);
    cvp_server_send_interval(s, 0, CVP_OPEN_ENDED);
    cvp_server_send_reply(s, 0, "pass", nullptr);
    return 0;
}

void BM_CvpPass(benchmark::State& state) {
    T_env* loop = qxd_env_init();
    kelda_env* senv = kelda_init(0);
    kelda_env* cenv = kelda_init(0);
    kelda_env_set_loop(senv, loop);
    kelda_env_set_loop(cenv, loop);
    kelda_entity* server = kelda_init_entity(senv, &cvp_server_type, CVP_ATTR_REQUEST_HANDLER, cvp_request,
                                             CVP_ATTR_SRV_DATA_HANDLER, cvp_srv_data, KELDA_ATTR_ADDRESS,
                                             htonl(INADDR_LOOPBACK), KELDA_ATTR_PORT, 0, 0);
    kelda_server_start(server, true);
    kelda_entity* peer = kelda_init_entity(cenv, &cvp_server_type, KELDA_ATTR_ADDRESS, htonl(INADDR_LOOPBACK),
                                           KELDA_ATTR_PORT, static_cast<int>(kelda_entity_port(server)), 0);
    kelda_entity* client =
        kelda_init_entity(cenv, &cvp_client_type, CVP_ATTR_DATA_HANDLER, cvp_dst, KELDA_ATTR_EVENT_HANDLER, cvp_event, 0);
    std::string chunk(16384, 'c');
    for (auto _ : state) {
        g_stream = Stream{};
        g_stream.loop = loop;
        kelda_session* s = cvp_init_request(client, peer, nullptr);
        int64_t pushed = 0;
        while (g_stream.delivered < kStream || g_stream.at_server < kStream) {
            while (pushed < kStream && cvp_client_held(s) + static_cast<int>(chunk.size()) <= CVP_BUFFER_SIZE) {
                cvp_push_data(s, chunk.data(), static_cast<int>(chunk.size()));
                pushed += static_cast<int64_t>(chunk.size());
            }
            T_event_do_mainloop(loop);
        }
        if (g_stream.at_server != kStream) state.SkipWithError("content lost");
        cvp_client_send_eof(s);
    }
    state.SetBytesProcessed(state.iterations() * kStream);
    tear_down(loop, cenv, senv);
}

void BM_PlainSink(benchmark::State& state) {
    int a, b;
    if (loopback_pair(&a, &b) < 0) {
        state.SkipWithError("no loopback pair");
        return;
    }
    std::string chunk(16384, 'c');
    std::vector<char> sink(65536);
    for (auto _ : state) {
        int64_t sent = 0, got = 0;
        size_t at = 0;
        while (got < kStream) {
            pollfd p[2] = {{a, static_cast<short>(sent < kStream ? POLLOUT : 0), 0}, {b, POLLIN, 0}};
            ::poll(p, 2, 1000);
            if (sent < kStream) {
                ssize_t n = ::send(a, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
                if (n > 0) {
                    sent += n;
                    at = (at + static_cast<size_t>(n)) % chunk.size();
                }
            }
            for (;;) {
                ssize_t n = ::recv(b, sink.data(), sink.size(), 0);
                if (n <= 0) break;
                got += n;
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * kStream);
    ::close(a);
    ::close(b);
}

BENCHMARK(BM_CvpPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSink)->Unit(benchmark::kMillisecond);

}  // namespace

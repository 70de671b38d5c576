// Requests per second (1 KB body) and MB/s (10 MB body) through the HTTP
// security server on loopback, beside nginx as a reverse proxy (one worker,
// upstream keep-alive) in front of the same nginx origin, and beside squid
// as a forward proxy. The load comes from wrk with kept-alive connections;
// the server runs in this process on a loop thread of its own, with the
// 4096-byte buffer and a larger one.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "lib/qxu/qxevent.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/ahttpd_entry.h"
#include "qxauth/ahttpd/ahttpd_forward.h"
#include "tests/qxauth/ahttpd/nginx_peer.h"

namespace {

using ahttpd_peer::Child;
using ahttpd_peer::Nginx;

constexpr int kConnections = 8;
constexpr const char* kSeconds = "3";

std::string g_dir;
Nginx g_origin, g_reverse;
Child g_squid;
uint16_t g_squid_port = 0;
std::string g_squid_skip;
int g_ours_port = 0;
std::string g_uptime;
std::map<std::string, double> g_figures;

// ---- The server on its own loop thread ----------------------------------------

std::atomic<int> g_want_buffer{4096};
std::atomic<int> g_have_buffer{0};
std::atomic<bool> g_stop{false};
std::thread g_loop;

int route(http_sn* sn) {
    if (make_compare_uri(sn) == -2) return 1;
    const http_url_fields& u = sn->url;
    http_server_entry e;
    e.name = u.host;
    e.port = htons(static_cast<uint16_t>(atoi(u.port.c_str())));
    std::string uri = sn->uri;
    size_t slash = uri.find('/', 1);
    e.path = slash == std::string::npos ? "/" : uri.substr(slash);
    e.state = HTTP_RESOLVE_DONE;
    e.addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, u.host.c_str(), &e.addr.sin_addr) != 1) return http_no_destination(sn);
    e.addr.sin_port = e.port;
    // The bench's entries are freed when the next request on the
    // connection comes, unless a pipelined predecessor still uses one.
    if (!sn->prev) {
        http_entry_free(sn->prev_request_server_addr);
        sn->prev_request_server_addr = nullptr;
    }
    sn->server_entry = http_entry_copy(e);
    return ahttpd_stages().forward(sn);
}

void stop_slice(void* env) { T_event_do_exit(static_cast<T_env*>(env)); }

void serve(int* port_out, std::atomic<bool>* ready) {
    T_env* env = qxd_env_init();
    ahttpd_set_env(env);
    ahttpd_register_forwarding();
    ahttpd_set_continue(route);
    http_conf.buffer_size = g_want_buffer;
    g_have_buffer = http_conf.buffer_size;
    int lsock = ahttpd_listen(htonl(INADDR_LOOPBACK), 0, port_out);
    *ready = true;
    while (!g_stop) {
        T_event_do_timeout(env, 50, stop_slice, env);
        T_event_do_mainloop(env);
        // Records hold buffers of the size they were made with.
        if (g_want_buffer != g_have_buffer && http_count.sessions_allocated == 0) {
            http_conf.buffer_size = g_want_buffer;
            g_have_buffer = http_conf.buffer_size;
        }
    }
    ahttpd_stop_listen(lsock);
}

void use_buffer(int size) {
    g_want_buffer = size;
    while (g_have_buffer != size) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// ---- Peers ------------------------------------------------------------------------

bool start_squid() {
    std::string bin = ahttpd_peer::find_bin({"/usr/sbin/squid"});
    if (bin.empty()) {
        g_squid_skip = "squid is not installed";
        return false;
    }
    std::string d = g_dir + "/squid";
    std::filesystem::create_directories(d);
    g_squid_port = ahttpd_peer::free_port("127.0.0.1");
    std::ofstream(d + "/squid.conf") << "http_port 127.0.0.1:" << g_squid_port
                                     << "\nacl local src 127.0.0.0/8\nhttp_access allow local\nhttp_access deny all\n"
                                        "cache deny all\ncache_mem 8 MB\naccess_log none\ncache_log /dev/null\n"
                                        "pid_filename none\nshutdown_lifetime 0 seconds\nworkers 1\n"
                                        "via off\nforwarded_for delete\n"
                                     << (getuid() == 0 ? "cache_effective_user proxy\n" : "");
    if (!g_squid.spawn({bin, "-N", "-f", d + "/squid.conf"}) ||
        !ahttpd_peer::wait_port(g_squid, "127.0.0.1", g_squid_port)) {
        g_squid_skip = "squid did not start with a private configuration";
        g_squid.stop();
        return false;
    }
    return true;
}

bool setup() {
    g_dir = std::filesystem::temp_directory_path() / ("http_proxy_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(g_dir);
    g_origin.servers.resize(1);
    g_origin.servers[0].addr = "127.0.0.2";
    if (!g_origin.start(g_dir + "/origin")) return false;
    {
        std::ofstream(g_origin.www() + "/1k.bin") << std::string(1024, 'k');
        std::ofstream(g_origin.www() + "/10m.bin") << std::string(10u << 20, 'm');
    }
    const std::string origin = "127.0.0.2:" + std::to_string(g_origin.servers[0].port);
    g_reverse.http_conf = " upstream origin { server " + origin + "; keepalive 32; }\n access_log off;";
    g_reverse.servers.resize(1);
    g_reverse.servers[0].addr = "127.0.0.1";
    g_reverse.servers[0].conf =
        "  location / { proxy_pass http://origin; proxy_http_version 1.1; proxy_set_header Connection \"\"; "
        "proxy_buffering on; }";
    if (!g_reverse.start(g_dir + "/reverse")) return false;
    start_squid();
    std::atomic<bool> ready{false};
    g_loop = std::thread(serve, &g_ours_port, &ready);
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
}

void teardown() {
    g_stop = true;
    if (g_loop.joinable()) g_loop.join();
    g_squid.stop();
    g_reverse.stop();
    g_origin.stop();
    std::filesystem::remove_all(g_dir);
}

std::string run_out(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

// wrk against proxy_port (0: the reverse proxy, which takes origin-form
// requests); requests per second.
double wrk(uint16_t proxy_port, const std::string& path) {
    const std::string origin = "http://127.0.0.2:" + std::to_string(g_origin.servers[0].port);
    std::string script = g_dir + "/req.lua";
    std::string target;
    if (proxy_port) {
        std::ofstream(script) << "wrk.method = \"GET\"\nwrk.path = \"" << origin << path
                              << "\"\nwrk.headers[\"Connection\"] = \"Keep-alive\"\n";
        target = "http://127.0.0.1:" + std::to_string(proxy_port) + "/";
    } else {
        std::ofstream(script) << "wrk.headers[\"Connection\"] = \"Keep-alive\"\n";
        target = "http://127.0.0.1:" + std::to_string(g_reverse.servers[0].port) + path;
    }
    std::string out = run_out("wrk -t2 -c" + std::to_string(kConnections) + " -d" + kSeconds + "s -s " + script + " " +
                              target + " 2>&1");
    size_t at = out.find("Requests/sec:");
    if (at == std::string::npos || out.find("Non-2xx") != std::string::npos) {
        fprintf(stderr, "wrk: %s\n", out.c_str());
        return 0;
    }
    return atof(out.c_str() + at + 13);
}

void record(benchmark::State& state, const std::string& name, double rps, double body) {
    state.counters["req_per_s"] = rps;
    state.counters["MB_per_s"] = rps * body / 1e6;
    g_figures[name] = rps;
}

enum Peer { kOurs4096, kOursLarge, kNginx, kSquid };

void bench(benchmark::State& state, Peer peer, const char* path, double body, const char* name) {
    for (auto _ : state) {
        if (peer == kSquid && !g_squid_skip.empty()) {
            state.SkipWithError(g_squid_skip.c_str());
            return;
        }
        uint16_t port = 0;
        if (peer == kOurs4096 || peer == kOursLarge) {
            use_buffer(peer == kOurs4096 ? 4096 : 65536);
            port = static_cast<uint16_t>(g_ours_port);
        } else if (peer == kSquid) {
            port = g_squid_port;
        }
        record(state, name, wrk(port, path), body);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!Nginx::available() || ahttpd_peer::find_bin({"/usr/bin/wrk"}).empty()) {
        fprintf(stderr, "http_proxy_bench: nginx and wrk are needed\n");
        return 0;
    }
    if (!setup()) {
        fprintf(stderr, "http_proxy_bench: nginx did not start\n");
        teardown();
        return 1;
    }
    struct Row {
        const char* name;
        Peer peer;
        const char* path;
        double body;
    };
    const Row rows[] = {
        {"1k/ahttpd_buf4096", kOurs4096, "/1k.bin", 1024},       {"1k/ahttpd_buf65536", kOursLarge, "/1k.bin", 1024},
        {"1k/nginx_reverse", kNginx, "/1k.bin", 1024},           {"1k/squid", kSquid, "/1k.bin", 1024},
        {"10m/ahttpd_buf4096", kOurs4096, "/10m.bin", 10 << 20}, {"10m/ahttpd_buf65536", kOursLarge, "/10m.bin", 10 << 20},
        {"10m/nginx_reverse", kNginx, "/10m.bin", 10 << 20},     {"10m/squid", kSquid, "/10m.bin", 10 << 20},
    };
    for (const Row& r : rows)
        benchmark::RegisterBenchmark(r.name, bench, r.peer, r.path, r.body, r.name)->Iterations(1)->Unit(
            benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    g_uptime = run_out("uptime");
    for (const char* size : {"1k", "10m"}) {
        double n = g_figures[std::string(size) + "/nginx_reverse"];
        for (const char* b : {"ahttpd_buf4096", "ahttpd_buf65536"}) {
            double o = g_figures[std::string(size) + "/" + b];
            if (n > 0) printf("%s %s / nginx_reverse = %.2f\n", size, b, o / n);
        }
    }
    printf("load: %s", g_uptime.c_str());
    benchmark::Shutdown();
    teardown();
    return 0;
}

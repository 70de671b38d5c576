// MB/s of one 200 MB file fetched by curl from one private vsftpd on
// loopback: through our HTTP server's FTP gateway (on its event loop in a
// thread of this program), next to squid's FTP gateway on the same server.
// Until the server's own reply relay lands, ours runs with the test
// stand-in relay, which writes each buffer to the client before reading on.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "lib/qxu/qxevent.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/ahttpd_f2ht.h"
#include "qxauth/ahttpd/ahttpd_forward.h"
#include "tests/qxauth/ahttpd/f2ht_stand_in.h"
#include "tests/qxauth/ahttpd/ftp_peer.h"

namespace {

constexpr size_t kFileSize = 200u << 20;

struct Rig {
    std::string dir;
    ftp_peer::Vsftpd ftp;
    ftp_peer::Child squid;
    int squid_port = 0;
    std::string squid_skip;  // why squid is not measured
    T_env* env = nullptr;
    int proxy_port = 0;
    std::thread loop;

    Rig() {
        char tmpl[] = "/tmp/ftp_gateway_bench.XXXXXX";
        if (!mkdtemp(tmpl)) fail("no temporary folder");
        dir = tmpl;
        chmod(dir.c_str(), 0755);
        if (!ftp_peer::Vsftpd::installed()) fail("vsftpd is not installed (Debian package vsftpd)");
        if (!ftp.start(dir)) fail("vsftpd did not start");
        std::string data(kFileSize, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));
        ftp_peer::write_file(ftp.root() + "/big.bin", data);
        ftp.seal();
        start_squid();
        start_server();
    }
    ~Rig() {
        if (env) T_event_do_exit(env);
        if (loop.joinable()) loop.join();
        squid.stop();
        std::string rm = "rm -rf " + dir;
        if (system(rm.c_str()) != 0) std::fprintf(stderr, "ftp_gateway_bench: could not remove %s\n", dir.c_str());
    }

    [[noreturn]] static void fail(const std::string& why) {
        std::fprintf(stderr, "ftp_gateway_bench: %s\n", why.c_str());
        std::exit(1);
    }

    void start_squid() {
        if (access("/usr/sbin/squid", X_OK) != 0) {
            squid_skip = "squid is not installed (Debian package squid)";
            return;
        }
        std::string sd = dir + "/squid";
        mkdir(sd.c_str(), 0777);
        chmod(sd.c_str(), 0777);
        squid_port = ftp_peer::free_port();
        ftp_peer::write_file(sd + "/squid.conf",
                             "http_port 127.0.0.1:" + std::to_string(squid_port) +
                                 "\nhttp_access allow all\ncache deny all\ncache_mem 8 MB\naccess_log none\n"
                                 "cache_log " + sd + "/cache.log\npid_filename " + sd + "/squid.pid\n"
                                 "coredump_dir " + sd + "\npinger_enable off\nshutdown_lifetime 0 seconds\n"
                                 "ftp_passive on\nftp_epsv off\n");
        if (!squid.spawn({"/usr/sbin/squid", "-N", "-f", sd + "/squid.conf"}, sd + "/out") ||
            !ftp_peer::wait_accepting(squid_port))
            squid_skip = "squid did not start (see " + sd + "/cache.log)";
    }

    void start_server() {
        env = qxd_env_init();
        ahttpd_set_env(env);
        ahttpd_register_ftp_gateway();
        ahttpd_register_forwarding();
        ahttpd_set_continue(f2ht_stand_in::ftp_continue);
        int lsock = ahttpd_listen(htonl(INADDR_LOOPBACK), 0, &proxy_port);
        if (lsock < 0) fail("the HTTP server cannot listen");
        loop = std::thread([this] { T_event_do_mainloop(env); });
    }

    // Bytes curl fetched through the proxy, -1 on failure.
    long long fetch(int proxy) const {
        std::string cmd = "curl -sS --max-time 120 -x http://127.0.0.1:" + std::to_string(proxy) +
                          " -o /dev/null -w '%{size_download}' ftp://127.0.0.1:" + std::to_string(ftp.port()) +
                          "/big.bin";
        FILE* f = popen(cmd.c_str(), "r");
        if (!f) return -1;
        char buf[64] = {0};
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        buf[n] = 0;
        return pclose(f) == 0 ? atoll(buf) : -1;
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

void run(benchmark::State& state, int proxy) {
    long long total = 0;
    for (auto _ : state) {
        long long n = rig().fetch(proxy);
        if (n != static_cast<long long>(kFileSize)) {
            state.SkipWithError("the download failed or came short");
            return;
        }
        total += n;
    }
    state.SetBytesProcessed(total);
}

void BM_FtpGateway_Ours(benchmark::State& state) { run(state, rig().proxy_port); }

void BM_FtpGateway_Squid(benchmark::State& state) {
    if (!rig().squid_skip.empty()) {
        state.SkipWithError(rig().squid_skip.c_str());
        return;
    }
    run(state, rig().squid_port);
}

BENCHMARK(BM_FtpGateway_Ours)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_FtpGateway_Squid)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

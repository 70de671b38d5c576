// What the IKE benchmarks against strongSwan share: the clocks of both
// sides, the time on the wire from a capture, and the groups database.
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/qxcrypto/qxkey/qxdhkey.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "tests/qxisakmp/netns_peer.h"

// The mean time from the first to the last packet that filter passes of
// each initiator cookie in a capture: ms, or -1.
inline double wire_ms(const std::string& pcap, const std::string& filter) {
    const std::string out = netns_peer::run("(tshark -r " + pcap + " -Y '" + filter +
                                            "' -T fields -e isakmp.ispi -e frame.time_epoch 2>/dev/null)");
    std::map<std::string, std::pair<double, double>> spans;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string ispi;
        double t = 0;
        if (!(f >> ispi >> t)) continue;
        auto it = spans.find(ispi);
        if (it == spans.end())
            spans[ispi] = {t, t};
        else
            it->second.second = t;
    }
    double sum = 0;
    int n = 0;
    for (const auto& [ispi, span] : spans)
        if (span.second > span.first) {
            sum += span.second - span.first;
            ++n;
        }
    return n > 0 ? sum * 1000.0 / n : -1;
}

inline double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// utime + stime of a process (all its threads) in ms.
inline double proc_cpu_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Groups 1 and 2 under the names the key payloads use, as the objects
// database holds them: "mod" and "root" as little-endian hex values.
inline QxSet* ike_group_database() {
    QxSet* db = qxset_new("objects");
    QxSet_ref(db);
    QxSet* list = qxset_new("");
    auto le_value = [](const BIGNUM* n) {
        std::vector<uint8_t> b(static_cast<size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, b.data());
        std::vector<uint8_t> le(b.rbegin(), b.rend());
        QxSet* v = qxset_new("");
        qxobj_set_hex(v, "value", le.data(), static_cast<int>(le.size()));
        return v;
    };
    BIGNUM* two = BN_new();
    BN_set_word(two, 2);
    const std::pair<const char*, BIGNUM*> groups[] = {{"isakmp", BN_get_rfc2409_prime_768(nullptr)},
                                                      {"isakmp1024", BN_get_rfc2409_prime_1024(nullptr)}};
    for (const auto& [name, p] : groups) {
        QxSet* g = qxset_new(name);
        qxobj_set_member(g, "mod", le_value(p));
        qxobj_set_member(g, "root", le_value(two));
        qxobj_set_member(list, name, g);
        BN_free(p);
    }
    BN_free(two);
    qxobj_set_member(db, "dhparams_list", list);
    return db;
}

// The responder's connections "ours" and "theirs" and strongSwan's
// initiator "home", all with pre-shared keys. With quick set, each carries
// an ESP child on the responder's address, and the responder logs at IKE
// level 1.
inline std::string ike_child(bool quick, const std::string& ts_name, const std::string& ts) {
    if (!quick) return "";
    return "    children {\n      net {\n        " + ts_name + " = " + ts + "/32\n        esp_proposals = 3des-sha1\n"
           "      }\n    }\n";
}

inline std::string ike_gw_conf(const netns_peer::Charon& p, bool quick) {
    std::string c = "connections {\n";
    const struct {
        const char *name, *id;
        std::string addr;
    } peers[] = {{"ours", "alice@test", p.client(0).addr}, {"theirs", "bob@test", p.client(1).addr}};
    for (const auto& x : peers)
        c += std::string("  ") + x.name + " {\n    version = 1\n    proposals = 3des-sha1-modp1024\n    local_addrs = " +
             p.gw().addr + "\n    remote_addrs = " + x.addr + "\n    local {\n      auth = psk\n      id = gw.test\n    }\n" +
             "    remote {\n      auth = psk\n      id = " + x.id + "\n    }\n" + ike_child(quick, "local_ts", p.gw().addr) +
             "  }\n";
    c += "}\nsecrets {\n  ike-a {\n    id-1 = alice@test\n    id-2 = gw.test\n    secret = \"secret-one\"\n  }\n"
         "  ike-b {\n    id-1 = bob@test\n    id-2 = gw.test\n    secret = \"secret-one\"\n  }\n}\n";
    return c;
}

inline std::string ike_initiator_conf(const netns_peer::Charon& p, bool quick) {
    return "connections {\n  home {\n    version = 1\n    proposals = 3des-sha1-modp1024\n    local_addrs = " +
           p.client(1).addr + "\n    remote_addrs = " + p.gw().addr +
           "\n    local {\n      auth = psk\n      id = bob@test\n    }\n    remote {\n      auth = psk\n      id = gw.test\n"
           "    }\n" + ike_child(quick, "remote_ts", p.gw().addr) + "  }\n}\nsecrets {\n  ike-b {\n    id-1 = bob@test\n"
           "    id-2 = gw.test\n    secret = \"secret-one\"\n  }\n}\n";
}

// The namespaces, both charons and the groups database, made once for the
// run; error says why the benchmarks cannot run. after_start adds what one
// benchmark needs beyond that (a failure text, or "").
struct IkeRig {
    std::unique_ptr<netns_peer::Charon> peer;
    QxSet* groups = nullptr;
    std::string error;

    IkeRig(bool quick, std::string (*after_start)()) {
        error = netns_peer::unavailable();
        if (!error.empty()) return;
        peer = std::make_unique<netns_peer::Charon>(1);
        if (!peer->start("gw", "", quick ? 1 : 4) || !peer->start("init", peer->client(1).name, 1) ||
            !peer->load(ike_gw_conf(*peer, quick), "gw") || !peer->load(ike_initiator_conf(*peer, quick), "init")) {
            error = "charon did not start";
            return;
        }
        groups = ike_group_database();
        dhgroup_set_database(groups);
        if (after_start) error = after_start();
    }
};

// Ends both initiators' tunnels at the responder.
inline void ike_terminate_all(netns_peer::Charon& p) {
    p.swanctl("--terminate --ike ours --timeout 2", "gw");
    p.swanctl("--terminate --ike theirs --timeout 2", "gw");
}

// strongSwan's own initiator (the charon named "init") for the benchmark's
// iterations: reset ends the last tunnel outside the timing, initiate is
// the swanctl command, accepted judges its output. Counters: wire_ms (from
// a capture, with filter), wall_ms, swanctl_ms (swanctl's own start),
// wall_net_ms and cpu_ms (the initiating charon, from /proc).
inline void strongswan_initiator(benchmark::State& state, netns_peer::Charon& p, void (*reset)(netns_peer::Charon&),
                                 const std::string& initiate, bool (*accepted)(const std::string&),
                                 const std::string& filter) {
    double tool = 0;
    for (int i = 0; i < 10; ++i) {
        const double t0 = now_ms();
        p.swanctl("--stats", "init");
        tool += now_ms() - t0;
    }
    tool /= 10;
    const pid_t pid = p.pid("init");
    const std::string pcap = p.dir() + "/theirs.pcapng";
    auto cap = std::make_unique<netns_peer::Capture>(p.client(1), pcap);
    double wall = 0, cpu = 0;
    int64_t tunnels = 0;
    for (auto _ : state) {
        state.PauseTiming();
        p.swanctl("--terminate --ike home --timeout 2", "init");
        reset(p);
        state.ResumeTiming();
        const double w0 = now_ms(), c0 = proc_cpu_ms(pid);
        const std::string out = p.swanctl(initiate, "init");
        wall += now_ms() - w0;
        cpu += proc_cpu_ms(pid) - c0;
        if (!accepted(out)) {
            state.SkipWithError(("swanctl --initiate failed: " + out).c_str());
            break;
        }
        ++tunnels;
    }
    cap.reset();
    if (tunnels > 0) {
        state.counters["wire_ms"] = wire_ms(pcap, filter);
        state.counters["wall_ms"] = wall / static_cast<double>(tunnels);
        state.counters["swanctl_ms"] = tool;
        state.counters["wall_net_ms"] = wall / static_cast<double>(tunnels) - tool;
        state.counters["cpu_ms"] = cpu / static_cast<double>(tunnels);
    }
}

// QXZ key exchanges end to end on loopback: the driver's trap for a held
// packet, the key request, a gateway endpoint that answers it with a
// session key under the DH key it shares with this host, the answer checked
// and its key installed, the packet released. Beside it in the same program
// the bare RDP round trip it rides on (the floor), and a first exchange with
// a gateway whose shared key is not yet known beside OpenSSL's
// EVP_PKEY_derive on the same DH group.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/rdp_trip.h"
#include "lib/qxcrypto/qxkey/qxdhkey.h"
#include "lib/qxcrypto/qxkey/qxobjkey.h"
#include "lib/qxcrypto/qxkey/qxscheme.h"
#include "lib/qxcrypto/qxmd/qxmdtab.h"
#include "lib/qxcrypto/schemes/qxcrypt_domain.h"
#include "lib/qxcrypto/schemes/qxcrypt_invoke.h"
#include "lib/qxcrypto/schemes/qxz.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxobj/qxrules.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxkbuf.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxsym.h"
#include "platform/driver/qxdriver.h"
#include "platform/registry/registry.h"
#include "qxauth/qxadb.h"
#include "qxd/rdp.h"
#include "qxlog/qxlog_fmt.h"
#include "tests/lib/qxcrypto/qxkey/dh_fixture.h"

namespace {

// The log formats of an installation, so that each exchange's record is
// packed and sent as it is there.
const char* kLogFormats =
    "%%format: crypt 10\n"
    "src ipaddr\ndst ipaddr\nproto proto\nrule rule\n\"scheme:\" string\nuser string\n"
    "srckeyid string\ndstkeyid string\n\"SPI:\" string\n\"methods:\" string\nservice port\n"
    "s_port port\nrpc_prog uint\nicmp-type uint\nicmp-code uint\n\"decryption failure:\" string\n"
    "\"encryption failure:\" string\n\"success reason:\" string\nxlatesrc ipaddr\nxlatedst ipaddr\n"
    "xlatesport port\nxlatedport port\n"
    "%%format: keyinst 11\n"
    "rule rule\nsrckeyid string\n\"key update for\" string\n\"signed by\" string\n";

QxSet* netobj(const char* name) { return qxobj_find_by_name(qxobj_db_class("netobj"), name); }

// The gateway's side: the session key (DES and an MD5 key, with its tag)
// under the key it shares with this host, for the entries offered.
struct Gateway {
    QxSet* key = nullptr;       // private part included
    QxSet* host_key = nullptr;  // this host's public key
    std::unique_ptr<RdpEndpoint> ep;

    static int on_request(int code, const RdpAddr* addr, QxSet* req, const uint8_t* data, int length,
                          void* context) {
        auto* g = static_cast<Gateway*>(context);
        if (code != RDP_REPLY || !req) return RDP_CLOSED;
        QxSet** src = qxobj_get_members(qxobj_find_or_add(req, "src", 0), nullptr);
        QxSet** dst = qxobj_get_members(qxobj_find_or_add(req, "dst", 0), nullptr);
        uint8_t challenge[6] = {};
        const int cipher = qxcrypto_scheme_by_name("DES");
        std::vector<uint8_t> e(static_cast<size_t>(qxcrypto_scheme_keylen(cipher) + qxmd_length(1)));
        for (size_t i = 0; i < e.size(); ++i) e[i] = static_cast<uint8_t>(0x41 + i);
        const uint8_t* tag = qxmd_md_digest(e.data(), e.size(), 0);
        e.insert(e.end(), tag, tag + 4);
        int km = qxcrypto_scheme_by_name("QXZ1");
        QxSharedKeyRef shared = get_shared_key(g->key, g->host_key, "qx", &km);
        if (src && src[0] && dst && dst[0] && shared && shared->session() &&
            qxobj_get_hex(req, "challenge", challenge, 6) == 6) {
            qxcrypto_encrypt_with_key(shared->session(), 0, challenge, 6, e.data(), static_cast<int>(e.size()));
            QxSet* answer = qxset_new("gateway1");
            qxobj_set_member(answer, "src", qxset_new(qxset_name(src[0])));
            qxobj_set_member(answer, "dst", qxset_new(qxset_name(dst[0])));
            qxobj_set_str(answer, "cypher-method", "DES");
            qxobj_set_str(answer, "key-method", "QXZ1");
            qxobj_set_str(answer, "md-method", "MD5");
            qxobj_set_hex(answer, "ekey", e.data(), static_cast<int>(e.size()));
            g->ep->reply(addr, answer, data, length, nullptr, nullptr);
            qxset_free(answer);
        }
        std::free(src);
        std::free(dst);
        return 0;
    }
};

// An installation of its own: this host inside 10.1.0.0/16, the gateway
// "gw" serving 127.0.0.0/8, a QXZ rule whose peer gateway is Any, DH keys
// of the 1024-bit group on both sides.
class World {
  public:
    World() {
        dir_ = std::filesystem::temp_directory_path() / ("qxz_bench_" + std::to_string(getpid()));
        for (const char* d : {"state", "database", "conf", "lib"}) std::filesystem::create_directories(dir_ + "/" + d);
        qx_registry_set_dir((dir_ + "/state").c_str());
        setenv("QXDIR", dir_.c_str(), 1);
        std::ofstream(dir_ + "/lib/setup.C") << "(setup)\n";
        std::ofstream(dir_ + "/state/local.lg") << kLogFormats;
        log_formats_reset();
        std::ofstream(dir_ + "/conf/objects.C")
            << "(objects\n  :netobj (netobj\n"
               "    : (inside :type (network) :ipaddr (10.1.0.0) :netmask (255.255.0.0))\n"
               "    : (remote :type (network) :ipaddr (127.0.0.0) :netmask (255.0.0.0))\n"
               "    : (gw :type (gateway) :ipaddr (127.0.0.2) :firewall (installed) "
               ":encdomain ( :type (refobj) :refname (\"#_remote\")))\n"
               "    : (" << qx_my_hostname() << " :type (host) :firewall (installed) :location (internal))\n"
               "  )\n)\n";
        std::ofstream(dir_ + "/database/rules.C")
            << "(rules.C\n  :rules (rules\n    : (rule-1 :install ( : (All)) :action ( : (Encrypt :type (Encrypt) "
               ":gateway (Any)))))\n)\n";
        driver_ = qxdrv_load(QX_KERNEL_DEVICE);
        ok_ = driver_ && qx_kernel_open() == 0 && qxa_db_init(0) == 0;
        QxSet* rec = qxset_new("LocalHost_hash");
        qxobj_set_member(rec, "encdomain", qxset_read_text("(encdomain :type (group) : (inside :type (network) "
                                                           ":ipaddr (10.1.0.0) :netmask (255.255.0.0)))"));
        ok_ = ok_ && qxa_keyh_update(rec) == 0 && objfile_load_databases(nullptr) == 0;
        qxset_free(rec);
        objfile_netobj_props(0);
        rules_cache_reset();
        qxcrypt_local_encdomain_reset();
        groups_ = std::make_unique<GroupDatabase>();
        gw_.key = dh_key_object("dhgen_b.pem", "gen1024");
        gw_.host_key = dh_key_object("dhgen_a.pem", "gen1024", false);
        QxSet* mine = dh_key_object("dhgen_a.pem", "gen1024");
        QxSet* theirs = dh_key_object("dhgen_b.pem", "gen1024", false);
        for (QxSet* k : {gw_.key, gw_.host_key, mine, theirs}) qxobj_set_str(k, "date", "1700000000");
        ok_ = ok_ && objkey_store_dh_key(netobj(qx_my_hostname()), mine, "qx") == 0 &&
              objkey_store_dh_key(netobj("gw"), theirs, "qx") == 0;
        qxset_free(mine);
        qxset_free(theirs);
        qxz_register();
        gw_.ep = std::make_unique<RdpEndpoint>(rdp_endpoint().env());
        ok_ = ok_ && gw_.ep->start() == 0 && rdp_start() == 0;
        gw_.ep->set_request_handler(Gateway::on_request, &gw_);
        rdp_set_peer_port(gw_.ep->port());
    }
    ~World() {
        gw_.ep.reset();
        rdp_close();
        qxset_free(gw_.key);
        qxset_free(gw_.host_key);
        groups_.reset();
        rules_cache_reset();
        objfile_free_databases();
        qxa_db_close();
        log_formats_reset();
        qx_registry_set_dir(nullptr);
        std::filesystem::remove_all(dir_);
    }
    bool ok() const { return ok_; }

    // One exchange: 1 when the held packet was let through with its key
    // installed (the entry and its buffer are then taken away again).
    int exchange(uint32_t sport) {
        const uint32_t src = 0x0a010001, dst = 0x7f000001;
        const uint32_t id = driver_->hold_packet(QxDrvTuple{src, sport, dst, 80, 6});
        const uint32_t w[19] = {src, sport, dst, 80, 6, 1, id, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        qx_encrypt_invoke(w, 19, nullptr, 0);
        gw_.ep->receive();         // the key request, answered
        rdp_endpoint().receive();  // the answer: key installed, packet released, acknowledged
        gw_.ep->receive();         // the acknowledgement closes the answer
        const uint32_t key[5] = {src, sport, dst, 80, 6};
        std::vector<uint32_t> value;
        const int passed = driver_->packet_state(id) == QxDrvPacket::passed ? 1 : 0;
        int count = 0;
        if (qx_dtab_get("connections", key, 5, &value, &count) >= 0 && !value.empty())
            qx_kbuf_free(value[0], __FILE__, __LINE__);
        qx_dtab_del("connections", key, 5);
        return passed;
    }
    void reset_driver() { driver_->reset(); }

  private:
    std::string dir_;
    std::shared_ptr<QxDriver> driver_;
    std::unique_ptr<GroupDatabase> groups_;
    Gateway gw_;
    bool ok_ = false;
};

constexpr int kExchanges = 2000;

void run_exchanges(benchmark::State& state, bool first) {
    World world;
    if (!world.ok()) {
        state.SkipWithError("no installation");
        return;
    }
    int passed = 0;
    uint32_t sport = 1024;
    for (auto _ : state) {
        // A gateway met for the first time: no shared key to reuse.
        if (first) shared_key_cache_free();
        passed += world.exchange(sport++);
        if (sport % 500 == 0) {
            state.PauseTiming();
            world.reset_driver();
            state.ResumeTiming();
        }
    }
    if (passed != static_cast<int>(state.iterations())) state.SkipWithError("exchanges lost");
    state.SetItemsProcessed(state.iterations());
}

void BM_QxzExchange(benchmark::State& state) { run_exchanges(state, false); }
BENCHMARK(BM_QxzExchange)->Iterations(kExchanges);

void BM_QxzFirstExchange(benchmark::State& state) { run_exchanges(state, true); }
BENCHMARK(BM_QxzFirstExchange)->Iterations(kExchanges / 4);

BENCHMARK(BM_RdpRoundTrip)->Iterations(kExchanges);

// The DH secret of the same two keys of the same group by OpenSSL.
void BM_EvpPkeyDerive(benchmark::State& state) {
    Pkey mine = read_pem_key("dhgen_a.pem"), theirs = read_pem_key("dhgen_b.pem");
    if (!mine || !theirs) {
        state.SkipWithError("no keys");
        return;
    }
    uint8_t secret[512];
    for (auto _ : state) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine.get(), nullptr);
        size_t n = sizeof secret;
        if (!ctx || EVP_PKEY_derive_init(ctx) <= 0 || EVP_PKEY_derive_set_peer(ctx, theirs.get()) <= 0 ||
            EVP_PKEY_derive(ctx, secret, &n) <= 0)
            state.SkipWithError("derive failed");
        EVP_PKEY_CTX_free(ctx);
        benchmark::DoNotOptimize(secret);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvpPkeyDerive)->Iterations(kExchanges / 4);

}  // namespace

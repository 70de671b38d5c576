// The ISAKMP codec building and parsing (payload map and every reader) a
// main-mode packet 1, a quick-mode packet 1 with the 16-transform offer and
// an informational packet, beside a memcpy of the same bytes in the same run.
// The codec checks what a copy does not: the ratio is the price of that.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <vector>

#include "qxisakmp/isakmp_codec.h"
#include "qxisakmp/isakmp_payloadmap.h"
#include "qxisakmp/isakmp_sa.h"

namespace {

using Bytes = std::vector<uint8_t>;

IsakmpValue basic(int type, int value) {
    IsakmpValue v{};
    v.basic = 1;
    v.type = htons(static_cast<uint16_t>(type));
    v.value = htons(static_cast<uint16_t>(value));
    return v;
}

IsakmpValue duration(int type, uint32_t value) {
    IsakmpValue v{};
    v.type = htons(static_cast<uint16_t>(type));
    v.value = htons(4);
    const uint32_t be = htonl(value);
    std::memcpy(v.bytes, &be, 4);
    return v;
}

struct Kind {
    int phase, stage, informational;
};

const Kind kMainMode1{PHASE_MAIN, 1, 0}, kQuickMode1{PHASE_QUICK, 1, 0}, kInformational{PHASE_QUICK, 10, 1};

std::unique_ptr<QxIkeNegCxt> new_cxt() {
    auto cxt = std::make_unique<QxIkeNegCxt>();
    cxt->p1 = std::make_unique<IkePhaseContext>();
    cxt->p2 = std::make_unique<IkePhase2State>();
    cxt->p2->range_a = {0x0a000005, 0x0a000005};
    cxt->p2->range_b = {0xc0a80000, 0xc0a8ffff};
    return cxt;
}

// The offers the exchanges send.
struct Offers {
    IsakmpProposalList main_mode{};
    IsakmpProposalList quick_mode{};
    Offers() {
        main_mode.count = 1;
        IsakmpProtoProposal& s = main_mode.proposals[0].slot[SLOT_ISAKMP];
        s.trans_count = 2;
        for (int t = 0; t < 2; ++t) {
            IsakmpTransform& x = s.transforms[t];
            x.id = 1;
            x.attrs[0] = basic(1, t ? 1 : 5);
            x.attrs[1] = basic(2, t ? 1 : 2);
            x.attrs[2] = basic(3, 1);
            x.attrs[3] = basic(4, 2);
            x.attrs[4] = basic(11, 1);
            x.attrs[5] = duration(12, 28800);
            x.attr_count = 6;
        }
        quick_mode.count = 1;
        IsakmpProtoProposal& esp = quick_mode.proposals[0].slot[SLOT_ESP];
        esp.init_spi = htonl(0x1000a001);
        esp.trans_count = 16;
        for (int t = 0; t < 16; ++t) {
            IsakmpTransform& x = esp.transforms[t];
            x.id = t % 2 ? 2 : 3;
            x.attrs[0] = basic(1, 1);
            x.attrs[1] = duration(2, 3600);
            x.attrs[2] = basic(4, 1);
            x.attrs[3] = basic(5, 1 + t % 2);
            x.attr_count = 4;
        }
    }
};

const Offers& offers() {
    static const Offers o;
    return o;
}

const uint8_t kCookies[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

int build(const Kind& k, QxIkeNegCxt* cxt, uint8_t* buf) {
    int pos = 0;
    if (k.phase == PHASE_MAIN) {
        cxt->p1->stage = 1;
        pos = IsakmpHeaderCreate(cxt, buf, 1, kCookies, PA_SA, 0, 0);
        pos += createSAPayload(buf + pos, 1, cxt, offers().main_mode, 1, PA_VENDORID);
        pos += createVendorIDPayload(buf + pos, 0);
    } else if (!k.informational) {
        cxt->p2->stage = 1;
        IsakmpBlob nonce;
        pos = IsakmpHeaderCreate(cxt, buf, 2, kCookies, PA_HASH, 0, 0);
        pos += createHashPayload(buf + pos, 20, PA_SA);
        pos += createSAPayload(buf + pos, 2, cxt, offers().quick_mode, 1, PA_NONCE);
        pos += createNoncePayload(buf + pos, &nonce, PA_ID);
        pos += createIDPayload(buf + pos, 2, cxt, 1, 1, PA_ID);
        pos += createIDPayload(buf + pos, 2, cxt, 1, 0, 0);
    } else {
        cxt->p2->stage = 10;
        const uint32_t spi = 0x1000a001;
        pos = IsakmpHeaderCreate(cxt, buf, 2, kCookies, PA_HASH, 1, 0);
        pos += createHashPayload(buf + pos, 20, PA_NOTIFY);
        pos += createNotifyPayload(cxt, buf + pos, 2, 24, 0, PA_DELETE, 1);
        pos += createDeletePayload(buf + pos, PROTO_ESP, 0, 1, &spi);
    }
    hdrSetLength(buf, static_cast<uint32_t>(pos));
    return pos;
}

// The receiver's side: the payload check, then every payload read.
int parse(const Kind& k, QxIkeNegCxt* cxt, const uint8_t* packet, uint32_t length, IsakmpProposalList* list) {
    cxt->p1->stage = cxt->p2->stage = k.stage;
    cxt->p1->packet_len = cxt->p2->packet_len = length;
    int notify = 0;
    if (identifyPayloads(packet, k.phase, cxt, k.informational, &notify) != 0) return -1;
    if (processMiscPayloads(packet, k.phase, cxt, &notify) != 0) return -1;
    const PayloadMap& map = k.phase == PHASE_MAIN ? cxt->p1->map : cxt->p2->map;
    int total = 0;
    for (uint32_t r = 0; r < map.row_count; ++r)
        for (uint32_t i = 0; i < map.rows[r].occurrences; ++i) {
            const uint8_t* p = packet + map.rows[r].offsets[i];
            const uint32_t n = map.rows[r].lengths[i];
            uint8_t hash[20];
            IsakmpBlob blob;
            int rc = 0;
            switch (map.rows[r].type) {
            case PA_SA: rc = processSAPayload(p, static_cast<int>(n), k.phase, cxt, list, 0, 0, &notify); break;
            case PA_HASH: rc = processHashPayload(p, n, k.phase, cxt, hash, &notify); break;
            case PA_NONCE: rc = processNoncePayload(p, n, k.phase, cxt, &blob, &notify); break;
            case PA_ID: rc = processIDPayload(p, n, k.phase, cxt, 0, i == 0, &notify); break;
            case PA_DELETE: {
                int kind, count, size;
                std::vector<std::vector<uint8_t>> spis;
                rc = processDeletePayload(p, n, k.phase, cxt, &kind, &count, &size, &spis);
                break;
            }
            default: rc = static_cast<int>(n); break;  // read by processMiscPayloads
            }
            if (rc < 0) return -1;
            total += rc;
        }
    return total;
}

void BM_Build(benchmark::State& state, Kind k) {
    auto cxt = new_cxt();
    uint8_t buf[4096];
    int n = 0;
    for (auto _ : state) {
        n = build(k, cxt.get(), buf);
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * n);
}

void BM_Parse(benchmark::State& state, Kind k) {
    auto cxt = new_cxt();
    uint8_t buf[4096];
    const int n = build(k, cxt.get(), buf);
    auto list = std::make_unique<IsakmpProposalList>();
    for (auto _ : state) {
        const int rc = parse(k, cxt.get(), buf, static_cast<uint32_t>(n), list.get());
        if (rc < 0) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(rc);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * n);
}

// The floor: the packet's bytes copied once.
void BM_Memcpy(benchmark::State& state, Kind k) {
    auto cxt = new_cxt();
    uint8_t buf[4096], out[4096];
    const int n = build(k, cxt.get(), buf);
    for (auto _ : state) {
        std::memcpy(out, buf, static_cast<size_t>(n));
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Build, main_mode_1, kMainMode1);
BENCHMARK_CAPTURE(BM_Parse, main_mode_1, kMainMode1);
BENCHMARK_CAPTURE(BM_Memcpy, main_mode_1, kMainMode1);
BENCHMARK_CAPTURE(BM_Build, quick_mode_1_16_transforms, kQuickMode1);
BENCHMARK_CAPTURE(BM_Parse, quick_mode_1_16_transforms, kQuickMode1);
BENCHMARK_CAPTURE(BM_Memcpy, quick_mode_1_16_transforms, kQuickMode1);
BENCHMARK_CAPTURE(BM_Build, informational, kInformational);
BENCHMARK_CAPTURE(BM_Parse, informational, kInformational);
BENCHMARK_CAPTURE(BM_Memcpy, informational, kInformational);

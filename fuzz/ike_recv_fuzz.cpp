// Datagrams from a peer through the daemon's read path: the pool, dispatch
// by exchange type, the negotiation lists and the action on the engine's
// code. The payload is a run of datagrams, each behind a 2-byte length
// (big-endian). Option byte: bits 0-4 the code a stand-in engine answers
// with (22 and up: one it does not know), bit 5 the engine also writes an
// output packet (the datagram it was given), bits 6-7 pick one of four
// peer addresses for the whole input.
#include <arpa/inet.h>

#include <cstring>

#include "fuzz/fuzz_input.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxevent.h"
#include "platform/driver/qxdriver.h"
#include "qxisakmp/isakmp_assoc.h"
#include "qxisakmp/isakmp_io.h"
#include "qxisakmp/isakmpd.h"

namespace {

uint8_t g_options = 0;
double g_clock = 1.9e12;

int engine_run(IkeEngineRun* r) {
    if (!r->neg->cxt) {
        r->neg->cxt = new QxIkeNegCxt;
        r->neg->cxt->p1 = std::make_unique<IkePhaseContext>();
    }
    if ((g_options & 0x20) && r->in && r->in_len <= r->out_room) {
        std::memcpy(r->out, r->in, r->in_len);
        r->out_len = r->in_len;
    }
    return g_options & 0x1f;
}

void setup() {
    static bool done = false;
    if (done) return;
    done = true;
    qxdrv_load(QX_KERNEL_DEVICE);
    qx_kernel_open();
    T_event_set_clock(T_event_default_env(), [](void*) { return g_clock; }, nullptr);
    IkeEngine e;
    e.run = engine_run;
    qxisakmpd_set_engine(e);
    // Replies to the client engine are only counted.
    qxike_set_client_receiver([](const IsakmpdMessage*, const uint8_t*, size_t) {});
    AssHTabs_Create();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setup();
    fuzz::Input in = fuzz::split_options(data, size);
    g_options = in.options;
    const uint32_t peer = htonl(0x7f000001 + (in.options >> 6));
    const auto* p = reinterpret_cast<const uint8_t*>(in.payload.data());
    size_t left = in.payload.size();
    while (left >= 2) {
        size_t n = static_cast<size_t>(p[0]) << 8 | p[1];
        p += 2;
        left -= 2;
        if (n > left) n = left;
        qxisakmpd_handle_datagram(p, n, peer, htons(500));
        p += n;
        left -= n;
        // Resends, repeats and deliveries due up to a minute later.
        for (int i = 0; i < 6; ++i) {
            g_clock += 10000;
            T_event_run_timers(T_event_default_env());
        }
    }
    // Nothing carries over to the next input.
    qxisakmpd_shutdown();
    AssHTabs_CleanAll(0);
    T_event_run_timers(T_event_default_env());
    return 0;
}

// The IKE daemon's answers as the engine's receivers take them: header
// fields from the option byte, the body from the payload. Whatever arrives,
// the held packet gets at most one verdict and every live kernel buffer is
// one that a row names.
//
// Option byte: bits 0-3 pick the answer type (129, 130, 133, 134, 135, 136,
// 138, 140, 141, 142, or an unknown one; 11 to 15 pick 129 to 135 again
// with the engine's IKE glue behind the receivers); bit 4 the short form; bits 5-6 the
// result type (0, 1, 2); bit 7 takes the methods descriptor and the header's peer
// from the payload's first 12 bytes. The rest is the body; the held packet's
// id is written where the body's request block names it.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "lib/qxcrypto/schemes/qxipsec.h"
#include "lib/qxcrypto/schemes/qxisakmp_recv.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxevent.h"
#include "platform/driver/qxdriver.h"
#include "qxisakmp/isakmpd.h"
#include "qxuserc/client/qxuserc_isakmp.h"

namespace {

double g_ms = 0;
double clock_ms(void*) { return g_ms; }

size_t block_at(int type, bool short_form, size_t len) {
    if (type == QXISAKMP_ANS_MANUAL) return len == QXISAKMP_MANUAL_BODY ? 1264 : SIZE_MAX;
    if (short_form) return len >= qxrqb::length ? 0 : SIZE_MAX;
    return len >= QXISAKMP_FULL_MIN ? 2528 : SIZE_MAX;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::shared_ptr<QxDriver> driver = [] {
        std::shared_ptr<QxDriver> d = qxdrv_load(QX_KERNEL_DEVICE);
        if (!d || qx_kernel_open() != 0) std::abort();
        T_event_set_clock(T_event_default_env(), clock_ms, nullptr);
        return d;
    }();
    driver->reset();
    static const int kTypes[] = {129, 130, 133, 134, 135, 136, 138, 140, 141, 142, 139};
    fuzz::Input in = fuzz::split_options(data, size);
    std::vector<uint8_t> body(in.payload.begin(), in.payload.end());
    IsakmpdMessage hdr{};
    hdr.type = static_cast<uint8_t>(kTypes[(in.options & 0xf) % 11]);
    QxIsakmpEngineCalls calls;
    if ((in.options & 0xf) >= 11) {
        calls.error = qxuserc_isakmp_error;
        calls.success = qxuserc_isakmp_report_success;
        calls.log = Kestrevane_isakmp_log;
    }
    qxisakmp_set_engine_calls(calls);
    hdr.form = in.options & 0x10 ? 1 : 0;
    hdr.result_byte = static_cast<uint8_t>((in.options >> 5 & 3) % 3);
    hdr.peer = 0x0a020001;
    if (in.options & 0x80 && body.size() >= 12) {
        std::memcpy(hdr.id2, body.data(), 8);
        std::memcpy(&hdr.peer, body.data() + 8, 4);
        body.erase(body.begin(), body.begin() + 12);
    } else {
        const uint32_t desc[2] = {0x01020303, 0};
        std::memcpy(hdr.id2, desc, 8);
    }
    const uint32_t held = driver->hold_packet({0x0a010005, 1025, 0x0a020505, 80, 6});
    const size_t at = block_at(hdr.type, hdr.form == 1, body.size());
    if (at != SIZE_MAX) qxipsec_put_word(body.data(), at + qxrqb::packet_id, held);
    qxisakmp_client_receive(&hdr, body.empty() ? nullptr : body.data(), body.size());
    g_ms += 1000;
    T_event_run_timers(T_event_default_env());
    if (!driver->faults().empty()) std::abort();
    size_t named = 0;
    for (const char* t : {"inbound_SPI", "outbound_SPI", "ISAKMP_ESP_table", "ISAKMP_AH_table", "userc_session",
                          "connections"})
        named += driver->table_rows(t).size();
    if (driver->kbuf_live() != named) std::abort();
    return 0;
}

// A datagram of the session bus as its receiver reads it. A message that
// decodes is encoded again and must give the same bytes.
#include <cstring>

#include "fuzz/fuzz_input.h"
#include "platform/ui/bus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in = fuzz::split_options(data, size);
    const auto* p = reinterpret_cast<const uint8_t*>(in.payload.data());
    QxBusMessage m;
    if (qx_bus_decode(p, in.payload.size(), &m) != 0) return 0;
    uint8_t again[QX_BUS_MAX];
    size_t n = qx_bus_encode(m, again, sizeof again);
    if (n != in.payload.size() || std::memcmp(again, p, n) != 0) __builtin_trap();
    return 0;
}

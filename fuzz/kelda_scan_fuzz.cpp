// dg_scanf over a payload, the format picked by the option byte.
#include "fuzz/fuzz_input.h"
#include "kelda/datagram.h"
#include "kelda/kelda_conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    kelda_dg dg(600, in.payload.data(), static_cast<int>(in.payload.size()));
    uint8_t c;
    uint16_t h;
    int32_t d;
    uint32_t a;
    const char* s;
    const void* b;
    int n;
    int32_t vec[16];
    int cap = 1 + (in.options >> 4);
    kelda_info* info = kelda_info_init();
    switch (in.options & 7) {
    case 0: dg_scanf(&dg, "chpda", &c, &h, &h, &d, &a); break;
    case 1: dg_scanf(&dg, "sss", &s, &s, &s); break;
    case 2: dg_scanf(&dg, "bb", &b, &n, &b, &n); break;
    case 3: dg_scanf(&dg, "DD", &cap, vec, &cap, vec); break;
    case 4: dg_scanf(&dg, "i", info); break;
    case 5: dg_scanf(&dg, "dsi", &d, &s, info); break;
    default:
        dg_scanf(&dg, "d", &d);
        dg_scanf(&dg, "+sb", &s, &b, &n);
        dg_scanf(&dg, "+D", &cap, vec);
    }
    kelda_info_destroy(info);
    return 0;
}

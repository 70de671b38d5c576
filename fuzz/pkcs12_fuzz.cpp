// PKCS#12 files as the certificate import reads them, with the fixed
// password "pw" (the corpus files' own). The iteration limit is lowered so
// that a mutated count cannot make one input run for seconds.
#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "lib/qxcrypto/qxcert/qxpkcs12.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int limit = qxPKCS12_iteration_limit(4096);
    (void)limit;
    const fuzz::Input in = fuzz::split_options(data, size);
    uint8_t* out[4] = {};
    int length[4] = {};
    char error[1024];
    const int rc = qxPKCS12_read(reinterpret_cast<const uint8_t*>(in.payload.data()),
                                 static_cast<int>(in.payload.size()), in.options & 1 ? "" : "pw", &out[0], &length[0],
                                 &out[1], &length[1], &out[2], &length[2], &out[3], &length[3], error, sizeof error);
    if (rc != 0 && rc != -1 && rc != -2 && rc != -3) std::abort();
    // A failure sets nothing; a success sets all but the CA of -2.
    for (int i = 0; i < 4; ++i) {
        const bool expected = rc != -1 && !(rc == -2 && i == 3);
        if ((out[i] != nullptr) != expected || (length[i] > 0) != expected) std::abort();
        std::free(out[i]);
    }
    return 0;
}

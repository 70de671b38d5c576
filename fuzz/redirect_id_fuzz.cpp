// The id of a qxauthredirect path, read back from what a browser sends.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "qxauth/ahttpd/ahttpd_redirect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    const std::string path(in.payload);
    uint32_t id = 7;
    const int r = http_redirect_id(path, &id);
    if (r != 0 && r != 1) std::abort();
    // Ids are never 0 nor past 2^31-1; a refused path leaves none.
    if (r == 1 && (id == 0 || id > 0x7fffffffu)) std::abort();
    if (r == 0 && id != 0) std::abort();
    return 0;
}

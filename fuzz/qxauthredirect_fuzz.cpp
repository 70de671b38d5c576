// The client-authentication redirect segment of a request path.
#include <string>

#include "fuzz/fuzz_input.h"
#include "qxauth/ahttpd/ahttpd_dest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in = fuzz::split_options(data, size);
    std::string path(in.payload);
    std::string error;
    int r = is_qxauthredirect_for_this_qx(path, &error);
    if (r != 0 && r != 1) abort();
    if (r == 1 && !error.empty()) abort();
    return 0;
}

// Basic credentials header values: the Base64 token and the combined
// next-hop form. Option bit 0 encodes the payload first, so that the split
// of names, passwords and at signs is reached, not only the decoder.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "qxauth/ahttpd/ahttpd_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    const std::string payload(in.payload);
    const std::string value = in.options & 1 ? "Basic " + http_base64(payload) : payload;
    http_credentials c;
    const int r = http_parse_credentials(value, &c);
    if (r != 0 && r != 1) std::abort();
    if (r == 0 && (!c.user.empty() || !c.password.empty())) std::abort();
    // Every part comes out of the decoded text, never longer than it.
    if (r == 1 && c.user.size() + c.password.size() + c.nh_user.size() + c.nh_password.size() > value.size())
        std::abort();
    if (r == 1) (void)http_next_hop_credentials(c);
    return 0;
}

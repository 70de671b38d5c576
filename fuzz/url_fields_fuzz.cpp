// The fields of a request URL as the HTTP security server splits them, and
// the full URL made back from them.
#include <string>

#include "fuzz/fuzz_input.h"
#include "qxauth/ahttpd/ahttpd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in = fuzz::split_options(data, size);
    std::string text(in.payload);
    http_sn sn;
    int r = extract_url_fields(text.c_str(), &sn);
    if (r != 0 && r != -1 && r != -3) abort();
    if (r == 0) {
        if (sn.url.host.empty() || sn.url.port.empty()) abort();
        sn.compare_uri = text;
        sn.scheme = in.options & 1 ? "ftp" : "";
        (void)make_full_uri(&sn, 0);
    }
    return 0;
}

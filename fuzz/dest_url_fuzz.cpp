// The server entry of a request URL: name, port and path from any uri and
// scheme, with and without a next proxy. No look-up is made here.
#include <string>

#include "fuzz/fuzz_input.h"
#include "qxauth/ahttpd/ahttpd_dest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in = fuzz::split_options(data, size);
    std::string text(in.payload);
    // Up to the first newline the scheme, the rest the uri.
    size_t nl = text.find('\n');
    std::string scheme = nl == std::string::npos ? "" : text.substr(0, nl);
    std::string uri = nl == std::string::npos ? text : text.substr(nl + 1);
    const int next_proxy_port = in.options & 1 ? 3128 : 0;
    http_server_entry e;
    int r = http_entry_from_url(uri, scheme, next_proxy_port, &e);
    if (r != 0 && r != 1 && r != 2) abort();
    if (r == 0 && (e.port == 0 || e.path.empty() || e.path[0] != '/')) abort();
    return 0;
}

// Form bodies posted to the qxauthredirect URL. Option bit 0 puts a header
// block in front, so that the pairs are reached, not only the body search.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "qxauth/ahttpd/ahttpd_redirect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    std::string request(in.payload);
    if (in.options & 1) request = "POST /qxauthredirect127.0.0.1id1 HTTP/1.0\r\n\r\n" + request;
    http_redirect_form form;
    std::string error;
    const int r = http_parse_redirect_form(request, &form, &error);
    if (r != 0 && r != -1) std::abort();
    if ((r == 0) != error.empty()) std::abort();
    if (form.inputs.size() > 10 || form.user.size() > request.size()) std::abort();
    return 0;
}

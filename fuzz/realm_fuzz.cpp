// Challenge header values of servers: the realm read from them, and the
// gateway's challenge and page built around it.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/ahttpd_realm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    const std::string value(in.payload);
    const std::string realm = http_server_realm(value);
    if (realm.empty() || realm.size() > 256) std::abort();
    if (realm.find_first_of("\r\n") != std::string::npos) std::abort();
    http_sn sn;
    sn.client_word = in.options & 7;
    sn.req_kind = (in.options >> 3) & 1;
    make_unauthorized_realm_msg(&sn, realm);
    // The challenge stays one header line.
    if (sn.hdrs.size() < 2 || sn.hdrs[1].find_first_of("\r\n") != sn.hdrs[1].size() - 2) std::abort();
    return 0;
}

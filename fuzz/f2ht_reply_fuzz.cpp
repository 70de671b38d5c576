// The FTP gateway's control-reply reader fed in pieces; every complete reply
// also goes through the passive-mode parser.
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "qxauth/ahttpd/ahttpd_f2ht_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in = fuzz::split_options(data, size);
    f2ht_reply_reader reader;
    fuzz::Pieces pieces(in.payload, in.options);
    std::vector<f2ht_reply> out;
    while (!pieces.done()) {
        std::string_view p = pieces.next();
        if (reader.feed(p.data(), p.size(), &out) != 0) break;
    }
    for (const auto& r : out) {
        if (r.code < 100 || r.code > 599 || r.lines.empty()) abort();
        uint32_t addr;
        uint16_t port;
        f2ht_parse_pasv(r.text(), &addr, &port);
    }
    return 0;
}

// The ZIP scan over a body fed in pieces, spoiling names in place.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "qxauth/huntzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    std::string body(in.payload);
    huntzip_state st;
    fuzz::Pieces pieces(body, in.options);
    size_t from = 0;
    while (!pieces.done()) {
        std::string_view piece = pieces.next();
        int n = huntzip(reinterpret_cast<unsigned char*>(body.data()) + from, piece.size(), &st);
        if (n < 0) std::abort();
        from += piece.size();
    }
    return 0;
}

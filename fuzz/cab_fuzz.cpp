// The cabinet check over a body fed in pieces: the same answer as in one read.
#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "qxauth/cab.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    cab_state* whole = cab_new_state();
    cab_state* split = cab_new_state();
    if (!whole || !split) std::abort();
    int a = cab_check(reinterpret_cast<const unsigned char*>(in.payload.data()), in.payload.size(), whole);
    int b = 1;
    fuzz::Pieces pieces(in.payload, in.options);
    while (!pieces.done() && b == 1) {
        std::string_view piece = pieces.next();
        b = cab_check(reinterpret_cast<const unsigned char*>(piece.data()), piece.size(), split);
    }
    if (a != b || whole->result != split->result) std::abort();
    cab_free_state(whole);
    cab_free_state(split);
    return 0;
}

// The tag eraser over HTML fed in pieces: the same bytes out as in one read.
// The option byte is the eraser mode.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "qxauth/eht.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    const int mode = in.options & 0x37;
    std::string whole(in.payload), split(in.payload);
    eht_conn* a = EHT::setup_conn_erasure(mode);
    eht_conn* b = EHT::setup_conn_erasure(mode);
    if (!a || !b) std::abort();
    int ea = 0, eb = 0;
    if (EHT::erase_html_tags(reinterpret_cast<unsigned char*>(whole.data()), whole.size(), a, &ea) != 0) std::abort();
    fuzz::Pieces pieces(in.payload, in.options >> 3);
    size_t from = 0;
    while (!pieces.done()) {
        std::string_view piece = pieces.next();
        if (EHT::erase_html_tags(reinterpret_cast<unsigned char*>(split.data()) + from, piece.size(), b, &eb) != 0)
            std::abort();
        from += piece.size();
    }
    if (whole != split || ea != eb || a->state != b->state) std::abort();
    EHT::free_conn_erasure(a);
    EHT::free_conn_erasure(b);
    return 0;
}

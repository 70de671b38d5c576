// The chunk tracker over a body fed in pieces: it must reach the same
// outcome, at the same byte, as when the body comes in one read.
#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "qxauth/http_chunk.h"

namespace {

struct Outcome {
    int result = 2;
    size_t end = 0;
    size_t data = 0;
};

void count_data(const unsigned char*, size_t n, void* opaque) { *static_cast<size_t*>(opaque) += n; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    const auto* bytes = reinterpret_cast<const unsigned char*>(in.payload.data());
    Outcome whole, split;
    {
        http_chunk_state ck{};
        whole.result = process_chunked_body(&ck, bytes, in.payload.size(), count_data, &whole.data);
        whole.end = whole.result == 1 ? ck.used : 0;
    }
    http_chunk_state ck{};
    fuzz::Pieces pieces(in.payload, in.options);
    size_t from = 0;
    while (!pieces.done()) {
        std::string_view piece = pieces.next();
        split.result = process_chunked_body(&ck, reinterpret_cast<const unsigned char*>(piece.data()),
                                            piece.size(), count_data, &split.data);
        if (split.result != 2) {
            if (split.result == 1) split.end = from + ck.used;
            break;
        }
        from += piece.size();
    }
    if (split.result != whole.result || split.end != whole.end || (whole.result == 1 && split.data != whole.data))
        std::abort();
    return 0;
}

// zlib streams of compressed policy files, uncompressed in memory. Option
// bit 0 lowers the output limit so that the limit itself is exercised.
#include <cstdlib>
#include <span>

#include "fuzz/fuzz_input.h"
#include "lib/qxsys/qxgz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    const size_t limit = (in.options & 1) ? 4096 : size_t{1} << 22;
    const size_t old = gz_set_output_limit(limit);
    auto out = gz_buf_uncompress(std::span(reinterpret_cast<const uint8_t*>(in.payload.data()), in.payload.size()));
    gz_set_output_limit(old);
    if (out && out->size() > limit) std::abort();
    return 0;
}

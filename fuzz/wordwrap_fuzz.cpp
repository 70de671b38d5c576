// The word wrap over prompts and policy messages a gateway sends: any text
// and width (the option byte). No line of the result is wider than asked.
#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "win32/QXenc/qxenc_authmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in = fuzz::split_options(data, size);
    const size_t width = in.options % 64;
    const std::string out = qxenc_word_wrap(std::string(in.payload), width);
    if (width == 0) return 0;
    size_t start = 0;
    while (start <= out.size()) {
        size_t end = out.find("\r\n", start);
        if (end == std::string::npos) end = out.size();
        if (end - start > width) std::abort();
        start = end + 2;
    }
    return 0;
}

// Field look-ups and searches over arbitrary header or form text. Option
// bits 0-1 pick the name, bit 2 NUL mode (form bodies), bit 3 opening and
// closing characters, bit 4 a length limit.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "qxauth/http_str.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    const bool nul = in.options & 4;
    // Every text reaches the routines terminated, as the server keeps them.
    std::string text(in.payload);
    text += nul ? std::string(1, '\0') : std::string("\r\n\0", 3);
    static const char* const kNames[] = {"password", "Realm = ", "content-length:", " "};
    std::string name = kNames[in.options & 3];
    if (!nul) name += "\r\n";
    const char* open = in.options & 8 ? (nul ? "=" : "\"<") : nullptr;
    const char* close = in.options & 8 ? (nul ? "&" : "\">") : nullptr;
    int len = in.options & 16 ? static_cast<int>(in.payload.size() / 2) : -1;
    // Nothing found lies past the terminator or the length given.
    const int bound = len < 0 ? http_strlen(text.c_str(), nul) : len;
    if (char* v = http_get_field(text.c_str(), name.c_str(), open, close, len, nul)) {
        if (http_strlen(v, nul) > bound) std::abort();
        std::free(v);
    }
    const char* hit = http_strsearch(text.c_str(), name.c_str(), 1, in.options & 32 ? 0 : -1, 1, len, nul);
    if (hit && (hit < text.c_str() || hit > text.c_str() + bound)) std::abort();
    if (!nul) http_header_value(text.c_str(), "content-type");
    return 0;
}

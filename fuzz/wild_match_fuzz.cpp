// Wildcard patterns against request texts through the pattern cache: the
// payload is a pattern, a NUL and a text (the option byte picks the caseless
// form). Many short patterns turn the cache over.
#include <string>

#include "fuzz/fuzz_input.h"
#include "qxauth/ahttpd/web_match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    std::string payload(in.payload);
    size_t cut = payload.find('\0');
    std::string pattern = payload.substr(0, cut);
    std::string text = cut == std::string::npos ? std::string() : payload.substr(cut + 1);
    if (in.options & 1)
        match_wild_lower(text.c_str(), pattern.c_str());
    else
        match_wild(text.c_str(), pattern.c_str());
    return 0;
}

// Filter code of a compiled policy, as the policy reader reads it.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "lib/qxsys/qxpolicy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    QxLoadRecord rec;
    const int n = qx_code_read_text(std::string(in.payload), "fuzz.fc", &rec);
    if (n > static_cast<int>(QX_CODE_MAX)) std::abort();
    if (n >= 0) {
        if (rec.code.size() != static_cast<size_t>(n) || rec.functions.size() > static_cast<size_t>(QX_FUNCTIONS)) std::abort();
        for (const QxPolicyScope& s : rec.scopes)
            if (s.first >= s.end || s.end > rec.code.size()) std::abort();
    } else if (!rec.code.empty() || !rec.scopes.empty()) {
        std::abort();
    }
    return 0;
}

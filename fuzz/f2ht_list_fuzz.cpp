// The FTP gateway's listing-line parser and page-line writer over each line
// of the input; a parsed name must lie inside its line.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "qxauth/ahttpd/ahttpd_f2ht.h"
#include "qxauth/ahttpd/ahttpd_f2ht_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in = fuzz::split_options(data, size);
    std::string_view rest = in.payload;
    while (!rest.empty()) {
        size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        std::string page;
        if (f2ht_new_dir_entry(line.data(), line.size(), in.options & 1 ? "/a b/<c>" : "/", &page) > 0 &&
            (page.empty() || page.back() != '\n'))
            abort();
        f2ht_dir_entry e;
        if (listparse(line.data(), line.size(), &e) != 0) continue;
        if (e.name < line.data() || e.name_len <= 0 || e.name + e.name_len > line.data() + line.size()) abort();
    }
    return 0;
}

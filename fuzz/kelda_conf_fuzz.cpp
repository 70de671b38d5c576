// The configuration file reader and the info sets' text form.
#include <string>

#include "fuzz/fuzz_input.h"
#include "kelda/kelda_conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::TempDir dir;
    const fuzz::Input in = fuzz::split_options(data, size);
    kelda_info* info = kelda_info_init();
    if (in.options & 1) {
        std::string text(in.payload);
        kelda_info_parse(info, text.c_str());
    } else {
        std::string path = dir.file("kelda.conf");
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) std::abort();
        std::fwrite(in.payload.data(), 1, in.payload.size(), f);
        std::fclose(f);
        kelda_file2info(info, path.c_str());
    }
    std::string back = kelda_info_text(info);
    kelda_info_get(info, "a", "b", nullptr);
    kelda_info_destroy(info);
    return 0;
}

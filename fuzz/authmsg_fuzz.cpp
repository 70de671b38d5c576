// AuthMsg.txt as a user or an installer may leave it: any bytes, read as
// the result dialog reads it. The option byte picks the key asked for.
#include <cstdlib>
#include <fstream>

#include "fuzz/fuzz_input.h"
#include "win32/QXenc/qxenc_authmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::TempDir dir;
    fuzz::Input in = fuzz::split_options(data, size);
    static const char* const kKeys[] = {"MKSC_AUTHENTICATION_SUCCEEDED", "MKSC_AUTHENTICATION_FAILED", "", "A"};
    const char* key = kKeys[in.options % 4];
    const std::string path = dir.path() + "/AuthMsg.txt";
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(in.payload.data(), static_cast<std::streamsize>(in.payload.size()));
    }
    const std::string text = qxenc_auth_msg_read(path, key);
    if (text != qxenc_auth_msg_section(std::string(in.payload), key)) std::abort();
    // What the dialog then does with it.
    (void)qxenc_line_count(qxenc_word_wrap(text, 42));
    return 0;
}

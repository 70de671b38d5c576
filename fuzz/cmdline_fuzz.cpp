// qxenc's command line as outside tools give it: the payload is the
// command-line text itself, or (option bit 0) the text of an -f file named
// on the command line. Bits 1 and 2 pick the ZLan state.
#include <fstream>
#include <string>

#include "fuzz/fuzz_input.h"
#include "win32/QXenc/qxenc_app.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::TempDir dir;
    fuzz::Input in = fuzz::split_options(data, size);
    const int zlan = (in.options >> 1) % 3;
    std::string line(in.payload);
    if (in.options & 1) {
        const std::string path = dir.file("args");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << in.payload;
        line = "-f " + path;
    }
    QxencOptions o;
    int r = ProcessCmdLine(line.c_str(), 0, zlan, &o);
    if (r != 0 && r != 1) __builtin_trap();
    // Only the first token of the program's own line names the IKE daemon.
    if (o.isakmp && (r != 0 || (in.options & 1))) __builtin_trap();
    if (o.background && zlan == QXENC_ZLAN_NOT_INSTALLED) __builtin_trap();
    return 0;
}

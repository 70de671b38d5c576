// The file-dialog helper's reading of a block the main program (or anyone
// holding it) filled: any bytes, fields without their NUL, a short block.
// The option byte fills what the payload leaves; its low bit cuts the block
// by one byte.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "qxuserc/client/install/kvfdlg.h"
#include "win32/QXenc/qxenc_services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in = fuzz::split_options(data, size);
    std::vector<uint8_t> block(QXENC_FDLG_SIZE, in.options);
    if (!in.payload.empty()) std::memcpy(block.data(), in.payload.data(), std::min(in.payload.size(), block.size()));
    size_t used = (in.options & 1) ? block.size() - 1 : block.size();
    // Exactly as big as the reader is told, so a read past it is seen.
    std::vector<uint8_t> exact(block.begin(), block.begin() + static_cast<long>(used));
    KvfdlgRequest req;
    int r = kvfdlg_read_block(exact.data(), exact.size(), &req);
    if (used < QXENC_FDLG_SIZE) {
        if (r != -1) __builtin_trap();
        return 0;
    }
    if (r != 0) __builtin_trap();
    for (const std::string* t : {&req.def_ext, &req.file_name, &req.filter, &req.initial_dir, &req.title})
        if (t->size() >= QXENC_FDLG_TEXT || t->find('\0') != std::string::npos) __builtin_trap();
    // The chosen path goes back only when it fits, and leaves the request.
    std::string path = req.title;
    std::vector<uint8_t> before = exact;
    if (kvfdlg_write_result(exact.data(), exact.size(), path) != 1) __builtin_trap();
    if (std::memcmp(exact.data(), before.data(), QXENC_FDLG_RESULT) != 0) __builtin_trap();
    if (kvfdlg_write_result(exact.data(), exact.size(), path + std::string(256, 'x')) != 0) __builtin_trap();
    return 0;
}

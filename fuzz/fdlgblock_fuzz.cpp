// The file-choice block as another process may leave it: the payload fills
// the block (fields unterminated, any bytes), then the result is read as
// the file choice reads it.
#include <cstring>

#include "fuzz/fuzz_input.h"
#include "platform/win/sharedmem.h"
#include "win32/QXenc/qxenc_services.h"

namespace {

char* block_view() {
    static char* view = [] {
        static fuzz::TempDir dir;
        setenv("QX_RUNDIR", dir.path().c_str(), 1);
        if (qxenc_create_shared_block() != 1) std::abort();
        HANDLE m = OpenFileMapping(QXENC_FDLG_NAME);
        return m ? static_cast<char*>(MapViewOfFile(m, QXENC_FDLG_SIZE)) : nullptr;
    }();
    return view;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in = fuzz::split_options(data, size);
    char* v = block_view();
    if (!v) return 0;
    std::memset(v, in.options, QXENC_FDLG_SIZE);
    if (!in.payload.empty()) std::memcpy(v, in.payload.data(), std::min(in.payload.size(), QXENC_FDLG_SIZE));
    char out[QXENC_FDLG_TEXT];
    if (qxenc_read_file_result(out) != 1 || std::strlen(out) >= QXENC_FDLG_TEXT) __builtin_trap();
    // A request written over the damaged block starts from clean fields.
    if (in.options & 1) {
        qxenc_write_file_request(1, "ini", "entrust.ini", 0, "INI|*.ini||", "", "/tmp");
        if (qxenc_read_file_result(out) != 1 || *out) __builtin_trap();
    }
    return 0;
}

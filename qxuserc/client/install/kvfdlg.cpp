#include "qxuserc/client/install/kvfdlg.h"

#include <cstring>

#include "platform/ui/filedlg.h"
#include "platform/win/sharedmem.h"
#include "win32/QXenc/qxenc_services.h"

namespace {

std::string field(const uint8_t* block, size_t offset) {
    const char* p = reinterpret_cast<const char*>(block + offset);
    return std::string(p, strnlen(p, QXENC_FDLG_TEXT - 1));
}

DWORD word(const uint8_t* block, size_t offset) {
    return static_cast<DWORD>(block[offset]) | static_cast<DWORD>(block[offset + 1]) << 8 |
           static_cast<DWORD>(block[offset + 2]) << 16 | static_cast<DWORD>(block[offset + 3]) << 24;
}

}  // namespace

int kvfdlg_read_block(const uint8_t* block, size_t size, KvfdlgRequest* out) {
    if (!block || !out || size < QXENC_FDLG_SIZE) return -1;
    out->open = word(block, QXENC_FDLG_OPEN) != 0;
    out->def_ext = field(block, QXENC_FDLG_DEFEXT);
    out->file_name = field(block, QXENC_FDLG_FILE);
    out->flags = word(block, QXENC_FDLG_FLAGS);
    out->filter = field(block, QXENC_FDLG_FILTER);
    out->initial_dir = field(block, QXENC_FDLG_DIR);
    out->title = field(block, QXENC_FDLG_TITLE);
    return 0;
}

int kvfdlg_write_result(uint8_t* block, size_t size, const std::string& path) {
    if (!block || size < QXENC_FDLG_SIZE || path.size() >= QXENC_FDLG_TEXT || path.find('\0') != std::string::npos)
        return 0;
    std::memcpy(block + QXENC_FDLG_RESULT, path.c_str(), path.size() + 1);
    return 1;
}

int kvfdlg_run() {
    HANDLE mapping = CreateFileMapping(static_cast<DWORD>(QXENC_FDLG_SIZE), QXENC_FDLG_NAME);
    if (!mapping) return 1;
    size_t size = qx_file_mapping_size(mapping);
    auto* view = size >= QXENC_FDLG_SIZE ? static_cast<uint8_t*>(MapViewOfFile(mapping, QXENC_FDLG_SIZE)) : nullptr;
    if (!view) {
        CloseHandle(mapping);
        return 1;
    }
    // The main program may change the block while the dialog is up; the
    // dialog works from a copy taken now.
    KvfdlgRequest req;
    kvfdlg_read_block(view, QXENC_FDLG_SIZE, &req);
    OPENFILENAME ofn;
    ofn.def_ext = req.def_ext;
    ofn.file = req.file_name;
    ofn.flags = req.flags;
    ofn.filter = req.filter;
    ofn.initial_dir = req.initial_dir;
    ofn.title = req.title;
    int ok = req.open ? GetOpenFileName(&ofn) : GetSaveFileName(&ofn);
    if (ok) kvfdlg_write_result(view, QXENC_FDLG_SIZE, ofn.file);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    return 0;
}

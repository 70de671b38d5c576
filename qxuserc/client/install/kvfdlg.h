// KVFDlg: shows one Open or Save file dialog on the user's desktop for the
// main program, which describes the dialog in the "KVFDlgShareMemory" block
// and reads the chosen path back from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win/wintypes.h"

// The request fields of the block, each text cut at its field's end.
struct KvfdlgRequest {
    bool open = false;
    std::string def_ext;
    std::string file_name;
    DWORD flags = 0;
    std::string filter;
    std::string initial_dir;
    std::string title;
};

// Reads the request from a block of size bytes. Every text stops at the last
// byte of its field even when the writer left no NUL there, so a damaged
// field never runs into the next one. -1 when the block is short.
int kvfdlg_read_block(const uint8_t* block, size_t size, KvfdlgRequest* out);
// Writes the chosen path into the result field: 1, or 0 (nothing written)
// when it has 256 characters or more.
int kvfdlg_write_result(uint8_t* block, size_t size, const std::string& path);

// The whole program: opens the block (making an empty one, the owner's only,
// when the main program is not running), shows the dialog and writes the
// path on OK; Cancel leaves the result as it was. 0 after a dialog, 1 when
// the block could not be had (nothing shown).
int kvfdlg_run();

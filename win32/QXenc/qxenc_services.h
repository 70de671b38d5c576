// Services the dialogs and commands share: the file-choice exchange with the
// KVFDlg helper through the "KVFDlgShareMemory" block, starting a program in
// the logged-on user's context, finding a process by file name, the
// Entrust CertUtil kit entpm10 loaded at run time, and the product titles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ui/uitypes.h"
#include "platform/win/handle.h"
#include "platform/win/wintypes.h"

// The block: 1544 bytes, texts NUL-terminated, integers little-endian.
constexpr size_t QXENC_FDLG_SIZE = 1544;
constexpr size_t QXENC_FDLG_OPEN = 0;
constexpr size_t QXENC_FDLG_DEFEXT = 4;
constexpr size_t QXENC_FDLG_FILE = 260;
constexpr size_t QXENC_FDLG_FLAGS = 516;
constexpr size_t QXENC_FDLG_FILTER = 520;
constexpr size_t QXENC_FDLG_DIR = 776;
constexpr size_t QXENC_FDLG_TITLE = 1032;
constexpr size_t QXENC_FDLG_RESULT = 1288;
constexpr size_t QXENC_FDLG_TEXT = 256;
constexpr const char* QXENC_FDLG_NAME = "KVFDlgShareMemory";

// 1 when the block is mapped; a second call does nothing and gives 0.
// The block is the owner's only (mode 0600): the helper runs as the same
// desktop user, and no other account may read or change the paths in it.
int qxenc_create_shared_block();
// Whether the block already existed when it was created.
bool qxenc_shared_block_existed();
int qxenc_release_shared_block();
// Fills the request and clears the result; 0 when the block is missing or a
// text has 256 characters or more (nothing written), else 1.
int qxenc_write_file_request(int open, const char* def_ext, const char* file_name, DWORD flags, const char* filter,
                             const char* title, const char* initial_dir);
// Copies the result into dest (at least 256 bytes), at most 255 characters
// whatever the helper left there; 0 when the block is missing.
int qxenc_read_file_result(char* dest);

// A file choice through "<QXDIR>/bin/KVFDlg": 1 with the path, 0 when the
// user chose none; negative when it could not run (*error has the text):
// -1 helper missing, -2 block not usable, -3 not started, -4 it failed
// (*exit_code).
int qxenc_kvfdlg_choose(int open, const char* def_ext, const char* file_name, DWORD flags, const char* filter,
                        const char* title, const char* initial_dir, std::string* path, std::string* error,
                        uint32_t* exit_code);

// A Browse button's file choice. In the user's context (see below) it goes
// through KVFDlg: the dialog stops being top-most meanwhile, and keyboard and
// mouse input that arrived meanwhile is dropped; otherwise the file dialog
// (the common routine). 1 with ofn->file set, 0 when none was chosen, -1
// with the reason in *error.
struct OPENFILENAME;
int qxenc_browse(HWND dialog, OPENFILENAME* ofn, bool open, std::string* error);

// Runs a program as the logged-on user: waits (every 500 ms) for the user's
// shell, at most the shell wait (a setting, default 120 s), then starts the
// program in that user's context. 0, or the system error code
// (ERROR_TIMEOUT when no shell appeared).
constexpr int ERROR_TIMEOUT = 1460;
DWORD qxenc_run_in_user_context(const char* program, const char* command, DWORD* pid, HANDLE* process);
void qxenc_set_shell_wait_ms(uint32_t ms);
uint32_t qxenc_shell_wait_ms();
// The shell's program file name ("explorer.exe").
void qxenc_set_user_shell(const char* file_name);
// 1 with the process id when a process of that program file runs.
int qxenc_find_process(const char* file_name, DWORD* pid);
// Started before logon and now on the user's desktop.
void qxenc_set_user_context_state(bool started_before_logon, bool on_user_desktop);
bool qxenc_needs_user_context();

// The Entrust CertUtil kit. Each entry point is null until loaded.
struct QxencEntrustKit {
    void* module = nullptr;
    int (*login)(const char*, const char*, const char*, int, void**, void*) = nullptr;
    int (*query_version)() = nullptr;
    const char* (*log_to_string)(int) = nullptr;
    int (*query_log_warning)(int) = nullptr;
    int (*create_profile)(void*, const char*, const char*, const char*, const char*) = nullptr;
    int (*logout)(void*) = nullptr;
    int (*create_key_pair)(void*, const unsigned char*, int, void**, int) = nullptr;
};
const QxencEntrustKit& qxenc_entrust_kit();
// The size of entpm10.dll in the system directory, 0 when unreadable.
long CheckEnturstDLLSize();
// Loads the kit by its full path in the system directory when the file is
// larger than 9 bytes; 1 when loaded.
int LoadEntrustUtility();
void qxenc_free_entrust_utility();
std::string qxenc_entrust_utility_path();
// The text a caller shows for a kit status ("Warning: %s" / "Error: %s").
std::string qxenc_entrust_status_text(int status);

// Product titles by ZLANEnabled, read once per process.
std::string qxenc_product_title();
std::string qxenc_product_short_name();
// Forgets the value read (tests).
void qxenc_product_reset();

// A stand-in for the KVFDlg helper: reads the request from the shared block,
// writes what it read to "<rundir>/kvfdlg-seen" and answers as
// KVFDLG_ANSWER says: a path, "fill" (256 characters, no terminator),
// "none" (no choice) or "fail" (exit code 3).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/win/rundir.h"
#include "platform/win/sharedmem.h"
#include "win32/QXenc/qxenc_services.h"

int main() {
    HANDLE m = OpenFileMapping(QXENC_FDLG_NAME);
    if (!m) return 2;
    auto* v = static_cast<char*>(MapViewOfFile(m, QXENC_FDLG_SIZE));
    if (!v) return 2;
    uint32_t open = 0, flags = 0;
    std::memcpy(&open, v + QXENC_FDLG_OPEN, 4);
    std::memcpy(&flags, v + QXENC_FDLG_FLAGS, 4);
    std::ofstream(qx_rundir_path("kvfdlg-seen", nullptr))
        << open << "|" << flags << "|" << v + QXENC_FDLG_DEFEXT << "|" << v + QXENC_FDLG_FILE << "|"
        << v + QXENC_FDLG_FILTER << "|" << v + QXENC_FDLG_DIR << "|" << v + QXENC_FDLG_TITLE << "|"
        << v + QXENC_FDLG_RESULT << "\n";
    const char* answer = std::getenv("KVFDLG_ANSWER");
    std::string a = answer ? answer : "none";
    if (a == "fail") return 3;
    if (a == "fill") std::memset(v + QXENC_FDLG_RESULT, 'p', QXENC_FDLG_TEXT);
    else if (a != "none") std::snprintf(v + QXENC_FDLG_RESULT, QXENC_FDLG_TEXT, "%s", a.c_str());
    UnmapViewOfFile(v);
    CloseHandle(m);
    return 0;
}

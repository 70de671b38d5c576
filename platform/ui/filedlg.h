// File dialogs as requests that wait on the caller's thread for a path (from
// the scripted user or a person through the renderer). The filter is the
// "Description|pattern|...||" form.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/ui/uitypes.h"

constexpr DWORD OFN_READONLY = 0x00000001;
constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002;
constexpr DWORD OFN_HIDEREADONLY = 0x00000004;
constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800;
constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;

struct OPENFILENAME {
    HWND hwndOwner = 0;
    std::string filter;
    std::string file;  // in: the proposed name; out: the chosen path
    std::string initial_dir;
    std::string def_ext;  // without the dot
    std::string title;
    DWORD flags = 0;
};

// 1 with the chosen path in file, 0 when cancelled.
int GetOpenFileName(OPENFILENAME* ofn);
int GetSaveFileName(OPENFILENAME* ofn);

std::vector<HWND> qx_ui_open_file_dialogs();
// The request behind an open file dialog, and whether it is an open one.
bool qx_file_request(HWND dialog, OPENFILENAME* out, bool* open);
// Answers with a path, or cancels with null. The path gets the default
// extension when it has none. A must-exist dialog refuses a missing file
// (0, the dialog stays); a save dialog with the overwrite prompt asks
// before taking an existing file, and stays open on No.
int qx_file_answer(HWND dialog, const char* path);
// The filter's pairs of description and pattern; an unpaired tail is dropped.
std::vector<std::pair<std::string, std::string>> qx_filter_pairs(const std::string& filter);

// Message boxes: callable from any thread, each runs a modal loop on its
// caller's thread until it is answered (by the scripted user or a person
// through the renderer). Every box is recorded with its answer.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/uitypes.h"

// The answer (IDOK, IDYES, ...), or 0 when the box cannot be made.
int MessageBox(HWND owner, const char* text, const char* caption, UINT style);

// Whether a box of that style has a button for the answer.
bool qx_box_offers(UINT style, int answer);
// Answers an open box: 1, or 0 when it is gone or offers no such button.
// IDCANCEL on a box of one OK button counts as OK, as Escape does.
int qx_box_answer(HWND box, int answer);
std::vector<HWND> qx_ui_open_boxes();
std::string qx_box_text(HWND box);
std::string qx_box_caption(HWND box);
UINT qx_box_style(HWND box);

struct QxBoxRecord {
    std::string text;
    std::string caption;
    UINT style = 0;
    int answer = 0;
    HWND owner = 0;
};
std::vector<QxBoxRecord> qx_ui_box_log();
void qx_ui_box_log_clear();

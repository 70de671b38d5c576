// Input into the model: what a person does on the screen (through the
// renderer) or the scripted user does in tests. Each call checks what a
// person could do (a hidden or disabled control takes nothing, a read-only
// edit takes no typing) and turns the act into the messages the window's
// thread handles, in order with everything else posted to it.
#pragma once

#include <string>

#include "platform/ui/uitypes.h"

// Replaces an edit's text (cut to its limit) and posts EN_CHANGE to its
// parent. 1, or 0 when the control cannot take it.
int qx_input_type(HWND control, const std::string& text);
// A click: a button posts BN_CLICKED; a check box toggles first; a radio
// button is checked and the other radio buttons of its run cleared.
int qx_input_click(HWND control);
// Chooses an entry of a list box, combo box, tab or list control and posts
// the selection change (a tab's as WM_NOTIFY with the control's id).
int qx_input_select(HWND control, int index);
// A mouse message at a window (x and y in lParam as on Windows).
int qx_input_mouse(HWND hwnd, UINT mouse_message, int x, int y);
// A key (WM_KEYDOWN with the virtual key).
int qx_input_key(HWND hwnd, UINT virtual_key);

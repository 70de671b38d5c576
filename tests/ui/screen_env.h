// The screen harness: a private X server (Xvfb) with a window manager
// (openbox) and an XEmbed tray host (trayer), the Qt application on the
// main thread with the renderer, and the checks every screen test makes:
// the renderer's widget dump equals the model's, and a window's picture
// equals its golden PNG (QX_UI_WRITE_GOLDEN=1 writes the golden instead,
// see make_goldens.sh).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/ui/uitypes.h"

namespace screen {

// Whether the X server is up (tests skip with the reason otherwise).
bool ready();
const std::string& why_not();
// Runs Qt until pred() holds (false after the time-out).
bool until(const std::function<bool()>& pred, int timeout_ms = 5000);
// The renderer shows the window and its dump equals the model's.
::testing::AssertionResult shown_as_modelled(HWND hwnd);
// The window's picture against tests/ui/golden/<name>.png.
::testing::AssertionResult looks_like(HWND hwnd, const std::string& name);
::testing::AssertionResult tray_looks_like(HWND hwnd, UINT id, const std::string& name);
// Runs open() on a model thread, waits for its dialog (of that template;
// 0: the first one), checks it against the golden and ends it with Cancel.
void check_dialog(const std::string& golden, const std::function<void()>& open, int template_id = 0);
// xdotool: a click at the centre of a window or control, typing, a key.
bool click(HWND hwnd);
bool click_at(int x, int y);
bool type(const std::string& text);
bool key(const std::string& name);

}  // namespace screen

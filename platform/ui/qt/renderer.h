// The Qt 6 renderer of the window model: it mirrors the model's visible
// dialogs, boxes, popups, file dialogs and tray icons as widgets, keeps them
// in step with the model's changes, and turns what a person does into the
// model's input. It decides nothing: every state stays in the model. Qt's
// GUI thread is the main thread and belongs to the renderer; the model's
// threads run beside it.
#pragma once

#include <functional>
#include <string>

#include "platform/ui/uitypes.h"

// Whether a renderer should run: a display (or a Qt platform) is set and
// QX_UI_RENDERER is not "none".
bool qx_qt_wanted();
// Runs model_main on a thread of its own while the calling (main) thread
// draws; gives model_main's result once it has returned.
int qx_qt_run(const std::function<int()>& model_main);

// For tests: the renderer of the running application (made on first use on
// the GUI thread) and what it shows, in the model dump's text form.
void qx_qt_start();
void qx_qt_stop();
// Runs Qt's queued work on the GUI thread until pred() holds or the time
// passes (the GUI thread only).
bool qx_qt_process_until(const std::function<bool()>& pred, int timeout_ms);
std::string qx_qt_dump(HWND hwnd);
// Whether the window has a widget now.
bool qx_qt_shown(HWND hwnd);
// Asks for the window's widget to be the active one; whether it is now.
bool qx_qt_activate(HWND hwnd);
// Saves a picture of the window's widget (PNG); false when none. From the
// first picture on, text fields draw no caret, and a picture shows no text
// selection, so pictures do not depend on which window is active or when
// focus reached a field.
bool qx_qt_grab(HWND hwnd, const char* path);
// The widget's place on the screen (for clicks from outside), and that of a
// control of it.
bool qx_qt_screen_rect(HWND hwnd, int* x, int* y, int* w, int* h);
// A tray icon's picture (icon with its overlay) and its place on the screen.
bool qx_qt_grab_tray(HWND hwnd, UINT id, const char* path);
bool qx_qt_tray_rect(HWND hwnd, UINT id, int* x, int* y, int* w, int* h);

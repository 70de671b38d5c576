/*
 * Writes a window as text by reading its state through the public window and control functions,
 * with a header line first and then the visible controls in child order.
 */
#include "platform/ui/dump.h"

#include "platform/ui/dialog.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/window.h"

std::string qx_ui_dump_control(HWND c) {
    int kind = qx_control_kind(c);
    std::string text = qx_window_text(c);
    // Keeps the length but not the content: a password of six bytes prints as six stars.
    if (qx_control_style(c) & QX_ES_PASSWORD) text = std::string(text.size(), '*');
    std::string out = std::string(qx_control_kind_name(kind)) + " " + std::to_string(GetDlgCtrlID(c)) + " " +
                      std::to_string(qx_control_check(c)) + " " + (IsWindowEnabled(c) ? "on" : "off") + " '" + text +
                      "'\n";
    int n = qx_item_count(c);
    int sel = qx_item_sel(c);
    for (int i = 0; i < n; ++i) out += "  item '" + qx_item_text(c, i) + "'" + (i == sel ? " *" : "") + "\n";
    return out;
}

std::string qx_ui_dump(HWND hwnd) {
    std::string cls = qx_window_class(hwnd);
    std::string out = cls + " '" + qx_window_text(hwnd) + "'\n";
    // Message boxes carry their text and style outside the controls, so they get a line of their
    // own.
    if (cls == "#32770box") out += "text '" + qx_box_text(hwnd) + "' style " + std::to_string(qx_box_style(hwnd)) + "\n";
    for (HWND c : qx_window_children(hwnd))
        if (qx_control_kind(c) >= 0 && IsWindowVisible(c)) out += qx_ui_dump_control(c);
    return out;
}

/*
 * Turns the acts of a person into changes of the window model and messages for the window's
 * thread. Typing, clicks and selections first pass through usable, which yields the control's
 * kind, style, parent and id. The model is changed next, and the message to the parent is posted
 * last, so that its handler already finds the new state. Mouse and key acts change nothing here
 * and go straight to an enabled window.
 */
#include "platform/ui/input.h"

#include "platform/ui/dialog.h"
#include "platform/ui/ui_internal.h"
#include "platform/ui/window.h"

using namespace qxui;

namespace {

// The control's state when a person could use it.
bool usable(HWND h, int* kind, UINT* style, HWND* parent, int* id) {
    // Stays false when the window is gone. The out values are then not written, so callers must
    // return before reading them.
    bool ok = false;
    with_window(h, [&](Window& w) {
        ok = w.kind >= 0 && w.visible && w.enabled;
        *kind = w.kind;
        *style = w.style;
        *parent = w.parent;
        *id = w.ctl_id;
    });
    // A control of a disabled dialog (one under a modal box) takes nothing.
    return ok && *parent && IsWindowEnabled(*parent);
}

int command(HWND parent, int id, UINT code, HWND control) {
    return PostMessage(parent, WM_COMMAND, MAKEWPARAM(static_cast<UINT>(id), code), static_cast<LPARAM>(control));
}

}  // namespace

int qx_input_type(HWND control, const std::string& text) {
    int kind, id;
    UINT style;
    HWND parent;
    if (!usable(control, &kind, &style, &parent, &id)) return 0;
    if ((kind != QX_CTL_EDIT && kind != QX_CTL_COMBO) || (style & QX_ES_READONLY)) return 0;
    if (kind == QX_CTL_COMBO && (style & QX_CBS_DROPLIST)) return 0;
    with_window(control, [&](Window& w) {
        w.text = text;
        // A limit of 0 means no limit. The cut counts bytes: with a limit of 4, "abcdef" is kept
        // as "abcd".
        if (w.limit > 0 && w.text.size() > static_cast<size_t>(w.limit)) w.text.resize(static_cast<size_t>(w.limit));
    });
    qx_ui_notify(QxUiChange::changed, control);
    return command(parent, id, EN_CHANGE, control);
}

int qx_input_click(HWND control) {
    int kind, id;
    UINT style;
    HWND parent;
    if (!usable(control, &kind, &style, &parent, &id)) return 0;
    if (kind == QX_CTL_CHECK) {
        with_window(control, [](Window& w) { w.check = w.check ? 0 : 1; });
    } else if (kind == QX_CTL_RADIO) {
        // The run of radio buttons that holds this one, in creation order.
        std::vector<HWND> siblings = qx_window_children(parent);
        size_t at = 0;
        for (size_t i = 0; i < siblings.size(); ++i)
            if (siblings[i] == control) at = i;
        // Grows the run both ways from the clicked button until another kind of control ends it.
        // For radio, radio, label, radio, a click on the second gives first 0 and last 1, and the
        // fourth keeps its state.
        size_t first = at, last = at;
        while (first > 0 && qx_control_kind(siblings[first - 1]) == QX_CTL_RADIO) --first;
        while (last + 1 < siblings.size() && qx_control_kind(siblings[last + 1]) == QX_CTL_RADIO) ++last;
        for (size_t i = first; i <= last; ++i)
            with_window(siblings[i], [&](Window& w) { w.check = siblings[i] == control ? 1 : 0; });
    } else if (kind != QX_CTL_BUTTON) {
        return 0;
    }
    qx_ui_notify(QxUiChange::changed, control);
    return command(parent, id, BN_CLICKED, control);
}

int qx_input_select(HWND control, int index) {
    int kind, id;
    UINT style;
    HWND parent;
    if (!usable(control, &kind, &style, &parent, &id)) return 0;
    if (kind != QX_CTL_LISTBOX && kind != QX_CTL_COMBO && kind != QX_CTL_TAB && kind != QX_CTL_LISTVIEW) return 0;
    if (!qx_item_set_sel(control, index)) return 0;
    if (kind == QX_CTL_COMBO && !(style & QX_CBS_DROPLIST))
        with_window(control, [&](Window& w) { w.text = w.items[static_cast<size_t>(index)].text; });
    // Here lParam carries the control's handle itself, not a pointer to a notification structure.
    if (kind == QX_CTL_TAB || kind == QX_CTL_LISTVIEW)
        return PostMessage(parent, WM_NOTIFY, static_cast<WPARAM>(id), static_cast<LPARAM>(control));
    return command(parent, id, kind == QX_CTL_COMBO ? CBN_SELCHANGE : LBN_SELCHANGE, control);
}

int qx_input_mouse(HWND hwnd, UINT mouse_message, int x, int y) {
    if (!IsWindowEnabled(hwnd)) return 0;
    // x goes into the low 16 bits and y into the next 16: x 10 and y 3 give 0x3000A.
    return PostMessage(hwnd, mouse_message, 0, static_cast<LPARAM>((x & 0xffff) | ((y & 0xffff) << 16)));
}

int qx_input_key(HWND hwnd, UINT virtual_key) {
    if (!IsWindowEnabled(hwnd)) return 0;
    return PostMessage(hwnd, WM_KEYDOWN, virtual_key, 0);
}

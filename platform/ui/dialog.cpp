/*
 * Builds dialogs from stored templates and keeps the state of their controls. CreateDialogParam
 * and DialogBoxParam look up a template by id, let make_dialog create the window and its controls,
 * and send WM_INITDIALOG; the first then returns, while the second blocks in the modal loop until
 * the dialog is answered. Controls are Window records without a procedure of their own, so the
 * item, list and check functions read or write fields of those records. A write is followed by a
 * changed notification, through change_control or, in qx_item_add, by hand.
 */
#include "platform/ui/dialog.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "platform/ui/ui_internal.h"
#include "platform/ui/window.h"
#include "platform/win/handle.h"

using namespace qxui;

namespace {

std::mutex g_templates_mu;
// Allocated once and never freed, so the map can still be used while static objects are being
// destroyed at exit. Hold g_templates_mu around each use.
std::map<int, QxDialogTemplate>& templates() {
    static auto* t = new std::map<int, QxDialogTemplate>;
    return *t;
}

// Atomic because modal dialogs may run on several threads at once.
std::atomic<int> g_modal{0};

// Stands between the window and the caller's procedure. The procedure is copied out first and
// called after with_window has returned, so it can use functions that look up windows itself.
// Until make_dialog has stored user_proc there is none to call, and messages count as not handled.
LRESULT dialog_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, void*) {
    WNDPROC proc = nullptr;
    void* data = nullptr;
    with_window(hwnd, [&](Window& w) {
        proc = w.user_proc;
        data = w.user_data;
    });
    LRESULT handled = proc ? proc(hwnd, message, wParam, lParam, data) : 0;
    // A nonzero return from the caller's procedure keeps the dialog open, which is how it can
    // reject an OK click. Otherwise the button id becomes the dialog's result.
    if (!handled && message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED &&
        (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL))
        EndDialog(hwnd, LOWORD(wParam));
    return handled;
}

HWND make_dialog(const QxDialogTemplate& t, HWND owner, WNDPROC proc, void* data, bool modal) {
    HWND dlg = make_window("#32770", t.title.c_str(), owner, dialog_proc, nullptr);
    if (!dlg) return 0;
    with_window(dlg, [&](Window& w) {
        w.user_proc = proc;
        w.user_data = data;
        w.template_id = t.id;
        w.modal = modal;
        // A dialog is a top-level window that its owner owns: it stays on the
        // owner's desktop but is not the owner's child.
        w.parent = 0;
        w.owner = owner;
    });
    // The created notification comes after this loop, so whoever receives it finds the controls
    // already in place.
    for (const QxControlTemplate& c : t.controls) qx_control_create(dlg, c);
    qx_ui_notify(QxUiChange::created, dlg);
    return dlg;
}

// Runs f on the window and returns f's value, or 0 without a notification when with_window fails.
// The notification goes out after with_window has returned, and also when f itself returned 0 for
// a bad index.
template <class F>
int change_control(HWND h, F f) {
    int r = 0;
    if (!with_window(h, [&](Window& w) { r = f(w); })) return 0;
    qx_ui_notify(QxUiChange::changed, h);
    return r;
}

bool valid_index(const Window& w, int i) { return i >= 0 && static_cast<size_t>(i) < w.items.size(); }

}  // namespace

const char* qx_control_kind_name(int kind) {
    // The names stand in enum order. A kind added before QX_CTL_KINDS needs its name at the same
    // position, because the range check below uses the enum and not the length of this table.
    static const char* const kNames[] = {"static", "button",  "check",    "radio",     "group",   "edit",    "combo",
                                         "listbox", "tab",    "bitmap",   "listview", "statusbar", "toolbar"};
    return kind >= 0 && kind < QX_CTL_KINDS ? kNames[kind] : "";
}

void qx_ui_add_dialog_template(const QxDialogTemplate& t) {
    std::lock_guard lock(g_templates_mu);
    templates()[t.id] = t;
}

// The pointer outlives the lock: map nodes do not move and nothing here erases them. Adding a
// template with the same id overwrites the object it points to.
const QxDialogTemplate* qx_ui_dialog_template(int id) {
    std::lock_guard lock(g_templates_mu);
    auto it = templates().find(id);
    return it == templates().end() ? nullptr : &it->second;
}

// Visible and enabled are derived from the style here, once. The control is made without a
// notification, so a caller that adds one to an open window has to announce it.
HWND qx_control_create(HWND parent, const QxControlTemplate& t) {
    HWND h = make_window("control", t.text.c_str(), parent, nullptr, nullptr);
    if (!h) return 0;
    with_window(h, [&](Window& w) {
        w.ctl_id = t.id;
        w.kind = t.kind;
        w.style = t.style;
        w.limit = t.limit;
        w.visible = !(t.style & QX_WS_HIDDEN);
        w.enabled = !(t.style & QX_WS_DISABLED);
        // With a limit of 4, "abcdef" starts as "abcd". The count is in bytes, and a limit of 0
        // leaves the text whole.
        if (t.limit > 0 && w.text.size() > static_cast<size_t>(t.limit)) w.text.resize(static_cast<size_t>(t.limit));
    });
    return h;
}

HWND CreateDialogParam(int template_id, HWND owner, WNDPROC proc, void* data) {
    const QxDialogTemplate* t = qx_ui_dialog_template(template_id);
    if (!t) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    HWND dlg = make_dialog(*t, owner, proc, data, false);
    if (!dlg) return 0;
    // Sent before the window is shown, so the procedure can fill the controls before they appear.
    SendMessage(dlg, WM_INITDIALOG, 0, 0);
    ShowWindow(dlg, SW_SHOW_WINDOW);
    qx_ui_notify(QxUiChange::dialog_open, dlg);
    return dlg;
}

intptr_t DialogBoxParam(int template_id, HWND owner, WNDPROC proc, void* data, bool hidden) {
    const QxDialogTemplate* t = qx_ui_dialog_template(template_id);
    if (!t) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    HWND dlg = make_dialog(*t, owner, proc, data, true);
    if (!dlg) return -1;
    // Remembers whether the owner was already disabled, for instance by an outer modal dialog. In
    // that case it must stay disabled when this one ends, so it is enabled again below only if
    // this call disabled it.
    int was_disabled = owner ? EnableWindow(owner, 0) : 0;
    // Raised before WM_INITDIALOG, so the procedure already sees this dialog in the modal depth.
    ++g_modal;
    SendMessage(dlg, WM_INITDIALOG, 0, 0);
    if (!hidden) ShowWindow(dlg, SW_SHOW_WINDOW);
    qx_ui_notify(QxUiChange::dialog_open, dlg);
    intptr_t result = run_modal(dlg, 0, false, QxUiChange::dialog_open);
    --g_modal;
    if (owner && !was_disabled) EnableWindow(owner, 1);
    return result;
}

int EndDialog(HWND dialog, intptr_t result) { return answer(dialog, result) ? 1 : 0; }

int qx_ui_modal_depth() { return g_modal; }

int qx_dialog_template_id(HWND dialog) {
    return read_window(dialog, 0, [](Window& w) { return w.template_id; });
}

// Searches direct children only. The kind check passes over windows that are not controls, and
// with duplicate ids the first in the window map's order wins.
HWND GetDlgItem(HWND dialog, int id) {
    std::lock_guard lock(model().mu);
    for (auto& [h, w] : model().windows)
        if (w->parent == dialog && w->kind >= 0 && w->ctl_id == id) return h;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
}

int GetDlgCtrlID(HWND h) {
    return read_window(h, 0, [](Window& w) { return w.ctl_id; });
}
int qx_control_kind(HWND h) {
    return read_window(h, -1, [](Window& w) { return w.kind; });
}
UINT qx_control_style(HWND h) {
    return read_window(h, 0u, [](Window& w) { return w.style; });
}

// Changes just the given bits and keeps the others. The visible and enabled fields are separate
// and stay as they are.
int qx_control_set_style(HWND h, UINT style, bool on) {
    return change_control(h, [&](Window& w) {
        w.style = on ? (w.style | style) : (w.style & ~style);
        return 1;
    });
}

int SetDlgItemText(HWND dialog, int id, const char* text) {
    HWND h = GetDlgItem(dialog, id);
    return h ? SetWindowText(h, text) : 0;
}

std::string qx_dlg_item_text(HWND dialog, int id) {
    HWND h = GetDlgItem(dialog, id);
    return h ? qx_window_text(h) : std::string();
}

int CheckDlgButton(HWND dialog, int id, int check) {
    return change_control(GetDlgItem(dialog, id), [&](Window& w) {
        w.check = check;
        return 1;
    });
}

int IsDlgButtonChecked(HWND dialog, int id) {
    return read_window(GetDlgItem(dialog, id), 0, [](Window& w) { return w.check; });
}

int qx_control_check(HWND h) {
    return read_window(h, 0, [](Window& w) { return w.check; });
}

// With first 10, last 12 and check 11, buttons 10 and 12 are cleared and 11 is set. Ids in the
// range that have no control are skipped, and the result is 0 only if no button was changed.
int CheckRadioButton(HWND dialog, int first, int last, int check) {
    int r = 0;
    for (int id = first; id <= last; ++id)
        if (GetDlgItem(dialog, id)) r |= CheckDlgButton(dialog, id, id == check ? 1 : 0);
    return r;
}

// Stores the limit without cutting text that is already longer.
int qx_edit_set_limit(HWND h, int limit) {
    return change_control(h, [&](Window& w) {
        w.limit = limit;
        return 1;
    });
}

// Returns the index of the new item, so 0 is a success and -1 the failure. That is why it does not
// use change_control, whose failure value is 0.
int qx_item_add(HWND h, const char* text, LPARAM data) {
    int r = -1;
    if (!with_window(h, [&](Window& w) {
            w.items.push_back(Item{text ? text : "", data, -1, {}});
            r = static_cast<int>(w.items.size()) - 1;
            // A tab control always shows one of its tabs.
            if (w.kind == QX_CTL_TAB && w.sel < 0) w.sel = 0;
        }))
        return -1;
    qx_ui_notify(QxUiChange::changed, h);
    return r;
}

int qx_item_count(HWND h) {
    return read_window(h, -1, [](Window& w) { return static_cast<int>(w.items.size()); });
}

std::string qx_item_text(HWND h, int i) {
    return read_window(h, std::string(), [&](Window& w) { return valid_index(w, i) ? w.items[i].text : std::string(); });
}

int qx_item_set_text(HWND h, int i, const char* text) {
    return change_control(h, [&](Window& w) {
        if (!valid_index(w, i)) return 0;
        w.items[i].text = text ? text : "";
        return 1;
    });
}

LPARAM qx_item_data(HWND h, int i) {
    return read_window(h, LPARAM(0), [&](Window& w) { return valid_index(w, i) ? w.items[i].data : LPARAM(0); });
}

int qx_item_delete(HWND h, int i) {
    return change_control(h, [&](Window& w) {
        if (!valid_index(w, i)) return 0;
        w.items.erase(w.items.begin() + i);
        // Keeps the selection on the same item: with item 3 selected, deleting item 1 makes it 2,
        // while deleting item 3 itself leaves nothing selected.
        if (w.sel == i) w.sel = -1;
        else if (w.sel > i) --w.sel;
        return 1;
    });
}

void qx_item_clear(HWND h) {
    change_control(h, [](Window& w) {
        w.items.clear();
        w.sel = -1;
        return 1;
    });
}

int qx_item_sel(HWND h) {
    return read_window(h, -1, [](Window& w) { return w.sel; });
}

int qx_item_set_sel(HWND h, int i) {
    return change_control(h, [&](Window& w) {
        // -1 is let through as the request to clear the selection; other indexes must exist.
        if (i != -1 && !valid_index(w, i)) return 0;
        w.sel = i;
        // A drop-down list shows its selection as its text.
        if (w.kind == QX_CTL_COMBO && (w.style & QX_CBS_DROPLIST)) w.text = i < 0 ? "" : w.items[i].text;
        return 1;
    });
}

// Returns the new number of columns, so the first column gives 1 and 0 is left to mean failure.
int qx_list_add_column(HWND h, const char* title) {
    return change_control(h, [&](Window& w) {
        w.columns.push_back(title ? title : "");
        return static_cast<int>(w.columns.size());
    });
}

std::vector<std::string> qx_list_columns(HWND h) {
    return read_window(h, std::vector<std::string>(), [](Window& w) { return w.columns; });
}

int qx_list_set_subitem(HWND h, int i, int column, const char* text) {
    return change_control(h, [&](Window& w) {
        // The upper bound keeps a large column number from growing the row's vector without limit.
        if (!valid_index(w, i) || column < 0 || column > 63) return 0;
        if (column == 0) {
            w.items[i].text = text ? text : "";
            return 1;
        }
        auto& cols = w.items[i].columns;
        // Column 0 is the item's own text, so column n lives at n - 1. Setting column 3 on a row
        // without sub-items grows the vector to 3 and writes slot 2; columns 1 and 2 read as
        // empty.
        if (cols.size() < static_cast<size_t>(column)) cols.resize(static_cast<size_t>(column));
        cols[static_cast<size_t>(column) - 1] = text ? text : "";
        return 1;
    });
}

std::string qx_list_subitem(HWND h, int i, int column) {
    return read_window(h, std::string(), [&](Window& w) {
        if (!valid_index(w, i) || column < 0) return std::string();
        if (column == 0) return w.items[i].text;
        auto& cols = w.items[i].columns;
        // A column that was never set lies past the end of the row's vector and reads as empty,
        // not as an error.
        return static_cast<size_t>(column) <= cols.size() ? cols[static_cast<size_t>(column) - 1] : std::string();
    });
}

int qx_item_set_image(HWND h, int i, int image) {
    return change_control(h, [&](Window& w) {
        if (!valid_index(w, i)) return 0;
        w.items[i].image = image;
        return 1;
    });
}

int qx_item_image(HWND h, int i) {
    return read_window(h, -1, [&](Window& w) { return valid_index(w, i) ? w.items[i].image : -1; });
}

int qx_list_set_view(HWND h, int style) {
    return change_control(h, [&](Window& w) {
        if (style < 0 || style > 3) return 0;
        // The view style shares the image field with bitmap controls. A negative value there means
        // no view was set, which qx_list_view reports as 0.
        w.image = style;
        return 1;
    });
}

int qx_list_view(HWND h) {
    return read_window(h, -1, [](Window& w) { return w.image < 0 ? 0 : w.image; });
}

int qx_bitmap_set(HWND h, int image) {
    return change_control(h, [&](Window& w) {
        w.image = image;
        return 1;
    });
}

int qx_bitmap(HWND h) {
    return read_window(h, -1, [](Window& w) { return w.image; });
}

// Dialogs made from templates by resource id, their controls, and the modal
// loop. A modal dialog runs its loop on the calling thread (any thread) and
// disables its owner meanwhile; a hidden one runs the same loop unseen.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/uitypes.h"

// Control kinds.
enum QxControlKind {
    QX_CTL_STATIC,
    QX_CTL_BUTTON,
    QX_CTL_CHECK,
    QX_CTL_RADIO,
    QX_CTL_GROUP,
    QX_CTL_EDIT,
    QX_CTL_COMBO,
    QX_CTL_LISTBOX,
    QX_CTL_TAB,
    QX_CTL_BITMAP,
    QX_CTL_LISTVIEW,
    QX_CTL_STATUSBAR,
    QX_CTL_TOOLBAR,
    QX_CTL_KINDS
};
const char* qx_control_kind_name(int kind);

// Control styles.
constexpr UINT QX_WS_HIDDEN = 0x0001;
constexpr UINT QX_WS_DISABLED = 0x0002;
constexpr UINT QX_WS_TABSTOP = 0x0004;
constexpr UINT QX_ES_PASSWORD = 0x0010;
constexpr UINT QX_ES_READONLY = 0x0020;
constexpr UINT QX_ES_MULTILINE = 0x0040;  // with a vertical scroll bar
constexpr UINT QX_SS_BOLD = 0x0100;
constexpr UINT QX_BS_DEFAULT = 0x0200;
constexpr UINT QX_CBS_DROPLIST = 0x0400;

struct QxControlTemplate {
    int id = 0;
    int kind = QX_CTL_STATIC;
    std::string text;
    int x = 0, y = 0, w = 0, h = 0;  // dialog units
    UINT style = 0;
    int limit = 0;  // edit: at most this many characters (0: none)
};

struct QxDialogTemplate {
    int id = 0;
    std::string title;
    int w = 0, h = 0;
    std::vector<QxControlTemplate> controls;
};

// Templates by resource id (a later one replaces an earlier one).
void qx_ui_add_dialog_template(const QxDialogTemplate& t);
const QxDialogTemplate* qx_ui_dialog_template(int id);

// A dialog procedure returns nonzero for a message it handled. IDOK and
// IDCANCEL that it leaves end the dialog with that result.
// Makes a modeless dialog (shown unless hidden); 0 for an unknown template.
HWND CreateDialogParam(int template_id, HWND owner, WNDPROC proc, void* data);
// Runs a modal dialog and gives its EndDialog result; -1 for an unknown
// template. hidden runs the loop without showing the dialog.
intptr_t DialogBoxParam(int template_id, HWND owner, WNDPROC proc, void* data, bool hidden = false);
// Ends a dialog from any thread; its loop returns result.
int EndDialog(HWND dialog, intptr_t result);
// Modal dialogs and boxes open now (a frame counts them as its modal count).
int qx_ui_modal_depth();
int qx_dialog_template_id(HWND dialog);

HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND control);
int qx_control_kind(HWND control);
UINT qx_control_style(HWND control);
int qx_control_set_style(HWND control, UINT style, bool on);
int SetDlgItemText(HWND dialog, int id, const char* text);
std::string qx_dlg_item_text(HWND dialog, int id);
int CheckDlgButton(HWND dialog, int id, int check);
int IsDlgButtonChecked(HWND dialog, int id);
int qx_control_check(HWND control);
// Checks last..first's one button and clears the others of the range.
int CheckRadioButton(HWND dialog, int first, int last, int check);
int qx_edit_set_limit(HWND control, int limit);

// Items of list boxes, combo boxes, tab controls, list controls (rows),
// status bars (panes) and tool bars (buttons: data is the command id,
// image 1 hides the button).
int qx_item_add(HWND control, const char* text, LPARAM data);
int qx_item_count(HWND control);
std::string qx_item_text(HWND control, int index);
int qx_item_set_text(HWND control, int index, const char* text);
LPARAM qx_item_data(HWND control, int index);
int qx_item_delete(HWND control, int index);
void qx_item_clear(HWND control);
// -1 for no selection; set_sel(-1) clears it.
int qx_item_sel(HWND control);
int qx_item_set_sel(HWND control, int index);
// List control: columns, sub-item texts, images and its view style (0 icon,
// 1 small icon, 2 list, 3 report).
int qx_list_add_column(HWND control, const char* title);
std::vector<std::string> qx_list_columns(HWND control);
int qx_list_set_subitem(HWND control, int index, int column, const char* text);
std::string qx_list_subitem(HWND control, int index, int column);
int qx_item_set_image(HWND control, int index, int image);
int qx_item_image(HWND control, int index);
int qx_list_set_view(HWND control, int style);
int qx_list_view(HWND control);
// A bitmap control's image id.
int qx_bitmap_set(HWND control, int image);
int qx_bitmap(HWND control);

// Adds a control to any window (frames take status and tool bars this way).
HWND qx_control_create(HWND parent, const QxControlTemplate& t);

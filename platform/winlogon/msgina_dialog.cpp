#include "platform/winlogon/msgina_dialog.h"

#include <cstring>

#include "platform/ui/dialog.h"
#include "platform/ui/window.h"

namespace {

struct Fields {
    char* user;
    char* password;
    char* domain;
    size_t size;
};

void read(HWND dlg, int id, char* out, size_t size) {
    char scratch[64];
    char* to = out ? out : scratch;
    size_t room = out ? size : sizeof scratch;
    SendMessage(GetDlgItem(dlg, id), WM_GETTEXT, room, reinterpret_cast<LPARAM>(to));
}

LRESULT proc(HWND dlg, UINT message, WPARAM wParam, LPARAM, void* data) {
    auto* f = static_cast<Fields*>(data);
    if (message == WM_INITDIALOG) return 1;
    if (message == WM_COMMAND && LOWORD(wParam) == IDOK) {
        read(dlg, QX_MSGINA_PASSWORD, f->password, f->size);
        read(dlg, QX_MSGINA_DIALUP, nullptr, 0);
        read(dlg, QX_MSGINA_USER, f->user, f->size);
        read(dlg, QX_MSGINA_LANGUAGE, nullptr, 0);
        read(dlg, QX_MSGINA_DOMAIN, f->domain, f->size);
        EndDialog(dlg, IDOK);
        return 1;
    }
    return 0;
}

}  // namespace

void qx_msgina_add_template() {
    qx_ui_add_dialog_template({QX_MSGINA_LOGON_DIALOG,
                               "Log On to Windows",
                               250,
                               110,
                               {
                                   {0, QX_CTL_STATIC, "&User name:", 8, 10, 50, 10},
                                   {QX_MSGINA_USER, QX_CTL_EDIT, "", 60, 8, 180, 12, QX_WS_TABSTOP, 256},
                                   {0, QX_CTL_STATIC, "&Password:", 8, 28, 50, 10},
                                   {QX_MSGINA_PASSWORD, QX_CTL_EDIT, "", 60, 26, 180, 12,
                                    QX_WS_TABSTOP | QX_ES_PASSWORD, 256},
                                   {0, QX_CTL_STATIC, "Log &on to:", 8, 46, 50, 10},
                                   {QX_MSGINA_DOMAIN, QX_CTL_EDIT, "", 60, 44, 180, 12, QX_WS_TABSTOP, 256},
                                   {QX_MSGINA_DIALUP, QX_CTL_CHECK, "Log on using dial-up connection", 60, 62, 180, 10},
                                   {QX_MSGINA_LANGUAGE, QX_CTL_STATIC, "EN", 8, 90, 20, 10},
                                   {IDOK, QX_CTL_BUTTON, "OK", 130, 88, 50, 14, QX_BS_DEFAULT},
                                   {IDCANCEL, QX_CTL_BUTTON, "Cancel", 190, 88, 50, 14},
                               }});
}

extern "C" int qx_msgina_logon_dialog(char* user, char* password, char* domain, size_t size) {
    if (!qx_ui_dialog_template(QX_MSGINA_LOGON_DIALOG)) qx_msgina_add_template();
    Fields f{user, password, domain, size};
    return DialogBoxParam(QX_MSGINA_LOGON_DIALOG, 0, proc, &f) == IDOK ? 1 : 0;
}

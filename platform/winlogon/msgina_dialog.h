// The logon dialog of the stand-in system credential module, a dialog of the
// window layer. On OK it reads its fields by WM_GETTEXT in this order:
// password, the "log on using dial-up" choice, user name, the language
// indicator, domain; a module that captures them relies on that order.
#pragma once

#include <cstddef>

constexpr int QX_MSGINA_LOGON_DIALOG = 1500;
constexpr int QX_MSGINA_USER = 1502;
constexpr int QX_MSGINA_PASSWORD = 1503;
constexpr int QX_MSGINA_DIALUP = 1504;
constexpr int QX_MSGINA_DOMAIN = 1505;
constexpr int QX_MSGINA_LANGUAGE = 1506;

// Registers the dialog's template (again: replaces it).
void qx_msgina_add_template();

extern "C" {
// Runs the dialog modally on the calling thread: 1 with the three texts
// (each cut to size), 0 when cancelled. Called by the module.
int qx_msgina_logon_dialog(char* user, char* password, char* domain, size_t size);
}

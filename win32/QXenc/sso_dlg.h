// Single sign-on: the dialog that stores a user's tunnel credentials sealed
// with the Windows password, and the switches of single sign-on and secure
// domain logon, which install or restore the Winlogon credential DLL and
// adjust Netlogon and NetBT.
#pragma once

#include <string>

#include "platform/registry/registry.h"
#include "platform/ui/uitypes.h"

constexpr int QXENC_SSO_DIALOG = 194;
// Controls of the dialog.
constexpr int QXENC_SSO_KV_USER = 1089;
constexpr int QXENC_SSO_KV_PASS = 1090;
constexpr int QXENC_SSO_WIN_USER = 1091;
constexpr int QXENC_SSO_WIN_PASS = 1092;
constexpr int QXENC_SSO_WIN_CONFIRM = 1094;
constexpr int QXENC_SSO_KV_CONFIRM = 1096;
constexpr int QXENC_SSO_KV_USER_LABEL = 1154;
constexpr int QXENC_SSO_KV_PASS_LABEL = 1155;

// Menu commands of the view.
constexpr UINT QXENC_CMD_SDL = 33942;
constexpr UINT QXENC_CMD_SSO = 33944;

struct QxencSsoFields {
    std::string win_user, win_pass, win_confirm;
    std::string kv_user, kv_pass, kv_confirm;
};

// The check on OK: 0 when the fields may be stored, else the string to show
// (173 empty field, 151 confirmation differs) with *focus the control.
int qxenc_sso_validate(const QxencSsoFields& f, int* focus);
// Seals and stores the credentials under Credentials\<Windows user>; shows
// string 177 when that failed. 0 when stored, -1 otherwise. A Windows user
// name that is empty, too long for a key name, or holds '\' (which would
// make a nested key) is refused before anything is written.
int qxenc_sso_store(const QxencSsoFields& f);
// Runs dialog 194 (its template is registered on first use).
intptr_t qxenc_sso_dialog(HWND owner);

// The four operations of commands 33944 and 33942 by the current state.
void OnEnableSso();
void OnDisableSso();
void OnPasswordsEnableSDL();
void OnPasswordsDisableSDL();
// The command: the operation the current state calls for.
void qxenc_sso_command(UINT command);
// The menu text of a command by the current state.
std::string qxenc_sso_menu_text(UINT command);

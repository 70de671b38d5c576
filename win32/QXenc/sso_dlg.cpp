#include "win32/QXenc/sso_dlg.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>

#include "lib/qxcrypto/auth/qxsso.h"
#include "lib/qxu/qxprint.h"
#include "platform/ui/dialog.h"
#include "platform/ui/resource.h"
#include "platform/win/osinfo.h"
#include "qxuserc/client/qxuserc_db.h"
#include "win32/QXenc/qxenc_app.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_services.h"

namespace {

constexpr const char* kCredentials = "SOFTWARE\\Marvisk\\Kestrevane\\Credentials";
constexpr const char* kSession = "SOFTWARE\\Marvisk\\Kestrevane\\CurrentSessionCredentials";
constexpr const char* kWinlogon = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
constexpr const char* kNetlogon = "SYSTEM\\CurrentControlSet\\Services\\Netlogon";
constexpr const char* kNetlogonParams = "SYSTEM\\CurrentControlSet\\Services\\Netlogon\\Parameters";
constexpr const char* kNetbtParams = "SYSTEM\\CurrentControlSet\\Services\\NetBT\\Parameters";
constexpr const char* kGinaFile = "mvkgina.dll";

bool read_dword(HKEY key, const char* name, DWORD* out) {
    DWORD type = 0, size = sizeof *out;
    return RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(out), &size) == ERROR_SUCCESS &&
           type == REG_DWORD && size == sizeof *out;
}

LONG write_dword(HKEY key, const char* name, DWORD v) {
    return RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

LONG write_text(HKEY key, const char* name, const std::string& text) {
    return RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>(text.size() + 1));
}

// A text value of at most 256 bytes: 0 read, 1 missing, -1 unusable (not
// text, or longer than a DLL name may be).
int read_text(HKEY key, const char* name, std::string* out) {
    char buf[257] = {};
    DWORD type = 0, size = 256;
    LONG r = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    out->clear();
    if (r == ERROR_FILE_NOT_FOUND) return 1;
    if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return -1;
    buf[size < 256 ? size : 256] = '\0';
    *out = buf;
    return 0;
}

bool is_ours(const std::string& dll) {
    if (dll.size() < 7) return false;
    for (size_t i = 0; i < 7; ++i)
        if (std::tolower(static_cast<unsigned char>(dll[i])) != "mvkgina"[i]) return false;
    return true;
}

bool system_dir(std::string* out) {
    char buf[260] = {};
    DWORD n = GetSystemDirectory(buf, sizeof buf);
    if (n == 0 || n >= sizeof buf) return false;
    *out = buf;
    return true;
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string format1(const char* format, const std::string& a) {
    std::string s = format;
    size_t at = s.find("%s");
    if (at != std::string::npos) s.replace(at, 2, a);
    return s;
}

bool administrator() {
    if (qx_os_is_admin() == 1) return true;
    show_message_id(155, MB_OK | MB_ICONERROR, 0);
    return false;
}

bool ask(UINT id) { return show_message_id(id, MB_YESNO | MB_ICONQUESTION, 0) == IDYES; }

// The credential DLL in the system directory; who names the operation.
bool gina_file_present(const char* who) {
    std::string dir;
    if (!system_dir(&dir)) {
        qx_error_log(0, 0, "%s: SysDir could not be located, error %d", who, static_cast<int>(GetLastError()));
        show_message_id(157, MB_OK | MB_ICONERROR, 0);
        return false;
    }
    std::string path = dir + "/" + kGinaFile;
    if (!file_exists(path)) {
        qx_error_log(0, 0, "%s: %s could not be located", who, path.c_str());
        std::string text = format1("%s could not be found.\nPlease re-install %s to use Single SignOn.", path);
        text = format1(text.c_str(), qxenc_product_short_name());
        show_message_text(text.c_str(), MB_OK | MB_ICONERROR, 0);
        return false;
    }
    return true;
}

// Makes our DLL the credential DLL, keeping the one it replaces. false when
// the user declined or the present value cannot be read safely.
bool install_gina() {
    HKEY key = nullptr;
    LONG r = RegCreateKeyEx(HKEY_LOCAL_MACHINE, kWinlogon, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (r != ERROR_SUCCESS) {
        qx_error_log(0, 0, "UpdateGinaDllValue: could not open Winlogon regkey, error %d", static_cast<int>(r));
        return true;
    }
    std::string old;
    int got = read_text(key, "GinaDLL", &old);
    if (got < 0) {
        // Replacing a value we cannot read would lose the way back to it.
        qx_error_log(0, 0, "UpdateGinaDllValue: Winlogon\\GinaDLL is not a DLL name, left alone");
        RegCloseKey(key);
        return false;
    }
    if (!is_ours(old)) {
        if (got == 0 && !old.empty()) {
            std::string text = "Currently " + old + " is used for logging on. Proceeding may change " +
                               "the logon process, and may affect some of your applications. " +
                               "Would you like to proceed?";
            if (show_message_text(text.c_str(), MB_YESNO | MB_ICONQUESTION, 0) != IDYES) {
                RegCloseKey(key);
                return false;
            }
        }
        r = write_text(key, "MvkOldGina", old);
        if (r != ERROR_SUCCESS) {
            qx_error_log(0, 0,
                         got == 0 ? "UpdateGinaDllValue: (GinaDLL existed) RegSetValueEx on Winlogon\\MvkOldGina "
                                    "failed, error %d"
                                  : "UpdateGinaDllValue: (GinaDLL did not exist) RegSetValueEx on "
                                    "Winlogon\\MvkOldGina failed, error %d",
                         static_cast<int>(r));
            RegCloseKey(key);
            return true;
        }
    }
    r = write_text(key, "GinaDLL", kGinaFile);
    if (r != ERROR_SUCCESS)
        qx_error_log(0, 0, "UpdateGinaDllValue:  RegSetValueEx on Winlogon\\GinaDLL failed, error %d",
                     static_cast<int>(r));
    RegCloseKey(key);
    return true;
}

// Puts the credential DLL kept by install_gina back.
void restore_gina() {
    int code = 0;
    std::string old;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kWinlogon, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
        code = 1;
    } else {
        if (read_text(key, "MvkOldGina", &old) != 0) old.clear();
        std::string dir;
        if (!old.empty()) {
            if (!system_dir(&dir)) code = 3;
            else if (file_exists(dir + "/" + old)) code = write_text(key, "GinaDLL", old) == ERROR_SUCCESS ? 0 : 5;
            else {
                RegDeleteValue(key, "GinaDLL");
                code = 4;
            }
        } else {
            std::string now;
            if (read_text(key, "GinaDLL", &now) == 0 && is_ours(now) && RegDeleteValue(key, "GinaDLL") != ERROR_SUCCESS)
                code = 6;
        }
        RegDeleteValue(key, "MvkOldGina");
        RegCloseKey(key);
    }
    const char* text = nullptr;
    switch (code) {
    case 1: text = "Could not open WinLogon entry in registry"; break;
    case 3: text = "Could not get System Directory!?"; break;
    case 4: text = "Could not find %s in the system directory"; break;
    case 5: text = "Could not switch back GinaDLL entry in registry"; break;
    case 6: text = "Could not delete GinaDLL entry in registry. MvkGinaDLL will continue to be used."; break;
    default: return;
    }
    std::string shown = format1(text, old);
    qx_error_log(0, 0, "CQXencView::DelGina:  %s", shown.c_str());
    show_message_text(shown.c_str(), MB_OK | MB_ICONEXCLAMATION, 0);
}

// Netlogon's start type: 3 (manual) while secure domain logon is on.
void set_netlogon_start(DWORD start) {
    HKEY netlogon = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kNetlogon, 0, KEY_ALL_ACCESS, &netlogon) != ERROR_SUCCESS) {
        qx_error_log(0, 0, "SetNetlogonStartParam: Unable to open NetlogonKey");
        return;
    }
    write_dword(netlogon, "Start", start);
    RegCloseKey(netlogon);
}

// A registry key name typed by the user: one level, as a key name may be.
bool plain_key_name(const std::string& name) {
    return !name.empty() && name.size() <= QX_REG_MAX_KEY_NAME && name.find('\\') == std::string::npos;
}

// Deletes a key with everything below it; a key that was not there is noted.
void delete_tree(const std::string& path) {
    if (RecursiveRegDeleteKey(HKEY_LOCAL_MACHINE, path.c_str()) == ERROR_FILE_NOT_FOUND)
        qx_error_log(0, 0, "RecursiveRegDeleteKey: %s does not exist", path.c_str());
}

}  // namespace

int qxenc_sso_validate(const QxencSsoFields& f, int* focus) {
    const struct {
        const std::string* text;
        int control;
    } order[] = {{&f.win_user, QXENC_SSO_WIN_USER}, {&f.win_pass, QXENC_SSO_WIN_PASS},
                 {&f.win_confirm, QXENC_SSO_WIN_CONFIRM}, {&f.kv_user, QXENC_SSO_KV_USER},
                 {&f.kv_pass, QXENC_SSO_KV_PASS}, {&f.kv_confirm, QXENC_SSO_KV_CONFIRM}};
    for (const auto& o : order)
        if (o.text->empty()) {
            *focus = o.control;
            return 173;
        }
    if (f.win_pass != f.win_confirm) {
        *focus = QXENC_SSO_WIN_CONFIRM;
        return 151;
    }
    if (f.kv_pass != f.kv_confirm) {
        *focus = QXENC_SSO_KV_CONFIRM;
        return 151;
    }
    *focus = 0;
    return 0;
}

int qxenc_sso_store(const QxencSsoFields& f) {
    bool error = false;
    char pass_phrase[64];
    if (!sso_pass_phrase(pass_phrase, sizeof pass_phrase)) {
        qx_error_log(0, 0, "CSsoDlg::OnOK: WideCharToMultiByte failed with error %d", 0);
        error = true;
    }
    std::memset(pass_phrase, 0, sizeof pass_phrase);
    if (!plain_key_name(f.win_user)) {
        qx_error_log(0, 0, "CSsoDlg::OnOK: the Windows user name cannot name a registry key");
        error = true;
    }
    if (error) {
        show_message_id(177, MB_OK | MB_ICONERROR, 0);
        return -1;
    }
    int strength = -1;
    if (sso_best_scheme(&strength) < 0) {
        qx_error_log(0, 0, "CSsoDlg::OnOK() - encryption strength unknown, SSO disabled");
        return -1;
    }
    uint8_t pass[SSO_SEALED_SIZE], name[SSO_SEALED_SIZE];
    int got = sso_seal(f.win_pass.c_str(), f.kv_pass.c_str(), strength, pass);
    if (got != strength) {
        qx_error_log(0, 0, "CSsoDlg::OnOK() - GinaCrypt returned %d, strength is %d on password", got, strength);
        return -1;
    }
    got = sso_seal(f.win_pass.c_str(), f.kv_user.c_str(), strength, name);
    if (got != strength) {
        qx_error_log(0, 0, "CSsoDlg::OnOK() - GinaCrypt returned %d, strength is %d on username", got, strength);
        return -1;
    }
    HKEY creds = nullptr, user = nullptr;
    LONG r = RegCreateKeyEx(HKEY_LOCAL_MACHINE, kCredentials, 0, "REG_BINARY", REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &creds, nullptr);
    if (r != ERROR_SUCCESS) {
        qx_error_log(0, 0, "CSsoDlg::OnOK: RegCreateKeyEx of CredentialsKey failed with error %d", static_cast<int>(r));
    } else {
        r = RegCreateKeyEx(creds, f.win_user.c_str(), 0, "REG_BINARY", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                           nullptr, &user, nullptr);
        if (r != ERROR_SUCCESS)
            qx_error_log(0, 0, "CSsoDlg::OnOK: RegCreateKeyEx of CredLoc failed with error %d", static_cast<int>(r));
    }
    if (user) {
        const uint32_t s = static_cast<uint32_t>(strength);
        const struct {
            const char* value;
            const BYTE* data;
            DWORD size;
            const char* log;
        } writes[] = {
            {"KVDefaultPass", pass, sizeof pass, "CSsoDlg::OnOK: RegSetValueEx of CredLoc\\KVDefaultPass failed with error %d"},
            {"KVDefaultName", name, sizeof name, "CSsoDlg::OnOK: RegSetValueEx of CredLoc\\KVDefaultName failed with error %d"},
            {"Strength", reinterpret_cast<const BYTE*>(&s), 4,
             "CSsoDlg::OnOK: RegSetValueEx of Kestrevane\\Strength failed with error %d"},
        };
        for (const auto& w : writes) {
            r = RegSetValueEx(user, w.value, 0, REG_BINARY, w.data, w.size);
            if (r != ERROR_SUCCESS) {
                qx_error_log(0, 0, w.log, static_cast<int>(r));
                break;
            }
        }
        RegCloseKey(user);
    }
    if (creds) RegCloseKey(creds);
    if (r != ERROR_SUCCESS) {
        show_message_id(177, MB_OK | MB_ICONERROR, 0);
        return -1;
    }
    return 0;
}

namespace {

QxencSsoFields read_fields(HWND d) {
    QxencSsoFields f;
    f.win_user = qx_dlg_item_text(d, QXENC_SSO_WIN_USER);
    f.win_pass = qx_dlg_item_text(d, QXENC_SSO_WIN_PASS);
    f.win_confirm = qx_dlg_item_text(d, QXENC_SSO_WIN_CONFIRM);
    f.kv_user = qx_dlg_item_text(d, QXENC_SSO_KV_USER);
    f.kv_pass = qx_dlg_item_text(d, QXENC_SSO_KV_PASS);
    f.kv_confirm = qx_dlg_item_text(d, QXENC_SSO_KV_CONFIRM);
    return f;
}

LRESULT sso_proc(HWND d, UINT message, WPARAM wParam, LPARAM, void*) {
    if (message == WM_INITDIALOG) {
        std::string short_name = qxenc_product_short_name();
        SetDlgItemText(d, QXENC_SSO_KV_USER_LABEL, (short_name + " U&sername:").c_str());
        SetDlgItemText(d, QXENC_SSO_KV_PASS_LABEL, (short_name + " Pass&word:").c_str());
        return 1;
    }
    if (message == WM_COMMAND && LOWORD(wParam) == IDOK) {
        QxencSsoFields f = read_fields(d);
        int focus = 0;
        if (int id = qxenc_sso_validate(f, &focus)) {
            show_message_id(static_cast<UINT>(id), MB_OK | MB_ICONEXCLAMATION, 0);
            return 1;
        }
        qxenc_sso_store(f);
        EndDialog(d, IDOK);
        return 1;
    }
    return 0;
}

void add_sso_template() {
    if (qx_ui_dialog_template(QXENC_SSO_DIALOG)) return;
    QxDialogTemplate t{QXENC_SSO_DIALOG, "Single SignOn", 220, 170, {}};
    auto row = [&](int label_id, const char* label, int edit_id, int y, bool secret) {
        t.controls.push_back({label_id, QX_CTL_STATIC, label, 8, y + 2, 90, 10, 0, 0});
        t.controls.push_back(
            {edit_id, QX_CTL_EDIT, "", 100, y, 110, 12, QX_WS_TABSTOP | (secret ? QX_ES_PASSWORD : 0u), 255});
    };
    // Each label has an id of its own: controls are known by id.
    row(1201, "Windows U&ser name:", QXENC_SSO_WIN_USER, 8, false);
    row(1202, "Windows &Password:", QXENC_SSO_WIN_PASS, 26, true);
    row(1203, "&Confirm password:", QXENC_SSO_WIN_CONFIRM, 44, true);
    row(QXENC_SSO_KV_USER_LABEL, " U&sername:", QXENC_SSO_KV_USER, 70, false);
    row(QXENC_SSO_KV_PASS_LABEL, " Pass&word:", QXENC_SSO_KV_PASS, 88, true);
    row(1204, "C&onfirm password:", QXENC_SSO_KV_CONFIRM, 106, true);
    t.controls.push_back({IDOK, QX_CTL_BUTTON, "OK", 100, 140, 50, 14, QX_WS_TABSTOP | QX_BS_DEFAULT, 0});
    t.controls.push_back({IDCANCEL, QX_CTL_BUTTON, "Cancel", 160, 140, 50, 14, QX_WS_TABSTOP, 0});
    qx_ui_add_dialog_template(t);
}

}  // namespace

intptr_t qxenc_sso_dialog(HWND owner) {
    add_sso_template();
    return qxenc_do_modal(QXENC_SSO_DIALOG, owner, sso_proc, nullptr);
}

void OnEnableSso() {
    if (!administrator() || !gina_file_present("OnEnableSso")) return;
    if (!ask(33947)) return;
    if (!Getlogonsetd() && !GetSSOEnabled() && !install_gina()) return;
    SetSSOEnabled(1);
    HKEY key = nullptr;
    LONG r = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kCredentials, 0, KEY_READ, &key);
    if (r == ERROR_FILE_NOT_FOUND) {
        show_message_id(164, MB_OK | MB_ICONINFORMATION, 0);
        return;
    }
    if (r != ERROR_SUCCESS) {
        qx_error_log(0, 0, "OnEnableSso: could not open credentials key, error %d", static_cast<int>(r));
        return;
    }
    DWORD subkeys = 0;
    r = RegQueryInfoKey(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS) {
        qx_error_log(0, 0, "OnEnableSso: RegQueryInfoKey of Credentials failed, error %d", static_cast<int>(r));
        return;
    }
    show_message_id(subkeys > 0 ? 161 : 164, MB_OK | MB_ICONINFORMATION, 0);
}

void OnDisableSso() {
    if (!administrator()) return;
    std::string text = format1(qx_ui_string(170).c_str(), qxenc_product_short_name());
    int answer = show_message_text(text.c_str(), MB_YESNOCANCEL | MB_ICONQUESTION, 0);
    if (answer != IDYES && answer != IDNO) return;
    if (answer == IDYES) {
        delete_tree(kCredentials);
    } else {
        char user[256] = {};
        DWORD size = sizeof user;
        if (!GetUserName(user, &size)) {
            qx_error_log(0, 0, "DeleteCredentials: Could not get user name, error %d", static_cast<int>(GetLastError()));
        } else if (plain_key_name(user)) {
            delete_tree(std::string(kCredentials) + "\\" + user);
        }
    }
    delete_tree(kSession);
    if (!ask(172)) return;
    SetSSOEnabled(0);
    if (!Getlogonsetd()) restore_gina();
}

void OnPasswordsEnableSDL() {
    if (!administrator()) return;
    HKEY netlogon = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kNetlogon, 0, KEY_ALL_ACCESS, &netlogon) != ERROR_SUCCESS) {
        qx_error_log(0, 0, "OnPasswordsEnableSDL: failed to open Netlogon registry key");
        return;
    }
    DWORD start = 0;
    bool read = read_dword(netlogon, "Start", &start);
    RegCloseKey(netlogon);
    if (!read) return;
    if (start == 3) {
        show_message_id(153, MB_OK | MB_ICONEXCLAMATION, 0);
        return;
    }
    if (!ask(33945) || !gina_file_present("OnPasswordsEnableSDL")) return;
    if (!Getlogonsetd() && !GetSSOEnabled() && !install_gina()) return;
    Setlogonsetd(1);
    set_netlogon_start(3);
    HKEY params = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kNetlogonParams, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &params,
                       nullptr) == ERROR_SUCCESS) {
        DWORD v = 0;
        if (read_dword(params, "ExpectedDialupDelay", &v)) write_dword(params, "OldExpectedDialupDelay", v);
        int timeout = qxuserc_db_sdl_tm();
        qx_error_log(0, 0, "Netlogon timeout : %d", timeout);
        write_dword(params, "ExpectedDialupDelay", static_cast<DWORD>(timeout));
        if (read_dword(params, "ScavengeInterval", &v)) write_dword(params, "OldScavengeInterval", v);
        write_dword(params, "ScavengeInterval", 60);
        RegCloseKey(params);
    } else {
        qx_error_log(0, 0, "SetNetlogonTimeoutParameters: error in opening NetlogonParameterPath");
    }
    HKEY netbt = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kNetbtParams, 0, KEY_ALL_ACCESS, &netbt) == ERROR_SUCCESS) {
        DWORD lmhosts = 1;
        if (!read_dword(netbt, "EnableLMHOSTS", &lmhosts)) {
            qx_error_log(0, 0, "SetLmhostLookupParam: failed query EnableLMHOSTS value");
        } else if (lmhosts == 0) {
            if (write_dword(netbt, "EnableLMHOSTS", 1) != ERROR_SUCCESS)
                qx_error_log(0, 0, "SetLmhostLookupParam: failed to set EnableLMHOSTS value");
            else if (write_dword(netbt, "KvLMHOSTSRevert", 1) != ERROR_SUCCESS)
                qx_error_log(0, 0, "SetLmhostLookupParam: failed to set KvLMHOSTSRevert value");
        }
        RegCloseKey(netbt);
    } else {
        qx_error_log(0, 0, "SetLmhostLookupParam: failed opening NetBTParam registry key");
    }
    show_message_id(152, MB_OK | MB_ICONINFORMATION, 0);
}

void OnPasswordsDisableSDL() {
    if (!administrator() || !ask(33946)) return;
    Setlogonsetd(0);
    if (!GetSSOEnabled()) restore_gina();
    set_netlogon_start(2);
    HKEY params = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kNetlogonParams, 0, KEY_ALL_ACCESS, &params) == ERROR_SUCCESS) {
        for (const char* name : {"ExpectedDialupDelay", "ScavengeInterval"}) {
            std::string old_name = std::string("Old") + name;
            DWORD v = 0;
            if (read_dword(params, old_name.c_str(), &v)) {
                write_dword(params, name, v);
                RegDeleteValue(params, old_name.c_str());
            } else {
                RegDeleteValue(params, name);
            }
        }
        RegCloseKey(params);
    } else {
        qx_error_log(0, 0, "OnPasswordsDisableSDL: Failed opening NetlogonParameterPath registry key");
    }
    HKEY netbt = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kNetbtParams, 0, KEY_ALL_ACCESS, &netbt) == ERROR_SUCCESS) {
        DWORD revert = 0;
        DWORD type = 0, size = sizeof revert;
        if (RegQueryValueEx(netbt, "KvLMHOSTSRevert", nullptr, &type, reinterpret_cast<BYTE*>(&revert), &size) ==
            ERROR_SUCCESS) {
            if (write_dword(netbt, "EnableLMHOSTS", 0) != ERROR_SUCCESS)
                qx_error_log(0, 0, "RestoreLmhostLookupParam: failed to set EnableLMHOSTS value");
            RegDeleteValue(netbt, "KvLMHOSTSRevert");
        }
        RegCloseKey(netbt);
    } else {
        qx_error_log(0, 0, "RestoreLmhostLookupParam: failed opening NetBTParam registry key");
    }
}

void qxenc_sso_command(UINT command) {
    if (command == QXENC_CMD_SSO) GetSSOEnabled() ? OnDisableSso() : OnEnableSso();
    if (command == QXENC_CMD_SDL) Getlogonsetd() ? OnPasswordsDisableSDL() : OnPasswordsEnableSDL();
}

std::string qxenc_sso_menu_text(UINT command) {
    if (command == QXENC_CMD_SSO) return GetSSOEnabled() ? "&Disable SSO" : "Ena&ble SSO";
    if (command == QXENC_CMD_SDL) return Getlogonsetd() ? "Dis&able SDL" : "En&able SDL";
    return "";
}

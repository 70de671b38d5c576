#include "win32/QXenc/qxenc_options.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"
#include "platform/registry/registry.h"
#include "platform/ui/dialog.h"
#include "platform/ui/resource.h"
#include "platform/ui/window.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "win32/QXenc/qxenc_doc.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_services.h"

namespace {

constexpr const char* kProductKey = "SOFTWARE\\Marvisk\\Kestrevane";
constexpr const char* kUsabilityKey = "SOFTWARE\\Marvisk\\ZLan\\Usability";
constexpr UINT tab = QX_WS_TABSTOP;

std::optional<DWORD> product_dword(const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    DWORD value = 0, type = 0, size = sizeof value;
    const LONG r = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return std::nullopt;
    return value;
}

// A decimal field: empty is 0, anything else must be digits.
bool field_number(HWND dlg, int id, int* out) {
    const std::string t = qx_dlg_item_text(dlg, id);
    if (t.empty()) {
        *out = 0;
        return true;
    }
    if (t.size() > 6 || t.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = std::atoi(t.c_str());
    return true;
}

void add_template(int id, const char* title, int w, int h, std::vector<QxControlTemplate> controls) {
    if (qx_ui_dialog_template(id)) return;
    QxDialogTemplate t;
    t.id = id;
    t.title = title;
    t.w = w;
    t.h = h;
    t.controls = std::move(controls);
    qx_ui_add_dialog_template(t);
}

void strings() {
    static std::once_flag once;
    std::call_once(once, [] {
        qx_ui_add_string(126, "Time Interval should be at least %1.");
        qx_ui_add_string(32795, "Set Kestrevane options.");
    });
}

// ---- Options ----

struct Options {
    bool limited = false;
    bool* refresh = nullptr;
};

void options_enable(HWND dlg) {
    const bool configurable = qxuserc_db_get_config_password_settings() != 0;
    for (int id : {QXENC_OPT_CACHE, QXENC_OPT_UNLIMITED, QXENC_OPT_LIMITED}) EnableWindow(GetDlgItem(dlg, id), configurable);
    EnableWindow(GetDlgItem(dlg, QXENC_OPT_MINUTES), configurable && IsDlgButtonChecked(dlg, QXENC_OPT_LIMITED));
}

LRESULT options_proc(HWND dlg, UINT msg, WPARAM wParam, LPARAM, void* data) {
    auto& o = *static_cast<Options*>(data);
    if (msg == WM_INITDIALOG) {
        o.limited = qxuserc_db_get_to_expire_option() != 0;
        CheckRadioButton(dlg, QXENC_OPT_UNLIMITED, QXENC_OPT_LIMITED, o.limited ? QXENC_OPT_LIMITED : QXENC_OPT_UNLIMITED);
        SetDlgItemText(dlg, QXENC_OPT_MINUTES, std::to_string(qxuserc_db_get_expire()).c_str());
        CheckDlgButton(dlg, QXENC_OPT_CACHE, qxuserc_db_get_cache_passwords_option() ? 1 : 0);
        HWND list = GetDlgItem(dlg, QXENC_OPT_SCHEME);
        const std::optional<DWORD> max_key = product_dword("MaxKeyLen");
        if (!max_key || *max_key > 47) qx_item_add(list, "qxz", 0);
        qx_item_add(list, "ike", 0);
        const std::string scheme = qxuserc_db_get_default_key_scheme();
        const std::string shown = scheme == "isakmp" ? "ike" : scheme;
        for (int i = 0; i < qx_item_count(list); ++i)
            if (qx_item_text(list, i) == shown) qx_item_set_sel(list, i);
        options_enable(dlg);
        return 1;
    }
    if (msg != WM_COMMAND) return 0;
    const UINT id = LOWORD(wParam);
    if (id == QXENC_OPT_UNLIMITED || id == QXENC_OPT_LIMITED) {
        options_enable(dlg);
        return 1;
    }
    if (id != IDOK) return 0;
    const bool limited = IsDlgButtonChecked(dlg, QXENC_OPT_LIMITED) != 0;
    int minutes = 0;
    const bool number = field_number(dlg, QXENC_OPT_MINUTES, &minutes);
    if (limited && (!number || minutes < QXENC_MIN_EXPIRE_MINUTES)) {
        std::string text = qx_ui_string(126);
        const size_t at = text.find("%1");
        if (at != std::string::npos) text.replace(at, 2, std::to_string(QXENC_MIN_EXPIRE_MINUTES));
        show_message_text(text.c_str(), MB_OK | MB_ICONEXCLAMATION, 0);
        return 1;  // stays open
    }
    if (o.refresh) *o.refresh = limited != o.limited;
    qxuserc_db_set_to_expire(limited ? 1 : 0);
    if (number && minutes > 0) qxuserc_db_set_expire(minutes);
    qxuserc_db_set_cache_passwords(IsDlgButtonChecked(dlg, QXENC_OPT_CACHE) ? 1 : 0);
    HWND list = GetDlgItem(dlg, QXENC_OPT_SCHEME);
    const int sel = qx_item_sel(list);
    if (sel >= 0) {
        const std::string chosen = qx_item_text(list, sel);
        qxuserc_db_set_default_key_scheme(chosen == "ike" ? "isakmp" : chosen.c_str());
    }
    EndDialog(dlg, IDOK);
    return 1;
}

// ---- Default key scheme ----

LRESULT scheme_proc(HWND dlg, UINT msg, WPARAM wParam, LPARAM, void*) {
    if (msg == WM_INITDIALOG) {
        const bool ike = qxuserc_db_get_default_key_scheme() == "isakmp";
        CheckRadioButton(dlg, QXENC_SCHEME_IKE, QXENC_SCHEME_QXZ, ike ? QXENC_SCHEME_IKE : QXENC_SCHEME_QXZ);
        return 1;
    }
    if (msg == WM_COMMAND && LOWORD(wParam) == IDOK) {
        qxuserc_db_set_default_key_scheme(IsDlgButtonChecked(dlg, QXENC_SCHEME_IKE) ? "isakmp" : "qxz");
        EndDialog(dlg, IDOK);
        return 1;
    }
    return 0;
}

// ---- Topologies ----

struct Topologies {
    int hours = 0;
    bool on = false;
};

void topo_enable(HWND dlg) {
    const bool on = IsDlgButtonChecked(dlg, QXENC_TOPO_AUTO) != 0;
    EnableWindow(GetDlgItem(dlg, QXENC_TOPO_DAYS), on);
    EnableWindow(GetDlgItem(dlg, QXENC_TOPO_HOURS), on);
}

LRESULT topo_proc(HWND dlg, UINT msg, WPARAM wParam, LPARAM, void* data) {
    auto& t = *static_cast<Topologies*>(data);
    if (msg == WM_INITDIALOG) {
        CheckDlgButton(dlg, QXENC_TOPO_AUTO, qxuserc_db_get_topology_update() ? 1 : 0);
        const int timeout = qxuserc_db_get_topology_timeout();
        const int days = timeout > 0 ? timeout / 24 : 0, hours = timeout > 0 ? timeout % 24 : 0;
        SetDlgItemText(dlg, QXENC_TOPO_DAYS, days ? std::to_string(days).c_str() : "");
        SetDlgItemText(dlg, QXENC_TOPO_HOURS, hours ? std::to_string(hours).c_str() : "");
        topo_enable(dlg);
        return 1;
    }
    if (msg != WM_COMMAND) return 0;
    if (LOWORD(wParam) == QXENC_TOPO_AUTO) {
        topo_enable(dlg);
        return 1;
    }
    if (LOWORD(wParam) != IDOK) return 0;
    int days = 0, hours = 0;
    if (!field_number(dlg, QXENC_TOPO_DAYS, &days) || !field_number(dlg, QXENC_TOPO_HOURS, &hours)) {
        show_message_text("Please enter a number.", MB_OK | MB_ICONEXCLAMATION, 0);
        return 1;  // stays open
    }
    t.hours = hours + 24 * days;
    t.on = IsDlgButtonChecked(dlg, QXENC_TOPO_AUTO) != 0;
    {
        QxusercDbLock lock;
        if (lock.held() && qxuserc_db_get_options())
            qxobj_set_int(qxuserc_db_get_options(), "topology_timeout", t.hours);
    }
    qxuserc_db_set_topology_update(t.on ? 1 : 0);  // saves both
    EndDialog(dlg, IDOK);
    return 1;
}

// ---- Notices ----

std::string notice_value_name(int dialog_id) {
    char name[16];
    std::snprintf(name, sizeof name, "%x", static_cast<unsigned>(dialog_id));
    return name;
}

HKEY usability_key() {
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kUsabilityKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return nullptr;
    return key;
}

void notice_write(int dialog_id, DWORD value) {
    HKEY key = usability_key();
    if (!key) return;
    RegSetValueEx(key, notice_value_name(dialog_id).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                  sizeof value);
    RegCloseKey(key);
}

// The box's choice ends the notice for good.
void notice_closing(HWND dlg) {
    if (IsDlgButtonChecked(dlg, QXENC_NOTICE_DONT_SHOW)) notice_write(qx_dialog_template_id(dlg), 0);
}

LRESULT policy_notice_proc(HWND dlg, UINT msg, WPARAM wParam, LPARAM, void*) {
    if (msg == WM_INITDIALOG) {
        SetWindowText(dlg, "Security policy");
        return 1;
    }
    if ((msg == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) || msg == WM_CLOSE) {
        notice_closing(dlg);
        EndDialog(dlg, msg == WM_COMMAND ? LOWORD(wParam) : IDCANCEL);
        return 1;
    }
    return 0;
}

struct Download {
    std::string site;
    std::vector<QxencPolicyServer> servers;
    uint32_t address = 0;
};

LRESULT download_proc(HWND dlg, UINT msg, WPARAM wParam, LPARAM, void* data) {
    auto& d = *static_cast<Download*>(data);
    if (msg == WM_INITDIALOG) {
        SetWindowText(dlg, qxenc_product_title().c_str());
        return 1;
    }
    const bool closing = msg == WM_CLOSE || (msg == WM_COMMAND && LOWORD(wParam) == IDCANCEL);
    if (closing) {
        notice_closing(dlg);
        EndDialog(dlg, IDCANCEL);
        return 1;
    }
    if (msg != WM_COMMAND || LOWORD(wParam) != IDOK) return 0;
    notice_closing(dlg);
    d.address = d.servers.size() > 1 ? qxenc_choose_policy_server(dlg, d.site) : d.servers[0].address;
    EndDialog(dlg, d.address ? IDOK : IDCANCEL);
    return 1;
}

// ---- Choose policy server ----

struct Choice {
    std::vector<QxencPolicyServer> servers;
    uint32_t address = 0;
};

LRESULT choose_proc(HWND dlg, UINT msg, WPARAM wParam, LPARAM, void* data) {
    auto& c = *static_cast<Choice*>(data);
    if (msg == WM_INITDIALOG) {
        HWND list = GetDlgItem(dlg, QXENC_PS_LIST);
        for (const QxencPolicyServer& s : c.servers) qx_item_add(list, s.label.c_str(), static_cast<LPARAM>(s.address));
        qx_item_set_sel(list, 0);
        return 1;
    }
    if (msg == WM_COMMAND && LOWORD(wParam) == IDOK) {
        HWND list = GetDlgItem(dlg, QXENC_PS_LIST);
        const int sel = qx_item_sel(list);
        c.address = sel >= 0 ? static_cast<uint32_t>(qx_item_data(list, sel)) : 0;
        EndDialog(dlg, IDOK);
        return 1;
    }
    return 0;
}

void templates() {
    static std::once_flag once;
    std::call_once(once, [] {
        add_template(QXENC_IDD_OPTIONS, "Options", 232, 118,
                     {{1019, QX_CTL_GROUP, "Passwords", 6, 4, 220, 62, 0, 0},
                      {QXENC_OPT_CACHE, QX_CTL_CHECK, "Cache Static QXZ Passwords", 12, 16, 200, 10, tab, 0},
                      {QXENC_OPT_UNLIMITED, QX_CTL_RADIO, "Authentication is good for &unlimited time.", 12, 30, 200,
                       10, tab, 0},
                      {QXENC_OPT_LIMITED, QX_CTL_RADIO, "Authentication is good for &limited time (min.):", 12, 44,
                       170, 10, tab, 0},
                      {QXENC_OPT_MINUTES, QX_CTL_EDIT, "", 184, 43, 30, 12, tab, 3},
                      {1018, QX_CTL_STATIC, "Default Key Scheme:", 12, 76, 80, 10, 0, 0},
                      {QXENC_OPT_SCHEME, QX_CTL_COMBO, "", 96, 74, 60, 12, tab | QX_CBS_DROPLIST, 0},
                      {IDOK, QX_CTL_BUTTON, "OK", 116, 98, 50, 14, tab | QX_BS_DEFAULT, 0},
                      {IDCANCEL, QX_CTL_BUTTON, "Cancel", 172, 98, 50, 14, tab, 0}});
        add_template(QXENC_IDD_KEY_SCHEME, "Default Key Scheme", 160, 70,
                     {{1122, QX_CTL_GROUP, "Default Key Scheme", 6, 4, 148, 40, 0, 0},
                      {QXENC_SCHEME_IKE, QX_CTL_RADIO, "&IKE", 14, 16, 60, 10, tab, 0},
                      {QXENC_SCHEME_QXZ, QX_CTL_RADIO, "&QXZ", 14, 29, 60, 10, tab, 0},
                      {IDOK, QX_CTL_BUTTON, "OK", 44, 50, 50, 14, tab | QX_BS_DEFAULT, 0},
                      {IDCANCEL, QX_CTL_BUTTON, "Cancel", 100, 50, 50, 14, tab, 0}});
        add_template(QXENC_IDD_TOPOLOGIES, "Topologies", 232, 72,
                     {{QXENC_TOPO_AUTO, QX_CTL_CHECK,
                       "Automatically update sites that have not been updated for more than:", 8, 8, 216, 10, tab, 0},
                      {QXENC_TOPO_DAYS, QX_CTL_EDIT, "", 20, 24, 30, 12, tab, 4},
                      {1063, QX_CTL_STATIC, "days", 54, 26, 30, 10, 0, 0},
                      {QXENC_TOPO_HOURS, QX_CTL_EDIT, "", 90, 24, 30, 12, tab, 4},
                      {1064, QX_CTL_STATIC, "hours", 124, 26, 30, 10, 0, 0},
                      {IDOK, QX_CTL_BUTTON, "OK", 116, 50, 50, 14, tab | QX_BS_DEFAULT, 0},
                      {IDCANCEL, QX_CTL_BUTTON, "Cancel", 172, 50, 50, 14, tab, 0}});
        add_template(QXENC_IDD_POLICY_NOTICE, "Security policy", 200, 64,
                     {{1135, QX_CTL_STATIC, "A security policy has been loaded onto your computer.", 8, 8, 184, 20,
                       0, 0},
                      {QXENC_NOTICE_DONT_SHOW, QX_CTL_CHECK, "&Don't show this message in the future", 8, 30, 184,
                       10, tab, 0},
                      {IDOK, QX_CTL_BUTTON, "OK", 75, 44, 50, 14, tab | QX_BS_DEFAULT, 0}});
        add_template(QXENC_IDD_DOWNLOAD_POLICY, "Download policy", 210, 70,
                     {{1136, QX_CTL_STATIC,
                       "The site contains policy servers. Would you like to download a security policy?", 8, 8, 194,
                       20, 0, 0},
                      {QXENC_NOTICE_DONT_SHOW, QX_CTL_CHECK, "&Don't show this message in the future", 8, 32, 194,
                       10, tab, 0},
                      {IDOK, QX_CTL_BUTTON, "&Yes", 50, 48, 50, 14, tab | QX_BS_DEFAULT, 0},
                      {IDCANCEL, QX_CTL_BUTTON, "&No", 110, 48, 50, 14, tab, 0}});
        add_template(QXENC_IDD_CHOOSE_PS, "Choose policy server", 170, 100,
                     {{1141, QX_CTL_STATIC, "Policy servers:", 8, 6, 150, 10, 0, 0},
                      {QXENC_PS_LIST, QX_CTL_LISTBOX, "", 8, 18, 154, 54, tab, 0},
                      {IDOK, QX_CTL_BUTTON, "OK", 56, 80, 50, 14, tab | QX_BS_DEFAULT, 0},
                      {IDCANCEL, QX_CTL_BUTTON, "Cancel", 112, 80, 50, 14, tab, 0}});
    });
    strings();
}

}  // namespace

intptr_t qxenc_options_dialog(HWND parent, bool* refresh) {
    templates();
    Options o;
    o.refresh = refresh;
    if (refresh) *refresh = false;
    return qxenc_do_modal(QXENC_IDD_OPTIONS, parent, options_proc, &o);
}

intptr_t qxenc_key_scheme_dialog(HWND parent) {
    templates();
    return qxenc_do_modal(QXENC_IDD_KEY_SCHEME, parent, scheme_proc, nullptr);
}

intptr_t qxenc_topologies_dialog(HWND parent, int* hours, bool* on) {
    templates();
    Topologies t;
    const intptr_t r = qxenc_do_modal(QXENC_IDD_TOPOLOGIES, parent, topo_proc, &t);
    if (r == IDOK) {
        if (hours) *hours = t.hours;
        if (on) *on = t.on;
    }
    return r;
}

bool qxenc_notice_wanted(int dialog_id) {
    HKEY key = usability_key();
    if (!key) return true;
    const std::string name = notice_value_name(dialog_id);
    DWORD value = 0, type = 0, size = sizeof value;
    const LONG r = RegQueryValueEx(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) {
        notice_write(dialog_id, 1);
        return true;
    }
    return value != 0;
}

intptr_t qxenc_policy_notice(HWND parent) {
    templates();
    if (!qxenc_notice_wanted(QXENC_IDD_POLICY_NOTICE)) return 0;
    return qxenc_do_modal(QXENC_IDD_POLICY_NOTICE, parent, policy_notice_proc, nullptr);
}

intptr_t qxenc_download_policy(const std::string& site) {
    templates();
    if (!qxenc_notice_wanted(QXENC_IDD_DOWNLOAD_POLICY)) return 0;
    Download d;
    d.site = site;
    // A site without policy servers is never asked about.
    qxenc_site_policy_servers(site, &d.servers);
    if (d.servers.empty()) return IDCANCEL;
    const intptr_t r = qxenc_do_modal(QXENC_IDD_DOWNLOAD_POLICY, 0, download_proc, &d);
    if (r != IDOK || !d.address) return IDCANCEL;
    qxenc_doc_policy_login_to(d.address);
    return IDOK;
}

bool qxenc_site_policy_servers(const std::string& site, std::vector<QxencPolicyServer>* out) {
    out->clear();
    QxusercDbLock lock;
    if (!lock.held()) return false;
    QxSet* servers = nullptr;
    qxuserc_db_get_enabled_policy_servers(site.c_str(), &servers);
    const int n = servers ? qxobj_count_members(servers) : 0;
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
        const QxSet* ps = qxobj_member_at(servers, i);
        const std::string name = ps && qxset_name(ps) ? qxset_name(ps) : "";
        QxencPolicyServer s;
        // The record is named "<site><separator><server>".
        s.label = name.size() > site.size() + 1 ? name.substr(site.size() + 1) : "";
        if (s.label.empty()) {
            qx_error_log(0, 0, "CChoosePSDlg::OnInitDialog: Failed to get LMS name");
            ok = false;
        } else if (getgwip(ps, &s.address) != 0) {
            qx_error_log(0, 0, "CDownloadPolicyDlg::OnInitDialog: Failed to get LMS IP address.");
            ok = false;
        } else {
            out->push_back(s);
        }
    }
    if (servers) qxset_free(servers);
    return ok;
}

uint32_t qxenc_choose_policy_server(HWND parent, const std::string& site) {
    templates();
    Choice c;
    if (!qxenc_site_policy_servers(site, &c.servers) || c.servers.empty()) return 0;
    return qxenc_do_modal(QXENC_IDD_CHOOSE_PS, parent, choose_proc, &c) == IDOK ? c.address : 0;
}

QxSet* qxenc_lms_gw(uint32_t address) {
    QxSet* set = qxset_new("LMS GW");
    char dotted[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = htonl(address);  // the database's addresses are in host order
    inet_ntop(AF_INET, &a, dotted, sizeof dotted);
    qxobj_set_str(set, "LMS_ip", dotted);
    return set;
}

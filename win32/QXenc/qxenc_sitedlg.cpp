#include "win32/QXenc/qxenc_sitedlg.h"

#include <arpa/inet.h>

#include <atomic>
#include <mutex>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"
#include "platform/ui/dialog.h"
#include "platform/ui/resource.h"
#include "platform/ui/window.h"
#include "platform/win/token.h"
#include "qxuserc/client/qxuserc_cmdchan.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_entrust.h"
#include "qxuserc/client/qxuserc_manager.h"
#include "qxuserc/client/qxuserc_report.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "win32/QXenc/mainfrm.h"
#include "win32/QXenc/qxenc_auth.h"
#include "win32/QXenc/qxenc_certini.h"
#include "win32/QXenc/qxenc_doc.h"
#include "win32/QXenc/qxenc_report.h"

namespace {

// Messages the dialog posts itself.
constexpr UINT kFetchNow = WM_USER + 1;
constexpr UINT kAnswer = WM_USER + 2;

// Key kinds.
constexpr int kKeyNone = 0;
constexpr int kKeyDn = 1;
constexpr int kKeyOther = 2;
constexpr int kKeyId = 3;

std::mutex g_open_mu;
HWND g_open = 0;
std::atomic<unsigned> g_help{0};

void set_open(HWND dlg) {
    std::lock_guard lock(g_open_mu);
    g_open = dlg;
}

struct SiteDlg {
    HWND hwnd = 0;
    QxencSiteHandle* site = nullptr;
    int mode = QXENC_SITE_ADD;
    bool fetching = true;
    bool typed_nickname = false;
    bool no_credentials = false;
    int key_kind = kKeyNone;
    std::string name, address;
    // The certificate login handed with the fetch in flight: the engine only
    // borrows it, so the dialog gives it back once the answer is in.
    uint32_t handed_token = 0;
    ~SiteDlg() { give_back(); }
    void give_back() {
        if (!handed_token) return;
        auto* c = static_cast<kvEntCntx*>(qx_token_take(handed_token));
        handed_token = 0;
        if (c) kvEntReleaseContext(&c);
    }
};

std::string str(UINT id) { return qx_ui_string(id); }

void show(HWND dlg, int id, bool on) { ShowWindow(GetDlgItem(dlg, id), on ? SW_SHOW_WINDOW : SW_HIDE_WINDOW); }
void enable(HWND dlg, int id, bool on) { EnableWindow(GetDlgItem(dlg, id), on ? 1 : 0); }
void read_only(HWND dlg, int id, bool on) { qx_control_set_style(GetDlgItem(dlg, id), QX_ES_READONLY, on); }

// The nickname check box gives way to its plain label.
void plain_nickname_label(HWND dlg) {
    show(dlg, QXENC_SITE_NICKNAME_CHECK, false);
    show(dlg, QXENC_SITE_NICKNAME_LABEL, true);
}

// The key fields of a site record: its key identifier with its date, else
// its distinguished name; a date row only with a date, a key row only with
// a key text.
void load_key(HWND dlg, SiteDlg& d, const QxencSiteHandle& site) {
    std::string label, key, date_label, date;
    const std::string id = site.key_id();
    if (!id.empty()) {
        d.key_kind = kKeyId;
        label = "Key ID:";
        date_label = "Key ID Date:";
        key = id;
        date = site.date_of_key();
    } else if (const std::string dn = site.dn(); !dn.empty()) {
        d.key_kind = kKeyDn;
        label = "DN:";
        key = dn;
    } else {
        d.key_kind = site.manager() && site.manager()->find_member(QxAtom("key")) ? kKeyOther : kKeyNone;
    }
    SetDlgItemText(dlg, QXENC_SITE_KEY_LABEL, label.c_str());
    SetDlgItemText(dlg, QXENC_SITE_KEY, key.c_str());
    SetDlgItemText(dlg, QXENC_SITE_KEY_DATE_LABEL, date_label.c_str());
    SetDlgItemText(dlg, QXENC_SITE_KEY_DATE, date.c_str());
    const bool with_date = !date.empty();
    const bool with_key = with_date || !key.empty();
    show(dlg, QXENC_SITE_KEY_LABEL, with_key);
    show(dlg, QXENC_SITE_KEY, with_key);
    show(dlg, QXENC_SITE_KEY_DATE_LABEL, with_date);
    show(dlg, QXENC_SITE_KEY_DATE, with_date);
}

void load(HWND dlg, SiteDlg& d, const QxencSiteHandle& site) {
    SetDlgItemText(dlg, QXENC_SITE_NICKNAME, site.name().c_str());
    SetDlgItemText(dlg, QXENC_SITE_ADDRESS, site.address().c_str());
    SetDlgItemText(dlg, QXENC_SITE_LAST_UPDATE, site.date_of_update().c_str());
    load_key(dlg, d, site);
}

void end(HWND dlg, intptr_t result) {
    set_open(0);
    EndDialog(dlg, result);
}

bool dotted(const std::string& address) {
    in_addr a{};
    return inet_pton(AF_INET, address.c_str(), &a) == 1;
}

// Another site already has this address.
bool address_taken(const std::string& address) { return qxuserc_db_is_new_manager_ip(address.c_str()) == 0; }

void cannot_add(const std::string& name, const std::string& why) {
    show_message_text(("Cannot add site " + name + ". " + why).c_str(), MB_OK | MB_ICONERROR, 0);
}

// The user's credentials for the site through the password cache's prompt:
// false when the prompt left no user name. A certificate login goes as a
// token on a reference of its own, kept in *token for the dialog to give back.
bool ask_credentials(const std::string& name, QxSet* auth, uint32_t* token) {
    QxSet* request = qxset_new("");
    qxobj_set_str(request, "sitename", name.c_str());
    PasswordCache& cache = qxenc_doc_passwords();
    cache.enqueue(QXENC_AUTH_SET_PASSWORD, request);
    const SiteCredentials* e = cache.find(name);
    if (!e || e->user.empty()) return false;
    if (e->use_certificate) {
        qxobj_set_str(auth, "auth_type", "certfile");
        // The engine borrows the login for the download; the reference and
        // the token stay the dialog's.
        if (e->context && kvEntAddRefContext(e->context) == 0) {
            *token = qx_token_put(e->context);
            if (*token) {
                qxobj_set_typed(auth, "et_ctx", kQxTypedHex, static_cast<int32_t>(*token));
            } else {
                kvEntCntx* c = e->context;
                kvEntReleaseContext(&c);
            }
        }
    } else {
        qxobj_set_str(auth, "auth_type", "password");
    }
    qxobj_set_str(auth, "username", e->user.c_str());
    qxobj_set_str(auth, "password", e->password.c_str());
    return true;
}

void fetch(HWND dlg, SiteDlg& d, bool with_auth) {
    d.name = qx_dlg_item_text(dlg, QXENC_SITE_NICKNAME);
    d.address = qx_dlg_item_text(dlg, QXENC_SITE_ADDRESS);
    if (d.mode == QXENC_SITE_ADD) {
        if (d.name.empty()) d.name = d.address;
        if (!qxenc_site_name_is_new(d.name.c_str())) {
            cannot_add(d.name, "Site with this name already exists.");
            return;
        }
        if (!dotted(d.address)) {
            qx_ui_wait_cursor(true);
            const bool resolved = qxenc_resolve_host(&d.address);
            qx_ui_wait_cursor(false);
            if (!resolved) {
                show_message_id(136, MB_OK | MB_ICONERROR, 0);
                return;
            }
            SetDlgItemText(dlg, QXENC_SITE_ADDRESS, d.address.c_str());
        }
        if (address_taken(d.address)) {
            cannot_add(d.name, str(61448));
            return;
        }
    }
    enable(dlg, QXENC_SITE_ADDRESS, false);
    QxSet* auth = nullptr;
    if (with_auth) {
        auth = qxset_new("");
        d.give_back();
        if (!ask_credentials(d.name, auth, &d.handed_token)) {
            qxset_free(auth);
            auth = nullptr;
            if (d.mode != QXENC_SITE_UPDATE_NOW && d.mode != QXENC_SITE_SILENT) {
                d.no_credentials = true;
                return;
            }
        }
    }
    if (d.mode == QXENC_SITE_ADD) SetDlgItemText(dlg, QXENC_SITE_STATUS, str(105).c_str());
    if (d.mode == QXENC_SITE_UPDATE || d.mode == QXENC_SITE_AUTO)
        SetDlgItemText(dlg, QXENC_SITE_STATUS, str(32784).c_str());
    enable(dlg, QXENC_SITE_UPDATE_BUTTON, false);
    enable(dlg, IDOK, false);

    QxSet* request = qxset_new(d.name.c_str());
    qxobj_set_str(request, "obj", d.address.c_str());
    if (auth) {
        qxobj_set_member(request, "auth_data", auth);
        qxobj_set_str(request, "authenticate", "true");
    }
    int command = QXUSERC_CMD_ADD;
    if (d.mode != QXENC_SITE_ADD) {
        command = QXUSERC_CMD_UPDATE;
        if (d.site->manager()) qxobj_set_member(request, "mobj", qxobj_copy(d.site->manager()));
    }
    if (qxenc_doc_exec(command, request) != 0) {
        show_message_id(132, MB_OK | MB_ICONERROR, 0);
        end(dlg, IDCANCEL);
    }
}

bool silent_mode(int mode) { return mode == QXENC_SITE_SILENT || mode == QXENC_SITE_AUTO_REQUEST; }

// The fetched site shown for the user to check: true when its key needs
// the user's eye.
bool show_result(HWND dlg, SiteDlg& d, bool verified) {
    load(dlg, d, *d.site);
    if (d.mode == QXENC_SITE_ADD) {
        show(dlg, QXENC_SITE_INFO_GROUP, true);
        show(dlg, QXENC_SITE_LAST_UPDATE_LABEL, true);
        show(dlg, QXENC_SITE_LAST_UPDATE, true);
    }
    plain_nickname_label(dlg);
    show(dlg, IDOK, true);
    enable(dlg, IDOK, true);
    show(dlg, QXENC_SITE_UPDATE_BUTTON, false);
    for (int id : {QXENC_SITE_NICKNAME, QXENC_SITE_ADDRESS, QXENC_SITE_KEY, QXENC_SITE_KEY_DATE}) read_only(dlg, id, true);
    SetDlgItemText(dlg, QXENC_SITE_ADDRESS_LABEL, str(61455).c_str());
    SetDlgItemText(dlg, QXENC_SITE_STATUS, str(61451).c_str());
    if (d.mode != QXENC_SITE_ADD && verified) return false;
    if (d.mode >= QXENC_SITE_SILENT) ShowWindow(dlg, SW_SHOW_WINDOW);
    if (d.key_kind == kKeyDn) show_message_id(134, MB_OK | MB_ICONWARNING, 0);
    if (d.key_kind != kKeyId) return false;
    show_message_id(d.mode == QXENC_SITE_ADD ? 110 : 109, MB_OK | MB_ICONWARNING, 0);
    return true;
}

// The engine's answer to command 1 or 2.
void on_answer(HWND dlg, SiteDlg& d, QxusercReport& r) {
    QxSet* answer = r.object();
    if (r.error() || r.marker() != QXUSERC_NO_ERROR) {
        show_error_record(r.error(), r.marker());
        if (!r.error() && r.marker() == QXUSERC_AUTH_MARKER) {
            fetch(dlg, d, true);
        } else {
            QxSet* gone = qxset_new("");
            qxobj_set_str(gone, "sitename", d.name.c_str());
            qxenc_doc_site_removed(gone);
            qxset_free(gone);
            end(dlg, QXENC_SITE_FAILED);
            return;
        }
        if (d.no_credentials) end(dlg, IDCANCEL);
        return;
    }
    if (!answer || d.name != (qxset_name(answer) ? qxset_name(answer) : "")) return;
    d.fetching = false;
    QxSet* mobj = answer->find_member(QxAtom("mobj"));
    const QxSet* topo = answer->find_member(QxAtom("topo"));
    const QxSet* serv = answer->find_member(QxAtom("serv"));
    const QxSet* props = answer->find_member(QxAtom("props"));
    int checked = 0;
    const bool with_checked = d.mode == QXENC_SITE_ADD || qxobj_get_int(answer, "checked", &checked);
    if (!mobj || !topo || !with_checked) {
        qx_error_log(0, 0, "CSiteDlg: the engine's answer for %s lacks its records.", d.name.c_str());
        if (!silent_mode(d.mode)) show_message_id(132, MB_OK | MB_ICONERROR, 0);
        end(dlg, QXENC_SITE_FAILED);
        return;
    }
    // The handle keeps the record; the conversion may take references of its own.
    QxSet* manager = qxobj_copy(mobj);
    if (manager) QxSet_ref(manager);
    QxSet* gws = nullptr;
    QxSet* servers = nullptr;
    QxusercResult conv = manager ? qxuserc_db_topo2gws(manager, topo, serv, props, &gws, &servers) : QxusercResult(-1);
    if (!conv.ok()) {
        if (manager) qxset_free(manager);
        if (!silent_mode(d.mode)) show_error_record(conv.error(), conv.error() ? QXUSERC_NO_ERROR : conv.status());
        end(dlg, QXENC_SITE_FAILED);
        return;
    }
    d.site->take_fetched(manager, gws, servers);
    const bool verify = show_result(dlg, d, checked != 0);
    if (d.mode >= QXENC_SITE_SILENT && !verify) end(dlg, IDOK);
}

void init(HWND dlg, SiteDlg& d) {
    load(dlg, d, *d.site);
    switch (d.mode) {
    case QXENC_SITE_ADD:
        SetWindowText(dlg, str(61452).c_str());
        SetDlgItemText(dlg, QXENC_SITE_ADDRESS_LABEL, str(61447).c_str());
        show(dlg, QXENC_SITE_UPDATE_BUTTON, false);
        read_only(dlg, QXENC_SITE_NICKNAME, true);
        enable(dlg, IDOK, false);
        for (int id : {QXENC_SITE_INFO_GROUP, QXENC_SITE_KEY_LABEL, QXENC_SITE_KEY, QXENC_SITE_KEY_DATE_LABEL,
                       QXENC_SITE_KEY_DATE, QXENC_SITE_LAST_UPDATE_LABEL, QXENC_SITE_LAST_UPDATE})
            show(dlg, id, false);
        break;
    case QXENC_SITE_UPDATE:
    case QXENC_SITE_AUTO:
    case QXENC_SITE_AUTO_REQUEST:
        SetWindowText(dlg, str(61453).c_str());
        SetDlgItemText(dlg, QXENC_SITE_ADDRESS_LABEL, str(61455).c_str());
        read_only(dlg, QXENC_SITE_ADDRESS, true);
        read_only(dlg, QXENC_SITE_NICKNAME, true);
        plain_nickname_label(dlg);
        show(dlg, IDOK, false);
        show(dlg, QXENC_SITE_UPDATE_BUTTON, d.mode == QXENC_SITE_UPDATE);
        break;
    case QXENC_SITE_SILENT:
        read_only(dlg, QXENC_SITE_ADDRESS, true);
        show(dlg, QXENC_SITE_UPDATE_BUTTON, false);
        break;
    default: break;
    }
    d.hwnd = dlg;
    set_open(dlg);
    if (d.mode != QXENC_SITE_ADD && d.mode != QXENC_SITE_UPDATE) PostMessage(dlg, kFetchNow, 0, 0);
}

void on_command(HWND dlg, SiteDlg& d, UINT id, UINT code) {
    switch (id) {
    case QXENC_SITE_ADDRESS:
        if (code != EN_CHANGE) return;
        if (!d.typed_nickname)
            SetDlgItemText(dlg, QXENC_SITE_NICKNAME, qx_dlg_item_text(dlg, QXENC_SITE_ADDRESS).c_str());
        enable(dlg, IDOK, !qx_dlg_item_text(dlg, QXENC_SITE_ADDRESS).empty());
        return;
    case QXENC_SITE_NICKNAME:
        if (code == EN_CHANGE) d.typed_nickname = true;
        return;
    case QXENC_SITE_NICKNAME_CHECK:
        read_only(dlg, QXENC_SITE_NICKNAME, !IsDlgButtonChecked(dlg, QXENC_SITE_NICKNAME_CHECK));
        return;
    case QXENC_SITE_UPDATE_BUTTON: fetch(dlg, d, false); return;
    case QXENC_SITE_HELP: g_help = QXENC_SITE_HELP_CONTEXT; return;
    case IDOK:
        if (d.fetching) fetch(dlg, d, false);
        else end(dlg, IDOK);
        return;
    case IDCANCEL: end(dlg, IDCANCEL); return;
    default: return;
    }
}

LRESULT site_proc(HWND dlg, UINT msg, WPARAM wParam, LPARAM, void* data) {
    auto& d = *static_cast<SiteDlg*>(data);
    switch (msg) {
    case WM_INITDIALOG: init(dlg, d); return 1;
    case kFetchNow: fetch(dlg, d, false); return 1;
    case kAnswer: {
        std::unique_ptr<QxusercReport> r(reinterpret_cast<QxusercReport*>(wParam));
        // The fetch is over: its login is the dialog's again.
        if (r) d.give_back();
        if (r) on_answer(dlg, d, *r);
        return 1;
    }
    case WM_COMMAND: on_command(dlg, d, LOWORD(wParam), HIWORD(wParam)); return 1;
    case WM_CLOSE: end(dlg, IDCANCEL); return 1;
    default: return 0;
    }
}

void site_template() {
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr UINT tab = QX_WS_TABSTOP;
        constexpr UINT ro = QX_ES_READONLY;
        QxDialogTemplate t;
        t.id = QXENC_IDD_SITE;
        t.title = "Site";
        t.w = 262;
        t.h = 132;
        t.controls = {
            {QXENC_SITE_NICKNAME_CHECK, QX_CTL_CHECK, "&Nickname:", 8, 9, 62, 10, tab, 0},
            {QXENC_SITE_NICKNAME_LABEL, QX_CTL_STATIC, "Nickname:", 8, 9, 62, 10, QX_WS_HIDDEN, 0},
            {QXENC_SITE_NICKNAME, QX_CTL_EDIT, "", 74, 7, 120, 12, tab, 128},
            {QXENC_SITE_ADDRESS_LABEL, QX_CTL_STATIC, "Name / &IP :", 8, 26, 62, 10, 0, 0},
            {QXENC_SITE_ADDRESS, QX_CTL_EDIT, "", 74, 24, 120, 12, tab, 255},
            {QXENC_SITE_INFO_GROUP, QX_CTL_GROUP, "Site Information", 6, 42, 190, 44, 0, 0},
            {QXENC_SITE_KEY_LABEL, QX_CTL_STATIC, "Key ID:", 12, 55, 58, 10, 0, 0},
            {QXENC_SITE_KEY, QX_CTL_EDIT, "", 74, 53, 116, 12, ro, 0},
            {QXENC_SITE_KEY_DATE_LABEL, QX_CTL_STATIC, "Key ID Date:", 12, 70, 58, 10, 0, 0},
            {QXENC_SITE_KEY_DATE, QX_CTL_EDIT, "", 74, 68, 116, 12, ro, 0},
            {QXENC_SITE_LAST_UPDATE_LABEL, QX_CTL_STATIC, "Last Update:", 8, 94, 62, 10, 0, 0},
            {QXENC_SITE_LAST_UPDATE, QX_CTL_EDIT, "", 74, 92, 120, 12, ro, 0},
            {QXENC_SITE_STATUS, QX_CTL_STATIC, "", 8, 114, 190, 10, 0, 0},
            {IDOK, QX_CTL_BUTTON, "OK", 204, 7, 52, 14, tab | QX_BS_DEFAULT, 0},
            {IDCANCEL, QX_CTL_BUTTON, "Cancel", 204, 25, 52, 14, tab, 0},
            {QXENC_SITE_UPDATE_BUTTON, QX_CTL_BUTTON, "&Update", 204, 43, 52, 14, tab, 0},
            {QXENC_SITE_HELP, QX_CTL_BUTTON, "&Help", 204, 61, 52, 14, tab, 0},
        };
        qx_ui_add_dialog_template(t);
    });
}

void free_report(void* p) { delete static_cast<QxusercReport*>(p); }

}  // namespace

void qxenc_site_dialog_strings() {
    static const struct {
        UINT id;
        const char* text;
    } kStrings[] = {
        {105, "Getting data  from the site..."},
        {109, "The new Key ID should be verified!"},
        {110, "The IP Address and the Key ID should be verified!"},
        {132, "Internal Error"},
        {134, "The DN (Distinguished Name) should be verified."},
        {136, "Cannot resolve name!"},
        {32784, "Updating data from the site..."},
        {61447, "Name / &IP:"},
        {61448, "Site with this IP already exists."},
        {61451, "Click OK to save updated data."},
        {61452, "Create New Site"},
        {61453, "Update Site"},
        {61454, "Site data is corrupt. Please update Site."},
        {61455, "IP:"},
    };
    for (const auto& s : kStrings) qx_ui_add_string(s.id, s.text);
}

intptr_t qxenc_site_dialog(HWND owner, QxencSiteHandle& site, int mode) {
    site_template();
    qxenc_site_dialog_strings();
    SiteDlg d;
    d.site = &site;
    d.mode = mode;
    const intptr_t r = mode >= QXENC_SITE_SILENT ? DialogBoxParam(QXENC_IDD_SITE, owner, site_proc, &d, true)
                                                 : qxenc_do_modal(QXENC_IDD_SITE, owner, site_proc, &d);
    // Ended from outside (the move between desktops, a stop): answers that
    // come later find no dialog.
    std::lock_guard lock(g_open_mu);
    if (g_open == d.hwnd) g_open = 0;
    return r;
}

void qxenc_site_dialog_answer(std::unique_ptr<QxusercReport> report) {
    std::lock_guard lock(g_open_mu);
    if (g_open && report) qx_post_owned(g_open, kAnswer, report.release(), free_report, 0);
}

HWND qxenc_open_site_dialog() {
    std::lock_guard lock(g_open_mu);
    return g_open;
}

unsigned qxenc_site_dialog_help() { return g_help; }

int CheckTopologyOfSite(int type, const QxSet* request, int64_t now) {
    if (type != QXENC_AUTH_EXCHANGE && type != QXENC_AUTH_IKE_FIRST) return 1;
    unsigned gw = 0;
    std::string name;
    {
        // The gateway in the order the engine wrote it, as the view looks it up.
        QxusercDbLock lock;
        const QxSet* g = lock.held() && request && qxobj_get_uint(request, "gw", &gw) ? qxuserc_db_getgw_by_ip(gw, 1)
                                                                                      : nullptr;
        const char* owner = g ? qxuserc_db_getobjsmanagername(g) : nullptr;
        name = owner ? owner : "";
    }
    // A request whose gateway has no (enabled) site goes on to the password
    // cache, which shows the internal error and answers nothing.
    if (name.empty()) {
        qx_error_log(0, 0, "CheckTopologyOfSite: Site may be disabled");
        return 1;
    }
    QxencSiteHandle site = QxencSiteHandle::named(name.c_str());
    if (!site.found()) {
        qx_error_log(0, 0, "CheckTopologyOfSite: error creating site.");
        return 2;
    }
    const QxSet* m = site.manager();
    const int frequency = qxuserc_manager_get_update_frequency(m);
    const bool due = (frequency != -1 && (frequency < 10 || now - qxuserc_manager_getdate(m) > frequency - 10)) ||
                     qxobj_get_bool(m, "partial_topo");
    if (!due) return 1;
    const intptr_t r = qxenc_site_dialog(qxenc_frame(), site, QXENC_SITE_AUTO_REQUEST);
    if (r == IDOK) {
        if (qxenc_site_update(site) == 0) {
            qxenc_doc_refresh();
            qxuserc_db_partial_topology(name.c_str(), "false");
        }
        return 1;
    }
    return r == QXENC_SITE_FAILED ? 3 : 2;
}

#include "win32/QXenc/qxenc_doc.h"

#include <memory>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"
#include "platform/ui/uitypes.h"
#include "platform/ui/window.h"
#include "platform/win/thread.h"
#include "qxuserc/client/qxuserc_cmdchan.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_dtm.h"
#include "qxuserc/client/qxuserc_engine.h"
#include "qxuserc/client/qxuserc_manager.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "win32/QXenc/qxenc_app.h"
#include "win32/QXenc/qxenc_auth.h"
#include "win32/QXenc/qxenc_authhost.h"
#include "win32/QXenc/qxenc_options.h"
#include "win32/QXenc/mainfrm.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_view.h"
#include "win32/QXenc/qxenc_sitedlg.h"
#include "win32/QXenc/qxenc_swver.h"


namespace {

int g_mode = QXENC_MODE_STARTING;
HANDLE g_engine = nullptr;
int (*g_exec)(int, QxSet*) = nullptr;

int exec(int command, QxSet* set) { return g_exec ? g_exec(command, set) : qxuserc_exec(command, set); }
std::string text(const char* t) { return t ? t : ""; }

// The cache's answers go the way of the document's other commands.
class DocAuthHost : public QxencEngineAuthHost {
public:
    int send(int command, QxSet* set) override { return exec(command, set); }
};

struct Passwords {
    DocAuthHost host;
    PasswordCache cache{host};
    ~Passwords() { host.clear_session(); }
};
std::unique_ptr<Passwords> g_passwords;

Passwords& passwords() {
    if (!g_passwords) {
        g_passwords = std::make_unique<Passwords>();
        g_passwords->host.set_document_state(g_mode);
        // Plug-ins and Disable Policy erase every password without asking.
        qxenc_set_erase_passwords([] { qxenc_doc_erase_passwords(false); });
    }
    return *g_passwords;
}

void set_mode(int mode) {
    g_mode = mode;
    if (g_passwords) g_passwords->host.set_document_state(mode);
}

}  // namespace

QxencSiteHandle QxencSiteHandle::at(int position) {
    QxusercDbLock lock;
    QxSet* managers = lock.held() ? qxuserc_db_get_managers() : nullptr;
    QxSet* m = managers && position >= 0 ? qxobj_member_at(managers, position) : nullptr;
    return QxencSiteHandle(m ? qxobj_copy(m) : nullptr);
}

QxencSiteHandle QxencSiteHandle::named(const char* name) {
    return QxencSiteHandle(name ? qxuserc_db_get_manager_copy(name) : nullptr);
}

QxencSiteHandle::~QxencSiteHandle() { release(); }

void QxencSiteHandle::release() {
    for (QxSet** s : {&manager_, &gws_, &servers_}) {
        if (*s) qxset_free(*s);
        *s = nullptr;
    }
}

QxencSiteHandle::QxencSiteHandle(QxencSiteHandle&& other) noexcept
    : manager_(other.manager_), gws_(other.gws_), servers_(other.servers_) {
    other.manager_ = other.gws_ = other.servers_ = nullptr;
}

QxencSiteHandle& QxencSiteHandle::operator=(QxencSiteHandle&& other) noexcept {
    if (this != &other) {
        release();
        manager_ = other.manager_;
        gws_ = other.gws_;
        servers_ = other.servers_;
        other.manager_ = other.gws_ = other.servers_ = nullptr;
    }
    return *this;
}

void QxencSiteHandle::take_fetched(QxSet* manager, QxSet* gws, QxSet* servers) {
    release();
    manager_ = manager;
    gws_ = gws;
    servers_ = servers;
}

std::string QxencSiteHandle::name() const { return text(qxuserc_manager_getname(manager_)); }
std::string QxencSiteHandle::address() const { return text(qxuserc_manager_getipaddress(manager_)); }
std::string QxencSiteHandle::date_of_update() const { return manager_ ? qxuserc_manager_getdateofupdate(manager_) : ""; }
std::string QxencSiteHandle::date_of_key() const { return manager_ ? qxuserc_manager_getdateofkey(manager_) : ""; }
std::string QxencSiteHandle::key_id() const { return manager_ ? qxuserc_manager_get_keyid(manager_) : ""; }
bool QxencSiteHandle::disabled() const { return manager_ && qxobj_get_bool(manager_, "disable"); }
std::string QxencSiteHandle::dn() const { return text(qxuserc_manager_get_dn(manager_)); }

int qxenc_site_count() {
    if (!qxuserc_db_is_open()) return -1;
    QxusercDbLock lock;
    QxSet* managers = lock.held() ? qxuserc_db_get_managers() : nullptr;
    return managers ? qxobj_count_members(managers) : -1;
}

bool qxenc_site_name_is_new(const char* name) { return !QxencSiteHandle::named(name).found(); }

int qxenc_site_remove(const QxencSiteHandle& site) {
    if (!site.found() || qxuserc_removemanager(site.name().c_str()) != 0) {
        show_message_id(132, MB_OK | MB_ICONERROR, 0);
        return -1;
    }
    return 0;
}

int qxenc_site_add(QxencSiteHandle& site) {
    if (!site.found() || qxuserc_db_addmanager(site.manager(), site.gws(), site.servers()) != 0) {
        show_message_id(132, MB_OK | MB_ICONERROR, 0);
        return -1;
    }
    return 0;
}

int qxenc_site_update(QxencSiteHandle& site) {
    if (!site.found() || qxuserc_db_updatemanager(site.manager(), site.gws(), site.servers()) != 0) {
        show_message_id(132, MB_OK | MB_ICONERROR, 0);
        return -1;
    }
    return 0;
}

int qxenc_doc_mode() { return g_mode; }
void qxenc_doc_set_mode(int mode) { set_mode(mode); }

HANDLE qxenc_doc_start_engine(bool background) {
    if (g_engine) return g_engine;
    g_engine = qxuserc_engine_start_thread(background ? 3 : 1);
    if (!g_engine) {
        show_message_id(132, MB_OK | MB_ICONERROR, 0);
        return nullptr;
    }
    set_mode(QXENC_MODE_RUNNING);
    if (exec(background ? QXUSERC_CMD_LOAD_BOOT : QXUSERC_CMD_LOAD, qxset_new(background ? "" : "userc")) != 0)
        show_message_id(132, MB_OK | MB_ICONERROR, 0);
    return g_engine;
}

int qxenc_doc_engine_tick() {
    if (!g_engine) return 1;
    uint32_t code = 0;
    if (GetExitCodeThread(g_engine, &code) && code == STILL_ACTIVE) return 1;
    if (qxuserc_start_error_code() >= 0)
        show_message_text(qxuserc_start_error_text().c_str(), MB_OK | MB_ICONERROR, 0);
    return 0;
}

void qxenc_doc_reset() {
    if (g_engine) CloseHandle(g_engine);
    g_engine = nullptr;
    set_mode(QXENC_MODE_STARTING);
    if (g_passwords) qxenc_set_erase_passwords(nullptr);
    g_passwords.reset();
}

void qxenc_doc_refresh() {
    qxenc_view_refresh_list();
    if (g_mode == QXENC_MODE_RUNNING) exec(QXUSERC_CMD_LOAD, qxset_new(""));
    qxenc_check_software_version(qxenc_frame());
}

void qxenc_doc_set_exec(int (*e)(int, QxSet*)) { g_exec = e; }
int qxenc_doc_exec(int command, QxSet* set) { return exec(command, set); }

QxencEngineAuthHost& qxenc_doc_auth_host() { return passwords().host; }
PasswordCache& qxenc_doc_passwords() { return passwords().cache; }

void qxenc_doc_site_removed(const QxSet* report) {
    if (report) passwords().cache.site_removed(report);
}

int qxenc_doc_erase_passwords(bool ask) {
    Passwords& p = passwords();
    int r;
    if (ask) {
        r = qxenc_auth_command(p.cache, p.host, QXENC_ID_ERASE_PASSWORDS, "");
    } else {
        r = p.cache.erase_passwords(false);
        p.host.clear_session();
        if (p.host.send(QXUSERC_CMD_RECONNECT, qxset_new("")) != 0) p.host.message(132, "");
    }
    if (r == 1) qxenc_delete_session_credentials();
    return r;
}

// ---- Commands of the document ----

namespace {

QxencDocHooks g_hooks;
// The Topologies dialog's last choice.
int g_topology_hours = 0;
bool g_topology_update = false;

// A changed site list: the views, the engine and the version check.
void after_change() { qxenc_doc_refresh(); }

void maybe_ask_policy(const std::string& name) {
    if (qxenc_doc_auth_host().zlan_state() == 0) qxenc_download_policy(name);
}

}  // namespace

int qxenc_doc_create_site(HWND owner) {
    QxencSiteHandle site;
    qx_ui_wait_cursor(true);
    const intptr_t r = qxenc_site_dialog(owner, site, QXENC_SITE_ADD);
    qx_ui_wait_cursor(false);
    if (r != IDOK) return 0;
    const int added = qxenc_site_add(site) == 0 ? 1 : 0;
    after_change();
    if (added) maybe_ask_policy(site.name());
    return added;
}

int qxenc_doc_delete_site(int position) {
    QxencSiteHandle site = QxencSiteHandle::at(position);
    if (!site.found()) return 0;
    const std::string name = site.name();
    if (show_message_text(("Are you sure you want to delete " + name + "?").c_str(), MB_YESNO | MB_ICONQUESTION, 0) !=
        IDYES)
        return 0;
    if (qxenc_site_remove(site) != 0) return 0;
    passwords().cache.erase_site(name);
    if (g_mode == QXENC_MODE_RUNNING) exec(QXUSERC_CMD_RECONNECT, qxset_new(""));
    after_change();
    return 1;
}

int qxenc_doc_disable_site(int position) {
    QxencSiteHandle site = QxencSiteHandle::at(position);
    if (!site.found()) return 0;
    if (qxuserc_db_disable_or_enable_site(site.name().c_str(), site.disabled() ? 0 : 1) == -1) return 0;
    after_change();
    return 1;
}

int qxenc_doc_update_site(HWND owner, int position, bool properties) {
    QxencSiteHandle site = QxencSiteHandle::at(position);
    if (!site.found()) return 0;
    if (qxenc_site_dialog(owner, site, properties ? QXENC_SITE_UPDATE : QXENC_SITE_UPDATE_NOW) != IDOK) return 0;
    const int updated = qxenc_site_update(site) == 0 ? 1 : 0;
    after_change();
    if (updated) maybe_ask_policy(site.name());
    return updated;
}

void qxenc_doc_set_policy(int level) {
    if (level < 0 || level > 4) return;
    QxSet* set = qxset_new("");
    qxobj_set_int(set, "policy", level);
    if (exec(QXUSERC_CMD_POLICY_LOAD, set) != 0) show_message_id(1001, MB_OK | MB_ICONERROR, 0);
}

void qxenc_doc_set_hooks(const QxencDocHooks& hooks) { g_hooks = hooks; }

int qxenc_doc_policy_login(QxSet* lms_gw) {
    const int check = g_hooks.session_check ? g_hooks.session_check() : qxuserc_dtm_session_op_a();
    if (!lms_gw) return check;
    if (check != -1 && check != 0 && g_hooks.relogin) g_hooks.relogin(check == 3);
    if (exec(QXUSERC_CMD_POLICY_LOGIN, lms_gw) != 0) show_message_id(1001, MB_OK | MB_ICONERROR, 0);
    return check;
}

int qxenc_doc_policy_login_to(uint32_t address) {
    qxuserc_db_set_no_policy(0);
    return qxenc_doc_policy_login(qxenc_lms_gw(address));
}

int qxenc_doc_policy_logon(HWND owner, int selected) {
    std::string site;
    if (selected >= 0) {
        site = QxencSiteHandle::at(selected).name();
    } else {
        int several = 0;
        if (qxuserc_db_count_policy_servers(&site, &several) <= 0 || several) site.clear();
    }
    std::vector<QxencPolicyServer> servers;
    if (!site.empty()) qxenc_site_policy_servers(site, &servers);
    uint32_t address = 0;
    if (servers.size() == 1) {
        address = servers[0].address;
    } else if (servers.size() > 1) {
        address = qxenc_choose_policy_server(owner, site);
    } else if (const uint32_t last = qxuserc_db_get_last_policy_server()) {
        QxSet* ps = nullptr;
        if (!qxuserc_db_is_policy_server(last, &ps)) {
            show_message_id(61454, MB_OK | MB_ICONERROR, 0);
            qx_error_log(0, 0, "OnPolicyLogin: Null LMS_gw for PS %d", static_cast<int>(last));
            qxuserc_db_set_last_policy_server(0);
            return 0;
        }
        const char* owner_site = qxuserc_db_getobjsmanagername(ps);
        site = owner_site ? owner_site : "";
        qxset_free(ps);
        address = last;
    }
    if (!address || QxencSiteHandle::named(site.c_str()).disabled()) return 0;
    qxenc_doc_policy_login_to(address);
    return 1;
}

int qxenc_doc_command(HWND owner, UINT id, int selected) {
    switch (id) {
    case QXENC_CMD_CREATE_SITE: qxenc_doc_create_site(owner); return 1;
    case QXENC_CMD_UPDATE_SITE: qxenc_doc_update_site(owner, selected, false); return 1;
    case QXENC_CMD_SITE_PROPERTIES: qxenc_doc_update_site(qxenc_frame() ? qxenc_frame() : owner, selected, true); return 1;
    case QXENC_CMD_DELETE_SITE: qxenc_doc_delete_site(selected); return 1;
    case QXENC_CMD_DISABLE_SITE: qxenc_doc_disable_site(selected); return 1;
    case QXENC_CMD_OPTIONS: {
        bool refresh = false;
        if (qxenc_options_dialog(owner, &refresh) == IDOK) qxenc_view_refresh_list();
        return 1;
    }
    case QXENC_CMD_TOPOLOGIES: {
        int hours = 0;
        bool on = false;
        if (qxenc_topologies_dialog(owner, &hours, &on) == IDOK) {
            g_topology_hours = hours;
            g_topology_update = on;
        }
        return 1;
    }
    case QXENC_CMD_KEY_SCHEME: qxenc_key_scheme_dialog(owner); return 1;
    case QXENC_CMD_POLICY_LOGON:
    case QXENC_CMD_POLICY_LOGON_BUTTON: qxenc_doc_policy_logon(owner, selected); return 1;
    default: return 0;
    }
}

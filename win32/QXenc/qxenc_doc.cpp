#include "win32/QXenc/qxenc_doc.h"

#include <memory>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "platform/ui/uitypes.h"
#include "platform/win/thread.h"
#include "qxuserc/client/qxuserc_cmdchan.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_engine.h"
#include "qxuserc/client/qxuserc_manager.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "win32/QXenc/qxenc_app.h"
#include "win32/QXenc/qxenc_auth.h"
#include "win32/QXenc/qxenc_authhost.h"
#include "win32/QXenc/qxenc_report.h"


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

QxencSiteHandle::~QxencSiteHandle() {
    if (manager_) qxset_free(manager_);
}

QxencSiteHandle::QxencSiteHandle(QxencSiteHandle&& other) noexcept : manager_(other.manager_) {
    other.manager_ = nullptr;
}

QxencSiteHandle& QxencSiteHandle::operator=(QxencSiteHandle&& other) noexcept {
    if (this != &other) {
        if (manager_) qxset_free(manager_);
        manager_ = other.manager_;
        other.manager_ = nullptr;
    }
    return *this;
}

std::string QxencSiteHandle::name() const { return text(qxuserc_manager_getname(manager_)); }
std::string QxencSiteHandle::address() const { return text(qxuserc_manager_getipaddress(manager_)); }
std::string QxencSiteHandle::date_of_update() const { return manager_ ? qxuserc_manager_getdateofupdate(manager_) : ""; }
std::string QxencSiteHandle::date_of_key() const { return manager_ ? qxuserc_manager_getdateofkey(manager_) : ""; }
std::string QxencSiteHandle::key_id() const { return manager_ ? qxuserc_manager_get_keyid(manager_) : ""; }
bool QxencSiteHandle::disabled() const { return manager_ && qxobj_get_bool(manager_, "disable"); }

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

int qxenc_doc_mode() { return g_mode; }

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
    if (g_mode == QXENC_MODE_RUNNING) exec(QXUSERC_CMD_LOAD, qxset_new(""));
}

void qxenc_doc_set_exec(int (*e)(int, QxSet*)) { g_exec = e; }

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

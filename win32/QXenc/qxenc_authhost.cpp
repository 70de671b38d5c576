#include "win32/QXenc/qxenc_authhost.h"

#include <cstdlib>
#include <ctime>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"
#include "platform/ui/msgbox.h"
#include "qxuserc/client/qxuserc_cmdchan.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_entrust.h"
#include "qxuserc/client/qxuserc_report.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "win32/QXenc/qxenc_app.h"
#include "win32/QXenc/qxenc_authdlg.h"
#include "win32/QXenc/qxenc_authmsg.h"
#include "win32/QXenc/qxenc_certdlg.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_services.h"

int64_t QxencEngineAuthHost::now() { return static_cast<int64_t>(std::time(nullptr)); }

const QxencAuthAgent* qxenc_registered_agent() {
    if (qxenc_guilib_count() < 1) return nullptr;
    // Read again each time: the slots change only at start-up and exit.
    static thread_local QxencAuthAgent agent;
    agent.start = reinterpret_cast<decltype(agent.start)>(qxenc_guilib_entry(0, 0));
    agent.user_and_response = reinterpret_cast<decltype(agent.user_and_response)>(qxenc_guilib_entry(0, 1));
    agent.respond = reinterpret_cast<decltype(agent.respond)>(qxenc_guilib_entry(0, 2));
    agent.end = reinterpret_cast<decltype(agent.end)>(qxenc_guilib_entry(0, 3));
    return &agent;
}

const QxencAuthAgent* QxencEngineAuthHost::agent() { return agent_ ? agent_ : qxenc_registered_agent(); }

std::string QxencEngineAuthHost::site_of_gateway(uint32_t gw) { return qxuserc_db_managername_by_ip(gw); }

int QxencEngineAuthHost::send(int command, QxSet* set) { return qxuserc_exec(command, set); }

void QxencEngineAuthHost::message(int string_id, const std::string& text) {
    constexpr UINT style = MB_OK | MB_ICONERROR;
    if (string_id) show_message_id(static_cast<UINT>(string_id), style, 0);
    else show_message_text(text.c_str(), style, 0);
}

int QxencEngineAuthHost::ask(int string_id) {
    return show_message_id(static_cast<UINT>(string_id), MB_YESNO | MB_ICONQUESTION, 0) == IDYES;
}

void QxencEngineAuthHost::log(const std::string& text) { qx_error_log(0, 0, "%s", text.c_str()); }

bool QxencEngineAuthHost::cache_passwords(const std::string& site) {
    return qxuserc_db_cache_passwords(site.c_str()) != 0;
}

bool QxencEngineAuthHost::time_limit(int* minutes) {
    if (!qxuserc_db_get_to_expire()) return false;
    *minutes = qxuserc_db_get_expire_time();
    return true;
}

bool QxencEngineAuthHost::use_entelligence() { return qxuserc_db_use_entelligence() != 0; }

std::string QxencEngineAuthHost::entrust_ini() {
    char path[260] = "";
    if (qxuserc_get_entrust_ini_path(path, sizeof path) == 0) return "";
    return path;
}

void QxencEngineAuthHost::set_certfile(const std::string& path) { qxuserc_db_set_certfile(path.c_str()); }

void QxencEngineAuthHost::entelligence_notice(const std::string& text) {
    bool use = qxuserc_db_use_entelligence() != 0;
    bool cert = qxuserc_db_get_use_cert() != 0;
    if (qxenc_entelligence_dialog(parent_, text, &use, &cert) != IDOK) return;
    qxuserc_db_set_use_entelligence(use);
    qxuserc_db_set_use_cert(cert);
}

int QxencEngineAuthHost::auth_dialog(SiteCredentials& entry, int type, bool authenticated) {
    QxencAuthDialogParams p;
    p.type_now = qxuserc_db_get_bool_option("pwd_type", 1) != 0;
    p.use_cert = qxuserc_db_get_use_cert() != 0;
    p.certfile = qxuserc_db_get_certfile();
    p.entrust_ini = entrust_ini();
    p.zlan_enabled = qxuserc_db_zlan_enabled() != 0;
    p.on_user_desktop = !qxenc_logon_mode();
    p.title = qxenc_product_title();
    if (qxuserc_db_get_bool_option("use_ext_logo_bitmap", 1)) {
        const char* dir = std::getenv("QXDIR");
        p.logo_path = std::string(dir ? dir : ".") + "/logo.bmp";
    }
    const int r = qxenc_auth_dialog(parent_, entry, type, authenticated, p);
    if (r == IDOK) {
        if (p.store_type_now) qxuserc_db_set_pwd_type(p.type_now);
        if (p.store_cert) {
            qxuserc_db_set_use_cert(p.use_cert);
            if (!p.certfile.empty()) qxuserc_db_set_certfile(p.certfile.c_str());
        }
    }
    return r;
}

int QxencEngineAuthHost::result_dialog(SiteCredentials& entry, bool authenticated) {
    const char* dir = std::getenv("QXDIR");
    return qxenc_result_dialog(parent_, entry, authenticated, dir ? dir : ".",
                               qxuserc_db_get_bool_option("use_ext_auth_msg", 1) != 0);
}

void QxencEngineAuthHost::clear_session() {
    qxenc_wipe(session_.user);
    qxenc_wipe(session_.password);
    session_.use_certificate = false;
    session_.profile_path.clear();
    if (session_.context) kvEntReleaseContext(&session_.context);
}

int qxenc_auth_report(PasswordCache& cache, std::unique_ptr<QxusercReport> report, int topology_result) {
    if (!report) return 0;
    const int type = report->type();
    return qxenc_auth_request(cache, type, report->take_object(), topology_result);
}

void qxenc_auth_time_changed(PasswordCache& cache) {
    if (qxuserc_db_get_bool_option("pwd_erase_on_time_change", 0)) cache.time_changed();
}

int qxenc_auth_command(PasswordCache& cache, QxencEngineAuthHost& host, UINT id, const std::string& site) {
    switch (id) {
    case QXENC_ID_ERASE_PASSWORDS:
        if (!cache.erase_passwords(true)) return 0;
        host.clear_session();
        if (host.send(9, qxset_new("")) != 0) host.message(132, "");
        return 1;
    case QXENC_ID_SET_PASSWORD:
        if (!cache.set_password(site)) return 0;
        if (host.document_state() == 6 && host.send(9, qxset_new("")) != 0) host.message(132, "");
        return 1;
    default: return -1;
    }
}

// The password cache bound to the program: the engine's command channel
// and site database, the dialogs, and what the application and the
// document tell it (session credentials, silent mode, states). The view
// hands each credential report to qxenc_auth_report; the Passwords menu
// goes through qxenc_auth_command.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/uitypes.h"
#include "win32/QXenc/qxenc_auth.h"

class QxusercReport;

class QxencEngineAuthHost : public QxencAuthHost {
public:
    int64_t now() override;
    std::string site_of_gateway(uint32_t gw) override;
    int send(int command, QxSet* set) override;
    void message(int string_id, const std::string& text) override;
    int ask(int string_id) override;
    void log(const std::string& text) override;
    bool cache_passwords(const std::string& site) override;
    bool time_limit(int* minutes) override;
    bool use_entelligence() override;
    bool silent() override { return silent_; }
    int zlan_state() override { return zlan_state_; }
    int document_state() override { return document_state_; }
    QxencSessionCredentials* session() override { return &session_; }
    // The one set, else the first plug-in's (qxenc_registered_agent).
    const QxencAuthAgent* agent() override;
    std::string entrust_ini() override;
    void set_certfile(const std::string& path) override;
    void entelligence_notice(const std::string& text) override;
    int auth_dialog(SiteCredentials& entry, int type, bool authenticated) override;
    int result_dialog(SiteCredentials& entry, bool authenticated) override;

    // What the application and the document set.
    void set_parent(HWND parent) { parent_ = parent; }
    void set_silent(bool on) { silent_ = on; }
    void set_zlan_state(int state) { zlan_state_ = state; }
    void set_document_state(int state) { document_state_ = state; }
    void set_agent(const QxencAuthAgent* agent) { agent_ = agent; }
    // Forgets the session's credentials (wiped, the login released).
    void clear_session();

private:
    HWND parent_ = 0;
    bool silent_ = false;
    int zlan_state_ = 2;
    int document_state_ = 0;
    QxencSessionCredentials session_;
    const QxencAuthAgent* agent_ = nullptr;
};

// The agent of the first plug-in loaded (entry points one to four: start,
// user-and-response, respond, end); null when none is loaded.
const QxencAuthAgent* qxenc_registered_agent();

// The view's entry point for a report of type 3, 10, 16 or 24 (the record
// of the message; taken): queued on the cache, or refused when the
// topology check said so.
int qxenc_auth_report(PasswordCache& cache, std::unique_ptr<QxusercReport> report,
                      int topology_result = QXENC_TOPO_GO_ON);

// The frame's time-change notice: with option pwd_erase_on_time_change
// every entry must be asked for again.
void qxenc_auth_time_changed(PasswordCache& cache);

// Menu commands of the password cache: 32790 Erase Passwords (asks first),
// 32793 Set Password for the site. 1 when the command changed something
// (the engine then has been sent command 9), 0 otherwise, -1 for an id
// that is not the cache's.
constexpr UINT QXENC_ID_ERASE_PASSWORDS = 32790;
constexpr UINT QXENC_ID_SET_PASSWORD = 32793;
int qxenc_auth_command(PasswordCache& cache, QxencEngineAuthHost& host, UINT id, const std::string& site);

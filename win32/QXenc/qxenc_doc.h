// The document: the site store through which sites are counted, fetched,
// added, updated and removed; the site handle of one site; the holder of
// the engine's worker thread; the refresh after a change of the sites; and
// the program's one password cache with the host it answers through.
#pragma once

#include <string>

#include "platform/ui/uitypes.h"
#include "platform/win/handle.h"

class QxSet;
class PasswordCache;
class QxencEngineAuthHost;

// One site: a copy of its manager record and, once the site dialog fetched
// its topology, the gateways and policy servers made of it; each released
// with the handle.
class QxencSiteHandle {
public:
    // By position in the managers set, or by name.
    static QxencSiteHandle at(int position);
    static QxencSiteHandle named(const char* name);
    QxencSiteHandle() = default;
    ~QxencSiteHandle();
    QxencSiteHandle(QxencSiteHandle&& other) noexcept;
    QxencSiteHandle& operator=(QxencSiteHandle&& other) noexcept;
    QxencSiteHandle(const QxencSiteHandle&) = delete;
    QxencSiteHandle& operator=(const QxencSiteHandle&) = delete;

    bool found() const { return manager_ != nullptr; }
    std::string name() const;
    std::string address() const;
    std::string date_of_update() const;
    std::string date_of_key() const;
    std::string key_id() const;
    bool disabled() const;
    std::string dn() const;
    const QxSet* manager() const { return manager_; }
    QxSet* manager() { return manager_; }
    const QxSet* gws() const { return gws_; }
    const QxSet* servers() const { return servers_; }
    // Takes the three records of a fetch (each released with the handle),
    // dropping what it held.
    void take_fetched(QxSet* manager, QxSet* gws, QxSet* servers);

private:
    explicit QxencSiteHandle(QxSet* manager) : manager_(manager) {}
    void release();
    QxSet* manager_ = nullptr;
    QxSet* gws_ = nullptr;
    QxSet* servers_ = nullptr;
};

// The site store: -1 without a database.
int qxenc_site_count();
bool qxenc_site_name_is_new(const char* name);
// Removes the site; string 132 on failure. 0 or -1.
int qxenc_site_remove(const QxencSiteHandle& site);
// Adds or updates the site from the handle's fetched records; string 132
// on failure. 0 or -1.
int qxenc_site_add(QxencSiteHandle& site);
int qxenc_site_update(QxencSiteHandle& site);

// The engine-thread holder. Connection mode 7 until the thread runs, 6
// after; engine commands that follow a change go out only in mode 6.
constexpr int QXENC_MODE_STARTING = 7;
constexpr int QXENC_MODE_RUNNING = 6;
int qxenc_doc_mode();
// Tests that stand in for the engine's thread put the mode they need.
void qxenc_doc_set_mode(int mode);
// Starts the engine thread (3 under -b, else 1) and sends its start command
// (23 under -b, else 8 with a set named "userc"); string 132 on failure.
// The thread outlives the windows across the move between desktops.
HANDLE qxenc_doc_start_engine(bool background);
// Watch-timer tick: 1 while the thread runs, 0 once it ended (its last
// error is then shown).
int qxenc_doc_engine_tick();
void qxenc_doc_reset();
// The refresh after any change of the sites: the view's list, command 8
// in mode 6, and the check for a newer build.
void qxenc_doc_refresh();
// How commands reach the engine (null: qxuserc_exec); takes the set.
void qxenc_doc_set_exec(int (*exec)(int command, QxSet* set));
// Sends a command the document's way; takes the set. 0 or the failure.
int qxenc_doc_exec(int command, QxSet* set);

// The program's password cache, bound to its host (made on first use; the
// host's commands go out as the document's do). The application and the
// view set the host's parent, silent mode, ZLan state and session; the
// document keeps its state equal to the document's mode. Gone with
// qxenc_doc_reset, its entries wiped.
QxencEngineAuthHost& qxenc_doc_auth_host();
PasswordCache& qxenc_doc_passwords();
// Erase Passwords: every entry (asking first when ask), then command 9,
// the application's session credentials forgotten and their registry key
// deleted. 1 when erased.
int qxenc_doc_erase_passwords(bool ask);
// Report type 15 (a site the site dialog could not fetch): the cache
// forgets the credentials of the set's "sitename".
void qxenc_doc_site_removed(const QxSet* report);

// ---- Commands of the document ----

// The document's commands and the site operations of the view.
constexpr UINT QXENC_CMD_CREATE_SITE = 32777;
constexpr UINT QXENC_CMD_UPDATE_SITE = 32778;
constexpr UINT QXENC_CMD_DELETE_SITE = 32781;
constexpr UINT QXENC_CMD_SITE_PROPERTIES = 32782;
constexpr UINT QXENC_CMD_OPTIONS = 32795;
constexpr UINT QXENC_CMD_TOPOLOGIES = 32803;
constexpr UINT QXENC_CMD_DISABLE_SITE = 32819;
constexpr UINT QXENC_CMD_POLICY_LOGON = 32822;
constexpr UINT QXENC_CMD_KEY_SCHEME = 32823;
constexpr UINT QXENC_CMD_POLICY_LOGON_BUTTON = 33925;

// Create New: the site dialog on a new site; 1 when a site was added.
int qxenc_doc_create_site(HWND owner);
// The site operations on the site at a list position. Delete asks first:
// 1 when deleted. Disable toggles the site: 1 when it changed. Update
// fetches at once, Properties shows the site with its Update button: 1
// when the site was stored.
int qxenc_doc_delete_site(int position);
int qxenc_doc_disable_site(int position);
int qxenc_doc_update_site(HWND owner, int position, bool properties);
// The policy level: 0 to 4 go to the engine as command 20, others nothing.
void qxenc_doc_set_policy(int level);

// What the policy-server log-in reaches outside the document (null: the
// policy-server session's own check; no re-login).
struct QxencDocHooks {
    int (*session_check)() = nullptr;
    void (*relogin)(bool verified) = nullptr;
};
void qxenc_doc_set_hooks(const QxencDocHooks& hooks);
// The log-in to a policy server ("LMS GW" with LMS_ip; taken). The session
// check comes first; without a set its result is given. A session that is
// up is logged out and in again before command 22 goes out.
int qxenc_doc_policy_login(QxSet* lms_gw);
// The log-in to the policy server at a host-order address, with the policy
// switched back on first: the Policy menu's servers, Logon, the
// download-policy question.
int qxenc_doc_policy_login_to(uint32_t address);
// The policy-server log-in of Logon (32822), the tool bar's log-in (33925)
// and the tray's right double click: the selected site's server (chosen in
// dialog 240 among several), else that of the one site all enabled servers
// belong to, else the last policy server (gone: string 61454 and the option
// cleared). A disabled site logs in nowhere. 1 when a log-in went out.
int qxenc_doc_policy_logon(HWND owner, int selected);
// The view's hand-over of the commands above; selected is the list's
// selection (-1: none). 1 when the id is the document's.
int qxenc_doc_command(HWND owner, UINT id, int selected);

// The document: the site store through which sites are counted, fetched,
// added, updated and removed; the site handle of one site; the holder of
// the engine's worker thread; the refresh after a change of the sites; and
// the program's one password cache with the host it answers through.
#pragma once

#include <string>

#include "platform/win/handle.h"

class QxSet;
class PasswordCache;
class QxencEngineAuthHost;

// One site: a copy of its manager record, released with the handle.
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
    const QxSet* manager() const { return manager_; }

private:
    explicit QxencSiteHandle(QxSet* manager) : manager_(manager) {}
    QxSet* manager_ = nullptr;
};

// The site store: -1 without a database.
int qxenc_site_count();
bool qxenc_site_name_is_new(const char* name);
// Removes the site; string 132 on failure. 0 or -1.
int qxenc_site_remove(const QxencSiteHandle& site);

// The engine-thread holder. Connection mode 7 until the thread runs, 6
// after; engine commands that follow a change go out only in mode 6.
constexpr int QXENC_MODE_STARTING = 7;
constexpr int QXENC_MODE_RUNNING = 6;
int qxenc_doc_mode();
// Starts the engine thread (3 under -b, else 1) and sends its start command
// (23 under -b, else 8 with a set named "userc"); string 132 on failure.
// The thread outlives the windows across the move between desktops.
HANDLE qxenc_doc_start_engine(bool background);
// Watch-timer tick: 1 while the thread runs, 0 once it ended (its last
// error is then shown).
int qxenc_doc_engine_tick();
void qxenc_doc_reset();
// The refresh after any change of the sites: command 8 in mode 6.
void qxenc_doc_refresh();
// How commands reach the engine (null: qxuserc_exec); takes the set.
void qxenc_doc_set_exec(int (*exec)(int command, QxSet* set));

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

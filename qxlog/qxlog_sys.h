// System log events, the one-line print form of a record, alert actions,
// the plain log reader and the writers of the "synatk" and "account" traps.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "qxlog/qxlog_rec.h"

struct QxLvFile;

// What the system events make other modules do; entries left null are
// modules not built yet.
struct QxLogSysHooks {
    void (*filter_installed)() = nullptr;
    void (*filter_uninstalled)() = nullptr;
    // The engine's policy reload after an interface change.
    int (*reload_policy_on_ifchange)() = nullptr;
};
void qxlog_set_sys_hooks(const QxLogSysHooks& hooks);

// 1 when the "log-system" record is to be logged, 0 when not.
int logsys_parse(const QxLogHdr* hdr, const uint8_t* record, int len, int act);
// The print text of a system record ("installed %s", ...).
std::string logsys_text(const uint8_t* record, int len);

// The day-dependent time text of a record time (0: now).
const char* log_time_text(uint32_t t);
void log_time_full_date(int on);
void log_print_line(FILE* out, const QxLogHdr* hdr, const char* text);
// The line of log_print_line, without the newline.
// ifname: the record's interface name (null: "daemon" for 63, else "if%d").
std::string log_line_text(const QxLogHdr* hdr, const char* text, const char* ifname = nullptr);

// Runs the alert's command with text as its input. 0 or -1.
int log_sys(const char* alert, const char* text);
// Writes the line to tmp/action.log and starts the alert's process: the
// program bin/qx.exe with the words alert_action, the alert name and the
// command, each one argument. 0 or -1.
int log_action(const QxLogHdr* hdr, const uint32_t* words, int nwords, const char* alert, const char* line);
// Alert processes still running.
int log_action_running();
// Called when the last running alert process has ended.
void log_action_set_resume(void (*resume)());

// The plain reader: prints the local log file from its current record to its
// end, firing alerts. key: an origin to keep (0 all); from/to: a time window
// (0: open).
struct QxLogReader {
    QxLvFile* file = nullptr;
    uint32_t key = 0;
    uint32_t from = 0;
    uint32_t to = 0;
    bool print = true;
    bool alerts = false;
    uint32_t action_mask = 0;   // 0: every action
    std::string alert_filter;   // empty: every alert
    FILE* out = stdout;
    bool paused = false;        // an alert process runs
    int unknown_reported = 0;
};
int log_read_and_print(QxLogReader* r);

// Trap writers (trap codes 0x180 and 0x200).
void qxsynatk_write_log(uint32_t src, uint32_t sport, uint32_t dst, uint32_t service, uint32_t proto,
                        uint32_t state, uint32_t method);
void qxacct_write_log(const uint32_t* w);
// The authenticated user of a connection, from the user-tracking tables.
struct QxAcctUser {
    std::string user, res_action, reason, category, cat_server, resource;
    uint32_t from = 0, to = 0;  // untranslated address and port
    int mapped = 0;             // they replace: 0 neither end, 1 the source, 2 the destination
};
// Finds (and removes) the user of the connection words (source, source
// port, destination, destination port, protocol); null: records go without
// a user.
using qxacct_user_fn = bool (*)(const uint32_t* conn, QxAcctUser* out);
void qxlog_set_acct_user_lookup(qxacct_user_fn fn);
// The lookup over the user-tracking tables (qxd_tracked_user_take).
bool qxacct_tracked_user(const uint32_t* conn, QxAcctUser* out);
// Installs this library's own trap handlers (0x180, 0x200, 0x110).
void qxlog_register_traps();

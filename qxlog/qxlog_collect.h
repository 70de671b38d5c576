// The collecting side: modules whose records this process collects over
// connections to them. Their records go to the local log files; a record
// whose format definition the file lacks waits until its origin has sent
// the definition, which is asked for at most every 5 seconds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxlog/qxlog_rec.h"

struct T_env;
struct qxasync_conn;
struct QxLvFile;
struct QxLogFormats;
struct QxLogModule;

// Records waiting for the formats of one origin, and origins waiting.
constexpr int QXLOG_QUEUED_MAX = 1024;
constexpr int QXLOG_ORIGINS_MAX = 256;

// Takes a connection, admitted after the daemon command protocol has
// authenticated its peer, on which a module sends its records. 0 or -1.
int qxlog_collect_add(T_env* env, qxasync_conn* conn);
// The module record of a connection that has no socket (conn null): its
// records come through qxlog_collect_input; addr stands for origin 0.
QxLogModule* qxlog_module_new(uint32_t addr);
void qxlog_module_free(QxLogModule* m);
// Bytes of a module's record stream, in any pieces. 0, or -1 when the
// stream is damaged beyond resynchronisation (the connection should end).
int qxlog_collect_input(QxLogModule* m, const uint8_t* data, size_t len);

// Asks the module for its formats (the word 0), at most every 5 seconds.
// 1 when asked now.
int log_ask_format(QxLogModule* m);
// The formats of origin are unknown: this module's own are announced again
// (log_new, at most every 5 seconds), a peer's asked for on the connection
// it came by (from; null: none known). 1 when requested anew.
int log_getformats(QxLogModule* from, uint32_t origin);
// Before an ordinary record of another module is written to f: writes the
// definition of its format and the interface list of its origin first when
// f lacks them and they are known. 0 with *fmt the definition (null when f
// is null), or 1 when the definition is unknown (asked for).
int log_check_format(QxLvFile* f, const QxLogHdr& h, const QxLogFormats** fmt, QxLogModule* requester);
// Keeps an encoded record (header and exported data) until its origin's
// definition arrives. 0, or -1 when it is dropped.
int qxlog_queue_record(const uint8_t* rec, int len);
// Sends the active-connections word (1 on, 2 off) to every collected module.
void qxlog_collect_initactlog(int on);
// Collected modules and records waiting (tests).
int qxlog_collect_count();
int qxlog_queued_count();
// Drops the modules' definitions and the waiting records.
void qxlog_collect_reset();

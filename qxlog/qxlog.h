// The log library: records are built here, kept in the process's ring
// buffer for its log servers, sent to a log daemon or written to the local
// log files; the kernel driver's log channel is read and dispatched here.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "qxlog/qxlog_buf.h"
#include "qxlog/qxlog_rec.h"

struct T_env;
struct qxasync_conn;
struct QxLvFile;
struct QxLogModule;

// Opens the kernel device, takes the local-logger lock and reads the log
// channel on the default event loop. 0, or -1 ("QX open failed, no local
// logging", "Another logger is running", "Failed to lock qx").
int qxlog_open_local(int flag);
// Stops reading the channel: its reader leaves the loop (the lock stays
// with the process). An open after it reads the channel again.
void qxlog_close_local();

// A block read from the kernel channel: items {32-bit length L, L bytes}.
// Nothing is dispatched from a block that fails the checks. 0 or -1.
int log_local_log(const uint8_t* data, int length);
// One item: len bytes of record data (host order) and the trailer word of
// kind, interface byte, flags byte and fid in memory order.
void log_packet(uint8_t* data, int len, uint32_t trailer, uint32_t now);

// Stores and sends one record (host-form data). env null: the default one.
int log_add(T_env* env, const QxLogHdr& hdr, const void* data, int len, int flag);
int log_add(const QxLogHdr& hdr, const void* data, int len);
// Builds the header of a new record and logs it. 0 or -1.
int log_send_packet(const void* data, int len, int kind, int action, int vlog);
// Queues the record on the log daemon connection. 0 or -1.
int log_send_to_daemon(const QxLogHdr& hdr, const void* data, int len);
// Sends a "log-system" record of code and text. 0 or -1.
int logsys_add_connection_packet_e(T_env* env, const char* text, uint32_t code, int vlog);
int logsys_add_connection_packet(const char* text, uint32_t code);
// Announces this module to its log servers (interface list, formats).
int log_new(T_env* env);
int log_get_lconn_fid(int acct);
// Forwards an active-connections request; on: the kernel's table is sent.
void qx_send_initactlog(int on);
// Sends the kernel's connection table as records (the local dump).
void qxlog_send_conn_tbl();
// The reader of the kernel's connection table that sends each entry as a
// record (the datagram layer's qxget_conn_tbl); null until it is built.
void qxlog_set_conn_tbl(int (*qxget_conn_tbl)(int));

// Log servers: a connection admitted after the daemon command protocol has
// authenticated its peer (see qxlog_connect_server). flags: bit 0 end when
// drained, bit 1 block mode. seq: first record wanted. 0 or -1 (table full).
int qxlog_server_add(T_env* env, qxasync_conn* conn, uint16_t flags, uint32_t seq);
// Opens a command connection to a log server (addr network order, port host
// order) and admits it once authenticated. 0 or -1.
int qxlog_connect_server(T_env* env, uint32_t addr, uint16_t port, uint16_t flags);
// Command number of the log connection in the daemon command table.
constexpr int QXLOG_COMMAND = 0x50;

// The log daemon connection (null: local files).
void qxlog_set_daemon(qxasync_conn* conn);
// The fixed origin of new records (0: the module's own address).
void qxlog_set_origin(uint32_t origin);
// Interface byte of new records; qxlog_reset_iface restores 63.
void qxlog_set_iface(uint8_t iface);
void qxlog_reset_iface();
// Local log files: the log, vlog and account files (any may be null). A
// vlog file that reaches its switch size is switched (and so closed); the
// library owns the one it reopens.
void qxlog_set_local_files(QxLvFile* log, QxLvFile* vlog, QxLvFile* alog);
// Writes an encoded record (header, exported data of xlen bytes) to the
// local file it belongs to: vlog records to the vlog file (switched first
// when it has reached its switch size), system records to the vlog and log
// files, "account" records to the account file, the rest to the log file.
// A record of another module whose definition is not known yet waits for
// it. requester: the module connection it came by (null: this module).
int local_write_lrec(const QxLogHdr& h, const uint8_t enc[QXLOG_HDR], const void* xdata, int xlen,
                     QxLogModule* requester);
// Switch sizes of the log and vlog files in KiB ("log_switch_size",
// "vlog_switch_size" of the "props" object; 0 none), read again when the
// databases change.
int log_switch_size();
int vlog_switch_size();
// The fixed origin (0: none).
uint32_t qxlog_origin();
// The lock of the logging state (one loop thread uses it; held across calls
// into the library).
std::recursive_mutex& qxlog_state_mutex();
QxLvFile* qxlog_local_file();
int qxlog_default_logger();
// Opens the local files and writes the buffered records to them.
int create_default_log();

// The clock of records and notices, in seconds (tests); null: the system's.
void qxlog_set_clock(uint32_t (*now)());
uint32_t qxlog_now();
// The process's ring buffer.
QxLogBuf& qxlog_buffer();
// Drops every server, the buffer, the daemon and file settings (tests).
void qxlog_reset();

// Requests of the domain service (qxlog_dom.cpp).
void qxlog_domain_query(uint32_t addr);
void qxlog_domain_reload();

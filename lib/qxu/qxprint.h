// Message printers shared by every module, and small helpers of the window
// programs.
#pragma once

#include <cstddef>

// Set from the debug environment or the command line; callers test it before
// calling qx_debug_log.
extern int qx_verbose;

// Opens the process's log file (append or truncate); 0 on success, -1 when it
// cannot be opened. A file already open is closed first.
int qx_log_open(const char* path, int append);
// Makes an open descriptor the log target; the printers own it from then on.
void qx_log_attach_fd(int fd);
void qx_log_close();
int qx_log_is_open();

// Both printers write one line to the open log file and nothing when none is
// open. A failed write closes the log for the rest of the run; the caller
// never sees the failure. status and kind are accepted for the callers' sake.
void qx_error_log(int status, int kind, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void qx_debug_log(int ctx1, int ctx2, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The error printer of the calling thread. While one is installed,
// qx_error_log hands it each formatted message instead of writing it to the
// log file; a message the printer itself reports goes to the log file.
using qx_error_printer_fn = void (*)(const char* message, void* opaque);
struct qx_error_printer {
    qx_error_printer_fn print;
    void* opaque;
};
// Installs printer ({nullptr, nullptr}: the log file) and gives the one it
// replaces.
qx_error_printer qx_set_error_printer(qx_error_printer printer);

// Logs up to 400 bytes as "%02x " groups, 20 to a line, when verbose; returns
// the number of bytes written.
int qx_hex_dump(const void* bytes, int length);

// 1 when text is exactly four decimal numbers 0..255 joined by dots; the
// numbers are stored in out when it is given.
int is_ip_text(const char* text, int out[4]);

extern const char* const qx_month_names[12];

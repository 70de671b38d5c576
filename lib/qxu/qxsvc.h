// Reporting to the system event log while the program runs as a service.
//
// Events go to syslog(3) under the source "Ironmoss", or, when
// $QX_EVENTLOG_FILE names a file, are appended to it one line each:
// "Ironmoss <type> 0x<event id> <message>".
#pragma once

#include <cstdint>

// Event types, from an event id's top two bits: 01 information, 10 warning,
// 00 and 11 error.
constexpr int kQxEventError = 1;
constexpr int kQxEventWarning = 2;
constexpr int kQxEventInformation = 4;
int qxsvc_event_type(uint32_t event_id);

// 1 when $QX9_SERVICE is "TRUE", ignoring case.
int qxsvc_is_service();

// From now on the calling thread's error messages go to the event log under
// event_id, their newlines removed; qxsvc_report_end puts back the printer
// that was there before. The first event registers the event source.
void qxsvc_report_status(uint32_t event_id);
void qxsvc_report_end();

// When running as a service, reports event 0x41000002 on success or
// 0xC1000001 on failure.
void qxsvc_report_start(int success);

// The event log is best effort: 0 when the event was written, -1 when not.
int qxsvc_report_event(uint32_t event_id, const char* message);

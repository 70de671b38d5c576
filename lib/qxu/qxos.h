// Unix-style run-time calls the library code expects, and small process
// helpers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <sys/time.h>

void os_bzero(void* p, size_t n);
// Copies n bytes from src to dst (source first); the areas may overlap.
void os_bcopy(const void* src, void* dst, size_t n);
int os_strcasecmp(const char* a, const char* b);
int os_strncasecmp(const char* a, const char* b, size_t n);

void os_sleep(unsigned seconds);
// Sets SPAWNED_PARENT_PID to this process's id for the children it starts.
void os_set_spawned_parent_pid();
// Seconds and microseconds of the system clock; 0.
int os_gettimeofday(struct timeval* tv, void* tz);
// The system always counts as Windows NT 5 or later.
int os_is_nt5_or_later();

// Signals a process. Any signal but 15 is NT_kill. Signal 15 also ends the
// process: it is given the grace time to exit and then killed. 0 when the
// process ended (or was not ours to open and the signal went out), -1 on
// failure.
int os_kill(int pid, int sig);
// Grace time of os_kill(pid, 15) before the process is killed; 30000 ms
// unless set. Gives the previous value.
int os_kill_set_grace_ms(int ms);

// Makes a path native in place: every '\\' becomes '/'. Returns path.
char* qx_convert_path(char* path);

// Seconds east of UTC of the local time zone, daylight saving included.
// Computed on the first call and kept; a non-zero recompute computes again.
long qx_tz_offset(int recompute);

// Writes "[prog@host] message\n" to standard error; a non-zero status then
// ends the process with that status.
void qx_vherror(int status, const char* fmt, va_list ap);

// Debug line for a topic: written by qx_vherror when every topic is enabled
// or one of the enabled topic texts occurs in topic. kind -1 appends the
// system error, -2 the socket error.
void qx_topic_debug(const char* topic, int status, int kind, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Enables one topic text for qx_topic_debug.
void qx_topic_debug_enable(const char* topic);
// Enables (1) or stops enabling (0) every topic.
void qx_topic_debug_enable_all(int on);

// Event loop. An environment (T_env) is one single-threaded loop serving
// timers, socket watches and wait objects (clients); its handlers run only on
// the thread that runs the loop, one at a time. Operations without "do_" use
// the default environment and create it on first use; the "do_" forms take
// an environment and fall back to the default one when given none.
//
// Registrations are made on the loop thread (from handlers) or before the
// loop runs; other threads reach a loop by setting the objects it waits for.
#pragma once

#include <cstdint>

#include "platform/win/handle.h"

struct T_env;

using T_timer_fn = void (*)(void* opaque);
using T_watch_fn = void (*)(int sock, void* opaque);
using T_file_fn = void (*)(char* buffer, int count, void* opaque);
using T_sem_fn = void (*)(HANDLE handle);
using T_object_fn = void (*)(void* opaque);
// The clock: milliseconds since the epoch.
using T_clock_fn = double (*)(void* arg);

enum { T_EVENT_READ = 0, T_EVENT_WRITE = 1, T_EVENT_EXCEPT = 2 };
enum { NT_CLIENT_FILE = 1, NT_CLIENT_SEMAPHORE = 2, NT_CLIENT_THREAD = 3, NT_CLIENT_OBJECT = 6 };

// Sockets per kind of watch, and handles in the wait array (two of them are
// the loop's own).
constexpr int T_EVENT_MAX_SOCKETS = 1024;
constexpr int T_EVENT_MAX_HANDLES = 64;
constexpr int T_EVENT_FILE_BUFFER = 81920;

// A new environment with one reference; null when out of memory.
T_env* qxd_env_init();
// Drops one reference; the last one frees the environment with its timers,
// watches and clients.
void qxd_env_destroy(T_env* env);
// The default environment (made here when missing).
T_env* T_event_default_env();

// Replaces the environment's clock (tests); null restores the system clock.
void T_event_set_clock(T_env* env, T_clock_fn clock, void* arg);
double T_event_now(T_env* env);

// Timers: at most one per (handler, opaque); scheduling a pair again replaces
// it. 1 on success, 0 on failure. With pass_env set the handler is called as
// void(T_env*, void* opaque).
int T_event_do_sched(T_env* env, double due, uint32_t interval, T_timer_fn handler, void* opaque,
                     int pass_env);
int T_event_periodic(uint32_t interval, T_timer_fn handler, void* opaque);
int T_event_do_timeout(T_env* env, uint32_t delay, T_timer_fn handler, void* opaque);
int T_event_timeout(uint32_t delay, T_timer_fn handler, void* opaque);
int T_event_do_untimeout(T_env* env, T_timer_fn handler, void* opaque);
int T_event_untimeout(T_timer_fn handler, void* opaque);
int T_event_do_retimeout(T_env* env, uint32_t delay, T_timer_fn handler, void* opaque);
int T_event_retimeout(uint32_t delay, T_timer_fn handler, void* opaque);
// Runs every due timer; returns the milliseconds until the next one, 0 when
// none is pending.
double T_event_run_timers(T_env* env);

// Socket watches. Setting pushes a handler on the watch of (socket, kind);
// the newest handler runs first. 1 on success; 0 when the kind's set already
// holds 1024 other sockets or memory runs out (nothing is changed then).
int T_event_do_set(T_env* env, int sock, T_watch_fn handler, void* opaque, int kind);
int T_event_set_read(int sock, T_watch_fn handler, void* opaque);
int T_event_set_write(int sock, T_watch_fn handler, void* opaque);
int T_event_set_except(int sock, T_watch_fn handler, void* opaque);
int T_event_do_set_read(T_env* env, int sock, T_watch_fn handler, void* opaque);
int T_event_do_set_write(T_env* env, int sock, T_watch_fn handler, void* opaque);
int T_event_do_set_except(T_env* env, int sock, T_watch_fn handler, void* opaque);
// The same on a socket the caller has held open since an earlier watch on it
// was set: the loop takes the number to name the socket it registered, and a
// watch cleared and set again before the next wait costs no system call.
int T_event_do_set_held(T_env* env, int sock, T_watch_fn handler, void* opaque, int kind);
void T_event_do_clear(T_env* env, int sock, int kind);
void T_event_clear_read(int sock);
void T_event_clear_write(int sock);
void T_event_clear_except(int sock);
void T_event_do_clear_read(T_env* env, int sock);
void T_event_do_clear_write(T_env* env, int sock);
void T_event_do_clear_except(T_env* env, int sock);
void T_event_do_suspend(T_env* env, int sock, int kind);
void T_event_do_suspend_read(T_env* env, int sock);
void T_event_do_suspend_write(T_env* env, int sock);
void T_event_do_suspend_except(T_env* env, int sock);
// 1 on success; 0 when the socket cannot be watched again (a full set).
int T_event_do_resume(T_env* env, int sock, int kind);
int T_event_do_resume_read(T_env* env, int sock);
int T_event_do_resume_write(T_env* env, int sock);
int T_event_do_resume_except(T_env* env, int sock);
// Number of sockets the loop is watching now.
int T_event_active_watches(T_env* env);

// Clients. Each fails (0, or -1 where stated) when the wait array is full.
// A file reader (pipe or device descriptor) hands each chunk read to the
// handler; it takes two slots of the array and ends when a read fails or the
// writer has gone.
int T_event_do_add_file(T_env* env, int fd, T_file_fn handler, void* opaque);
int T_event_add_file(int fd, T_file_fn handler, void* opaque);
// Ends the readers of fd with this handler and opaque; the descriptor stays
// the caller's. The number ended.
int T_event_do_remove_file(T_env* env, int fd, T_file_fn handler, void* opaque);
// Thread or process handle: the handler runs once when it has ended, and the
// loop closes the handle. 1 on success.
int T_event_do_add_thread(T_env* env, HANDLE h, T_object_fn handler, void* opaque);
int T_event_add_object(HANDLE h, T_object_fn handler, void* opaque);
// Semaphore or event: the handler runs each time it is signalled (a
// manual-reset event is reset first). 1 on success.
int NT_semaphore(T_env* env, HANDLE h, T_sem_fn handler);
// Any waitable handle, on the default environment; it stays the caller's.
// With remove_after_call the handler runs once. 0, or -1 on failure.
int T_event_NT_add_object(HANDLE h, T_object_fn handler, void* opaque, int remove_after_call);
int T_event_do_NT_add_object(T_env* env, HANDLE h, T_object_fn handler, void* opaque, int remove_after_call);

// Runs the loop until nothing is left to do (0), T_event_do_exit (0), or a
// failure (-1).
int T_event_do_mainloop(T_env* env);
int T_event_mainloop();
// 1 when the calling thread may change the environment now: it runs the
// loop, or no thread does; 0 while another thread runs it.
int T_event_do_on_loop_thread(T_env* env);

// Makes the loop return at its next pass; any thread may call it. Asked for
// while the loop is not running, it ends the next run at once. Each request
// ends one run.
void T_event_do_exit(T_env* env);

// The log library's servers of this environment: nine slots and the index
// of the current one (-1 at creation).
void** T_env_log_servers(T_env* env);
int* T_env_log_server_index(T_env* env);

// Raises emulated signal sig of process pid by setting its named event
// "EVENT_<pid>_<sig>". 0 when sent or when the process has no such event;
// -1 with errno ESRCH when the process does not exist.
int NT_kill(int pid, int sig);

// Function chains: a named table of functions, each living on a numbered
// side (0 to 10). Side 0 is the process that started the work; other sides
// are served by "stepworker" processes started on demand over a socket pair,
// or by a running worker server found through a port file. A unit of work is
// a request set naming the chain, the function to call next and the one to
// call with the answer; it carries the caller's "data". A side that cannot be
// reached runs its functions in the calling process, so every chain also
// works with no worker at all.
//
// Everything runs on the thread of the default event loop: sockets are
// watched there, worker exits are waited for there, time-outs are its timers.
#pragma once

#include <cstdint>

class QxSet;

using fc_function = int (*)(QxSet* request, void* user);
using fc_cleanup_fn = void (*)(void* user);

// Function-table row; side 11 or more counts as no side.
struct fc_func_row {
    const char* name;
    fc_function function;
    int side;
};
// Side-table row, ended by side -1.
struct fc_side_row {
    int side;
    int mode;
    int idle_timeout;
};
struct fc_chain_def {
    const char* name;
    const fc_func_row* functions;
    const fc_side_row* sides;
};

// Side modes.
enum {
    FC_MODE_WORKER = 1,  // served by a worker started by this process
    FC_MODE_SERVER = 4,  // a worker server by port file, else a started worker
    FC_MODE_LOCAL = 5,   // never through a worker
};
constexpr int FC_MAX_SIDES = 11;
constexpr int FC_MAX_WORKERS = 10;
constexpr int FC_MAX_PENDING_PER_SIDE = 1000;
// A message between processes larger than this resets its connection.
constexpr int FC_MAX_MESSAGE = 1 << 20;

// The built-in chain definitions, ended by a row with no name.
extern const fc_chain_def fc_chain_definitions[];

// Registers (or finds) the chain instance; the part of the name before the
// first ':' selects the definition. 1 when its queues were made by this call,
// 0 when they existed or no definition matches.
int fc_define_chain(const char* name, int reset);
// A new request; it owns data from now on.
QxSet* fc_make_request(const char* chain, QxSet* data, const char* call, const char* ret);
// Sets whichever of the two names is given.
int fc_set_call_return(QxSet* request, const char* call, const char* ret);
// Turns the request back: its return function becomes the call, ret (or the
// empty text) the new return.
int fc_make_reply_via(QxSet* request, const char* ret);
int fc_make_reply(QxSet* request);
int fc_set_data(QxSet* request, QxSet* data, int copy);
int fc_nest_request(QxSet* outer, QxSet* inner, const char* name);
// The nested request, removed from the outer one; the caller owns it.
QxSet* fc_unnest_request(QxSet* outer, const char* name);

// Runs the request's call function: its result when it ran here, 1 when the
// request went to a worker, -1 on failure. The request is consumed in every
// case. With a user value, the answer comes back to the return function with
// it; cleanup(user) runs when the wait is dropped instead (time-out in
// seconds, overflow, the chain destroyed, or the worker that held the request
// gone).
int fc_call(QxSet* request, void* user, fc_cleanup_fn cleanup, int timeout);
// Drops every wait of that user value without its clean-up; -1 when none.
int fc_cancel_session(void* user);
// Closes the queues and drops the waits (with their clean-ups) of every
// instance of exactly that name.
int fc_destroy_chain(const char* name);

int fc_set_log_name(const char* name);
const char* fc_log_name();

// Handler of a worker's end (the event loop's waited object).
void fc_fireman(void* opaque);

// Process ids of the running workers (for watchdogs and tests); count
// written, at most max.
int fc_worker_pids(int* pids, int max);

// The worker program's main: argv = program, log name, side to serve,
// calling side, instance name; standard input is the pipe to the parent.
int fc_worker_main(int argc, char** argv);

// The SecurID client library: 1 once it and its five entry points were
// loaded (a failed load is retried on the next call).
int securid_aceclnt_loaded();

// The SecurID exchange as chain functions. The worker side talks to the
// client library; the engine side hands each reply to receivers the
// authentication engine registers, since the engine sits above this library.
#pragma once

#include "qxauth/ace_client.h"
#include "qxauth/qxfc.h"

struct ace_entry_points {
    ace_sd_init_fn sd_init = nullptr;
    ace_sd_check_fn sd_check = nullptr;
    ace_sd_next_fn sd_next = nullptr;
    ace_sd_pin_fn sd_pin = nullptr;
    ace_sd_close_fn sd_close = nullptr;
};
// The loaded library's entry points, or null when it cannot be loaded (a
// failed load is retried on the next call).
const ace_entry_points* securid_aceclnt();

// Exchange stages in a reply's "stage".
enum {
    SECURID_FAILED = -1,
    SECURID_OK = 0,
    SECURID_NEW_PIN = 1,
    SECURID_PASSCODE = 2,
    SECURID_NEXT_CODE = 3,
    SECURID_PIN_ACCEPTED = 4,
    SECURID_PIN_REJECTED = 5,
};

int securid_init(QxSet* request, void* user);
int securid_pass(QxSet* request, void* user);
int securid_new_pin(QxSet* request, void* user);
int securid_abort(QxSet* request, void* user);

// Engine side: passes the reply to the registered receiver (which owns it
// from then on); without one the reply is dropped.
int receive_securid_auth(QxSet* reply, void* user);
// Where a worker's exchange runs in a nested chain: its answer goes on to
// the request that waits for it; the answer to an abort is dropped.
int receive_securid_and_forward(QxSet* reply, void* user);
int receive_securid_and_stop(QxSet* reply, void* user);

struct securid_receivers {
    fc_function auth = nullptr;
};
void securid_set_receivers(const securid_receivers& r);

// The security server's check (chain "http_func_list"): one call per answer
// of the user. The request's "data" holds "user", "password" (the passcode),
// "stage" (2: the exchange waits for the next code), and for a new PIN
// "is_new_pin_proc" "true" with "gen_pin" 1 (take the system's PIN) or
// "new_pin". The reply's "data" has "stage" (0 granted, 1 granted with a new
// PIN due, 2 next code wanted, -1 refused, -2 new PIN accepted, -3 new PIN
// rejected), "auth_prompt", "auth_scheme", "reason_msg", "log_reason",
// "securid_info" when a PIN is due, and "new_pin" once a made one was sent. The
// client stays open for the next call only while the stage is 2.
int http_securid_auth(QxSet* request, void* user);
// The server's receivers of the chain's replies; the chain's rows call
// them (a reply without a receiver is dropped).
void http_chain_set_receivers(fc_function receive_auth, fc_function receive_securid_new_pin);
int http_chain_receive_auth(QxSet* reply, void* user);
int http_chain_receive_securid_new_pin(QxSet* reply, void* user);

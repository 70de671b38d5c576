// SecurID chain functions. One client buffer per process (the worker's own
// client): an exchange keeps it while it waits for the next code or a new
// PIN, and gives it back when it ends, is aborted, or after 300 seconds.
#include "qxauth/qxsecurid.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"

namespace {

constexpr uint32_t kSlotHoldMs = 300 * 1000;
constexpr size_t kPasscodeMax = 16;

ace_client* g_client = nullptr;
bool g_client_open = false;  // sd_init succeeded on it
securid_receivers g_receivers;

std::string fmt(const char* f, const char* user) {
    char buf[160];
    std::snprintf(buf, sizeof buf, f, user ? user : "");
    return buf;
}

void release_timer(void*);

void release_client() {
    if (!g_client) return;
    if (g_client_open) {
        if (const ace_entry_points* e = securid_aceclnt()) e->sd_close(g_client);
    }
    explicit_bzero(g_client, sizeof *g_client);
    delete g_client;
    g_client = nullptr;
    g_client_open = false;
    T_event_untimeout(release_timer, nullptr);
}

void release_timer(void*) { release_client(); }

QxSet* data_of(QxSet* request) { return qxobj_find_or_add(request, "data", 1); }

// Replies with the stage and texts; the secrets of the request never travel
// back.
int reply(QxSet* request, void* user, int stage, const std::string& output, const char* log_reason) {
    QxSet* data = data_of(request);
    qxobj_remove_member(data, "password");
    qxobj_remove_member(data, "new_pin");
    qxobj_set_int(data, "stage", stage);
    qxobj_set_str(data, "output", output.c_str());
    if (log_reason) qxobj_set_str(data, "log_reason", log_reason);
    if (stage < SECURID_NEW_PIN || stage > SECURID_NEXT_CODE) release_client();
    fc_make_reply(request);
    return fc_call(request, user, nullptr, 0);
}

void put_pin_info(QxSet* data) {
    QxSet* info = qxobj_find_or_add(data, "securid_info", 1);
    qxobj_set_int(info, "user_selectable", g_client->user_selectable);
    qxobj_set_int(info, "alphanumeric", g_client->alphanumeric);
    qxobj_set_int(info, "min_pin_len", g_client->min_pin_len);
    qxobj_set_int(info, "max_pin_len", g_client->max_pin_len);
}

int reply_result(QxSet* request, void* user, int result) {
    QxSet* data = data_of(request);
    const char* name = qxobj_get_str(data, "user");
    switch (result) {
    case ACE_ACCESS_OK:
        return reply(request, user, SECURID_OK, fmt("User %.50s authenticated by SecurID\n", name),
                     "Authenticated by SecurID");
    case ACE_ACCESS_DENIED:
        return reply(request, user, SECURID_FAILED, fmt("Access denied for user %.50s by SecurID\n", name),
                     "Access denied by SecurID");
    case ACE_NEXT_CODE_REQUIRED:
        return reply(request, user, SECURID_NEXT_CODE, "next PASSCODE: ", nullptr);
    case ACE_NEW_PIN_REQUIRED:
        put_pin_info(data);
        return reply(request, user, SECURID_NEW_PIN, fmt("User %.50s authenticated by SecurID\n", name),
                     "Authenticated by SecurID");
    default: {
        qx_debug_log(0, 0, "Unknown return code %d", result);
        return reply(request, user, SECURID_FAILED, "Error in SecurID\n", "Error in SecurID");
    }
    }
}

int forward(fc_function f, QxSet* reply_set, void* user) {
    if (f) return f(reply_set, user);
    qxset_free(reply_set);
    return -1;
}

}  // namespace

int securid_init(QxSet* request, void* user) {
    if (g_client) {
        qx_debug_log(0, 0, "securid_available : all securid processes are busy");
        return reply(request, user, SECURID_FAILED, "SecurID resources exhausted\n", nullptr);
    }
    g_client = new (std::nothrow) ace_client();
    if (!g_client) {
        qx_debug_log(0, 0, "securid_init : Memory allocation error");
        qxset_free(request);
        return -1;
    }
    T_event_timeout(kSlotHoldMs, release_timer, nullptr);
    const char* ret = qxobj_get_str(request, "return_function");
    fc_set_call_return(request, "securid_pass", ret && *ret ? nullptr : "receive_securid_auth");
    return securid_pass(request, user);
}

int securid_pass(QxSet* request, void* user) {
    if (!g_client)
        return reply(request, user, SECURID_FAILED, "SecurID internal error\n", "SecurID lost track of session");
    QxSet* data = data_of(request);
    int stage = qxobj_get_int_default(data, "stage", 0);
    const char* given = qxobj_get_str(data, "password");
    if (!given || !*given) {
        if (stage == SECURID_NEXT_CODE) return reply(request, user, SECURID_NEXT_CODE, "next PASSCODE: ", nullptr);
        return reply(request, user, SECURID_PASSCODE, "PASSCODE: ", nullptr);
    }
    char passcode[kPasscodeMax + 1] = {};
    std::strncpy(passcode, given, kPasscodeMax);
    const ace_entry_points* e = securid_aceclnt();
    if (!e) {
        explicit_bzero(passcode, sizeof passcode);
        return reply(request, user, SECURID_FAILED, "Failed to initialize ACE client\n", nullptr);
    }
    int result;
    if (stage == SECURID_NEXT_CODE && g_client_open) {
        result = e->sd_next(passcode, g_client);
    } else {
        if (!g_client_open) {
            if (e->sd_init(g_client) != 0) {
                explicit_bzero(passcode, sizeof passcode);
                qx_debug_log(0, 0, "Cannot initialize client-server communications");
                return reply(request, user, SECURID_FAILED, "Unable to activate SecurID authentication\n",
                             "SecurID communication problem");
            }
            g_client_open = true;
        }
        result = e->sd_check(passcode, qxobj_get_str(data, "user"), g_client);
    }
    explicit_bzero(passcode, sizeof passcode);
    return reply_result(request, user, result);
}

int securid_new_pin(QxSet* request, void* user) {
    const ace_entry_points* e = securid_aceclnt();
    if (!g_client || !g_client_open || !e)
        return reply(request, user, SECURID_FAILED, "SecurID internal error\n", "SecurID lost track of session");
    QxSet* data = data_of(request);
    int code = qxobj_get_int_default(data, "new_pin_code", 2);
    std::string output;
    int result;
    if (code == 0) {
        const char* pin = qxobj_get_str(data, "new_pin");
        result = e->sd_pin(pin ? pin : "", 0, g_client);
    } else if (code == 1) {
        char pin[ACE_PIN_MAX + 1] = {};
        std::memcpy(pin, g_client->system_pin, ACE_PIN_MAX);
        output = std::string("Your new PIN is: ") + pin + "\n";
        result = e->sd_pin(pin, 0, g_client);
        explicit_bzero(pin, sizeof pin);
    } else {
        e->sd_pin("", 1, g_client);
        return reply(request, user, SECURID_FAILED, "Cancelled new PIN protocol\n",
                     "SecurID new PIN protocol aborted");
    }
    if (result == ACE_PIN_ACCEPTED) return reply(request, user, SECURID_PIN_ACCEPTED, output + "New PIN accepted\n", nullptr);
    return reply(request, user, SECURID_PIN_REJECTED, output + "New PIN rejected\n", nullptr);
}

int securid_abort(QxSet* request, void*) {
    release_client();
    qxset_free(request);
    return 0;
}

int receive_securid_auth(QxSet* reply_set, void* user) { return forward(g_receivers.auth, reply_set, user); }
int receive_securid_and_forward(QxSet* reply_set, void* user) { return forward(g_receivers.forward, reply_set, user); }
int receive_securid_and_stop(QxSet* reply_set, void* user) { return forward(g_receivers.stop, reply_set, user); }

void securid_set_receivers(const securid_receivers& r) { g_receivers = r; }

// SecurID chain functions. The client library serves one exchange per
// client buffer and blocks while it talks to its server, so a worker holds
// its own client (slot 0) and hands further exchanges to nested chain
// instances "<chain>:<n>" (slots 1 to 9), each with its own worker. An
// exchange keeps its client while it waits for the next code or a new PIN,
// and gives it back when it ends, is aborted, or after 300 seconds.
#include "qxauth/qxsecurid.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"

namespace {

constexpr uint32_t kSlotHoldMs = 300 * 1000;
constexpr size_t kPasscodeMax = 16;
constexpr int kSlots = 10;

// A client buffer of this process. The plain chain's functions use client
// 0; a nested instance "<chain>:<n>" uses client n, so that nested chains
// that run in this process (no worker) keep apart.
struct Client {
    ace_client* buf = nullptr;
    bool open = false;  // sd_init succeeded on it
};
Client g_clients[kSlots];

// Slots 1 to 9 as the plain chain sees them: busy while their nested chain
// holds an exchange; the request that waits for the nested chain's answer.
struct Slot {
    bool busy = false;
    QxSet* waiting = nullptr;
    unsigned calls = 0;
};
Slot g_slots[kSlots];

securid_receivers g_receivers;

std::string fmt(const char* f, const char* user) {
    char buf[160];
    std::snprintf(buf, sizeof buf, f, user ? user : "");
    return buf;
}

void release_timer(void* arg);

void release_client(Client& c) {
    if (!c.buf) return;
    if (c.open) {
        if (const ace_entry_points* e = securid_aceclnt()) e->sd_close(c.buf);
    }
    explicit_bzero(c.buf, sizeof *c.buf);
    delete c.buf;
    c.buf = nullptr;
    c.open = false;
    T_event_untimeout(release_timer, &c);
}

void release_timer(void* arg) { release_client(*static_cast<Client*>(arg)); }

void slot_timer(void* arg);

void free_slot(Slot& s) {
    s.busy = false;
    T_event_untimeout(slot_timer, &s);
}

void slot_timer(void* arg) { free_slot(*static_cast<Slot*>(arg)); }

int index_of(const Slot& s) { return static_cast<int>(&s - g_slots); }

// The nested slot a chain instance name ends in, 0 for the plain chain.
int instance_slot(const QxSet* request) {
    const char* name = qxobj_get_str(request, "chain_name");
    const char* colon = name ? std::strchr(name, ':') : nullptr;
    if (!colon) return 0;
    const int n = std::atoi(colon + 1);
    return n > 0 && n < kSlots ? n : 0;
}

QxSet* data_of(QxSet* request) { return qxobj_find_or_add(request, "data", 1); }

void drop_secrets(QxSet* data) {
    qxobj_remove_member(data, "password");
    qxobj_remove_member(data, "new_pin");
}

// Replies with the stage and texts; the secrets of the request never travel
// back. An exchange that ended gives its client back.
int reply_with(QxSet* request, void* user, Client* client, int stage, const std::string& output,
               const char* log_reason) {
    QxSet* data = data_of(request);
    drop_secrets(data);
    qxobj_set_int(data, "stage", stage);
    qxobj_set_str(data, "output", output.c_str());
    if (log_reason) qxobj_set_str(data, "log_reason", log_reason);
    if (client && (stage < SECURID_NEW_PIN || stage > SECURID_NEXT_CODE)) release_client(*client);
    fc_make_reply(request);
    return fc_call(request, user, nullptr, 0);
}

Client& client_of(QxSet* request) { return g_clients[instance_slot(request)]; }

// Starts the client's talk with its server once: false when it cannot.
bool open_client(Client& c, const ace_entry_points* e) {
    if (c.open) return true;
    if (e->sd_init(c.buf) != 0) {
        qx_debug_log(0, 0, "Cannot initialize client-server communications");
        return false;
    }
    c.open = true;
    return true;
}

int reply(QxSet* request, void* user, int stage, const std::string& output, const char* log_reason) {
    return reply_with(request, user, &client_of(request), stage, output, log_reason);
}

void put_pin_info(QxSet* data, const ace_client* c) {
    QxSet* info = qxobj_find_or_add(data, "securid_info", 1);
    qxobj_set_int(info, "user_selectable", c->user_selectable);
    qxobj_set_int(info, "alphanumeric", c->alphanumeric);
    qxobj_set_int(info, "min_pin_len", c->min_pin_len);
    qxobj_set_int(info, "max_pin_len", c->max_pin_len);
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
        put_pin_info(data, client_of(request).buf);
        return reply(request, user, SECURID_NEW_PIN, fmt("User %.50s authenticated by SecurID\n", name),
                     "Authenticated by SecurID");
    default: {
        qx_debug_log(0, 0, "Unknown return code %d", result);
        return reply(request, user, SECURID_FAILED, "Error in SecurID\n", "Error in SecurID");
    }
    }
}


// The slot of an exchange held by a nested chain, as the engine sends it
// back; 0 when the exchange is this process's own (or the request is a
// nested chain's, which never nests further).
int held_slot(QxSet* request) {
    if (instance_slot(request) != 0) return 0;
    const int n = qxobj_get_int_default(data_of(request), "slot", 0);
    return n > 0 && n < kSlots ? n : 0;
}

std::string nested_name(QxSet* request, int slot) {
    const char* name = qxobj_get_str(request, "chain_name");
    return std::string(name ? name : "") + ":" + std::to_string(slot);
}

// The log a nested chain's worker writes: this one's name and the slot.
std::string nested_log(int slot) {
    char buf[128];
    const char* mine = fc_log_name();
    if (mine)
        std::snprintf(buf, sizeof buf, "%.90s_%d", mine, slot);
    else
        std::snprintf(buf, sizeof buf, "securid_%d", slot);
    return buf;
}

void slot_lost(void* arg);

// Hands the call to the nested chain of the slot; its answer comes back
// through receive_securid_and_forward and is sent on as this request's.
int send_to_slot(QxSet* request, void* user, int slot, const char* call) {
    Slot& s = g_slots[slot];
    if (s.waiting)
        return reply_with(request, user, nullptr, SECURID_FAILED, "SecurID internal error\n",
                          "SecurID lost track of session");
    const std::string chain = nested_name(request, slot);
    fc_define_chain(chain.c_str(), 0);
    QxSet* data = qxobj_copy(data_of(request));
    drop_secrets(data_of(request));
    QxSet* inner = data ? fc_make_request(chain.c_str(), data, call, "receive_securid_and_forward") : nullptr;
    if (!inner) {
        if (data && !inner) qxset_free(data);
        return reply_with(request, user, nullptr, SECURID_FAILED, "SecurID internal error\n",
                          "SecurID lost track of session");
    }
    s.waiting = request;
    const unsigned call_no = ++s.calls;
    const char* own = fc_log_name();
    const std::string own_log = own ? own : "";
    fc_set_log_name(nested_log(slot).c_str());
    const int rc = fc_call(inner, &s, slot_lost, 0);
    fc_set_log_name(own ? own_log.c_str() : nullptr);
    if (rc < 0 && s.waiting && s.calls == call_no) slot_lost(&s);
    return rc;
}

// The nested chain cannot answer (its worker ended, or the call failed):
// the waiting request fails and the slot is free again.
void slot_lost(void* arg) {
    Slot& s = *static_cast<Slot*>(arg);
    QxSet* request = s.waiting;
    s.waiting = nullptr;
    free_slot(s);
    if (request)
        reply_with(request, nullptr, nullptr, SECURID_FAILED, "SecurID internal error\n",
                   "SecurID lost track of session");
}

}  // namespace

int securid_init(QxSet* request, void* user) {
    const int own = instance_slot(request);
    Client& c = g_clients[own];
    if (c.buf) {
        int slot = 0;
        if (own == 0)
            for (int n = 1; n < kSlots && !slot; ++n)
                if (!g_slots[n].busy) slot = n;
        if (!slot) {
            qx_debug_log(0, 0, "securid_available : all securid processes are busy");
            return reply_with(request, user, nullptr, SECURID_FAILED, "SecurID resources exhausted\n", nullptr);
        }
        g_slots[slot].busy = true;
        T_event_timeout(kSlotHoldMs, slot_timer, &g_slots[slot]);
        return send_to_slot(request, user, slot, "securid_init");
    }
    c.buf = new (std::nothrow) ace_client();
    if (!c.buf) {
        qx_debug_log(0, 0, "securid_init : Memory allocation error");
        qxset_free(request);
        return -1;
    }
    T_event_timeout(kSlotHoldMs, release_timer, &c);
    const char* ret = qxobj_get_str(request, "return_function");
    fc_set_call_return(request, "securid_pass", ret && *ret ? nullptr : "receive_securid_auth");
    return securid_pass(request, user);
}

int securid_pass(QxSet* request, void* user) {
    if (const int slot = held_slot(request)) return send_to_slot(request, user, slot, "securid_pass");
    Client& c = client_of(request);
    if (!c.buf)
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
    if (stage == SECURID_NEXT_CODE && c.open) {
        result = e->sd_next(passcode, c.buf);
    } else {
        if (!open_client(c, e)) {
            explicit_bzero(passcode, sizeof passcode);
            return reply(request, user, SECURID_FAILED, "Unable to activate SecurID authentication\n",
                         "SecurID communication problem");
        }
        result = e->sd_check(passcode, qxobj_get_str(data, "user"), c.buf);
    }
    explicit_bzero(passcode, sizeof passcode);
    return reply_result(request, user, result);
}

int securid_new_pin(QxSet* request, void* user) {
    if (const int slot = held_slot(request)) return send_to_slot(request, user, slot, "securid_new_pin");
    Client& c = client_of(request);
    const ace_entry_points* e = securid_aceclnt();
    if (!c.buf || !c.open || !e)
        return reply(request, user, SECURID_FAILED, "SecurID internal error\n", "SecurID lost track of session");
    QxSet* data = data_of(request);
    int code = qxobj_get_int_default(data, "new_pin_code", 2);
    std::string output;
    int result;
    if (code == 0) {
        const char* pin = qxobj_get_str(data, "new_pin");
        result = e->sd_pin(pin ? pin : "", 0, c.buf);
    } else if (code == 1) {
        char pin[ACE_PIN_MAX + 1] = {};
        std::memcpy(pin, c.buf->system_pin, ACE_PIN_MAX);
        output = std::string("Your new PIN is: ") + pin + "\n";
        result = e->sd_pin(pin, 0, c.buf);
        explicit_bzero(pin, sizeof pin);
    } else {
        e->sd_pin("", 1, c.buf);
        return reply(request, user, SECURID_FAILED, "Cancelled new PIN protocol\n",
                     "SecurID new PIN protocol aborted");
    }
    if (result == ACE_PIN_ACCEPTED) return reply(request, user, SECURID_PIN_ACCEPTED, output + "New PIN accepted\n", nullptr);
    return reply(request, user, SECURID_PIN_REJECTED, output + "New PIN rejected\n", nullptr);
}

int securid_abort(QxSet* request, void*) {
    if (const int slot = held_slot(request)) {
        // The nested chain drops its client; nobody waits for its answer.
        free_slot(g_slots[slot]);
        const std::string chain = nested_name(request, slot);
        qxset_free(request);
        fc_define_chain(chain.c_str(), 0);
        QxSet* inner = fc_make_request(chain.c_str(), qxset_new("data"), "securid_abort", "receive_securid_and_stop");
        return inner ? fc_call(inner, nullptr, nullptr, 0) : -1;
    }
    release_client(client_of(request));
    const char* ret = qxobj_get_str(request, "return_function");
    if (!ret || !*ret) {
        qxset_free(request);
        return 0;
    }
    fc_make_reply(request);
    return fc_call(request, nullptr, nullptr, 0);
}

int receive_securid_auth(QxSet* reply_set, void* user) {
    if (g_receivers.auth) return g_receivers.auth(reply_set, user);
    qxset_free(reply_set);
    return -1;
}

// The nested chain's answer becomes the answer of the request that waits for
// it, marked with the slot so that the exchange's next call finds it again.
int receive_securid_and_forward(QxSet* reply_set, void* user) {
    Slot* s = static_cast<Slot*>(user);
    QxSet* request = s ? s->waiting : nullptr;
    if (!request) {
        qxset_free(reply_set);
        return 0;
    }
    s->waiting = nullptr;
    QxSet* data = qxobj_find_or_add(reply_set, "data", 0);
    const int stage = qxobj_get_int_default(data, "stage", SECURID_FAILED);
    if (data) fc_set_data(request, data, 1);
    qxset_free(reply_set);
    qxobj_set_int(data_of(request), "slot", index_of(*s));
    if (stage < SECURID_NEW_PIN || stage > SECURID_NEXT_CODE) free_slot(*s);
    fc_make_reply(request);
    return fc_call(request, nullptr, nullptr, 0);
}

int receive_securid_and_stop(QxSet* reply_set, void*) {
    qxset_free(reply_set);
    return 0;
}

void securid_set_receivers(const securid_receivers& r) { g_receivers = r; }

// ---- The security server's check ----------------------------------------------------

namespace {

fc_function g_http_receive_auth = nullptr;
fc_function g_http_receive_new_pin = nullptr;
// The server's exchanges have a client of their own, apart from the slots of
// the engine's: one exchange waits for its next code at a time, and a new
// one gives the waiting one up.
Client g_http_client;
std::string g_http_owner;  // the user whose exchange holds it

enum {
    HTTP_SID_FAILED = -1,
    HTTP_SID_OK = 0,
    HTTP_SID_NEW_PIN = 1,
    HTTP_SID_NEXT_CODE = 2,
    HTTP_SID_PIN_ACCEPTED = -2,
    HTTP_SID_PIN_REJECTED = -3,
};

// The reply of one check. The passcode goes no further than the client; a
// made PIN goes back so that it can be shown to its user.
int http_reply(QxSet* request, void* user, int stage, const char* reason, const char* log_reason) {
    QxSet* data = data_of(request);
    qxobj_remove_member(data, "password");
    qxobj_set_int(data, "stage", stage);
    if (reason) qxobj_set_str(data, "reason_msg", reason);
    if (log_reason) qxobj_set_str(data, "log_reason", log_reason);
    // Only an exchange waiting for the next code keeps its client.
    if (stage != HTTP_SID_NEXT_CODE) release_client(g_http_client);
    fc_make_reply(request);
    return fc_call(request, user, nullptr, 0);
}

// A new PIN is due: sent now when the request carries one (or asks for the
// system's), else the exchange ends here granted and the PIN comes with the
// next call.
int http_new_pin(QxSet* request, void* user, Client& c, const ace_entry_points* e) {
    QxSet* data = data_of(request);
    put_pin_info(data, c.buf);
    const char* proc = qxobj_get_str(data, "is_new_pin_proc");
    if (!proc || std::strcmp(proc, "true") != 0) {
        // The ACE server forgets the dialogue; the PIN form's post starts anew.
        e->sd_pin("", 1, c.buf);
        return http_reply(request, user, HTTP_SID_NEW_PIN, nullptr, "Authenticated by SecurID");
    }
    char pin[kPasscodeMax + 1] = {};
    const bool made = qxobj_get_int_default(data, "gen_pin", 0) != 0;
    if (made) {
        std::memcpy(pin, c.buf->system_pin, std::min<size_t>(kPasscodeMax, ACE_PIN_MAX));
    } else if (const char* given = qxobj_get_str(data, "new_pin")) {
        std::strncpy(pin, given, kPasscodeMax);
    }
    const int taken = e->sd_pin(pin, 0, c.buf) == ACE_PIN_ACCEPTED;
    // A typed PIN its user knows already does not travel back.
    if (made) qxobj_set_str(data, "new_pin", pin);
    else qxobj_remove_member(data, "new_pin");
    explicit_bzero(pin, sizeof pin);
    return taken ? http_reply(request, user, HTTP_SID_PIN_ACCEPTED, nullptr, "Authenticated by SecurID")
                 : http_reply(request, user, HTTP_SID_PIN_REJECTED, "New PIN rejected", "SecurID new PIN rejected");
}

}  // namespace

int http_securid_auth(QxSet* request, void* user) {
    QxSet* data = data_of(request);
    qxobj_set_str(data, "auth_prompt", "SecurID");
    qxobj_set_int(data, "auth_scheme", 1);
    const char* given = qxobj_get_str(data, "password");
    if (!given || !*given || std::strcmp(given, " ") == 0)
        return http_reply(request, user, HTTP_SID_FAILED, "no password", nullptr);
    char passcode[kPasscodeMax + 1] = {};
    std::strncpy(passcode, given, kPasscodeMax);
    qxobj_remove_member(data, "password");
    const int stage = qxobj_get_int_default(data, "stage", 0);
    Client& c = g_http_client;
    const ace_entry_points* e = securid_aceclnt();
    if (!e) {
        explicit_bzero(passcode, sizeof passcode);
        return http_reply(request, user, HTTP_SID_FAILED, "Failed to initialize ACE client", nullptr);
    }
    // A waiting exchange goes on with its client; any other starts afresh.
    const char* name = qxobj_get_str(data, "user");
    // Another user's waiting exchange is never gone on with.
    const bool resume = stage == HTTP_SID_NEXT_CODE && c.buf && g_http_owner == (name ? name : "");
    if (!resume) {
        release_client(c);
        g_http_owner = name ? name : "";
        c.buf = new (std::nothrow) ace_client();
        if (!c.buf) {
            explicit_bzero(passcode, sizeof passcode);
            qx_debug_log(0, 0, "Memory allocation error");
            return http_reply(request, user, HTTP_SID_FAILED, "Memory allocation error", nullptr);
        }
        T_event_timeout(kSlotHoldMs, release_timer, &c);
    }
    if (!open_client(c, e)) {
        explicit_bzero(passcode, sizeof passcode);
        return http_reply(request, user, HTTP_SID_FAILED, "unable to activate SecurID",
                          "SecurID configuration problem");
    }
    const int result = resume ? e->sd_next(passcode, c.buf) : e->sd_check(passcode, name, c.buf);
    explicit_bzero(passcode, sizeof passcode);
    switch (result) {
    case ACE_ACCESS_OK: return http_reply(request, user, HTTP_SID_OK, nullptr, "Authenticated by SecurID");
    case ACE_ACCESS_DENIED: return http_reply(request, user, HTTP_SID_FAILED, "SecurID", "Access denied by SecurID");
    case ACE_NEXT_CODE_REQUIRED:
        qxobj_set_str(data, "auth_prompt", "next SecurID Passcode");
        return http_reply(request, user, HTTP_SID_NEXT_CODE, nullptr, nullptr);
    case ACE_NEW_PIN_REQUIRED: return http_new_pin(request, user, c, e);
    default:
        qx_debug_log(0, 0, "Unknown return code %d", result);
        return http_reply(request, user, HTTP_SID_FAILED, "SecurID", "Error in SecurID");
    }
}

void http_chain_set_receivers(fc_function receive_auth, fc_function receive_securid_new_pin) {
    g_http_receive_auth = receive_auth;
    g_http_receive_new_pin = receive_securid_new_pin;
}

int http_chain_receive_auth(QxSet* reply_set, void* user) {
    if (g_http_receive_auth) return g_http_receive_auth(reply_set, user);
    qxset_free(reply_set);
    return -1;
}

int http_chain_receive_securid_new_pin(QxSet* reply_set, void* user) {
    if (g_http_receive_new_pin) return g_http_receive_new_pin(reply_set, user);
    qxset_free(reply_set);
    return -1;
}

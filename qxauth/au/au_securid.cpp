// The SecurID scheme: the exchange runs in the chain functions (in a worker
// on the asynchronous chain); each reply moves the session on: a result, a
// prompt for a passcode or next code, or the new-PIN dialogue.
#include <cstdio>
#include <string>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "qxauth/au/au.h"
#include "qxauth/au/au_internal.h"
#include "qxauth/au/au_support.h"
#include "qxauth/qxsecurid.h"

struct au_securid {
    int stage = 0;  // of the last reply
    int user_selectable = 0;
    int alphanumeric = 0;
    int min_pin_len = 1;
    int max_pin_len = 20;
    std::string generate;  // answer to "Generate automatically ?"
    std::string pin;       // the new PIN as typed
    bool held = false;     // the worker keeps a client for this exchange
    int slot = 0;          // where the worker keeps it (0 its own client)
    bool has_info = false;  // the reply named the PIN's properties
};

namespace {

constexpr int kChainTimeout = 300;
constexpr size_t kPinPromptMax = 300;

const char* chain_of(const au_session* s) { return s->async ? "au_auth_async_func_list" : "au_auth_sync_func_list"; }

void request_failed(au_session* s) {
    au_write_log_reason(s, "SecurID request failed");
    au_fail(s, 0x1a0240, "SecurID request failed\n");
}

void dropped(void* user) {
    auto* s = static_cast<au_session*>(user);
    s->chain_pending = 0;
    if (s->securid) s->securid->held = false;
    request_failed(s);
}

int on_reply(QxSet* reply, void* user);

// Sends one call of the exchange; the secrets leave the session with it.
void send(au_session* s, const char* function, int new_pin_code) {
    securid_set_receivers({on_reply});
    QxSet* data = qxset_new("data");
    qxobj_set_str(data, "user", s->user.c_str());
    qxobj_set_str(data, "password", s->password.c_str());
    qxobj_set_int(data, "stage", s->securid->stage);
    qxobj_set_int(data, "new_pin_code", new_pin_code);
    if (s->securid->slot) qxobj_set_int(data, "slot", s->securid->slot);
    if (new_pin_code == 0 && !s->securid->pin.empty()) qxobj_set_str(data, "new_pin", s->securid->pin.c_str());
    s->password.clear();
    s->securid->pin.clear();
    QxSet* req = fc_make_request(chain_of(s), data, function, "receive_securid_auth");
    s->chain_pending = 1;
    s->securid->held = true;
    if (!req) {
        s->chain_pending = 0;
        request_failed(s);
        return;
    }
    const int before = s->failed;
    if (fc_call(req, s, dropped, kChainTimeout) < 0 && s->chain_pending && !before) {
        s->chain_pending = 0;
        request_failed(s);
    }
}

void send_pass(au_session* s) { send(s, "securid_pass", 0); }
void send_pin(au_session* s) { send(s, "securid_new_pin", 0); }

bool starts_with_letter(const std::string& text, char c) {
    return !text.empty() && (text[0] == c || text[0] == c - 'a' + 'A');
}

std::string pin_rule(const au_securid* p) {
    std::string rule = " ";
    rule += securid_pin_rule_text(p->min_pin_len, p->max_pin_len, p->alphanumeric);
    return rule;
}

void ask_pin(au_session* s) {
    std::string text = "Enter your new PIN, containing" + pin_rule(s->securid) + ": ";
    if (!s->securid->has_info || text.size() > kPinPromptMax) text = "Enter your new PIN: ";
    au_push_or_fail(s, make_io_obj(s, &s->securid->pin, 0, send_pin, 0x130045, "%s", text.c_str()));
}

void generate_answered(au_session* s) {
    const std::string a = s->securid->generate;
    if (a.empty() || starts_with_letter(a, 'n'))
        ask_pin(s);
    else
        send(s, "securid_new_pin", 1);
}

void continue_answered(au_session* s) {
    if (!starts_with_letter(s->answer, 'y')) {
        send(s, "securid_new_pin", 2);
        return;
    }
    switch (s->securid->user_selectable) {
    case 0: send(s, "securid_new_pin", 1); return;
    case 1:
        au_push_or_fail(s, make_io_obj(s, &s->securid->generate, 1, generate_answered, 0x120045,
                                       "Generate automatically ? (y/n) [y] "));
        return;
    default: ask_pin(s); return;
    }
}

int on_reply(QxSet* reply, void* user) {
    auto* s = static_cast<au_session*>(user);
    // A reply after its wait timed out comes with nobody to give it to.
    if (!s) {
        qxset_free(reply);
        return 0;
    }
    s->chain_pending = 0;
    QxSet* data = qxobj_find_or_add(reply, "data", 0);
    const int stage = qxobj_get_int_default(data, "stage", -9);
    const char* out = qxobj_get_str(data, "output");
    const std::string output = out ? out : "";
    if (const char* why = qxobj_get_str(data, "log_reason")) au_write_log_reason(s, "%s", why);
    au_securid* p = s->securid;
    p->stage = stage;
    p->held = stage == SECURID_NEW_PIN || stage == SECURID_PASSCODE || stage == SECURID_NEXT_CODE;
    p->slot = qxobj_get_int_default(data, "slot", 0);
    if (stage == SECURID_NEW_PIN) {
        au_pin_info pin;
        p->has_info = securid_info_read(data, &pin) == 0;
        p->user_selectable = pin.user_selectable;
        p->alphanumeric = pin.alphanumeric;
        p->min_pin_len = pin.min_pin_len;
        p->max_pin_len = pin.max_pin_len;
    }
    qxset_free(reply);
    switch (stage) {
    case SECURID_OK: au_scheme_succeed(s, 0x140140, output.c_str()); break;
    case SECURID_NEW_PIN:
        s->status = 1;
        au_io_push(make_io_obj(s, nullptr, 0, nullptr, 0x150145, "%s", output.c_str()));
        au_push_or_fail(s, make_io_obj(s, &s->answer, 1, continue_answered, 0x110045,
                                       "New PIN required. Do you wish to continue? (y/n) [n] "));
        break;
    case SECURID_PASSCODE:
        au_push_or_fail(s, make_io_obj(s, &s->password, 0, send_pass, 0x160042, "%s", output.c_str()));
        break;
    case SECURID_NEXT_CODE:
        au_push_or_fail(s, make_io_obj(s, &s->password, 0, send_pass, 0x170043, "%s", output.c_str()));
        break;
    case SECURID_PIN_ACCEPTED:
        s->status = 1;
        au_push_or_fail(s, make_io_obj(s, nullptr, 0, au_next_step, 0x180046, "%s", output.c_str()));
        break;
    case SECURID_PIN_REJECTED: au_fail(s, 0x1c0240, "%s", output.c_str()); break;
    case SECURID_FAILED: au_fail(s, 0x1b0240, "%s", output.c_str()); break;
    default: au_fail(s, 0x1d0240, "Error in SecurID authentication\n"); break;
    }
    return 0;
}

}  // namespace

void au_scheme_securid(au_session* s) {
    if (!s->securid) s->securid = new au_securid;
    s->securid->stage = s->status;
    send(s, "securid_init", 0);
}

void au_securid_free(au_session* s) {
    if (!s->securid) return;
    if (s->securid->held) {
        // The worker's client would stay busy until its own time-out.
        QxSet* data = qxset_new("data");
        if (s->securid->slot) qxobj_set_int(data, "slot", s->securid->slot);
        QxSet* req = fc_make_request(chain_of(s), data, "securid_abort", "");
        if (req) fc_call(req, nullptr, nullptr, 0);
    }
    delete s->securid;
    s->securid = nullptr;
}

std::string securid_pin_rule_text(int min_len, int max_len, int alphanumeric) {
    char range[48];
    if (min_len == max_len)
        std::snprintf(range, sizeof range, "%d", min_len);
    else
        std::snprintf(range, sizeof range, "%d to %d", min_len, max_len);
    return std::string(range) + " " + (alphanumeric ? "characters" : "digits");
}

int securid_info_read(QxSet* data, au_pin_info* out) {
    *out = au_pin_info{};
    QxSet* info = data ? qxobj_find_or_add(data, "securid_info", 0) : nullptr;
    if (!info) return -1;
    out->user_selectable = qxobj_get_int_default(info, "user_selectable", 0);
    out->alphanumeric = qxobj_get_int_default(info, "alphanumeric", 0);
    out->min_pin_len = qxobj_get_int_default(info, "min_pin_len", 1);
    out->max_pin_len = qxobj_get_int_default(info, "max_pin_len", 20);
    return 0;
}

int au_securid_pin_info(const au_session* s, au_pin_info* out) {
    if (!s || !s->securid || !s->securid->has_info) return -1;
    out->user_selectable = s->securid->user_selectable;
    out->alphanumeric = s->securid->alphanumeric;
    out->min_pin_len = s->securid->min_pin_len;
    out->max_pin_len = s->securid->max_pin_len;
    return 0;
}

// The TACACS scheme: an ASCII login at the user's "tacacs_server", its
// prompts passed on to the user.
#include <cstdio>
#include <string>

#include "lib/qxu/qxos.h"
#include "qxauth/au/au.h"
#include "qxauth/au/au_internal.h"
#include "qxauth/au/tacacs.h"

// TACACS state of one session, made by the first attempt that has a user name, reused by later
// attempts and freed by au_tacacs_cleanup. The call handle is set by login and goes back to null
// in on_done.
struct au_tacacs {
    tacacs_server server;
    tacacs_call* call = nullptr;
};

namespace {

void tacacs_failed(au_session* s, uint32_t code, const char* reason, const char* text) {
    au_write_log_reason(s, "%s", reason);
    au_fail(s, code, "%s", text);
}

void cannot_request(au_session* s) {
    tacacs_failed(s, 0x850270, "Failed to generate TACACS auth request", "Failed to generate TACACS auth request\n");
}

void prompt_answered(au_session* s) {
    // Moved out of the session first, so the next prompt starts from an empty answer buffer.
    const std::string answer = s->answer;
    s->answer.clear();
    tacacs_answer(s->tacacs->call, answer);
}

void on_prompt(void* arg, const std::string& text, int echo) {
    auto* s = static_cast<au_session*>(arg);
    // The prompt goes through "%s" because a percent sign in the server's text would otherwise be
    // read as a format.
    au_push_or_fail(s, make_io_obj(s, &s->answer, echo, prompt_answered, 0x810072, "%s", text.c_str()));
}

void on_done(void* arg, int result, const std::string&) {
    auto* s = static_cast<au_session*>(arg);
    // Cleared before the outcome is reported, so a later cleanup does not cancel a call that has
    // ended.
    s->tacacs->call = nullptr;
    switch (result) {
    case 1: {
        au_write_log_reason(s, "Authenticated by TACACS authentication");
        char text[kAuTextMax];
        std::snprintf(text, sizeof text, "User %.50s authenticated by TACACS authentication\n", s->user.c_str());
        au_scheme_succeed(s, 0x830170, text);
        return;
    }
    case 0:
        tacacs_failed(s, 0x870270, "Access denied by TACACS authentication", "Access denied by TACACS authentication\n");
        return;
    case -2:
        tacacs_failed(s, 0x860270, "TACACS server not responding", "TACACS server not responding\n");
        return;
    default: cannot_request(s); return;
    }
}

void login(au_session* s) {
    // The session's copy is emptied here, so another attempt on a server that needs a password has
    // to ask for it again.
    const std::string password = s->password;
    s->password.clear();
    s->tacacs->call = tacacs_login(s->tacacs->server, s->user, password, s->client_addr, on_prompt, on_done, s);
    if (!s->tacacs->call) cannot_request(s);
}

}  // namespace

void au_scheme_tacacs(au_session* s) {
    if (s->user.empty()) {
        tacacs_failed(s, 0x840270, "Invalid username in TACACS authentication",
                      "Invalid username in TACACS authentication\n");
        return;
    }
    if (!s->tacacs) s->tacacs = new au_tacacs;
    std::string error;
    if (tacacs_server_of(s->user_obj, &s->tacacs->server, &error) < 0) {
        qx_topic_debug("tacacs", 0, 0, "au tacacs: %s", error.c_str());
        cannot_request(s);
        return;
    }
    // A password already in the session skips the prompt; otherwise login runs as the prompt's
    // callback.
    if (tacacs_needs_password(s->tacacs->server) && s->password.empty()) {
        au_push_or_fail(s, make_io_obj(s, &s->password, 0, login, 0x810072, "TACACS password: "));
        return;
    }
    login(s);
}

void au_tacacs_cleanup(au_session* s) {
    if (!s->tacacs) return;
    // Cancelled before the delete, since on_done writes through s->tacacs.
    tacacs_cancel(s->tacacs->call);
    delete s->tacacs;
    s->tacacs = nullptr;
}

// The RADIUS scheme: the user's password (and the answers to challenges)
// checked by the servers of the user's "radius_server" object.
#include <string>
#include <vector>

#include "lib/qxu/qxos.h"
#include "qxauth/au/au.h"
#include "qxauth/au/au_internal.h"
#include "qxauth/au/radius.h"

// Checks a password against RADIUS servers and repeats the exchange for as long as they answer
// with challenges. au_scheme_radius obtains the password, radius_send starts the request, and
// radius_done ends the scheme or asks the server's question, whose answer challenge_answered sends
// through radius_send again. The session carries the call in progress and the challenge state
// between these steps.
struct au_radius {
    // Null when no request is in progress.
    radius_call* call = nullptr;
    std::string state;  // of the last challenge
};

namespace {

void radius_send(au_session* s, const std::string& password);

void radius_failed(au_session* s, uint32_t code, const char* reason, const char* text) {
    au_write_log_reason(s, "%s", reason);
    au_fail(s, code, "%s", text);
}

void challenge_answered(au_session* s) {
    // An empty answer fails here without a request to the servers.
    if (s->answer.empty()) {
        radius_failed(s, 0x780250, "Invalid password in RADIUS authentication",
                      "Invalid password in RADIUS authentication\n");
        return;
    }
    const std::string answer = s->answer;
    s->answer.clear();
    radius_send(s, answer);
}

void radius_done(void* arg, int result, const radius_reply* reply) {
    auto* s = static_cast<au_session*>(arg);
    // This call is over, so the pointer is dropped before anything else; otherwise cleanup would
    // cancel a finished call.
    s->radius->call = nullptr;
    // The state belongs to one challenge. Clearing it here means that it is sent back just with
    // the answer to that challenge.
    s->radius->state.clear();
    switch (result) {
    case RADIUS_ACCESS_ACCEPT: {
        au_write_log_reason(s, "Authenticated by RADIUS authentication");
        char text[kAuTextMax];
        std::snprintf(text, sizeof text, "User %.50s authenticated by RADIUS authentication\n", s->user.c_str());
        au_scheme_succeed(s, 0x730150, text);
        return;
    }
    case RADIUS_ACCESS_REJECT:
        radius_failed(s, 0x750250, "Access denied by RADIUS authentication", "Access denied by RADIUS authentication\n");
        return;
    case RADIUS_ACCESS_CHALLENGE:
        s->radius->state = reply->state;
        au_push_or_fail(s, make_io_obj(s, &s->answer, 0, challenge_answered, 0x720053, "%s", reply->message.c_str()));
        return;
    case 0:
        radius_failed(s, 0x770250, "RADIUS servers not responding", "RADIUS servers not responding\n");
        return;
    case -1:
        radius_failed(s, 0x790250, "Error creating RADIUS response", "Error creating RADIUS response\n");
        return;
    // A result that matches no case above ends as a failure, so an unexpected code cannot grant
    // access.
    default:
        radius_failed(s, 0x7a0250, "Got invalid response from RADIUS server",
                      "Got invalid response from RADIUS server\n");
        return;
    }
}

void radius_send(au_session* s, const std::string& password) {
    std::vector<radius_server> servers;
    std::string error;
    // The server list is built anew for each request, including the answer to a challenge.
    if (radius_servers_of(radius_server_object(s->user_obj), &servers, &error) < 0) {
        qx_topic_debug("radius", 0, 0, "au radius: %s", error.c_str());
        radius_failed(s, 0x760250, "Failed to generate RADIUS auth request",
                      "Failed to generate RADIUS auth request\n");
        return;
    }
    radius_request_fields f;
    f.user = s->user;
    f.password = password;
    f.client_addr = s->client_addr;
    // Empty on the first request; after a challenge it is the value the server sent, which lets
    // the server match the answer to its question.
    f.state = s->radius->state;
    s->radius->call = radius_auth(servers, f, radius_done, s);
    if (!s->radius->call)
        radius_failed(s, 0x760250, "Failed to generate RADIUS auth request",
                      "Failed to generate RADIUS auth request\n");
}

void password_given(au_session* s) {
    // Without a password or a client address the user is denied before a request is built.
    if (s->password.empty() || !s->client_addr) {
        radius_failed(s, 0x750250, "Access denied by RADIUS authentication", "Access denied by RADIUS authentication\n");
        return;
    }
    const std::string password = s->password;
    s->password.clear();
    radius_send(s, password);
}

}  // namespace

void au_scheme_radius(au_session* s) {
    if (s->user.empty()) {
        radius_failed(s, 0x740250, "Invalid username in RADIUS authentication",
                      "Invalid username in RADIUS authentication\n");
        return;
    }
    if (!s->radius) s->radius = new au_radius;
    // A password the session already holds is used directly, without the prompt.
    if (s->password.empty()) {
        au_push_or_fail(s, make_io_obj(s, &s->password, 0, password_given, 0x710052, "RADIUS password: "));
        return;
    }
    password_given(s);
}

void au_radius_cleanup(au_session* s) {
    if (!s->radius) return;
    // The call holds the session as its argument and radius_done uses s->radius, so it is
    // cancelled before the state is deleted.
    radius_cancel(s->radius->call);
    delete s->radius;
    s->radius = nullptr;
}

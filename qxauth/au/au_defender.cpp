// The Defender scheme: sessions of the agent connection, which the first
// session of the process opens (to "snk_server_ip", then the backup
// address) and later sessions share. The server's prompts go to the user;
// a prompt asking for the ID is answered with the user name.
//
// The user's answers cross the agent connection unencrypted: the Defender
// protocol has no other form.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxos.h"
#include "qxauth/au/au.h"
#include "qxauth/au/au_internal.h"
#include "qxauth/au/dsa.h"

// Signs a user on through a dialogue with the agent server, over one connection that the sessions
// share. au_scheme_defender starts a session at once on an open connection, or queues it in
// g_waiting until connected empties the queue. From then on the dsa callbacks drive it, with the
// au_session as ud: on_text keeps the text, on_answer turns it into a question and keeps the
// answer buffer, send_answer fills that buffer, and on_result or on_error ends the scheme. A timer
// that calls on_silent guards the wait for a record, and au_defender_cleanup cancels it before the
// state is deleted.
struct au_defender {
    int id = 0;  // agent session id, 0 before the session started
    int32_t server_number = -1;
    std::string text;        // the server's last text, shown with what follows it
    char* answer = nullptr;  // the kept record's answer buffer while the user answers
    // Set by on_result on code 0; cleanup needs it, with server_number, to end the session instead
    // of dropping it.
    bool granted = false;
};

namespace {

uint16_t g_port = 2626;

struct Settings {
    dsa_config config;
    // Both addresses are in network byte order, as inet_pton stores them; g_port is in host order
    // until connect_to converts it.
    uint32_t server = 0;
    uint32_t backup = 0;  // 0: none
};

// Sessions waiting for the agent connection.
std::vector<au_session*> g_waiting;
// Taken from the session that opens the connection. One that joins later has its own settings
// checked but runs with this timeout.
Settings g_settings;

bool hex_key(const char* text, uint8_t key[8]) {
    if (!text || std::strlen(text) != 16) return false;
    // The digits are checked first because sscanf's %2x would also take a blank or a sign. After
    // that each pair is one byte: "1f" gives 31.
    for (int i = 0; i < 16; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    for (int i = 0; i < 8; ++i) {
        unsigned v = 0;
        std::sscanf(text + 2 * i, "%2x", &v);
        key[i] = static_cast<uint8_t>(v);
    }
    return true;
}

bool ipv4(const char* text, uint32_t* addr) {
    in_addr a{};
    if (!text || inet_pton(AF_INET, text, &a) != 1 || !a.s_addr) return false;
    *addr = a.s_addr;
    return true;
}

bool read_settings(Settings* out) {
    const QxSet* props = au_properties();
    if (!props) return false;
    const char* id = qxobj_get_str(props, "snk_agent_id");
    const char* bkp = qxobj_get_str(props, "snk_server_bkp_ip");
    uint8_t key[8];
    if (!id || !*id || !ipv4(qxobj_get_str(props, "snk_server_ip"), &out->server) ||
        !hex_key(qxobj_get_str(props, "snk_agent_key"), key))
        return false;
    out->backup = 0;
    // A missing or empty backup is accepted, but one that does not read fails the settings as a
    // whole.
    if (bkp && *bkp && !ipv4(bkp, &out->backup)) return false;
    const int timeout = qxobj_get_int_default(props, "snk_timeout", 20);
    // The cast below would turn a negative value into a huge one: -1 becomes 4294967295. 0 passes
    // and switches the timer off in expect_record.
    if (timeout < 0) return false;
    out->config = dsa_config{};
    out->config.timeout = static_cast<uint32_t>(timeout);
    std::snprintf(out->config.agent_id, sizeof out->config.agent_id, "%s", id);
    des_key_schedule(key, out->config.round_keys);
    std::memset(key, 0, sizeof key);
    return true;
}

void fail_unavailable(au_session* s) {
    au_write_log_reason(s, "Unable to activate AXENT Technologies Defender authentication");
    au_fail(s, 0x250260, "Unable to activate AXENT Technologies Defender authentication\n");
}

void on_silent(void* opaque) {
    auto* s = static_cast<au_session*>(opaque);
    qx_topic_debug("defender", 0, 0, "defender: no record from the server in time");
    dsa_drop_session(s->defender->id);
    // With the id at 0 the later cleanup does not drop the same session again.
    s->defender->id = 0;
    fail_unavailable(s);
}

// The server owes this session a record now.
void expect_record(au_session* s) {
    // The setting is in seconds and is scaled by 1000 for the timer, so the default 20 becomes
    // 20000.
    if (g_settings.config.timeout) T_event_retimeout(g_settings.config.timeout * 1000, on_silent, s);
}

au_session* session_of(void* ud) { return static_cast<au_session*>(ud); }

// Pushes the server's pending text as a notice.
void notice(au_session* s) {
    au_defender* d = s->defender;
    if (d->text.empty()) return;
    const std::string text = d->text;
    d->text.clear();
    au_push_or_fail(s, make_io_obj(s, nullptr, 0, nullptr, 0x220066, "%s", text.c_str()));
}

int on_text(int, const char* text, int length, void* ud) {
    au_session* s = session_of(ud);
    T_event_untimeout(on_silent, s);
    // A negative length counts as 0, since the cast alone would make it a huge size. assign
    // replaces the earlier text, so just the last one is kept.
    s->defender->text.assign(text, static_cast<size_t>(std::max(length, 0)));
    return 1;
}

void send_answer(au_session* s, const char* answer) {
    au_defender* d = s->defender;
    char* buffer = d->answer;
    // Taken out of the state first, so that a kept record is answered at most once.
    d->answer = nullptr;
    // The connection ended while the user answered: the session failed.
    if (!buffer) return;
    std::snprintf(buffer, DSA_ANSWER_SIZE, "%s", answer);
    // Armed before the reply, so that a callback run from inside dsa_reply could still cancel it.
    expect_record(s);
    dsa_reply(buffer, DSA_ANSWER_SIZE);
}

void answered(au_session* s) {
    const std::string answer = s->answer;
    s->answer.clear();
    send_answer(s, answer.c_str());
}

int on_answer(int, char* answer, int, int, int hide, void* ud) {
    au_session* s = session_of(ud);
    au_defender* d = s->defender;
    // The buffer is used after this callback returns: send_answer fills it once the user has
    // typed, unless on_error has forgotten it by then.
    d->answer = answer;
    const std::string prompt = d->text;
    d->text.clear();
    // A case-sensitive search anywhere in the prompt. A match is answered from within this
    // callback, without a question to the user.
    if (prompt.find("Enter ID") != std::string::npos) {
        send_answer(s, s->user.c_str());
        return 1;
    }
    au_push_or_fail(s, make_io_obj(s, &s->answer, hide ? 0 : 1, answered, 0x210062, "%s", prompt.c_str()));
    return 1;
}

int on_result(int id, int code, int32_t server_number, const char*, void* ud) {
    au_session* s = session_of(ud);
    au_defender* d = s->defender;
    T_event_untimeout(on_silent, s);
    // A notice by server number for a session that already ended is news
    // to nobody.
    if (id < 0 && (s->completed || d->granted)) return 0;
    // The server's closing text is pushed before the io that carries the verdict.
    notice(s);
    if (code == 0) {
        d->granted = true;
        d->server_number = server_number;
        au_write_log_reason(s, "Authenticated by AXENT Technologies Defender system");
        char text[kAuTextMax];
        std::snprintf(text, sizeof text, "User %.50s authenticated by AXENT Technologies Defender system\n",
                      s->user.c_str());
        au_scheme_succeed(s, 0x230160, text);
        return 1;
    }
    au_write_log_reason(s, "Access denied by AXENT Technologies Defender system (%d)", code);
    au_fail(s, 0x260260, "Access denied for user %.64s\n", s->user.c_str());
    return 1;
}

// The connection ended under the session.
int on_error(int, int code, void* ud) {
    // Other codes are passed over and leave the session and its timer as they are.
    if (code != DSA_ERR_READ && code != DSA_ERR_WRITE) return 0;
    au_session* s = session_of(ud);
    T_event_untimeout(on_silent, s);
    s->defender->id = 0;
    s->defender->answer = nullptr;
    fail_unavailable(s);
    return 0;
}

void on_readable(int, void*) {
    void* ud = nullptr;
    dsa_dispatch(&ud);
}

void start(au_session* s) {
    dsa_callbacks cb;
    cb.answer = on_answer;
    cb.text = on_text;
    cb.result = on_result;
    cb.error = on_error;
    const int id = dsa_start(s->user.empty() ? nullptr : s->user.c_str(), cb, s);
    if (!id) {
        qx_topic_debug("defender", 0, 0, "defender: cannot start a session: 0x%x", dsa_last_error());
        fail_unavailable(s);
        return;
    }
    s->defender->id = id;
    expect_record(s);
}

void connected(int sock, void* arg);

// The backup flag travels in the callback's pointer argument, null or 1, and connected reads it
// back as was_backup so that the backup is not tried twice.
void connect_to(uint32_t addr, bool backup) {
    if (dsa_connect_async(addr, htons(g_port), g_settings.config, connected,
                          reinterpret_cast<void*>(static_cast<uintptr_t>(backup))) < 0)
        connected(-1, reinterpret_cast<void*>(uintptr_t{1}));
}

void connected(int sock, void* arg) {
    const bool was_backup = arg != nullptr;
    if (sock < 0 && !was_backup && g_settings.backup) {
        qx_topic_debug("defender", 0, 0, "defender: the server failed; trying the backup");
        connect_to(g_settings.backup, true);
        return;
    }
    std::vector<au_session*> waiting;
    // The queue is emptied before the loop, so a session that queues itself while these are
    // started or failed goes into a fresh list and does not disturb the iteration.
    waiting.swap(g_waiting);
    // A socket that cannot be watched would deliver no records, so the connection is shut down and
    // the waiting sessions fail as if it had not been made.
    if (sock >= 0 && !T_event_set_read(sock, on_readable, nullptr)) {
        dsa_shutdown();
        sock = -1;
    }
    for (au_session* s : waiting) {
        if (sock < 0)
            fail_unavailable(s);
        else
            start(s);
    }
}

}  // namespace

void au_defender_set_port(uint16_t port) { g_port = port ? port : 2626; }

void au_scheme_defender(au_session* s) {
    Settings settings;
    if (!read_settings(&settings)) {
        au_write_log_reason(s, "Defender parameters not defined");
        au_fail(s, 0x240260, "AXENT Technologies Defender parameters are not properly defined\n");
        return;
    }
    if (!s->defender) s->defender = new au_defender;
    if (!dsa_connect_pending() && dsa_socket() >= 0) {
        start(s);
        return;
    }
    // Queued before connecting, because connect_to may call connected directly, and that serves
    // whoever is in the queue by then.
    g_waiting.push_back(s);
    if (dsa_connect_pending()) return;
    g_settings = settings;
    connect_to(g_settings.server, false);
}

void au_defender_cleanup(au_session* s) {
    au_defender* d = s->defender;
    if (!d) return;
    T_event_untimeout(on_silent, s);
    // A session freed while it waits must leave the queue, or connected would later start it
    // through a dangling pointer.
    g_waiting.erase(std::remove(g_waiting.begin(), g_waiting.end(), s), g_waiting.end());
    if (d->id) {
        // The Defender grant alone is not enough for dsa_end: the sign-on as a whole must have
        // succeeded too. Otherwise the agent session is dropped.
        if (s->authenticated && s->status == 0 && d->granted)
            dsa_end(s->user.c_str(), d->server_number);
        else
            dsa_drop_session(d->id);
    }
    delete d;
    s->defender = nullptr;
}

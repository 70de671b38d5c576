// The authentication engine: one session authenticates one user for one
// request. A front end makes the session, gives it a completion and an io
// callback and starts it; the engine runs its steps on the default event
// loop and talks to the user only through io records: the front end shows
// an io's text, stores the answer in the io's slot and continues the io. At
// the end the completion callback gets the session exactly once; the front
// end then frees it with au_free.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

class QxSet;
struct au_session;
struct au_io;
struct au_skey;
struct au_lookup;
struct au_radius;
struct au_tacacs;
struct au_securid;
struct au_defender;

using au_done_fn = void (*)(au_session* session);
using au_io_fn = void (*)(au_io* io);
using au_step_fn = void (*)(au_session* session);

// io codes: bits 16-31 the message number, 0x100 success, 0x200 failure,
// bits 4-7 the scheme group, bits 0-3 the kind.
enum : uint32_t {
    AU_IO_SUCCESS = 0x100,
    AU_IO_FAILURE = 0x200,
};
enum au_io_kind : uint32_t {
    AU_KIND_FINAL = 0,
    AU_KIND_USER = 1,
    AU_KIND_PASSWORD = 2,
    AU_KIND_NEXT_CODE = 3,
    AU_KIND_HOST = 4,
    AU_KIND_QUESTION = 5,
    AU_KIND_NOTICE = 6,
};
inline uint32_t au_io_kind_of(uint32_t code) { return code & 0xf; }
inline uint32_t au_io_group_of(uint32_t code) { return (code >> 4) & 0xf; }

// Scheme numbers.
enum au_scheme : int {
    AU_UNDEFINED = 0,
    AU_SECURID = 1,
    AU_SKEY = 2,
    AU_OS_PASSWORD = 3,
    AU_INTERNAL_PASSWORD = 4,
    AU_RADIUS = 5,
    AU_DEFENDER = 6,
    AU_TACACS = 7,
    AU_PKLOGIN = 8,
};

// Start and stop step types.
enum au_step_type : int {
    AU_STEP_NONE = 0,
    AU_STEP_IDENTIFY = 1,
    AU_STEP_POP3 = 2,
    AU_STEP_SCHEME = 3,
    AU_STEP_LIMITATIONS = 4,
};

// Encryption-scheme requirement of make_au.
enum : int { AU_ENC_NONE = 0, AU_ENC_QXZ = 2, AU_ENC_ISAKMP = 3 };

// The size text messages are formatted into.
constexpr int kAuTextMax = 1000;
// "auth_method" is read into this many characters (the NUL included).
constexpr int kAuMethodMax = 80;

struct au_session {
    std::string user;
    std::string password;
    uint32_t client_addr = 0;  // IPv4, network order
    uint32_t target_addr = 0;
    uint16_t target_port = 0;
    uint32_t mapped_addr = 0;
    uint16_t mapped_port = 0;
    std::string target_host;
    std::string service;
    std::string scheme;
    std::string action;
    std::string answer;  // of the last yes/no question
    QxSet* aux_db = nullptr;    // released with the session
    QxSet* aux_ldap = nullptr;  // released with the session
    std::string message;     // last user message
    std::string log_reason;  // for the front end's log
    // 0 authenticated, -1 failed, 1 authenticated with a follow-up to run.
    int status = -1;
    int failed = 0;
    QxSet* user_obj = nullptr;  // one reference held
    au_skey* skey = nullptr;
    au_radius* radius = nullptr;  // the RADIUS exchange in flight
    au_tacacs* tacacs = nullptr;  // the TACACS+ login in flight
    au_securid* securid = nullptr;  // the SecurID exchange and its PIN properties
    au_defender* defender = nullptr;  // the Defender agent session
    void* caller_data = nullptr;
    int async = 0;
    int chain_pending = 0;
    au_io_fn io_cb = nullptr;
    int step = 0;  // index into the step list
    au_done_fn done_cb = nullptr;
    int done = 0;
    int start_type = AU_STEP_NONE;
    int stop_type = AU_STEP_NONE;
    au_io* io_head = nullptr;
    int enc_required = AU_ENC_NONE;
    QxSet* gateway_obj = nullptr;  // for the action "database server"; not owned
    au_lookup* lookup = nullptr;   // user lookup in flight
    int* ldap_cancel = nullptr;
    int ldap_result = 0;        // of the directory's last password check or change
    std::string new_password;  // an expired password's replacement, as typed
    int authenticated = 0;
    // The completion callback has run; it never runs twice.
    int completed = 0;
};

struct au_io {
    au_session* session = nullptr;
    std::string text;
    // Where the answer goes (a string of the session), or null for a notice.
    std::string* answer = nullptr;
    int echo = 0;  // 1 the answer may be shown, 0 it is secret
    au_io_fn io_cb = nullptr;
    au_step_fn next = nullptr;  // runs when this io is the last one continued
    uint32_t code = 0;
    au_io* next_io = nullptr;
};

// A new session (status as given, cursor at the first step), the strings and
// a copy of the user object taken when given; null when memory runs out.
au_session* make_au(const char* user, const char* password, const char* service, uint32_t client_addr,
                    uint32_t target_addr, const QxSet* user_obj, const char* action, au_done_fn done,
                    au_io_fn io, int async, int status, int enc_required);
// -1 without a session or either callback; else schedules the start step on
// the event loop: 0.
int au_start(au_session* session);
// The front end's call once it handled an io (an answer stored in its slot).
// An io that is not the session's head fails the session through its
// completion callback; the session is never freed here.
void au_continue(au_io* io);
// As au_continue, in the form of an event-loop handler.
void au_continue_handler(void* io);
void au_free(au_session* session);

void au_write_log_reason(au_session* session, const char* format, ...) __attribute__((format(printf, 2, 3)));
void au_set_message(au_session* session, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A new io; answer null for a notice. The slot's old value is cleared.
au_io* make_io_obj(au_session* session, std::string* answer, int echo, au_step_fn next, uint32_t code,
                   const char* format, ...) __attribute__((format(printf, 6, 7)));
// Queues the io; an io that becomes the head goes to the io callback at once.
void au_io_push(au_io* io);
void au_io_free(au_io* io);
// Fails the session: status -1, the failed flag, and a final io (code with
// 0x200) whose next function is the completion; with a format the text is
// also the last message, without one the last message is the text.
void au_fail(au_session* session, uint32_t code, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Sets the done flag and runs the completion callback (once per session).
void au_finish(au_session* session);
// Runs the next step, or finishes before the stop step or at the end.
void au_next_step(au_session* session);

// The scheme table.
int au_get_auth_method(const QxSet* user_obj);
const char* au_scheme_name(int number);
const char* au_scheme_display_name(int number);
// Fills name, scheme number (-1 when unknown) and the attribute's value;
// returns the value (null when absent).
const char* au_user_info(const QxSet* user_obj, const char* attribute, const char** name, int* scheme,
                         const char** value);

// Limitations: "expiration_date" (day-month-year, "%d-%3s-%d"), "days" (bit
// 0 Monday to bit 6 Sunday, higher bits ignored) and the window "fromhour"
// to "tohour" ("HH:MM", inclusive; from after to wraps past midnight). A
// missing "fromhour" opens the window at 00:00, a missing "tohour" closes
// it at 23:59; an hour that is not "HH:MM" refuses the login. Returns the
// status, -1 (with the last message stored) when one check fails.
int au_check_limitations(au_session* session);
// The same checks for callers that hold only the user object: 0 when they
// allow the login, else -1 with the log reason in the object's private
// member "_au_reason" and the user message in "_au_message".
int au_check_object_limitations(QxSet* user_obj);
// The clock the limitations read (seconds since the epoch, read as local
// time); null restores time().
void au_set_clock(time_t (*clock)());

// Rules and tracks.
// The text after the first '-' of the rule's name; null ("Rule has no
// number" logged) without one.
const char* au_rule_number(const QxSet* rule);
// The track setting, which au_track_format reads next: with a rule and
// by_rule, the "accept_track" of its "Client Auth" action, else the rule's
// "auth" log settings; without a rule the properties' "default_track".
// Null when none ("No default track in properties" logged for the last).
const QxSet* au_get_track(QxSet* rule, int by_rule);
// The track's "format" (its name without one; lower-cased, at most 90
// characters; types 18 and 23 add "_short" when is_short, else "_crypt") and
// "alert" (null when empty) of the last au_get_track; -1 without a track.
int au_track_format(int type, int is_short, std::string* format, const char** alert);
// Loads "objects.C" of "conf" as the objects database and takes "props"
// from it: 0, or -1 (logged "could not read conf/objects.C") on failure.
int au_read_conf_objects();
// After a policy load: the user database opened again, the rule caches
// dropped, the properties read again and the rule base reloaded. 0, or -1.
int au_reload_rules();
// The properties of the loaded policy, or null.
QxSet* au_properties();
// 1 when the property "add_ntgroups" was on at the last reload.
int au_add_ntgroups();
// OS-password logons are network logons when on (default off: interactive).
void au_set_network_logon(int on);
int au_network_logon();
// The TCP port of the Defender server (default 2626; 0 restores it).
void au_defender_set_port(uint16_t port);

// The user's groups by name (a new set, the caller's), followed through the
// groups they are members of; a group met twice is taken once, so cycles
// end. Null without a user object or a user database.
QxSet* au_create_user_groups(const QxSet* user_obj);

int* au_new_int(int value);
void au_noop();

// The gateway's own object for the host-scheme check (not owned); null
// looks the host's object up in the objects database.
void au_set_gateway_object(QxSet* gateway);

// The one-time passwords left in the chain of the session's S/Key exchange;
// -1 without one.
int au_skey_next_number(const au_session* session);
// The new-PIN properties a SecurID exchange was given.
struct au_pin_info {
    int user_selectable = 0;  // 0 the system chooses, 1 the user may, 2 the user must
    int alphanumeric = 0;
    int min_pin_len = 1;
    int max_pin_len = 20;
};
// 0 with *out filled, -1 when the exchange named none.
int au_securid_pin_info(const au_session* session, au_pin_info* out);
// The PIN properties "securid_info" of a SecurID reply's data: 0, or -1 (the
// defaults in *out) when it has none.
int securid_info_read(QxSet* data, au_pin_info* out);
// "4 to 8 digits", "6 characters": the PIN rule shown with a PIN question.
std::string securid_pin_rule_text(int min_len, int max_len, int alphanumeric);

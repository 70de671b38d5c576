// Extended authentication inside configuration transactions: the gateway
// asks for the user's name and password (possibly with challenges of its
// back end) and sends the status; the client answers from the credentials
// the user gave, or asks the user interface, and acknowledges the status.
#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "lib/qxu/qxprint.h"
#include "qxisakmp/isakmp_cfg_internal.h"
#include "qxisakmp/isakmp_users.h"

namespace {

// Short names for the engine's step results. Here kStopAfter goes together with *rc =
// QXIKE_PENDING, when an answer from outside must come first; kStop serves InitXAuthB4Send, which
// has no rc to set.
constexpr int kGo = QXIKE_MACHINE_STATE_SET_AND_GO;
constexpr int kStop = QXIKE_MACHINE_STATE_STOP;
constexpr int kStopAfter = QXIKE_MACHINE_STATE_SET_AND_STOP;
constexpr int kError = QXIKE_MACHINE_STATE_ERROR;

std::string text_of(const cAttValPair* p) {
    // A basic attribute carries its number in place of a length and has no bytes to copy, so it
    // reads as empty, as a missing one does. Callers that must tell these apart look at the
    // pointer themselves.
    if (p == nullptr || p->format() || p->value() == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(p->value()), p->value_or_length());
}

// The later numbering leaves the type out for the generic one.
bool type_is_generic(const QxIkeCfgData& cfg, const cAttValPair* p) {
    // A missing type passes only in the later numbering, so cfg.shift must be settled before this
    // is called; RespXAuthAskUser does that first.
    if (p == nullptr) return cfg.shift != 0;
    return p->format() && p->value_or_length() == 0;
}

// An XAUTH attribute type in the numbering the gateway asked in.
uint16_t numbered(const QxIkeCfgData& cfg, uint16_t type) { return static_cast<uint16_t>(type + cfg.shift); }

// Every reply starts with the generic type, unless the gateway left it out.
void start_reply(QxIkeCfgData& cfg) {
    cfg.list.Clear();
    if (cfg.typed) cfg_add_basic(cfg.list, numbered(cfg, ATT_XAUTH_TYPE), 0);
}

// An attribute without a value, which names what the peer is asked to fill in.
void add_request(cAttValList& list, uint16_t type) { list.Append(new cAttValPair(6, 0, type, 0, nullptr, 1)); }

void add_text(cAttValList& list, uint16_t type, const std::string& text) {
    cfg_add_bytes(list, type, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The first match counts here, while the client's scan in RespXAuthAskUser keeps the last one of a
// kind.
const cAttValPair* first_of(const cAttValList& list, uint16_t type) {
    cAttValIter it(list);
    while (const cAttValPair* p = it.Next())
        if (p->type() == type) return p;
    return nullptr;
}

// Hands the back end the answer to its open question.
int resume_back_end(QxIkeNegCxt* cxt, const char* answer) {
    const QxIkeCfgHooks& h = qxike_cfg_hooks();
    uint32_t* id = NewNegID(cxt);
    if (id == nullptr) return -1;
    // The id is freed here only when there is no hook to take it; after au_continue it is not
    // touched again. A null answer tells the back end to go on without one.
    if (h.au_continue == nullptr) {
        delete id;
        return -1;
    }
    h.au_continue(id, answer);
    return 0;
}

}  // namespace

// ---- the gateway ----

void InitXAuthSendLast(QxIkeNegCxt* cxt, const std::string& message) {
    QxIkeCfgData& cfg = cfg_of(cxt);
    if (qx_verbose) qx_debug_log(0, 0, "InitXAuthSendLast: Message: %s", message.c_str());
    cfg.list.Clear();
    // State 4 gives status 1 and any other state 0. RespXAuthAskUser maps the number back to
    // states 4 and 5 on the client.
    cfg_add_basic(cfg.list, ATT_XAUTH_STATUS, cxt->p1->xauth_state == 4 ? 1 : 0);
    add_text(cfg.list, ATT_XAUTH_MESSAGE, message);
    cfg.msg_type = CFG_SET;
}

// Builds the gateway's next message from xauth_state: 1 and 2 ask for the name, 3 asks for the
// password, 4 and 5 send the closing status of success or failure. InitXAuthAfterRecv handles the
// peer's answer in the same state.
int InitXAuthB4Send(QxIkeNegCxt* cxt) {
    IkePhaseContext& p1 = *cxt->p1;
    QxIkeCfgData& cfg = cfg_of(cxt);
    if (p1.xauth_state < 1 || p1.xauth_state > 5) {
        qx_error_log(0, 0, "InitXAuthB4Send: internal error");
        return kError;
    }
    cfg_new_identifier(cfg);
    if (p1.xauth_state == 1) p1.xauth_state = 2;
    if (p1.xauth_state == 2) {
        cfg.list.Clear();
        cfg_add_basic(cfg.list, ATT_XAUTH_TYPE, 0);
        add_request(cfg.list, ATT_XAUTH_USER_NAME);
        cfg.msg_type = CFG_REQUEST;
        return kGo;
    }
    if (p1.xauth_state == 3) {
        std::string challenge;
        if (cfg.holder) {
            // Prompts are appended, not replaced. If the back end first says "Welcome. " with no
            // answer open and then asks "Code:", the first pass stops and resumes it, and the
            // second sends "Welcome. Code:" as one challenge.
            cfg.message += cfg.holder_prompt.empty() ? "password:" : cfg.holder_prompt;
            cfg.message_set = 1;
            if (!cfg.holder_answer_open) {
                // The back end has more to say before it asks.
                if (resume_back_end(cxt, nullptr) != 0) return kError;
                return kStop;
            }
            if (qx_verbose) qx_debug_log(0, 0, "InitXAuthB4Send: Challenge: %s", cfg.message.c_str());
            challenge = cfg.message;
        } else if (p1.auth_method == AUTH_PRESHARED) {
            challenge = "IKE password:";
        } else {
            // With neither a back-end question nor a pre-shared secret there is nothing to ask.
            // State 5 skips the request below and lets this same pass send the failure status.
            p1.xauth_state = 5;
        }
        if (p1.xauth_state == 3) {
            cfg.list.Clear();
            cfg_add_basic(cfg.list, ATT_XAUTH_TYPE, 0);
            add_text(cfg.list, ATT_XAUTH_CHALLENGE, challenge);
            add_request(cfg.list, ATT_XAUTH_USER_PASSWORD);
            cfg.msg_type = CFG_REQUEST;
            return kGo;
        }
    }
    std::string message;
    // Text gathered from the back end comes first, even on success. The error texts, among them
    // those kept by qxisakmp_user_failed, are reached only in state 5, phase 1 before phase 2.
    if (cfg.message_set)
        message = cfg.message;
    else if (p1.xauth_state == 4)
        message = kXAuthSuccessText;
    else if (!p1.error_text.empty())
        message = p1.error_text;
    else if (cxt->p2 && !cxt->p2->error_text.empty())
        message = cxt->p2->error_text;
    else
        message = kXAuthFailureText;
    InitXAuthSendLast(cxt, message);
    return kGo;
}

// Compares the user's password with the pre-shared one and leaves the verdict in xauth_state: 3 to
// ask, 4 for a match, 5 for a failure. InitXAuthConnectAuAuth calls it when there may be no
// password yet, and InitXAuthAfterRecv calls it again with the answer. It returns kGo in each
// case, since a failure must still be told to the peer.
int InitXAuthPreshared(QxIkeNegCxt* cxt) {
    IkePhaseContext& p1 = *cxt->p1;
    QxIkeCfgData& cfg = cfg_of(cxt);
    const QxIkeCfgHooks& h = qxike_cfg_hooks();
    p1.auth_method = AUTH_PRESHARED;
    p1.xauth_state = 3;
    QxSecret secret;
    std::string s;
    if (h.user_preshared != nullptr && h.user_preshared(cfg.user.get(), &s) == 0) secret.set(s);
    // Wiped even if the hook failed after writing part of the secret.
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    if (!secret.have()) {
        qx_error_log(0, 0, "InitXAuthPreshared: no pre_shared");
        p1.xauth_state = 5;
    } else if (!cfg.password.have()) {
        if (qx_verbose) qx_debug_log(0, 0, "InitXAuthPreshared: user did not supply password yet. Asking...");
    } else if (cfg.password.value().size() != secret.value().size()) {
        // CRYPTO_memcmp reads one count from both buffers, so unequal lengths must end before it:
        // "abc" against "abcd" goes to state 5 without a comparison. For equal lengths its time
        // does not depend on where the bytes differ.
        qx_error_log(0, 0, "InitXAuthPreshared: different password length. XAuth failes. Tell User.");
        p1.xauth_state = 5;
    } else if (CRYPTO_memcmp(cfg.password.value().data(), secret.value().data(), secret.value().size()) != 0) {
        qx_error_log(0, 0, "InitXAuthPreshared: pre-shared and user password differ. XAuth failes. Tell User.");
        p1.xauth_state = 5;
    } else {
        p1.xauth_state = 4;
    }
    // States 4 and 5 settle the matter, so the password is not kept past the verdict. In state 3
    // there is none to clear.
    if (p1.xauth_state != 3) cfg.password.clear();
    return kGo;
}

// Takes the peer's answer to what InitXAuthB4Send sent. *more is 1 while another exchange has to
// follow and 0 once the peer has answered the closing status.
int InitXAuthAfterRecv(int* rc, QxIkeNegCxt* cxt, int* more, int* notify) {
    (void)notify;
    IkePhaseContext& p1 = *cxt->p1;
    QxIkeCfgData& cfg = cfg_of(cxt);
    const QxIkeCfgHooks& h = qxike_cfg_hooks();
    *rc = QXIKE_CONTINUE;
    switch (p1.xauth_state) {
    case 1:
    case 2: {
        *more = 1;
        const cAttValPair* name = first_of(cfg.list, ATT_XAUTH_USER_NAME);
        const std::string got = text_of(name);
        // One test covers a missing name, a basic attribute and a zero length; the extra log line
        // tells that an attribute did arrive.
        if (got.empty()) {
            if (name != nullptr) qx_error_log(0, 0, "InitXAuthAfterRecv: user name has zero length");
            qx_error_log(0, 0, "InitXAuthAfterRecv: Didn't receive user name");
            return kError;
        }
        if (got.size() > static_cast<size_t>(kXAuthMaxUserName)) {
            qx_error_log(0, 0, "InitXAuthAfterRecv: user name length %d longer than MAX %d", static_cast<int>(got.size()),
                         kXAuthMaxUserName);
            return kError;
        }
        cfg.user_name = got;
        uint8_t cookies[16];
        std::memcpy(cookies, p1.icookie, 8);
        std::memcpy(cookies + 8, p1.rcookie, 8);
        // The hook takes both cookies joined, initiator's first, 16 bytes in all; the fallback
        // takes them apart. The fallback returns -1 for every name, so without a hook this step
        // ends in kError.
        const int started = h.fetch_user != nullptr
                                ? h.fetch_user(p1.peer_addr, cookies, cfg.msgid, cfg.user_name.c_str())
                                : isakmp_fetch_user(p1.peer_addr, p1.icookie, p1.rcookie, cfg.msgid,
                                                    cfg.user_name.c_str());
        if (started != 0) {
            qx_error_log(0, 0, "InitXAuthAfterRecv: the user lookup failed");
            return kError;
        }
        *rc = QXIKE_PENDING;
        // The user arrives later through qxike_xauth_user_found, and InitXAuthConnectAuAuth reads
        // it from cfg.user.
        return kStopAfter;
    }
    case 3: {
        *more = 1;
        // The question has been answered. Its text must go, or InitXAuthB4Send would append the
        // next prompt to it or send it again with the status.
        cfg.message.clear();
        cfg.message_set = 0;
        const cAttValPair* pw = first_of(cfg.list, ATT_XAUTH_USER_PASSWORD);
        if (pw == nullptr) {
            qx_error_log(0, 0, "InitXAuthAfterRecv: didn't get password answer");
            // A missing or empty password is the user's failure, not the engine's: state 5 with
            // kGo lets the next message carry the failure status, where kError would end without
            // one.
            p1.xauth_state = 5;
            return kGo;
        }
        if (pw->format() || pw->value_or_length() == 0) {
            qx_error_log(0, 0, "InitXAuthAfterRecv: zero len password from user.");
            p1.xauth_state = 5;
            return kGo;
        }
        std::string answer = text_of(pw);
        cfg.password.set(answer);
        OPENSSL_cleanse(answer.data(), answer.size());
        cfg.list.Clear();
        if (cfg.holder && cfg.holder_answer_open) {
            // The back end gets a pointer that is good only during the call, as the password is
            // cleared right after. It must copy what it needs later.
            const int r = resume_back_end(cxt, cfg.password.value().c_str());
            cfg.password.clear();
            // One answer per question: the back end has to open another through
            // qxike_xauth_question before a further password is passed on.
            cfg.holder_answer_open = 0;
            if (r != 0) return kError;
            *rc = QXIKE_PENDING;
            return kStopAfter;
        }
        if (p1.auth_method == AUTH_PRESHARED) return InitXAuthPreshared(cxt);
        qx_error_log(0, 0, "InitXAuthAfterRecv: no auth method defined.");
        p1.error_text = "No authentication defined.";
        p1.xauth_state = 5;
        cfg.password.clear();
        return kGo;
    }
    case 4: {
        *more = 0;
        // Negative is an error, and 0 means that phase 1 is stored here and the caller told to
        // wait for more. A positive result skips both.
        const int zlan = ActivateZlan(cxt);
        if (zlan < 0) return kError;
        if (zlan == 0) {
            if (cfg_store_phase1(cxt) != 0) return kError;
            *rc = QXIKE_WAITFORMORE;
        }
        return kGo;
    }
    case 5: {
        *more = 0;
        qx_error_log(0, 0, "InitXAuthAfterRecv: failed auth. Peer was notified");
        const std::string text = cfg.holder && !cfg.holder_prompt.empty() ? cfg.holder_prompt : kXAuthFailureText;
        // The hook replaces qxisakmp_user_failed, so with a hook installed no error text is kept
        // and no notice is sent from here.
        if (h.user_failed != nullptr)
            h.user_failed(text.c_str());
        else
            qxisakmp_user_failed(cxt, PHASE_MAIN, text.c_str(), text.c_str());
        return kError;
    }
    default:
        qx_error_log(0, 0, "InitXAuthAfterRecv: unknown state.");
        return kError;
    }
}

// Chooses how the user found by the lookup is authenticated. A missing user goes on in state 5 so
// that the peer is told, while a back end that cannot start is kError.
int InitXAuthConnectAuAuth(int* rc, QxIkeNegCxt* cxt, int* notify) {
    (void)notify;
    IkePhaseContext& p1 = *cxt->p1;
    QxIkeCfgData& cfg = cfg_of(cxt);
    const QxIkeCfgHooks& h = qxike_cfg_hooks();
    if (cfg.user.get() == nullptr) {
        qx_error_log(0, 0, "InitXAuthConnectAuAuth: failed to get user obj. Gonna tell the user.");
        p1.xauth_state = 5;
        return kGo;
    }
    // From here on isakmp_check_user_limitations sees this user for phase 1.
    p1.user.reset(cfg.user.get());
    const int force = h.force_preshared != nullptr && h.force_preshared(cfg.user.get()) != 0;
    const int method = h.auth_method != nullptr ? h.auth_method(cfg.user.get()) : 0;
    // Without an auth_method hook the method is 0, so a gateway with no hooks for this falls to
    // the pre-shared comparison.
    if (force || method == 0 || method == -1) return InitXAuthPreshared(cxt);
    uint32_t* id = NewNegID(cxt);
    if (id == nullptr) return kError;
    if (h.au_start == nullptr || h.au_start(id, cfg.user_name.c_str(), p1.peer_addr, cfg.user.get()) != 0) {
        qx_error_log(0, 0, "InitXAuthConnectAuAuth: cannot start the authentication");
        return kError;
    }
    *rc = QXIKE_PENDING;
    // State 3 makes InitXAuthB4Send pass on the back end's questions; qxike_xauth_result later
    // replaces it with 4 or 5.
    p1.xauth_state = 3;
    return kStopAfter;
}

// ---- the client ----

namespace {

// The user interface is asked for the password; its answer calls the
// engine again.
int ask_password(int* rc, QxIkeNegCxt* cxt, const std::string& text) {
    const QxIkeCfgHooks& h = qxike_cfg_hooks();
    const cQxIkeMachineState* ms = qxike_machine(cxt);
    // The machine's id goes with the request, or 0 if there is no machine. A negative result
    // counts as not sent; the user's answer is stored by qxike_xauth_password.
    if (h.prompt == nullptr || h.prompt(ms != nullptr ? ms->id : 0, cxt->p1->peer_addr, text.c_str(), 1) < 0) {
        qx_error_log(0, 0, "RespXAuthGetAuAuth: failed to send request to gui");
        return kError;
    }
    *rc = QXIKE_PENDING;
    return kStopAfter;
}

// Builds a new list, so anything else for the reply must be added after it. A missing name is sent
// with zero length, and the refusal is left to the gateway.
void name_reply(QxIkeNegCxt* cxt) {
    QxIkeCfgData& cfg = cfg_of(cxt);
    const char* user = cxt->p1->user_name;
    if (user[0] == 0 && qx_verbose) qx_debug_log(0, 0, "RespXAuthGetName: Got no name to send. send empty.");
    start_reply(cfg);
    cfg_add_bytes(cfg.list, numbered(cfg, ATT_XAUTH_USER_NAME), reinterpret_cast<const uint8_t*>(user),
                  std::strlen(user));
    cfg.msg_type = CFG_REPLY;
}

void add_password(QxIkeCfgData& cfg) {
    add_text(cfg.list, numbered(cfg, ATT_XAUTH_USER_PASSWORD), cfg.password.value());
    // A password serves one reply. A further challenge then finds none and asks the user again
    // instead of repeating the old answer.
    cfg.password.clear();
}

// A gateway asking name and password in one request gets both in one
// reply: the password given with the credentials, else the user's.
int answer_name_and_password(int* rc, QxIkeNegCxt* cxt, const cAttValPair* type, const cAttValPair* name,
                             const cAttValPair* text) {
    QxIkeCfgData& cfg = cfg_of(cxt);
    // The same conditions as in RespXAuthGetName: a malformed request skips the prompt and is
    // refused there, so the user is not asked for nothing.
    if (!cfg.password.have() && cfg.msg_type == CFG_REQUEST && type_is_generic(cfg, type) && name != nullptr) {
        const std::string said = text_of(text);
        // The reply is made once the user answered.
        cfg.both_asked = 1;
        return ask_password(rc, cxt, said.empty() ? "password:" : said);
    }
    // The reply is complete in this step, so the flag is down and RespCfgB4Send will not build it
    // a second time.
    cfg.both_asked = 0;
    const int step = RespXAuthGetName(cxt, type, name);
    if (step == kGo) add_password(cfg);
    return step;
}

}  // namespace

int RespXAuthGetName(QxIkeNegCxt* cxt, const cAttValPair* type, const cAttValPair* name) {
    QxIkeCfgData& cfg = cfg_of(cxt);
    if (cfg.msg_type != CFG_REQUEST) {
        qx_error_log(0, 0, "RespXAuthGetName: Got something other than a request. Abort.");
        return kError;
    }
    if (!type_is_generic(cfg, type) || name == nullptr) {
        qx_error_log(0, 0, "RespXAuthGetName: Didn't get the minimum attributes expected. Abort.");
        return kError;
    }
    name_reply(cxt);
    return kGo;
}

// Checks the challenge and sees to it that a password is at hand. The list still holds the request
// afterwards; RespCfgB4Send makes the reply in state 3.
int RespXAuthGetAuAuth(int* rc, QxIkeNegCxt* cxt, const cAttValPair* type, const cAttValPair* prompt,
                       const cAttValPair* password) {
    QxIkeCfgData& cfg = cfg_of(cxt);
    if (cfg.msg_type != CFG_REQUEST) {
        qx_error_log(0, 0, "RespXAuthGetAuAuth: It's not a REQUEST nor a SET. Abort.");
        return kError;
    }
    const std::string text = text_of(prompt);
    if (!type_is_generic(cfg, type) || text.empty() || password == nullptr) {
        qx_error_log(0, 0, "RespXAuthGetAuAuth: Didn't get the minimum attributes expected. Abort.");
        return kError;
    }
    if (cfg.password.have()) return kGo;
    return ask_password(rc, cxt, text);
}

// Reads a gateway message in two passes, the first to settle the numbering and the second to pick
// out the attributes, and then acts by xauth_state. RespCfgB4Send completes and sends what is
// prepared here.
int RespXAuthAskUser(int* rc, QxIkeNegCxt* cxt) {
    IkePhaseContext& p1 = *cxt->p1;
    QxIkeCfgData& cfg = cfg_of(cxt);
    const cAttValPair *type = nullptr, *name = nullptr, *password = nullptr, *text = nullptr, *status = nullptr;
    // The reply is numbered as the request: the later numbering only when
    // the request holds no attribute of the older.
    bool later = false, older = false;
    for (cAttValIter scan(cfg.list); const cAttValPair* p = scan.Next();) {
        later = later || xauth_later_numbered(p->type());
        older = older || (p->type() >= ATT_XAUTH_TYPE && p->type() <= ATT_XAUTH_STATUS);
    }
    cfg.shift = later && !older ? kXAuthLaterShift : 0;
    cAttValIter it(cfg.list);
    while (const cAttValPair* p = it.Next()) {
        // A list that mixes both numberings counts as the older, with shift 0, and its
        // later-numbered attributes are skipped here.
        if (cfg.shift == 0 && xauth_later_numbered(p->type())) {
            if (qx_verbose) qx_debug_log(0, 0, "RespXAuthAskUser: unexpected attribute. Ignore.");
            continue;
        }
        switch (xauth_attr(p->type())) {
        case ATT_XAUTH_TYPE: type = p; break;
        case ATT_XAUTH_USER_NAME: name = p; break;
        case ATT_XAUTH_USER_PASSWORD: password = p; break;
        case ATT_XAUTH_MESSAGE:
        // Message and challenge share one slot; if both are present, the one further down the list
        // is used.
        case ATT_XAUTH_CHALLENGE: text = p; break;
        case ATT_XAUTH_STATUS: status = p; break;
        default:
            if (qx_verbose) qx_debug_log(0, 0, "RespXAuthAskUser: unexpected attribute. Ignore.");
            break;
        }
    }
    // start_reply reads this: the older numbering gets a type in each reply, the later one only if
    // the request had it.
    cfg.typed = type != nullptr || cfg.shift == 0;
    // Only a basic status of 1 is success.
    if (status != nullptr) p1.xauth_state = status->format() && status->value_or_length() == 1 ? 4 : 5;
    // A status has already forced state 4 or 5, so the gateway can close the exchange at any step,
    // even before it asked for a password.
    switch (p1.xauth_state) {
    case 1: p1.xauth_state = 2; [[fallthrough]];
    case 2:
        if (password != nullptr) return answer_name_and_password(rc, cxt, type, name, text);
        return RespXAuthGetName(cxt, type, name);
    case 3: return RespXAuthGetAuAuth(rc, cxt, type, text, password);
    // Failure differs from success only by this flag and a default text. Both go on with kGo,
    // because the status must still be acknowledged.
    case 5: cfg.user_error = 1; [[fallthrough]];
    case 4: {
        if (qx_verbose)
            qx_debug_log(0, 0, "RespXAuthAskUser: received %s", p1.xauth_state == 4 ? "success" : "failure");
        const std::string said = text_of(text);
        if (!said.empty()) {
            if (qx_verbose) qx_debug_log(0, 0, "    Server sais: %s", said.c_str());
            // The first text kept stays; a later one is only logged.
            if (!cfg.message_set) {
                cfg.message = said;
                cfg.message_set = 1;
            }
        } else if (p1.xauth_state == 5 && !cfg.message_set) {
            cfg.message = kXAuthFailureText;
            cfg.message_set = 1;
        }
        return kGo;
    }
    default:
        qx_error_log(0, 0, "RespXAuthAskUser: Unknown state. Aborting");
        return kError;
    }
}

// Makes the client's outgoing message for the state RespXAuthAskUser left.
int RespCfgB4Send(QxIkeNegCxt* cxt) {
    IkePhaseContext& p1 = *cxt->p1;
    QxIkeCfgData& cfg = cfg_of(cxt);
    switch (p1.xauth_state) {
    case 2:
        // Usually RespXAuthGetName has built this reply already and only the state moves on. With
        // both_asked the password came after that step, so name and password are put together
        // here.
        if (cfg.both_asked) {
            cfg.both_asked = 0;
            name_reply(cxt);
            add_password(cfg);
        }
        p1.xauth_state = 3;
        return kGo;
    // The state stays 3, so further challenges are answered the same way until a status moves it
    // to 4 or 5.
    case 3:
        start_reply(cfg);
        if (!cfg.password.have() && qx_verbose) qx_debug_log(0, 0, "RespCfgB4Send: No password. Send Empty.");
        add_password(cfg);
        cfg.msg_type = CFG_REPLY;
        return kGo;
    case 4: {
        // Success is acknowledged only after this work is done; if it fails, no acknowledgement is
        // built.
        const int zlan = ActivateZlan(cxt);
        if (zlan < 0) {
            qx_error_log(0, 0, "RespXAuthB4Send: failed to initiate ZLAN obj.");
            return kError;
        }
        if (zlan == 0 && cfg_store_phase1(cxt) != 0) return kError;
    }
        [[fallthrough]];
    case 5:
        cfg.list.Clear();
        // Returns the status in the gateway's own numbering, 1 for state 4 and 0 for state 5,
        // without the type that starts a reply.
        cfg_add_basic(cfg.list, numbered(cfg, ATT_XAUTH_STATUS), p1.xauth_state == 4 ? 1 : 0);
        cfg.msg_type = CFG_ACK;
        return kGo;
    default:
        qx_error_log(0, 0, "RespCfgB4Send: Unknown state. Abort.");
        return kError;
    }
}

// ---- answers while a negotiation waits ----

int qxike_xauth_password(QxIkeNegCxt* cxt, const std::string& password) {
    // This setter and the three below only store an answer; the caller must run the engine again.
    // Without a phase-1 state they store nothing and return -1.
    if (cxt == nullptr || !cxt->p1) return -1;
    cfg_of(cxt).password.set(password);
    return 0;
}

int qxike_xauth_user_found(QxIkeNegCxt* cxt, QxSet* user) {
    if (cxt == nullptr || !cxt->p1) return -1;
    // A null user is a valid answer, meaning none was found; InitXAuthConnectAuAuth turns it into
    // state 5.
    cfg_of(cxt).user.reset(user);
    return 0;
}

int qxike_xauth_question(QxIkeNegCxt* cxt, const char* prompt, int answer_open) {
    if (cxt == nullptr || !cxt->p1) return -1;
    QxIkeCfgData& cfg = cfg_of(cxt);
    cfg.holder = 1;
    cfg.holder_prompt = prompt != nullptr ? prompt : "";
    // Nonzero means the peer must answer this prompt. With 0 the prompt is only text, and
    // InitXAuthB4Send adds it to the message and resumes the back end.
    cfg.holder_answer_open = answer_open;
    return 0;
}

int qxike_xauth_result(QxIkeNegCxt* cxt, int success) {
    if (cxt == nullptr || !cxt->p1) return -1;
    QxIkeCfgData& cfg = cfg_of(cxt);
    cxt->p1->xauth_state = success ? 4 : 5;
    // The question is closed, but text already gathered in cfg.message stays and goes out with the
    // status.
    cfg.holder = 0;
    cfg.holder_answer_open = 0;
    return 0;
}

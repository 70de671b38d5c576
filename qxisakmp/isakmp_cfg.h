// The configuration transaction (exchange type 6) after phase 1, and the two
// things it carries: extended authentication (XAUTH) and the ZLan payload.
// The phase-1 responder (the gateway) asks, the phase-1 initiator (the
// client) answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qxisakmp/isakmp_attr.h"
#include "qxisakmp/isakmp_engine.h"

// Packet states of the configuration transaction.
enum : int {
    QXIKE_CFG_SEND = 29,
    QXIKE_CFG_RECV = 30,
    QXIKE_CFG_B4_SEND = 31,
    QXIKE_CFG_AFTER_RECV = 32,
    QXIKE_XAUTH_CONNECT_AU_AUTH = 33,
};

// Configuration message types.
enum : int { CFG_REQUEST = 1, CFG_REPLY = 2, CFG_SET = 3, CFG_ACK = 4 };

// Attributes of extended authentication and of ZLan.
enum : uint16_t {
    ATT_XAUTH_TYPE = 13,
    ATT_XAUTH_USER_NAME = 14,
    ATT_XAUTH_USER_PASSWORD = 15,
    ATT_XAUTH_MESSAGE = 17,
    ATT_XAUTH_CHALLENGE = 18,
    ATT_XAUTH_STATUS = 20,
    ATT_CONF_QXIKE_ZLAN = 16384,
    ATT_CONF_QXIKE_ZLAN_HASH = 16385,
};

// Recorded (never sent) when extended authentication fails at the client.
inline constexpr int QXIKE_NOTIFY_XAUTH_FAILED = 9105;
inline constexpr int kXAuthMaxUserName = 256;
inline constexpr int kZlanMaxPayload = 20;

inline constexpr const char* kXAuthSuccessText = "User successfully authenticated by Halyx.";
inline constexpr const char* kXAuthFailureText = "User authentication by Halyx failed.";

// The client-payload object of desktop security, one per phase 1.
class QxZlanObject {
public:
    virtual ~QxZlanObject() = default;
    virtual void activate(int on) = 0;
    // The payload to send: 0 (bytes may be null: none), or negative.
    virtual int get_payload(const uint8_t** bytes, int* length) = 0;
    virtual int receive(const uint8_t* bytes, int length) = 0;
    // 0, 1 (nothing for the user) or negative.
    virtual int apply() = 0;
    // The text for the user, or null.
    virtual const char* message() = 0;
};

// What the transaction asks of the client side and of the gateway's back
// ends. Any left null: no prompt (fails), ZLan off, no back end.
struct QxIkeCfgHooks {
    // The user interface's prompt for the XAUTH password: 0 posted, -1 not.
    int (*prompt)(uint32_t neg_id, uint32_t peer, const char* prompt, int hybrid) = nullptr;
    // The site database's "zlan_enabled".
    int (*zlan_enabled)() = nullptr;
    // A new ZLan object for the peer (network order), or null.
    QxZlanObject* (*zlan_new)(uint32_t peer) = nullptr;
    // Gateway side: the user lookup (answers through
    // qxike_xauth_user_found): 0 started, -1 failed.
    int (*fetch_user)(uint32_t peer, const uint8_t cookies[16], uint32_t msgid, const char* name) = nullptr;
    // The user's authentication method: 0 or -1 none.
    int (*auth_method)(const QxSet* user) = nullptr;
    const char* (*scheme_name)(int method) = nullptr;
    // The policy's "ike_hybrid_force_preshared".
    int (*force_preshared)(const QxSet* user) = nullptr;
    // The user's pre-shared secret into out: 0, or -1 none.
    int (*user_preshared)(const QxSet* user, std::string* out) = nullptr;
    // Starts the back end for the user (make_au, au_start) with the
    // negotiation id copy it keeps: 0, or -1.
    int (*au_start)(uint32_t* neg_id, const char* user, uint32_t peer, const QxSet* user_obj) = nullptr;
    // Hands the back end the answer of its open question (au_continue).
    void (*au_continue)(uint32_t* neg_id, const char* answer) = nullptr;
    // Reports a failed user (qxisakmp_user_failed).
    void (*user_failed)(const char* text) = nullptr;
};
void qxike_set_cfg_hooks(const QxIkeCfgHooks& hooks);
// The client engine's ZLan: its "zlan_enabled" option and payload handler,
// and ZLan's decision at the end of phase 1.
void qxike_install_zlan();
const QxIkeCfgHooks& qxike_cfg_hooks();

// The packet level of both roles: 3 (ended) or 4 (error), or stopped.
int ConfigInitiator(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call);
int ConfigResponder(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call);

// Answers given to a negotiation while it waits (0, or -1 without a
// phase-1 state): the XAUTH password (the user's answer, or given with the
// credentials), the gateway's user lookup, the back end's question and its
// result.
int qxike_xauth_password(QxIkeNegCxt* cxt, const std::string& password);
int qxike_xauth_user_found(QxIkeNegCxt* cxt, QxSet* user);
int qxike_xauth_question(QxIkeNegCxt* cxt, const char* prompt, int answer_open);
int qxike_xauth_result(QxIkeNegCxt* cxt, int success);
// The text kept for the user (the gateway's message, or ZLan's).
std::string qxike_cfg_user_text(QxIkeNegCxt* cxt);

// ---- the ZLan steps (also for aggressive mode) ----
int VerifyZlanObj(QxIkeNegCxt* cxt);
int ActivateZlan(QxIkeNegCxt* cxt);
int QxIkeZlanSend(QxIkeNegCxt* cxt, const uint8_t** bytes, int* length);
int QxIkeFindZlanAtts(const cAttValList& list, const cAttValPair** payload, const cAttValPair** hash);
int HandleZlanMessage(QxIkeNegCxt* cxt, int result, const char* step);
// HMAC of data under the phase-1 hash keyed with SKEYID: its length, or -1.
int HashBuf(const IkePhaseContext& p1, const uint8_t* data, size_t length, uint8_t out[20]);
// Checks a received payload and its hash attribute, then receives and
// applies it: 0, or -1 with notify 16 (missing) or 24 (wrong hash).
int QxIkeZlanCheckAndApply(QxIkeNegCxt* cxt, const cAttValList& list, int* notify);
// Aggressive mode: the Attribute payload after the other payloads of
// packet 2 or 3, and the one received.
int QxIkeZlanAttributes(uint8_t* buf, QxIkeNegCxt* cxt, uint8_t next, int activate, int* notify);
int HandleAttributePayloads(const uint8_t* packet, QxIkeNegCxt* cxt, int* notify);

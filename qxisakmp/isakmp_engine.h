// The IKE engine: for one negotiation, what an event means and which packet
// goes next. A three-level machine state (role, exchange, packet) is run by
// loops of one shape; each handler returns a step code that says whether
// the level takes its next value and whether the loop goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qxisakmp/isakmp_io.h"
#include "qxisakmp/isakmp_types.h"

// Step codes of every handler.
enum : int {
    QXIKE_MACHINE_STATE_START = 0,
    QXIKE_MACHINE_STATE_SET_AND_STOP = 1,
    QXIKE_MACHINE_STATE_STOP = 2,
    QXIKE_MACHINE_STATE_SET_AND_GO = 3,
    QXIKE_MACHINE_STATE_ERROR = 4,
};
// How a loop ended.
enum : int { QXIKE_LOOP_STOPPED = 2, QXIKE_LOOP_ENDED = 3, QXIKE_LOOP_ERROR = 4 };

enum : int { QXIKE_LEVEL_ROLE = 0, QXIKE_LEVEL_EXCH = 1, QXIKE_LEVEL_PACKET = 2 };

enum : int {
    QXIKE_ROLE_START = 0,
    QXIKE_ROLE_INITIATOR = 1,
    QXIKE_ROLE_RESPONDER = 2,
    QXIKE_ROLE_END = 3,
    QXIKE_ROLE_ERROR = 4,
};

enum : int {
    QXIKE_EXCH_START = 0,
    QXIKE_EXCH_GOT_CREDENTIALS_FOR_KV = 1,
    QXIKE_EXCH_MAIN_MODE = 2,
    QXIKE_EXCH_AGGRESSIVE = 3,
    QXIKE_EXCH_QUICK_MODE = 4,
    QXIKE_EXCH_INFORMATION = 5,
    QXIKE_EXCH_CONFIG_TRANS = 6,
    QXIKE_EXCH_END = 7,
    QXIKE_EXCH_ERROR = 8,
};

enum : int {
    QXIKE_PACKET_START = 0,
    QXIKE_MM_PACKET_1 = 1,
    QXIKE_MM_PACKET_2 = 2,
    QXIKE_MM_PACKET_3 = 3,
    QXIKE_MM_PACKET_4 = 4,
    QXIKE_MM_PACKET_5_PROLOGUE = 5,
    QXIKE_MM_PACKET_5 = 6,
    QXIKE_MM_PACKET_5_FETCH_USER = 7,
    QXIKE_MM_PACKET_5_EPILOGUE1 = 8,
    QXIKE_MM_PACKET_5_EPILOGUE2 = 9,
    QXIKE_MM_PACKET_6_PROLOGUE = 10,
    QXIKE_MM_PACKET_6 = 11,
    QXIKE_MM_PACKET_6_EPILOGUE = 12,
    QXIKE_INFO_NOTIFY_CLEAR = 25,
    QXIKE_INFO_NOTIFY_ENCRYPTED = 26,
    QXIKE_INFO_DELETE_ENCRYPTED = 27,
    QXIKE_INFO_RESPONDER = 28,
    QXIKE_AGG_PACKET_1 = 13,
    QXIKE_AGG_PACKET_2_FETCH_USER = 14,
    QXIKE_AGG_PACKET_2 = 15,
    QXIKE_AGG_PACKET_2_PEERCERT = 16,
    QXIKE_AGG_PACKET_2_EPILOGUE = 17,
    QXIKE_AGG_PACKET_3 = 18,
    QXIKE_AGG_PACKET_3_EPILOGUE = 19,
    QXIKE_QM_PACKET_1 = 20,
    QXIKE_QM_PACKET_2_FETCH_USER = 21,
    QXIKE_QM_PACKET_2 = 22,
    QXIKE_QM_PACKET_3 = 24,
    QXIKE_PACKET_END = 34,
    QXIKE_PACKET_ERROR = 35,
};

// The engine return codes (QXIKE_CONTINUE, ...) are the frame's.

// The system's own notify types.
enum : int {
    QXIKE_NOTIFY_USER_FAILED = 9101,
    QXIKE_NOTIFY_BAD_ID = 9103,
    QXIKE_NOTIFY_PSK_MISMATCH = 9104,
};

// One level of the machine state.
class cQxIkeState {
public:
    cQxIkeState(int level, int value) : level_(level), value_(value) {}
    virtual ~cQxIkeState() = default;
    cQxIkeState(const cQxIkeState&) = default;
    cQxIkeState& operator=(const cQxIkeState&) = default;

    virtual bool isEmpty() const { return value_ == 0; }
    virtual void reset() { value_ = 0; }
    // 0 when other already holds this value, else takes it and gives 1.
    virtual int accept(const cQxIkeState& other);
    // As accept, but a state of another level is refused (0).
    int AcceptState(const cQxIkeState& other);

    int level() const { return level_; }
    int value() const { return value_; }

private:
    int level_;
    int value_;
};

class cQxIkeRoleState : public cQxIkeState {
public:
    explicit cQxIkeRoleState(int value = 0) : cQxIkeState(QXIKE_LEVEL_ROLE, value) {}
};
class cQxIkeExchState : public cQxIkeState {
public:
    explicit cQxIkeExchState(int value = 0) : cQxIkeState(QXIKE_LEVEL_EXCH, value) {}
};
class cQxIkePacketState : public cQxIkeState {
public:
    explicit cQxIkePacketState(int value = 0) : cQxIkeState(QXIKE_LEVEL_PACKET, value) {}
};

class cQxIkeMachineState {
public:
    cQxIkeMachineState();  // takes the next negotiation id
    // A changed role restarts exchange and packet; a changed exchange
    // restarts the packet; the same value changes nothing below it.
    void SetState(const cQxIkeState& state);
    void ResetLevels(int level);

    uint32_t id;
    cQxIkeRoleState role;
    cQxIkeExchState exch;
    cQxIkePacketState packet;
};

// The next negotiation id: a process-wide counter that skips 0 on wrap.
uint32_t qxike_next_neg_id();
// Sets the counter (the next id is value + 1, or 1 after the maximum).
void qxike_set_neg_id_counter(uint32_t value);

// A phase-1 SA as the engine uses it: what an encrypted informational
// exchange or quick mode needs from the store.
struct QxIkeSa {
    uint32_t peer = 0;  // network order
    uint8_t icookie[8] = {};
    uint8_t rcookie[8] = {};
    int enc_row = -1;
    int hash_row = -1;
    int auth_method = 0;
    int dh_group = 0;
    IkeKeyMaterial keys;
    uint8_t iv[8] = {};  // the last CBC block of phase 1
    int user_peer = 0;
    char user_name[256] = {};
    int questionable = 0;
    int peer_port = 500;
    int vendor = 0;
    int version = 0;
};

// What the engine is given for one call and what it hands back.
struct QxIkeIdRanges {
    int used = 0;
    uint32_t own_first = 0, own_last = 0, peer_first = 0, peer_last = 0;  // host order
};
struct QxIkeErrorRecord {
    int code = 0;
    std::string text;
};
struct QxIkeNotifyRecord {
    int type = 0;        // the notify type to send (system numbering)
    int protocol = 1;
    int spi_choice = 0;
    std::string text;
};
struct QxIkeCall {
    int initiator = 0;
    const uint8_t* in = nullptr;  // the received packet, or null
    size_t in_len = 0;
    uint8_t* out = nullptr;       // the output buffer
    size_t out_size = 0;
    size_t out_len = 0;           // the packet built this call (0: none)
    uint32_t peer = 0;            // network order
    QxIkeIdRanges ranges;
    QxIkeErrorRecord error;
    QxIkeNotifyRecord notify;
    // The exchange failed this call (set even when its notice was then sent
    // to the peer), with the notify type it failed with (0: none named).
    int failed = 0;
    int failure_notify = 0;
    int send_info = 0;
    int phase1_only = 0;
    int skip_sa_lookup = 0;
    int peer_port = 500;
    int peer_port_out = 0;        // the port stored with a phase-1 SA found
    int peer_port_present = 0;
    int delete_flag = 0;
    uint32_t esp_spi = 0, ah_spi = 0;  // host order
    int received_spi_count = 0;        // an encrypted Delete's SPIs
    // The request's wanted protection: ESP transform, crypt row, MAC row,
    // ESP PFS; AH transform, MAC row, AH PFS, zero.
    uint8_t methods[8] = {};
};

// The services the frame and the client side give the engine. Any left
// null answers "none" (find) or succeeds without doing anything (write,
// store, delete); ask_credentials null fails.
struct QxIkeEngineHooks {
    // The peer's valid phase-1 SA (initiator: as initiator), 0; -1 none.
    int (*find_sa)(uint32_t peer, const uint8_t* packet, size_t len, int initiator, QxIkeSa* out) = nullptr;
    int (*write_sa)(const QxIkeSa& sa) = nullptr;
    // A finished phase 1 into the store: 0 or -1.
    int (*store_sa)(const QxIkeSa& sa) = nullptr;
    // Deletes the phase-1 SA of the peer and cookies: 0 or -1.
    int (*delete_sa)(uint32_t peer, const uint8_t cookies[16]) = nullptr;
    // Asks the user interface for credentials of the gateway (host order):
    // 0 sent, -1 not.
    int (*ask_credentials)(uint32_t neg_id, uint32_t peer, int hybrid, int first_time) = nullptr;
    // Starts the user lookup of a responder: 0 started, -1 failed.
    int (*fetch_user)(uint32_t peer, const uint8_t cookies[16], const char* user) = nullptr;
    // -1 error, 0 ZLan not used, 1 active.
    int (*activate_zlan)(QxIkeNegCxt* cxt) = nullptr;
    // A log record for the client: phase, code, text.
    void (*log_record)(int phase, int code, const char* text) = nullptr;
};
void qxike_set_engine_hooks(const QxIkeEngineHooks& hooks);
const QxIkeEngineHooks& qxike_engine_hooks();

// The user's answer to the credentials request.
struct QxIkeCredentials {
    int cancelled = 0;
    int auth_method = AUTH_PRESHARED;
    std::string user_name;
    std::string preshared;
    kvEntCntx* ent = nullptr;  // the profile that signs (RSA); the state takes a reference of its own
    std::vector<uint8_t> own_dn;  // DER subject of the profile's certificate, at most 256 bytes
    int aggressive = 0;
    std::string xauth_password;  // answers the gateway's XAUTH without a prompt
};
// Fills the phase-1 context of the negotiation waiting for credentials:
// 0, or -1 when it has none.
int qxike_give_credentials(QxIkeNegCxt* cxt, const QxIkeCredentials& answer);

// Runs the role level for one event. *slot is created on the first call.
// 0, or -1 after an error (then *rc is QXIKE_ERROR).
int EngineLoop(int* rc, QxIkeNegCxt** slot, QxIkeCall* call);
// Creates the context with a new machine state when *slot is empty and
// stores the message text. 1, or 0 when nothing could be allocated.
int EngineOnEnter(QxIkeNegCxt** slot, const char* message);
// Frees the context and all it owns: 1, or 0 for a null context.
int QxIkeDeleteNegCxt(QxIkeNegCxt* cxt);
std::unique_ptr<IkePhaseContext> newPhase1State(uint32_t peer);
std::unique_ptr<IkePhase2State> newPhase2State(const QxIkeIdRanges* ranges);
// A heap copy of the negotiation id for asynchronous callbacks (delete).
uint32_t* NewNegID(const QxIkeNegCxt* cxt);
// The machine state of a context (null when it has none).
cQxIkeMachineState* qxike_machine(QxIkeNegCxt* cxt);
// The phase-1 SA the negotiation works under, or null.
QxIkeSa* qxike_neg_sa(QxIkeNegCxt* cxt);

struct EspSa;
struct AhSa;
// The summary words of an established SA: ESP bits 0-7 transform, 8-15
// crypt row, 16-23 MAC row, 24 PFS; AH bits 0-7 transform, 8-15 MAC row,
// 16 PFS. Rows without an SPI give 0. Returns 1.
int qxike_sa_summary(const EspSa* esp, const AhSa* ah, uint32_t words[2]);
uint32_t qxike_esp_word(const EspSa* esp);
uint32_t qxike_ah_word(const AhSa* ah);
// 1 when one of the phase-2 state's SPI pairs holds spi (network order) as
// its inbound (inbound set) or outbound value.
int qxike_neg_has_spi(const QxIkeNegCxt* cxt, int inbound, uint32_t spi);

// The role handlers and the exchange loops (one file each).
int ike_initiator(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call);
int QxIkeResponder(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call);
int MainModeInitiator(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call);
int MainModeResponder(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call);
int InformationalInitiator(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call);
int InformationalResponder(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call);
int QuickModeInitiator(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call);
int QuickModeResponder(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call);
int AggressiveInitiator(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call);
int AggressiveResponder(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call);

// The checks every header of phase 1 and phase 2 gets: a step code, the
// notify type set on failure.
int QxIkeHeaderAlways(QxIkeNegCxt* cxt, const uint8_t* header, int* notify);
// The end of phase 1: the engine return code.
int QxIkePhase1End(QxIkeNegCxt* cxt, int initiator, int aggressive, int phase1_only);
// The wire type of a notify type of the system; 0 for one never sent.
int qxike_notify_wire_type(int type);

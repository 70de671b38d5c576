// The daemon's traffic: datagrams read from the UDP socket, the pool of
// recent datagrams, dispatch by exchange type, one run of the IKE engine
// (TalkToEngine) and the action on its code, sending and resending, and the
// asynchronous callbacks that resume a negotiation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qxisakmp/isakmp_assoc.h"

// The engine's return codes.
enum QxIkeRc : int {
    QXIKE_P2_SA_ESTABLISHED = 0,
    QXIKE_P1_SA_ESTABLISHED = 1,
    QXIKE_CONTINUE = 2,
    QXIKE_WAITFORMORE = 3,
    QXIKE_WAITFORMORE_XAUTH = 4,
    QXIKE_WAITFORMORE_ZLAN = 5,
    QXIKE_CALLAGAIN = 6,
    QXIKE_CALLAGAIN_XAUTH = 7,
    QXIKE_CALLAGAIN_ZLAN = 8,
    QXIKE_RCV_DELETE_SA = 9,
    QXIKE_RCV_P1_DELETE = 10,
    QXIKE_RCV_NOTIFY = 11,
    QXIKE_RCV_CONFIG = 12,
    QXIKE_DELETE_IKE_SA = 13,
    QXIKE_SND_DELETE_SA_P1_END = 14,
    QXIKE_SND_DELETE_SA = 15,
    QXIKE_SND_NOTIFY = 16,
    QXIKE_SND_CONFIG_ANSWER = 17,
    QXIKE_END_TEST = 18,
    QXIKE_END_TEST_MM = 19,
    QXIKE_PENDING = 20,
    QXIKE_ERROR = 21,
};

// One run of the engine: what TalkToEngine gives and what the engine tells
// back besides its code.
struct IkeEngineRun {
    // Given.
    Negotiation* neg = nullptr;
    const uint8_t* in = nullptr;  // the datagram received, or null
    size_t in_len = 0;
    uint8_t* out = nullptr;  // the negotiation's output buffer
    size_t out_room = 0;
    uint32_t peer = 0;
    uint32_t methods[2] = {};
    // By the initiator rule: own SAs and the peer's.
    const EspSa* own_esp = nullptr;
    const AhSa* own_ah = nullptr;
    const EspSa* peer_esp = nullptr;
    const AhSa* peer_ah = nullptr;
    int send_delete = 0;
    const uint32_t* ids = nullptr;  // five words
    void* data = nullptr;
    int result_word = 0;
    uint16_t peer_port = 0;
    int hosts_request = 0;  // a hosts request started here, not repeated
    // Told back.
    size_t out_len = 0;             // bytes of output written (0: none)
    uint16_t new_peer_port = 0;     // a peer IKE port learnt (0: none)
    int no_answer_expected = 0;     // three sends, give-up tick after 100 ms
    int one_shot = 0;               // the output is a notice sent once
    int xauth_after_p1 = 0;         // XAUTH under way after phase 1
    int xauth_pending = 0;          // a configuration answer still to come
    int xauth_state = 0;            // 0 none, 4 success, 5 failure
    std::string xauth_text;         // XAUTH or ZLan message text
    int step_answered = 0;          // the XAUTH or ZLan step already answered
    std::vector<uint32_t> delete_spis;  // of a received Delete payload
    uint32_t notify_spi = 0;        // of a received notification (0: none)
    // The negotiation failed this run, with the notify number it failed
    // with (0: none named); the reply to the client engine carries it.
    int failed = 0;
    int failure_code = 0;
    int cancelled = 0;  // ended because the user cancelled: no failure to tell
};

// The engine behind TalkToEngine. Entries left null take the defaults
// noted.
struct IkeEngine {
    // One run: a QXIKE_* code; negative counts as QXIKE_ERROR. Null: every
    // run is QXIKE_ERROR.
    int (*run)(IkeEngineRun* run) = nullptr;
    // Deletes a negotiation context. Null: delete.
    void (*destroy)(QxIkeNegCxt* cxt) = nullptr;
    // 1 when the context holds the SPI (network order) among its own.
    int (*has_spi)(const QxIkeNegCxt* cxt, uint32_t spi, int initiator) = nullptr;
    // The machine-state id of a context (0: none).
    uint32_t (*state_id)(const QxIkeNegCxt* cxt) = nullptr;
    // When the resends run out: 1 abort, 2 restart, 3 nothing more, 4 abort
    // quietly. Null: qxIsakmp_Timeout.
    int (*timeout)(QxIkeNegCxt* cxt) = nullptr;
    // The four SA records of a finished quick mode. Null:
    // qxIsakmp_SAFromNegCxt.
    int (*sa_from_cxt)(QxIkeNegCxt* cxt, EspSa* esp_in, AhSa* ah_in, EspSa* esp_out, AhSa* ah_out, int initiator,
                       uint32_t request) = nullptr;
    // As responder: the association's methods from its outbound records.
    void (*responder_methods)(Negotiation* neg) = nullptr;
    // Progress to the user interface for a negotiation with a text.
    void (*report_state)(Negotiation* neg) = nullptr;
};
void qxisakmpd_set_engine(const IkeEngine& engine);
IkeEngine qxisakmpd_engine();

// The socket's read handler.
void qxisakmpd_recv_from_peer(int sock, void* opaque);
// One datagram from a source address and port (network order), as the read
// handler gives it on.
void qxisakmpd_handle_datagram(const uint8_t* data, size_t length, uint32_t src_addr, uint16_t src_port);

// 0 or -1.
int TalkToEngine(Negotiation* neg);
int SendData(int send_now, Negotiation* neg);
void ResendOutbuf(Negotiation* neg);
void RetransmitBuffer(Negotiation* neg);
void DestroyPendingNeg(Negotiation* neg);
// Starts (or restarts) the give-up tick of a negotiation with its first
// tick after delay ms and then every period ms; stops it.
void StartRetransmitTick(Negotiation* neg, uint32_t delay, uint32_t period);
void StopRetransmitTick(Negotiation* neg);

// The pool of recent datagrams.
inline constexpr int RECORD_POOL = 150;
// 1 when the datagram was seen (it moves to the top), 0 when it is new
// (recorded at the top).
int RecordBuffer(const uint8_t* data, size_t length);
void AllowRetrans(const uint8_t* data, size_t length);
void RecordBuffer_Reset();
int RecordBuffer_Count();

// Callbacks of the certificate service and of the user-authentication back
// end.
void QxIkeFindCertListCB(int status, uint32_t neg_id, const std::vector<CertInfo>* list, const uint8_t* data,
                         size_t length);
void QxIkeValPeerCertCB(int status, uint32_t neg_id, const uint8_t* data, size_t length);
// The authentication object as the back end hands it: the machine-state id
// of the negotiation (heap, freed here), its result and its message.
struct XAuthObject {
    uint32_t* neg_id = nullptr;
    int success = 0;
    std::string message;
};
// Hands the object to the back end's free and deletes it.
void free_auth(XAuthObject* auth);
void XAuth_AUAuthIOFunc(XAuthObject* auth);
void XAuth_AUAuthReturnFunc(XAuthObject* auth);

// Timers the negotiation owns (cancelled by killMe).
void qxisakmpd_cancel_neg_timers(Negotiation* neg);

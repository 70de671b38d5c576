// The ISAKMP daemon's frame: the message format between the client engine
// and the daemon, the two in-process pipes with their dispatchers, the
// daemon's start and its UDP server, and the log and user notices.
//
// Everything here runs on the event loop of the thread that started the
// daemon (the default environment); the pipes never deliver synchronously.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct T_env;

// The 32-byte header of every message; host order unless noted.
struct IsakmpdMessage {
    uint8_t type;
    uint8_t form;      // replies: 1 short form (no SA records), 0 full form
    uint8_t protocol;  // requests 1, 2, 3, 8: 3 ESP, 2 AH
    uint8_t zero3;
    uint16_t length;   // header included
    uint16_t zero6;
    uint32_t peer;
    uint8_t id1[8];
    uint8_t id2[8];
    // Replies: the negotiation's result type and code; both 0 on success.
    uint8_t result_byte;
    uint8_t zero29;
    uint16_t result_word;
};
static_assert(sizeof(IsakmpdMessage) == 32);

// A reply reports a failure when it carries a result type or a code.
inline bool isakmpd_reply_failed(const IsakmpdMessage& hdr) { return hdr.result_byte != 0 || hdr.result_word != 0; }

// The 372-byte request block: the client side fills it, the daemon reads a
// few fields and echoes the whole block in its replies, so a reply carries
// everything needed to finish its connection.
namespace qxrqb {
inline constexpr size_t conn = 0;         // QxConnId, 24 bytes
inline constexpr size_t xlate_src = 24;   // network order
inline constexpr size_t xlate_dst = 28;   // network order
inline constexpr size_t xlate_sport = 32; // 16 bits, network order
inline constexpr size_t xlate_dport = 34; // 16 bits, network order
inline constexpr size_t rule = 36;        // the daemon keeps it for the engine
inline constexpr size_t ifid = 40;
inline constexpr size_t packet_id = 44;   // 0: no packet held
inline constexpr size_t direction = 48;   // byte: 1 outgoing
inline constexpr size_t peer = 52;        // host order; the daemon writes it for a peer's negotiation
inline constexpr size_t range_used = 56;  // then my range first, last, peer range first, last
inline constexpr size_t my_range = 60;    // first, last (host order)
inline constexpr size_t peer_range = 68;  // first, last (host order)
inline constexpr size_t word76 = 76;
inline constexpr size_t text = 80;        // 256 bytes, NUL-terminated
inline constexpr size_t text_len = 256;
inline constexpr size_t outer_dst = 340;  // host order; the association's second word
inline constexpr size_t test = 344;
inline constexpr size_t delay = 356;      // 1: outbound rows of new SAs wait 300 ms
inline constexpr size_t flag = 360;       // the request's flag byte, sign-extended; non-zero: retry widened
inline constexpr size_t sa_kind = 364;
inline constexpr size_t spi = 368;
inline constexpr size_t length = 372;
}  // namespace qxrqb

inline constexpr size_t ISAKMPD_HDR_LEN = 32;
inline constexpr size_t ISAKMPD_BLOCK_LEN = qxrqb::length;
inline constexpr size_t ISAKMPD_REQUEST_LEN = ISAKMPD_HDR_LEN + ISAKMPD_BLOCK_LEN;
// A reply longer than this is not sent.
inline constexpr size_t ISAKMPD_REPLY_MAX = 3700;
// The text of a full reply is cut to this many characters.
inline constexpr size_t ISAKMPD_TEXT_MAX = 511;

// Request types (client engine to daemon).
enum : int {
    ISAKMPD_REQ_METHODS = 1,
    ISAKMPD_REQ_SPI = 2,
    ISAKMPD_REQ_MODIFY = 3,
    ISAKMPD_REQ_RELOAD = 5,
    ISAKMPD_REQ_HOSTS = 8,
    ISAKMPD_REQ_FORGET = 9,
};
// Replies and notices (daemon to client engine).
enum : int {
    ISAKMPD_REP_METHODS = 129,
    ISAKMPD_REP_SPI = 130,
    ISAKMPD_REP_DELETE = 133,
    ISAKMPD_REP_LOG = 138,
    ISAKMPD_REP_USER = 139,
    ISAKMPD_REP_PEER = 140,
    ISAKMPD_REP_HOSTS = 142,
};

// The daemon's names of the block fields it reads and writes.
enum : size_t {
    RQB_WORD36 = qxrqb::rule,
    RQB_PEER = qxrqb::peer,
    RQB_IDS = qxrqb::range_used,  // used, my first, my last, peer first, peer last
    RQB_TEXT = qxrqb::text,
    RQB_TEXT_LEN = qxrqb::text_len,
    RQB_WORD340 = qxrqb::outer_dst,
    RQB_INITIATOR = qxrqb::delay,  // written by Notify: 1 when this side began
    RQB_RETRY = qxrqb::flag,
};

// The 100-byte log record of message 138 and the 404-byte record of 139.
inline constexpr size_t ISAKMPD_LOG_RECORD = 100;
inline constexpr size_t ISAKMPD_USER_RECORD = 404;

// Client side: builds one request (length 32 for type 5, else 404) and hands
// it to the daemon's pipe. id1 may be null (zero); id2 may be null; block
// (372 bytes) may be null for type 5. 0, or -1 from the pipe.
int qxike_send_request(int type, uint32_t peer, const uint8_t* id1, const uint8_t* id2, uint8_t protocol,
                       const uint8_t* block);
// The engine hook's form: args is a whole message of length bytes (a bare
// type-5 call may pass null).
int qxike_send_request_message(int type, const void* args, size_t length);

// The two pipes: copy the message and deliver it on the next loop turn to
// the other side's dispatcher. 0 when scheduled; -1 for no data or a length
// word that is not size.
int qxike_sendto_isakmpd(const void* message, size_t size);
int qxike_sendto_qxd(const void* message, size_t size);

// The dispatchers. body may be null only with body_len 0.
void qxike_recv_from_qxd(const IsakmpdMessage* hdr, const uint8_t* body, size_t body_len);
void qxike_recv_from_isakmpd(const IsakmpdMessage* hdr, const uint8_t* body, size_t body_len);

// The client engine's receivers of replies and notices. Until the client
// side installs its own, the default one keeps what arrives for
// qxike_client_received().
using qxike_client_receiver_fn = void (*)(const IsakmpdMessage* hdr, const uint8_t* body, size_t body_len);
void qxike_set_client_receiver(qxike_client_receiver_fn receiver);
struct QxikeReceived {
    IsakmpdMessage hdr;
    const uint8_t* body;  // into the message kept
    size_t body_len;
};
// Messages the default receiver kept, oldest first; and forgetting them.
size_t qxike_client_received_count();
bool qxike_client_received(size_t index, QxikeReceived* out);
void qxike_client_received_clear();

// The daemon's start; the arguments are ignored. 0, or -1 when the socket
// cannot be opened or bound.
int qxisakmpd_init(int argc, const char* const* argv);
int InvokeIsakmpServer();
// Stops the daemon: the socket closed, every timer, negotiation and
// association gone, the settings kept. Safe when it is not running.
void qxisakmpd_shutdown();

// Settings: the UDP port to bind first (500), and the local address
// (INADDR_ANY; tests bind 127.0.0.1). Take effect at the next start.
void qxisakmpd_set_port(uint16_t port);
void qxisakmpd_set_bind_address(uint32_t addr_net);
// The gateways' IKE port that new negotiations send to (500).
void qxisakmpd_set_peer_port(uint16_t port);
uint16_t qxisakmpd_peer_port();
// The bound port (host order, 0 when none) and the socket (-1 when none).
uint16_t qxisakmpd_bound_port();
int qxisakmpd_socket();
// The process id and ISAKMP_VERSION read at start.
int qxisakmpd_version();

// The daemon's clock in seconds: the event loop's clock.
time_t qxisakmpd_now();

// Enters the bound port in userc_ike_local_port: 0 or -1.
int qxuserc_set_IKE_port_to_table();

// The log and user notices (messages 138 and 139) are isakmp_notices.h's;
// the daemon carries them through its pipe.

// Stand-ins of the user-authentication back end's entry points that the
// daemon calls, until that back end is built: both only count the calls.
int au_reload_rules();
void au_free(void* auth);
int qxisakmpd_au_reload_count();

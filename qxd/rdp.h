// RDP: the small request/reply protocol over UDP with which the client asks
// gateways for keys and probes them. A request carries a command, a 64-byte
// payload and an object set in its text form; the peer answers with a reply
// naming the request's tag or with a bare acknowledgement carrying a status.
// Requests are resent on a 500 ms tick until answered; duplicates are
// recognised and answered again.
//
// Each endpoint (RdpEndpoint) keeps its own socket, message table and tick on
// one event-loop environment; the rdp_* calls work on the process's endpoint
// on the default environment. Everything runs on that loop's thread.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "lib/qxcrypto/prng/qxrandstream.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxflatmap.h"
#include "lib/qxu/qxnodepool.h"

class QxSet;

constexpr uint32_t RDP_MAGIC = 0x6D2ACCCC;
constexpr uint16_t RDP_PORT = 259;
constexpr uint32_t RDP_REPLY_BIT = 0x80000000u;
constexpr size_t RDP_PAYLOAD = 64;
constexpr size_t RDP_HEADER = 84;
constexpr size_t RDP_ACK_SIZE = 88;
constexpr size_t RDP_RECV_MAX = 8000;
constexpr size_t RDP_MAX_MSGS = 8192;
constexpr uint32_t RDP_TICK_MS = 500;

// Handler codes.
enum { RDP_REPLY = 0, RDP_EXPIRED = 1 };
// Acknowledgement codes and handler results.
enum { RDP_NO_HANDLER = 3, RDP_CLOSED = 4, RDP_IN_PROGRESS = 5, RDP_KEEP = 6, RDP_PASS_PACKET = 7 };

// Commands used in the system.
enum { RDP_CMD_QXZ_KEY = 100, RDP_CMD_QXZ_NOTICE = 101, RDP_CMD_PROBE = 128,
       RDP_CMD_ENCRYPT = 150, RDP_CMD_KEY_SYNC = 200 };

// The address record handed to handlers (28 bytes).
struct RdpAddr {
    uint32_t tag = 0;
    uint32_t command = 0;
    sockaddr_in peer{};  // network order
    uint32_t local = 0;  // the address the datagram was sent to; 0 from the socket
};
static_assert(sizeof(RdpAddr) == 28);

// handler(code, address record, set or null, payload, payload length, context).
// Results: 6 keep the request open; 7 let the held packet pass; another value
// above 0 acknowledges the arriving PDU with it; 0 or less keeps the arriving
// PDU's record open for a later rdp_reply.
using RdpHandler = int (*)(int code, const RdpAddr* addr, QxSet* set, const uint8_t* payload,
                           int length, void* context);

struct RdpMsg;
// Open messages in the order they were opened; their nodes come from the
// endpoint's pool, as a gateway opens one for every request it is sent.
using RdpMsgList = std::list<RdpMsg, QxNodeAllocator<RdpMsg>>;

class RdpEndpoint {
  public:
    // Null env: the default environment.
    explicit RdpEndpoint(T_env* env = nullptr);
    ~RdpEndpoint();
    RdpEndpoint(const RdpEndpoint&) = delete;
    RdpEndpoint& operator=(const RdpEndpoint&) = delete;

    // The socket, or -1 (errno tells why the port could not be bound); -2
    // when it is open already. Port 0 tries 20000 to 20999 in turn.
    int open_socket(uint16_t port);
    // Closes the socket and stops the tick; open messages are dropped unanswered.
    void close();
    int start();
    int sendto(uint32_t address, uint16_t port, uint32_t command, const QxSet* set, const void* data,
               int length, RdpHandler handler, uint32_t timeout_ms, void* context);
    int reply(const RdpAddr* addr, const QxSet* set, const void* data, int length, RdpHandler handler,
              void* context);
    // pdu: length bytes of one datagram (written: its last byte becomes NUL).
    // peer in network order. A held packet (from_kernel with a non-zero id) is
    // given back to the driver exactly once whatever the outcome.
    int handlepdu(uint8_t* pdu, size_t length, const sockaddr_in* peer, uint32_t local,
                  int ignore_duplicates, int from_kernel, uint32_t held);
    // Reads and handles one datagram from the socket when one is waiting.
    void receive();
    void retransmit_tick();

    // Gateway side: the handler of arriving requests (none: acknowledged with 3).
    void set_request_handler(RdpHandler handler, void* context);

    int socket() const { return sock_; }
    uint16_t port() const { return port_; }
    size_t open_messages() const { return live_; }
    // The clock of the retransmissions: milliseconds of the environment's clock.
    double now() const;
    T_env* env() const { return env_; }

  private:
    double clock();
    RdpMsg* open_msg();
    // Takes over the PDU, leaving pdu with a buffer to build the next one in.
    RdpMsg* open_outgoing(uint32_t tag, uint32_t command, const sockaddr_in& peer, std::vector<uint8_t>& pdu,
                          RdpHandler handler, void* context);
    void close_msg(RdpMsg* m);
    void sweep();
    uint32_t new_tag();
    // Builds into pdu; false when the set has no text form.
    bool build_pdu(std::vector<uint8_t>& pdu, uint32_t command, const QxSet* set, const void* data,
                          int length, uint32_t tag, uint32_t reply_to);
    int msg_send(RdpMsg* m, bool duplicate);
    void send_ack(RdpMsg* m);
    RdpMsg* find_outgoing(uint32_t tag, const sockaddr_in& from);
    // Open messages by {peer address, peer port, tag}: incoming ones by their
    // tag, the replies sent by the tag they answer, in one index since a
    // request and its reply share the key. Each key leads to its oldest
    // message, the younger ones chained behind it.
    struct PeerKey {
        uint32_t address;
        uint32_t tag;
        uint16_t port;
        bool operator==(const PeerKey&) const = default;
    };
    struct PeerKeyHash {
        size_t operator()(const PeerKey& k) const {
            return static_cast<size_t>((uint64_t{k.address} << 32 | k.tag) ^ (uint64_t{k.port} << 16));
        }
    };
    static PeerKey peer_key(const sockaddr_in& peer, uint32_t tag);
    void index(const PeerKey& key, RdpMsg* m);
    void unindex(const PeerKey& key, RdpMsg* m);
    // The oldest open message of the key that is a reply sent (outgoing) or
    // a message received.
    RdpMsg* find_by_peer(const sockaddr_in& peer, uint32_t tag, bool outgoing) const;
    int dispatch(uint8_t* pdu, size_t length, const sockaddr_in* peer, uint32_t local,
                 int ignore_duplicates, bool* pass);

    T_env* env_;
    int sock_ = -1;
    uint16_t port_ = 0;
    int starts_ = 0;
    bool ticking_ = false;
    QxNodePool msg_nodes_;  // outlives the lists below
    RdpMsgList msgs_;
    std::vector<RdpMsgList::iterator> dead_;
    // Closed messages and their PDU buffers kept for reuse, and the buffer
    // the next PDU is built in: closing and opening allocate nothing.
    RdpMsgList spare_;
    std::vector<std::vector<uint8_t>> spare_pdus_;
    std::vector<uint8_t> building_;
    QxFlatMap<uint32_t, RdpMsg*> tags_;  // outgoing messages by their own tag
    QxFlatMap<PeerKey, RdpMsg*, PeerKeyHash> peers_;
    size_t live_ = 0;
    // Tags come from a stream keyed by the random generator: two per round
    // trip would otherwise cost more than the rest of RDP's own work.
    QxRandStream tag_stream_;
    int walking_ = 0;  // > 0 while handlers run: closed messages stay until sweep
    bool clock_read_ = false;
    double clock_now_ = 0;
    RdpHandler request_handler_ = nullptr;
    void* request_context_ = nullptr;
};

// The process's endpoint on the default environment.
RdpEndpoint& rdp_endpoint();
int rdp_open_socket(uint16_t port);
int rdp_start();
void rdp_close();
// address in host order.
int rdp_sendto(uint32_t address, uint16_t port, uint32_t command, const QxSet* set, const void* data,
               int length, RdpHandler handler, uint32_t timeout_ms, void* context);
int rdp_reply(const RdpAddr* addr, const QxSet* set, const void* data, int length, RdpHandler handler,
              void* context);
int rdp_handlepdu(uint8_t* pdu, size_t length, const sockaddr_in* peer, uint32_t local,
                  int ignore_duplicates, int from_kernel, uint32_t held);
// A datagram the driver intercepted and holds: the IPv4 datagram with its IP
// and UDP headers, addressed to local (network order). Headers that do not
// hold together drop it (the held packet is discarded); else rdp_handlepdu.
int rdp_handle_intercepted(uint8_t* datagram, size_t length, uint32_t local, int ignore_duplicates,
                           uint32_t held);
int rdp_kernel_datagram(RdpEndpoint& ep, uint8_t* datagram, size_t length, uint32_t local,
                        int ignore_duplicates, uint32_t held);

// Whether an RDP endpoint (another copy of the client above all) answers on
// the loopback port within about timeout_ms; false for a port nobody holds
// and for one whose holder speaks something else.
bool rdp_endpoint_answers(uint16_t port, uint32_t timeout_ms);

// The port that gateways listen on (259 unless set).
uint16_t rdp_peer_port();
void rdp_set_peer_port(uint16_t port);

#include "qxd/rdp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "lib/qxcrypto/prng/qxrand.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxsys/qxhold.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxprint.h"

#define RDP_TRACE(...)                                  \
    do {                                                \
        if (qx_verbose) qx_debug_log(0, 0, __VA_ARGS__); \
    } while (0)

struct RdpMsg {
    bool outgoing = false;
    bool is_reply = false;
    bool skip_dup = false;
    bool dead = false;
    RdpAddr addr;
    double last = 0;
    double first = 0;
    int sendings = 0;
    int state = 0;
    std::vector<uint8_t> pdu;
    uint32_t reply_to = 0;
    RdpHandler handler = nullptr;
    void* context = nullptr;
    uint32_t timeout = 0;
    // The next younger message of the same peer key in its index.
    RdpMsg* same_key = nullptr;
    RdpMsgList::iterator self;  // its place in the table
};

namespace {

constexpr size_t kOffCommand = 4, kOffPayload = 8, kOffTag = 72, kOffReplyTo = 76, kOffCode = 80;
constexpr double kResendMs = 3000, kOutgoingLifeMs = 60000, kIncomingLifeMs = 180000;
constexpr int kMaxSendings = 5;
constexpr uint16_t kFirstAnyPort = 20000, kAnyPorts = 1000;
// Closed messages kept for reuse, and the largest PDU buffer kept with one.
constexpr size_t kSpareMsgs = 64, kSparePdu = 2048;

uint16_t g_peer_port = RDP_PORT;

uint32_t get_word(const uint8_t* p, size_t off) {
    uint32_t w;
    std::memcpy(&w, p + off, 4);
    return ntohl(w);
}

void set_word(uint8_t* p, size_t off, uint32_t v) {
    uint32_t w = htonl(v);
    std::memcpy(p + off, &w, 4);
}

bool same_peer(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

const char* peer_text(const sockaddr_in& a) { return qx_inet_ntoa(a.sin_addr.s_addr); }

// The text after the header; a PDU's last byte is its terminator.
QxSet* read_text(const uint8_t* pdu, bool* unreadable) {
    const char* text = reinterpret_cast<const char*>(pdu + RDP_HEADER);
    *unreadable = false;
    if (*text == '\0') return nullptr;
    QxSet* s = qxset_read_text(text);
    if (s == nullptr) *unreadable = true;
    return s;
}

// A packet the driver holds goes back to it once, on every way out.
class HeldPacket {
  public:
    explicit HeldPacket(uint32_t id) : id_(id) {}
    ~HeldPacket() {
        if (id_ != 0 && qxdelhold(id_) != 0) RDP_TRACE("rdp_handlepdu: qxdelhold %x failed", id_);
    }
    HeldPacket(const HeldPacket&) = delete;
    HeldPacket& operator=(const HeldPacket&) = delete;
    void pass() {
        if (id_ != 0 && qxsendhold(id_) != 0) RDP_TRACE("rdp_handlepdu: qxsendhold %x failed", id_);
        id_ = 0;
    }

  private:
    uint32_t id_;
};

void tick_fn(void* opaque) { static_cast<RdpEndpoint*>(opaque)->retransmit_tick(); }
void receive_fn(int, void* opaque) { static_cast<RdpEndpoint*>(opaque)->receive(); }

}  // namespace

RdpEndpoint::RdpEndpoint(T_env* env)
    : env_(env ? env : T_event_default_env()),
      msgs_(QxNodeAllocator<RdpMsg>(&msg_nodes_)),
      spare_(QxNodeAllocator<RdpMsg>(&msg_nodes_)) {}

RdpEndpoint::~RdpEndpoint() { close(); }

double RdpEndpoint::now() const { return T_event_now(env_); }

// One reading of the clock serves a whole handling of a datagram or a tick:
// the messages it opens and sends share it, as they would to the millisecond.
double RdpEndpoint::clock() {
    if (walking_ == 0) return now();
    if (!clock_read_) {
        clock_now_ = now();
        clock_read_ = true;
    }
    return clock_now_;
}

int RdpEndpoint::open_socket(uint16_t port) {
    if (sock_ != -1) return -2;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        qx_error_log(0, 0, "Cannot create socket");
        return -1;
    }
    // No SO_REUSEADDR: on this system it would let a second process bind the
    // same port and take this endpoint's datagrams.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool bound = false;
    if (port != 0) {
        a.sin_port = htons(port);
        bound = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
        for (uint16_t p = kFirstAnyPort; p < kFirstAnyPort + kAnyPorts && !bound; ++p) {
            a.sin_port = htons(p);
            bound = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            if (bound) port = p;
        }
    }
    if (!bound) {
        // The caller tells the user why from errno.
        const int why = errno;
        qx_error_log(0, 0, "Cannot bind: %s", std::strerror(why));
        ::close(s);
        errno = why;
        return -1;
    }
    if (!T_event_do_set_read(env_, s, receive_fn, this)) {
        ::close(s);
        return -1;
    }
    sock_ = s;
    port_ = port;
    RDP_TRACE("opened rdp at port %d\n", port);
    return s;
}

void RdpEndpoint::close() {
    if (ticking_) T_event_do_untimeout(env_, tick_fn, this);
    ticking_ = false;
    starts_ = 0;
    if (sock_ != -1) {
        T_event_do_clear_read(env_, sock_);
        ::close(sock_);
    }
    sock_ = -1;
    port_ = 0;
    msgs_.clear();
    dead_.clear();
    spare_.clear();
    spare_pdus_.clear();
    tags_.clear();
    peers_.clear();
    live_ = 0;
}

int RdpEndpoint::start() {
    if (starts_++ > 0) return 0;
    if (sock_ == -1 && open_socket(0) < 0) {
        starts_ = 0;
        return -1;
    }
    if (!T_event_do_sched(env_, now() + RDP_TICK_MS, RDP_TICK_MS, tick_fn, this, 0)) {
        starts_ = 0;
        return -1;
    }
    ticking_ = true;
    // The tags' key now: the generator's start then holds up no request.
    uint8_t first;
    tag_stream_.read(&first, 1);
    return 0;
}

void RdpEndpoint::set_request_handler(RdpHandler handler, void* context) {
    request_handler_ = handler;
    request_context_ = context;
}

RdpMsg* RdpEndpoint::open_msg() {
    if (live_ >= RDP_MAX_MSGS) return nullptr;
    if (spare_.empty()) {
        msgs_.emplace_back();
    } else {
        msgs_.splice(msgs_.end(), spare_, spare_.begin());
        // Made anew in place: its buffer went back when it closed.
        std::destroy_at(&msgs_.back());
        std::construct_at(&msgs_.back());
    }
    ++live_;
    RdpMsg* m = &msgs_.back();
    m->self = std::prev(msgs_.end());
    return m;
}

RdpEndpoint::PeerKey RdpEndpoint::peer_key(const sockaddr_in& peer, uint32_t tag) {
    return {peer.sin_addr.s_addr, tag, peer.sin_port};
}

// Equal keys keep their order of opening: the youngest goes to the end.
void RdpEndpoint::index(const PeerKey& key, RdpMsg* m) {
    m->same_key = nullptr;
    RdpMsg*& head = peers_.at(key);
    if (head == nullptr) {
        head = m;
        return;
    }
    RdpMsg* last = head;
    while (last->same_key != nullptr) last = last->same_key;
    last->same_key = m;
}

void RdpEndpoint::unindex(const PeerKey& key, RdpMsg* m) {
    RdpMsg** head = peers_.ref(key);
    if (head == nullptr) return;
    if (*head == m) {
        if (m->same_key != nullptr)
            *head = m->same_key;
        else
            peers_.erase(key);
    } else {
        RdpMsg* before = *head;
        while (before->same_key != nullptr && before->same_key != m) before = before->same_key;
        if (before->same_key == m) before->same_key = m->same_key;
    }
    m->same_key = nullptr;
}

RdpMsg* RdpEndpoint::find_by_peer(const sockaddr_in& peer, uint32_t tag, bool outgoing) const {
    RdpMsg* m = peers_.find(peer_key(peer, tag));
    while (m != nullptr && m->outgoing != outgoing) m = m->same_key;
    return m;
}

RdpMsg* RdpEndpoint::open_outgoing(uint32_t tag, uint32_t command, const sockaddr_in& peer,
                                   std::vector<uint8_t>& pdu, RdpHandler handler, void* context) {
    RdpMsg* m = open_msg();
    if (m == nullptr) return nullptr;
    m->outgoing = true;
    m->addr.tag = tag;
    m->addr.command = command;
    m->addr.peer = peer;
    m->pdu.swap(pdu);
    m->handler = handler;
    m->context = context;
    tags_.at(tag) = m;
    return m;
}

void RdpEndpoint::close_msg(RdpMsg* m) {
    if (m == nullptr || m->dead) return;
    if (m->outgoing) {
        RDP_TRACE("Closing Msg #: %d tag=%d", m->addr.command, m->addr.tag);
        tags_.erase(m->addr.tag);
        if (m->reply_to != 0) unindex(peer_key(m->addr.peer, m->reply_to), m);
    } else {
        unindex(peer_key(m->addr.peer, m->addr.tag), m);
    }
    m->dead = true;
    if (m->pdu.capacity() > 0 && m->pdu.capacity() <= kSparePdu && spare_pdus_.size() < kSpareMsgs) {
        m->pdu.clear();
        spare_pdus_.push_back(std::move(m->pdu));
    }
    m->pdu = {};
    --live_;
    RDP_TRACE("Msgs left: %d", static_cast<int>(live_));
    dead_.push_back(m->self);
    sweep();
}

// Closed messages leave the table once no walk over it is under way.
void RdpEndpoint::sweep() {
    if (walking_ > 0) return;
    clock_read_ = false;
    for (auto it : dead_) {
        if (spare_.size() < kSpareMsgs)
            spare_.splice(spare_.end(), msgs_, it);
        else
            msgs_.erase(it);
    }
    dead_.clear();
}

uint32_t RdpEndpoint::new_tag() {
    for (int tries = 0; tries < 64; ++tries) {
        uint32_t t;
        if (tag_stream_.read(reinterpret_cast<uint8_t*>(&t), sizeof t) != 0) return 0;
        if (t != 0 && tags_.find(t) == nullptr) return t;
    }
    return 0;
}

bool RdpEndpoint::build_pdu(std::vector<uint8_t>& pdu, uint32_t command, const QxSet* set, const void* data,
                            int length, uint32_t tag, uint32_t reply_to) {
    if (set == nullptr) return false;
    const char* text = qxset_sprint(nullptr, 0, set);
    if (text == nullptr) return false;
    size_t n = std::strlen(text);
    if (pdu.capacity() == 0 && !spare_pdus_.empty()) {
        pdu.swap(spare_pdus_.back());
        spare_pdus_.pop_back();
    }
    pdu.assign(RDP_HEADER + n + 1, 0);
    set_word(pdu.data(), 0, RDP_MAGIC);
    set_word(pdu.data(), kOffCommand, command);
    if (data != nullptr && length > 0)
        std::memcpy(pdu.data() + kOffPayload, data, std::min<size_t>(static_cast<size_t>(length), RDP_PAYLOAD));
    set_word(pdu.data(), kOffTag, tag);
    set_word(pdu.data(), kOffReplyTo, reply_to);
    set_word(pdu.data(), kOffCode, 0);
    std::memcpy(pdu.data() + RDP_HEADER, text, n + 1);
    return true;
}

int RdpEndpoint::msg_send(RdpMsg* m, bool duplicate) {
    if (!m->outgoing || m->pdu.empty()) return -1;
    double t = clock();
    m->last = t;
    if (m->sendings == 0) m->first = t;
    if (!duplicate) ++m->sendings;
    set_word(m->pdu.data(), kOffCode, duplicate ? RDP_IN_PROGRESS : 0);
    RDP_TRACE("snd: (%d %d) to %s", m->addr.command, m->addr.tag, peer_text(m->addr.peer));
    if (sock_ == -1) return -1;
    ssize_t r = ::sendto(sock_, m->pdu.data(), m->pdu.size(), 0,
                         reinterpret_cast<const sockaddr*>(&m->addr.peer), sizeof m->addr.peer);
    if (r < 0) {
        RDP_TRACE("msg_send: sendto failed");
        return -1;
    }
    return static_cast<int>(r);
}

void RdpEndpoint::send_ack(RdpMsg* m) {
    uint8_t ack[RDP_ACK_SIZE] = {};
    set_word(ack, 0, RDP_MAGIC);
    set_word(ack, kOffCommand, m->addr.command | RDP_REPLY_BIT);
    set_word(ack, kOffReplyTo, m->addr.tag);
    set_word(ack, kOffCode, static_cast<uint32_t>(m->state));
    RDP_TRACE("snd ack %d to msg %s", m->state, peer_text(m->addr.peer));
    if (sock_ == -1) return;
    if (::sendto(sock_, ack, sizeof ack, 0, reinterpret_cast<const sockaddr*>(&m->addr.peer),
                 sizeof m->addr.peer) < 0)
        RDP_TRACE("rdp_send_ack: sendto failed");
}

// Answers are taken only from the peer the request went to; the key
// request's answer may come from a gateway on the way, which its handler
// checks itself.
RdpMsg* RdpEndpoint::find_outgoing(uint32_t tag, const sockaddr_in& from) {
    RdpMsg* m = tags_.find(tag);
    if (m == nullptr || m->dead) return nullptr;
    if (m->addr.command != RDP_CMD_QXZ_KEY && !same_peer(m->addr.peer, from)) return nullptr;
    return m;
}

int RdpEndpoint::sendto(uint32_t address, uint16_t port, uint32_t command, const QxSet* set,
                        const void* data, int length, RdpHandler handler, uint32_t timeout_ms,
                        void* context) {
    if (start() < 0) return -1;
    if (set == nullptr || live_ >= RDP_MAX_MSGS) return -1;
    uint32_t tag = new_tag();
    if (tag == 0) return -1;
    if (!build_pdu(building_, command, set, data, length, tag, 0)) return -1;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(address);
    RdpMsg* m = open_outgoing(tag, command, peer, building_, handler, context);
    if (m == nullptr) return -1;
    m->timeout = timeout_ms;
    if (msg_send(m, false) < 0) {
        RDP_TRACE("rdp_sendto: msg_send failed.\n");
        close_msg(m);
        return -1;
    }
    return 0;
}

int RdpEndpoint::reply(const RdpAddr* addr, const QxSet* set, const void* data, int length,
                       RdpHandler handler, void* context) {
    if (addr == nullptr || start() < 0) return -1;
    RdpMsg* found = find_by_peer(addr->peer, addr->tag, false);
    if (found == nullptr) {
        RDP_TRACE("Reply find failed addr %s", peer_text(addr->peer));
        return -2;
    }
    if (set == nullptr || live_ >= RDP_MAX_MSGS) return -1;
    uint32_t tag = new_tag();
    if (tag == 0) return -1;
    uint32_t command = addr->command | RDP_REPLY_BIT;
    if (!build_pdu(building_, command, set, data, length, tag, addr->tag)) return -1;
    RdpMsg* m = open_outgoing(tag, command, found->addr.peer, building_, handler, context);
    if (m == nullptr) return -1;
    m->reply_to = addr->tag;
    index(peer_key(m->addr.peer, m->reply_to), m);
    if (msg_send(m, false) < 0) {
        close_msg(m);
        return -1;
    }
    if (found->is_reply) {
        m->skip_dup = found->skip_dup;
        close_msg(found);
    }
    return 0;
}

int RdpEndpoint::handlepdu(uint8_t* pdu, size_t length, const sockaddr_in* peer, uint32_t local,
                           int ignore_duplicates, int from_kernel, uint32_t held) {
    HeldPacket packet(from_kernel ? held : 0);
    if (pdu == nullptr || peer == nullptr) return -1;
    ++walking_;
    bool pass = false;
    int r = dispatch(pdu, length, peer, local, ignore_duplicates, &pass);
    --walking_;
    sweep();
    if (pass) packet.pass();
    return r;
}

int RdpEndpoint::dispatch(uint8_t* pdu, size_t length, const sockaddr_in* peer, uint32_t local,
                          int ignore_duplicates, bool* pass) {
    // Both ways in are bounded here: the driver's path as much as the socket's.
    if (length < RDP_ACK_SIZE) {
        RDP_TRACE("Packet too short !!");
        return -1;
    }
    pdu[length - 1] = 0;
    uint32_t magic = get_word(pdu, 0), command = get_word(pdu, kOffCommand),
             tag = get_word(pdu, kOffTag), reply_to = get_word(pdu, kOffReplyTo),
             code = get_word(pdu, kOffCode);
    const uint8_t* payload = pdu + kOffPayload;
    if (magic != RDP_MAGIC) {
        RDP_TRACE("rdp_handlepdu : illegal magic number: %08x != %08x", magic, RDP_MAGIC);
        return -1;
    }
    bool unreadable;
    if (tag == 0) {
        if (code != RDP_NO_HANDLER && code != RDP_CLOSED && code != RDP_IN_PROGRESS) {
            RDP_TRACE("rdp_handlepdu: illegal error code %d", code);
            return -1;
        }
        std::unique_ptr<QxSet, void (*)(QxSet*)> set(read_text(pdu, &unreadable), qxset_free);
        RDP_TRACE("rcv ack: %d (from %s)", code, peer_text(*peer));
        RdpMsg* m = find_outgoing(reply_to, *peer);
        if (m == nullptr) return 0;
        if (m->handler != nullptr) {
            RdpAddr a;
            a.tag = reply_to;
            a.command = command;
            a.peer = *peer;
            a.local = local;
            int r = m->handler(static_cast<int>(code), &a, set.get(), payload, RDP_PAYLOAD, m->context);
            if (r == RDP_KEEP || m->dead) return 0;
        }
        m->state = RDP_IN_PROGRESS;
        if (!(m->handler != nullptr && code == RDP_IN_PROGRESS)) close_msg(m);
        return 0;
    }

    // The reply already sent to this request, else the request itself.
    RdpMsg* dup = nullptr;
    for (RdpMsg* k = peers_.find(peer_key(*peer, tag)); k != nullptr; k = k->same_key) {
        if (k->outgoing) {
            dup = k;
            break;
        }
        if (dup == nullptr) dup = k;
    }
    if (dup != nullptr) {
        if (ignore_duplicates) return 0;
        if (dup->skip_dup) {
            dup->skip_dup = false;
            return 0;
        }
        RDP_TRACE("rcv retrans err %d from %s", code, peer_text(*peer));
        if (code == RDP_IN_PROGRESS) return 0;
        if (dup->outgoing)
            msg_send(dup, true);
        else
            send_ack(dup);
        return 0;
    }

    RDP_TRACE("rcv new from %s ", peer_text(*peer));
    RdpMsg* m = open_msg();
    if (m == nullptr) return -1;
    m->is_reply = reply_to != 0;
    m->skip_dup = ignore_duplicates != 0;
    m->state = RDP_IN_PROGRESS;
    m->first = m->last = clock();
    m->addr.tag = tag;
    m->addr.command = command;
    m->addr.peer = *peer;
    m->addr.local = local;
    index(peer_key(*peer, tag), m);
    std::unique_ptr<QxSet, void (*)(QxSet*)> set(read_text(pdu, &unreadable), qxset_free);
    if (unreadable) return -1;

    int r;
    if (reply_to != 0) {
        RdpMsg* out = find_outgoing(reply_to, *peer);
        if (out == nullptr) {
            RDP_TRACE("No Outgoing msg %d", reply_to);
            return -1;
        }
        if (out->handler == nullptr) {
            RDP_TRACE("Outgoing msg %d has been closed", reply_to);
            r = RDP_CLOSED;
        } else {
            RdpAddr a = m->addr;
            r = out->handler(RDP_REPLY, &a, set.get(), payload, RDP_PAYLOAD, out->context);
        }
        if (r != RDP_KEEP) close_msg(out);
    } else if (request_handler_ != nullptr) {
        RdpAddr a = m->addr;
        r = request_handler_(RDP_REPLY, &a, set.get(), payload, RDP_PAYLOAD, request_context_);
    } else {
        r = RDP_NO_HANDLER;
    }
    RDP_TRACE("message rc is %d", r);
    if (m->dead) return 0;
    if (r == RDP_PASS_PACKET) *pass = true;
    if (r == RDP_KEEP || r == RDP_PASS_PACKET) {
        close_msg(m);
    } else if (r > 0) {
        m->state = r;
        send_ack(m);
    }
    return 0;
}

void RdpEndpoint::receive() {
    uint8_t buf[RDP_RECV_MAX];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (sock_ == -1) return;
    ssize_t n = ::recvfrom(sock_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) RDP_TRACE("Cannot receive");
        return;
    }
    if (static_cast<size_t>(n) < RDP_ACK_SIZE) {
        RDP_TRACE("Packet too short !!");
        return;
    }
    handlepdu(buf, static_cast<size_t>(n), &from, 0, 0, 0, 0);
}

void RdpEndpoint::retransmit_tick() {
    ++walking_;
    double t = clock();
    for (RdpMsg& held : msgs_) {
        RdpMsg* m = &held;
        if (m->dead) continue;
        bool expired;
        if (!m->outgoing && !m->is_reply)
            expired = t - m->first > kIncomingLifeMs;
        else
            expired = (m->timeout != 0 && t - m->first > m->timeout) || t - m->first > kOutgoingLifeMs ||
                      m->sendings > kMaxSendings;
        if (expired) {
            if (m->handler != nullptr) m->handler(RDP_EXPIRED, &m->addr, nullptr, nullptr, 0, m->context);
            close_msg(m);
            continue;
        }
        // The interval counts from the last sending: 3 s for the first three,
        // then 6 and 9, so the sendings fall at 0, 3, 6, 9, 15 and 24 s.
        if (m->outgoing && m->state == 0 &&
            t - m->last >= kResendMs * (std::max(m->sendings, 3) - 2)) {
            msg_send(m, false);
            RDP_TRACE("retransmitted %d", m->addr.tag);
        }
    }
    --walking_;
    sweep();
}

// --- the process's endpoint ---

RdpEndpoint& rdp_endpoint() {
    static RdpEndpoint* ep = new RdpEndpoint(nullptr);  // lives as long as the process
    return *ep;
}

int rdp_open_socket(uint16_t port) { return rdp_endpoint().open_socket(port); }
int rdp_start() { return rdp_endpoint().start(); }
void rdp_close() { rdp_endpoint().close(); }

int rdp_sendto(uint32_t address, uint16_t port, uint32_t command, const QxSet* set, const void* data,
               int length, RdpHandler handler, uint32_t timeout_ms, void* context) {
    return rdp_endpoint().sendto(address, port, command, set, data, length, handler, timeout_ms, context);
}

int rdp_reply(const RdpAddr* addr, const QxSet* set, const void* data, int length, RdpHandler handler,
              void* context) {
    return rdp_endpoint().reply(addr, set, data, length, handler, context);
}

int rdp_handlepdu(uint8_t* pdu, size_t length, const sockaddr_in* peer, uint32_t local,
                  int ignore_duplicates, int from_kernel, uint32_t held) {
    return rdp_endpoint().handlepdu(pdu, length, peer, local, ignore_duplicates, from_kernel, held);
}

int rdp_kernel_datagram(RdpEndpoint& ep, uint8_t* datagram, size_t length, uint32_t local,
                        int ignore_duplicates, uint32_t held) {
    // The IP header's own length (options included), its total length and
    // the UDP length must lie inside what the driver handed up (which may be
    // padded), and the datagram must be UDP.
    constexpr size_t kUdpHeader = 8;
    size_t ihl = 0, total = 0, udp = 0;
    bool ok = datagram != nullptr && length >= 20 && (datagram[0] >> 4) == 4;
    if (ok) {
        ihl = static_cast<size_t>(datagram[0] & 0x0f) * 4;
        total = static_cast<size_t>(datagram[2]) << 8 | datagram[3];
        ok = ihl >= 20 && datagram[9] == IPPROTO_UDP && total <= length && total >= ihl + kUdpHeader;
    }
    if (ok) {
        udp = static_cast<size_t>(datagram[ihl + 4]) << 8 | datagram[ihl + 5];
        ok = udp >= kUdpHeader && udp <= total - ihl;
    }
    if (!ok) {
        RDP_TRACE("rdp_handlepdu: intercepted datagram is not UDP over IPv4");
        HeldPacket drop(held);
        return -1;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    std::memcpy(&peer.sin_addr.s_addr, datagram + 12, 4);
    std::memcpy(&peer.sin_port, datagram + ihl, 2);
    return ep.handlepdu(datagram + ihl + kUdpHeader, udp - kUdpHeader, &peer, local,
                        ignore_duplicates, 1, held);
}

int rdp_handle_intercepted(uint8_t* datagram, size_t length, uint32_t local, int ignore_duplicates,
                           uint32_t held) {
    return rdp_kernel_datagram(rdp_endpoint(), datagram, length, local, ignore_duplicates, held);
}

bool rdp_endpoint_answers(uint16_t port, uint32_t timeout_ms) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint32_t tag = 0;
    // Connected, so that only the port's datagrams come back, and a port
    // nobody holds ends the wait at once.
    bool answered = false;
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        qxrand_bytes(reinterpret_cast<uint8_t*>(&tag), sizeof tag) == 0) {
        tag |= 1;  // tag 0 marks an acknowledgement
        // A request of a command nobody serves: every endpoint acknowledges it.
        uint8_t pdu[RDP_ACK_SIZE] = {};
        set_word(pdu, 0, RDP_MAGIC);
        set_word(pdu, kOffTag, tag);
        constexpr int kSendings = 3;
        const int wait_ms = static_cast<int>(std::max<uint32_t>(timeout_ms / kSendings, 1));
        for (int i = 0; i < kSendings && !answered; ++i) {
            if (::send(s, pdu, sizeof pdu, 0) < 0) break;
            pollfd p{s, POLLIN, 0};
            bool refused = false;
            while (!answered && !refused && ::poll(&p, 1, wait_ms) == 1) {
                uint8_t in[RDP_RECV_MAX];
                const ssize_t n = ::recv(s, in, sizeof in, 0);
                if (n < 0) {
                    refused = errno != EINTR;
                    continue;
                }
                answered = static_cast<size_t>(n) >= RDP_ACK_SIZE && get_word(in, 0) == RDP_MAGIC &&
                           (get_word(in, kOffCommand) & RDP_REPLY_BIT) != 0 && get_word(in, kOffReplyTo) == tag;
            }
            if (refused) break;
        }
    }
    ::close(s);
    return answered;
}

uint16_t rdp_peer_port() { return g_peer_port; }
void rdp_set_peer_port(uint16_t port) { g_peer_port = port != 0 ? port : RDP_PORT; }

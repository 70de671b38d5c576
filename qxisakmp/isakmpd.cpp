#include "qxisakmp/isakmpd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "lib/qxcrypto/schemes/qxipsec_spi.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxfile.h"
#include "qxisakmp/isakmp_assoc.h"
#include "qxisakmp/isakmp_debug.h"
#include "qxisakmp/isakmp_engine_frame.h"
#include "qxisakmp/isakmp_io.h"
#include "qxisakmp/isakmp_notices.h"
#include "qxisakmp/isakmp_proplists.h"
#include "qxisakmp/isakmp_request.h"
#include "qxisakmp/isakmp_sastore.h"
#include "qxisakmp/isakmpd_internal.h"
#include "qxuserc/client/qxuserc_topo.h"

namespace {

constexpr uint32_t kCleanupMs = 7200000;

struct Daemon {
    int sock = -1;
    uint16_t port_setting = 500;
    uint16_t peer_port = 500;
    uint32_t bind_addr = htonl(INADDR_ANY);
    uint16_t bound_port = 0;  // host order
    int pid = 0;
    int version = 0;
    bool running = false;
};
Daemon g_d;

int g_au_reloads = 0;

int pipe_notice(int type, const uint8_t* record, size_t length, const char* text);

// Negotiation timers: one trampoline per kind, the negotiation the opaque.
void run_repeat(void* p) {
    auto* n = static_cast<Negotiation*>(p);
    if (n->repeat_xauth) CallAgainXAuthOrZLAN(n);
    else CallAgain(n);
}
void run_resend(void* p) { ResendOutbuf(static_cast<Negotiation*>(p)); }
void run_giveup(void* p) { RetransmitBuffer(static_cast<Negotiation*>(p)); }
void run_wake(void* p) {
    auto* n = static_cast<Negotiation*>(p);
    if (n->wake) n->wake(n);
}
void run_talk(void* p) { TalkToEngine(static_cast<Negotiation*>(p)); }
void run_destroy(void* p) { DestroyPendingNeg(static_cast<Negotiation*>(p)); }

constexpr T_timer_fn kTimerFns[NEG_T_COUNT] = {run_repeat, run_resend, run_giveup, run_wake, run_talk, run_destroy};

T_env* env() { return T_event_default_env(); }

// Pipes: the copy travels as the opaque of a zero-delay timer.
struct PipeCopy {
    std::vector<uint8_t> bytes;
    bool to_daemon;
};

void deliver(void* p) {
    auto* copy = static_cast<PipeCopy*>(p);
    if (copy->bytes.size() < ISAKMPD_HDR_LEN) {
        IKE_DEBUG("qxike_sendto_isakmpd_callrcv: no buf");
        delete copy;
        return;
    }
    IsakmpdMessage hdr;
    std::memcpy(&hdr, copy->bytes.data(), sizeof hdr);
    const uint8_t* body = copy->bytes.data() + ISAKMPD_HDR_LEN;
    size_t len = copy->bytes.size() - ISAKMPD_HDR_LEN;
    if (copy->to_daemon) qxike_recv_from_qxd(&hdr, body, len);
    else qxike_recv_from_isakmpd(&hdr, body, len);
    delete copy;
}

int send_pipe(const void* message, size_t size, bool to_daemon) {
    if (!message || size < ISAKMPD_HDR_LEN) {
        IKE_DEBUG("qxike_sendto_isakmpd: no data");
        return -1;
    }
    IsakmpdMessage hdr;
    std::memcpy(&hdr, message, sizeof hdr);
    if (hdr.length != size) {
        IKE_DEBUG("qxike_sendto_isakmpd: length mismatch %d!=%d", hdr.length, static_cast<int>(size));
        return -1;
    }
    auto* copy = new PipeCopy{std::vector<uint8_t>(static_cast<const uint8_t*>(message),
                                                   static_cast<const uint8_t*>(message) + size),
                              to_daemon};
    if (!T_event_do_timeout(env(), 0, deliver, copy)) {
        delete copy;
        return -1;
    }
    return 0;
}

// The default client receiver: keeps every message.
std::mutex g_rx_mutex;
std::deque<std::vector<uint8_t>> g_received;
void keep_received(const IsakmpdMessage* hdr, const uint8_t* body, size_t len) {
    std::vector<uint8_t> m(sizeof *hdr + len);
    std::memcpy(m.data(), hdr, sizeof *hdr);
    if (len) std::memcpy(m.data() + sizeof *hdr, body, len);
    std::lock_guard lock(g_rx_mutex);
    g_received.push_back(std::move(m));
}
qxike_client_receiver_fn g_receiver = keep_received;

void cleanup_tick(void*) {
    AssHTabs_CleanExpired();
    Negotiations_DeleteExpired(&activeNegotiations());
}

void filter_reload() {
    IKE_DEBUG("isakmpd: Filter reload, delete all associations");
    SAdeleteAll();
    AssHTabs_CleanAll(1);
    DeleteAllNegotiations(&activeNegotiations());
    DeleteAllNegotiations(&waitingNegotiations());
    au_reload_rules();
}

// Requests 1, 2, 3 and 8 once their block is known to be there.
void handle_request(const IsakmpdMessage* hdr, const uint8_t* block) {
    uint32_t peer = ntohl(qxuserc_db_translate_address(htonl(hdr->peer)));
    uint32_t id1[2];
    std::memcpy(id1, hdr->id1, 8);
    const char* text = reinterpret_cast<const char*>(block + RQB_TEXT);
    std::string t(text, strnlen(text, RQB_TEXT_LEN));
    const char* tp = t.empty() ? nullptr : t.c_str();
    switch (hdr->type) {
        case ISAKMPD_REQ_METHODS:
        case ISAKMPD_REQ_HOSTS:
            RequestByMethods(peer, id1[0], id1[1], block, ISAKMPD_BLOCK_LEN, 0, nullptr, hdr->type, 0, 0, tp);
            break;
        case ISAKMPD_REQ_SPI:
        case ISAKMPD_REQ_MODIFY: {
            uint32_t spi, owner;
            std::memcpy(&spi, hdr->id2, 4);
            std::memcpy(&owner, hdr->id2 + 4, 4);
            uint32_t esp = hdr->protocol == 3 ? spi : 0, ah = hdr->protocol == 3 ? 0 : spi;
            if (hdr->type == ISAKMPD_REQ_SPI)
                RequestBySPI(peer, esp, ah, ntohl(qxuserc_db_translate_address(htonl(owner))), block,
                             ISAKMPD_BLOCK_LEN, 0, 0, tp);
            else
                ModifySPI(peer, id1, block, ISAKMPD_BLOCK_LEN);
            break;
        }
    }
}

}  // namespace

int neg_timer_start(Negotiation* neg, int which, uint32_t delay, uint32_t period) {
    T_env* e = env();
    int ok = period ? T_event_do_sched(e, T_event_now(e) + delay, period, kTimerFns[which], neg, 0)
                    : T_event_do_timeout(e, delay, kTimerFns[which], neg);
    return ok ? 0 : -1;
}

void neg_timer_stop(Negotiation* neg, int which) { T_event_do_untimeout(env(), kTimerFns[which], neg); }

void neg_timers_stop_all(Negotiation* neg) {
    for (int i = 0; i < NEG_T_COUNT; ++i) neg_timer_stop(neg, i);
}

void neg_set_repeat_kind(Negotiation* neg, bool xauth_or_zlan) { neg->repeat_xauth = xauth_or_zlan; }

void neg_doom(Negotiation* neg) {
    neg->doomed = true;
    neg->finished = true;
}
bool neg_doomed(const Negotiation* neg) { return neg->doomed; }

bool neg_reap(Negotiation* neg) {
    if (!neg->doomed) return false;
    if (neg->busy > 0) return false;
    neg->retransmitting = false;
    neg->repeat_scheduled = false;
    return neg->killMe() == 0;
}

void qxisakmpd_destroy_cxt(QxIkeNegCxt* cxt) {
    IkeEngine e = qxisakmpd_engine();
    if (e.destroy) e.destroy(cxt);
    else delete cxt;
}

time_t qxisakmpd_now() { return static_cast<time_t>(T_event_now(env()) / 1000.0); }

int qxike_send_request(int type, uint32_t peer, const uint8_t* id1, const uint8_t* id2, uint8_t protocol,
                       const uint8_t* block) {
    static uint8_t message[ISAKMPD_REQUEST_LEN];
    std::memset(message, 0, sizeof message);
    IsakmpdMessage hdr{};
    hdr.type = static_cast<uint8_t>(type);
    hdr.protocol = protocol;
    hdr.peer = peer;
    if (id1) std::memcpy(hdr.id1, id1, 8);
    if (id2) std::memcpy(hdr.id2, id2, 8);
    hdr.length = static_cast<uint16_t>(type == ISAKMPD_REQ_RELOAD ? ISAKMPD_HDR_LEN : ISAKMPD_REQUEST_LEN);
    std::memcpy(message, &hdr, sizeof hdr);
    if (block && type != ISAKMPD_REQ_RELOAD) std::memcpy(message + ISAKMPD_HDR_LEN, block, ISAKMPD_BLOCK_LEN);
    return qxike_sendto_isakmpd(message, hdr.length);
}

int qxike_send_request_message(int type, const void* args, size_t length) {
    if (!args) return type == ISAKMPD_REQ_RELOAD ? qxike_send_request(type, 0, nullptr, nullptr, 0, nullptr) : -1;
    return qxike_sendto_isakmpd(args, length);
}

int qxike_sendto_isakmpd(const void* message, size_t size) { return send_pipe(message, size, true); }
int qxike_sendto_qxd(const void* message, size_t size) { return send_pipe(message, size, false); }

void qxike_recv_from_qxd(const IsakmpdMessage* hdr, const uint8_t* body, size_t body_len) {
    if (!hdr || (!body && body_len)) {
        IKE_DEBUG("qxike_recv_from_qxd: NULL hdr or data");
        return;
    }
    switch (hdr->type) {
        case ISAKMPD_REQ_METHODS:
        case ISAKMPD_REQ_SPI:
        case ISAKMPD_REQ_MODIFY:
        case ISAKMPD_REQ_HOSTS:
            // Every field read below lies in the block: one that is not all
            // there is refused before any is read.
            if (body_len != ISAKMPD_BLOCK_LEN) {
                qx_error_log(0, 0, "qxike_recv_from_qxd: request %d carries %d bytes, not %d", hdr->type,
                             static_cast<int>(body_len), static_cast<int>(ISAKMPD_BLOCK_LEN));
                return;
            }
            handle_request(hdr, body);
            return;
        case ISAKMPD_REQ_RELOAD:
            filter_reload();
            return;
        case ISAKMPD_REQ_FORGET:
            if (hdr->peer) AssHTabs_CleanAllPeer(ntohl(qxuserc_db_translate_address(htonl(hdr->peer))));
            else AssHTabs_CleanAll(0);
            return;
    }
    IKE_DEBUG("unknown message type from ISAKMP daemon %d", hdr->type);
}

void qxike_recv_from_isakmpd(const IsakmpdMessage* hdr, const uint8_t* body, size_t body_len) {
    if (!hdr || (!body && body_len)) {
        IKE_DEBUG("qxike_recv_from_isakmpd: NULL hdr or data");
        return;
    }
    qxike_client_receiver_fn r;
    {
        std::lock_guard lock(g_rx_mutex);
        r = g_receiver;
    }
    r(hdr, body, body_len);
}

void qxike_set_client_receiver(qxike_client_receiver_fn receiver) {
    std::lock_guard lock(g_rx_mutex);
    g_receiver = receiver ? receiver : keep_received;
}

size_t qxike_client_received_count() {
    std::lock_guard lock(g_rx_mutex);
    return g_received.size();
}

bool qxike_client_received(size_t index, QxikeReceived* out) {
    std::lock_guard lock(g_rx_mutex);
    if (index >= g_received.size()) return false;
    const std::vector<uint8_t>& m = g_received[index];
    std::memcpy(&out->hdr, m.data(), sizeof out->hdr);
    out->body = m.data() + sizeof out->hdr;
    out->body_len = m.size() - sizeof out->hdr;
    return true;
}

void qxike_client_received_clear() {
    std::lock_guard lock(g_rx_mutex);
    g_received.clear();
}

int qxisakmpd_init(int, const char* const*) {
    IKE_DEBUG("IM9 ISAKMP daemon: started:");
    qxisakmpd_set_notice_sender(pipe_notice);
    // The engine's SPI traps ask this daemon.
    qxipsec_set_daemon_sender(qxike_send_request);
    if (g_d.running) qxisakmpd_shutdown();
    g_d.pid = static_cast<int>(getpid());
    if (std::getenv("QXISAKMP_DEBUG") || std::getenv("QXIKE_DEBUG")) {
        const char* log_dir = qx_dir_file_path(std::getenv("QXDIR") ? std::getenv("QXDIR") : ".", "log");
        std::string dir = log_dir ? log_dir : "log";
        const char* path = qx_dir_file_path(dir.c_str(), "IKE.elg");
        if (path) {
            std::string p = path;
            qxisakmp_set_debug_file(p.c_str());
            IKE_DEBUG("set ISAKMP debug file to %s", p.c_str());
            if (FILE* f = std::fopen(p.c_str(), "a")) {
                std::fprintf(f, "IM9 ISAKMP daemon started (%d)\n", g_d.pid);
                std::fclose(f);
            }
        }
    }
    const char* v = std::getenv("ISAKMP_VERSION");
    g_d.version = v ? std::atoi(v) : 0;
    AssHTabs_Create();
    sastore_install_access();
    if (qxisakmpd_engine().run == nullptr) qxike_install_engine();
    T_event_do_sched(env(), T_event_now(env()) + kCleanupMs, kCleanupMs, cleanup_tick, nullptr, 0);
    objfile_reload(nullptr);
    if (InvokeIsakmpServer() != 0) {
        T_event_do_untimeout(env(), cleanup_tick, nullptr);
        return -1;
    }
    g_d.running = true;
    return 0;
}

int InvokeIsakmpServer() {
    if (qxisakmp_prepare_lists(std::getenv("QXISAKMP_KBYTES") != nullptr) != 0)
        qx_error_log(0, 0, "InvokeIsakmpServer: failed to prepare the proposal lists");
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        qx_error_log(0, 0, "InvokeIsakmpServer: can't open socket");
        isakmpd_log(0, 0, 0, nullptr, nullptr, 0, 16, 17, 0, "IM9 IKE daemon: failed opening socket, exiting.");
        // No pause here: the loop thread also serves the engine, and the
        // caller reports the failure at once.
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = g_d.bind_addr;
    a.sin_port = htons(g_d.port_setting);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        a.sin_port = 0;
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            qx_error_log(0, 0, "InvokeIsakmpServer: can't bind socket");
            close(s);
            return -1;
        }
    }
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    g_d.sock = s;
    g_d.bound_port = ntohs(a.sin_port);
    uint16_t port_net = a.sin_port;
    uint8_t block[2];
    std::memcpy(block, &port_net, 2);
    if (qx_kernel_ioctl(QX_IOCTL_IKE_PORT, block) != 0)
        qx_error_log(0, 0, "InvokeIsakmpServer: failed to report the IKE port to the kernel");
    IKE_DEBUG("InvokeIsakmpServer: Binded to port: %d", g_d.bound_port);
    if (!T_event_do_set_read(env(), s, qxisakmpd_recv_from_peer, nullptr)) {
        qx_error_log(0, 0, "InvokeIsakmpServer: can't watch the socket");
        close(s);
        g_d.sock = -1;
        g_d.bound_port = 0;
        return -1;
    }
    return 0;
}

void qxisakmpd_shutdown() {
    T_event_do_untimeout(env(), cleanup_tick, nullptr);
    Negotiations_Reset();
    RecordBuffer_Reset();
    if (g_d.sock >= 0) {
        T_event_do_clear_read(env(), g_d.sock);
        close(g_d.sock);
    }
    g_d.sock = -1;
    g_d.bound_port = 0;
    g_d.running = false;
}

void qxisakmpd_set_port(uint16_t port) { g_d.port_setting = port; }
void qxisakmpd_set_peer_port(uint16_t port) { g_d.peer_port = port; }
uint16_t qxisakmpd_peer_port() { return g_d.peer_port; }
void qxisakmpd_set_bind_address(uint32_t addr_net) { g_d.bind_addr = addr_net; }
uint16_t qxisakmpd_bound_port() { return g_d.bound_port; }
int qxisakmpd_socket() { return g_d.sock; }
int qxisakmpd_version() { return g_d.version; }

int qxuserc_set_IKE_port_to_table() {
    if (g_d.bound_port == 0) {
        qx_error_log(0, 0, "qxuserc_set_IKE_port_to_table: no IKE port received\n");
        return -1;
    }
    uint32_t port = g_d.bound_port;
    if (qx_dtab_set("userc_ike_local_port", &port, 1, 1) != 0) {
        qx_error_log(0, 0, "qxuserc_set_IKE_port_to_table: failed to enter IKE port %d to userc_ike_local_port table\n",
                     g_d.bound_port);
        return -1;
    }
    IKE_DEBUG("qxuserc_set_IKE_port_to_table: entered IKE port %d to userc_ike_local_port table\n", g_d.bound_port);
    return 0;
}

namespace {

// A notice: header, a record of record_len bytes, then the text with its
// NUL.
std::vector<uint8_t> notice(uint8_t type, const uint8_t* record, size_t record_len, const std::string& text) {
    std::vector<uint8_t> m(ISAKMPD_HDR_LEN + record_len + text.size() + 1, 0);
    IsakmpdMessage hdr{};
    hdr.type = type;
    hdr.length = static_cast<uint16_t>(m.size());
    std::memcpy(m.data(), &hdr, sizeof hdr);
    if (record) std::memcpy(m.data() + ISAKMPD_HDR_LEN, record, record_len);
    std::memcpy(m.data() + ISAKMPD_HDR_LEN + record_len, text.c_str(), text.size() + 1);
    return m;
}

}  // namespace

namespace {

// The notices' way to the client engine: the pipe.
int pipe_notice(int type, const uint8_t* record, size_t length, const char* text) {
    std::vector<uint8_t> m = notice(static_cast<uint8_t>(type), record, length, text ? text : "");
    if (type == ISAKMPD_REP_LOG) IKE_DEBUG("qxisakmpd_send_log: sending log message: %s", text ? text : "");
    else IKE_DEBUG("qxisakmpd_send_user_auth: sending user_auth message: %s", text ? text : "");
    return qxike_sendto_qxd(m.data(), m.size());
}

[[maybe_unused]] const bool g_notices_piped = (qxisakmpd_set_notice_sender(pipe_notice), true);

}  // namespace

int au_reload_rules() {
    ++g_au_reloads;
    return 0;
}
void au_free(void*) {}
int qxisakmpd_au_reload_count() { return g_au_reloads; }

#include "qxuserc/client/qxuserc_ping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"
#include "qxuserc/client/qxuserc_db.h"

namespace {

constexpr char kText[] = " marvisk: kestrevane keep alive packet";
static_assert(sizeof kText == 39);

std::mutex g_socket_mutex;
int g_socket = -1;
uint32_t g_sequence = 0;
std::atomic<QxusercPingSender> g_sender{nullptr};

// The table exists from its first gateway until it is cleared.
std::set<uint32_t>* g_table = nullptr;

int raw_send(uint32_t gw, const uint8_t* packet, size_t length) {
    std::lock_guard lock(g_socket_mutex);
    if (g_socket < 0) {
        g_socket = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (g_socket < 0) {
            if (qx_verbose)
                qx_debug_log(0, 0, "qxuserc_ping_gw: socket(AF_INET, SOCK_RAW, IPPROTO_ICMP) failed (%d)", errno);
            return -1;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(gw);
    ssize_t n = sendto(g_socket, packet, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n != static_cast<ssize_t>(length) && qx_verbose)
        qx_debug_log(0, 0, "qxuserc_ping_gw: Couldn't send ping, sendto replied %d error is %d", static_cast<int>(n),
                     errno);
    return 0;
}

void delayed_ping(void* opaque) { qxuserc_ping_gw(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(opaque))); }

}  // namespace

uint16_t qxuserc_inet_checksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < length; i += 2) {
        uint16_t word;
        std::memcpy(&word, data + i, 2);
        sum += word;
    }
    if (i < length) {
        uint16_t word = 0;
        std::memcpy(&word, data + i, 1);
        sum += word;
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void qxuserc_ping_packet(uint8_t out[QXUSERC_PING_SIZE], uint16_t ident, uint32_t sequence) {
    std::memset(out, 0, QXUSERC_PING_SIZE);
    out[0] = 8;
    out[1] = 0;
    // The identifier and sequence go where the text then lies over them.
    const uint16_t id = htons(ident);
    const uint32_t seq = htonl(sequence);
    std::memcpy(out + 4, &id, 2);
    std::memcpy(out + 8, &seq, 4);
    std::memcpy(out + 4, kText, sizeof kText);
    const uint16_t sum = qxuserc_inet_checksum(out, QXUSERC_PING_SIZE);
    std::memcpy(out + 2, &sum, 2);
}

int qxuserc_ping_gw(uint32_t gw) {
    static const uint16_t ident = static_cast<uint16_t>(getpid() & 0xffff);
    uint32_t seq;
    {
        std::lock_guard lock(g_socket_mutex);
        seq = ++g_sequence;
    }
    uint8_t packet[QXUSERC_PING_SIZE];
    qxuserc_ping_packet(packet, ident, seq);
    QxusercPingSender sender = g_sender.load();
    return sender ? (sender(gw, packet, sizeof packet) < 0 ? -1 : 0) : raw_send(gw, packet, sizeof packet);
}

int qxuserc_send_delayed_ping(uint32_t gw, int scheme) {
    if (!qxuserc_db_get_keep_alive()) return 1;
    switch (scheme) {
    case 0:
        T_event_timeout(QXUSERC_PING_DELAY_MS, delayed_ping, reinterpret_cast<void*>(static_cast<uintptr_t>(gw)));
        return 0;
    case 3: qxuserc_add_to_ping(gw); return 0;
    default:
        if (qx_verbose) qx_debug_log(0, 0, "qxuserc_send_delayed_ping: Unknown key scheme %d", scheme);
        return -1;
    }
}

void qxuserc_add_to_ping(uint32_t gw) {
    QxusercDbLock lock;
    if (!lock.held()) return;
    if (!g_table) g_table = new (std::nothrow) std::set<uint32_t>;
    if (!g_table) {
        if (qx_verbose) qx_debug_log(0, 0, "qxuserc_add_to_ping: No ping_hash table");
        return;
    }
    g_table->insert(gw);
}

void qxuserc_ping_ISAKMP_T_handler(void*) {
    QxusercDbLock lock;
    if (!lock.held() || !g_table) return;
    for (uint32_t gw : *g_table) {
        if (gw == 0) break;
        qxuserc_ping_gw(gw);
    }
}

void qxuserc_clear_ping_table() {
    QxusercDbLock lock;
    delete g_table;
    g_table = nullptr;
}

size_t qxuserc_ping_table_size() {
    QxusercDbLock lock;
    return g_table ? g_table->size() : 0;
}

void qxuserc_set_ping_sender(QxusercPingSender sender) { g_sender.store(sender); }

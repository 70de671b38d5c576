/*
 * Answers questions about an address that need the network: which configured domains its reverse
 * names fall in, and which RPC programs its portmapper lists. A request is three 32-bit words that
 * qxdom_request sends over a socket pair to one worker thread, or runs on the caller's thread when
 * the service is off. The worker takes requests one at a time in order; results go to the kernel,
 * except host names, which come back over the pair to a waiting callback. The shared DomState has
 * a mutex that is let go before any look-up, while the name cache has a mutex of its own that is
 * held during one.
 */
#include "qxlog/qxlog_dom.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxcache.h"
#include "lib/qxu/qxdomain.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxresolver.h"
#include "qxlog/qxlog.h"
#include "qxlog/qxlog_fmt.h"

namespace {

// Bounds both a single fragment and the joined reply, so the length words a host sends cannot make
// the buffer grow without limit.
constexpr size_t kPmapReplyMax = 65536;

// A host-name question whose answer has not come yet. Replies are matched by address alone, from
// the front of the list, so two questions about the same address are answered in the order they
// were asked.
struct Pending {
    uint32_t addr;
    qxdom_name_cb cb;
    void* user;
    void* extra;
};

struct DomState {
    std::mutex mutex;
    std::vector<QxDomain> domains;
    bool have_domains = false;
    bool service = true;
    std::thread worker;
    // Changes together with fd and worker: make_dom_server sets all three and stop_server undoes
    // all three under the mutex.
    bool running = false;
    int fd = -1;  // the main side's end
    std::vector<uint8_t> reply;  // a reply read in parts
    std::list<Pending> pending;
    uint16_t pmap_port = 111;
    int pmap_timeout = 10;  // seconds
    int pmap_reply_ms = 60000;
    qxdom_connect_fn connect = nullptr;
    int params_generation = -1;  // of the databases last read
};

// The function-local static is constructed once, at first use, even if several threads arrive
// together.
DomState& ds() {
    static DomState s;
    return s;
}

}  // namespace

// Reads lines of an optional label up to the first colon, a hexadecimal number, then patterns
// separated by blanks. "x: 1f .a .b" gives number 31 with the patterns ".a" and ".b". The result
// is built in a local list and moved to *out at the end, so a bad line changes nothing there; null
// text succeeds and leaves *out alone.
bool qxdom_parse(const char* text, std::vector<QxDomain>* out) {
    if (text == nullptr) return true;
    std::istringstream in(text);
    std::string line;
    std::vector<QxDomain> list;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        size_t colon = line.find(':');
        std::string rest = colon == std::string::npos ? line : line.substr(colon + 1);
        std::istringstream words(rest);
        std::string num;
        QxDomain d;
        char* end = nullptr;
        // The number must use up its whole word: "1g" stops at the g and refuses the text. When no
        // word is found the || ends the test early, so end is not followed while it is still null.
        if (!(words >> num) || (d.number = static_cast<uint32_t>(std::strtoul(num.c_str(), &end, 16)), *end != '\0')) {
            qx_error_log(0, 0, "Badly formed domain line '%s'", line.c_str());
            return false;
        }
        std::string p;
        while (words >> p) {
            // Tested before the push: 64 patterns pass, a 65th refuses the whole text and not just
            // its line.
            if (d.patterns.size() >= QXDOM_MAX_PATTERNS) {
                qx_error_log(0, 0, "Badly formed domain line '%s'", line.c_str());
                return false;
            }
            d.patterns.push_back(p);
        }
        list.push_back(std::move(d));
    }
    *out = std::move(list);
    return true;
}

// Parsing happens before the lock is taken and only the swap under it. A text that fails to parse
// leaves the earlier list in force.
void qxdom_load(const char* text) {
    std::string t = text ? text : qxlog_domain_text();
    std::vector<QxDomain> list;
    if (!qxdom_parse(t.c_str(), &list)) return;
    DomState& s = ds();
    std::lock_guard lock(s.mutex);
    s.domains = std::move(list);
    s.have_domains = true;
}

// --- reverse-name cache ---

namespace {

// A deep copy of a hostent whose pointers lead into the object's own strings and vectors. Short
// strings keep their characters inside the object, so it must not be copied or moved once link()
// has run.
struct HostCopy {
    hostent h{};
    std::string name;
    std::vector<std::string> aliases;
    std::vector<char*> alias_ptrs;
    std::vector<std::vector<char>> addrs;
    std::vector<char*> addr_ptrs;
    // Must run after the last change to name, aliases or addrs, since growing those can move the
    // bytes pointed to. Both pointer arrays end in null, as readers of a hostent expect.
    void link() {
        h.h_name = name.data();
        alias_ptrs.clear();
        for (auto& a : aliases) alias_ptrs.push_back(a.data());
        alias_ptrs.push_back(nullptr);
        h.h_aliases = alias_ptrs.data();
        addr_ptrs.clear();
        for (auto& a : addrs) addr_ptrs.push_back(a.data());
        addr_ptrs.push_back(nullptr);
        h.h_addr_list = addr_ptrs.data();
    }
};

// Addresses are raw bytes that may contain zeros, so they are copied by h_length and not as
// strings. The caller owns the result.
HostCopy* copy_host(const hostent* e) {
    auto* c = new HostCopy;
    c->name = e->h_name ? e->h_name : "";
    for (char** a = e->h_aliases; a && *a; ++a) c->aliases.emplace_back(*a);
    c->h.h_addrtype = e->h_addrtype;
    c->h.h_length = e->h_length;
    for (char** a = e->h_addr_list; a && *a && e->h_length > 0; ++a) c->addrs.emplace_back(*a, *a + e->h_length);
    c->link();
    return c;
}

uint32_t key_hash(const void* k, void*) { return *static_cast<const uint32_t*>(k) * 2654435761u; }
int key_cmp(const void* a, const void* b, void*) {
    return *static_cast<const uint32_t*>(a) == *static_cast<const uint32_t*>(b) ? 0 : 1;
}
// Keys and entries are made with new in cached_dns_gethostbyaddr; these two callbacks cast back to
// the real type so that the matching destructor runs.
void key_free(void* k) { delete static_cast<uint32_t*>(k); }
void host_free(void* h) { delete static_cast<HostCopy*>(h); }

std::mutex g_cache_mutex;
std::unique_ptr<Cache> g_cache;

}  // namespace

// A hit returns a fresh copy, so the caller's hostent stays valid when the entry expires or the
// cache is reset. The mutex is held across the resolver call, so two threads cannot look up and
// insert the same address at once, and other callers wait meanwhile.
hostent* cached_dns_gethostbyaddr(uint32_t addr) {
    std::lock_guard lock(g_cache_mutex);
    if (!g_cache) {
        if (qx_verbose) qx_debug_log(0, 0, "cached_dns_gethostbyaddr: creating cache");
        g_cache = std::make_unique<Cache>(300, key_hash, key_cmp, key_free, host_free, 300, nullptr);
    }
    if (auto* hit = static_cast<HostCopy*>(g_cache->lookup(&addr))) return &copy_host(&hit->h)->h;
    // Only names whose forward look-up gives the address back: a reverse
    // record alone could put any address in any domain.
    hostent* e = qx_gethostbyaddr(&addr, 4, AF_INET);
    // A failed look-up is not stored; the next call for the address asks the resolver again.
    if (e == nullptr) {
        if (qx_verbose) qx_debug_log(0, 0, "cached_d_r_gethostbyaddr: address %x not found", ntohl(addr));
        return nullptr;
    }
    HostCopy* stored = copy_host(e);
    if (!g_cache->insert(new uint32_t(addr), stored)) {
        HostCopy* out = stored;
        return &out->h;
    }
    return &copy_host(&stored->h)->h;
}

// Takes only pointers from cached_dns_gethostbyaddr, since any other hostent is not part of a
// HostCopy. Null does nothing.
void qxdom_free_hostent(hostent* h) {
    // h is the first member of its copy.
    delete reinterpret_cast<HostCopy*>(h);
}

void qxdom_cache_reset() {
    std::lock_guard lock(g_cache_mutex);
    g_cache.reset();
}

// --- domain check ---

uint32_t qxdom_domain_bits(uint32_t addr) {
    // The list is copied so that the state's lock is free while the name look-up waits on the
    // network.
    std::vector<QxDomain> doms;
    {
        DomState& s = ds();
        std::lock_guard lock(s.mutex);
        if (!s.have_domains) {
            qx_error_log(0, 0, "No domain list yet !!");
            return 0;
        }
        doms = s.domains;
    }
    hostent* h = cached_dns_gethostbyaddr(addr);
    if (h == nullptr) return 0;
    uint32_t bits = 0;
    // Adds a bit for each domain with a pattern that fits the name; bits from the host name and
    // its aliases accumulate. Matches in domains 0 and 3 give 1 + 8 = 9.
    auto test = [&](const char* name) {
        for (const QxDomain& d : doms) {
            // The parser accepts larger numbers, but shifting a 32-bit value by 32 or more is
            // undefined, so such a domain gets no bit.
            if (d.number > 31) continue;
            for (const std::string& p : d.patterns)
                if (qx_name_in_domain(name, p)) bits |= 1u << d.number;
        }
    };
    if (h->h_name) test(h->h_name);
    for (char** a = h->h_aliases; a && *a; ++a) test(*a);
    qxdom_free_hostent(h);
    return bits;
}

// The list is tested here as well because a 0 from qxdom_domain_bits could mean no list or no
// match. Without a list the kernel is told nothing; with one, 0 is stored too.
void qx_do_checkdom(uint32_t addr) {
    {
        DomState& s = ds();
        std::lock_guard lock(s.mutex);
        if (!s.have_domains) {
            qx_error_log(0, 0, "No domain list yet !!");
            return;
        }
    }
    uint32_t bits = qxdom_domain_bits(addr);
    if (qx_setdom(addr, bits) != 0) qx_error_log(0, 0, "qx_setdom failed");
}

// --- portmapper ---

namespace {

// Copied with memcpy because p may stand at any offset, aligned or not.
uint32_t be(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

// The socket is non-blocking so that the wait for the connection can be limited, and it stays so:
// qx_pmap_getmaps must expect EAGAIN on it. addr is in network order, port in host order.
int plain_connect(uint32_t addr, uint16_t port, int timeout_ms) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addr;
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) {
            ::close(s);
            return -1;
        }
        pollfd p{s, POLLOUT, 0};
        int err = 0;
        socklen_t el = sizeof err;
        // Becoming writable only says that the attempt has ended; SO_ERROR tells whether it
        // succeeded.
        if (::poll(&p, 1, timeout_ms) != 1 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) {
            ::close(s);
            return -1;
        }
    }
    return s;
}

}  // namespace

// Called again with the whole buffer after each receive, so it starts from the first byte every
// time and keeps no state. *out is written only when 1 is returned.
int qx_pmap_parse(const uint8_t* data, size_t len, uint32_t xid, std::vector<QxPmapEntry>* out) {
    // Join the record's fragments first: a mark inside the reply is no
    // entry.
    std::vector<uint8_t> msg;
    size_t off = 0;
    bool last = false;
    while (!last) {
        if (len - off < 4) return 0;
        // The top bit marks the last fragment and the other 31 hold its length: 0x80000028 is a
        // last fragment of 40 bytes.
        uint32_t mark = be(data + off);
        last = (mark & 0x80000000u) != 0;
        size_t flen = mark & 0x7fffffffu;
        // Checked before the bytes are waited for, so an oversized length is refused at once.
        if (flen > kPmapReplyMax || msg.size() + flen > kPmapReplyMax) return -1;
        if (len - off - 4 < flen) return 0;
        msg.insert(msg.end(), data + off + 4, data + off + 4 + flen);
        off += 4 + flen;
    }
    const uint8_t* p = msg.data();
    size_t n = msg.size(), i = 0;
    auto word = [&](uint32_t* w) {
        if (n - i < 4) return false;
        *w = be(p + i);
        i += 4;
        return true;
    };
    uint32_t rxid, mtype, stat, vflavor, vlen, astat;
    if (!word(&rxid) || !word(&mtype) || !word(&stat)) return -1;
    if (rxid != xid || mtype != 1 || stat != 0) return -1;  // another call's, or denied
    // The verifier's body is padded to a multiple of four: a length of 5 takes (5 + 3) & ~3 = 8
    // bytes. The limit of 400 is tested first, so the rounding cannot wrap around.
    if (!word(&vflavor) || !word(&vlen) || vlen > 400 || n - i < ((vlen + 3) & ~3u)) return -1;
    i += (vlen + 3) & ~3u;
    if (!word(&astat) || astat != 0) return -1;
    std::vector<QxPmapEntry> list;
    // Each entry is preceded by a word 1 and the list ends with a word 0; anything else refuses
    // the reply.
    for (;;) {
        uint32_t follows;
        if (!word(&follows)) return -1;
        if (follows == 0) break;
        if (follows != 1) return -1;
        QxPmapEntry e;
        if (!word(&e.program) || !word(&e.version) || !word(&e.protocol) || !word(&e.port)) return -1;
        if (list.size() >= QXDOM_MAX_MAPS) return -1;
        list.push_back(e);
    }
    *out = std::move(list);
    return 1;
}

// One deadline covers sending and receiving together; the connection has its own time-out before
// that. On failure *out is emptied, so a caller never sees part of a map.
int qx_pmap_getmaps(uint32_t addr, std::vector<QxPmapEntry>* out) {
    DomState& s = ds();
    qxdom_connect_fn fn;
    uint16_t port;
    int timeout, reply_ms;
    {
        std::lock_guard lock(s.mutex);
        fn = s.connect ? s.connect : plain_connect;
        port = s.pmap_port;
        timeout = s.pmap_timeout;
        reply_ms = s.pmap_reply_ms;
    }
    int sock = fn(addr, port, timeout * 1000);
    if (sock < 0) return -1;
    if (qx_verbose) qx_debug_log(0, 0, "qxdom: qx_pmap_init_handler: connected to portmaper");
    // DUMP call: record mark, xid, call, RPC 2, program 100000 version 2
    // procedure 4, null credentials and verifier.
    const uint32_t xid = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) | 1;
    // The mark announces 0x28 = 40 bytes, the ten words that follow it.
    uint32_t call[11] = {0x80000028u, xid, 0, 2, 100000, 2, 4, 0, 0, 0, 0};
    for (uint32_t& w : call) w = htonl(w);
    const uint8_t* cp = reinterpret_cast<const uint8_t*>(call);
    size_t left = sizeof call;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(reply_ms);
    while (left > 0) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error instead of a SIGPIPE,
        // which would by default end the process.
        ssize_t n = ::send(sock, cp, left, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{sock, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            if (std::chrono::steady_clock::now() > deadline) break;
            continue;
        }
        if (n <= 0) break;
        cp += n;
        left -= static_cast<size_t>(n);
    }
    if (left > 0) {
        qx_error_log(0, 0, "qxdom : write error");
        ::close(sock);
        return -1;
    }
    std::vector<uint8_t> reply;
    int result = 0;
    while (result == 0) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        pollfd p{sock, POLLIN, 0};
        // Only the time left until the deadline is waited, so a host that sends a few bytes at a
        // time cannot stretch the total.
        int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
        if (::poll(&p, 1, ms) != 1) break;
        uint8_t buf[4096];
        ssize_t n = ::recv(sock, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        reply.insert(reply.end(), buf, buf + n);
        // reply still contains the record marks, which the parser does not count, hence 64 bytes
        // above its limit.
        if (reply.size() > kPmapReplyMax + 64) {
            result = -1;
            break;
        }
        result = qx_pmap_parse(reply.data(), reply.size(), xid, out);
    }
    ::close(sock);
    if (result != 1) {
        qx_error_log(0, 0, "qx_pmap_end_handler: con 0x%x was interrupted unexpectedly :  writing 0x%x to pmap_not_responding",
                     static_cast<unsigned>(sock), ntohl(addr));
        out->clear();
        return -1;
    }
    return 0;
}

// Null and an empty list are treated alike: the host is entered as not responding. The tables are
// filled before the packet is released, so the answer is there when it goes on; a failed table
// write does not keep it held.
void qx_do_checkpmap_CB(uint32_t addr, uint32_t packet_id, const std::vector<QxPmapEntry>* entries) {
    if (entries && !entries->empty()) {
        for (const QxPmapEntry& e : *entries) {
            uint32_t w[4] = {addr, e.protocol, e.port, e.program};
            if (qx_dtab_set("rpc_serv", w, 3, 4) != 0) qx_error_log(0, 0, "qxdom: setpmap entry failed");
        }
        if (qx_dtab_set("rpc_serv_hosts", &addr, 1, 1) != 0) qx_error_log(0, 0, "qxdom: set pmap host failed");
    } else if (qx_dtab_set("pmap_not_responding", &addr, 1, 1) != 0) {
        qx_error_log(0, 0, "qxdom: set pmap not responding failed");
    }
    uint32_t id = packet_id;
    if (qx_kernel_ioctl(QXSENDHOLD, &id) != 0)
        qx_error_log(0, 0, "qx_do_checkpmap: qxioctl(QXSENDHOLD, %x) (qxfd=%d)", packet_id, 0);
}

namespace {

void pmap_lookup(uint32_t addr, uint32_t packet_id) {
    std::vector<QxPmapEntry> entries;
    int r = qx_pmap_getmaps(addr, &entries);
    qx_do_checkpmap_CB(addr, packet_id, r == 0 ? &entries : nullptr);
}

// --- the worker ---

bool read_full(int fd, void* buf, size_t n) {
    // A stream may hand over fewer bytes than asked for, so this loops until the request is whole.
    // A close part way through also returns false and ends the worker.
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void handle(uint32_t type, uint32_t a1, uint32_t a2, int reply_fd) {
    switch (type) {
        case QXDOM_CHECKDOM:
            qx_do_checkdom(a1);
            break;
        case QXDOM_PMAP:
            pmap_lookup(a1, a2);
            break;
        case QXDOM_HOSTNAME: {
            // Four bytes of address, then 256 for the name. The zero fill makes an unknown name an
            // empty string and keeps a terminator after the 255 bytes strncpy may fill.
            uint8_t r[QXDOM_REPLY] = {};
            std::memcpy(r, &a1, 4);
            if (hostent* h = cached_dns_gethostbyaddr(a1)) {
                std::strncpy(reinterpret_cast<char*>(r + 4), h->h_name ? h->h_name : "", 255);
                qxdom_free_hostent(h);
            }
            if (reply_fd >= 0) ::send(reply_fd, r, sizeof r, MSG_NOSIGNAL);
            break;
        }
        case QXDOM_RELOAD:
            qxdom_load(nullptr);
            break;
        default:
            break;
    }
}

// Errors end the loop with a code; nothing leaves by a jump.
void domain_server(int fd) {
    bool have;
    {
        std::lock_guard lock(ds().mutex);
        have = ds().have_domains;
    }
    if (!have) qxdom_load(nullptr);
    uint8_t req[QXDOM_REQUEST];
    // Ends when stop_server shuts down the other end; a request already in hand is finished first.
    while (read_full(fd, req, sizeof req)) {
        uint32_t w[3];
        std::memcpy(w, req, sizeof w);
        handle(w[0], w[1], w[2], fd);
    }
    ::close(fd);
    if (qx_verbose) qx_debug_log(0, 0, "domain_server: exited ... ");
}

void reply_ready(int sock, void*) {
    DomState& s = ds();
    uint8_t buf[QXDOM_REPLY];
    // Asks only for what this reply still lacks, so that bytes of the next one stay in the socket:
    // with 100 of 260 bytes in hand, at most 160 are read.
    ssize_t n = ::recv(sock, buf, sizeof buf - s.reply.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        if (!s.reply.empty())
            qx_error_log(0, 0, "qxd_hostname reply: read from (%d) returned %d", sock, static_cast<int>(s.reply.size()));
        // The worker's end is gone. Clearing the state lets the next request start a new worker.
        stop_server();
        return;
    }
    // A stream may hand a reply over in parts.
    s.reply.insert(s.reply.end(), buf, buf + n);
    if (s.reply.size() < QXDOM_REPLY) return;
    uint32_t addr;
    std::memcpy(&addr, s.reply.data(), 4);
    std::string name(reinterpret_cast<const char*>(s.reply.data() + 4), strnlen(reinterpret_cast<const char*>(s.reply.data() + 4), 256));
    s.reply.clear();
    for (auto it = s.pending.begin(); it != s.pending.end(); ++it)
        if (it->addr == addr) {
            // Copied and taken off the list before the call, because the callback may ask for
            // another name and so change the list.
            Pending p = *it;
            s.pending.erase(it);
            p.cb(p.user, name.c_str(), p.extra);
            break;
        }
}

}  // namespace

namespace {

// The settings of the "props" object; the caller holds the lock. They change
// only with the databases.
void params_locked(DomState& s) {
    if (s.params_generation == objfile_generation()) return;
    // Noted before the reading, so a missing object or value is not looked for again until the
    // databases change.
    s.params_generation = objfile_generation();
    if (QxSet* props = qxobj_db_class("props")) {
        int v = 0;
        if (qxobj_get_int(props, "pmap_connect_timeout", &v) == 1 && v > 0) {
            if (qx_verbose) qx_debug_log(0, 0, "dserv_get_params: setting pmap_connect_timeout to %d", v);
            s.pmap_timeout = v;
        } else if (qx_verbose) {
            qx_debug_log(0, 0, "dserv_get_params: no value for pmap_connect_timeout in objects.C");
        }
    } else if (qx_verbose) {
        qx_debug_log(0, 0, "dserv_get_params: propobj == NULL");
    }
}

}  // namespace

void dserv_get_params() {
    DomState& s = ds();
    std::lock_guard lock(s.mutex);
    params_locked(s);
}

// Returns 0 at once when the worker runs, so qxdom_request can call it before every send. The lock
// is held over the thread's start; the worker's first act is to take it, so it finds the fields
// set.
int make_dom_server() {
    DomState& s = ds();
    std::lock_guard lock(s.mutex);
    if (s.running) return 0;
    params_locked(s);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        qx_error_log(0, -1, "qxdom: Failed to create pipe");
        return -1;
    }
    ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    try {
        s.worker = std::thread(domain_server, pair[1]);
    } catch (...) {
        qx_error_log(0, 0, "CreateThread failed");
        ::close(pair[0]);
        ::close(pair[1]);
        return -1;
    }
    s.fd = pair[0];
    s.running = true;
    // Bytes of a reply cut off with the previous worker would otherwise be taken for the start of
    // the new one's first reply.
    s.reply.clear();
    T_event_do_set_read(nullptr, s.fd, reply_ready, nullptr);
    return 0;
}

void stop_server() {
    DomState& s = ds();
    std::thread t;
    {
        std::lock_guard lock(s.mutex);
        if (!s.running) return;
        // The loop must stop watching the descriptor before it is closed, since its number may be
        // reused.
        T_event_do_clear_read(nullptr, s.fd);
        if (qx_verbose) qx_debug_log(0, 0, "SkClose(%x)", s.fd);
        ::shutdown(s.fd, SHUT_RDWR);
        ::close(s.fd);
        s.fd = -1;
        s.running = false;
        t = std::move(s.worker);
    }
    // Joined after the lock is released: the worker takes the same mutex for its settings and
    // domains, so waiting with it held could deadlock.
    if (t.joinable()) t.join();
}

int qxdom_running() {
    std::lock_guard lock(ds().mutex);
    return ds().running ? 1 : 0;
}

void qxdom_set_service(int on) {
    std::lock_guard lock(ds().mutex);
    ds().service = on != 0;
}

int qxdom_request(uint32_t type, uint32_t a1, uint32_t a2) {
    DomState& s = ds();
    {
        std::lock_guard lock(s.mutex);
        if (!s.service) {
            if (type == QXDOM_CHECKDOM || type == QXDOM_PMAP || type == QXDOM_RELOAD) {
                // Inline on the caller's thread.
            }
        }
    }
    if (!s.service) {
        handle(type, a1, a2, -1);
        return 0;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (make_dom_server() != 0) break;
        uint32_t w[3] = {type, a1, a2};
        int fd;
        {
            std::lock_guard lock(s.mutex);
            fd = s.fd;
        }
        // Does not wait for room, so a worker that lags behind cannot hold up the caller.
        ssize_t n = ::send(fd, w, sizeof w, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == sizeof w) return 0;
        int e = errno;
        if (n >= 0 || e == EAGAIN || e == EWOULDBLOCK) {
            qx_error_log(0, 0, "qxdom: Too many requests queued");
            // The kernel holds the packet until it is told: let it go now
            // rather than never.
            if (type == QXDOM_PMAP) qx_do_checkpmap_CB(a1, a2, nullptr);
            return -1;
        }
        // These errors mean the other end has gone. The state is cleared and the second pass
        // starts a fresh worker and sends the request again; a second loss falls out of the loop.
        if (e == ENOTSOCK || e == ECONNABORTED || e == EPIPE || e == ECONNRESET || e == EBADF) {
            qx_error_log(0, 0, "qxdom:server_req:  lost server");
            stop_server();
            continue;
        }
        qx_error_log(0, -1, "qxdom: write to query server failed");
        if (type == QXDOM_PMAP) qx_do_checkpmap_CB(a1, a2, nullptr);
        return -1;
    }
    qx_error_log(0, 0, "qxdom: Failed to send data");
    if (type == QXDOM_PMAP) qx_do_checkpmap_CB(a1, a2, nullptr);
    return -1;
}

int qxdom_hostname(uint32_t addr, qxdom_name_cb cb, void* user, void* extra) {
    if (cb == nullptr) return -1;
    if (qxdom_request(QXDOM_HOSTNAME, addr, 0) != 0) return -1;
    // Added only after the request went out, so a failed one leaves no entry behind.
    ds().pending.push_back({addr, cb, user, extra});
    return 0;
}

void qx_checkpmap(uint32_t addr, uint32_t packet_id) {
    if (qx_verbose)
        qx_debug_log(0, 0, "qx_checkpmap: request to lookup pmaps for addr 0x%x packet_id 0x%x", ntohl(addr), packet_id);
    // The result can be ignored: when the request fails, qxdom_request releases the packet itself.
    qxdom_request(QXDOM_PMAP, addr, packet_id);
}

void qxdom_set_pmap_port(uint16_t port) {
    std::lock_guard lock(ds().mutex);
    ds().pmap_port = port;
}
void qxdom_set_pmap_timeout(int seconds) {
    std::lock_guard lock(ds().mutex);
    ds().pmap_timeout = seconds > 0 ? seconds : 10;
}
int qxdom_pmap_timeout() {
    std::lock_guard lock(ds().mutex);
    return ds().pmap_timeout;
}
void qxdom_set_pmap_reply_timeout(int ms) {
    std::lock_guard lock(ds().mutex);
    ds().pmap_reply_ms = ms > 0 ? ms : 60000;
}
void qxdom_set_connect(qxdom_connect_fn fn) {
    std::lock_guard lock(ds().mutex);
    ds().connect = fn;
}

// The log library's entries into the service.
void qxlog_domain_query(uint32_t addr) { qxdom_request(QXDOM_CHECKDOM, addr, 0); }

void qxlog_domain_reload() {
    // Sent through a running worker, the reload keeps its place behind the requests already
    // queued.
    if (qxdom_running()) qxdom_request(QXDOM_RELOAD, 0, 0);
    else qxdom_load(nullptr);
}

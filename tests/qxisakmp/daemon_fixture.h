// The IKE daemon on 127.0.0.1 with a free port, a scripted UDP peer, a
// scripted engine and the test clock of the loop, over the in-process
// driver.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxevent.h"
#include "platform/driver/qxdriver.h"
#include "qxisakmp/isakmp_assoc.h"
#include "qxisakmp/isakmp_io.h"
#include "qxisakmp/isakmp_request.h"
#include "qxisakmp/isakmp_sastore.h"
#include "qxisakmp/isakmpd.h"
#include "tests/lib/qxu/log_capture.h"

namespace daemon_test {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPeer = 0x7f000001;  // 127.0.0.1, host order

// An ISAKMP packet: cookies, exchange type, message id, total length (-1:
// the real one) and a body of filler bytes.
inline Bytes ike_packet(uint8_t exch, uint32_t msgid = 0, uint8_t icookie = 0xA1, uint8_t rcookie = 0,
                        size_t body = 8, int length = -1, uint8_t fill = 0) {
    // The header is 28 bytes, so the default body of 8 gives 36 bytes in all. With icookie 0xA1
    // the first eight bytes run from A1 to A8.
    Bytes p(28 + body, fill);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(icookie + i);
    // An rcookie of 0 leaves all eight bytes zero, as in the first packet of an exchange, when the
    // responder has not yet chosen its cookie.
    for (int i = 0; i < 8; ++i) p[8 + i] = rcookie ? static_cast<uint8_t>(rcookie + i) : 0;
    p[16] = 0;
    p[17] = 0x10;
    p[18] = exch;
    uint32_t m = htonl(msgid);
    std::memcpy(p.data() + 20, &m, 4);
    // Only the header field follows the length argument, never the size of the buffer, so a test
    // can announce 20 or 2000 bytes while 36 are sent.
    uint32_t len = htonl(length < 0 ? static_cast<uint32_t>(p.size()) : static_cast<uint32_t>(length));
    std::memcpy(p.data() + 24, &len, 4);
    return p;
}

// The context the scripted engine makes: an id and the SPIs it owns.
struct TestCxt : QxIkeNegCxt {
    uint32_t id = 0;
    // Empty when run_engine makes the context; the has_spi callback searches it, so a test must
    // fill it before any SPI counts as owned.
    std::vector<uint32_t> spis;
};

// One scripted engine answer.
struct Step {
    // A default step answers "continue" with no packet and leaves the run's other fields alone.
    int rc = QXIKE_CONTINUE;
    Bytes out;
    std::function<void(IkeEngineRun&)> tweak;
};

// What one engine run was given. The input is copied, since the run only lends a pointer to it;
// neg is borrowed and the record does not keep it alive.
struct EngineSeen {
    Negotiation* neg;
    Bytes in;
    int send_delete;
    int hosts_request;
    uint32_t methods[2];
};

// Everything runs in one thread: a test queues steps in script, sends a request or datagram, and
// turn() lets the daemon handle it, which calls run_engine. That records the call in runs and
// plays the next step; the test then looks at peer_got() and replies(). Time moves only when
// clock_ms is changed.
class DaemonTest : public ::testing::Test {
  public:
    void SetUp() override {
        // The engine callbacks are plain functions without a fixture argument, so they reach the
        // running test through this pointer.
        self() = this;
        qx_verbose = 1;
        drv = qxdrv_load(QX_KERNEL_DEVICE);
        ASSERT_TRUE(drv);
        drv->reset();
        sastore_forget_refs();
        ASSERT_EQ(qx_kernel_open(), 0);
        // In milliseconds, that is 1.9e9 seconds. The loop reads the member through a pointer, so
        // a change to clock_ms takes effect at the next reading.
        clock_ms = 1.9e12;
        T_event_set_clock(T_event_default_env(), [](void* p) { return *static_cast<double*>(p); }, &clock_ms);
        // The scripted peer.
        peer_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(peer_fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at 0, so the system picks one; getsockname then reads it back for the
        // daemon's peer port.
        ASSERT_EQ(bind(peer_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(peer_fd, reinterpret_cast<sockaddr*>(&a), &len);
        peer_port = ntohs(a.sin_port);
        qxisakmpd_set_peer_port(peer_port);
        qxisakmpd_set_bind_address(htonl(INADDR_LOOPBACK));
        qxisakmpd_set_port(free_port());
        IkeEngine e;
        e.run = run_engine;
        e.destroy = [](QxIkeNegCxt* c) { delete static_cast<TestCxt*>(c); };
        e.has_spi = [](const QxIkeNegCxt* c, uint32_t spi, int) {
            for (uint32_t s : static_cast<const TestCxt*>(c)->spis)
                if (s == spi) return 1;
            return 0;
        };
        e.state_id = [](const QxIkeNegCxt* c) { return static_cast<const TestCxt*>(c)->id; };
        e.timeout = [](QxIkeNegCxt*) { return self()->timeout_answer; };
        // Whatever context is passed, the SAs are the fixture's sa_in and sa_out; the AH records
        // are not written.
        e.sa_from_cxt = [](QxIkeNegCxt*, EspSa* ei, AhSa*, EspSa* eo, AhSa*, int, uint32_t) {
            *ei = self()->sa_in;
            *eo = self()->sa_out;
            return 0;
        };
        qxisakmpd_set_engine(e);
        qxike_set_client_receiver(nullptr);
        qxike_client_received_clear();
    }

    void TearDown() override {
        // Shutdown comes while the scripted engine is still installed, so that a context released
        // there is deleted as the TestCxt it is.
        qxisakmpd_shutdown();
        qxisakmpd_set_engine(IkeEngine{});
        T_event_run_timers(T_event_default_env());
        // The clock points into this fixture and must be detached before the object goes away.
        T_event_set_clock(T_event_default_env(), nullptr, nullptr);
        qxike_client_received_clear();
        // TearDown also runs after a failed assertion in SetUp, when the socket may not exist.
        if (peer_fd >= 0) close(peer_fd);
        qxisakmpd_set_port(500);
        qxisakmpd_set_peer_port(500);
        qxisakmpd_set_bind_address(htonl(INADDR_ANY));
        self() = nullptr;
    }

    static DaemonTest*& self() {
        static DaemonTest* t = nullptr;
        return t;
    }

    static uint16_t free_port() {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        // Closing gives the port up again, so that the daemon can bind it itself.
        close(s);
        return ntohs(a.sin_port);
    }

    static int run_engine(IkeEngineRun* r) {
        DaemonTest* t = self();
        // Only the first run of a negotiation makes a context; later runs find it in neg->cxt. Ids
        // count from 1 in each test.
        if (!r->neg->cxt) {
            auto* c = new TestCxt;
            c->id = ++t->next_cxt_id;
            c->p1 = std::make_unique<IkePhaseContext>();
            r->neg->cxt = c;
        }
        EngineSeen s{r->neg, r->in ? Bytes(r->in, r->in + r->in_len) : Bytes{}, r->send_delete, r->hosts_request,
                     {r->methods[0], r->methods[1]}};
        t->runs.push_back(s);
        // The call is already in runs at this point, so a run beyond the script fails but is still
        // counted. Queue one step for each expected run.
        if (t->script.empty()) return QXIKE_ERROR;
        Step step = t->script.front();
        // The step is copied and removed before its tweak runs, so a tweak may queue further
        // steps.
        t->script.pop_front();
        if (!step.out.empty()) {
            std::memcpy(r->out, step.out.data(), step.out.size());
            r->out_len = step.out.size();
        }
        // The tweak comes last and can therefore change the output and its length, or fill the
        // context.
        if (step.tweak) step.tweak(*r);
        return step.rc;
    }

    int start() { return qxisakmpd_init(1, nullptr); }

    // One loop turn: due timers, then any datagram waiting at the daemon.
    void turn(int wait_ms = 0) {
        T_event_run_timers(T_event_default_env());
        int s = qxisakmpd_socket();
        if (s < 0) return;
        pollfd p{s, POLLIN, 0};
        while (poll(&p, 1, wait_ms) == 1) {
            qxisakmpd_recv_from_peer(s, nullptr);
            T_event_run_timers(T_event_default_env());
            // Only the first poll waits; after that the loop just drains what is already queued.
            wait_ms = 0;
        }
    }

    // The loop clock moved on by ms, in steps of step ms, one turn each.
    void advance(double ms, double step = 100) {
        // Whole steps only: advance(250) takes three steps of 100 and moves the clock by 300 ms.
        for (double done = 0; done < ms; done += step) {
            clock_ms += step;
            turn();
        }
    }

    // Datagrams the daemon sent to the scripted peer so far.
    std::vector<Bytes> peer_got(int wait_ms = 0) {
        std::vector<Bytes> out;
        pollfd p{peer_fd, POLLIN, 0};
        while (poll(&p, 1, wait_ms) == 1) {
            // Larger than any UDP payload, so no datagram is cut short.
            Bytes b(65536);
            ssize_t n = recv(peer_fd, b.data(), b.size(), 0);
            if (n < 0) break;
            b.resize(static_cast<size_t>(n));
            out.push_back(b);
            wait_ms = 0;
        }
        return out;
    }

    // A datagram from the scripted peer to the daemon, read on this turn.
    void peer_send(const Bytes& b) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(qxisakmpd_bound_port());
        ASSERT_EQ(sendto(peer_fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
                  static_cast<ssize_t>(b.size()));
        // Waits up to a second of real time for the datagram to arrive; the test clock stands
        // still meanwhile.
        turn(1000);
    }

    // A request block with the five identity words, the retry flag and a
    // text.
    static Bytes block(uint32_t my_first, uint32_t my_last, uint32_t peer_first, uint32_t peer_last, uint32_t retry = 0,
                       const char* text = nullptr) {
        Bytes b(ISAKMPD_BLOCK_LEN, 0);
        uint32_t ids[5] = {1, my_first, my_last, peer_first, peer_last};
        std::memcpy(b.data() + RQB_IDS, ids, sizeof ids);
        std::memcpy(b.data() + RQB_RETRY, &retry, 4);
        // Copying one byte less than the field keeps the zero at its end, so a long text is cut
        // but still terminated.
        if (text) std::strncpy(reinterpret_cast<char*>(b.data() + RQB_TEXT), text, RQB_TEXT_LEN - 1);
        return b;
    }
    static Bytes hosts_block() { return block(0x0a000001, 0x0a000001, 0x0a010001, 0x0a010001); }
    static Bytes nets_block() { return block(0x0a000000, 0x0a0000ff, 0x0a010000, 0x0a01ffff); }

    // The daemon started and a phase 1 begun here: a methods request whose
    // first packet reached the peer.
    void first_packet_sent() {
        ASSERT_EQ(start(), 0);
        // Queued before the request, because request_methods already takes a turn and an empty
        // script would answer with an error.
        script.push_back({QXIKE_CONTINUE, ike_packet(2, 0, 0xA1), {}});
        request_methods(nets_block());
        ASSERT_EQ(peer_got(1000).size(), 1u);
    }
    // A methods request (type 1 or 8) through the pipe; delivered on the
    // next turn.
    void request_methods(const Bytes& b, uint32_t m0 = 0x2, uint32_t m1 = 0x10, int type = ISAKMPD_REQ_METHODS) {
        uint32_t m[2] = {m0, m1};
        ASSERT_EQ(qxike_send_request(type, kPeer, reinterpret_cast<uint8_t*>(m), nullptr, 3, b.data()), 0);
        turn();
    }
    void request_spi(uint32_t spi, uint32_t owner, const Bytes& b, uint8_t protocol = 3,
                     int type = ISAKMPD_REQ_SPI) {
        // The SPI and its owner travel as a pair in the second pointer, with the methods pointer
        // null; request_methods does the reverse.
        uint32_t id2[2] = {spi, owner};
        ASSERT_EQ(qxike_send_request(type, kPeer, nullptr, reinterpret_cast<uint8_t*>(id2), protocol, b.data()), 0);
        turn();
    }

    // An association already stored for the peer.
    Association* store(const Bytes& b, uint32_t m0, uint32_t m1, uint32_t in_spi, time_t hard_in = 3600,
                       time_t soft_in = 3000) {
        // An in_spi of 0x100 gives an outbound SPI of 0x101. With the default times the soft
        // expiry falls 600 seconds before the hard one.
        auto a = std::make_unique<Association>();
        a->peer = kPeer;
        a->methods[0] = m0;
        a->methods[1] = m1;
        std::memcpy(a->ids, b.data() + RQB_IDS, sizeof a->ids);
        a->esp_in.spi = in_spi;
        a->esp_out.spi = in_spi + 1;
        a->hard_expiry = qxisakmpd_now() + hard_in;
        a->soft_expiry = qxisakmpd_now() + soft_in;
        a->counter = take_counter();
        // Derived from the counter to differ between stored associations: counter 5 gives 0x1005.
        a->msgid = static_cast<uint32_t>(a->counter) + 0x1000;
        // The table takes ownership on the next line, so the caller gets a borrowed pointer.
        Association* raw = a.get();
        EXPECT_EQ(AssHTabs_Store(std::move(a)), 0);
        return raw;
    }

    // A value of the daemon's insertion counter, as a negotiation takes one.
    static uint64_t take_counter() {
        // A throwaway negotiation is added to a scratch list just to be given a counter, so stored
        // associations and real negotiations draw from the same sequence.
        Negotiations scratch;
        Negotiation n;
        n.ass->peer = kPeer;
        AddNegotiation(&scratch, &n);
        return n.ass->counter;
    }

    std::vector<QxikeReceived> replies() {
        std::vector<QxikeReceived> out;
        for (size_t i = 0; i < qxike_client_received_count(); ++i) {
            QxikeReceived r;
            qxike_client_received(i, &r);
            out.push_back(r);
        }
        return out;
    }
    std::vector<int> reply_types() {
        std::vector<int> t;
        for (auto& r : replies()) t.push_back(r.hdr.type);
        return t;
    }

    std::shared_ptr<QxDriver> drv;
    LogCapture log;
    double clock_ms = 0;
    int peer_fd = -1;
    uint16_t peer_port = 0;
    std::deque<Step> script;
    std::vector<EngineSeen> runs;
    uint32_t next_cxt_id = 0;
    int timeout_answer = 1;
    EspSa sa_in{};
    EspSa sa_out{};
};

}  // namespace daemon_test

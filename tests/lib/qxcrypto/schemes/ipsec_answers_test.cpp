// Connections keyed by the IKE daemon: the request a held connection sends,
// and what the daemon's answers leave in the kernel: SA rows with their
// time-outs, SPI rows, "userc_session" and "connections", and exactly one
// verdict on the held packet. A fake daemon records the requests and hands
// chosen answers to the receivers on the next loop turn.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/qxcrypto/schemes/qxcrypt_invoke.h"
#include "lib/qxcrypto/schemes/qxipsec.h"
#include "lib/qxcrypto/schemes/qxipsec_spi.h"
#include "lib/qxcrypto/schemes/qxisakmp_recv.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxhold.h"
#include "lib/qxsys/qxkbuf.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxfile.h"
#include "qxisakmp/isakmpd.h"
#include "tests/lib/qxcrypto/schemes/schemes_fixture.h"

namespace {

// Runs the daemon-keyed path from held packet to verdict. request() holds a packet and calls
// qxipsec_invoke, fake_daemon() captures the request block, and the tests build an answer around
// that block so that the receiver can find the packet again. Answers go to
// qxisakmp_client_receive, either through deliver() and a timer or directly where the return code
// matters. The recorders are globals that SetUp() empties, and loop time moves forward when run()
// advances g_clock_ms. After each test TearDown() compares live kernel buffers with table rows, so
// a leak on any tested path fails there.
constexpr uint32_t kGw = 0x0a020001, kMe = 0x0a010005, kPeerHost = 0x0a020505;
// Method words as header() copies them into id2. The same values are expected back as the second
// word of the SA table keys and in the methods fields of the key records.
constexpr uint32_t kEspWord = 0x01020303, kAhWord = 0x00000302;

struct Sent {
    int type;
    uint32_t peer;
    uint8_t kind;
    uint8_t id1[8], id2[8];
    std::vector<uint8_t> block;
};
// request() empties this before it invokes, so g_sent[0] is the newest request even when a test
// asks several times.
std::vector<Sent> g_sent;
// What the next sends return. The request is recorded before this is returned, so a failed send
// still shows up in g_sent.
int g_send_rc = 0;

// The block pointer must cover qxrqb::length bytes, which are copied so that they outlive the
// call. A null identifier is recorded as eight zero bytes, so a test cannot tell null from zeros.
int fake_daemon(int type, uint32_t peer, const uint8_t* id1, const uint8_t* id2, uint8_t kind, const uint8_t* block) {
    Sent s{type, peer, kind, {}, {}, std::vector<uint8_t>(block, block + qxrqb::length)};
    if (id1) std::memcpy(s.id1, id1, 8);
    if (id2) std::memcpy(s.id2, id2, 8);
    g_sent.push_back(s);
    return g_send_rc;
}

uint32_t word(const uint8_t* p, size_t off) { return qxipsec_word(p, off); }
uint32_t word(const std::vector<uint8_t>& b, size_t off) { return qxipsec_word(b.data(), off); }
void put(std::vector<uint8_t>& b, size_t off, uint32_t w) { qxipsec_put_word(b.data(), off, w); }

// SA records as the daemon makes them: flags, SPI, ranges, address word and
// absolute expiry.
struct Sa {
    // Zero stands for no SA. The record is still written at its full length, so the layout of an
    // answer stays the same whichever SAs it carries.
    uint32_t spi = 0;
    uint32_t flags = 0;
    // Negative values give an SA that has already expired, as in the case with -30.
    int expires_in = 3600;  // seconds from now
};
// One record layout: length, kind byte and the offsets of the address
// word, the ranges and the expiry.
struct SaLayout {
    size_t length;
    uint8_t kind;
    size_t addr, ranges, expiry;
};
// The address word sits after the ranges in an ESP record (ranges 24 to 39, address 40) but before
// them in an AH record (address 24, ranges 28 to 43). One set of offsets would therefore corrupt
// the other kind.
constexpr SaLayout kEspLayout{QXIPSEC_ESP_SA_LEN, 2, 40, 24, 492}, kAhLayout{QXIPSEC_AH_SA_LEN, 1, 24, 28, 76};

std::vector<uint8_t> sa_record(const SaLayout& l, const Sa& s, uint32_t my_first, uint32_t my_last,
                               uint32_t peer_first, uint32_t peer_last) {
    // Starts from zeros, so whatever is not set below reads as 0, including the algorithm and key
    // bytes.
    std::vector<uint8_t> r(l.length, 0);
    r[0] = l.kind;
    put(r, 4, s.flags);
    put(r, 12, s.spi);
    put(r, l.addr, kGw);
    const uint32_t ranges[4] = {my_first, my_last, peer_first, peer_last};
    for (size_t i = 0; i < 4; ++i) put(r, l.ranges + 4 * i, ranges[i]);
    put(r, l.expiry, static_cast<uint32_t>(qx_time() + s.expires_in));
    return r;
}
std::vector<uint8_t> esp_sa(const Sa& s, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return sa_record(kEspLayout, s, a, b, c, d);
}
std::vector<uint8_t> ah_sa(const Sa& s, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return sa_record(kAhLayout, s, a, b, c, d);
}

// Keeps header and body together so that one heap object can carry a whole answer through a timer.
struct Message {
    IsakmpdMessage hdr{};
    std::vector<uint8_t> body;
};

// The two words land in id2 in host byte order, four bytes each. SA answers put method words
// there, while the deletion notices in these tests pass an SPI as the first word.
IsakmpdMessage header(int type, uint32_t esp_word, uint32_t ah_word) {
    IsakmpdMessage h{};
    h.type = static_cast<uint8_t>(type);
    h.peer = kGw;
    std::memcpy(h.id2, &esp_word, 4);
    std::memcpy(h.id2 + 4, &ah_word, 4);
    return h;
}

void append(std::vector<uint8_t>& b, const std::vector<uint8_t>& part) { b.insert(b.end(), part.begin(), part.end()); }

// A full answer: four SA records, the echoed block, the text.
Message full_answer(int type, const std::vector<uint8_t>& block, const Sa& in_esp, const Sa& out_esp, const Sa& in_ah,
                    const Sa& out_ah, AddrRange mine, AddrRange theirs, const char* text = "") {
    // A method word is sent when at least one SA of its kind has an SPI. With AH SAs alone, id2
    // holds 0 and then 0x00000302; with four zero SPIs the whole descriptor is zero.
    Message m{header(type, in_esp.spi || out_esp.spi ? kEspWord : 0, in_ah.spi || out_ah.spi ? kAhWord : 0), {}};
    append(m.body, esp_sa(in_esp, mine.first, mine.last, theirs.first, theirs.last));
    append(m.body, esp_sa(out_esp, mine.first, mine.last, theirs.first, theirs.last));
    append(m.body, ah_sa(in_ah, mine.first, mine.last, theirs.first, theirs.last));
    append(m.body, ah_sa(out_ah, mine.first, mine.last, theirs.first, theirs.last));
    append(m.body, block);
    // The terminating NUL goes along, so an empty text still adds one byte to the body.
    m.body.insert(m.body.end(), text, text + std::strlen(text) + 1);
    return m;
}

// Delivery on the next loop turn, as the daemon's pipe does it.
void deliver_now(void* opaque) {
    Message* m = static_cast<Message*>(opaque);
    // The receiver gets pointers into the message, which is deleted right after the call. They are
    // valid during the call and no longer.
    qxisakmp_client_receive(&m->hdr, m->body.data(), m->body.size());
    delete m;
}
// The heap copy lets the caller's message go out of scope before the timer fires; deliver_now()
// owns and frees it. A delay of 0 still needs a run() call, so a test can check that nothing has
// happened yet.
void deliver(const Message& m) { T_event_timeout(0, deliver_now, new Message(m)); }

// Loop time in milliseconds. Tests step it by hand, which lets them check the last millisecond
// before a delay ends without sleeping.
double g_clock_ms = 0;
double test_clock(void*) { return g_clock_ms; }

struct Reported {
    int kind;  // 0 error, 1 success
    int type;
    std::string text;
};
std::vector<Reported> g_reports;
std::vector<uint32_t> g_pings;
std::vector<std::string> g_logs;

class IpsecAnswers : public SchemesTest {
  protected:
    void SetUp() override {
        SchemesTest::SetUp();
        if (getenv("QX_TEST_VERBOSE")) qx_verbose = 1;
        g_sent.clear();
        g_send_rc = 0;
        g_reports.clear();
        g_pings.clear();
        g_logs.clear();
        qxipsec_set_daemon_sender(fake_daemon);
        // The clock is set before it is installed, so the loop does not see the value a previous
        // test left behind.
        g_clock_ms = 1000;
        T_event_set_clock(T_event_default_env(), test_clock, nullptr);
        // These callbacks capture nothing and write to the global recorders, from which the tests
        // read what the engine was told.
        QxIsakmpEngineCalls calls;
        calls.success = [](const IsakmpdMessage*, const uint8_t*, int type, const char* text) {
            g_reports.push_back({1, type, text ? text : ""});
            return 0;
        };
        calls.ping = [](uint32_t peer, int scheme) {
            EXPECT_EQ(scheme, 3);
            g_pings.push_back(peer);
            return 0;
        };
        calls.log = [](const uint8_t*, const char* text) { g_logs.push_back(text); };
        qxisakmp_set_engine_calls(calls);
    }
    void TearDown() override {
        // Lets pending timers fire first. An answer whose outbound part is still waiting could
        // hold buffers that no row names yet, and the count below would then fail.
        run(10000);
        // Every live kernel buffer is one that a row names.
        size_t named = 0;
        for (const char* t : {"inbound_SPI", "outbound_SPI", "ISAKMP_ESP_table", "ISAKMP_AH_table", "userc_session",
                              "connections"})
            named += drv->table_rows(t).size();
        // Holds because each row of the six tables owns one buffer of its own. A surplus means a
        // leak; a shortage means a row whose buffer was freed or is shared with another row.
        EXPECT_EQ(drv->kbuf_live(), named);
        EXPECT_TRUE(drv->faults().empty()) << "a packet got a second verdict";
        drv->reset();
        T_event_set_clock(T_event_default_env(), nullptr, nullptr);
        qxisakmp_set_engine_calls({});
        qxipsec_set_daemon_sender(nullptr);
        SchemesTest::TearDown();
    }
    // Runs the loop's timers after ms more milliseconds.
    static void run(double ms) {
        // Time moves before the timers run, so a timer due exactly at the new time is included.
        // run(0) fires what is already due, such as a delivered answer.
        g_clock_ms += ms;
        T_event_run_timers(T_event_default_env());
    }
    // A held connection of 10.1.0.5 to the peer host, asked for through
    // qxipsec_invoke; the block it sent.
    std::vector<uint8_t> request(bool outgoing, AddrRange theirs, uint32_t* id, uint32_t proto = 6) {
        *id = outgoing ? drv->hold_packet({kMe, 1025, kPeerHost, 80, proto})
                       : drv->hold_packet({kPeerHost, 1025, kMe, 80, proto});
        QxCryptRequest* req = qxcrypt_request_new();
        // Must describe the same packet as the one held above, with source and destination swapped
        // for an arriving one.
        req->conn = outgoing ? qxconn_make(0, 0, kMe, 1025, kPeerHost, 80, proto)
                             : qxconn_make(0, 0, kPeerHost, 1025, kMe, 80, proto);
        // Rule, interface and ranges have no effect on the packet here; they are values that must
        // come back in the request block.
        req->rule_num = 2;
        req->ifid = 1;
        req->range_used = 1;
        req->my_range = {kMe, kMe};
        req->peer_range = theirs;
        g_sent.clear();
        // The outer addresses go in network byte order, while the recorded peer and the block
        // words are compared in host order. g_send_rc must be 0 here, because a failed send would
        // make the call return -1.
        EXPECT_EQ(qxipsec_invoke(req, *id, outgoing ? 1 : 0, 0, 0, htonl(kGw), htonl(kMe), 0, 0, 0, 0, 3), 0);
        EXPECT_EQ(g_sent.size(), 1u);
        // A function that returns a value cannot use ASSERT, so after a failed check a zero block
        // of the right size avoids indexing an empty vector.
        return g_sent.empty() ? std::vector<uint8_t>(qxrqb::length) : g_sent[0].block;
    }
};

// An empty want still demands that the row exists, but without an expiry. ASSERT leaves this
// helper and not the calling test, so callers that go on to use the row must check it again.
void expect_timeout(const std::optional<QxDrvEntry>& row, std::optional<int> want) {
    ASSERT_TRUE(row);
    ASSERT_EQ(row->expires.has_value(), want.has_value());
    if (want) {
        // One second of slack covers a tick of the clock between building the SA and reading the
        // row.
        EXPECT_NEAR(static_cast<double>(*row->expires), static_cast<double>(*want), 1.0);
    }
}

TEST_F(IpsecAnswers, MethodsRequestCarriesTheConnection) {
    uint32_t id = 0;
    const auto b = request(true, {0x0a020000, 0x0a02ffff}, &id, 17);
    const Sent& s = g_sent[0];
    EXPECT_EQ(s.type, 1);
    EXPECT_EQ(s.peer, kGw);
    EXPECT_EQ(s.kind, 2);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(s.id1[i] | s.id2[i], 0) << "identifiers are zero";
    QxConnId c;
    // The block begins with the connection in network byte order, hence ntohl and ntohs; the later
    // words are read through word() and compared as they are.
    std::memcpy(&c, b.data(), sizeof c);
    EXPECT_EQ(ntohl(c.src), kMe);
    EXPECT_EQ(ntohs(c.dport), 80);
    EXPECT_EQ(word(b, qxrqb::rule), 2u);
    EXPECT_EQ(word(b, qxrqb::ifid), 1u);
    EXPECT_EQ(word(b, qxrqb::packet_id), id);
    EXPECT_EQ(b[qxrqb::direction], 1);
    EXPECT_EQ(word(b, qxrqb::peer), kGw);
    EXPECT_EQ(word(b, qxrqb::range_used), 1u);
    EXPECT_EQ(word(b, qxrqb::peer_range), 0x0a020000u);
    EXPECT_EQ(word(b, qxrqb::peer_range + 4), 0x0a02ffffu);
    EXPECT_EQ(word(b, qxrqb::outer_dst), kMe);
    EXPECT_EQ(word(b, qxrqb::delay), 1u);
    EXPECT_EQ(drv->packet_state(id), QxDrvPacket::held) << "the answer decides";
    // No answer will come for this packet, so the test ends it itself.
    qxdelhold(id);

    // Without a peer an arriving tunnel has nobody to ask; a failed send ends
    // the packet too.
    struct Case {
        const char* what;
        int direction;
        uint32_t gw;
        int send_rc;
        bool sent;
    };
    const Case cases[] = {
        {"incoming without outer source", 0, 0, 0, false},
        {"daemon not reached", 1, kGw, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_sent.clear();
        // Set for each case, because the last one leaves -1 behind; SetUp() clears it for the next
        // test.
        g_send_rc = c.send_rc;
        const uint32_t held = drv->hold_packet({kMe, 2000, kPeerHost, 80, 6});
        QxCryptRequest* req = qxcrypt_request_new();
        req->conn = qxconn_make(0, 0, kMe, 2000, kPeerHost, 80, 6);
        EXPECT_EQ(qxipsec_invoke(req, held, c.direction, 0, 0, htonl(c.gw), 0, 0, 0, 0, 0, 3), -1);
        // Tells the two failures apart: a missing peer is found before anything is sent, while an
        // unreachable daemon is noticed after the attempt. Both return -1 and discard the packet.
        EXPECT_EQ(g_sent.size(), c.sent ? 1u : 0u);
        EXPECT_EQ(drv->packet_state(held), QxDrvPacket::discarded);
    }
}

// Asks for SAs between two hosts with no packet waiting, so the daemon itself is the peer host and
// the packet id in the block is 0.
TEST_F(IpsecAnswers, HostsRequest) {
    EXPECT_EQ(qxuserc_request_sa_for_hosts(kMe, kPeerHost), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    const Sent& s = g_sent[0];
    EXPECT_EQ(s.type, 8);
    EXPECT_EQ(s.kind, 2);
    EXPECT_EQ(s.peer, kPeerHost);
    EXPECT_EQ(s.block[qxrqb::direction], 1);
    EXPECT_EQ(word(s.block, qxrqb::range_used), 0u);
    // Each range is a single address, first equal to last. They are filled in although range_used
    // is 0.
    for (size_t off : {qxrqb::my_range, qxrqb::my_range + 4}) EXPECT_EQ(word(s.block, off), kMe);
    for (size_t off : {qxrqb::peer_range, qxrqb::peer_range + 4}) EXPECT_EQ(word(s.block, off), kPeerHost);
    EXPECT_EQ(word(s.block, qxrqb::packet_id) | word(s.block, qxrqb::conn + 8), 0u);
}

// Each case sends one request, answers it, then follows the key record through every table that
// should name it. The cases vary direction, peer range, SA kinds and expiry.
TEST_F(IpsecAnswers, SaAnswersKeyTheConnection) {
    const AddrRange one{kPeerHost, kPeerHost}, wide{0x0a020000, 0x0a02ffff}, mine{kMe, kMe};
    struct Case {
        const char* what;
        int type;
        bool outgoing;
        AddrRange theirs;
        Sa in_esp, out_esp, in_ah, out_ah;
        // True for the outgoing cases: their new outbound SAs are held back before use. The
        // incoming cases release the packet as soon as the answer is received.
        bool delayed;                 // released only 300 ms later
        // A row outlives its SA by 10 seconds: 100 gives 110, 50 gives 60 and 70 gives 80. An SA
        // that expired 30 seconds ago counts as having 0 left and gets 10, not -20.
        std::optional<int> esp_timeout, ah_timeout;  // of the SA rows (none: no row or no time-out)
        bool esp_row, ah_row;
        // In these cases 3 goes with an outgoing connection and 4 with an incoming one.
        uint32_t conn_flags;
        // The single-host cases expect three key words and the wide-range cases two; the first two
        // are this host and the gateway.
        size_t session_key_words;
        uint8_t key_scheme;
    };
    const Case cases[] = {
        {"outgoing, new ESP SAs", 129, true, one, {0x1001, 0x4, 100}, {0x2001, 0x4, 100}, {}, {}, true, 110,
         std::nullopt, true, false, 3, 3, 3},
        {"incoming, wide peer range", 129, false, wide, {0x1002, 0x44, 100}, {0x2002, 0x44, 100}, {}, {}, false, 110,
         std::nullopt, true, false, 4, 2, 3},
        {"ESP and AH", 129, true, one, {0x1003, 0x4, 50}, {0x2003, 0x4, 50}, {0x3003, 0x4, 70}, {0x4003, 0x4, 70},
         true, 60, 80, true, true, 3, 3, 3},
        {"AH only: ranges from the AH SA", 129, true, wide, {}, {}, {0x3004, 0x24, 70}, {0x4004, 0x24, 70}, true,
         std::nullopt, 80, false, true, 3, 2, 3},
        {"expired SA: 10 s", 129, false, one, {0x1005, 0, -30}, {0x2005, 0, -30}, {}, {}, false, 10, std::nullopt,
         true, false, 4, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears rows and buffers from the previous case, since the checks below count rows and
        // several cases share the same keys.
        drv->reset();
        g_reports.clear();
        g_pings.clear();
        uint32_t id = 0;
        const auto block = request(c.outgoing, c.theirs, &id);
        deliver(full_answer(c.type, block, c.in_esp, c.out_esp, c.in_ah, c.out_ah, mine, c.theirs, "policy text"));
        EXPECT_TRUE(drv->table_rows("connections").empty()) << "nothing before the next loop turn";
        run(0);
        // The success report comes with the answer itself, before any delay. ASSERT is needed
        // because the next lines index the first report.
        ASSERT_EQ(g_reports.size(), 1u) << log.text();
        EXPECT_EQ(g_reports[0].type, 129);
        EXPECT_EQ(g_reports[0].text, "policy text");
        EXPECT_EQ(g_pings, std::vector<uint32_t>{kGw});
        if (c.delayed) {
            EXPECT_EQ(drv->packet_state(id), QxDrvPacket::held);
            EXPECT_TRUE(drv->table_rows("ISAKMP_ESP_table").empty() && drv->table_rows("ISAKMP_AH_table").empty());
            // Stops one millisecond short of the delay and then adds the last one, so a release
            // that is too early fails as surely as one that is too late.
            run(QXISAKMP_OUTBOUND_DELAY_MS - 1);
            EXPECT_EQ(drv->packet_state(id), QxDrvPacket::held);
            run(1);
        }
        EXPECT_EQ(drv->packet_state(id), QxDrvPacket::passed) << log.text();

        // Key order is gateway, method word, own range, peer range. A wide answer is therefore
        // filed under its full range and not under the address of the one host that was asked for.
        const uint32_t esp_key[6] = {kGw, kEspWord, mine.first, mine.last, c.theirs.first, c.theirs.last};
        const uint32_t ah_key[6] = {kGw, kAhWord, mine.first, mine.last, c.theirs.first, c.theirs.last};
        EXPECT_EQ(drv->table_rows("ISAKMP_ESP_table").size(), c.esp_row ? 1u : 0u);
        EXPECT_EQ(drv->table_rows("ISAKMP_AH_table").size(), c.ah_row ? 1u : 0u);
        if (c.esp_row) {
            auto row = drv->table_get("ISAKMP_ESP_table", esp_key);
            expect_timeout(row, c.esp_timeout);
            ASSERT_TRUE(row);
            // A row's first value word is a handle to a kernel buffer, not the data, so the record
            // has to be fetched through it.
            auto sa = drv->kbuf_bytes(row->value[0]);
            ASSERT_TRUE(sa);
            // The answer carries an inbound and an outbound ESP record with different SPIs; this
            // shows which of them the row kept.
            EXPECT_EQ(word(sa->data(), 12), c.out_esp.spi) << "the outbound SA";
        }
        if (c.ah_row) expect_timeout(drv->table_get("ISAKMP_AH_table", ah_key), c.ah_timeout);

        // SPI rows name the key record.
        const uint32_t out_spi = c.out_esp.spi ? c.out_esp.spi : c.out_ah.spi;
        const uint32_t out_key[2] = {kGw, out_spi};
        auto orow = drv->table_get("outbound_SPI", out_key);
        ASSERT_TRUE(orow);
        auto rec = drv->kbuf_bytes(orow->value[0]);
        // The size is checked before the bytes are copied into the struct, so a short record
        // cannot be read past its end.
        ASSERT_TRUE(rec && rec->size() == sizeof(QxIpsecKey));
        QxIpsecKey k;
        std::memcpy(&k, rec->data(), sizeof k);
        EXPECT_EQ(k.scheme, c.key_scheme);
        EXPECT_EQ(k.peer, kGw);
        // A kind without an SA must leave its method word at 0 in the key record.
        EXPECT_EQ(k.esp_methods, c.out_esp.spi ? kEspWord : 0u);
        EXPECT_EQ(k.ah_methods, c.out_ah.spi ? kAhWord : 0u);
        EXPECT_EQ(k.peer_first, c.theirs.first);
        EXPECT_EQ(k.peer_last, c.theirs.last);
        EXPECT_FALSE(drv->table_rows("inbound_SPI").empty());

        auto sessions = drv->table_rows("userc_session");
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].key.size(), c.session_key_words);
        EXPECT_EQ(sessions[0].key[0], kMe);
        EXPECT_EQ(sessions[0].key[1], kGw);
        auto session_key = drv->kbuf_bytes(sessions[0].value[0]);
        ASSERT_TRUE(session_key);
        // Equal content in separate buffers: the session, SPI and connection rows each hold their
        // own copy, which the buffer count in TearDown() relies on.
        EXPECT_EQ(*session_key, *rec);

        auto conns = drv->table_rows("connections");
        ASSERT_EQ(conns.size(), 1u);
        EXPECT_EQ(conns[0].value.size(), 3u);
        EXPECT_EQ(conns[0].value[1], c.conn_flags);
        EXPECT_EQ(conns[0].value[2], 0u);
        EXPECT_FALSE(conns[0].expires.has_value()) << "no idle time-out";
        // The connection is keyed from its initiator's side, so an arriving one begins with the
        // peer host.
        EXPECT_EQ(conns[0].key[0], c.outgoing ? kMe : kPeerHost);
        EXPECT_EQ(*drv->kbuf_bytes(conns[0].value[0]), *rec);
    }
}

// Manual SAs come in one ESP and one AH record: installed every time, with no
// time-out, even when their SPIs are known.
TEST_F(IpsecAnswers, ManualAnswerOfExactly1636Bytes) {
    const AddrRange mine{kMe, kMe}, theirs{kPeerHost, kPeerHost};
    // There is no reset between rounds, so the second answer meets the SPIs that the first one
    // installed.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round ? "known SPIs" : "new SPIs");
        uint32_t id = 0;
        const auto block = request(true, theirs, &id);
        Message m{header(141, kEspWord, kAhWord), {}};
        append(m.body, esp_sa({0x5001, 0x1, 0}, mine.first, mine.last, theirs.first, theirs.last));
        append(m.body, ah_sa({0x6001, 0x1, 0}, mine.first, mine.last, theirs.first, theirs.last));
        append(m.body, block);
        // One ESP record, one AH record and the block, with no text and no closing NUL, unlike the
        // body full_answer() builds.
        ASSERT_EQ(m.body.size(), 1636u);
        // The first round's connection has ended.
        for (const auto& r : drv->table_rows("connections")) {
            // The row holds the handle, so the buffer is freed before the row is deleted. Deleting
            // the row alone would lose the handle and leave a live buffer that no row names.
            qx_kbuf_free(r.value[0], __FILE__, __LINE__);
            qx_dtab_del("connections", r.key.data(), static_cast<int>(r.key.size()));
        }
        deliver(m);
        run(0);
        // In the second round the SPIs are known, so run(0) alone must release the packet.
        if (round == 0) {
            EXPECT_EQ(drv->packet_state(id), QxDrvPacket::held) << "new outbound SAs wait";
            run(QXISAKMP_OUTBOUND_DELAY_MS);
        }
        EXPECT_EQ(drv->packet_state(id), QxDrvPacket::passed) << log.text();
        const uint32_t esp_key[6] = {kGw, kEspWord, mine.first, mine.last, theirs.first, theirs.last};
        const uint32_t ah_key[6] = {kGw, kAhWord, mine.first, mine.last, theirs.first, theirs.last};
        expect_timeout(drv->table_get("ISAKMP_ESP_table", esp_key), std::nullopt);
        expect_timeout(drv->table_get("ISAKMP_AH_table", ah_key), std::nullopt);
        const uint32_t out_key[2] = {2, 0x5001};  // a manual SA's address word is its first byte
        expect_timeout(drv->table_get("outbound_SPI", out_key), std::nullopt);
        auto conns = drv->table_rows("connections");
        ASSERT_EQ(conns.size(), 1u);
        QxIpsecKey k;
        std::memcpy(&k, drv->kbuf_bytes(conns[0].value[0])->data(), sizeof k);
        // Manual keys carry scheme 2, where the negotiated answers above give 3.
        EXPECT_EQ(k.scheme, 2);
    }
}

TEST_F(IpsecAnswers, NoticesAndSpiAnswers) {
    const AddrRange mine{kMe, kMe}, theirs{kPeerHost, kPeerHost};
    // A block of zeros has packet id 0, so the answer refers to no held packet.
    std::vector<uint8_t> block(qxrqb::length, 0);
    // 140: new SAs from a negotiation the peer began: rows at once, no
    // connection, no packet.
    deliver(full_answer(140, block, {0x1101, 0x4, 100}, {0x2101, 0, 100}, {}, {}, mine, theirs));
    run(0);
    const uint32_t esp_key[6] = {kGw, kEspWord, mine.first, mine.last, theirs.first, theirs.last};
    // The row is there without waiting out the outbound delay: 100 seconds of SA life plus 10.
    expect_timeout(drv->table_get("ISAKMP_ESP_table", esp_key), 110);
    EXPECT_EQ(drv->table_rows("userc_session").size(), 1u);
    EXPECT_TRUE(drv->table_rows("connections").empty());
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].type, 140);

    // 130: the SA for an SPI the kernel met releases the packet.
    const uint32_t id = drv->hold_packet({kPeerHost, 0, kMe, 0, 50});
    std::vector<uint8_t> spi_block(qxrqb::length, 0);
    // The packet id is the one field set in this block; the release must work from it alone.
    put(spi_block, qxrqb::packet_id, id);
    // Its header names the SPIs asked for: the methods come from the SAs.
    Message by_spi = full_answer(130, spi_block, {0x1201, 0, 100}, {0x2201, 0, 100}, {}, {}, mine, theirs);
    by_spi.body[2] = by_spi.body[QXIPSEC_ESP_SA_LEN + 2] = 3;  // ESP_3DES
    deliver(by_spi);
    // Recording starts after delivery is queued and before the loop turn, so the calls seen come
    // from handling the answer.
    drv->record_calls(true);
    run(0);
    // The stand-in keeps a released arriving packet until a table decides:
    // the release request is what the engine owes.
    int releases = 0;
    for (const QxDrvCall& call : drv->calls())
        if (call.code == QXSENDHOLD && call.block.size() >= 4 && word(call.block, 0) == id) ++releases;
    drv->record_calls(false);
    // Exactly one: none would leave the packet stuck, and two would be a second verdict.
    EXPECT_EQ(releases, 1) << log.text();
    qxdelhold(id);
    const uint32_t in_key[2] = {kGw, 0x1201};
    EXPECT_TRUE(drv->table_get("inbound_SPI", in_key));

    // 133/135: the peer's SA goes with its row; a row holding a newer SA of
    // the same methods stays, its outbound_SPI row still goes.
    struct Del {
        const char* what;
        int type;
        uint32_t spi;
        bool esp_row_stays;
    };
    // The order matters. Removing 0x2201 must leave the ESP row, which then goes with 0x2101; the
    // other way round, the row would already be gone when the first case is checked.
    const Del dels[] = {{"newer SA in the row", 135, 0x2201, true}, {"the row's own SA", 133, 0x2101, false}};
    for (const Del& d : dels) {
        SCOPED_TRACE(d.what);
        IsakmpdMessage h = header(d.type, d.spi, 0);
        // Deletion notices carry all they need in the header, so a null body of length 0 is
        // accepted.
        EXPECT_EQ(qxisakmp_client_receive(&h, nullptr, 0), 0) << log.text();
        const uint32_t out_key[2] = {kGw, d.spi};
        EXPECT_FALSE(drv->table_get("outbound_SPI", out_key));
        EXPECT_EQ(drv->table_get("ISAKMP_ESP_table", esp_key).has_value(), d.esp_row_stays);
    }
    // Repeats the last deletion: with the outbound row gone, the same notice must now fail.
    IsakmpdMessage gone = header(133, 0x2101, 0);
    EXPECT_EQ(qxisakmp_client_receive(&gone, nullptr, 0), -1) << "no such outbound SPI";

    // 134/136: this host's SA, keyed under 127.0.0.1.
    for (int type : {134, 136}) {
        // A separate SPI for each type, 0x7786 and 0x7788, keeps the second pass from depending on
        // the first.
        const uint32_t key[2] = {0x7f000001, static_cast<uint32_t>(0x7700 + type)};
        const uint8_t sa[QXIPSEC_ESP_SA_LEN] = {};
        // Two key words followed by two value words, the first value being the buffer handle. The
        // notice must free that buffer along with the row, or TearDown() counts it as a leak.
        const uint32_t words[4] = {key[0], key[1], qx_kbuf_create(sa, sizeof sa), 0};
        ASSERT_EQ(qx_dtab_set("inbound_SPI", words, 2, 4), 0);
        IsakmpdMessage h = header(type, key[1], 0);
        EXPECT_EQ(qxisakmp_client_receive(&h, nullptr, 0), 0);
        EXPECT_FALSE(drv->table_get("inbound_SPI", key));
    }

    // 138: the log record and its text.
    std::vector<uint8_t> log_body(QXISAKMP_LOG_RECORD, 0);
    const char text[] = "Exchanging keys";
    // sizeof includes the closing NUL, so the text reaches the receiver terminated.
    log_body.insert(log_body.end(), text, text + sizeof text);
    IsakmpdMessage h = header(138, 0, 0);
    EXPECT_EQ(qxisakmp_client_receive(&h, log_body.data(), log_body.size()), 0);
    EXPECT_EQ(g_logs, std::vector<std::string>{"Exchanging keys"});
}

// Answers that cannot key the connection: the Part's result, one verdict
// for the held packet when the block names it, no kernel buffer kept.
TEST_F(IpsecAnswers, DamagedAnswersAndRefusedRows) {
    const AddrRange mine{kMe, kMe}, theirs{kPeerHost, kPeerHost};
    // kept means that the receiver gave no verdict and the packet is still held, not that it was
    // let through.
    enum Verdict { kept, discarded };
    struct Case {
        const char* what;
        int type;
        int length_delta;  // bytes added to or cut from the body
        // Form 1 makes the body the block alone, with no SA records before it.
        uint8_t form;
        uint8_t status;
        bool zero_descriptor;
        bool no_spis;
        const char* refuse;  // a table that refuses writes
        bool with_engine_error;
        // The receiver's own return value. It is -1 for these failures except where an engine
        // error handler is installed, whose 5 is passed straight back.
        int rc;
        Verdict verdict;
    };
    // Bodies of the wrong length leave the packet held, while failures found in a body of the
    // right length discard it. A status handed to the engine's error handler also leaves the
    // packet, since the handler has taken over the outcome.
    const Case cases[] = {
        {"129 of 2899 bytes", 129, -2, 0, 0, false, false, nullptr, false, -1, kept},
        {"141 of 1637 bytes", 141, 1, 0, 0, false, false, nullptr, false, -1, kept},
        {"141 of 1635 bytes", 141, -1, 0, 0, false, false, nullptr, false, -1, kept},
        {"140 too short", 140, -2000, 0, 0, false, false, nullptr, false, -1, kept},
        {"130 too short", 130, -2000, 0, 0, false, false, nullptr, false, -1, kept},
        {"short form: no SAs", 129, 0, 1, 0, false, false, nullptr, false, -1, discarded},
        {"zero descriptor", 129, 0, 0, 0, true, false, nullptr, false, -1, discarded},
        {"every SPI 0", 129, 0, 0, 0, false, true, nullptr, false, -1, discarded},
        {"130 every SPI 0", 130, 0, 0, 0, false, true, nullptr, false, -1, discarded},
        {"status 1, no engine", 129, 0, 0, 1, false, false, nullptr, false, -1, discarded},
        {"status 1, the engine's", 129, 0, 0, 1, false, false, nullptr, true, 5, kept},
        {"130 status 2", 130, 0, 0, 2, false, false, nullptr, false, -1, discarded},
        {"outbound_SPI refused", 129, 0, 0, 0, false, false, "outbound_SPI", false, -1, discarded},
        {"userc_session refused", 129, 0, 0, 0, false, false, "userc_session", false, -1, discarded},
        {"connections refused", 129, 0, 0, 0, false, false, "connections", false, -1, discarded},
        {"SA row refused", 129, 0, 0, 0, false, false, "ISAKMP_ESP_table", false, -1, discarded},
        {"140 userc_session refused", 140, 0, 0, 0, false, false, "userc_session", false, -1, discarded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drv->reset();
        uint32_t id = 0;
        auto block = request(false, theirs, &id);
        // Zero SPIs also make full_answer() send a zero descriptor. The zero descriptor case
        // differs in that its SA records keep their SPIs.
        const Sa in{c.no_spis ? 0u : 0x1301u, 0, 100}, out{c.no_spis ? 0u : 0x2301u, 0, 100};
        Message m = c.form == 1 ? Message{header(c.type, kEspWord, 0), block}
                                : full_answer(c.type, block, in, out, {}, {}, mine, theirs);
        // Manual answers have one record of each kind and no text, so the body is rebuilt to 1636
        // bytes before the length change makes it 1637 or 1635.
        if (c.type == 141) {
            m.body.clear();
            append(m.body, esp_sa({0x5001, 1, 0}, mine.first, mine.last, theirs.first, theirs.last));
            append(m.body, ah_sa({0x6001, 1, 0}, mine.first, mine.last, theirs.first, theirs.last));
            append(m.body, block);
        }
        m.hdr.form = c.form;
        m.hdr.result_byte = c.status;
        if (c.zero_descriptor) std::memset(m.hdr.id2, 0, 8);
        if (c.length_delta > 0) m.body.resize(m.body.size() + static_cast<size_t>(c.length_delta), 0);
        // For type 129, cutting 2 from 2901 bytes removes the empty text's NUL and the last byte
        // of the block, leaving 2899.
        if (c.length_delta < 0) m.body.resize(m.body.size() - static_cast<size_t>(-c.length_delta));
        if (c.refuse) drv->refuse_table_writes(c.refuse, 28);
        // Without handlers by default, so an error status has nobody to take it and the receiver
        // must settle the packet itself.
        QxIsakmpEngineCalls calls;
        if (c.with_engine_error) calls.error = [](const IsakmpdMessage*, const uint8_t*, int, const char*) { return 5; };
        qxisakmp_set_engine_calls(calls);
        // Called directly and not through deliver(), because the timer callback drops the return
        // value.
        EXPECT_EQ(qxisakmp_client_receive(&m.hdr, m.body.data(), m.body.size()), c.rc) << log.text();
        // Lets any delayed work finish while the table still refuses writes; lifting the refusal
        // earlier could let a late write succeed.
        run(QXISAKMP_OUTBOUND_DELAY_MS);
        if (c.refuse) drv->refuse_table_writes(c.refuse, 0);
        EXPECT_EQ(drv->packet_state(id), c.verdict == kept ? QxDrvPacket::held : QxDrvPacket::discarded)
            << log.text();
        if (c.verdict == kept) qxdelhold(id);
        EXPECT_TRUE(drv->table_rows("connections").empty());
        // Rows written before the failure may remain, so live buffers are compared with the
        // remaining rows and not with zero. "connections" is left out because it was just found
        // empty.
        size_t named = 0;
        for (const char* t : {"inbound_SPI", "outbound_SPI", "ISAKMP_ESP_table", "ISAKMP_AH_table", "userc_session"})
            named += drv->table_rows(t).size();
        EXPECT_EQ(drv->kbuf_live(), named) << "a kernel buffer no row names";
    }
    // Removes the last case's handlers, so the log checks below see the return codes alone.
    qxisakmp_set_engine_calls({});

    // Log lines: the body must hold the whole 100-byte record and a text.
    for (size_t len : {0, 5, 100}) {
        SCOPED_TRACE(len);
        // The lengths are nothing at all, part of the record, and the record with no text after
        // it; 100 bytes fail because at least one byte of text must follow.
        std::vector<uint8_t> body(len, 'x');
        IsakmpdMessage h = header(138, 0, 0);
        EXPECT_EQ(qxisakmp_client_receive(&h, len ? body.data() : nullptr, len), -1);
    }
    // Three text bytes with no NUL are accepted, so the receiver must take the end of the text
    // from the body length and not from a terminator.
    std::vector<uint8_t> unterminated(QXISAKMP_LOG_RECORD + 3, 'y');
    IsakmpdMessage h = header(138, 0, 0);
    EXPECT_EQ(qxisakmp_client_receive(&h, unterminated.data(), unterminated.size()), 0);
    // A type the receiver does not handle returns -1, even with a null body.
    IsakmpdMessage unknown = header(139, 0, 0);
    EXPECT_EQ(qxisakmp_client_receive(&unknown, nullptr, 0), -1);
}

}  // namespace

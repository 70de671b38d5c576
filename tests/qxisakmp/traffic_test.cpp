// Datagrams from the peer: the pool of recent ones, dispatch by exchange
// type, damaged datagrams; the engine's codes and what the daemon does with
// each; sending and resending until the give-up.
#include "lib/qxsys/qxkbuf.h"
#include "tests/qxisakmp/daemon_fixture.h"

using namespace daemon_test;

namespace {

// Calls the daemon's handler directly, in the same call, so the effects can be checked at once.
// Address and port go in as network byte order; kPeer itself is a host-order number.
void feed(const Bytes& b) { qxisakmpd_handle_datagram(b.data(), b.size(), htonl(kPeer), htons(500)); }

// Compares addresses only and never reads through the pointer, so it may be asked about a
// negotiation that has already been freed.
bool listed(Negotiation* n) {
    const Negotiations& a = activeNegotiations();
    return std::find(a.negs, a.negs + a.count, n) != a.negs + a.count;
}

TEST_F(DaemonTest, DatagramsAreDispatchedByExchangeType) {
    // `before` may be empty, and a null `log` means no text is checked. `runs` counts the engine
    // runs caused by `datagram` alone, because the starting count is taken after `before` has done
    // its work.
    struct Case {
        const char* name;
        std::function<void(DaemonTest&)> before;
        Bytes datagram;
        size_t runs;
        const char* log;
    };
    // Builds a set-up step that leaves a phase 1 opened by the peer: it scripts one engine result
    // and feeds a main mode packet whose responder cookie is still zero. `rc` is captured by value
    // because the inner lambda outlives this call.
    auto peer_p1 = [](int rc) {
        return [rc](DaemonTest& t) {
            t.script.push_back({rc, {}, {}});
            feed(ike_packet(2, 0, 0xA1, 0));
        };
    };
    Case cases[] = {
        {"main mode, first packet", {}, ike_packet(2), 1, nullptr},
        {"aggressive mode, first packet", {}, ike_packet(4), 1, nullptr},
        {"phase 1 with a message id", {}, ike_packet(2, 7), 0, "Received P1 packet with msgid != 0"},
        {"phase 1, responder cookie, no state", {}, ike_packet(2, 0, 0xA1, 0xB1), 0,
         "Received phase1 packet with non-zero cookie-R, but don't have state for it"},
        {"phase 1 that the SA store knows",
         [](DaemonTest& t) {
             IkeSaRow row{};
             // The key must match the datagram field by field: peer address, then each cookie as
             // two 32-bit words. A first byte of 0xA1 stands for the cookie A1 A2 ... A8, hence
             // 0xA1A2A3A4 and 0xA5A6A7A8.
             uint32_t kb = t.drv->kbuf_create({reinterpret_cast<uint8_t*>(&row), sizeof row});
             t.drv->table_put(IKE_SA_TABLE, {kPeer, 0, 0xA1A2A3A4, 0xA5A6A7A8, 0xB1B2B3B4, 0xB5B6B7B8}, {kb, 0, 0});
         },
         ike_packet(2, 0, 0xA1, 0xB1), 0, "Received a P1 retransmission."},
        {"informational", {}, ike_packet(5, 9), 1, nullptr},
        {"transaction without phase 1", {}, ike_packet(6, 9), 0,
         "received config transaction with no phase 1 negotiation, dropped"},
        {"transaction while phase 1 runs", peer_p1(QXIKE_CONTINUE), ike_packet(6, 9), 0,
         "recieved new config transaction but P1 not finished, ignore & count on retrans"},
        {"transaction for a phase 1 waiting for a user step", peer_p1(QXIKE_WAITFORMORE_ZLAN), ike_packet(6, 9), 1, nullptr},
        {"transaction after phase 1 completed", peer_p1(QXIKE_P1_SA_ESTABLISHED), ike_packet(6, 9), 0,
         "Received new config transaction remove phase1 negotiation"},
        {"quick mode without phase 1", {}, ike_packet(32, 9), 1, nullptr},
        {"quick mode while phase 1 runs", peer_p1(QXIKE_CONTINUE), ike_packet(32, 9), 0,
         "recieved P2 packet but P1 not finished, ignore & count on retrans"},
        {"quick mode after phase 1 completed", peer_p1(QXIKE_P1_SA_ESTABLISHED), ike_packet(32, 9), 1,
         "Received phase2 packet1 remove phase1 negotiation"},
        {"quick mode of a stored association",
         [](DaemonTest& t) {
             // Peer, initiator cookie and message id 9 equal those of the quick mode datagram
             // below, and the expiry lies ahead, so the packet is taken as a repeat of an exchange
             // already done and the engine isn't run.
             auto a = std::make_unique<Association>();
             a->peer = kPeer;
             for (int i = 0; i < 8; ++i) a->icookie[i] = static_cast<uint8_t>(0xA1 + i);
             a->msgid = 9;
             a->hard_expiry = qxisakmpd_now() + 100;
             a->counter = t.take_counter();
             ASSERT_EQ(AssHTabs_Store(std::move(a)), 0);
         },
         ike_packet(32, 9), 0, "Retransmission has been detected (Ass)"},
        {"new group mode", {}, ike_packet(33, 9), 0, "Unsupported xchange type 33"},
        {"base exchange", {}, ike_packet(1), 0, "Unsupported xchange type 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(start(), 0);
        // Stored associations, driver tables and store references are emptied for each case; an
        // entry left by an earlier one, such as the known SA row, would turn a later first packet
        // into a retransmission.
        AssHTabs_CleanAll(0);
        drv->reset();
        sastore_forget_refs();
        if (c.before) c.before(*this);
        const size_t before = runs.size();
        // Queued after `before`, which has already used its own step. Where the datagram must be
        // dropped this step stays unused, so the script is cleared at the end of the case.
        script.push_back({QXIKE_CONTINUE, {}, {}});
        feed(c.datagram);
        EXPECT_EQ(runs.size() - before, c.runs);
        if (c.log) {
            EXPECT_NE(log.text().find(c.log), std::string::npos);
        }
        script.clear();
        qxisakmpd_shutdown();
    }
}

// A packet dropped while phase 1 is unfinished is forgotten by the pool, so
// its next copy is looked at again (and not taken for a retransmission).
TEST_F(DaemonTest, DroppedEarlyPacketsAreForgottenByThePool) {
    ASSERT_EQ(start(), 0);
    script.push_back({QXIKE_CONTINUE, {}, {}});
    feed(ike_packet(2));
    // Has to match the daemon's log text letter for letter, spelling included.
    const std::string qm = "recieved P2 packet but P1 not finished";
    feed(ike_packet(32, 9));
    feed(ike_packet(32, 9));
    const std::string text = log.text();
    size_t first = text.find(qm);
    ASSERT_NE(first, std::string::npos);
    // Searching from one past the first hit proves that the message was logged twice, once for
    // each identical copy. A copy caught by the pool would have left only one.
    EXPECT_NE(text.find(qm, first + 1), std::string::npos);
    EXPECT_EQ(text.find("Retransmission detected"), std::string::npos);
}

TEST_F(DaemonTest, ThePoolRemembersTheLast150Datagrams) {
    ASSERT_EQ(start(), 0);
    // The fill byte alone makes these datagrams differ. The largest case uses 0 to 159, which fits
    // a byte without wrapping, so none repeats another.
    auto informational = [](uint8_t fill) { return ike_packet(5, 1, 0xC1, 0, 8, -1, fill); };
    // The copy itself takes one place: with 149 others the pool holds 150 datagrams and still
    // knows it, with 150 others it has been pushed out and the second copy is processed.
    struct Case {
        int others;  // distinct datagrams between the two copies
        bool second_processed;
    } cases[] = {{0, false}, {149, false}, {150, true}, {160, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.others);
        // The daemon is started once for all the cases and the same datagram `x` is used in each,
        // so without this its first copy could be taken for a repeat from the case before.
        RecordBuffer_Reset();
        runs.clear();
        // One step for each datagram fed, both copies of `x` included. This code ends the
        // negotiation straight away, so up to 162 datagrams leave none behind, as the count at the
        // end checks.
        script.assign(static_cast<size_t>(c.others) + 2, Step{QXIKE_RCV_P1_DELETE, {}, {}});
        const Bytes x = ike_packet(5, 2, 0xD1);
        feed(x);
        for (int i = 0; i < c.others; ++i) feed(informational(static_cast<uint8_t>(i)));
        const size_t before = runs.size();
        feed(x);
        EXPECT_EQ(runs.size() - before, c.second_processed ? 1u : 0u);
        EXPECT_LE(RecordBuffer_Count(), RECORD_POOL);
        EXPECT_EQ(activeNegotiations().count, 0);
    }
}

// Damaged datagrams change nothing: the negotiation they name goes on.
TEST_F(DaemonTest, DamagedDatagramsAreDroppedAndChangeNothing) {
    ASSERT_EQ(start(), 0);
    // The engine's answer carries the responder cookie 0xB1, so that the damaged datagrams below,
    // which bear both cookies, name this very negotiation.
    script.push_back({QXIKE_CONTINUE, ike_packet(2, 0, 0xA1, 0xB1), {}});
    feed(ike_packet(2));
    ASSERT_EQ(activeNegotiations().count, 1);
    Negotiation* n = activeNegotiations().negs[0];
    const Bytes good = ike_packet(2, 0, 0xA1, 0xB1);
    struct Case {
        const char* name;
        Bytes datagram;
        const char* log;
    };
    Bytes longer = good;
    longer.push_back(0);
    // A sound datagram here is 36 bytes: 28 of header and 8 of body. Declaring 37 leaves one byte
    // awaited, while declaring 35, or sending 9 body bytes under a declared 36, leaves one too
    // many. A bare 28-byte header is refused as too short. The last two cases have a correct
    // length and fail on their header fields.
    Case cases[] = {
        {"empty", {}, "server failed to read buffer (0)"},
        {"27 bytes", Bytes(good.begin(), good.begin() + 27), "server failed to read buffer (27)"},
        {"28 bytes", Bytes(good.begin(), good.begin() + 28), "server failed to read buffer (28)"},
        {"header says more", ike_packet(2, 0, 0xA1, 0xB1, 8, 37), "AppendData pending"},
        {"header says less", ike_packet(2, 0, 0xA1, 0xB1, 8, 35), "AppendData failed"},
        {"bytes past the header's length", ike_packet(2, 0, 0xA1, 0xB1, 9, 36), "AppendData failed"},
        {"header length zero", ike_packet(2, 0, 0xA1, 0xB1, 8, 0), "AppendData failed"},
        {"unknown exchange", ike_packet(200, 0, 0xA1, 0xB1), "Unsupported xchange type 200"},
        {"phase 1 with a message id", ike_packet(2, 1, 0xA1, 0xB1), "Received P1 packet with msgid != 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = runs.size();
        // data() of an empty vector need not be null, so the null pointer with length zero is
        // passed explicitly.
        if (c.datagram.empty()) qxisakmpd_handle_datagram(nullptr, 0, htonl(kPeer), htons(500));
        else feed(c.datagram);
        EXPECT_EQ(runs.size(), before);
        // The pointer shows that the same negotiation survived, and the count that no second one
        // was opened beside it.
        EXPECT_TRUE(listed(n));
        EXPECT_EQ(activeNegotiations().count, 1);
        EXPECT_NE(log.text().find(c.log), std::string::npos);
    }
}

// What the daemon does with each engine code, for a negotiation started
// here whose second run (on the peer's answer) gives the code.
TEST_F(DaemonTest, EachEngineCodeHasItsAction) {
    // Every code comes with a packet to send, so `sent` being 0 means that the daemon held that
    // packet back. Codes with `listed` true and `listed_later` false send or answer first and are
    // removed only as time passes.
    struct Case {
        int rc;
        std::function<void(IkeEngineRun&)> tweak;
        bool listed;              // right after the run
        std::vector<int> replies; // right after the run
        size_t sent;              // datagrams right after the run
        bool listed_later;        // 600 ms later
        size_t runs_later;        // engine runs in those 600 ms
    };
    // Already in network byte order. The delete case adds one to this swapped value, not to
    // 0x9001.
    const uint32_t stored_spi = htonl(0x9001);
    // Error, for example, answers the requester with a reply of type 129, sends nothing and is
    // gone at once, whereas the notify code sends its packet, answers, and leaves the list within
    // the 600 ms. A code the daemon doesn't know, 99, ends the negotiation silently.
    Case cases[] = {
        {QXIKE_P2_SA_ESTABLISHED, {}, true, {129}, 1, true, 0},
        {QXIKE_P1_SA_ESTABLISHED, {}, true, {}, 1, true, 0},
        {QXIKE_CONTINUE, {}, true, {}, 1, true, 0},
        {QXIKE_WAITFORMORE, {}, false, {}, 0, false, 0},
        {QXIKE_WAITFORMORE_XAUTH, {}, true, {}, 0, true, 0},
        {QXIKE_WAITFORMORE_ZLAN, {}, true, {}, 1, true, 0},
        // Its resend tick was running: it goes at the tick, not at the kill.
        {QXIKE_CALLAGAIN, {}, true, {}, 1, true, 1},
        {QXIKE_CALLAGAIN_XAUTH, {}, true, {}, 1, false, 1},
        {QXIKE_CALLAGAIN_ZLAN, {}, true, {}, 1, false, 1},
        {QXIKE_RCV_DELETE_SA, [&](IkeEngineRun& r) { r.delete_spis = {stored_spi + 1}; }, false,
         {133}, 0, false, 0},
        {QXIKE_RCV_P1_DELETE, {}, false, {}, 0, false, 0},
        {QXIKE_RCV_NOTIFY, {}, false, {}, 0, false, 0},
        {QXIKE_RCV_CONFIG, {}, false, {}, 0, false, 0},
        {QXIKE_DELETE_IKE_SA, {}, false, {129}, 0, false, 0},
        {QXIKE_SND_DELETE_SA_P1_END, {}, true, {129}, 1, false, 0},
        {QXIKE_SND_DELETE_SA, {}, true, {129}, 1, false, 0},
        {QXIKE_SND_NOTIFY, {}, true, {129}, 1, false, 0},
        {QXIKE_SND_CONFIG_ANSWER, {}, true, {}, 1, true, 0},
        {QXIKE_END_TEST, {}, true, {129}, 1, true, 0},
        {QXIKE_END_TEST_MM, {}, true, {129}, 1, true, 0},
        {QXIKE_PENDING, {}, true, {}, 0, true, 0},
        {QXIKE_ERROR, {}, false, {129}, 0, false, 0},
        {99, {}, false, {}, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rc);
        ASSERT_EQ(start(), 0);
        store(block(1, 1, 2, 2), 9, 9, stored_spi);
        // Used by the first run, which the client's request sets off. The step with the code under
        // test is queued only afterwards, for the run on the peer's answer.
        script.push_back({QXIKE_CONTINUE, ike_packet(2, 0, 0xA1), {}});
        request_methods(nets_block());
        ASSERT_EQ(activeNegotiations().count, 1);
        Negotiation* n = activeNegotiations().negs[0];
        // Takes the opening packet off the peer's side, so that the later count holds only what
        // the second run sent. The client replies are cleared for the same reason.
        ASSERT_EQ(peer_got(1000).size(), 1u);
        qxike_client_received_clear();
        script.push_back({c.rc, ike_packet(2, 0, 0xA1, 0xB1, 12), c.tweak});
        const size_t before = runs.size();
        peer_send(ike_packet(2, 0, 0xA1, 0xB1));
        EXPECT_EQ(runs.size() - before, 1u);
        EXPECT_EQ(listed(n), c.listed);
        EXPECT_EQ(reply_types(), c.replies);
        EXPECT_EQ(peer_got(c.sent ? 1000 : 50).size(), c.sent);
        const size_t mid = runs.size();
        // 600 ms is well short of the 2 s before a first resend, so what changes in this time
        // follows from the engine's code and not from an unanswered packet.
        advance(600);
        // Asks for the count and not for `n`: once a negotiation is freed, its address may be
        // given to another one.
        EXPECT_EQ(activeNegotiations().count > 0, c.listed_later);
        EXPECT_EQ(runs.size() - mid, c.runs_later);
        script.clear();
        qxisakmpd_shutdown();
        AssHTabs_CleanAll(0);
        // Drains datagrams still waiting at the peer, which would otherwise be counted in the next
        // case.
        peer_got();
    }
}

// A failed run's reply to the client engine says it failed: an
// authentication failure as result type 2, any other as 3, with the notify
// number as the code; an ordinary notice is no failure.
TEST_F(DaemonTest, AFailedRunsReplyCarriesTheFailure) {
    // Makes a tweak that marks the run as failed with the given notify number. Without it the
    // return code decides alone: an error still reads as a failure, with word 0, but a sent notice
    // doesn't.
    auto failing = [](int code) { return [code](IkeEngineRun& r) { r.failed = 1; r.failure_code = code; }; };
    struct Case {
        const char* what;
        int rc;
        std::function<void(IkeEngineRun&)> tweak;
        int result_byte;
        // Codes 24 and 9101 both count as authentication failures and give result byte 2, while 14
        // gives 3. A cancelled run gives 0 even though the engine returned an error.
        int result_word;
    } cases[] = {
        {"an engine error naming nothing", QXIKE_ERROR, {}, 3, 0},
        {"an engine error naming AUTHENTICATION-FAILED", QXIKE_ERROR, failing(24), 2, 24},
        {"a failure told to the peer", QXIKE_SND_NOTIFY, failing(14), 3, 14},
        {"a user refused, told to the peer", QXIKE_SND_NOTIFY, failing(9101), 2, 9101},
        {"an ordinary notice", QXIKE_SND_NOTIFY, {}, 0, 0},
        {"the user cancelled", QXIKE_ERROR, [](IkeEngineRun& r) { r.cancelled = 1; }, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An ASSERT that fails inside a helper only leaves the helper; this macro makes it end the
        // test as well.
        ASSERT_NO_FATAL_FAILURE(first_packet_sent());
        qxike_client_received_clear();
        script.push_back({c.rc, ike_packet(2, 0, 0xA1, 0xB1, 12), c.tweak});
        peer_send(ike_packet(2, 0, 0xA1, 0xB1));
        // Must be an ASSERT, since the next lines read the first reply and there has to be one.
        ASSERT_EQ(reply_types(), std::vector<int>{129});
        EXPECT_EQ(replies()[0].hdr.result_byte, c.result_byte);
        EXPECT_EQ(replies()[0].hdr.result_word, c.result_word);
        EXPECT_EQ(isakmpd_reply_failed(replies()[0].hdr), c.result_byte != 0);
        script.clear();
        qxisakmpd_shutdown();
        AssHTabs_CleanAll(0);
        peer_got();
    }
}

// A notification datagram of the peer: one notify payload of the type,
// flags byte (1: encrypted), the initiator cookie's first byte; a declared
// payload length other than 12 damages it.
Bytes notice(int type, uint8_t flags = 0, uint8_t icookie = 0xA1, uint16_t declared = 12) {
    // The 12 body bytes are filler at first and are overwritten below. The datagram stays 40 bytes
    // long whatever `declared` says, so only the payload's own length field can be wrong.
    Bytes p = ike_packet(5, 0x77, icookie, 0xB1, 12);
    // Byte 16 of the ISAKMP header names the first payload, 11 being a notification, and byte 19
    // holds the flags, whose lowest bit means encrypted.
    p[16] = 11;
    p[19] = flags;
    // The notify layout is next payload, reserved, a two-byte length, a four-byte DOI, protocol,
    // SPI size and a two-byte type, all big-endian. Type 24578 is 0x6002 and goes out as 0x60,
    // 0x02. The SPI size is 0, so 12 bytes is the whole payload.
    const uint8_t body[12] = {0, 0, static_cast<uint8_t>(declared >> 8), static_cast<uint8_t>(declared), 0, 0, 0, 1,
                              1, 0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
    std::memcpy(p.data() + 28, body, sizeof body);
    return p;
}

// An error the peer tells in the clear while our phase 1 runs (a gateway
// refusing a wrong key in main mode) fails that negotiation with the
// peer's reason; anything else still goes to the engine as a notification.
TEST_F(DaemonTest, AClearErrorNoticeFailsThePhaseOneItAnswers) {
    // When `failed` is false the notice must reach the engine, and the two result fields aren't
    // looked at. Type 8000 is still in the error range, but its number isn't passed on: the word
    // is 0.
    struct Case {
        const char* what;
        Bytes datagram;
        bool failed;
        int result_byte;
        int result_word;
    } cases[] = {
        {"AUTHENTICATION-FAILED", notice(24), true, 2, 24},
        {"INVALID-PAYLOAD-TYPE", notice(1), true, 3, 1},
        {"an error type past the known ones", notice(8000), true, 3, 0},
        {"an encrypted notice", notice(24, 1), false, 0, 0},
        {"a status type", notice(24578), false, 0, 0},
        {"another initiator cookie", notice(24, 0, 0xC1), false, 0, 0},
        {"a payload longer than the datagram", notice(24, 0, 0xA1, 13), false, 0, 0},
        {"a payload too short for a notify", notice(24, 0, 0xA1, 8), false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(first_packet_sent());
        // Lets phase 1 take in the peer's first answer and send its next packet, so the notice
        // arrives in the middle of the exchange with both cookies set.
        script.push_back({QXIKE_CONTINUE, ike_packet(2, 0, 0xA1, 0xB1, 12), {}});
        peer_send(ike_packet(2, 0, 0xA1, 0xB1));
        ASSERT_EQ(peer_got(1000).size(), 1u);
        qxike_client_received_clear();
        // Used only if the notice goes to the engine. When the daemon fails the negotiation
        // itself, the step is left over and the run count doesn't move.
        script.push_back({QXIKE_RCV_NOTIFY, {}, {}});
        const size_t before = runs.size();
        peer_send(c.datagram);
        EXPECT_EQ(runs.size() - before, c.failed ? 0u : 1u) << "the engine was given the notice";
        if (c.failed) {
            ASSERT_EQ(reply_types(), std::vector<int>{129});
            EXPECT_EQ(replies()[0].hdr.result_byte, c.result_byte);
            EXPECT_EQ(replies()[0].hdr.result_word, c.result_word);
            EXPECT_EQ(activeNegotiations().count, 0);
        }
        script.clear();
        qxisakmpd_shutdown();
        AssHTabs_CleanAll(0);
        peer_got();
    }
}

// An unanswered packet goes out 12 times, 2 s apart and 4 s apart after the
// seventh; then the engine decides: a reply with result byte 3 or 9,
// nothing, or a new negotiation.
TEST_F(DaemonTest, ResendsThenGiveUpOrRestart) {
    struct Case {
        int decision;
        std::vector<int> replies;
        int result_byte;
        size_t restarted_runs;
    } cases[] = {{1, {129}, 3, 0}, {4, {129}, 9, 0}, {3, {}, 0, 0}, {2, {}, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.decision);
        ASSERT_EQ(start(), 0);
        timeout_answer = c.decision;
        runs.clear();
        qxike_client_received_clear();
        script.push_back({QXIKE_CONTINUE, ike_packet(2, 0, 0xA1), {}});
        // Only a restart uses this step. Its packet begins with 0xE1, so the filter on the first
        // byte below keeps it out of the send times of the first negotiation.
        script.push_back({QXIKE_CONTINUE, ike_packet(2, 0, 0xE1), {}});
        const double t0 = clock_ms;
        request_methods(nets_block());
        std::vector<int> at;
        for (size_t n = peer_got(1000).size(); n > 0; --n) at.push_back(0);
        // 380 steps of 100 ms make 38 s, enough to pass the give-up at 36 s: the last packet goes
        // out at 32 s and is given its 4 s too.
        for (int step = 0; step < 380; ++step) {
            clock_ms += 100;
            turn();
            // After the twelfth packet the loop stops allowing time for more but still collects
            // what has arrived, so a thirteenth would show up as an extra entry. Times are cut to
            // whole seconds, so a packet seen at 2100 ms counts as 2.
            for (const Bytes& b : peer_got(at.size() < 12 ? 5 : 0))
                if (b[0] == 0xA1) at.push_back(static_cast<int>((clock_ms - t0) / 1000));
            // The last step before 36 s: no reply may reach the client while the twelfth packet
            // can still be answered.
            if (clock_ms - t0 == 35900) {
                EXPECT_EQ(qxike_client_received_count(), 0u);
            }
        }
        EXPECT_EQ(at, (std::vector<int>{0, 2, 4, 6, 8, 10, 12, 16, 20, 24, 28, 32}));
        EXPECT_EQ(reply_types(), c.replies);
        if (!c.replies.empty()) {
            EXPECT_EQ(replies()[0].hdr.result_byte, c.result_byte);
            EXPECT_EQ(replies()[0].hdr.form, 1);
        }
        EXPECT_EQ(runs.size(), 1 + c.restarted_runs);
        EXPECT_EQ(activeNegotiations().count, c.restarted_runs ? 1 : 0);
        script.clear();
        qxisakmpd_shutdown();
        peer_got();
    }
}

// A negotiation waiting for a user's XAUTH step that never comes is ended
// after 20 s with result byte 3.
TEST_F(DaemonTest, AnUnansweredUserStepEndsTheNegotiation) {
    ASSERT_EQ(start(), 0);
    script.push_back({QXIKE_CONTINUE, ike_packet(2, 0, 0xA1), {}});
    request_methods(nets_block());
    script.push_back({QXIKE_WAITFORMORE_XAUTH, {}, {}});
    peer_send(ike_packet(2, 0, 0xA1, 0xB1));
    qxike_client_received_clear();
    // Together with the next advance this brackets the limit: still there at 19.8 s, gone at 20.2
    // s.
    advance(19800, 200);
    EXPECT_EQ(activeNegotiations().count, 1);
    advance(400, 200);
    EXPECT_EQ(activeNegotiations().count, 0);
    ASSERT_EQ(reply_types(), std::vector<int>{129});
    EXPECT_EQ(replies()[0].hdr.result_byte, 3);
}

// A notification that names an SPI of a running negotiation started here
// answers that one's requester.
TEST_F(DaemonTest, ANotificationForAnSpiAnswersItsNegotiation) {
    ASSERT_EQ(start(), 0);
    // The SPI is put into the negotiation's context during its first run, so it is already there
    // when the notification arrives.
    script.push_back({QXIKE_CONTINUE, ike_packet(32, 0x44, 0xA1), [](IkeEngineRun& r) {
                          static_cast<TestCxt*>(r.neg->cxt)->spis = {htonl(0xabcd)};
                      }});
    request_methods(nets_block());
    ASSERT_EQ(activeNegotiations().count, 1);
    qxike_client_received_clear();
    // The engine reports the SPI it read from the notice. The datagram's message id, 0x77, differs
    // from the 0x44 of the running exchange, so it is the SPI that ties the two together.
    script.push_back({QXIKE_RCV_NOTIFY, {}, [](IkeEngineRun& r) {
                          r.notify_spi = htonl(0xabcd);
                          r.xauth_text = "no proposal chosen";
                      }});
    peer_send(ike_packet(5, 0x77, 0xA1, 0xB1));
    EXPECT_EQ(activeNegotiations().count, 0);
    ASSERT_EQ(reply_types(), std::vector<int>{129});
    const QxikeReceived r = replies()[0];
    EXPECT_EQ(r.hdr.form, 1);
    // The message text follows the fixed-size block in the reply's body and is read as a
    // zero-terminated string.
    EXPECT_STREQ(reinterpret_cast<const char*>(r.body + ISAKMPD_BLOCK_LEN), "no proposal chosen");
}

}  // namespace

// Requests of the client engine: answered from an association, by waiting,
// by a new negotiation, or by a Delete for an SPI nobody knows; the host
// mark and the widened retry; the reply's forms and its size limit.
#include "tests/qxisakmp/daemon_fixture.h"

using namespace daemon_test;

namespace {

// The second identifier of a reply.
uint32_t id2_word(const QxikeReceived& r, int i) {
    uint32_t w;
    std::memcpy(&w, r.hdr.id2 + 4 * i, 4);
    return w;
}

TEST_F(DaemonTest, RequestsAreAnsweredStoredWaitingNewOrByDelete) {
    struct Case {
        const char* name;
        std::function<void(DaemonTest&)> before;
        std::function<void(DaemonTest&)> request;
        size_t engine_runs;
        std::vector<int> replies;
        int waiting;
        int active;
        int send_delete;
    };
    const Bytes nets = nets_block();
    const Bytes pkt = ike_packet(2);
    Case cases[] = {
        {"stored association", [&](DaemonTest& t) { t.store(nets, 2, 0x10, htonl(0x3001)); },
         [&](DaemonTest& t) { t.request_methods(nets); }, 0, {ISAKMPD_REP_METHODS}, 0, 0, 0},
        {"behind a running negotiation",
         [&](DaemonTest& t) {
             t.script.push_back({QXIKE_CONTINUE, pkt, {}});
             t.request_methods(nets);
         },
         [&](DaemonTest& t) { t.request_methods(nets); }, 0, {}, 1, 1, 0},
        {"behind a phase-1 negotiation of the peer",
         [&](DaemonTest& t) {
             t.script.push_back({QXIKE_CONTINUE, pkt, {}});
             t.request_methods(t.hosts_block(), 7, 7);
         },
         [&](DaemonTest& t) { t.request_methods(nets); }, 0, {}, 1, 1, 0},
        {"new negotiation", [](DaemonTest&) {},
         [&](DaemonTest& t) {
             t.script.push_back({QXIKE_CONTINUE, pkt, {}});
             t.request_methods(nets);
         },
         1, {}, 0, 1, 0},
        {"SPI of a stored association",
         [&](DaemonTest& t) { t.store(nets, 2, 0x10, htonl(0x3001)); },
         [&](DaemonTest& t) { t.request_spi(htonl(0x3001), 0, nets); }, 0, {ISAKMPD_REP_SPI}, 0, 0, 0},
        {"SPI nobody knows",
         [](DaemonTest&) {},
         [&](DaemonTest& t) {
             t.script.push_back({QXIKE_SND_DELETE_SA, pkt, {}});
             t.request_spi(htonl(0x7777), 0, nets);
         },
         1, {ISAKMPD_REP_SPI}, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(start(), 0);
        runs.clear();
        script.clear();
        c.before(*this);
        const size_t before_runs = runs.size();
        qxike_client_received_clear();
        c.request(*this);
        turn();
        EXPECT_EQ(runs.size() - before_runs, c.engine_runs);
        EXPECT_EQ(reply_types(), c.replies);
        EXPECT_EQ(waitingNegotiations().count, c.waiting);
        EXPECT_EQ(activeNegotiations().count, c.active);
        if (c.engine_runs) {
            EXPECT_EQ(runs.back().send_delete, c.send_delete);
        }
        qxisakmpd_shutdown();
        AssHTabs_CleanAll(0);
    }
}

// The first request negotiates; the second, for the same traffic, waits
// and is answered from what the first one stored.
TEST_F(DaemonTest, AWaitingRequestIsAnsweredFromTheAssociationTheFirstStores) {
    ASSERT_EQ(start(), 0);
    const Bytes nets = nets_block();
    script.push_back({QXIKE_CONTINUE, ike_packet(32, 0x51), {}});
    request_methods(nets);
    request_methods(nets);
    ASSERT_EQ(waitingNegotiations().count, 1);
    sa_in.spi = htonl(0x4001);
    sa_in.expiry = static_cast<uint32_t>(qxisakmpd_now() + 3600);
    sa_in.reneg_time = static_cast<uint32_t>(qxisakmpd_now() + 3000);
    sa_out = sa_in;
    sa_out.spi = htonl(0x4002);
    script.push_back({QXIKE_P2_SA_ESTABLISHED, {}, {}});
    peer_send(ike_packet(32, 0x51, 0xA1, 0xB1));
    turn();
    ASSERT_EQ(reply_types(), (std::vector<int>{ISAKMPD_REP_METHODS, ISAKMPD_REP_METHODS}));
    for (const QxikeReceived& r : replies()) {
        EXPECT_EQ(r.hdr.form, 0);
        EspSa in;
        std::memcpy(&in, r.body, sizeof in);
        EXPECT_EQ(in.spi, htonl(0x4001));
        EXPECT_EQ(id2_word(r, 0), 2u);
    }
    EXPECT_EQ(waitingNegotiations().count, 0);
    EXPECT_EQ(activeNegotiations().count, 0);
    EXPECT_EQ(runs.size(), 2u);
}

// Single hosts on both sides look for the host-marked methods first; a
// retry-flagged request looks once more with its own range widened.
TEST_F(DaemonTest, HostMarkAndWidenedRetry) {
    struct Case {
        const char* name;
        Bytes stored_ids;
        uint32_t stored_m0, stored_m1;
        Bytes request_ids;
        uint32_t m0, m1;
        bool answered;
    };
    const Bytes hosts = hosts_block();
    Bytes wide = block(0, 0xFFFFFFFF, 0x0a010000, 0x0a01ffff);
    Bytes retry = block(0x0a000005, 0x0a000009, 0x0a010000, 0x0a01ffff, 1);
    Bytes no_retry = block(0x0a000005, 0x0a000009, 0x0a010000, 0x0a01ffff, 0);
    Case cases[] = {
        {"hosts, marked in the first word", hosts, 0x01000002, 0x10, hosts, 2, 0x10, true},
        {"hosts, marked in the second word", hosts, 0, 0x10010, hosts, 0, 0x10, true},
        {"hosts, already marked: looked up as given", hosts, 0, 0x10010, hosts, 0, 0x20010, false},
        {"hosts, plain methods stored", hosts, 2, 0x10, hosts, 2, 0x10, true},
        {"hosts, other methods", hosts, 3, 0x10, hosts, 2, 0x10, false},
        {"ranges, marked stored", nets_block(), 0x01000002, 0x10, nets_block(), 2, 0x10, false},
        {"retry flag widens my range", wide, 2, 0x10, retry, 2, 0x10, true},
        {"no retry flag", wide, 2, 0x10, no_retry, 2, 0x10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(start(), 0);
        qxike_client_received_clear();
        runs.clear();
        store(c.stored_ids, c.stored_m0, c.stored_m1, htonl(0x5001));
        script.push_back({QXIKE_CONTINUE, ike_packet(2), {}});
        request_methods(c.request_ids, c.m0, c.m1);
        EXPECT_EQ(reply_types().size(), c.answered ? 1u : 0u);
        EXPECT_EQ(runs.size(), c.answered ? 0u : 1u);
        qxisakmpd_shutdown();
        AssHTabs_CleanAll(0);
    }
}

// A hosts request (type 8) never waits: it negotiates beside the running
// one, and the engine is told it is a hosts request.
TEST_F(DaemonTest, HostsRequestsNeverWait) {
    ASSERT_EQ(start(), 0);
    const Bytes hosts = hosts_block();
    script.push_back({QXIKE_CONTINUE, ike_packet(2, 0, 0xA1), {}});
    script.push_back({QXIKE_CONTINUE, ike_packet(2, 0, 0xC1), {}});
    request_methods(hosts, 2, 0x10, ISAKMPD_REQ_HOSTS);
    request_methods(hosts, 2, 0x10, ISAKMPD_REQ_HOSTS);
    EXPECT_EQ(waitingNegotiations().count, 0);
    EXPECT_EQ(activeNegotiations().count, 2);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].hosts_request, 1);
}

// A modify-SPI request never reuses a stored association, and one with
// empty methods still renegotiates (and stores its result) without
// upsetting the tables.
TEST_F(DaemonTest, ModifySpiRenegotiatesEvenWithEmptyMethods) {
    ASSERT_EQ(start(), 0);
    const Bytes nets = nets_block();
    for (uint32_t m0 : {0u, 2u}) {
        SCOPED_TRACE(m0);
        qxike_client_received_clear();
        runs.clear();
        AssHTabs_CleanAll(0);
        store(nets, m0, 0, htonl(0x6001));
        sa_in.spi = htonl(0x6101 + m0);
        sa_in.expiry = static_cast<uint32_t>(qxisakmpd_now() + 3600);
        sa_out = sa_in;
        script.push_back({QXIKE_P2_SA_ESTABLISHED, {}, {}});
        uint32_t m[2] = {m0, 0};
        uint32_t id2[2] = {htonl(0x6001), 0};
        ASSERT_EQ(qxike_send_request(ISAKMPD_REQ_MODIFY, kPeer, reinterpret_cast<uint8_t*>(m),
                                     reinterpret_cast<uint8_t*>(id2), 3, nets.data()),
                  0);
        turn();
        EXPECT_EQ(runs.size(), 1u);
        EXPECT_EQ(reply_types(), std::vector<int>{ISAKMPD_REP_PEER});
        // The new result replaced the old one under its methods key.
        EXPECT_EQ(AssHTabs_count(), 1u);
        Association key;
        key.peer = kPeer;
        key.spi_owner = SPI_OWNER_MINE;
        key.esp_in.spi = htonl(0x6101 + m0);
        EXPECT_NE(Ass_MatchPeerSpi(key), nullptr);
    }
    EXPECT_NE(log.text().find("ERROR: ModifySPI: empty methods for"), std::string::npos);
}

// The short form carries the block and the authentication text whole; the
// full form cuts the text to 511 characters; over 3700 bytes nothing goes.
TEST_F(DaemonTest, ReplyFormsAndSizeLimit) {
    struct Case {
        int user_auth;
        size_t text_len;
        bool sent;
        size_t length;
    } cases[] = {
        {1, 3700 - 32 - 372 - 1, true, 3700},
        {1, 3700 - 32 - 372, false, 0},
        {0, 600, true, 2560 + 372 + 512},
        {0, 0, true, 2560 + 372 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text_len);
        qxike_client_received_clear();
        auto* n = new Negotiation;
        n->ass->peer = kPeer;
        n->request_type = NEG_METHODS;
        n->user_auth = c.user_auth;
        InitializeIsakmpBuffer(&n->request, nets_block().data(), ISAKMPD_BLOCK_LEN);
        if (c.text_len) Negotiation_SetText(n, std::string(c.text_len, 't').c_str());
        EXPECT_EQ(ReplyBy(n), c.sent ? 0 : -1);
        turn();
        ASSERT_EQ(qxike_client_received_count(), c.sent ? 1u : 0u);
        if (!c.sent) continue;
        QxikeReceived r;
        qxike_client_received(0, &r);
        EXPECT_EQ(r.hdr.length, c.length);
        EXPECT_EQ(r.hdr.form, c.user_auth ? 1 : 0);
        EXPECT_EQ(r.body[r.body_len - 1], 0);
    }
    EXPECT_NE(log.text().find("ReplyBy: message too long 3701"), std::string::npos);
}

TEST_F(DaemonTest, ReplyTypesFollowTheRequestType) {
    struct Case {
        int request_type;
        int message;
    } cases[] = {{NEG_BY_PEER, 140}, {NEG_METHODS, 129}, {NEG_SPI, 130}, {NEG_MODIFY, 140},
                 {NEG_DELETE, 133},  {NEG_HOSTS, 142},   {4, 0}};
    for (const Case& c : cases) {
        qxike_client_received_clear();
        auto* n = new Negotiation;
        n->ass->peer = kPeer;
        n->ass->methods[0] = 0xabc;
        n->spis[0] = 0x11;
        n->delete_spi = 0x22;
        n->request_type = c.request_type;
        n->result_byte = 5;
        n->result_word = 0x1234;
        EXPECT_EQ(ReplyBy(n), c.message ? 0 : -1);
        turn();
        if (!c.message) {
            EXPECT_EQ(qxike_client_received_count(), 0u);
            continue;
        }
        ASSERT_EQ(qxike_client_received_count(), 1u);
        QxikeReceived r;
        qxike_client_received(0, &r);
        EXPECT_EQ(r.hdr.type, c.message);
        EXPECT_EQ(r.hdr.result_byte, 5);
        EXPECT_EQ(r.hdr.result_word, 0x1234);
        const uint32_t expect_id2 = c.message == 130 ? 0x11 : c.message == 133 ? 0x22 : 0xabc;
        EXPECT_EQ(id2_word(r, 0), expect_id2) << c.message;
    }
}

// A reply for a negotiation the peer began carries a block made here: the
// peer, its identities and whether this side began.
TEST_F(DaemonTest, NotifyWithoutARequestBlockMakesOne) {
    auto* n = new Negotiation;
    n->ass->peer = kPeer;
    n->ass->initiator = 1;
    for (int i = 0; i < 5; ++i) n->ass->ids[i] = 0x100 + i;
    ASSERT_EQ(Notify(n, NEG_BY_PEER), 0);
    turn();
    ASSERT_EQ(qxike_client_received_count(), 1u);
    QxikeReceived r;
    qxike_client_received(0, &r);
    EXPECT_EQ(r.hdr.type, 140);
    const uint8_t* block = r.body + 2560 - 32;
    uint32_t w;
    std::memcpy(&w, block + RQB_PEER, 4);
    EXPECT_EQ(w, kPeer);
    std::memcpy(&w, block + RQB_IDS + 8, 4);
    EXPECT_EQ(w, 0x102u);
    std::memcpy(&w, block + RQB_INITIATOR, 4);
    EXPECT_EQ(w, 1u);
    auto* m = new Negotiation;
    m->ass->peer = kPeer;
    EXPECT_EQ(Notify(m, 3), -1);
    EXPECT_EQ(m->killMe(), 0);
}

}  // namespace

// The association tables and the negotiation lists: newest first, expiry
// during a lookup, refused kills, wake-ups, the limit of 100 and the
// two-hourly expiry.
#include <algorithm>

#include "tests/qxisakmp/daemon_fixture.h"

using namespace daemon_test;

namespace {

Association* stored_spi(uint32_t spi) {
    Association key;
    key.peer = kPeer;
    key.spi_owner = SPI_OWNER_MINE;
    key.esp_in.spi = spi;
    return Ass_MatchPeerSpi(key);
}

TEST_F(DaemonTest, AssociationLookupsKeepTheNewestValidOne) {
    struct Case {
        const char* name;
        time_t first_hard, first_soft;    // from now
        time_t second_hard, second_soft;  // the newer one
        int skip_soft;
        uint32_t found;  // SPI, 0 none
        size_t left;
    } cases[] = {
        // Adding the second deletes the first under one methods key.
        {"both valid", 100, 50, 100, 50, 0, 0x2, 1},
        {"newer expired: destroyed, none left", 100, 50, -1, -1, 0, 0, 0},
        {"newer soft-expired, allowed", 100, 50, 100, -1, 0, 0x2, 1},
        {"newer soft-expired, skipped", 100, 50, 100, -1, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AssHTabs_CleanAll(0);
        const Bytes b = nets_block();
        store(b, 2, 0x10, 0x1, c.first_hard, c.first_soft);
        store(b, 2, 0x10, 0x2, c.second_hard, c.second_soft);
        Association key;
        key.peer = kPeer;
        key.methods[0] = 2;
        key.methods[1] = 0x10;
        std::memcpy(key.ids, b.data() + RQB_IDS, sizeof key.ids);
        Association* a = Ass_MatchPeerMethodsIDs(key, c.skip_soft);
        EXPECT_EQ(a ? a->esp_in.spi : 0u, c.found);
        EXPECT_EQ(AssHTabs_count(), c.left);
        EXPECT_EQ(stored_spi(0x1), nullptr);
    }
}

// Under one SPI key, an expired newest association is destroyed during the
// lookup and the older valid one is still found.
TEST_F(DaemonTest, AnExpiredAssociationMetInALookupGoesAndTheNextIsFound) {
    store(nets_block(), 3, 3, 0x7, 100, 50);
    store(hosts_block(), 4, 4, 0x7, -5, -5);
    ASSERT_EQ(AssHTabs_count(), 2u);
    Association* a = stored_spi(0x7);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->methods[0], 3u);
    EXPECT_EQ(AssHTabs_count(), 1u);
    EXPECT_NE(log.text().find("!!!! Association with peer 7f000001 ESP SPIs"), std::string::npos);
}

// With zero methods both methods keys are one: the association is entered
// once, found, and leaves every table cleanly.
TEST_F(DaemonTest, ZeroMethodsAreEnteredOnce) {
    Association* a = store(nets_block(), 0, 0, 0x31);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->in_tables);
    Association key;
    key.peer = kPeer;
    std::memcpy(key.ids, nets_block().data() + RQB_IDS, sizeof key.ids);
    EXPECT_EQ(Ass_MatchPeerMethodsIDs(key, 0), a);
    AssHTabs_CleanAllPeer(kPeer);
    EXPECT_EQ(AssHTabs_count(), 0u);
    EXPECT_EQ(log.text().find("deletion failed"), std::string::npos);
}

// A refused insertion is an error, never an exit: the tables stay as they
// were.
TEST_F(DaemonTest, ARefusedInsertionLeavesTheTablesAsTheyWere) {
    Association* a = store(nets_block(), 5, 5, 0x41);
    auto twin = std::make_unique<Association>();
    twin->peer = kPeer;
    twin->methods[0] = 6;  // another methods key, so nothing is replaced
    twin->icookie[0] = 1;  // another cookie key: entered, then taken out again
    std::memcpy(twin->ids, a->ids, sizeof twin->ids);
    twin->msgid = a->msgid;  // same message-id key and counter: refused
    twin->counter = a->counter;
    twin->hard_expiry = a->hard_expiry;
    EXPECT_EQ(AssHTabs_Store(std::move(twin)), -1);
    EXPECT_EQ(AssHTabs_count(), 1u);
    EXPECT_EQ(stored_spi(0x41), a);
    Association key;
    key.peer = kPeer;
    key.methods[0] = 6;
    std::memcpy(key.ids, a->ids, sizeof key.ids);
    EXPECT_EQ(Ass_MatchPeerMethodsIDs(key, 0), nullptr);
    EXPECT_NE(log.text().find("AssHTabs_AddAssTo: insertion has failed"), std::string::npos);
}

TEST_F(DaemonTest, TheHundredAndFirstNegotiationIsRefused) {
    ASSERT_EQ(start(), 0);
    for (uint32_t i = 0; i < 101; ++i) {
        script.push_back({QXIKE_CONTINUE, ike_packet(2, 0, static_cast<uint8_t>(i)), {}});
        // Hosts requests never wait behind the first phase 1.
        request_methods(hosts_block(), 0x100 + i, 0, ISAKMPD_REQ_HOSTS);
    }
    EXPECT_EQ(activeNegotiations().count, NEGOTIATIONS_MAX);
    EXPECT_EQ(runs.size(), 100u);
    EXPECT_NE(log.text().find("ISAKMP AddNegotiation: try to handle too many negotiations"), std::string::npos);
}

TEST_F(DaemonTest, KillsAreRefusedWhileBusyOrWhileAResendOrRepeatIsPending) {
    struct Case {
        const char* name;
        int initiator;
        int busy;
        bool retransmitting;
        bool repeat;
        bool killed;
    } cases[] = {
        {"idle", 1, 0, false, false, true},
        {"busy", 0, 1, false, false, false},
        {"started here, resend pending", 1, 0, true, false, false},
        {"started here, repeat pending", 1, 0, false, true, false},
        {"peer's, resend pending", 0, 0, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* n = new Negotiation;
        n->ass->peer = kPeer;
        n->ass->initiator = c.initiator;
        n->busy = c.busy;
        n->retransmitting = c.retransmitting;
        n->repeat_scheduled = c.repeat;
        ASSERT_EQ(AddNegotiation(&activeNegotiations(), n), 0);
        EXPECT_EQ(n->killMe() == 0, c.killed);
        if (!c.killed) {
            EXPECT_EQ(activeNegotiations().count, 1);
            n->busy = 0;
            n->retransmitting = n->repeat_scheduled = false;
            EXPECT_EQ(n->killMe(), 0);
        }
        EXPECT_EQ(activeNegotiations().count, 0);
    }
}

// A reload asks every negotiation to go: one started here with a resend
// pending refuses, stays listed (skipped by the matchers) and goes at its
// next tick with nothing left scheduled.
TEST_F(DaemonTest, ANegotiationRefusingADeleteAllStaysListedUntilItCanGo) {
    ASSERT_EQ(start(), 0);
    script.push_back({QXIKE_CONTINUE, ike_packet(2, 0, 0xA1), {}});
    request_methods(nets_block());
    ASSERT_EQ(activeNegotiations().count, 1);
    Negotiation* n = activeNegotiations().negs[0];
    ASSERT_EQ(qxike_send_request(ISAKMPD_REQ_RELOAD, 0, nullptr, nullptr, 0, nullptr), 0);
    turn();
    ASSERT_EQ(activeNegotiations().count, 1);
    EXPECT_TRUE(n->finished);
    Association key;
    key.peer = kPeer;
    key.methods[0] = 2;
    key.methods[1] = 0x10;
    std::memcpy(key.ids, nets_block().data() + RQB_IDS, sizeof key.ids);
    EXPECT_EQ(MatchPeerMethodsIDs(&activeNegotiations(), key), nullptr);
    peer_got(1000);
    advance(2100);
    EXPECT_EQ(activeNegotiations().count, 0);
    // Nothing of it runs any more.
    advance(40000, 1000);
    EXPECT_TRUE(peer_got().empty());
}

// Killing the awaited negotiation wakes its waiters, which ask again.
TEST_F(DaemonTest, WaitersAreWokenWhenTheAwaitedOneEnds) {
    ASSERT_EQ(start(), 0);
    script.push_back({QXIKE_CONTINUE, ike_packet(2, 0, 0xA1), {}});
    request_methods(nets_block());
    request_methods(nets_block());
    request_spi(htonl(0x8888), 0, nets_block());
    ASSERT_EQ(waitingNegotiations().count, 2);
    EXPECT_EQ(waitingNegotiations().negs[0]->waits_for, activeNegotiations().negs[0]);
    // The awaited one fails.
    script.push_back({QXIKE_ERROR, {}, {}});
    peer_send(ike_packet(2, 0, 0xA1, 0xB1));
    turn();
    EXPECT_EQ(waitingNegotiations().count, 0);
    // Each waiter asked again and negotiated on its own (the engine had no
    // more answers, so each ended with its reply).
    EXPECT_EQ(runs.size(), 4u);
    std::vector<int> types = reply_types();
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<int>{129, 129, 130}));
    EXPECT_NE(log.text().find("Wakeup: Wake negotiation peer 7f000001, methods 2-10"), std::string::npos);
    EXPECT_NE(log.text().find("Wakeup: Wake negotiation peer 7f000001, SPIs: 8888 0 owner: 1"), std::string::npos);
}

// Every two hours: expired associations and negotiations older than an
// hour go.
TEST_F(DaemonTest, TheTwoHourlyCleanUp) {
    ASSERT_EQ(start(), 0);
    store(nets_block(), 2, 2, 0x51, 3600, 3000);
    store(hosts_block(), 3, 3, 0x52, 3 * 3600, 3000);
    script.push_back({QXIKE_WAITFORMORE_ZLAN, {}, {}});
    qxisakmpd_handle_datagram(ike_packet(2).data(), ike_packet(2).size(), htonl(kPeer), htons(500));
    ASSERT_EQ(activeNegotiations().count, 1);
    StopRetransmitTick(activeNegotiations().negs[0]);
    clock_ms += 7200000;
    turn();
    EXPECT_EQ(AssHTabs_count(), 1u);
    EXPECT_EQ(activeNegotiations().count, 0);
    EXPECT_NE(log.text().find("Negotiations::DeleteExpired: neg"), std::string::npos);
}

TEST_F(DaemonTest, AccessorsOfTheEngine) {
    ASSERT_EQ(start(), 0);
    script.push_back({QXIKE_CONTINUE, ike_packet(2, 0, 0xA1), {}});
    request_methods(block(1, 1, 2, 2, 0, "gw-east"));
    ASSERT_EQ(activeNegotiations().count, 1);
    Negotiation* n = activeNegotiations().negs[0];
    const uint32_t id = static_cast<TestCxt*>(n->cxt)->id;
    EXPECT_EQ(Negotiations_FindByStateId(id), n);
    EXPECT_EQ(Negotiations_FindByStateId(id + 1), nullptr);
    EXPECT_EQ(Negotiation_GetLinked(n), n->cxt);
    EXPECT_EQ(Negotiation_GetLinked(nullptr), nullptr);
    ASSERT_NE(Negotiation_GetRequest(n), nullptr);
    EXPECT_STREQ(reinterpret_cast<char*>(Negotiation_GetRequest(n) + RQB_TEXT), "gw-east");
    EXPECT_EQ(n->text, "gw-east");
    Negotiation_SetText(n, "User successfully authenticated");
    EXPECT_EQ(n->text, "User successfully authenticated");
    script.push_back({QXIKE_PENDING, {}, {}});
    const size_t before = runs.size();
    Negotiation_ScheduleTalk(n);
    EXPECT_EQ(runs.size(), before);
    turn();
    EXPECT_EQ(runs.size(), before + 1);
}

// The back ends' callbacks resume the negotiation they name, or free what
// they bring when it has gone.
TEST_F(DaemonTest, CallbacksResumeTheirNegotiation) {
    ASSERT_EQ(start(), 0);
    script.push_back({QXIKE_CONTINUE, ike_packet(2, 0, 0xA1), {}});
    request_methods(nets_block());
    Negotiation* n = activeNegotiations().negs[0];
    const uint32_t id = static_cast<TestCxt*>(n->cxt)->id;
    const uint8_t data[200] = {7};
    script.assign(3, Step{QXIKE_PENDING, {}, {}});
    QxIkeValPeerCertCB(0, id, data, sizeof data);
    turn();
    EXPECT_TRUE(n->cert.have);
    EXPECT_EQ(n->cert.length, 128u);
    EXPECT_EQ(runs.size(), 2u);
    auto* auth = new XAuthObject{new uint32_t(id), 1, "ok"};
    XAuth_AUAuthIOFunc(auth);
    EXPECT_EQ(n->auth, auth);
    turn();
    XAuth_AUAuthReturnFunc(auth);
    EXPECT_EQ(n->auth, nullptr);
    EXPECT_EQ(n->cxt->p1->xauth_state, 4);
    turn();
    EXPECT_EQ(runs.size(), 4u);
    // Unknown ids: nothing runs, nothing leaks.
    QxIkeFindCertListCB(0, id + 5, nullptr, data, 4);
    XAuth_AUAuthIOFunc(new XAuthObject{new uint32_t(id + 5), 0, ""});
    XAuth_AUAuthReturnFunc(new XAuthObject{nullptr, 0, ""});
    turn();
    EXPECT_EQ(runs.size(), 4u);
    EXPECT_NE(log.text().find("XAuth_AUAuthReturnFunc: no negID"), std::string::npos);
}

}  // namespace

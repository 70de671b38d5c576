// The IKE SA store over the driver's IKE_SA_table and kernel buffers.
#include "qxisakmp/isakmp_timeout.h"
#include "tests/qxisakmp/daemon_fixture.h"

using namespace daemon_test;

namespace {

class SaStoreTest : public DaemonTest {
  public:
    // A phase-1 state with keys and cookies that differ by seed.
    static IkePhaseContext state(uint8_t seed, time_t expiry = 0) {
        IkePhaseContext s;
        // Seed 0x10 gives an initiator cookie of 10 to 17 and a responder cookie of 50 to 57 in
        // hex, so the owner of an entry can be read off its first cookie word.
        for (int i = 0; i < 8; ++i) {
            s.icookie[i] = static_cast<uint8_t>(seed + i);
            s.rcookie[i] = static_cast<uint8_t>(seed + 0x40 + i);
        }
        s.enc_row = 5;
        s.hash_row = 2;
        s.auth_method = 1;
        s.expiry = expiry;
        s.keys.prf_len = 20;
        std::memset(s.keys.skeyid_d, 0xd7, 20);
        std::memset(s.keys.skeyid_e, 0xe7, 20);
        s.keys.enc_key_len = 24;
        std::memset(s.keys.enc_key, 0xc7, 24);
        std::strcpy(s.user_name, "alice");
        return s;
    }
    // The length of a key tells the kind of entry: six words (peer, second word, four cookie
    // words) for an exact entry, two (peer, second word) for a peer entry.
    std::vector<std::vector<uint32_t>> keys() const {
        std::vector<std::vector<uint32_t>> out;
        for (const QxDrvEntry& e : drv->table_rows(IKE_SA_TABLE)) out.push_back(e.key);
        return out;
    }
    // The cookies the peer entry (peer, 0) names.
    uint32_t recent_first_cookie_word() const {
        // Value word 1 of a peer entry holds the first four bytes of the initiator cookie, so seed
        // 0x30 reads as 0x30313233. A missing entry gives 0, which no seed used here produces.
        std::vector<uint32_t> k = {kPeer, 0};
        auto e = drv->table_get(IKE_SA_TABLE, k);
        return e ? e->value.at(1) : 0;
    }
};

TEST_F(SaStoreTest, ExpiryRenegotiationAndBounds) {
    // The earliest of lifetime and certificate ends wins, and renegotiation falls 60 seconds
    // before it: 28800 with certificates ending at 1000 and 500 gives 500 and 440. A user SA is
    // capped at 86400 and has no such margin, so its two times are equal.
    struct Case {
        const char* name;
        time_t negotiated;  // from now, 0 none
        int user;
        time_t peer_cert, own_cert;  // from now, 0 none
        time_t expiry, reneg;        // from now
    } cases[] = {
        {"no lifetime: 30 days", 0, 0, 0, 0, 2592000, 2592000 - 60},
        {"negotiated", 28800, 0, 0, 0, 28800, 28740},
        {"user, no lifetime: one day", 0, 1, 0, 0, 86400, 86400},
        {"user, long lifetime: one day", 172800, 1, 0, 0, 86400, 86400},
        {"user, short lifetime", 3600, 1, 0, 0, 3600, 3600},
        {"peer certificate ends first", 28800, 0, 1000, 0, 1000, 940},
        {"own certificate ends first", 28800, 0, 1000, 500, 500, 440},
        {"certificates later than the lifetime", 600, 0, 9000, 9000, 600, 540},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The driver's table and the store's record of buffer references are separate, so both are
        // cleared; otherwise entries or counts of the previous case would reach into this one.
        drv->reset();
        sastore_forget_refs();
        const time_t now = qxisakmpd_now();
        // Zero has to stay zero: now + 0 would be a lifetime that ends at once, not the absence of
        // one.
        IkePhaseContext s = state(0x10, c.negotiated ? now + c.negotiated : 0);
        IkeSaExtra x;
        x.user_flag = c.user;
        x.peer_cert_expiry = c.peer_cert ? now + c.peer_cert : 0;
        x.own_cert_expiry = c.own_cert ? now + c.own_cert : 0;
        ASSERT_EQ(SAstore(&s, kPeer, &x), 0);
        const IkeSaRow* row = findSAByPeer(kPeer, 0, nullptr, 0);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(static_cast<time_t>(row->expiry) - now, c.expiry);
        EXPECT_EQ(static_cast<time_t>(row->reneg) - now, c.reneg);
        EXPECT_EQ(row->user_flag, static_cast<uint32_t>(c.user));
        EXPECT_STREQ(row->user, c.user ? "alice" : "");
        // Every entry times out with the SA.
        for (const QxDrvEntry& e : drv->table_rows(IKE_SA_TABLE)) {
            ASSERT_TRUE(e.expires.has_value());
            EXPECT_EQ(static_cast<time_t>(*e.expires - drv->now()), c.expiry);
        }
    }
}

TEST_F(SaStoreTest, TheRowCarriesTheStateAndNoKeyIsLogged) {
    IkePhaseContext s = state(0x20);
    IkeSaExtra x;
    x.second_word = 0;
    x.words[3] = 4500;
    ASSERT_EQ(SAstore(&s, kPeer, &x), 0);
    const IkeSaRow* row = findSAByPeer(kPeer, 0, nullptr, 1);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->icookie[0], 0x20);
    EXPECT_EQ(row->rcookie[7], 0x67);
    EXPECT_EQ(row->enc_alg, 5);
    EXPECT_EQ(row->hash_alg, 2);
    // key_len is the length of the PRF output, 20, not that of the 24-byte encryption key. The
    // next two checks look at the last byte of a key, which a copy cut short would lack.
    EXPECT_EQ(row->key_len, 20u);
    EXPECT_EQ(row->skeyid_d[19], 0xd7);
    EXPECT_EQ(row->enc_key[23], 0xc7);
    EXPECT_EQ(row->peer, kPeer);
    EXPECT_EQ(row->words[3], 4500u);
    const std::string text = log.text();
    // Each key is one repeated byte, so two neighbouring bytes of it printed as joined lower-case
    // hex would give one of the first three strings.
    for (const char* secret : {"d7d7", "e7e7", "c7c7", "d7 d7", "c7 c7"}) EXPECT_EQ(text.find(secret), std::string::npos);
}

// An older SA written without force gets its exact entry only: the peer
// entry keeps naming the newer one.
TEST_F(SaStoreTest, AnOlderSaWithoutForceLeavesThePeerEntry) {
    IkePhaseContext newer = state(0x30), older = state(0x50);
    ASSERT_EQ(SAstore(&newer, kPeer), 0);
    IkeSaRow old_row = *IkeSAFromState(&older, kPeer);
    ASSERT_EQ(WriteSA(&old_row, 0), 0);
    // Two exact entries, and the one peer entry that both SAs share.
    EXPECT_EQ(keys().size(), 3u);
    EXPECT_EQ(recent_first_cookie_word(), 0x30313233u);
    EXPECT_EQ(is_most_recent_sa(&old_row), 0);
    IkeSaRow new_row = *IkeSAFromState(&newer, kPeer);
    EXPECT_EQ(is_most_recent_sa(&new_row), 1);
    // The packet carries the older SA's cookies (0x50, and 0x50 + 0x40 = 0x90), which lead the
    // lookup to its exact entry although the peer entry names the newer SA.
    Bytes pkt = ike_packet(2, 0, 0x50, 0x90);
    const IkeSaRow* found = findSAByPeer(kPeer, 0, pkt.data(), 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->icookie[0], 0x50);
    // Forced, the older one becomes the peer's most recent.
    ASSERT_EQ(WriteSA(&old_row, 1), 0);
    EXPECT_EQ(recent_first_cookie_word(), 0x50515253u);
}

// A second word doubles every entry; deleting the SA removes all of them,
// and the kernel buffer goes with the last reference.
TEST_F(SaStoreTest, SecondWordDoublesTheEntriesAndDeletionFreesTheBuffer) {
    IkePhaseContext s = state(0x40);
    IkeSaExtra x;
    x.second_word = 0x77;
    ASSERT_EQ(SAstore(&s, kPeer, &x), 0);
    // The words 0x77 and 0 each get an exact and a peer entry, 2 x 2 = 4, and the four share one
    // kernel buffer.
    EXPECT_EQ(keys().size(), 4u);
    EXPECT_EQ(drv->kbuf_live(), 1u);
    EXPECT_NE(findSAByPeer(kPeer, 0x77, nullptr, 0), nullptr);
    // Built with the same extra values as the stored SA, because the second word is part of the
    // keys to be deleted.
    IkeSaRow row = *IkeSAFromState(&s, kPeer, &x);
    ASSERT_EQ(SAdeleteNoPL(&row), 0);
    EXPECT_TRUE(keys().empty());
    EXPECT_EQ(drv->kbuf_live(), 0u);
    EXPECT_EQ(sastore_kbuf_refs(), 0u);
}

TEST_F(SaStoreTest, AnSaPastItsRenegotiationIsNotValid) {
    // Expiry in 100 seconds puts renegotiation at 100 - 60 = 40. At 30 seconds the SA is valid; at
    // 50 it is past renegotiation but not expired, so only the lookup that does not ask for
    // validity finds it.
    IkePhaseContext s = state(0x60, qxisakmpd_now() + 100);
    ASSERT_EQ(SAstore(&s, kPeer), 0);
    clock_ms += 30 * 1000.0;
    EXPECT_NE(findSAByPeer(kPeer, 0, nullptr, 1), nullptr);
    clock_ms += 20 * 1000.0;
    EXPECT_EQ(findSAByPeer(kPeer, 0, nullptr, 1), nullptr);
    EXPECT_NE(findSAByPeer(kPeer, 0, nullptr, 0), nullptr);
}

// Delete-all keeps the entries the kernel flags kept; per-peer deletion
// touches one peer only.
TEST_F(SaStoreTest, DeleteAllKeepsFlaggedEntriesAndPerPeerDeletesOnePeer) {
    std::vector<uint32_t> exact_kept(13, 0), peer_kept(21, 0);
    // The element's words are counted from one across key and value: 6 key words + index 12 + 1 =
    // 19, and for the peer entry 2 + 20 + 1 = 23.
    exact_kept[12] = 1;  // word 19 of the element
    peer_kept[20] = 1;   // word 23 of the element
    drv->table_put(IKE_SA_TABLE, {0x0a000001, 0, 1, 2, 3, 4}, exact_kept);
    drv->table_put(IKE_SA_TABLE, {0x0a000001, 0}, peer_kept);
    // The values of this peer end before the flag's word, which has to count as not flagged.
    drv->table_put(IKE_SA_TABLE, {0x0a000002, 0, 1, 2, 3, 4}, {0, 0, 0});
    drv->table_put(IKE_SA_TABLE, {0x0a000002, 0}, {0, 1, 2, 3, 4, 0, 0});
    ASSERT_EQ(SAdeleteAll(), 0);
    EXPECT_EQ(keys(), (std::vector<std::vector<uint32_t>>{{0x0a000001, 0}, {0x0a000001, 0, 1, 2, 3, 4}}));

    drv->reset();
    sastore_forget_refs();
    IkePhaseContext a = state(0x11), b = state(0x22);
    ASSERT_EQ(SAstore(&a, 0x0a000001), 0);
    ASSERT_EQ(SAstore(&b, 0x0a000002), 0);
    ASSERT_EQ(DeleteAllPeersSAs(0x0a000001), 0);
    for (const auto& k : keys()) EXPECT_EQ(k[0], 0x0a000002u);
    // The loop above would also pass on an empty table; the count shows that the other peer kept
    // its exact and its peer entry.
    EXPECT_EQ(keys().size(), 2u);
    EXPECT_EQ(drv->kbuf_live(), 1u);
    ASSERT_EQ(DeleteAllPeersSAs(0x0a000002), 0);
    EXPECT_EQ(drv->kbuf_live(), 0u);
}

// A write that fails part-way removes what it wrote. What it had already
// replaced is put back only when the kernel takes writes again; while it
// refuses them, no entry names the failed SA at least.
TEST_F(SaStoreTest, AFailedWriteLeavesNothingOfItself) {
    // writes_passing is how many table writes succeed before the refusal starts. With a second
    // word there are four writes, two of them to exact entries, so after three at least one peer
    // entry has been replaced and cannot be put back while writes are refused; hence as_before is
    // false there.
    struct Case {
        const char* name;
        uint32_t second;
        int writes_passing;
        bool as_before;
    } cases[] = {{"peer entry refused", 0, 1, true},
                 {"copy with 0 refused", 9, 1, true},
                 {"last copy refused", 9, 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drv->reset();
        sastore_forget_refs();
        IkePhaseContext first = state(0x70);
        IkeSaExtra x;
        x.second_word = c.second;
        ASSERT_EQ(SAstore(&first, kPeer, &x), 0);
        const auto before = keys();
        drv->refuse_table_writes(IKE_SA_TABLE, 28, c.writes_passing);
        IkePhaseContext second = state(0x90);
        EXPECT_EQ(SAstore(&second, kPeer, &x), -1);
        drv->refuse_table_writes(IKE_SA_TABLE, 0);
        // The failed SA would show as 0x90919293. An exact entry has the cookie in its key, a peer
        // entry in its value, so the two kinds are checked in different places.
        for (const QxDrvEntry& e : drv->table_rows(IKE_SA_TABLE)) {
            if (e.key.size() == 6) EXPECT_EQ(e.key[2], 0x70717273u);
            else EXPECT_EQ(e.value.at(1), 0x70717273u);
        }
        EXPECT_EQ(drv->kbuf_live(), 1u);
        if (c.as_before) {
            EXPECT_EQ(keys(), before);
            IkeSaRow row = *IkeSAFromState(&first, kPeer, &x);
            // Equal keys do not show which SA the peer entry names, since that is in its value.
            EXPECT_EQ(is_most_recent_sa(&row), 1);
        }
    }
    EXPECT_NE(log.text().find("WriteSA: failed to set IKE_SA_table"), std::string::npos);
}

TEST_F(SaStoreTest, FailuresAreReported) {
    EXPECT_EQ(WriteSA(nullptr, 1), -1);
    EXPECT_NE(log.text().find("WriteSA: No sa given"), std::string::npos);
    // No SA has been stored in this test, and delete-all reports the table it cannot stat instead
    // of claiming success.
    EXPECT_EQ(SAdeleteAll(), -1);
    EXPECT_NE(log.text().find("SAdeleteAll: failed to stat tab IKE_SA_table."), std::string::npos);
    EXPECT_EQ(findSAByPeer(kPeer, 0, nullptr, 0), nullptr);
}

}  // namespace

namespace {

// The time-out decision sees this store: a quick mode whose phase-1 SA is
// five minutes old or more restarts, and that SA is due for renegotiation.
TEST_F(SaStoreTest, TheTimeoutDecisionRenewsAnOldPhase1Sa) {
    ASSERT_EQ(start(), 0);
    // The time-out code gets the daemon's clock, so that moving clock_ms ages the SA for the
    // decision and for the store alike.
    qxisakmp_set_clock([] { return qxisakmpd_now(); });
    // Without a lifetime the SA would be valid for 30 days less a minute, so its loss of validity
    // at 300 seconds comes from the time-out decision, not from its age.
    struct Case {
        double age_s;
        int decision;
        bool still_valid;
    } cases[] = {{299, QXIKE_TIMEOUT_ABORT, true}, {300, QXIKE_TIMEOUT_RESTART, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age_s);
        drv->reset();
        sastore_forget_refs();
        IkePhaseContext s = state(0x31);
        ASSERT_EQ(SAstore(&s, kPeer), 0);
        clock_ms += c.age_s * 1000;
        QxIkeNegCxt cxt;
        cxt.p1 = std::make_unique<IkePhaseContext>();
        cxt.p2 = std::make_unique<IkePhase2State>();
        cxt.p2->stage = 1;
        // The negotiation holds the address in network order, the store takes it in host order.
        cxt.p2->peer_addr = htonl(kPeer);
        EXPECT_EQ(qxIsakmp_Timeout(&cxt), c.decision);
        EXPECT_EQ(findSAByPeer(kPeer, 0, nullptr, 1) != nullptr, c.still_valid);
    }
    qxisakmp_set_clock(nullptr);
}

}  // namespace

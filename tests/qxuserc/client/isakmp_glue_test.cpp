// What the user sees of IKE negotiations: one status line per address from
// the daemon's progress codes, failure texts and error records by code and
// result type, success reports, and one verdict for the held packet.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/qxcrypto/schemes/qxipsec.h"
#include "lib/qxcrypto/schemes/qxisakmp_recv.h"
#include "lib/qxsys/qxhold.h"
#include "lib/qxu/qxfile.h"
#include "qxisakmp/isakmp_request.h"
#include "qxisakmp/isakmp_sarows.h"
#include "qxisakmp/isakmpd.h"
#include "qxuserc/client/qxuserc_isakmp.h"
#include "qxuserc/client/qxuserc_report.h"
#include "qxz_fixture.h"

using namespace qxz_test;

namespace {

class IsakmpGlue : public QxzTest {
protected:
    void TearDown() override {
        qxuserc_isa_status_clear();
        QxzTest::TearDown();
    }
    // The reports of a type since the mark.
    std::vector<engine_test::Seen> since(size_t mark, int type) {
        std::vector<engine_test::Seen> out;
        auto all = prompts.seen();
        for (size_t i = mark; i < all.size(); ++i)
            if (all[i].type == type) out.push_back(all[i]);
        return out;
    }
    static std::vector<uint8_t> log_record(uint32_t first, uint32_t second, uint32_t code) {
        std::vector<uint8_t> r(100, 0);
        qxipsec_put_word(r.data(), 8, htonl(first));
        qxipsec_put_word(r.data(), 12, htonl(second));
        qxipsec_put_word(r.data(), 68, code);
        return r;
    }
    // The receivers' calls into the glue, as the engine installs them.
    static void install_glue_calls() {
        QxIsakmpEngineCalls calls;
        calls.error = qxuserc_isakmp_error;
        calls.success = qxuserc_isakmp_report_success;
        calls.log = Kestrevane_isakmp_log;
        qxisakmp_set_engine_calls(calls);
    }
    // The request block of a connection through the stub gateway, naming the
    // held packet.
    static std::vector<uint8_t> block(uint32_t hold) {
        std::vector<uint8_t> b(qxrqb::length, 0);
        qxipsec_put_word(b.data(), 8, htonl(kSrc));
        qxipsec_put_word(b.data(), 12, htonl(kDst));
        qxipsec_put_word(b.data(), qxrqb::packet_id, hold);
        qxipsec_put_word(b.data(), qxrqb::peer, kGw);
        return b;
    }
};

TEST_F(IsakmpGlue, ProgressCodesKeepOneLinePerAddress) {
    const uint32_t kOther = 0x0a000009;
    const int base = qxuserc_status_depth();
    for (uint32_t code : {3u, 3u, 5u}) Kestrevane_isakmp_log(log_record(kSrc, kDst, code).data(), "x");
    Kestrevane_isakmp_log(log_record(kOther, 0, 1).data(), nullptr);  // keyed by the first address
    EXPECT_EQ(qxuserc_status_depth(), base + 2);
    ASSERT_TRUE(qxuserc_find_isa_entry(kDst));
    ASSERT_TRUE(qxuserc_find_isa_entry(kOther));
    auto lines = since(0, 6);
    ASSERT_FALSE(lines.empty());
    struct Case {
        uint32_t code;
        const char* line;  // the key's line afterwards, null when gone
        int error;         // an error record posted, 0 when none
    };
    const Case cases[] = {
        {16, "Exchanging keys with firewall . . . . .", 0},
        {0, "Exchanging keys with firewall . . . . .", 0},
        {14, "Exchanging keys with firewall . . . .", 0},
        {15, "Exchanging keys with firewall . . . . . .", 0},
        {13, "Exchanging keys with firewall .", 0},
        {9, "Exchanging keys with firewall . . . . . . . . .", 0},
        {11, nullptr, 0},
        {2, "Exchanging keys with firewall . .", 0},
        {12, nullptr, 1001},
    };
    std::string current = "Exchanging keys with firewall . . . . .";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const size_t mark = prompts.seen().size();
        Kestrevane_isakmp_log(log_record(kSrc, kDst, c.code).data(), "x");
        QxusercIsaEntry* e = qxuserc_find_isa_entry(kDst);
        EXPECT_EQ(e != nullptr, c.line != nullptr);
        auto errors = since(mark, 5);
        EXPECT_EQ(errors.size(), c.error ? 1u : 0u);
        if (c.error && !errors.empty()) {
            EXPECT_EQ(errors[0].code, c.error);
        }
        auto shown = since(mark, 6);
        if (c.line && std::string(c.line) != current) {
            ASSERT_FALSE(shown.empty());
            EXPECT_EQ(shown.back().name, std::string(c.line) + " \n");  // the status message's form
        }
        if (c.line) current = c.line;
        EXPECT_TRUE(qxuserc_find_isa_entry(kOther)) << "another key's line stays";
    }
    EXPECT_EQ(qxuserc_status_depth(), base + 1);
}

TEST_F(IsakmpGlue, FailuresTellTheUserAndEndThePacket) {
    struct Case {
        const char* what;
        uint16_t code;
        uint8_t result_type;
        const char* peer_text;
        const char* shown;  // the type-24 prompt (substring), null when none
        int error;          // the error record, 0 when none
        int rc;
    };
    const Case cases[] = {
        {"certificate, no peer text", 20, 0, nullptr,
         "Could not validate the certificate used by a Firewall at site acme.\nMake sure you are using the right "
         "certificate",
         0, 0},
        {"user not defined", 14, 0, nullptr,
         "Negotiation with firewall at site acme has failed.\nMake sure the user is properly defined on the firewall.",
         0, 0},
        {"notify with the peer's text", 9, 0, "bad SPI",
         "Negotiation with firewall at site acme has failed.\nbad SPI", 0, 0},
        {"notify without text", 9, 0, nullptr, "has failed.\nReceived notification:", 0, 0},
        {"credentials", 24, 0, nullptr, "Please make sure you used the right credentials.", 0, 0},
        {"revoked", 9102, 0, "", "has been revoked \nby the CA at site acme.\n", 0, 0},
        {"unknown code", 777, 0, nullptr, nullptr, 0, 0},
        {"no answer", 0, 3, nullptr, nullptr, 1004, 0},
        {"type 2", 0, 2, nullptr, "Authentication with firewall at site  acme has failed.\n Please make sure", 0, 0},
        {"type 5", 0, 5, nullptr, nullptr, 1031, 0},
        {"type 6", 0, 6, nullptr, nullptr, 1028, 0},
        {"type 7", 0, 7, nullptr, nullptr, 1026, 0},
        {"unknown type", 0, 42, nullptr, nullptr, 1001, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t id = drv->hold_packet({kSrc, 1025, kDst, 80, 6});
        Kestrevane_isakmp_log(log_record(kSrc, kGw, 3).data(), nullptr);  // the gateway's line goes
        const size_t mark = prompts.seen().size();
        IsakmpdMessage hdr{};
        hdr.type = 129;
        hdr.result_byte = c.result_type;
        hdr.result_word = c.code;
        const auto b = block(id);
        EXPECT_EQ(qxuserc_isakmp_error(&hdr, b.data(), 129, c.peer_text), c.rc);
        auto reports = since(mark, 24);
        ASSERT_EQ(reports.size(), c.shown ? 1u : 0u);
        if (c.shown) {
            EXPECT_NE(reports[0].text.find(c.shown), std::string::npos) << reports[0].text;
            EXPECT_NE(reports[0].text.find(":done"), std::string::npos) << reports[0].text;
            EXPECT_NE(reports[0].text.find(":info"), std::string::npos);
        }
        auto errors = since(mark, 5);
        ASSERT_EQ(errors.size(), c.error ? 1u : 0u);
        if (c.error) {
            EXPECT_EQ(errors[0].code, c.error);
        }
        EXPECT_FALSE(qxuserc_find_isa_entry(kGw));
        EXPECT_EQ(drv->packet_state(id), QxDrvPacket::discarded);
    }
    EXPECT_TRUE(drv->faults().empty()) << "one verdict per packet";
    const size_t mark = prompts.seen().size();
    EXPECT_EQ(qxuserc_isakmp_error(nullptr, nullptr, 129, nullptr), -1);
    auto errors = since(mark, 5);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 1001);
}

TEST_F(IsakmpGlue, SuccessReports) {
    struct Case {
        uint8_t result_type;
        uint16_t code;
        bool shown;
        int rc;
    };
    const Case cases[] = {{4, 0, true, 0}, {0, 0, false, 0}, {9, 0, false, -1}, {4, 12, false, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.result_type) * 100 + c.code);
        const uint32_t id = drv->hold_packet({kSrc, 1025, kDst, 80, 6});
        const size_t mark = prompts.seen().size();
        IsakmpdMessage hdr{};
        hdr.result_byte = c.result_type;
        hdr.result_word = c.code;
        const auto b = block(id);
        EXPECT_EQ(qxuserc_isakmp_report_success(&hdr, b.data(), 129, "be nice"), c.rc);
        auto reports = since(mark, 24);
        ASSERT_EQ(reports.size(), c.shown ? 1u : 0u);
        if (c.shown) {
            EXPECT_NE(reports[0].text.find("User authenticated by firewall at site  acme."), std::string::npos)
                << reports[0].text;
            EXPECT_NE(reports[0].text.find(":authenticated"), std::string::npos);
            EXPECT_NE(reports[0].text.find("be nice"), std::string::npos);
        }
        EXPECT_EQ(since(mark, 5).size(), c.rc ? 1u : 0u);
        // A failed report ends the packet; a success leaves it to its SAs.
        EXPECT_EQ(drv->packet_state(id), c.rc ? QxDrvPacket::discarded : QxDrvPacket::held);
        if (!c.rc) qxdelhold(id);
    }
}

TEST_F(IsakmpGlue, ReportSetAndItsType) {
    const size_t mark = prompts.seen().size();
    const auto b = block(0);
    EXPECT_EQ(qxuserc_isakmp_report_state(7, kGw, 0, 0, "Password:", nullptr, 1, 1, b.data()), 0);
    EXPECT_EQ(qxuserc_isakmp_report_state(0, kGw, 0, 1, "done", nullptr, 0, 0, nullptr), 0);
    auto first = since(mark, 16);
    ASSERT_EQ(first.size(), 1u);
    for (const char* part : {":MachineStateId (7)", ":gw (2130706433)", ":prompt (\"Password:\")", ":is_hybrid",
                             ":firsttime", ":info"})
        EXPECT_NE(first[0].text.find(part), std::string::npos) << part << " in " << first[0].text;
    auto later = since(mark, 24);
    ASSERT_EQ(later.size(), 1u);
    for (const char* absent : {"MachineStateId", ":info", "firsttime"})
        EXPECT_EQ(later[0].text.find(absent), std::string::npos) << absent;
}

// Answers that find no waiting negotiation: an acknowledgement gives no
// second verdict; a stale answer tells the user, a stale cancel not.
TEST_F(IsakmpGlue, AnswersWithoutANegotiation) {
    struct Case {
        const char* what;
        uint32_t state_id;
        bool cancelled, with_block;
        int error;
        bool discarded;
    };
    const Case cases[] = {
        {"acknowledgement: the failure ended the packet", 0, false, true, 0, false},
        {"acknowledgement without block", 0, false, false, 0, false},
        {"timed out", 4242, false, false, 1036, false},
        {"timed out, cancelled", 4242, true, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t id = drv->hold_packet({kSrc, 1025, kDst, 80, 6});
        const auto b = block(id);
        const size_t mark = prompts.seen().size();
        QxusercIkeAnswer a;
        a.gw = kGw;
        a.user_name = "u";
        a.password = "p";
        a.state_id = c.state_id;
        a.cancelled = c.cancelled;
        a.block = c.with_block ? b.data() : nullptr;
        EXPECT_EQ(qxuserc_isakmp_got_auth(a), 0);
        auto errors = since(mark, 5);
        ASSERT_EQ(errors.size(), c.error ? 1u : 0u);
        if (c.error) {
            EXPECT_EQ(errors[0].code, c.error);
        }
        EXPECT_EQ(drv->packet_state(id), c.discarded ? QxDrvPacket::discarded : QxDrvPacket::held);
        if (!c.discarded) qxdelhold(id);
    }
    // A failure report and then the user's acknowledgement of it: one
    // verdict for the packet.
    const uint32_t id = drv->hold_packet({kSrc, 1025, kDst, 80, 6});
    const auto b = block(id);
    IsakmpdMessage hdr{};
    hdr.result_word = 24;
    EXPECT_EQ(qxuserc_isakmp_error(&hdr, b.data(), 129, nullptr), 0);
    QxusercIkeAnswer ack;
    ack.gw = kGw;
    ack.block = b.data();
    EXPECT_EQ(qxuserc_isakmp_got_auth(ack), 0);
    EXPECT_EQ(drv->packet_state(id), QxDrvPacket::discarded);
    EXPECT_TRUE(drv->faults().empty()) << "a second verdict";
}

// Damaged daemon messages reach the glue through the receivers as the
// engine installs them: an error, nothing shown from outside the message,
// the packet answered once.
TEST_F(IsakmpGlue, DamagedAnswersThroughTheReceivers) {
    install_glue_calls();
    struct Case {
        const char* what;
        int type;
        uint8_t form;
        size_t body;        // bytes of body
        bool named;         // the body's block names the packet
        int rc;
        int error;          // error record posted
        bool discarded;
    };
    const Case cases[] = {
        {"error under 404 bytes: no block", 129, 1, 100, false, -1, 1001, false},
        {"error, short form, text without its end", 129, 1, 372 + 40, true, 0, 0, true},
        {"error of 130, full form", 130, 0, 2900 + 8, true, 0, 0, true},
        {"unknown type", 150, 0, 2900, true, -1, 0, false},
        {"log record without text", 138, 0, 100, false, -1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t id = drv->hold_packet({kSrc, 1025, kDst, 80, 6});
        std::vector<uint8_t> body(c.body, 'z');  // texts that never end
        const auto b = block(id);
        const size_t at = c.form == 1 ? 0 : 2528;
        if (c.named) std::memcpy(body.data() + at, b.data(), b.size());
        IsakmpdMessage hdr{};
        hdr.type = static_cast<uint8_t>(c.type);
        hdr.form = c.form;
        hdr.result_word = 24;  // credentials refused: a failure reply
        std::memset(hdr.id2, 1, 8);
        const size_t mark = prompts.seen().size();
        EXPECT_EQ(qxisakmp_client_receive(&hdr, body.data(), body.size()), c.rc);
        auto errors = since(mark, 5);
        ASSERT_EQ(errors.size(), c.error ? 1u : 0u);
        if (c.error) {
            EXPECT_EQ(errors[0].code, c.error);
        }
        for (const auto& r : since(mark, 24)) {
            EXPECT_NE(r.text.find("Authentication with firewall at site acme has failed."), std::string::npos);
            EXPECT_LT(r.text.size(), 2000u) << "text read past the body";
        }
        EXPECT_EQ(drv->packet_state(id), c.discarded ? QxDrvPacket::discarded : QxDrvPacket::held);
        if (!c.discarded) qxdelhold(id);
    }
    EXPECT_TRUE(drv->faults().empty());
    qxisakmp_set_engine_calls({});
}

void receive_reply(const IsakmpdMessage* hdr, const uint8_t* body, size_t len) {
    qxisakmp_client_receive(hdr, body, len);
}

// The daemon's own replies, through its pipe, to the receivers and on to
// the kernel tables and the user: the header's result and the second
// identifier mean the same at both ends.
TEST_F(IsakmpGlue, DaemonRepliesReachTheTablesAndTheUser) {
    install_glue_calls();
    qxike_set_client_receiver(receive_reply);
    constexpr uint32_t kMethods = 0x00010203;  // transform 3, crypt row 2, MAC row 1
    enum Verdict { held, passed, discarded };
    struct Case {
        const char* what;
        int request_type;
        uint8_t result_byte;
        uint16_t result_word;
        int user_auth;     // 1: the short form, no SA records
        bool hold;         // the block names a held packet
        int error;         // error record posted, 0 when none
        const char* shown; // the failure text shown to the user, null when none
        Verdict verdict;
        bool connection;   // a "connections" entry is made
    };
    const Case cases[] = {
        {"SAs by methods", NEG_METHODS, 0, 0, 0, true, 0, nullptr, passed, true},
        {"SAs by SPI: the SPIs in the header", NEG_SPI, 0, 0, 0, true, 0, nullptr, passed, false},
        {"SAs for two hosts", NEG_HOSTS, 0, 0, 0, false, 0, nullptr, held, false},
        {"no answer from the gateway", NEG_METHODS, 3, 0, 1, true, 1004, nullptr, discarded, false},
        {"credentials refused", NEG_METHODS, 0, 24, 1, true, 0, "Please make sure you used the right credentials.",
         discarded, false},
        {"failure with SA records", NEG_METHODS, 9, 0, 0, true, 1001, nullptr, discarded, false},
    };
    uint32_t spi = 0x4400;
    drv->record_calls(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drv->clear_calls();
        const uint32_t id = drv->hold_packet({kSrc, 1025, kDst, 80, 6});
        const size_t mark = prompts.seen().size();
        const size_t conns = drv->table_rows("connections").size();
        const uint32_t in_spi = ++spi, out_spi = ++spi;
        auto* n = new Negotiation;
        Association& a = *n->ass;
        a.peer = kGw;
        a.methods[0] = kMethods;
        for (EspSa* e : {&a.esp_in, &a.esp_out}) {
            e->kind = 2;
            e->spi = e == &a.esp_in ? in_spi : out_spi;
            e->transform_id = 3;
            e->crypt_row = 2;
            e->mac_row = 1;
            e->addr_word = kGw;
            e->own_first = e->own_last = kSrc;
            e->peer_first = e->peer_last = kDst;
            e->expiry = static_cast<uint32_t>(qx_time() + 3600);
        }
        n->spis[0] = in_spi;
        n->request_type = c.request_type;
        n->result_byte = c.result_byte;
        n->result_word = c.result_word;
        n->user_auth = c.user_auth;
        auto b = block(c.hold ? id : 0);
        b[qxrqb::direction] = 1;
        InitializeIsakmpBuffer(&n->request, b.data(), b.size());
        ASSERT_EQ(ReplyBy(n), 0);
        run(50);
        auto errors = since(mark, 5);
        ASSERT_EQ(errors.size(), c.error ? 1u : 0u);
        if (c.error) {
            EXPECT_EQ(errors[0].code, c.error);
        }
        auto shown = since(mark, 24);
        ASSERT_EQ(shown.size(), c.shown ? 1u : 0u);
        if (c.shown) {
            EXPECT_NE(shown[0].text.find(c.shown), std::string::npos) << shown[0].text;
        }
        // The stand-in keeps a released packet held until a table decides:
        // the release request is what the engine owes.
        int releases = 0;
        for (const QxDrvCall& call : drv->calls()) {
            uint32_t w = 0;
            if (call.code == QXSENDHOLD && call.block.size() >= 4) std::memcpy(&w, call.block.data(), 4);
            if (w == id) ++releases;
        }
        EXPECT_EQ(releases, c.verdict == passed ? 1 : 0);
        EXPECT_EQ(drv->packet_state(id), c.verdict == discarded ? QxDrvPacket::discarded : QxDrvPacket::held);
        if (c.verdict != discarded) qxdelhold(id);
        EXPECT_EQ(drv->table_rows("connections").size(), conns + (c.connection ? 1 : 0));
        const uint32_t out_key[2] = {kGw, out_spi};
        std::vector<uint32_t> value;
        int count = 0;
        const bool keyed = qx_dtab_get("outbound_SPI", out_key, 2, &value, &count) > 0;
        EXPECT_EQ(keyed, !c.error && !c.shown && c.verdict != discarded);
        if (keyed) {
            QxIpsecKey k{};
            size_t got = 0;
            ASSERT_EQ(qx_kbuf_get(value[0], &k, sizeof k, &got), 0);
            EXPECT_EQ(k.esp_methods, kMethods) << "the SAs' methods, not the SPIs of the header";
        }
    }
    drv->record_calls(false);
    EXPECT_TRUE(drv->faults().empty()) << "one verdict per packet";
    // Every row names its kernel buffer first; the rows go with the test.
    for (const char* t :
         {"inbound_SPI", "outbound_SPI", "ISAKMP_ESP_table", "ISAKMP_AH_table", "userc_session", "connections"}) {
        for (const auto& r : drv->table_rows(t)) {
            qx_kbuf_free(r.value[0], __FILE__, __LINE__);
            qx_dtab_del(t, r.key.data(), static_cast<int>(r.key.size()));
        }
    }
    qxike_set_client_receiver(nullptr);
    qxisakmp_set_engine_calls({});
}

}  // namespace

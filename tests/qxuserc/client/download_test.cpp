// Topology downloads from a test management server on 127.0.0.1, made of
// the remote-call layer and signing with keys made by openssl genrsa.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/qxcrypto/qxkey/qxkeyutil.h"
#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "lib/qxu/qxprint.h"
#include "platform/win/osinfo.h"
#include "platform/win/token.h"
#include "qxd/qxargs.h"
#include "qxd/qxconnect.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_entrust.h"
#include "qxuserc/client/qxuserc_manager.h"
#include "tests/lib/qxcrypto/ssl/ssl_fixture.h"
#include "tests/qxd/certlogin_pki.h"
#include "tests/qxd/qxd_fixture.h"
#include "tests/qxd/ssllogin_server.h"
#include "tests/qxuserc/client/engine_fixture.h"
#include "tests/qxuserc/client/mgmt_login.h"
#include "tests/qxuserc/client/mgmt_server.h"
#include "tests/qxuserc/client/sitedb_fixture.h"

namespace {

using namespace mgmt_test;
using sitedb_test::text_of;

// Fixture for a download from a server in the test itself. Three RSA keys are shared by the suite,
// while the directory, log and site database belong to one test. A test makes a record with
// manager(), starts a server, writes its port into the configuration with configure(), runs the
// update and joins the server before looking at what it saw. The server has to come before
// configure(), because its port is known only then.
class DownloadTest : public sitedb_test::SiteDb {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the final name over the six X's, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/qxkeys-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        keydir_ = tmpl;
        // The loop runs over the addresses of the static pointers, so the assignment lands in the
        // members themselves; the address also picks the key's file name. release() gives up the
        // smart pointer's ownership, which leaves the delete to TearDownTestSuite.
        for (auto* k : {&a_, &b_, &c_}) {
            *k = genrsa(keydir_, k == &a_ ? "a" : k == &b_ ? "b" : "c").release();
            ASSERT_NE(*k, nullptr) << "openssl genrsa failed";
        }
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also works when key generation stopped
        // part of the way through.
        for (auto* k : {&a_, &b_, &c_}) {
            delete *k;
            *k = nullptr;
        }
        std::filesystem::remove_all(keydir_);
    }
    void SetUp() override {
        // The base class runs first because dir_ is used right after it. TearDown goes the other
        // way round: the log lies under dir_ and is closed before the base class cleans up.
        SiteDb::SetUp();
        std::filesystem::create_directories(dir_ + "/conf");
        log_ = dir_ + "/qxenc.log";
        qx_log_open(log_.c_str(), 0);
    }
    void TearDown() override {
        qx_log_close();
        SiteDb::TearDown();
    }
    // Path of this test's log, read back to look for the fallback message and to explain a failed
    // update.
    std::string log_;
    // userc.C with the option lines, and ports.conf naming the daemon's port.
    void configure(const std::string& options, int qxd_port, const std::string& managers = "") {
        // Tests call this once per table row, so a database left open by the row before is closed
        // first. If that close fails, the ASSERT leaves the function and the old configuration
        // stays.
        if (qxuserc_db_is_open()) {
            ASSERT_EQ(qxuserc_db_close(), 0);
        }
        // Both arguments are pasted in as set text and must bring their own tabs, parentheses and
        // line ends. With managers left empty the database lists no site, which is enough for
        // tests that build their record with manager().
        open_with("(database\n\t:gws ()\n\t:managers (\n" + managers + "\t)\n\t:policy_servers ()\n\t:options (\n" +
                  options + "\t)\n)\n");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before any update can read it.
        std::ofstream(dir_ + "/conf/ports.conf") << "qxd=" << qxd_port << "\n";
    }
    // The manager record of site "acme" on 127.0.0.1, with a stored key.
    static QxSet* manager(RsaKey* stored) {
        // The caller owns the returned set and frees it with qxset_free. With a null key the
        // record has no "key" member at all, which is the state before a first download.
        QxSet* m = qxset_read_text("(acme\n\t:obj (\n\t\t: (127.0.0.1)\n\t\t:type (node)\n\t)\n)");
        if (stored) qxobj_set_member(m, "key", public_object(stored));
        return m;
    }
    // One download from a server that answers a; the request it saw.
    QxusercResult download(QxSet* m, const Answer& a, QxusercDownload* out, const std::string& extra_options = "") {
        // The topology port and the daemon's port are given the same number here, so the download
        // has a single place to call. What the port choice does with two numbers is tested in
        // PortsAndTheirFallback.
        std::unique_ptr<qxdtest::Server> server = serve(a, &seen_request_);
        configure("\t\t:gettopo_port (" + std::to_string(server->port()) + ")\n" + extra_options, server->port());
        QxusercResult r = qxuserc_manager_update(m, out, nullptr);
        // Joined before returning, so the server is done with seen_request_ when the caller reads
        // it.
        server->join();
        return r;
    }
    // Static because SetUpTestSuite is static and fills these before any test object exists;
    // inline lets the class body define them.
    static inline std::string keydir_;
    static inline RsaKey* a_ = nullptr;
    static inline RsaKey* b_ = nullptr;
    static inline RsaKey* c_ = nullptr;
    // Overwritten by the next download(), so a test that compares two requests has to copy the
    // first.
    std::string seen_request_;
};

// Each row is one download on a new record. A success has to leave its marks on the record
// (method, dnsinfo, date, key), and a failure has to leave the record's text exactly as it was.
TEST_F(DownloadTest, RepliesAreTrustedByTheirKey) {
    struct Case {
        const char* what;
        RsaKey* stored;
        Answer answer;
        std::string options;
        int code;     // 0 or the result's code
        int checked;  // on success
        RsaKey* kept;  // the key the record holds afterwards
    };
    // signed_by takes the signing key first and the key carried in the reply second. With a_
    // stored, signed_by(b_, b_) gives code 0, checked 0 and b_ kept, since the reply agrees with
    // itself. signed_by(c_, b_) gives 1009 and a_ stays, since the signer is neither the stored
    // key nor the carried one.
    const std::vector<Case> cases = {
        {"first download: the key is stored unchecked", nullptr, signed_by(a_, a_), "", 0, 0, a_},
        {"signed by the stored key", a_, signed_by(a_, a_), "", 0, 1, a_},
        {"signed by a new key it carries: taken unchecked", a_, signed_by(b_, b_), "", 0, 0, b_},
        {"signed by a key matching neither", a_, signed_by(c_, b_), "", 1009, 0, a_},
        {"first download signed by another key than it carries", nullptr, signed_by(c_, b_), "", 1009, 0, nullptr},
        {"the request echoed with another challenge", a_, changed(signed_by(a_, a_), [](Answer& a) { a.other_challenge = true; }), "", 1008, 0, a_},
        {"signed without a value part", a_, changed(signed_by(a_, a_), [](Answer& a) { a.no_val = true; }), "", 1008, 0, a_},
        {"no key", a_, Answer{}, "", 1008, 0, a_},
        {"no key, unsigned allowed", nullptr, Answer{}, "\t\t:allow_unsigned_topo (true)\n", 0, 0, nullptr},
        {"unsigned with a key", nullptr, signed_by(nullptr, a_), "\t\t:allow_unsigned_topo (true)\n", 1009, 0, nullptr},
        {"server could not sign", a_, with_rc(3), "", 1005, 0, a_},
        {"server is no CA", a_, with_rc(7), "", 1006, 0, a_},
        {"server claims another key", a_, with_rc(6), "", 1007, 0, a_},
        {"another server error", a_, with_rc(9), "", 1007, 0, a_},
        {"server failed internally", a_, with_rc(-1), "", -1, 0, a_},
        {"server wants a login", a_, changed(Answer{}, [](Answer& a) { a.status = AL_TOPO_NEEDS_SSL; }), "", -2, 0, a_},
        {"reply cut short", a_, raw("(\n\t:val (\n\t\t:key ("), "", 1008, 0, a_},
        {"reply not a set", a_, raw("not a set at all"), "", 1008, 0, a_},
        {"key of the wrong kind", a_, raw("(\n\t:val (\n\t\t:key (text)\n\t)\n\t:signature (00)\n)"),
         "", 1008, 0, a_},
        {"signature not hex", a_, Answer{}, "", 1009, 0, a_},
    };
    // A download dates the record by the keys' clock.
    constexpr int64_t kNow = 1700000000;
    // kNow is a constexpr local, so the lambda can return it without a capture.
    key_set_clock([] { return kNow; });
    // The destructor puts the clock back even when an ASSERT leaves the test early; otherwise the
    // fixed time would leak into later tests.
    struct ClockBack {
        ~ClockBack() { key_set_clock(nullptr); }
    } clock_back;
    // The row is copied because the table is const and the row with the damaged signature gets its
    // answer filled in below.
    for (const Case& c0 : cases) {
        Case c = c0;
        SCOPED_TRACE(c.what);
        // The good reply is cut just before its signature member and closed again with "zz", which
        // is not hex. The value part stays as it was signed, so the signature text is the only
        // thing damaged.
        if (std::string(c.what) == "signature not hex") {
            // A good reply whose signature text is damaged.
            std::string good = answer_text(signed_by(a_, a_), "(topology-request)");
            c.answer.raw = good.substr(0, good.find(":signature (")) + ":signature (zz)\n)";
        }
        QxSet* m = manager(c.stored);
        // Taken before the update, as text, so that a failed download can be compared with it
        // member by member.
        const std::string before = text_of(m);
        QxusercDownload d;
        QxusercResult r = download(m, c.answer, &d, c.options);
        EXPECT_EQ(r.code(), c.code) << (r.error() ? r.error()->text : "");
        if (c.code == 0) {
            // An ASSERT and not an EXPECT, because the next line uses the topology.
            ASSERT_NE(d.topology, nullptr);
            EXPECT_STREQ(qxset_name(d.topology), "topology");
            EXPECT_EQ(d.checked, c.checked);
            EXPECT_STREQ(qxobj_get_str(m, "last_auth_method"), "none");
            EXPECT_TRUE(m->find_member(QxAtom("dnsinfo")));
            EXPECT_EQ(qxuserc_manager_getdate(m), kNow);
        } else {
            EXPECT_EQ(d.topology, nullptr);
            EXPECT_EQ(text_of(m), before);
        }
        // A row without a kept key expects an empty key id, so a record with no key must answer ""
        // here.
        const std::string kept = c.kept ? c.kept->GetHash() : "";
        EXPECT_EQ(qxuserc_manager_get_keyid(m), kept);
        // The stored key reads back as the key it was.
        std::unique_ptr<RsaKey> key_object(qxuserc_manager_get_key(m));
        EXPECT_EQ(key_object ? key_object->GetHash() : "", kept);
        // The request names the site, the stored key and a fresh challenge.
        if (c.code != -2) {
            // The request is parsed rather than compared as text, because its challenge differs
            // from run to run. The row that ends in -2 is left out of these checks.
            QxSet* req = qxset_read_text(seen_request_.c_str());
            ASSERT_NE(req, nullptr);
            EXPECT_STREQ(qxset_name(req), "topology-request");
            EXPECT_STREQ(qxobj_get_str(req, "caname"), "acme");
            // On a first download there is no stored key, and the request then has to carry an
            // empty signhash.
            EXPECT_STREQ(qxobj_get_str(req, "signhash"), c.stored ? c.stored->GetHash() : "");
            EXPECT_EQ(std::strlen(qxobj_get_str(req, "challenge")), 12u);
            qxset_free(req);
        }
        d.release();
        qxset_free(m);
    }
}

// Both downloads use the same record, key and answer, so a reused challenge would show up as two
// equal request texts.
TEST_F(DownloadTest, ChallengesAreFresh) {
    QxSet* m = manager(a_);
    QxusercDownload d;
    ASSERT_EQ(download(m, signed_by(a_, a_), &d).code(), 0);
    d.release();
    // A copy, since the second download writes its own request into seen_request_.
    const std::string first = seen_request_;
    ASSERT_EQ(download(m, signed_by(a_, a_), &d).code(), 0);
    d.release();
    EXPECT_NE(first, seen_request_);
    qxset_free(m);
}

// Checks which ports are tried, in what order and with what time-out, by recording the connects
// while still making them.
TEST_F(DownloadTest, PortsAndTheirFallback) {
    struct Case {
        const char* what;
        bool topo_port_open;  // the server is on gettopo_port (else on the daemon's port)
        bool same_port;       // gettopo_port is the daemon's port
        bool anyone;          // a server listens at all
        int code;
        bool fell_back;
        // The time-out of each connect, in order (the port's turn is the
        // topology port first).
        std::vector<int> waits;
    };
    // In the third row the server listens on the daemon's port only: the topology port is tried
    // for 30 seconds, the log notes the time-out, and the daemon's port is tried for 300 and
    // answers. When both settings name one port there is a single try, with the 300 seconds of the
    // daemon's port.
    const std::vector<Case> cases = {
        {"topology port answers", true, false, true, 0, false, {30}},
        {"one port, the daemon's", true, true, true, 0, false, {300}},
        {"topology port closed, the daemon's answers", false, false, true, 0, true, {30, 300}},
        {"nothing listening on two ports", false, false, false, 1004, true, {30, 300}},
        {"nothing listening on one port", false, true, false, 1004, true, {300}},
    };
    // Every connect of the download, seen on its way to the real one.
    static std::vector<std::pair<int, int>> tried;
    // The hook notes port and time-out and then passes the call on, so the outcome is that of a
    // real connect. tried is static, which is why the lambda needs no capture.
    qxuserc_manager_set_connect([](uint32_t addr, int port, int seconds) {
        tried.emplace_back(port, seconds);
        return qxd_connect_addr(addr, port, seconds);
    });
    // Puts the normal connect back however the test ends; the hook would otherwise stay in place
    // for later tests.
    struct ConnectBack {
        ~ConnectBack() { qxuserc_manager_set_connect(nullptr); }
    } connect_back;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<qxdtest::Server> server;
        if (c.anyone) server = serve(signed_by(a_, a_));
        // Two ports with no listener: closed2 is the port that does not answer, and closed1 takes
        // the server's place in the rows where nobody listens.
        ClosedPort closed1, closed2;
        const int listening = server ? server->port() : closed1.port();
        const int other = closed2.port();
        // The condition groups as (topo_port_open or same_port), then the choice. Row one gives
        // topo = listening and daemon = other; row three gives topo = other and daemon =
        // listening; with same_port both are listening.
        const int topo = c.topo_port_open || c.same_port ? listening : other;
        const int daemon = c.same_port ? topo : (c.topo_port_open ? other : listening);
        configure("\t\t:gettopo_port (" + std::to_string(topo) + ")\n", daemon);
        QxSet* m = manager(nullptr);
        QxusercDownload d;
        // The list outlives a row, so it is emptied right before the update whose connects are
        // counted.
        tried.clear();
        QxusercResult r = qxuserc_manager_update(m, &d, nullptr);
        EXPECT_EQ(r.code(), c.code);
        std::vector<std::pair<int, int>> expected;
        // The first try is expected on the topology port and a later one on the daemon's. Row
        // three becomes {topo, 30}, {daemon, 300}.
        for (size_t i = 0; i < c.waits.size(); ++i) expected.emplace_back(i == 0 ? topo : daemon, c.waits[i]);
        EXPECT_EQ(tried, expected);
        const std::string timed_out = "Timed out on port " + std::to_string(topo);
        const std::string log = sitedb_test::read_text(log_);
        EXPECT_EQ(log.find(timed_out) != std::string::npos, c.fell_back);
        // The log is the test's: each case's lines are its own.
        std::ofstream(log_, std::ios::trunc).flush();
        if (server) server->join();
        d.release();
        qxset_free(m);
    }
}

// These sets must be turned down before any connect is made, which is why a closed port is
// configured and a code other than 1004 is proof enough.
TEST_F(DownloadTest, LoginSetsAreChecked) {
    struct Case {
        const char* what;
        const char* set;
        int code;
    };
    // 4000000000 fits an unsigned 32-bit number but is above 2147483647, the largest signed one,
    // so the context number is also tried beyond the signed range.
    const std::vector<Case> cases = {
        {"another scheme", "(auth\n\t:auth_type (skey)\n)", 1020},
        {"certificate without its toolkit context", "(auth\n\t:auth_type (certfile)\n)", 1026},
        {"certificate with a context never handed out", "(auth\n\t:auth_type (certfile)\n\t:et_ctx (4000000000)\n)",
         1026},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QxSet* auth = qxset_read_text(c.set);
        QxSet* m = manager(a_);
        ClosedPort closed;
        configure("\t\t:gettopo_port (" + std::to_string(closed.port()) + ")\n", closed.port());
        QxusercDownload d;
        // No server: a call would end in 1004.
        EXPECT_EQ(qxuserc_manager_update(m, &d, auth).code(), c.code);
        qxset_free(m);
        qxset_free(auth);
    }
}

TEST_F(DownloadTest, RepliesAreCheckedWithoutAServer) {
    // A reply that passes every check but whose text cannot be read.
    QxSet* m = manager(a_);
    QxusercDownload d;
    // Calls the reply step directly, with no connection. A null reply and an empty one must both
    // end in 1008 and not in a crash.
    EXPECT_EQ(qxuserc_manager_take_reply(m, "(topology-request)", nullptr, false, &d).code(), 1008);
    EXPECT_EQ(qxuserc_manager_take_reply(m, "(topology-request)", "", false, &d).code(), 1008);
    qxset_free(m);
}

// Command 2 with a password: the login runs over TLS to a server that must
// chain to the site's stored management CA, and its reply is then taken
// whole, without a key.
TEST_F(DownloadTest, PasswordLoginIsAnchoredInTheStoredManagementCa) {
    using namespace ssllogin_test;
    // Given to the server and to the login set alike, so a refusal in the table comes from the
    // server's scripted answer and not from a wrong password.
    constexpr const char* kPassword = "correct horse";
    struct Case {
        const char* what;
        const char* chain;  // the server's certificate and chain
        const char* key;
        const char* stored_ca;  // the site's MgmtInternalCA; null: none
        int code;
        bool proof_sent;
        const char* refusal = nullptr;  // the server's rc instead of its proof; "": neither
    };
    // The two 1004 rows fail before the client has sent its proof, so no server outside the stored
    // CA gets to see one. The rows from 1022 to 1025 fail after it: "-10", "-11" and any other rc
    // map to 1022, 1023 and 1024, and a missing proof to 1025. Rows that leave out the last field
    // get a null refusal.
    const std::vector<Case> cases = {
        {"server under the stored CA", "server_chain.pem", "server.key", "root.der", 0, true},
        {"server of another CA", "otherserver_chain.pem", "otherserver.key", "root.der", 1004, false},
        {"no stored CA", "server_chain.pem", "server.key", nullptr, 1004, false},
        {"user name refused", "server_chain.pem", "server.key", "root.der", 1022, true, "-10"},
        {"password refused", "server_chain.pem", "server.key", "root.der", 1023, true, "-11"},
        {"another refusal", "server_chain.pem", "server.key", "root.der", 1024, true, "3"},
        {"server gives no proof", "server_chain.pem", "server.key", "root.der", 1025, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
        ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), ssltest::pki(c.chain).c_str()), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), ssltest::pki(c.key).c_str(), SSL_FILETYPE_PEM), 1);
        bool proof_seen = false;
        // The server borrows the context. ctx is declared first and so destroyed last, which keeps
        // it alive for as long as the server object.
        std::unique_ptr<qxdtest::Server> server_ptr = serve_password_login(ctx.get(), kPassword, c.refusal, &proof_seen);
        qxdtest::Server& server = *server_ptr;
        configure("\t\t:gettopo_port (" + std::to_string(server.port()) + ")\n", server.port(), site_with_ca(c.stored_ca));
        QxSet* m = qxuserc_db_get_manager_copy("acme");
        ASSERT_NE(m, nullptr);
        // The caller's record may carry any CA: the stored one is the anchor.
        QxSet* forged = qxset_new("");
        // "00" is one byte and no certificate. The first row can succeed only if this copy is
        // ignored in favour of the CA in the database.
        qxobj_set_str(forged, "certificate", "00");
        qxobj_set_member(m, "MgmtInternalCA", forged);
        QxSet* auth = qxset_read_text("(auth_data\n\t:auth_type (password)\n\t:username (alice)\n\t:password (x)\n)");
        // Replaces the placeholder in the text above with the password the server knows.
        qxobj_set_str(auth, "password", kPassword);
        QxusercDownload d;
        QxusercResult r = qxuserc_manager_update(m, &d, auth);
        // proof_seen is written on the server's side, so the join has to come before the check.
        server.join();
        EXPECT_EQ(r.code(), c.code) << (r.error() ? r.error()->text : "");
        EXPECT_EQ(proof_seen, c.proof_sent);
        if (c.code != 0) {
            EXPECT_EQ(d.topology, nullptr);
            // A failed login must not mark the record as authenticated.
            EXPECT_FALSE(m->find_member(QxAtom("last_auth_method")));
        }
        if (c.code == 0) {
            EXPECT_NE(d.topology, nullptr);
            EXPECT_STREQ(qxobj_get_str(m, "last_auth_method"), "shared-secret");
            // checked stays 0 even though the login was anchored in the stored CA.
            EXPECT_EQ(d.checked, 0);
        }
        d.release();
        qxset_free(auth);
        qxset_free(m);
    }
}

// Command 2 as the site list sends it: a server that wants a login gets the
// user asked (the login marker under type 2), and the same command with the
// password then downloads over the anchored TLS login.
TEST_F(DownloadTest, UpdateAsksForALoginAndThenLogsIn) {
    // Declared before SinkBack, so on the way out the sink is unregistered first and destroyed
    // after.
    engine_test::RecordingSink sink;
    qxuserc_set_report_sink(&sink);
    struct SinkBack {
        ~SinkBack() { qxuserc_set_report_sink(nullptr); }
    } sink_back;
    // The answers under type 2 (the status lines come in between).
    auto answers = [&] {
        // The sink is not emptied between the two updates, so this list grows: one answer after
        // the first command, two after the second, with the new one at index 1.
        std::vector<engine_test::Seen> out;
        for (const engine_test::Seen& r : sink.seen())
            if (r.type == 2) out.push_back(r);
        return out;
    };
    auto update = [&](const QxSet* auth) {
        // Builds the command's set the way it is expected: named after the site, with the record
        // as "mobj" and, for a login, "auth_data". The login set is copied in, so the caller still
        // owns its own and frees it.
        QxSet* set = qxset_new("acme");
        qxobj_set_member(set, "mobj", qxuserc_db_get_manager_copy("acme"));
        if (auth) qxobj_set_member(set, "auth_data", qxobj_copy(auth));
        int r = qxuserc_exec_switch(QXUSERC_CMD_UPDATE, nullptr, 0, set);
        QxSet_unref(set);
        return r;
    };

    std::unique_ptr<qxdtest::Server> wants_login = serve(changed(Answer{}, [](Answer& a) { a.status = AL_TOPO_NEEDS_SSL; }));
    configure("\t\t:gettopo_port (" + std::to_string(wants_login->port()) + ")\n", wants_login->port(),
              site_with_ca("root.der"));
    // The server's wish for a login comes back as -2 through the command switch as well, and the
    // one type 2 answer carries the marker in place of a topology.
    EXPECT_EQ(update(nullptr), -2);
    wants_login->join();
    std::vector<engine_test::Seen> seen = answers();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, 2);
    EXPECT_EQ(seen[0].code, QXUSERC_AUTH_MARKER);

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), ssltest::pki("server_chain.pem").c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), ssltest::pki("server.key").c_str(), SSL_FILETYPE_PEM), 1);
    bool proof_seen = false;
    std::unique_ptr<qxdtest::Server> login = serve_password_login(ctx.get(), "correct horse", nullptr, &proof_seen);
    // The second server has a port of its own, so the database is closed and opened again with the
    // new number.
    configure("\t\t:gettopo_port (" + std::to_string(login->port()) + ")\n", login->port(), site_with_ca("root.der"));
    QxSet* auth = qxset_read_text("(auth_data\n\t:auth_type (password)\n\t:username (alice)\n)");
    ASSERT_NE(auth, nullptr);
    qxobj_set_str(auth, "password", "correct horse");
    EXPECT_EQ(update(auth), 0) << sitedb_test::read_text(log_);
    login->join();
    qxset_free(auth);
    EXPECT_TRUE(proof_seen);
    seen = answers();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].type, 2);
    QxSet* answer = qxset_read_text(seen[1].text.c_str());
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(qxset_name(answer), "acme");
    // Starts at -1, so the 0 expected below must have been read from the answer.
    int checked = -1;
    EXPECT_TRUE(qxobj_get_int(answer, "checked", &checked));
    EXPECT_EQ(checked, 0);
    EXPECT_TRUE(answer->find_member(QxAtom("topo")));
    EXPECT_STREQ(qxobj_get_str(answer->find_member(QxAtom("mobj")), "last_auth_method"), "shared-secret");
    qxset_free(answer);
}

// Command 2 with the user's certificate: the toolkit login signs inside the
// handshake, the server must chain to the site's stored management CA and
// pass the revocation check, and the server's name is the one its
// certificate proved.
TEST_F(DownloadTest, CertificateLoginDownloads) {
    using certlogin_test::pki;
    using namespace ssllogin_test;
    ASSERT_TRUE(pki().ok());
    // The toolkit layer has to be running before the login that follows; the stop at the end of
    // the test belongs to this start.
    ASSERT_EQ(qxuserc_entrust_start(), 0);
    char msg[256];
    kvEntCntx* context = nullptr;
    ASSERT_EQ(kvEntLogin(pki().path("user.p12").c_str(), certlogin_test::kProfilePassword,
                         pki().path("entrust.ini").c_str(), &context, msg, sizeof msg),
              0)
        << msg;
    // The login set can hold only text, so the context travels as a number: the token stands for
    // the pointer and is written in decimal as et_ctx.
    const uint32_t token = qx_token_put(context);
    const std::string server_dn = pki().subject("server.pem");
    // The site's text is left open here; the block below adds the CA as hex and then closes the
    // site with the last parenthesis.
    std::string site = "\t\t: (acme\n\t\t\t:obj (\n\t\t\t\t: (127.0.0.1)\n\t\t\t\t:type (node)\n\t\t\t)\n";
    {
        const Bytes der = pki().bytes("mgmt/ca.der");
        QxSet* ca = qxset_new("");
        qxobj_set_hex(ca, "certificate", der.data(), static_cast<int>(der.size()));
        site += "\t\t\t:MgmtInternalCA " + text_of(ca) + "\n\t\t)\n";
        qxset_free(ca);
    }
    struct Case {
        const char* what;
        const char* cert;       // the server's
        const char* stored_dn;  // the DN the record holds; null: none
        bool claims_dn;         // the reply names a server of its own
        int code;
        int checked;
        bool user_cert_sent;
    };
    // checked is 1 only where the stored DN equals the name in the server's certificate. A reply
    // that claims the stored name changes nothing: row four still gives checked 0 and the record
    // ends up with server_dn. The revoked server does see the user's certificate, because the
    // revocation list arrives after the handshake, while a server of another CA is dropped during
    // it.
    const std::vector<Case> cases = {
        {"first certificate download", "server.pem", nullptr, false, 0, 0, true},
        {"the server seen before", "server.pem", server_dn.c_str(), false, 0, 1, true},
        {"another server than before", "server.pem", "/C=US/O=Kestrel Test/CN=elsewhere", false, 0, 0, true},
        {"a reply claiming the stored name", "server.pem", "/C=US/O=Kestrel Test/CN=elsewhere", true, 0, 0, true},
        {"server not under the stored CA", "otherserver.pem", nullptr, false, 1004, 0, false},
        {"revoked server", "revoked.pem", nullptr, false, 1029, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        certlogin_test::ServerCtx owned = certlogin_test::server_ctx(c.cert);
        ASSERT_NE(owned, nullptr);
        SSL_CTX* sctx = owned.get();
        const Bytes crl = pki().bytes("mgmt.crl.der");
        bool user_cert_seen = false;
        std::string roots;
        // The server's side in order: the login call in the clear, the TLS handshake, one string
        // from the client, the revocation list, then the download. The lambda uses locals by
        // reference, so they are declared before the server and read after its join.
        qxdtest::Server server("127.0.0.1", [&](int fd) {
            roots = take_login_call(fd);
            SSL* ssl = SSL_new(sctx);
            SSL_set_fd(ssl, fd);
            std::string text;
            // Anything but 1 means the handshake failed, as with a server the client rejects; the
            // rest is skipped and the connection just ends.
            if (SSL_accept(ssl) == 1) {
                // SSL_get1_peer_certificate returns a reference of its own, so it has to be freed
                // here. It is null when the client sent no certificate.
                if (X509* peer = SSL_get1_peer_certificate(ssl)) {
                    user_cert_seen = true;
                    X509_free(peer);
                }
                if (ssl_read_string(ssl, &text)) {
                    QxSet* answer = qxset_new("answer");
                    QxSet* elem = qxset_new("crl");
                    qxobj_set_hex(elem, "value", crl.data(), static_cast<int>(crl.size()));
                    qxobj_add_member(qxobj_find_or_add(answer, "crls", 1), elem);
                    ssl_write_string(ssl, text_of(answer));
                    qxset_free(answer);
                    answer_download(ssl, [&](const std::string& request) {
                        std::string reply = answer_text(Answer{}, request.c_str());
                        // Adds the stored name to the reply as peer_dn, to show that the name on
                        // the record comes from the certificate and not from the reply.
                        if (c.claims_dn) {
                            QxSet* whole = qxset_read_text(reply.c_str());
                            qxobj_set_str(whole, "peer_dn", c.stored_dn);
                            reply = text_of(whole);
                            qxset_free(whole);
                        }
                        return reply;
                    });
                }
            }
            SSL_free(ssl);
            // OpenSSL keeps its errors in a queue per thread. A failed handshake leaves entries
            // there that could be taken for the result of a later call.
            ERR_clear_error();
        });
        configure("\t\t:gettopo_port (" + std::to_string(server.port()) + ")\n", server.port(), site);
        QxSet* m = qxuserc_db_get_manager_copy("acme");
        ASSERT_NE(m, nullptr);
        if (c.stored_dn) qxobj_set_str(m, "DN", c.stored_dn);
        const std::string before = text_of(m);
        QxSet* auth = qxset_new("auth_data");
        qxobj_set_str(auth, "auth_type", "certfile");
        qxobj_set_str(auth, "et_ctx", std::to_string(token).c_str());
        const std::string auth_before = text_of(auth);
        // Noted before the update so that a reference left behind on the login shows up as a
        // higher count afterwards.
        const int refs = context->refs;
        QxusercDownload d;
        QxusercResult r = qxuserc_manager_update(m, &d, auth);
        server.join();
        EXPECT_EQ(r.code(), c.code) << (r.error() ? r.error()->text : "");
        EXPECT_EQ(user_cert_seen, c.user_cert_sent);
        // The key's reference on the login goes with the download, and the
        // caller's set is left as it was.
        EXPECT_EQ(context->refs, refs);
        EXPECT_EQ(text_of(auth), auth_before);
        if (c.code == 0) {
            ASSERT_NE(d.topology, nullptr);
            EXPECT_EQ(d.checked, c.checked);
            EXPECT_EQ(qxuserc_manager_auth_cert(m), 1);
            EXPECT_EQ(std::string(qxuserc_manager_get_dn(m)), server_dn);
            // The call made before the handshake has to name the stored CA among the roots the
            // client accepts.
            EXPECT_NE(roots.find("Management CA"), std::string::npos) << roots;
        } else {
            EXPECT_EQ(d.topology, nullptr);
            EXPECT_EQ(text_of(m), before);
        }
        d.release();
        qxset_free(auth);
        qxset_free(m);
    }

    // Logins that cannot sign: nothing is sent.
    kvEntCntx* refused = nullptr;
    // The result is not looked at, because the wrong password is meant to fail. What matters is
    // that a context still comes back, so that a token for a failed login can be tried.
    kvEntLogin(pki().path("user.p12").c_str(), "wrong", pki().path("entrust.ini").c_str(), &refused, msg, sizeof msg);
    ASSERT_NE(refused, nullptr);
    const uint32_t refused_token = qx_token_put(refused);
    struct Refusal {
        const char* what;
        uint32_t token;
        bool layer_stopped;
        int code;
    };
    // The first row has a running layer but an unusable login (1026), the second a good login but
    // no layer (1027). The port is closed, so a call made in spite of this would show as 1004.
    const std::vector<Refusal> refusals = {
        {"a login that failed", refused_token, false, 1026},
        {"the toolkit layer stopped", token, true, 1027},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.what);
        ClosedPort closed;
        configure("\t\t:gettopo_port (" + std::to_string(closed.port()) + ")\n", closed.port(), site);
        QxSet* m = qxuserc_db_get_manager_copy("acme");
        QxSet* auth = qxset_new("auth_data");
        qxobj_set_str(auth, "auth_type", "certfile");
        qxobj_set_str(auth, "et_ctx", std::to_string(c.token).c_str());
        if (c.layer_stopped) qxuserc_entrust_stop();
        QxusercDownload d;
        EXPECT_EQ(qxuserc_manager_update(m, &d, auth).code(), c.code);
        // Started again at once, since the contexts are still to be released and the final stop
        // expects a running layer.
        if (c.layer_stopped) {
            ASSERT_EQ(qxuserc_entrust_start(), 0);
        }
        qxset_free(auth);
        qxset_free(m);
    }
    // Each token is taken back before its context is released, so no number is left that stands
    // for a released login.
    qx_token_take(refused_token);
    kvEntReleaseContext(&refused);
    qx_token_take(token);
    kvEntReleaseContext(&context);
    qxuserc_entrust_stop();
}

}  // namespace

namespace {

TEST(ManagerRecord, BuildAndUrlFollowTheWindowsFamily) {
    QxSet* m = qxset_read_text(
        "(acme :build_number (100) :build_number_nt (101) :build_number_w2k () :build_number_9x (109) "
        ":sw_url_path (/all) :sw_url_path_w2k (/w2k) :date (86400))");
    ASSERT_NE(m, nullptr);
    struct Case {
        DWORD platform, major;
        const char* build;
        const char* url;
    };
    // On NT 4 the build comes from the _nt member (101), and the path, having no such member, from
    // the general one. On NT 5 the _w2k build is empty and gives way to 100, while the _w2k path
    // is set and wins.
    const Case cases[] = {
        {VER_PLATFORM_WIN32_NT, 4, "101", "/all"},
        {VER_PLATFORM_WIN32_NT, 5, "100", "/w2k"},  // an empty family value gives the general one
        {VER_PLATFORM_WIN32_WINDOWS, 4, "109", "/all"},
    };
    for (const Case& c : cases) {
        qx_os_set_version(c.platform, c.major, 0);
        EXPECT_STREQ(qxuserc_manager_get_build_number(m), c.build) << c.platform << "." << c.major;
        EXPECT_STREQ(qxuserc_manager_get_sw_url_path(m), c.url) << c.platform << "." << c.major;
    }
    qx_os_set_version(3, 0, 0);
    // 86400 seconds is one day after the epoch. That is early January 1970 in every time zone, so
    // the year can be checked below without fixing the zone.
    EXPECT_EQ(qxuserc_manager_getdate(m), 86400);
    EXPECT_EQ(qxuserc_manager_getdateofupdate(m).find('\n'), std::string::npos);
    EXPECT_NE(qxuserc_manager_getdateofupdate(m).find("1970"), std::string::npos);
    // A record without a key has no key date, and the answer is an empty text rather than a date
    // at the epoch.
    EXPECT_EQ(qxuserc_manager_getdateofkey(m), "");
    EXPECT_STREQ(qxuserc_manager_get_build_number(nullptr), "");
    // No key, or one that is not a valid key: no key object.
    EXPECT_EQ(qxuserc_manager_get_key(m), nullptr);
    // "zz" is not hex, so the member is there but cannot be made into a key; the result must be
    // null and not a half-filled object.
    qxobj_set_member(m, "key", qxset_read_text("(key :n (zz) :e (3))"));
    EXPECT_EQ(qxuserc_manager_get_key(m), nullptr);
    EXPECT_EQ(qxuserc_manager_get_key(nullptr), nullptr);
    qxset_free(m);
}

}  // namespace

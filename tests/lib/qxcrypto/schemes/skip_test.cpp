// SKIP: an initiator and a responder, each with an objects database of its
// own, must install the same Kij with mirrored master key ids; the key
// against OpenSSL's DH derivation, the ids against MD5 of the key
// certificate; refusals as the reasons say, with nothing left in the kernel.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lib/qxcrypto/qxkey/qxobjkey.h"
#include "lib/qxcrypto/qxkey/qxskipkey.h"
#include "lib/qxcrypto/schemes/qxcrypt_invoke.h"
#include "lib/qxcrypto/schemes/qxcrypt_log.h"
#include "lib/qxcrypto/schemes/qxskip.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxobj/qxrules.h"
#include "lib/qxset/qxsettext.h"
#include "qxlog/qxlog_fmt.h"
#include "tests/lib/qxcrypto/qxkey/dh_fixture.h"
#include "tests/lib/qxcrypto/schemes/schemes_fixture.h"

namespace {

constexpr uint32_t kGwA = 0x0a010001;  // 10.1.0.1, the initiator
constexpr uint32_t kGwB = 0x0a020001;  // 10.2.0.1, the responder
constexpr uint32_t kHostA = 0x0a010505, kHostB = 0x0a020505;

std::vector<std::string> g_reasons;

void log_hook(const char*, int, const char* names, const QxLogValue* v, int count) {
    (void)names;
    // Reasons are sentences, so a space in the text separates them from one-word values such as
    // names. A reason of a single word would not be recorded.
    for (int i = 0; i < count; ++i)
        if (v[i].text && std::string(v[i].text).find(' ') != std::string::npos) {
            g_reasons.emplace_back(v[i].text);
        }
}

// Matching a substring lets a case name the fixed part of a reason, such as "Packet's dst key ID",
// while the logged text may go on with details.
bool reason_logged(const std::string& r) {
    for (const std::string& s : g_reasons)
        if (s.find(r) != std::string::npos) return true;
    return false;
}

// Collects what the command writes to standard output, binary zeros included. A command that
// cannot run gives an empty vector and the exit status is not looked at, so callers check the size
// before they slice the result.
std::vector<uint8_t> run_binary(const std::string& cmd) {
    std::vector<uint8_t> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    uint8_t buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    pclose(p);
    return out;
}

// The range is not checked: from + n must lie within v, which is why the tests assert the block
// sizes first.
std::vector<uint8_t> bytes(const std::vector<uint8_t>& v, size_t from, size_t n) {
    return {v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n)};
}

// One validity period for every copy of a key: the period is part of the
// certificate, so copies dated a second apart would have other ids.
QxSet* dated(QxSet* key) {
    // Being static, the time is taken once per process; both dates derive from it, so a key made
    // later in a test, as for the certificate check, gets the same period. It runs from one hour
    // back to one day ahead.
    static const long now = static_cast<long>(std::time(nullptr));
    qxobj_set_str(key, "date", std::to_string(now - 3600).c_str());
    qxobj_set_str(key, "after_date", std::to_string(now + 86400).c_str());
    return key;
}

// The object noaddr has no :ipaddr, which the refusal cases use to make the address lookup fail
// for the local gateway and for the peer.
constexpr const char* kObjects = R"((objects
  :netobj (netobj
    : (gwA :type (gateway) :ipaddr (10.1.0.1) :firewall (installed))
    : (gwB :type (gateway) :ipaddr (10.2.0.1) :firewall (installed))
    : (noaddr :type (gateway) :firewall (installed))
  )
)
)";

// Puts the given attributes into the Encrypt action of a one-action rule. The track is part of it
// because a rule without track logs nothing; the case that needs such a rule writes it out by
// hand.
std::string skip_rule(const std::string& attrs) {
    return "(rule-1 :track ( : (None)) :action ( : (Encrypt :type (Encrypt) :diagnostics-track ( :format (crypt)) :scheme (SKIP) " + attrs + ")))";
}

// Allows ESP and AH and takes Any for each algorithm, so an initiator picks for itself and a
// responder accepts what the packet carries. The empty :skip.compalg must be there: without it
// get_encryption_data ends with code -6.
constexpr const char* kMd5Attrs =
    ":skip.nsid (\"SKIP MD5\") :skip.ipsec_options ( : (ESP) : (AH)) :skip.kijalg (Any) :skip.cryptalg (Any) "
    ":skip.macalg (Any) :skip.compalg ()";

// One process plays both gateways. Each side has its own directory and key set, and use() switches
// the databases between them, while the in-process driver and its tables stay as they are. So a
// test can install a key as one side and then answer for it as the other.
class Skip : public SchemesTest {
  protected:
    void SetUp() override {
        SchemesTest::SetUp();
        groups_ = std::make_unique<GroupDatabase>();
        // Each side holds its own private key and the other's public one.
        make_side("a", "dhgen_a.pem", "dhgen_b.pem", "gwA", "gwB");
        // The side made last stays active: after SetUp the process is on "b", so a test that needs
        // "a" calls use() first.
        make_side("b", "dhgen_b.pem", "dhgen_a.pem", "gwB", "gwA");
        g_reasons.clear();
        qxcrypt_log_set_clock(nullptr);
        qxlog_set_message_hook(log_hook);
        if (getenv("QX_TEST_VERBOSE")) qx_verbose = 1;
    }
    // The tables may still own key blocks when a test ends, and the base TearDown expects no
    // kernel buffer left, so the driver is reset before it. QXDIR goes back to the fixture's own
    // directory for the same call. The stored keys are freed before the group database that was
    // created ahead of them.
    void TearDown() override {
        qxlog_set_message_hook(nullptr);
        qx_verbose = 0;
        objfile_free_databases();
        qxa_db_close();
        setenv("QXDIR", dir_.c_str(), 1);
        drv->reset();
        for (auto& [side, keys] : stored_)
            for (Stored& k : keys) qxset_free(k.key);
        groups_.reset();
        SchemesTest::TearDown();
    }
    std::string side_dir(const char* side) const { return dir_ + "/side_" + side; }
    // Switches the process to one side's installation.
    void use(const char* side) {
        objfile_free_databases();
        qxa_db_close();
        // QXDIR has to change after the old databases are gone and before the load, since the load
        // gets a null argument and finds this side's files through it.
        setenv("QXDIR", side_dir(side).c_str(), 1);
        ASSERT_EQ(objfile_load_databases(nullptr), 0);
        objfile_netobj_props(0);
        ASSERT_EQ(qxa_db_init(0), 0);
        // A shared key computed as the other side must not be found here, or the responder could
        // return the initiator's result and the comparison of both Kij would prove nothing.
        shared_key_cache_free();
        // The databases were just loaded afresh from files that carry no keys, so the side's keys
        // are stored again at each switch.
        for (const Stored& k : stored_[side])
            ASSERT_EQ(objkey_store_key(k.key, "skip", netobj(k.object.c_str()), 0, 0), 0);
    }
    void make_side(const char* side, const char* mine_pem, const char* peer_pem, const char* me, const char* peer) {
        const std::string d = side_dir(side);
        for (const char* sub : {"conf", "lib", "database"}) std::filesystem::create_directories(d + "/" + sub);
        std::ofstream(d + "/conf/objects.C") << kObjects;
        std::ofstream(d + "/lib/setup.C") << "(setup)\n";
        // The last argument makes the difference between the two: the side's own object gets the
        // private key, the peer's object just the public one. Both are kept in stored_, which owns
        // them until TearDown.
        stored_[side] = {{me, dated(dh_key_object(mine_pem, "skip1024", true))},
                         {peer, dated(dh_key_object(peer_pem, "skip1024", false))}};
        use(side);
    }
    static QxSet* netobj(const char* name) { return qxobj_find_by_name(qxobj_db_class("netobj"), name); }
    static QxSet* one(const char* name) {
        QxSet* s = qxset_new("");
        if (QxSet* o = netobj(name)) qxobj_add_member(s, o);
        QxSet_ref(s);
        return s;
    }
    // An outgoing request of the rule between the named gateways.
    QxCryptRequest* request(const std::string& rule, const char* local, const char* peer, uint32_t* packet,
                            uint32_t sport = 1025) {
        // The default source port gives the connection key {kHostA, 1025, kHostB, 80, 6} that the
        // tests look up; a second connection needs another port to get an entry of its own.
        QxCryptRequest* req = qxcrypt_request_new();
        req->conn = qxconn_make(0, 0, kHostA, sport, kHostB, 80, 6);
        *packet = drv->hold_packet({kHostA, sport, kHostB, 80, 6});
        req->packet_id = *packet;
        req->local = one(local);
        req->peer = one(peer);
        req->rule = qxset_read_text(rule.c_str());
        QxSet_ref(req->rule);
        req->rule_num = 1;
        return req;
    }
    // An arriving packet waiting for its key. Once decrypted it meets an
    // "accepted" entry, so that a release shows as passed.
    uint32_t held_arriving() {
        drv->table_put("accepted", {kHostB, 80, kHostA, 1025, 6}, {});
        return drv->hold_packet({kHostB, 80, kHostA, 1025, 6});
    }
    // The request is made first: it holds the packet whose id goes with it.
    static int invoke(QxCryptRequest* req, const uint32_t* packet, int direction, uint32_t* word, uint32_t nsid,
                      uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
        // The id is read here, after all arguments of invoke were evaluated. Their order is
        // unspecified, so a call passing packet by value could read it before request() had
        // written it. The six trailing arguments are dropped and zeros are passed.
        return qxskip_invoke(req, *packet, direction, word, nsid, 0, 0, 0, 0, 0, 0);
    }
    // Treats one word of a table entry as a buffer handle and returns the buffer's bytes. No
    // entry, too few words or a dead handle all give an empty vector, so the size assertion that
    // follows a call catches each of them.
    std::vector<uint8_t> kbuf_of(const char* table, std::vector<uint32_t> key, size_t word = 0) {
        auto e = drv->table_get(table, key);
        if (!e || e->value.size() <= word) return {};
        auto b = drv->kbuf_bytes(e->value[word]);
        return b ? *b : std::vector<uint8_t>{};
    }
    struct Stored {
        std::string object;
        QxSet* key;
    };
    std::map<std::string, std::vector<Stored>> stored_;
    std::unique_ptr<GroupDatabase> groups_;
};

TEST_F(Skip, InitiatorAndResponderInstallTheSameKijWithMirroredIds) {
    use("a");
    uint32_t packet = 0;
    uint32_t word = 0;
    ASSERT_EQ(invoke(request(skip_rule(kMd5Attrs), "gwA", "gwB", &packet), &packet, 1, &word, 0, 0, 0, 0, 0, 0,
                            0),
              0)
        << log.text();
    EXPECT_EQ(drv->packet_state(packet), QxDrvPacket::passed);
    // "Any" took the strongest rows: 3DES for Kij and Crypt, SHA1 for MAC.
    EXPECT_EQ(word, qxskip_alg_word(2, 2, 3));
    // The table key is the local NSID and address, then the peer's NSID and address. The block
    // found there holds Kij in bytes 0 to 31, the local key id in 32 to 47 and the peer's in 48 to
    // 63.
    const std::vector<uint8_t> mine = kbuf_of("skip_table", {8, kGwA, 8, kGwB});
    ASSERT_EQ(mine.size(), QXSKIP_KEY_BLOCK);

    // Kij: the last 32 bytes of g^xy, as OpenSSL derives it.
    const std::vector<uint8_t> z = run_binary("openssl pkeyutl -derive -inkey " + pki_path("dhgen_a.pem") +
                                              " -peerkey " + pki_path("dhgen_b_pub.pem") + " 2>/dev/null");
    ASSERT_GE(z.size(), 32u) << "openssl pkeyutl -derive gave nothing";
    EXPECT_EQ(bytes(mine, 0, 32), bytes(z, z.size() - 32, 32));

    // The local id is MD5 over gwA's key certificate.
    QxSet* key = dated(dh_key_object("dhgen_a.pem", "skip1024", false));
    std::vector<uint8_t> cert(QX_SKIP_CERT_MAX);
    size_t length = 0;
    ASSERT_EQ(skipkey_write_cert(key, "skip1024", 0, cert.data(), &length), QX_SKIPCERT_OK);
    qxset_free(key);
    const std::string cert_path = dir_ + "/gwA.cert";
    std::ofstream(cert_path, std::ios::binary).write(reinterpret_cast<const char*>(cert.data()),
                                                     static_cast<std::streamsize>(length));
    const std::vector<uint8_t> md5 = run_binary("openssl dgst -md5 -binary " + cert_path);
    ASSERT_EQ(md5.size(), 16u);
    EXPECT_EQ(bytes(mine, 32, 16), md5);

    // The key-id record and the connection entry.
    const std::vector<uint8_t> rec = kbuf_of("skip_keyid", {kGwB, htonl(word)});
    ASSERT_EQ(rec.size(), QXSKIP_KEYID_RECORD);
    std::vector<uint8_t> want(QXSKIP_KEYID_RECORD, 0);
    // The record starts with both NSIDs, then the peer's address before the local one. Bytes 28 to
    // 30 repeat the Kij, Crypt and MAC numbers packed in the word, here 2, 2 and 3, and byte 32
    // has the options, 3 for ESP with AH. The remaining bytes must be zero.
    const uint32_t head[4] = {8, 8, kGwB, kGwA};
    std::memcpy(want.data(), head, sizeof head);
    want[28] = 2;
    want[29] = 2;
    want[30] = 3;
    want[32] = 3;
    EXPECT_EQ(rec, want);
    auto conn = drv->table_get("connections", std::vector<uint32_t>{kHostA, 1025, kHostB, 80, 6});
    ASSERT_TRUE(conn);
    ASSERT_EQ(conn->value.size(), 3u);
    EXPECT_EQ(conn->value[1], 3u);
    // The first value word is the handle of the 12-byte connection block: a 1, the peer address
    // and the algorithm word in network order. From this block qxskip_key2methods recovers the
    // algorithm names without the rule.
    const std::vector<uint8_t> block = *drv->kbuf_bytes(conn->value[0]);
    const uint32_t cwant[3] = {1, kGwB, htonl(word)};
    EXPECT_EQ(block, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(cwant),
                                          reinterpret_cast<const uint8_t*>(cwant) + 12));
    const char* kij = nullptr;
    const char* crypt = nullptr;
    const char* mac = nullptr;
    EXPECT_EQ(qxskip_key2methods(block.data(), block.size(), &kij, &crypt, &mac), 0);
    EXPECT_STREQ(kij, "3DES");
    EXPECT_STREQ(mac, "SHA1");

    // The responder, from its own database, for the packet's ids.
    use("b");
    drv->table_put("skip_key_requests", {8, kGwB, 8, kGwA}, {});
    // The responder is given the ids from the initiator's block: bytes 32 to 47 are the sender's
    // id, 48 to 63 the receiver's. If side b's database led to other ids, the trap would be
    // refused.
    const uint32_t src_id = drv->kbuf_create(bytes(mine, 32, 16));
    const uint32_t dst_id = drv->kbuf_create(bytes(mine, 48, 16));
    const uint32_t held = held_arriving();
    // The trap's words are the outer addresses, the NSIDs, the handles of the two id buffers and
    // the waiting packet. The pending request above uses the receiver's view, with B's pair first.
    // Success is 1 here, unlike the 0 of qxskip_invoke.
    const uint32_t trap[7] = {kGwA, kGwB, 8, 8, src_id, dst_id, held};
    ASSERT_EQ(qxskip_decrypt_invoke(trap, 7), 1) << log.text();
    EXPECT_EQ(drv->packet_state(held), QxDrvPacket::passed);
    // The trap hands over the id buffers, so the call has to release them; KeyRequestTrap expects
    // the same after a refusal.
    EXPECT_FALSE(drv->kbuf_kept(src_id));
    EXPECT_FALSE(drv->kbuf_kept(dst_id));
    EXPECT_FALSE(drv->table_get("skip_key_requests", std::vector<uint32_t>{8, kGwB, 8, kGwA}));
    const std::vector<uint8_t> theirs = kbuf_of("skip_table", {8, kGwB, 8, kGwA});
    ASSERT_EQ(theirs.size(), QXSKIP_KEY_BLOCK);
    EXPECT_EQ(bytes(theirs, 0, 32), bytes(mine, 0, 32));
    EXPECT_EQ(bytes(theirs, 32, 16), bytes(mine, 48, 16));
    EXPECT_EQ(bytes(theirs, 48, 16), bytes(mine, 32, 16));
}

TEST_F(Skip, ASecondConnectionReusesTheKeyAndTheKeyId) {
    use("a");
    uint32_t p1 = 0, p2 = 0, w1 = 0, w2 = 0;
    ASSERT_EQ(invoke(request(skip_rule(kMd5Attrs), "gwA", "gwB", &p1), &p1, 1, &w1, 0, 0, 0, 0, 0, 0, 0), 0);
    const auto key = drv->table_get("skip_table", std::vector<uint32_t>{8, kGwA, 8, kGwB});
    const auto id = drv->table_get("skip_keyid", std::vector<uint32_t>{kGwB, htonl(w1)});
    ASSERT_TRUE(key && id);
    // Taken after the first connection, when the tables hold its key block, key-id record and
    // connection block; the next connection may add a single buffer.
    const size_t live = drv->kbuf_live();
    // A key the kernel holds is not computed again: without the private
    // key the second connection could not derive it.
    use("b");
    ASSERT_EQ(invoke(request(skip_rule(kMd5Attrs), "gwA", "gwB", &p2, 1026), &p2, 1, &w2, 0, 0, 0, 0, 0, 0, 0),
              0)
        << log.text();
    EXPECT_EQ(drv->packet_state(p2), QxDrvPacket::passed);
    EXPECT_EQ(drv->table_get("skip_table", std::vector<uint32_t>{8, kGwA, 8, kGwB})->value, key->value);
    EXPECT_EQ(drv->table_get("skip_keyid", std::vector<uint32_t>{kGwB, htonl(w2)})->value, id->value);
    EXPECT_EQ(drv->kbuf_live(), live + 1) << "only the connection block is new";
    EXPECT_TRUE(drv->table_get("connections", std::vector<uint32_t>{kHostA, 1026, kHostB, 80, 6}));
}

TEST_F(Skip, EncryptionDataCodes) {
    struct Case {
        const char* what;
        const char* attrs;
        int direction;
        uint32_t word;
        int code;
        const char* reason;
    };
    const uint32_t packet = qxskip_alg_word(2, 2, 3);
    // The codes follow the order of the checks: options, Kij, then Crypt if ESP is asked for, MAC
    // if AH is, and compression; differences from the packet give -7 to -9. Each failing row
    // satisfies the checks before its own: the MAC rows, for example, ask for AH alone and so need
    // no :skip.cryptalg.
    const Case cases[] = {
        {"options missing", ":skip.kijalg (Any)", 1, 0, -2, "Cannot get the IPSEC options"},
        {"options name something else", ":skip.ipsec_options ( : (ESP) : (GRE)) :skip.kijalg (Any)", 1, 0, -2, nullptr},
        {"Kij missing", ":skip.ipsec_options ( : (ESP))", 1, 0, -3, "Rule specifies unsupported Kij Algorithm"},
        {"Kij empty", ":skip.ipsec_options ( : (ESP)) :skip.kijalg ()", 1, 0, -3, nullptr},
        {"Kij unknown name", ":skip.ipsec_options ( : (ESP)) :skip.kijalg (IDEA)", 1, 0, -3, nullptr},
        {"Kij row without a SKIP number", ":skip.ipsec_options ( : (ESP)) :skip.kijalg (CAST)", 1, 0, -3, nullptr},
        {"Crypt missing", ":skip.ipsec_options ( : (ESP)) :skip.kijalg (DES)", 1, 0, -4,
         "Rule specifies unsupported Crypt Algorithm"},
        {"Crypt unknown", ":skip.ipsec_options ( : (ESP)) :skip.kijalg (DES) :skip.cryptalg (des)", 1, 0, -4, nullptr},
        {"MAC missing", ":skip.ipsec_options ( : (AH)) :skip.kijalg (DES)", 1, 0, -5,
         "Rule specifies unsupported MAC Algorithm"},
        {"MAC unknown", ":skip.ipsec_options ( : (AH)) :skip.kijalg (DES) :skip.macalg (SHA256)", 1, 0, -5, nullptr},
        {"compression missing", ":skip.ipsec_options ( : (AH)) :skip.kijalg (DES) :skip.macalg (MD5)", 1, 0, -6,
         "Rule specifies unsupported Compression Algorithm"},
        {"compression asked for",
         ":skip.ipsec_options ( : (AH)) :skip.kijalg (DES) :skip.macalg (MD5) :skip.compalg (deflate)", 1, 0, -6,
         nullptr},
        {"packet's Kij differs from the named one",
         ":skip.ipsec_options ( : (ESP)) :skip.kijalg (DES) :skip.cryptalg (Any) :skip.compalg ()", 0, packet, -7,
         "Mismatch between rule and packet Kij methods"},
        {"packet's Crypt differs",
         ":skip.ipsec_options ( : (ESP)) :skip.kijalg (Any) :skip.cryptalg (DES) :skip.compalg ()", 0, packet, -8,
         "Mismatch between rule and packet Crypt methods"},
        {"packet's MAC differs",
         ":skip.ipsec_options ( : (AH)) :skip.kijalg (Any) :skip.macalg (MD5) :skip.compalg ()", 0, packet, -9,
         "Mismatch between rule and packet Auth methods"},
        {"packet's own algorithms under Any", kMd5Attrs, 0, packet, 0, nullptr},
        {"named algorithms", ":skip.ipsec_options ( : (ESP)) :skip.kijalg (DES) :skip.cryptalg (RC4-128) :skip.compalg ()",
         1, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QxSet* rule = qxset_read_text(skip_rule(c.attrs).c_str());
        const QxSet* action = rule_find_action(rule, "encrypt", 0);
        ASSERT_NE(action, nullptr);
        uint8_t record[QXSKIP_KEYID_RECORD] = {};
        // The call gets a copy because it writes the word: for an initiator it receives the chosen
        // algorithms, for an arriving packet it supplies them and must come back unchanged.
        uint32_t word = c.word;
        EXPECT_EQ(get_encryption_data(action, record, c.direction, &word), c.code);
        // A null reason means a success row or a code whose text an earlier row already checked.
        if (c.reason) { EXPECT_STREQ(qxskip_data_reason(c.code), c.reason); }
        if (c.code == 0 && c.direction == 0) { EXPECT_EQ(word, c.word) << "the packet's word is kept"; }
        qxset_free(rule);
    }
    EXPECT_EQ(get_encryption_data(nullptr, nullptr, 1, nullptr), -1);
    EXPECT_STREQ(qxskip_data_reason(-1), "Cannot read the rule");
    EXPECT_STREQ(qxskip_data_reason(-10), "Cannot get IPSEC options/methods");
    // Named rows go into the record and the word.
    QxSet* rule = qxset_read_text(skip_rule(":skip.ipsec_options ( : (ESP)) :skip.kijalg (DES) "
                                            ":skip.cryptalg (RC4-128) :skip.compalg ()")
                                      .c_str());
    uint8_t record[QXSKIP_KEYID_RECORD] = {};
    uint32_t word = 0;
    ASSERT_EQ(get_encryption_data(rule_find_action(rule, "encrypt", 0), record, 1, &word), 0);
    // No AH means no MAC: its place in the word and record[30] stay 0, and the options byte is 1
    // for ESP alone, against 3 for ESP with AH.
    EXPECT_EQ(word, qxskip_alg_word(1, 241, 0));
    EXPECT_EQ(record[28], 1);
    EXPECT_EQ(record[29], 241);
    EXPECT_EQ(record[30], 0);
    EXPECT_EQ(record[32], 1);
    qxset_free(rule);
}

// Every refusal discards the packet and leaves no buffer of its own.
TEST_F(Skip, InitiatorRefusals) {
    struct Case {
        const char* what;
        std::string rule;
        const char* local;
        const char* peer;
        const char* refuse_table;  // a kernel table that refuses writes
        const char* reason;        // null: nothing to log
    };
    // The rows run from rules and gateways that stop the work early to kernel tables that refuse a
    // write, so the last ones also test the cleanup of what was already placed.
    const Case cases[] = {
        {"local gateway without address", skip_rule(kMd5Attrs), "noaddr", "gwB", nullptr,
         "Cannot find address of source gateway"},
        {"peer without address", skip_rule(kMd5Attrs), "gwA", "noaddr", nullptr,
         "Cannot find address of destination gateway"},
        {"no NSID", skip_rule(":skip.ipsec_options ( : (ESP))"), "gwA", "gwB", nullptr,
         "Cannot find the NSID in the rule"},
        {"compression", skip_rule(":skip.nsid (None) :skip.ipsec_options ( : (ESP)) :skip.kijalg (Any) "
                                  ":skip.cryptalg (Any) :skip.compalg (lzs)"),
         "gwA", "gwB", nullptr, "Rule specifies unsupported Compression Algorithm"},
        {"no track", "(rule-1 :action ( : (Encrypt :type (Encrypt) :scheme (SKIP) " + std::string(kMd5Attrs) + ")))",
         "gwA", "gwB", nullptr, nullptr},  // a rule without track logs nothing
        {"SKIP table full", skip_rule(kMd5Attrs), "gwA", "gwB", "skip_table",
         "Failed to update the SKIP table in the kernel"},
        {"key-id table full", skip_rule(kMd5Attrs), "gwA", "gwB", "skip_keyid",
         "Failed to update the keyid table in the kernel"},
        {"connections full", skip_rule(kMd5Attrs), "gwA", "gwB", "connections",
         "Failed to update the connections table in the kernel"},
    };
    use("a");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drv->reset();
        g_reasons.clear();
        qxcrypt_log_set_clock(nullptr);
        if (c.refuse_table) drv->refuse_table_writes(c.refuse_table, 28);
        uint32_t packet = 0, word = 0;
        EXPECT_EQ(invoke(request(c.rule, c.local, c.peer, &packet), &packet, 1, &word, 0, 0, 0, 0, 0, 0, 0), -1);
        EXPECT_EQ(drv->packet_state(packet), QxDrvPacket::discarded);
        if (c.reason) {
            EXPECT_TRUE(reason_logged(c.reason)) << log.text();
        }
        EXPECT_FALSE(drv->table_get("connections", std::vector<uint32_t>{kHostA, 1025, kHostB, 80, 6}));
        // What stays is only what a table holds: the key block once it is
        // in "skip_table", the key-id record once in "skip_keyid".
        size_t held = 0;
        for (const char* table : {"skip_table", "skip_keyid"})
            for (const QxDrvEntry& e : drv->table_rows(table)) held += e.value.empty() ? 0 : 1;
        EXPECT_EQ(drv->kbuf_live(), held);
        // Status 0 lifts the refusal again, so that the next row starts with this table writable.
        if (c.refuse_table) drv->refuse_table_writes(c.refuse_table, 0);
    }
    // Arriving without a key in the table: the responder does not compute.
    drv->reset();
    g_reasons.clear();
    qxcrypt_log_set_clock(nullptr);
    uint32_t packet = 0, word = qxskip_alg_word(2, 2, 3);
    // Direction 0 is an arriving packet. NSID 8 agrees with "SKIP MD5" in the rule, so the refusal
    // comes from the empty "skip_table"; the second call passes 1 and stops at the name space.
    EXPECT_EQ(invoke(request(skip_rule(kMd5Attrs), "gwA", "gwB", &packet), &packet, 0, &word, 8, 0, 0, 0, 0, 0, 0),
              -1);
    EXPECT_TRUE(reason_logged("Non-initiator does not have a shared key"));
    drv->reset();
    qxcrypt_log_set_clock(nullptr);
    EXPECT_EQ(invoke(request(skip_rule(kMd5Attrs), "gwA", "gwB", &packet), &packet, 0, &word, 1, 0, 0, 0, 0, 0, 0),
              -1);
    EXPECT_TRUE(reason_logged("Rule NSID differs from packet NSID"));
}

TEST_F(Skip, KeyRequestTrap) {
    use("a");
    uint8_t mkid_a[16], mkid_b[16];
    // The ids are copied because the pointers come from side a's objects, which use("b") frees.
    std::memcpy(mkid_a, skipkey_mkid(netobj("gwA"), "skip"), 16);
    std::memcpy(mkid_b, skipkey_mkid(netobj("gwB"), "skip"), 16);
    use("b");
    std::vector<uint8_t> off_by_one(mkid_a, mkid_a + 16);
    off_by_one[7] ^= 1;
    char hex[33];
    qx_hex_bytes(off_by_one.data(), hex, 16);
    const auto addr_id = [](uint32_t host) {
        std::vector<uint8_t> v(16, 0);
        const uint32_t n = htonl(host);
        std::memcpy(v.data(), &n, 4);
        return v;
    };
    struct Case {
        const char* what;
        uint32_t src_nsid, dst_nsid;
        std::vector<uint8_t> src_id, dst_id;  // empty: no buffer
        bool packet;
        int result;
        std::string reason;
    };
    const std::vector<uint8_t> a(mkid_a, mkid_a + 16), b(mkid_b, mkid_b + 16);
    // With NSID 8 both ids must be present and match; with NSID 1 an id is compared with a gateway
    // address; NSID 0 carries no id and needs no buffer.
    const Case cases[] = {
        {"both ids right", 8, 8, a, b, true, 1, ""},
        {"source id one byte off", 8, 8, off_by_one, b, true, -1,
         std::string("Packet's src key ID ") + hex + " doesn't match database key ID"},
        {"destination id is the source's", 8, 8, a, a, true, -1, "Packet's dst key ID"},
        {"no source id buffer", 8, 8, {}, b, true, -1, "Null source MKID"},
        {"no destination id buffer", 8, 8, a, {}, true, -1, "NULL destination MKID"},
        {"packet id 0", 8, 8, a, b, false, -1, "Null packet ID"},
        {"NSID 1 source is the gateway", 1, 0, addr_id(kGwA), {}, true, 1, ""},
        {"NSID 1 source is someone else", 1, 0, addr_id(0xc0000209), {}, true, -1, "NSID 1 source address c0000209 mismatch"},
        {"NSID 1 destination not mine", 0, 1, {}, addr_id(0xc0000209), true, -1,
         "NSID 1 destination address c0000209 is not mine"},
        {"no ids at all", 0, 0, {}, {}, true, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drv->reset();
        g_reasons.clear();
        qxcrypt_log_set_clock(nullptr);
        // The same four words, B's pair first, name the pending request and the "skip_table" entry
        // that a success creates, which is why this vector is looked up in both tables.
        const std::vector<uint32_t> pending{c.dst_nsid, kGwB, c.src_nsid, kGwA};
        drv->table_put("skip_key_requests", pending, {});
        const uint32_t sb = c.src_id.empty() ? 0 : drv->kbuf_create(c.src_id);
        const uint32_t db = c.dst_id.empty() ? 0 : drv->kbuf_create(c.dst_id);
        const uint32_t held = held_arriving();
        // Id 0 hides the packet from the call, though the driver holds it; it then has to remain
        // held, as the call was not told which packet to release or discard.
        const uint32_t trap[7] = {kGwA, kGwB, c.src_nsid, c.dst_nsid, sb, db, c.packet ? held : 0};
        EXPECT_EQ(qxskip_decrypt_invoke(trap, 7), c.result) << log.text();
        EXPECT_FALSE(drv->table_get("skip_key_requests", pending)) << "pending request left";
        EXPECT_EQ(drv->packet_state(held), !c.packet ? QxDrvPacket::held
                                           : c.result == 1 ? QxDrvPacket::passed
                                                           : QxDrvPacket::discarded);
        if (sb) { EXPECT_FALSE(drv->kbuf_kept(sb)); }
        if (db) { EXPECT_FALSE(drv->kbuf_kept(db)); }
        const bool keyed = drv->table_get("skip_table", pending).has_value();
        EXPECT_EQ(keyed, c.result == 1);
        EXPECT_EQ(drv->kbuf_live(), keyed ? 1u : 0u);
        if (!c.reason.empty()) { EXPECT_TRUE(reason_logged(c.reason)) << c.reason; }
    }
}

TEST_F(Skip, SubstituteRules) {
    struct Case {
        const char* what;
        uint32_t value;
        int scheme;
        uint32_t flags;
        const char* text;  // the action's attributes that differ by case; null: no rule
    };
    // The meaning of value changes with the scheme: the NSID for 1, the SPI for 2, while the rows
    // for 3 are described by flags alone. For scheme 1 flags is the packet's algorithm word.
    const Case cases[] = {
        {"SKIP by address, ESP and AH", 1, 1, qxskip_alg_word(2, 2, 3), "IP Address"},
        {"SKIP with an unknown name space", 3, 1, 0, nullptr},
        {"MANUAL", 0x1234, 2, 0, "0x1234"},
        {"ISAKMP ESP with PFS", 0, 3, 1 | 2 | (2u << 8) | (1u << 24), "ESP"},
        {"ISAKMP AH SHA1", 0, 3, (1u << 16) | (1u << 18), "AH"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QxSet* r = qxskip_build_dummy_obj(nullptr, c.value, c.scheme, c.flags);
        if (!c.text) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_NE(r, nullptr);
        const QxSet* action = rule_find_action(r, "encrypt", 0);
        ASSERT_NE(action, nullptr);
        EXPECT_TRUE(r->find_member(QxAtom("dummy-rule")));
        if (c.scheme == 1) {
            EXPECT_STREQ(qxobj_get_str(action, "skip.nsid"), c.text);
            EXPECT_EQ(get_nsid_from_rule(r), 1);
            EXPECT_EQ(qxskip_ipsec_options(action, "skip.ipsec_options"), 3);
            uint8_t record[QXSKIP_KEYID_RECORD] = {};
            // Fed with the same word as an arriving packet, the rule must not run into the
            // mismatch codes, so it has to admit the algorithms it was made from.
            uint32_t word = c.flags;
            EXPECT_EQ(get_encryption_data(action, record, 0, &word), 0) << "the stand-in takes the packet's methods";
        } else if (c.scheme == 2) {
            EXPECT_STREQ(qxobj_get_str(action, "manual.SPI"), c.text);
        } else {
            EXPECT_STREQ(qxobj_get_str(action, "isakmp.transform"), c.text);
        }
        qxset_free(r);
    }
    // This is the flags value of the table's ESP row, 0x01000203, checked here for the attributes
    // the table leaves out.
    QxSet* isakmp = qxskip_build_dummy_obj(nullptr, 0, 3, 1 | 2 | (2u << 8) | (1u << 24));
    const QxSet* action = rule_find_action(isakmp, "encrypt", 0);
    EXPECT_STREQ(qxobj_get_str(action, "isakmp.encryption"), "3DES");
    EXPECT_STREQ(qxobj_get_str(action, "isakmp.data.integrity"), "MD5");
    EXPECT_STREQ(qxobj_get_str(action, "isakmp.use_pfs"), "true");
    qxset_free(isakmp);
}

}  // namespace

namespace {

// The connection that arrives once the responder holds the key: the trap's
// words name the sending gateway, the packet's name space and algorithms,
// which the rule must allow.
TEST_F(Skip, AnArrivingConnectionIsKeyedWithThePacketsAlgorithms) {
    use("b");
    uint8_t mkid_a[16], mkid_b[16];
    std::memcpy(mkid_a, skipkey_mkid(netobj("gwA"), "skip"), 16);
    std::memcpy(mkid_b, skipkey_mkid(netobj("gwB"), "skip"), 16);
    struct Case {
        const char* what;
        uint32_t word;
        uint32_t nsid;
        int result;
        const char* reason;
    };
    // The rule below names DES for Kij and MD5 for MAC, both number 1, and leaves Crypt open. The
    // word (2, 1, 1) differs in Kij alone, and NSID 1 differs from the rule's 8, so each refusal
    // has one cause.
    const Case cases[] = {
        {"the packet's algorithms", qxskip_alg_word(1, 1, 1), 8, 0, nullptr},
        {"a Kij the rule does not name", qxskip_alg_word(2, 1, 1), 8, -1, "Mismatch between rule and packet Kij methods"},
        {"another name space", qxskip_alg_word(1, 1, 1), 1, -1, "Rule NSID differs from packet NSID"},
    };
    const std::string rule = skip_rule(
        ":skip.nsid (\"SKIP MD5\") :skip.ipsec_options ( : (ESP) : (AH)) :skip.kijalg (DES) :skip.cryptalg (Any) "
        ":skip.macalg (MD5) :skip.compalg ()");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drv->reset();
        g_reasons.clear();
        qxcrypt_log_set_clock(nullptr);
        drv->table_put("skip_key_requests", {8, kGwB, 8, kGwA}, {});
        const uint32_t ids[2] = {drv->kbuf_create(std::vector<uint8_t>(mkid_a, mkid_a + 16)),
                                 drv->kbuf_create(std::vector<uint8_t>(mkid_b, mkid_b + 16))};
        // The key is installed through the trap first. A key is not computed for an arriving
        // connection, so without this entry even the first row would be refused.
        const uint32_t key_trap[7] = {kGwA, kGwB, 8, 8, ids[0], ids[1], held_arriving()};
        ASSERT_EQ(qxskip_decrypt_invoke(key_trap, 7), 1);

        QxCryptRequest* req = qxcrypt_request_new();
        req->conn = qxconn_make(0, 0, kHostA, 1025, kHostB, 80, 6);
        req->packet_id = drv->hold_packet({kHostA, 1025, kHostB, 80, 6});
        const uint32_t packet = req->packet_id;
        // The peer set of the request is left unset: the sending gateway is named by its address
        // in trap[11] alone.
        req->local = one("gwB");
        req->rule = qxset_read_text(rule.c_str());
        QxSet_ref(req->rule);
        req->rule_num = 1;
        req->trap[10] = QX_SCHEME_SKIP;  // arrived SKIP-encrypted
        req->trap[11] = kGwA;            // outer source
        req->trap[12] = kGwB;
        req->trap[13] = c.word;
        req->trap[14] = c.nsid;
        EXPECT_EQ(qxskip_scheme_handler(req), c.result) << log.text();
        const auto conn = drv->table_get("connections", std::vector<uint32_t>{kHostA, 1025, kHostB, 80, 6});
        const auto keyid = drv->table_get("skip_keyid", std::vector<uint32_t>{kGwA, htonl(c.word)});
        if (c.result == 0) {
            EXPECT_EQ(drv->packet_state(packet), QxDrvPacket::passed);
            ASSERT_TRUE(conn && keyid);
            const std::vector<uint8_t> rec = *drv->kbuf_bytes(keyid->value[0]);
            const uint32_t head[4] = {8, 8, kGwA, kGwB};
            // Seen from B the peer is A, so the addresses stand the other way round than in the
            // initiator's record.
            EXPECT_EQ(std::memcmp(rec.data(), head, sizeof head), 0);
            EXPECT_EQ(std::vector<uint8_t>(rec.begin() + 28, rec.begin() + 33), (std::vector<uint8_t>{1, 1, 1, 0, 3}));
        } else {
            EXPECT_EQ(drv->packet_state(packet), QxDrvPacket::discarded);
            EXPECT_FALSE(conn);
            EXPECT_FALSE(keyid);
            EXPECT_TRUE(reason_logged(c.reason));
        }
    }
}

}  // namespace

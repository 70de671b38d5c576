// The trap of a held first packet: rule, scheme and direction decide which
// scheme gets the request, or which verdict the packet gets at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include "lib/qxcrypto/schemes/qxcrypt_invoke.h"
#include "lib/qxcrypto/schemes/qxcrypt_log.h"
#include "lib/qxcrypto/schemes/qxipsec.h"
#include "lib/qxcrypto/schemes/qxipsec_spi.h"
#include "lib/qxcrypto/schemes/qxz.h"
#include "lib/qxsys/qxhold.h"
#include "lib/qxsys/qxkbuf.h"
#include "lib/qxsys/qxlocal.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxobj/qxrules.h"
#include "platform/driver/qxdrv_logchan.h"
#include "qxlog/qxlog_fmt.h"
#include "qxlog/qxlog_trap.h"
#include "tests/lib/qxcrypto/schemes/schemes_fixture.h"
#include "tests/lib/qxcrypto/qxkey/dh_fixture.h"
#include "lib/qxcrypto/qxkey/qxobjkey.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxu/qxsym.h"
#include "lib/qxcrypto/qxkey/qxscheme.h"
#include "lib/qxcrypto/qxmd/qxmdtab.h"
#include "lib/qxcrypto/qxkey/qxsessionkey.h"
#include "tests/qxd/rdp_fixture.h"
#include "tests/lib/qxcrypto/qxkey/pki_fixture.h"
#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "lib/qxset/qxatom.h"
#include <memory>
#include <set>

namespace {

// One captured log record. op is the action code passed to the hook. An ordinary record fills the
// fields from its values, while a key update record packs its object and signer into reason ("gw
// signed by ca1") and leaves scheme and methods empty and dst 0.
struct Logged {
    int op;
    std::string reason;
    std::string scheme;
    uint32_t dst = 0;
    std::string methods;
};
std::vector<Logged> g_logged;

// Installed as the message hook, it picks records by the text of their field names, not by any
// type code. Records with other names are ignored, so an empty g_logged means none of the two
// known kinds was written, not that the log stayed silent.
void log_hook(const char*, int action, const char* names, const QxLogValue* v, int count) {
    if (std::string(names) == "rule srckeyid 'key update for' 'signed by'" && count == 4) {
        g_logged.push_back({action, std::string(v[2].text) + " signed by " + v[3].text, "", 0, ""});
        return;
    }
    // rfind with start position 0 can match at the very beginning only, so this is a prefix test:
    // fields named after "scheme:" may differ between records. The fixed indexes below (1
    // destination, 4 scheme, 9 methods, 15 and up the reasons) follow the order of those names.
    if (std::string(names).rfind("src dst proto rule scheme:", 0) != 0 || count < 17) return;
    // Whichever of the decryption, encryption and success reasons is set.
    std::string reason;
    for (int i = 15; i <= 17; ++i)
        if (v[i].text && *v[i].text) reason = v[i].text;
    g_logged.push_back({action, reason, v[4].text ? v[4].text : "", v[1].num, v[9].text ? v[9].text : ""});
}

// What stub_scheme saw of a request. Everything is copied out, the peers by name, because the stub
// frees the request before the test looks at the record. mine and theirs are the local and the
// remote range, whichever of them is the source.
struct HandOver {
    int scheme;
    int rule;
    std::vector<std::string> peers;
    AddrRange mine, theirs;
    int range_used;
};
std::vector<HandOver> g_handovers;

// A scheme that notes what it was given and ends the request.
int stub_scheme(QxCryptRequest* req) {
    // req->peer may be null, hence the test in the loop condition below; peers then stays empty.
    // The initializers follow the member order of HandOver, so a new member there must be matched
    // here.
    HandOver h{req->scheme, req->rule_num, {}, req->my_range, req->peer_range, req->range_used};
    for (int i = 0; req->peer && i < req->peer->member_count(); ++i) h.peers.push_back(qxset_name(req->peer->member_at(i)));
    g_handovers.push_back(h);
    // The packet must get its verdict while the request is still there, as drop_encryption reads
    // it; the free comes last. This is why the rows with a hand-over expect the packet as
    // discarded although the scheme was reached.
    drop_encryption(req, req->packet_id);
    qxcrypt_request_free(req);
    // The tests expect 0 and -1 for requests that end before a scheme is reached, so a result of 7
    // from qx_encrypt_invoke shows that the handler ran and that its own return value was passed
    // back.
    return 7;
}

// The QXZ notice (command 101) the source was sent, waited for when one is
// expected; otherwise nothing may have come.
std::optional<Pdu> expect_notice(UdpPeer& peer, bool expected) {
    if (!expected) {
        EXPECT_TRUE(peer.take().empty());
        return std::nullopt;
    }
    std::vector<Pdu> sent;
    // Polls up to 50 times with 2 ms between, about 100 ms in all, and stops at the first batch
    // that holds anything. Exactly one datagram is then required, so two notices in that batch
    // fail the test as well as none.
    for (int i = 0; i < 50 && sent.empty(); ++i) {
        usleep(2000);
        sent = peer.take_pdus();
    }
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() != 1) return std::nullopt;
    EXPECT_EQ(sent[0].command, static_cast<uint32_t>(RDP_CMD_QXZ_NOTICE));
    return sent[0];
}

std::string short_hostname() {
    // The zeroed buffer together with the size less one keeps the last byte zero, so the name is
    // terminated even where gethostname cuts it short. With no dot in the name find gives npos and
    // substr returns it whole; "host.lan" gives "host".
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    std::string s = host;
    return s.substr(0, s.find('.'));
}

// Text of one encrypting rule. attrs lands inside the Encrypt action, beside the track format, so
// it can set scheme, gateway or methods; an empty string gives a rule without a gateway, which is
// what rule 8 is for.
std::string encrypt_rule(int n, const std::string& attrs) {
    return "    : (rule-" + std::to_string(n) +
           " :install ( : (All)) :action ( : (Encrypt :type (Encrypt) :diagnostics-track ( :format (crypt)) " + attrs +
           ")))\n";
}

// Loads a small policy from files and puts stubs in place of the schemes, so that a trap can be
// followed up to the point of hand-over. The log hook, the handlers and the g_ vectors are
// process-wide state, which is why SetUp, start_case and TearDown clear or restore them.
class EncryptInvoke : public SchemesTest {
  protected:
    void SetUp() override {
        SchemesTest::SetUp();
        // An ofstream does not create directories and its failure would go unnoticed here, so
        // these must exist before the files below are opened.
        for (const char* d : {"conf", "lib"}) std::filesystem::create_directories(dir_ + "/" + d);
        std::ofstream(dir_ + "/lib/setup.C") << "(setup)\n";
        // The policy has two sides: this host, named after the machine, with "inside" behind it,
        // and gw, whose encryption domain is "remote". As "remote" is the loopback network, the
        // tests can open real sockets as its hosts and as gw's two interfaces. The mgmt object
        // serves the key notices of SignedKeysBothWays.
        std::ofstream(dir_ + "/conf/objects.C")
            << "(objects\n  :netobj (netobj\n"
               "    : (inside :type (network) :ipaddr (10.1.0.0) :netmask (255.255.0.0))\n"
               "    : (remote :type (network) :ipaddr (127.0.0.0) :netmask (255.0.0.0))\n"
               "    : (gw :type (gateway) :ipaddr (127.0.0.2) :firewall (installed) :qxkey (aabbccddeeff) "
               ":isakmpkeymanager (x) :encdomain ( :type (refobj) :refname (\"#_remote\")) "
               ":keymanager ( :type (refobj) :refname (\"#_ca1\")) :if0 ( :ifindex (1) :ipaddr (127.0.0.2)) "
               ":if1 ( :ifindex (2) :ipaddr (127.0.0.3)))\n"
               "    : (" << short_hostname() << " :type (host) :firewall (installed) :location (internal) "
               ":keymanager ( :type (MySign)))\n"
               "    : (ca1 :type (host) :ipaddr (10.0.0.9))\n"
               "    : (mgmt :type (host) :ipaddr (127.0.0.6))\n"
               "  )\n)\n";
        // A rule is found by the number in its name, not by its place: rule-10 stands eighth here
        // and is still asked for as 10. Number 7 is left out for the rows about a rule that does
        // not exist, and rule 9 accepts without encrypting. Rule 1 stands first, so a search of
        // the rule base for kIn to kRemote ends there.
        std::ofstream(dir_ + "/database/rules.C")
            << "(rules.C\n  :rules (rules\n" << encrypt_rule(1, ":gateway (Any)")
            << encrypt_rule(2, ":scheme (isakmp) :isakmp.gateway (Any)") << encrypt_rule(3, ":scheme (IPSEC)")
            << encrypt_rule(4, ":scheme (qxz) :gateway (gw)") << encrypt_rule(5, ":gateway (nosuch)")
            << encrypt_rule(6, ":gateway (inside)") << encrypt_rule(8, "")
            << encrypt_rule(10, ":keym (any) :datam (DES) :mdm (any)")
            << "    : (rule-9 :install ( : (All)) :action ( : (accept :type (accept))))\n  )\n)\n";
        // The files must be complete before this call, which is what makes their objects
        // available. Being an ASSERT, it leaves SetUp on failure, before the hook and the stubs
        // are installed.
        ASSERT_EQ(objfile_load_databases(nullptr), 0);
        objfile_netobj_props(0);
        rules_cache_reset();
        g_logged.clear();
        g_handovers.clear();
        qxcrypt_log_set_clock(nullptr);
        qxlog_set_message_hook(log_hook);
        // Schemes 0 to 3 all get the stub; in the rows below 0 is logged as QXZ and 3 as IKE. A
        // test that wants a real scheme must install it after this SetUp, or the stub would
        // replace it again.
        for (int s = 0; s < 4; ++s) qxcrypt_set_scheme_handler(s, stub_scheme);
    }
    // Each case starts with an empty kernel, log, hand-over list and peer.
    void start_case(UdpPeer& peer) {
        // The reset comes before any table_put, hold_packet or refuse_table_writes of a case,
        // since it empties the simulated kernel. Taking from the peer at the end throws away
        // datagrams a former case left, which would otherwise count as this case's notice.
        drv->reset();
        qxcrypt_log_set_clock(nullptr);
        g_logged.clear();
        g_handovers.clear();
        peer.take();
    }
    void TearDown() override {
        // Handlers and hook go first, before the databases are freed, and so that a later test in
        // the same process does not run into this fixture's stub or log_hook.
        for (int s = 0; s < 4; ++s) qxcrypt_set_scheme_handler(s, nullptr);
        qxlog_set_message_hook(nullptr);
        rdp_close();
        rules_cache_reset();
        objfile_free_databases();
        SchemesTest::TearDown();
    }
};

// The addresses are chosen by domain: kIn and kIn2 lie in "inside", kRemote in gw's domain,
// kElsewhere in neither. kRemote is also the address the peer socket binds in the tests that watch
// the network, so what is sent to that host really arrives.
constexpr uint32_t kIn = 0x0a010001, kIn2 = 0x0a010002, kRemote = 0x7f000005, kElsewhere = 0xc0a80101;

TEST_F(EncryptInvoke, VerdictsAndHandOvers) {
    UdpPeer peer("127.0.0.5");
    ASSERT_TRUE(peer.ok());
    // The socket has a port chosen at run time, so the RDP side must be told it before the first
    // trap; without this the notice would go to a port nobody here reads.
    rdp_set_peer_port(peer.port());
    struct Case {
        const char* what;
        int rule;
        uint32_t proto, src, dst;
        // 7 is the stub's own value, 0 means the request was dealt with without a scheme (let
        // through in clear, or the source told), and -1 means it failed.
        int result;
        int handed_to;           // scheme, -1: none
        int handed_rule;         // the rule number the scheme got
        const char* peer;        // the one peer the scheme got, or null
        QxDrvPacket packet;      // what became of the held packet
        const char* table;       // the table that now holds the connection, or null
        int log_op;              // -1: nothing logged
        const char* log_reason;
        const char* log_scheme;
        bool notice;             // command 101 sent to the source
        uint32_t encapsulated = 0;  // the scheme of an arriving packet's tunnel
        uint32_t outer_src = 0;     // and its far end
    };
    // The same failure ends differently by protocol and scheme. With neither end in the domain,
    // TCP under QXZ is refused and leaves a row in "rejected_encryptions", while ICMP, or TCP
    // under IKE, is merely discarded and leaves none. Direction matters as well: kIn to kRemote
    // goes to a scheme, kRemote to kIn under QXZ gets a notice instead, and under IKE it needs a
    // tunnel whose far end is a known gateway serving the source.
    const Case cases[] = {
        {"no scheme is QXZ, outgoing", 1, 6, kIn, kRemote, 7, 0, 1, "gw", QxDrvPacket::discarded, nullptr, -1, "", "", false},
        {"isakmp in lower case", 2, 6, kIn, kRemote, 7, 3, 2, "gw", QxDrvPacket::discarded, nullptr, -1, "", "", false},
        {"qxz with its named gateway", 4, 17, kIn, kRemote, 7, 0, 4, "gw", QxDrvPacket::discarded, nullptr, -1, "", "",
         false},
        {"IPSEC is no scheme", 3, 6, kIn, kRemote, -1, -1, 0, nullptr, QxDrvPacket::discarded, nullptr, 1,
         "Unknown scheme", "", false},
        {"neither end in the domain, TCP refused", 1, 6, kElsewhere, kRemote, -1, -1, 0, nullptr, QxDrvPacket::refused,
         "rejected_encryptions", 1, "Neither source nor destination are in my domain", "QXZ", false},
        {"neither end, ICMP discarded", 1, 1, kElsewhere, kRemote, -1, -1, 0, nullptr, QxDrvPacket::discarded, nullptr,
         1, "Neither source nor destination are in my domain", "QXZ", false},
        {"neither end under IKE: discarded", 2, 6, kElsewhere, kRemote, -1, -1, 0, nullptr, QxDrvPacket::discarded,
         nullptr, 1, "Neither source nor destination are in my domain", "IKE", false},
        {"both ends inside: in clear", 1, 6, kIn, kIn2, 0, -1, 0, nullptr, QxDrvPacket::passed, "connections", 2,
         "gateway connected to both endpoints", "QXZ", false},
        {"ICMP both inside, keyed by its rule", 1, 1, kIn, kIn2, 0, -1, 0, nullptr, QxDrvPacket::passed, "connections", 2,
         "gateway connected to both endpoints", "QXZ", false},
        {"incoming QXZ: the source is told", 1, 6, kRemote, kIn, 0, -1, 0, nullptr, QxDrvPacket::discarded, nullptr, -1,
         "", "", true},
        {"incoming IKE without encapsulation", 2, 6, kRemote, kIn, -1, -1, 0, nullptr, QxDrvPacket::discarded, nullptr, 1,
         "Packet is not IPSEC", "IKE", false},
        {"incoming IKE from the gateway of its source", 2, 6, kRemote, kIn, 7, 3, 2, "gw", QxDrvPacket::discarded,
         nullptr, -1, "", "", false, 3, 0x7f000002},
        {"incoming IKE from an unknown tunnel end", 2, 6, kRemote, kIn, -1, -1, 0, nullptr, QxDrvPacket::discarded,
         nullptr, 1, "Cannot find peer host", "IKE", false, 3, 0xc0a80199},
        {"incoming IKE whose source its gateway does not serve", 2, 6, kElsewhere, kIn, -1, -1, 0, nullptr,
         QxDrvPacket::discarded, nullptr, 1, "The source of the connection is not within gw's encryption domain", "IKE",
         false, 3, 0x7f000002},
        {"gateway named but not in the database", 5, 6, kIn, kRemote, -1, -1, 0, nullptr, QxDrvPacket::refused,
         "rejected_encryptions", 1, "Missing network object for nosuch", "QXZ", false},
        {"named gateway does not serve the destination", 6, 6, kIn, kRemote, -1, -1, 0, nullptr, QxDrvPacket::refused,
         "rejected_encryptions", 1, "Rule peer gateway (inside) does not match destination", "QXZ", false},
        {"no peer gateway chosen", 8, 6, kIn, kRemote, -1, -1, 0, nullptr, QxDrvPacket::refused, "rejected_encryptions",
         -1, "", "", false},
        {"rule 0 without translation: no rule", 0, 6, kIn, kRemote, -1, -1, 0, nullptr, QxDrvPacket::discarded, nullptr,
         -1, "", "", false},
        {"rule -1: the rule base is searched", -1, 6, kIn, kRemote, 7, 0, 1, "gw", QxDrvPacket::discarded, nullptr, -1, "",
         "", false},
        {"rule -2: the rule base is searched", -2, 17, kIn, kRemote, 7, 0, 1, "gw", QxDrvPacket::discarded, nullptr, -1,
         "", "", false},
        {"a rule number that does not exist", 7, 6, kIn, kRemote, -1, -1, 0, nullptr, QxDrvPacket::discarded, nullptr,
         -1, "", "", false},
        {"a rule that does not encrypt", 9, 6, kIn, kRemote, -1, -1, 0, nullptr, QxDrvPacket::discarded, nullptr, -1, "",
         "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_case(peer);
        // TCP (6) and UDP (17) have ports; any other protocol is keyed by its rule in the place of
        // the source port.
        const bool ported = c.proto == 6 || c.proto == 17;
        // Trap words are unsigned, so rule -1 travels as 0xffffffff and -2 as 0xfffffffe; the
        // handler has to read them back as signed to know them as a search request.
        const uint32_t rule_word = static_cast<uint32_t>(c.rule);
        // The kernel keys other protocols by {src, rule, dst, 0, proto}.
        QxDrvTuple held{c.src, ported ? 1025u : rule_word, c.dst, ported ? 80u : 0u, c.proto};
        const uint32_t id = drv->hold_packet(held);
        // Words 0 to 4 are the connection, 5 the rule, 6 the packet id, 10 the scheme of an
        // arriving tunnel and 11 its far end. For ICMP, word 1 differs from what the kernel keys
        // by: the row with rule 1 sends 0x0800 but holds {kIn, 1, kIn2, 0, 1}, so the handler must
        // build the key from the rule word to find the entry.
        const uint32_t w[19] = {c.src, ported ? 1025u : 0x0800u, c.dst, ported ? 80u : 0u, c.proto, rule_word, id,
                                0, 0, 1, c.encapsulated, c.outer_src, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(qx_encrypt_invoke(w, 19, nullptr, 0), c.result) << log.text();
        EXPECT_EQ(drv->packet_state(id), c.packet);
        // Whatever the outcome, the held packet must have been given a verdict by now; one without
        // would stay in the kernel.
        EXPECT_TRUE(drv->unanswered().empty());
        EXPECT_TRUE(drv->faults().empty());
        // The key is taken from the held tuple and not from the trap words, because for ICMP the
        // two differ in the second word.
        const uint32_t key[5] = {held.src, held.sport, held.dst, held.dport, held.proto};
        EXPECT_FALSE(drv->table_get("encryption_requests", key)) << "request left";
        // Both tables are looked at in every case, so a row that names one of them also proves
        // that nothing was written to the other, and a null table proves that neither was touched.
        for (const char* t : {"rejected_encryptions", "connections"}) {
            const bool want = c.table && std::string(c.table) == t;
            std::optional<QxDrvEntry> e = drv->table_get(t, key);
            EXPECT_EQ(e.has_value(), want) << t;
            // Let through in clear: no key, flags 1.
            if (e && std::string(t) == "connections") {
                EXPECT_EQ(e->value, (std::vector<uint32_t>{0, 1, 4}));
            }
        }
        if (c.handed_to < 0) {
            EXPECT_TRUE(g_handovers.empty());
        } else {
            ASSERT_EQ(g_handovers.size(), 1u);
            EXPECT_EQ(g_handovers[0].scheme, c.handed_to);
            EXPECT_EQ(g_handovers[0].rule, c.handed_rule);
            // The peer name goes straight into a std::string, so a row with handed_to of 0 or more
            // must name a peer; null is for rows without a hand-over.
            EXPECT_EQ(g_handovers[0].peers, std::vector<std::string>{c.peer});
        }
        if (c.log_op < 0) {
            EXPECT_TRUE(g_logged.empty());
        } else {
            ASSERT_EQ(g_logged.size(), 1u);
            EXPECT_EQ(g_logged[0].op, c.log_op);
            EXPECT_EQ(g_logged[0].scheme, c.log_scheme);
            if (c.log_op == 1) {
                EXPECT_EQ(g_logged[0].reason, c.log_reason);
            }
        }
        expect_notice(peer, c.notice);
    }
}

TEST_F(EncryptInvoke, RefusalThatCannotBeWrittenStillEndsThePacket) {
    // Same connection and rule as the refused TCP row of VerdictsAndHandOvers, but now the
    // "rejected_encryptions" write fails. The result stays -1 and the packet changes from refused
    // to discarded: a refusal rests on that table entry, and without it the packet must still not
    // be left held.
    drv->refuse_table_writes("rejected_encryptions", 28);
    QxDrvTuple held{kElsewhere, 1025, kRemote, 80, 6};
    const uint32_t id = drv->hold_packet(held);
    const uint32_t w[19] = {kElsewhere, 1025, kRemote, 80, 6, 1, id, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(qx_encrypt_invoke(w, 19, nullptr, 0), -1);
    EXPECT_EQ(drv->packet_state(id), QxDrvPacket::discarded);
    EXPECT_TRUE(drv->unanswered().empty());
}

// Trap 0x11f: a connection that arrived keyed.
// IKE proposes the subnets of both domains that hold the connection's ends,
// and only when both sides support subnets.
TEST_F(EncryptInvoke, IkeRequestsCarryTheSubnetsOfBothDomains) {
    QxSet* me = qxobj_get_myself(0);
    QxSet* gw = qxobj_find_by_name(qxobj_db_class("netobj"), "gw");
    ASSERT_TRUE(me && gw);
    // The whole networks as first and last address: "inside" with its 16 bit mask runs from
    // 0x0a010000 to 0x0a01ffff, the loopback network with 8 bits from 0x7f000000 to 0x7fffffff.
    constexpr AddrRange kInside{0x0a010000, 0x0a01ffff}, kLoopback{0x7f000000, 0x7fffffff};
    struct Case {
        const char* what;
        bool my_support, gw_support;
        uint32_t src, dst, encapsulated, outer;
        AddrRange mine, theirs;
        int used;
    };
    // mine stays the local side in both directions: the incoming row has kRemote as source and
    // still expects kInside as mine. If either side lacks subnet support, both ranges shrink to
    // the single addresses of the connection, {kIn, kIn} and {kRemote, kRemote}, and range_used is
    // 0.
    const Case cases[] = {
        {"outgoing, both support subnets", true, true, kIn, kRemote, 0, 0, kInside, kLoopback, 1},
        {"incoming, both support subnets", true, true, kRemote, kIn, 3, 0x7f000002, kInside, kLoopback, 1},
        {"this host supports none", false, true, kIn, kRemote, 0, 0, {kIn, kIn}, {kRemote, kRemote}, 0},
        {"the gateway supports none", true, false, kIn, kRemote, 0, 0, {kIn, kIn}, {kRemote, kRemote}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drv->reset();
        g_handovers.clear();
        // The members are set on the loaded objects themselves and stay there from row to row, so
        // each row writes both, "false" included, and they are removed after the loop.
        qxobj_set_str(me, "ISAKMP_subnet_support", c.my_support ? "true" : "false");
        qxobj_set_str(gw, "ISAKMP_subnet_support", c.gw_support ? "true" : "false");
        const uint32_t id = drv->hold_packet(QxDrvTuple{c.src, 1025, c.dst, 80, 6});
        const uint32_t w[19] = {c.src, 1025, c.dst, 80, 6, 2, id, 0, 0, 1, c.encapsulated, c.outer, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(qx_encrypt_invoke(w, 19, nullptr, 0), 7) << log.text();
        ASSERT_EQ(g_handovers.size(), 1u);
        const HandOver& h = g_handovers[0];
        EXPECT_EQ(h.range_used, c.used);
        EXPECT_EQ(h.mine.first, c.mine.first);
        EXPECT_EQ(h.mine.last, c.mine.last);
        EXPECT_EQ(h.theirs.first, c.theirs.first);
        EXPECT_EQ(h.theirs.last, c.theirs.last);
    }
    qxobj_remove_member(me, "ISAKMP_subnet_support");
    qxobj_remove_member(gw, "ISAKMP_subnet_support");
}

// Copies of the request blocks the daemon sender was given. They sit in a global because the
// sender below is a lambda without captures.
std::vector<std::vector<uint8_t>> g_ike_requests;

// An ISAKMP rule's held connection becomes a methods request to the daemon;
// the packet waits for the answer.
TEST_F(EncryptInvoke, IsakmpRuleSendsAMethodsRequest) {
    // Puts the real handler in place of the stub that SetUp installed for this scheme. The other
    // schemes keep the stub, and TearDown clears all four.
    qxcrypt_set_scheme_handler(QX_SCHEME_ISAKMP, qxipsec_scheme_handler);
    qxipsec_set_daemon_sender([](int type, uint32_t peer, const uint8_t*, const uint8_t*, uint8_t kind,
                                 const uint8_t* block) {
        EXPECT_EQ(type, 1);
        EXPECT_EQ(kind, 2);
        std::vector<uint8_t> b(block, block + qxrqb::length);
        // The peer argument is written over the last four bytes of the copy, which saves a second
        // global. Those bytes of the block itself can therefore not be checked in this test.
        qxipsec_put_word(b.data(), qxrqb::length - 4, peer);  // the header's peer, for the checks below
        g_ike_requests.push_back(b);
        return 0;
    });
    struct Case {
        const char* what;
        uint32_t src, dst, encapsulated, outer;
        uint8_t direction;
    };
    const Case cases[] = {
        {"outgoing", kIn, kRemote, 0, 0, 1},
        {"arriving through the gateway", kRemote, kIn, 3, 0x7f000002, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drv->reset();
        g_ike_requests.clear();
        const uint32_t id = drv->hold_packet(QxDrvTuple{c.src, 1025, c.dst, 80, 6});
        const uint32_t w[19] = {c.src, 1025, c.dst, 80, 6, 2, id, 0, 0, 1, c.encapsulated, c.outer, 0, 0, 0, 0, 0, 0, 0};
        // The result is 0 and not the stub's 7: the request has gone out and the verdict is still
        // open, which the check for a held packet below confirms.
        EXPECT_EQ(qx_encrypt_invoke(w, 19, nullptr, 0), 0) << log.text();
        ASSERT_EQ(g_ike_requests.size(), 1u);
        const uint8_t* b = g_ike_requests[0].data();
        EXPECT_EQ(qxipsec_word(b, qxrqb::packet_id), id);
        EXPECT_EQ(qxipsec_word(b, qxrqb::rule), 2u);
        EXPECT_EQ(b[qxrqb::direction], c.direction);
        // An outgoing request carries peer 0, while an arriving one carries the tunnel's far end
        // from trap word 11. The next line checks the same value as the sender received it in its
        // own argument.
        EXPECT_EQ(qxipsec_word(b, qxrqb::peer), c.outer);
        EXPECT_EQ(qxipsec_word(b, qxrqb::length - 4), c.outer);
        EXPECT_EQ(drv->packet_state(id), QxDrvPacket::held);
        // No daemon answers in this test, so the hold has to be ended by hand before the next row
        // resets the kernel.
        qxdelhold(id);
    }
    // The sender is process-wide like the handlers, and neither SetUp nor TearDown touches it, so
    // the test must take its lambda out itself.
    qxipsec_set_daemon_sender(nullptr);
}

// Which encrypting rule a connection falls under: its address sets hold
// their objects as groups, "not in" inverts, a domain counts its names in.
TEST(RuleMatch, AddressSetsOfARule) {
    // These rows need neither databases nor kernel: the rule is parsed from text with its objects
    // written out in the sets, which is why this is a plain TEST and not one on the fixture.
    struct Case {
        const char* what;
        const char* sets;  // the rule's "src"/"dst" members
        uint32_t src, dst;
        bool match;
    };
    const char* inside = "( : (inside :type (network) :ipaddr (10.1.0.0) :netmask (255.255.0.0)))";
    // The rows keep bare pointers from c_str(), so both strings have to be named variables that
    // outlive the loop; a temporary would leave the pointers dangling.
    const std::string src_inside = std::string(":src ") + inside;
    const std::string not_remote =
        ":dst ( :op (\"not in\") : (remote :type (network) :ipaddr (127.0.0.0) :netmask (255.0.0.0)))";
    // A missing set restricts nothing, so the first row matches a source in neither domain. "not
    // in" turns the result of its set around: kElsewhere lies outside "remote" and matches,
    // kRemote lies inside and does not.
    const Case cases[] = {
        {"no sets: every connection", "", kElsewhere, kRemote, true},
        {"a source set of networks", src_inside.c_str(), kIn, kRemote, true},
        {"a source outside it", src_inside.c_str(), kElsewhere, kRemote, false},
        {"a destination not in the set", not_remote.c_str(), kIn, kElsewhere, true},
        {"a destination in a \"not in\" set", not_remote.c_str(), kIn, kRemote, false},
        {"a domain in the destination set", ":dst ( : (corp :type (domain)))", kIn, kElsewhere, true},
        {"source Any", ":src (Any)", kElsewhere, kRemote, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text =
            std::string("(rule-1 :action ( : (Encrypt :type (Encrypt))) ") + c.sets + ")";
        QxSet* rule = qxset_read_text(text.c_str());
        ASSERT_NE(rule, nullptr);
        const QxConnId conn = qxconn_make(0, 0, c.src, 1025, c.dst, 80, 6);
        // The result is a set of action bits and not a yes or no: 0 means no match, and a match
        // must carry the encrypt bit, since the rule's action is Encrypt.
        const uint32_t bits = rule_match(rule, conn);
        EXPECT_EQ(bits != 0, c.match);
        if (bits) {
            EXPECT_NE(bits & QX_ACTION_ENCRYPT, 0u);
        }
        // The checks after parsing are EXPECTs, which go on after a failure, so the set is freed
        // in any case.
        qxset_free(rule);
    }
    // A rule that does not encrypt is never the connection's.
    QxSet* accept = qxset_read_text("(rule-2 :action ( : (accept :type (accept))))");
    EXPECT_EQ(rule_match(accept, qxconn_make(0, 0, kIn, 1025, kRemote, 80, 6)), 0u);
    qxset_free(accept);
}

TEST_F(EncryptInvoke, KeyedArrivalsAreCheckedAndTakenOver) {
    struct Case {
        const char* what;
        int rule;
        // Goes into byte 1 of the key buffer. The value 0xff is never written to a buffer; it
        // makes the row use a handle that was not created.
        uint8_t method;     // the key's data method; 0xff: no readable key
        int result;
        QxDrvPacket packet;
        int log_op;         // -1: nothing logged
        const char* reason; // of a refusal
        uint32_t real_dst = 0;  // the transparent authentication's destination, 0 none
    };
    // Rule 10 names DES as its data method, and a key with method 2 satisfies it while method 1 is
    // refused with a logged reason. Byte 9 is no known method and is refused without a record, as
    // is a missing buffer. Rule 0 passes, so a keyed arrival without a rule is not an error here,
    // unlike a rule number that cannot be found.
    const Case cases[] = {
        {"the rule's methods", 10, 2, 0, QxDrvPacket::passed, 4, ""},
        // Logged to the host the user meant, not the authentication's.
        {"arrived through a transparent authentication", 10, 2, 0, QxDrvPacket::passed, 4, "", kIn2},
        {"another data method", 10, 1, -1, QxDrvPacket::refused, 0, "Mismatching data encryption method"},
        {"a rule that lacks the methods", 1, 2, -1, QxDrvPacket::refused, -1, ""},
        // Its failures are not logged: it has no encrypt action to ask for that.
        {"a rule that does not encrypt", 9, 2, -1, QxDrvPacket::refused, -1, ""},
        {"a rule that does not exist", 7, 2, -1, QxDrvPacket::refused, -1, ""},
        {"no rule, implied rules not logged", 0, 2, 0, QxDrvPacket::passed, -1, ""},
        {"an unknown method byte", 10, 9, -1, QxDrvPacket::refused, -1, ""},
        {"no key buffer", 10, 0xff, -1, QxDrvPacket::refused, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drv->reset();
        qxcrypt_log_set_clock(nullptr);
        g_logged.clear();
        std::vector<uint8_t> key(224, 0);
        key[1] = c.method;
        key[2] = 1;
        const uint32_t handle = c.method == 0xff ? 0x999 : drv->kbuf_create(key);
        QxDrvTuple t{kRemote, 1025, kIn, 80, 6};
        const uint32_t id = drv->hold_packet(t);
        // The "trapped" entry is keyed by the connection and its rule, six words, and has no
        // value. The handler must remove it on success and on refusal alike, which is checked for
        // each row below.
        const uint32_t trapped[6] = {t.src, t.sport, t.dst, t.dport, t.proto, static_cast<uint32_t>(c.rule)};
        drv->table_put("trapped", std::vector<uint32_t>(trapped, trapped + 6), {});
        // This table is keyed without the destination, {source, source port, destination port,
        // protocol, 0}, because the destination is what it supplies: its value starts with the
        // host the user meant. With kIn2 there the log must show kIn2, although the packet was
        // sent to kIn.
        if (c.real_dst) drv->table_put("qxx_auth_tbl", {t.src, t.sport, t.dport, t.proto, 0}, {c.real_dst, 8080});
        // The keyed trap has 11 words. The first seven are laid out as in the encrypt trap, and
        // the last is the handle of the key buffer.
        const uint32_t w[11] = {t.src, t.sport, t.dst, t.dport, t.proto, static_cast<uint32_t>(c.rule), id, 0, 0, 1,
                                handle};
        EXPECT_EQ(qx_decrypt_invoke(w, 11), c.result);
        EXPECT_EQ(drv->packet_state(id), c.packet);
        EXPECT_TRUE(drv->unanswered().empty());
        EXPECT_FALSE(drv->table_get("trapped", trapped)) << "trapped entry left";
        const uint32_t k5[5] = {t.src, t.sport, t.dst, t.dport, t.proto};
        std::optional<QxDrvEntry> conn = drv->table_get("connections", k5);
        EXPECT_EQ(conn.has_value(), c.result == 0);
        if (conn) {
            ASSERT_GE(conn->value.size(), 2u);
            EXPECT_EQ(conn->value[1] & 0xff, 4u);
            // The connection's buffer must hold the same bytes as the trap's key but be a buffer
            // of its own: the test frees both handles, both frees must succeed, and the live count
            // must then be 0. If the handler shared the buffer, the second free would fail.
            EXPECT_EQ(drv->kbuf_bytes(conn->value[0]), key);
            EXPECT_EQ(qx_kbuf_free(conn->value[0], __FILE__, __LINE__), 0);
        }
        if (c.method != 0xff) {
            EXPECT_EQ(qx_kbuf_free(handle, __FILE__, __LINE__), 0);
        }
        // Counts leaks in the refused rows too: there the trap's own buffer is the one thing to
        // free, so any copy made before the refusal must already be gone.
        EXPECT_EQ(drv->kbuf_live(), 0u);
        if (c.log_op < 0) {
            EXPECT_TRUE(g_logged.empty());
        } else {
            ASSERT_EQ(g_logged.size(), 1u);
            EXPECT_EQ(g_logged[0].op, c.log_op);
            if (c.log_op == 0) {
                EXPECT_EQ(g_logged[0].reason, c.reason);
            }
            // A record names the destination found through the authentication table if there was
            // one, otherwise the one in the trap.
            EXPECT_EQ(g_logged[0].dst, c.real_dst ? c.real_dst : t.dst);
        }
    }
}

// The rows reach the handlers from the trap table, with their word counts.
TEST_F(EncryptInvoke, TrapTableReachesTheHandlers) {
    qxcrypt_register_traps();
    // The rows also bring the real QXZ scheme; this test watches the hand-over.
    qxcrypt_set_scheme_handler(QX_SCHEME_QXZ, stub_scheme);
    QxDrvTuple t{kIn, 1025, kRemote, 80, 6};
    const uint32_t id = drv->hold_packet(t);
    const std::vector<uint32_t> w = {kIn, 1025, kRemote, 80, 6, 1, id, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> rec = qxdrv_trap_record(0x120, w, {});
    // The result is that of the dispatch and not the handler's: the stub returns 7 and log_trap
    // still gives 0. The hand-over and the discarded packet are what show that the handler ran.
    EXPECT_EQ(log_trap(nullptr, rec.data(), static_cast<int>(rec.size())), 0);
    ASSERT_EQ(g_handovers.size(), 1u);
    EXPECT_EQ(drv->packet_state(id), QxDrvPacket::discarded);

    // This trap has 17 words and concerns no held packet, so its effect can be seen in the log
    // text alone.
    const std::vector<uint32_t> ipsec = {kRemote, 500, kIn, 443, 6, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    rec = qxdrv_trap_record(0x12c, ipsec, {});
    g_logged.clear();
    EXPECT_EQ(log_trap(nullptr, rec.data(), static_cast<int>(rec.size())), 0);
    EXPECT_NE(log.text().find("qxcryptlogtrapconn: MANUAL IPSEC not supported"), std::string::npos);
    // The trap table outlives the test, so the rows are taken out again; otherwise later tests in
    // this process would find these handlers registered.
    for (uint32_t code : {0x120u, 0x121u, 0x11fu, 0x12bu, 0x12cu}) qxlog_trap_register(code, nullptr);
}

// Connections a proxy translated are searched for as translated; folded
// ones are let through in clear without a record; an arriving encrypted
// packet that no encrypting rule covers passes under a substitute rule of
// its scheme when arriving decryption is accepted.
TEST_F(EncryptInvoke, ProxiedFoldedAndArrivingEncryptedConnections) {
    UdpPeer peer("127.0.0.5");
    ASSERT_TRUE(peer.ok());
    rdp_set_peer_port(peer.port());
    QxSet* props = qxobj_db_class("props");
    ASSERT_TRUE(props);
    // One kernel table entry to be written before the trap, key and value apart, as table_put
    // takes them.
    struct Row {
        std::vector<uint32_t> key, value;
    };
    struct Case {
        const char* what;
        int rule;
        uint32_t src, dst;
        std::vector<std::pair<const char*, Row>> tables;  // put before the trap
        bool accept_decrypt;
        uint32_t encapsulated, outer_src, skip_word2;
        int result;
        int handed_to;          // -1: none
        int handed_rule;
        QxDrvPacket packet;
        int log_op;             // -1: nothing logged
        uint32_t notice_dport;  // the destination port the command 101 names, 0: none sent
    };
    // The last key word of "proxied_conns" tells the direction, 1 for a leaving and 0 for an
    // arriving translation, and the value is the translated connection. Here port 80 becomes 8080
    // in both rows.
    const Row leaving{{kIn, 1025, kRemote, 80, 6, 1}, {kIn, 1025, kRemote, 8080, 6}};
    const Row arriving{{kIn, 1025, kIn2, 80, 6, 0}, {kIn, 1025, kIn2, 8080, 6}};
    // Keyed without the destination like the other entries of "qxx_auth_tbl". The value names kIn2
    // port 80, the very destination of the connection, and that makes it folded; the row with
    // kRemote in the same place is recorded like an ordinary clear connection.
    const Row folded{{kIn, 1025, 80, 6, 0}, {kIn2, 80}};
    // The first two rows differ in the direction word alone: with 1, rule 0 is searched again as
    // the translated connection and finds rule 1; with 0 the entry is not used and no rule is
    // left. In the row with handed_to 3 and rule 9 the scheme gets the number of the rule that
    // does not encrypt, although a substitute serves it.
    const Case cases[] = {
        {"rule 0, proxied: the translated connection's rule", 0, kIn, kRemote, {{"proxied_conns", leaving}}, false, 0, 0,
         0, 7, 0, 1, QxDrvPacket::discarded, -1, 0},
        {"rule 0 proxied the other way: no rule", 0, kIn, kRemote,
         {{"proxied_conns", {{kIn, 1025, kRemote, 80, 6, 0}, {kIn, 1025, kRemote, 8080, 6}}}}, false, 0, 0, 0, -1, -1, 0,
         QxDrvPacket::discarded, -1, 0},
        {"both inside and folded: in clear, no record", 1, kIn, kIn2, {{"qxx_auth_tbl", folded}}, false, 0, 0, 0, 0, -1,
         0, QxDrvPacket::passed, -1, 0},
        {"both inside, authenticated elsewhere: recorded", 1, kIn, kIn2,
         {{"qxx_auth_tbl", {{kIn, 1025, 80, 6, 0}, {kRemote, 80}}}}, false, 0, 0, 0, 0, -1, 0, QxDrvPacket::passed, 2,
         0},
        {"rule -1, proxied arriving: folded", -1, kIn, kIn2, {{"proxied_conns", arriving}}, false, 0, 0, 0, 0, -1, 0,
         QxDrvPacket::passed, -1, 0},
        {"rule -2 does not read arriving translations", -2, kIn, kIn2, {{"proxied_conns", arriving}}, false, 0, 0, 0, 0,
         -1, 0, QxDrvPacket::passed, 2, 0},
        {"incoming QXZ: the source is told of its own connection", 1, kRemote, kIn,
         {{"proxied_conns", {{kRemote, 1025, kIn, 80, 6, 0}, {kRemote, 1025, kIn, 8080, 6}}}}, false, 0, 0, 0, 0, -1, 0,
         QxDrvPacket::discarded, -1, 8080},
        {"arriving IKE under a rule that does not encrypt", 9, kRemote, kIn, {}, true, 3, 0x7f000002, 0, 7, 3, 9,
         QxDrvPacket::discarded, -1, 0},
        {"arriving SKIP with a name space it cannot name", 9, kRemote, kIn, {}, true, 1, 0x7f000002, 5, -1, -1, 9,
         QxDrvPacket::discarded, -1, 0},
        {"arriving IKE, decryption not accepted: QXZ tells the source", 9, kRemote, kIn, {}, false, 3, 0x7f000002, 0, 0,
         -1, 9, QxDrvPacket::discarded, -1, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_case(peer);
        for (const auto& [table, row] : c.tables) drv->table_put(table, row.key, row.value);
        // The property stays in the loaded database from row to row, so it is removed as
        // deliberately as it is set; otherwise the last row, which needs it absent, would inherit
        // "true".
        if (c.accept_decrypt) qxobj_set_str(props, "acceptdecrypt", "true");
        else qxobj_remove_member(props, "acceptdecrypt");
        const QxDrvTuple held{c.src, 1025, c.dst, 80, 6};
        const uint32_t id = drv->hold_packet(held);
        // Laid out as in VerdictsAndHandOvers, with word 14 set for the SKIP row alone. Its value
        // 5 is a name space that cannot be named, so the request fails before any scheme gets it.
        const uint32_t w[19] = {c.src, 1025, c.dst, 80, 6, static_cast<uint32_t>(c.rule), id, 0, 0, 1, c.encapsulated,
                                c.outer_src, 0, 0, c.skip_word2, 0, 0, 0, 0};
        EXPECT_EQ(qx_encrypt_invoke(w, 19, nullptr, 0), c.result) << log.text();
        EXPECT_EQ(drv->packet_state(id), c.packet);
        EXPECT_TRUE(drv->unanswered().empty());
        const uint32_t key[5] = {held.src, held.sport, held.dst, held.dport, held.proto};
        EXPECT_FALSE(drv->table_get("encryption_requests", key)) << "request left";
        // One hand-over to the scheme and rule, or none.
        EXPECT_EQ(g_handovers.size(), c.handed_to < 0 ? 0u : 1u);
        if (c.handed_to >= 0 && !g_handovers.empty()) {
            EXPECT_EQ(std::make_pair(g_handovers[0].scheme, g_handovers[0].rule),
                      std::make_pair(c.handed_to, c.handed_rule));
        }
        EXPECT_EQ(g_logged.size(), c.log_op < 0 ? 0u : 1u);
        if (c.log_op >= 0 && !g_logged.empty()) {
            EXPECT_EQ(g_logged[0].op, c.log_op);
        }
        std::optional<Pdu> notice = expect_notice(peer, c.notice_dport != 0);
        if (notice) {
            ASSERT_GE(notice->payload.size(), sizeof(QxConnId));
            QxConnId told;
            // The payload is a plain byte vector with the connection at its start. Copying it into
            // a QxConnId avoids reading the bytes through a pointer of another type. The port told
            // is the translated one where the kernel had a translation: 8080 in the proxied row,
            // 80 in the last.
            std::memcpy(&told, notice->payload.data(), sizeof told);
            EXPECT_EQ(qxconn_tuple(told).dport, c.notice_dport);
        }
    }
    qxobj_remove_member(props, "acceptdecrypt");
}

// A key for an arriving connection waits in "decryption_pending", unless the
// connection answers one this host opened: that one then takes the key.
TEST_F(EncryptInvoke, PendingDecryptionKeys) {
    // result tells what became of the key: 0 is set aside in "decryption_pending", 1 is taken by
    // an existing connection, -1 is refused. The packet passes with 1 alone; with 0 and -1 it is
    // still held and the caller has to end it.
    struct Case {
        const char* what;
        QxDrvTuple conn;
        std::vector<std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> connections;  // before
        bool new_kernel;
        int result;
        QxDrvPacket packet;
        std::vector<uint32_t> pending_key;  // empty: nothing pending
        std::vector<uint32_t> keyed;        // the "connections" entry that took the key, empty: none
        std::vector<uint32_t> gone;         // a "connections" entry that must be gone, empty: none
    };
    const uint32_t kElse = kIn2;
    // An answer is found by turning the connection round: kRemote port 80 to kIn port 1025 looks
    // for kIn port 1025 to kRemote port 80. For UDP the entry may have been stored with
    // destination port 0, and the key then goes under the full tuple with port 53. An entry whose
    // third word is 4 was let through in clear and must not take a key.
    const Case cases[] = {
        {"TCP with nothing to answer", {kRemote, 1025, kIn, 80, 6}, {{{kRemote, 1025, kIn, 80, 6}, {0, 1, 0}}}, false, 0,
         QxDrvPacket::held, {kRemote, 1025, kIn, 80, 6}, {}, {kRemote, 1025, kIn, 80, 6}},
        {"TCP answering this host's connection", {kRemote, 80, kIn, 1025, 6}, {{{kIn, 1025, kRemote, 80, 6}, {0, 1, 0}}},
         false, 1, QxDrvPacket::passed, {}, {kIn, 1025, kRemote, 80, 6}, {}},
        {"answering a connection let through in clear", {kRemote, 80, kIn, 1025, 6},
         {{{kIn, 1025, kRemote, 80, 6}, {0, 1, 4}}}, false, -1, QxDrvPacket::held, {}, {}, {}},
        {"UDP answers are found by address alone", {kRemote, 53, kIn, 1025, 17},
         {{{kIn, 1025, kRemote, 0, 17}, {0, 1, 0}}}, false, 1, QxDrvPacket::passed, {}, {kIn, 1025, kRemote, 53, 17}, {}},
        {"ICMP keyed by its rule", {kRemote, 5, kIn, 0, 1}, {{{kRemote, 5, kIn, 0, 1}, {0, 1, 0}}}, false, 0,
         QxDrvPacket::held, {kRemote, 5, kIn, 0, 1}, {}, {kRemote, 5, kIn, 0, 1}},
        {"ICMP on a kernel that keys it without the rule", {kRemote, 5, kIn, 0, 1}, {}, true, 0, QxDrvPacket::held,
         {kRemote, 0, kIn, 0, 1}, {}, {}},
        {"a proxied connection's own entry goes", {kRemote, 1025, kElse, 80, 6}, {{{kRemote, 1025, kIn, 8080, 6}, {0, 1, 0}}},
         false, 0, QxDrvPacket::held, {kRemote, 1025, kElse, 80, 6}, {}, {kRemote, 1025, kIn, 8080, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drv->reset();
        // The control version decides how ICMP is keyed. With the file present the rule drops out
        // of the key, so {kRemote, 5, kIn, 0, 1} becomes {kRemote, 0, kIn, 0, 1}; without it the
        // rule stays in the second word.
        if (c.new_kernel) std::ofstream(dir_ + "/state/local.ctlver") << "41000000\n";
        else std::filesystem::remove(dir_ + "/state/local.ctlver");
        // The version is read from the file by this call and kept, so it must follow the file
        // change and come before the call under test.
        load_control_version("state");
        for (const auto& [k, v] : c.connections) drv->table_put("connections", k, v);
        // Written for all rows but matching the last alone, as its key is the connection to kElse
        // port 80. It leads back to kIn port 8080, the form under which that connection's own
        // entry stands and must be removed.
        drv->table_put("rud_backw", {kRemote, 1025, kElse, 80, 6}, {kRemote, 1025, kIn, 8080, 6});
        const uint32_t id = drv->hold_packet(c.conn);
        QxCryptRequest* req = qxcrypt_request_new();
        // The flags 0x1200 are there to be recognized: they must come back in the stored value,
        // joined with 4 when the key is pending and with 3 when a connection has taken it.
        req->conn = qxconn_make(0, 0x1200, c.conn.src, c.conn.sport, c.conn.dst, c.conn.dport, c.conn.proto);
        // A made-up handle with no buffer behind it; it is only stored and compared, so nothing
        // has to be freed for it.
        const uint32_t kbuf = 0x4321;
        EXPECT_EQ(allow_encryption("decryption_pending", kbuf, req, 5, id, 0, 4, 0, 1), c.result);
        EXPECT_EQ(drv->packet_state(id), c.packet);
        std::vector<QxDrvEntry> pending = drv->table_rows("decryption_pending");
        if (c.pending_key.empty()) {
            EXPECT_TRUE(pending.empty());
        } else {
            ASSERT_EQ(pending.size(), 1u);
            EXPECT_EQ(pending[0].key, c.pending_key);
            EXPECT_EQ(pending[0].value, (std::vector<uint32_t>{kbuf, 0x1200 | 4}));
        }
        if (!c.keyed.empty()) {
            std::optional<QxDrvEntry> e = drv->table_get("connections", c.keyed);
            ASSERT_TRUE(e);
            ASSERT_GE(e->value.size(), 2u);
            EXPECT_EQ(e->value[0], kbuf);
            EXPECT_EQ(e->value[1], 0x1200u | 3);
        }
        if (!c.gone.empty()) {
            EXPECT_FALSE(drv->table_get("connections", c.gone));
        }
        // What the caller does when the key was only set aside or refused.
        if (c.packet == QxDrvPacket::held) drop_encryption(req, id);
        EXPECT_TRUE(drv->unanswered().empty());
        qxcrypt_request_free(req);
    }
    // Removes the file and loads once more, so that the version kept in memory does not carry over
    // into later tests.
    std::filesystem::remove(dir_ + "/state/local.ctlver");
    load_control_version("state");
}

TEST_F(EncryptInvoke, ShortTrapIsRefused) {
    // Six words stop just before the packet id, so there is no packet to give a verdict on; the
    // handler can only fail, and must do so without reaching a scheme.
    const uint32_t w[6] = {kIn, 1025, kRemote, 80, 6, 1};
    EXPECT_EQ(qx_encrypt_invoke(w, 6, nullptr, 0), -1);
    EXPECT_TRUE(g_handovers.empty());
}


// A gateway on the way to the destination, made of the same DH keys and
// ciphers: it reads the key request and answers with a DES session key and
// an MD5 key under the key it shares with this host.
struct StubGateway {
    QxSet* key = nullptr;       // the gateway's DH key, private part included
    QxSet* host_key = nullptr;  // this host's public key as the gateway knows it

    // The reply text for the request; bend changes the encrypted key before
    // it goes out.
    std::string answer(const Pdu& request, void (*bend)(std::vector<uint8_t>&), const std::string& omit,
                       const std::string& src_extra = "", const std::string& dst_extra = "") const {
        QxSet* req = qxset_read_text(request.text.c_str());
        EXPECT_NE(req, nullptr);
        if (!req) return "";
        // Takes the first of the offered entries on both sides, as names copied into strings,
        // because the request set is freed a few lines below.
        const std::string src = qxset_name(qxobj_member_at(qxobj_find_or_add(req, "src", 0), 0));
        const std::string dst = qxset_name(qxobj_member_at(qxobj_find_or_add(req, "dst", 0), 0));
        uint8_t challenge[6] = {};
        // The six challenge bytes of this request go into the encryption of the answer, so an
        // answer made for another request would not decrypt to a key with a matching checksum.
        EXPECT_EQ(qxobj_get_hex(req, "challenge", challenge, 6), 6);
        qxset_free(req);
        const int cipher = qxcrypto_scheme_by_name("DES");
        // The plain key block is the cipher key followed by the MD5 key, filled with bytes
        // counting up from 0x41 so that the content is the same on each run. The first four bytes
        // of a digest over both are then appended as the checksum.
        std::vector<uint8_t> e(static_cast<size_t>(qxcrypto_scheme_keylen(cipher) + qxmd_length(1)));
        for (size_t i = 0; i < e.size(); ++i) e[i] = static_cast<uint8_t>(0x41 + i);
        const uint8_t* tag = qxmd_md_digest(e.data(), e.size(), 0);
        e.insert(e.end(), tag, tag + 4);
        // The bend works on the plain block, checksum included, before it is encrypted. Flipping
        // one bit of the last byte therefore gives an answer of the right length and with the
        // right key whose checksum alone is wrong.
        if (bend) bend(e);
        int km = qxcrypto_scheme_by_name("QXZ1");
        // Computed from the gateway's private and this host's public key; by Diffie-Hellman this
        // host gets the same value from its private and the gateway's public key. Both sides can
        // so encrypt and decrypt without the key being sent.
        QxSharedKeyRef shared = get_shared_key(key, host_key, "qx", &km);
        EXPECT_TRUE(shared && shared->session());
        if (!shared || !shared->session()) return "";
        qxcrypto_encrypt_with_key(shared->session(), 0, challenge, 6, e.data(), static_cast<int>(e.size()));
        std::string hex;
        char two[3];
        for (uint8_t b : e) {
            std::snprintf(two, sizeof two, "%02x", b);
            hex += two;
        }
        // The extras go inside the parentheses of their entry: a src_extra of " :key-sync (x)"
        // gives " :src (name :key-sync (x))". That is how the gateway asks for a signed key or
        // hands one out, while omit leaves out a whole attribute by its name.
        const std::pair<std::string, std::string> attrs[] = {
            {"src", src + src_extra}, {"dst", dst + dst_extra}, {"cypher-method", "DES"}, {"key-method", "QXZ1"}, {"md-method", "MD5"},
            {"ekey", hex}};
        std::string text = "(gateway1";
        for (const auto& [name, value] : attrs)
            if (name != omit) text += " :" + name + " (" + value + ")";
        return text + ")";
    }
};

// Runs the real QXZ exchange over loopback sockets with the test as the gateway. Both sides hold
// matching DH keys, and RDP runs on a clock the test moves by hand, so that timeouts take no real
// time.
class QxzExchange : public EncryptInvoke {
  protected:
    void SetUp() override {
        EncryptInvoke::SetUp();
        // Must come after the SetUp of EncryptInvoke, which put the stub in the place this call
        // fills with the real scheme.
        qxz_register();
        host_key = dh_key_object("dhgen_a.pem", "gen1024");
        qxobj_set_str(host_key, "date", "1700000000");
        gw_key = dh_key_object("dhgen_b.pem", "gen1024");
        qxobj_set_str(gw_key, "date", "1700000000");
        // Stored under "gw" is the public part alone, as this host would know it, while gw_key
        // keeps the private part for StubGateway. Both carry the same date, so they describe one
        // key.
        QxSet* gw_public = dh_key_object("dhgen_b.pem", "gen1024", false);
        qxobj_set_str(gw_public, "date", "1700000000");
        QxSet* netobj = qxobj_db_class("netobj");
        ASSERT_EQ(objkey_store_dh_key(qxobj_find_by_name(netobj, short_hostname().c_str()), host_key, "qx"), 0);
        ASSERT_EQ(objkey_store_dh_key(qxobj_find_by_name(netobj, "gw"), gw_public, "qx"), 0);
        qxset_free(gw_public);
        // Needs the endpoint's event environment, and the clock belongs to the fixture object;
        // TearDown has to detach it before that object goes away.
        T_event_set_clock(rdp_endpoint().env(), TestClock::read, &clock);
    }
    void TearDown() override {
        rdp_close();
        T_event_set_clock(rdp_endpoint().env(), nullptr, nullptr);
        qxset_free(host_key);
        qxset_free(gw_key);
        EncryptInvoke::TearDown();
    }
    // Hands the endpoint whatever has arrived.
    static void deliver() {
        // Takes up to 50 datagrams and returns once 20 ms pass without one. The socket is asked
        // for anew on each turn, and a negative one, meaning the endpoint is closed, ends the loop
        // before poll is called.
        for (int i = 0; i < 50; ++i) {
            pollfd p{rdp_endpoint().socket(), POLLIN, 0};
            if (rdp_endpoint().socket() < 0 || poll(&p, 1, 20) != 1) return;
            rdp_endpoint().receive();
        }
    }
    // Runs RDP's clock until the held packet gets its verdict, as an
    // exchange that gets no acceptable answer gives up; what the peers
    // receive meanwhile is dropped.
    void give_up(uint32_t id, std::initializer_list<UdpPeer*> peers) {
        // The clock moves one RDP tick per turn, 140 at most, and the loop stops as soon as the
        // packet has its verdict. A packet already refused on entry skips the loop and still meets
        // the check, so this may also be called for exchanges that ended early.
        for (int i = 0; i < 140 && drv->packet_state(id) == QxDrvPacket::held; ++i) {
            clock.ms += RDP_TICK_MS;
            T_event_run_timers(rdp_endpoint().env());
            for (UdpPeer* p : peers) p->take();
        }
        EXPECT_EQ(drv->packet_state(id), QxDrvPacket::refused);
    }
    // The records written: type and reason.
    static std::vector<std::pair<int, std::string>> logged() {
        // Reduces the records to what the rows can state in advance, in the order written; since
        // whole vectors are compared, an extra record fails a row as much as a missing one.
        std::vector<std::pair<int, std::string>> out;
        for (const Logged& l : g_logged) out.push_back({l.op, l.reason});
        return out;
    }
    // Holds a packet from kIn:1025 to kRemote:80 (rule 4), runs trap 0x120
    // and reads the one key request the destination gets: its datagram and
    // its set (the caller's).
    void request_key(UdpPeer& destination, uint32_t* id, Pdu* pdu, QxSet** request);
    GroupDatabase groups;
    // Both keys belong to the fixture, private parts included, and are freed in TearDown; a
    // StubGateway merely borrows the pointers.
    QxSet* host_key = nullptr;
    QxSet* gw_key = nullptr;
    TestClock clock;
};

// Trap 0x120 for a QXZ rule: the key request goes to the destination, and
// only a sound answer from the rule's gateway installs a key.
TEST_F(QxzExchange, KeyRequestAndTheGatewaysAnswer) {
    UdpPeer destination("127.0.0.5"), gateway("127.0.0.2"), gateway_if1("127.0.0.3");
    ASSERT_TRUE(destination.ok() && gateway.ok() && gateway_if1.ok());
    rdp_set_peer_port(destination.port());
    // Indexed by the sender of a row. The rows that write true or false there mean 1, the gateway,
    // or 0, the destination.
    UdpPeer* senders[] = {&destination, &gateway, &gateway_if1};
    struct Case {
        const char* what;
        int rule;
        bool answer;                               // a reply is sent at all
        int sender;                                // 0 the destination, 1 the gateway, 2 its other interface
        void (*bend)(std::vector<uint8_t>&);
        std::string omit;                          // an attribute the reply leaves out
        // The last entry also steers the checks below: op 3 means a key was installed; in the
        // other rows the packet must be refused, at once or after the exchange has run out of
        // time.
        std::vector<std::pair<int, std::string>> logged;  // op, reason
        bool kernel_refuses = false;               // "connections" takes no entry
        const char* src_extra = "";                // added to the reply's "src" entry
    };
    // A bad reply does not end the exchange. It is logged with op 0 and the wait goes on, so the
    // failure with op 1 follows once time runs out: two records for one wrong checksum. The last
    // two rows are different: there the reply itself settles the matter, and a single op 1 record
    // is written at once.
    const Case cases[] = {
        {"the gateway answers", 4, true, true, nullptr, "", {{3, ""}}},
        {"peer gateway Any: any sender", 1, true, false, nullptr, "", {{3, ""}}},
        {"the gateway answers from its other interface", 4, true, 2, nullptr, "", {{3, ""}}},
        {"a reply from outside the rule's peer gateway", 4, true, false, nullptr, "",
         {{0, "Illegal peer reply"}, {1, "Peer (gw) failed to reply"}}},
        {"a wrong checksum", 4, true, true, [](std::vector<uint8_t>& e) { e.back() ^= 1; }, "",
         {{0, "Peer (gw) failed to authenticate its reply"}, {1, "Peer (gw) failed to reply"}}},
        {"a short ekey", 4, true, true, [](std::vector<uint8_t>& e) { e.pop_back(); }, "",
         {{0, "Illegal peer reply "}, {1, "Peer (gw) failed to reply"}}},
        {"an over-long ekey", 4, true, true, [](std::vector<uint8_t>& e) { e.resize(300, 7); }, "",
         {{0, "Illegal peer reply "}, {1, "Peer (gw) failed to reply"}}},
        {"no ekey", 4, true, true, nullptr, "ekey", {{0, "Illegal peer reply "}, {1, "Peer (gw) failed to reply"}}},
        {"no dst chosen", 4, true, true, nullptr, "dst", {{0, "Illegal peer reply"}, {1, "Peer (gw) failed to reply"}}},
        {"no cipher chosen", 4, true, true, nullptr, "cypher-method",
         {{0, "Illegal peer reply"}, {1, "Peer (gw) failed to reply"}}},
        {"no answer", 4, false, true, nullptr, "", {{1, "Peer (gw) failed to reply"}}},
        // The key buffer is freed and the held packet still gets its verdict.
        {"the kernel refuses the key", 4, true, true, nullptr, "", {{1, "Session key instalation failed"}}, true},
        // The gateway asks for this host's signed key, which it does not have.
        {"my signed key asked for", 4, true, true, nullptr, "", {{1, "Can't find my certificate"}}, false,
         " :key-sync (x)"},
    };
    StubGateway stub{gw_key, host_key};
    // Runs on through all rows, so no two replies of this test share a tag.
    uint32_t reply_tag = 900;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drv->reset();
        if (c.kernel_refuses) drv->refuse_table_writes("connections", 28);
        qxcrypt_log_set_clock(nullptr);
        g_logged.clear();
        QxDrvTuple held{kIn, 1025, kRemote, 80, 6};
        const uint32_t id = drv->hold_packet(held);
        const uint32_t w[19] = {kIn, 1025, kRemote, 80, 6, static_cast<uint32_t>(c.rule), id, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        // 0 means that the key request has been sent. The packet stays held until an answer is
        // accepted or the exchange fails.
        EXPECT_EQ(qx_encrypt_invoke(w, 19, nullptr, 0), 0) << log.text() << qxz_reason();
        std::vector<Pdu> sent;
        for (int i = 0; i < 100 && sent.empty(); ++i) {
            usleep(2000);
            sent = destination.take_pdus();
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].command, static_cast<uint32_t>(RDP_CMD_QXZ_KEY));
        EXPECT_EQ(drv->packet_state(id), QxDrvPacket::held);
        if (c.answer) {
            // The reply is tied to the request through the request's tag and the payload copied
            // from it. With peer gateway gw the address it is sent from counts as well, so the
            // socket that sends it is part of the row.
            Pdu reply = Pdu::of(RDP_CMD_QXZ_KEY | RDP_REPLY_BIT, ++reply_tag, sent[0].tag, 0);
            reply.payload = sent[0].payload;
            reply.text = stub.answer(sent[0], c.bend, c.omit, c.src_extra);
            senders[c.sender]->send_to(rdp_endpoint().port(), reply.bytes());
            deliver();
        }
        const uint32_t key[5] = {held.src, held.sport, held.dst, held.dport, held.proto};
        std::optional<QxDrvEntry> conn = drv->table_get("connections", key);
        // Three outcomes: a key in "connections" and the packet passed; a failure that the reply
        // brought about at once, packet refused; or a reply that was ignored, packet still held,
        // so that give_up must let the time run out.
        if (c.logged.back().first == 3) {
            EXPECT_EQ(drv->packet_state(id), QxDrvPacket::passed) << log.text();
            ASSERT_TRUE(conn);
            ASSERT_GE(conn->value.size(), 2u);
            EXPECT_EQ(conn->value[1] & 0xff, 3u);
            std::optional<std::vector<uint8_t>> bytes = drv->kbuf_bytes(conn->value[0]);
            ASSERT_TRUE(bytes);
            // The copy is bounded by the smaller of the two sizes, so a buffer shorter than
            // session_key leaves zeros in got and one that is longer does not write past it.
            session_key got{};
            std::memcpy(&got, bytes->data(), std::min(bytes->size(), sizeof got));
            EXPECT_EQ(got.k_method, qxcrypto_scheme_by_name("DES"));
            EXPECT_EQ(qx_kbuf_free(conn->value[0], __FILE__, __LINE__), 0);
            // The record names the methods the gateway chose.
            ASSERT_FALSE(g_logged.empty());
            EXPECT_EQ(g_logged.back().methods, "QXZ1,DES,MD5");
        } else if (c.kernel_refuses || *c.src_extra) {
            EXPECT_FALSE(conn);
            EXPECT_EQ(drv->packet_state(id), QxDrvPacket::refused);
        } else {
            EXPECT_FALSE(conn);
            EXPECT_EQ(drv->packet_state(id), QxDrvPacket::held);
            // Nothing acceptable came: the exchange gives up in time.
            give_up(id, {&destination});
        }
        EXPECT_TRUE(drv->unanswered().empty());
        // The installed key was freed above, so a live buffer here is one that a failed exchange
        // left behind; the row where the kernel refuses the entry is the one that would show it.
        EXPECT_EQ(drv->kbuf_live(), 0u);
        EXPECT_EQ(logged(), c.logged);
        destination.take();
        gateway.take();
    }
}

std::unique_ptr<RsaKey> pki_rsa(const char* stem) {
    Bytes der = pki_bytes(std::string(stem) + "_priv.der");
    return std::make_unique<RsaKey>(der.data(), der.size(), true);
}

// Like the wait in expect_notice, but for up to about 200 ms and without a check: silence gives an
// empty vector and the caller decides whether that is right.
std::vector<Pdu> wait_pdus(UdpPeer& peer) {
    std::vector<Pdu> got;
    for (int i = 0; i < 100 && got.empty(); ++i) {
        usleep(2000);
        got = peer.take_pdus();
    }
    return got;
}

// Results come back through pointers because gtest's ASSERT macros need a function that returns
// void. They leave this function alone and not the test, hence the ASSERT_NO_FATAL_FAILURE around
// the calls. request is null until the text has been parsed; after that the caller must free the
// set.
void QxzExchange::request_key(UdpPeer& destination, uint32_t* id, Pdu* pdu, QxSet** request) {
    *request = nullptr;
    *id = drv->hold_packet(QxDrvTuple{kIn, 1025, kRemote, 80, 6});
    const uint32_t w[19] = {kIn, 1025, kRemote, 80, 6, 4, *id, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(qx_encrypt_invoke(w, 19, nullptr, 0), 0) << log.text() << qxz_reason();
    std::vector<Pdu> sent = wait_pdus(destination);
    ASSERT_EQ(sent.size(), 1u);
    *pdu = sent[0];
    *request = qxset_read_text(sent[0].text.c_str());
    ASSERT_NE(*request, nullptr);
}

// Requests made one after another offer the keys and objects as they are
// at each request: a key stored anew, an object changed by a policy load.
TEST_F(QxzExchange, EachRequestOffersTheKeysAndObjectsOfItsTime) {
    UdpPeer destination("127.0.0.5");
    ASSERT_TRUE(destination.ok());
    rdp_set_peer_port(destination.port());
    QxSet* gw = qxobj_find_by_name(qxobj_db_class("netobj"), "gw");
    ASSERT_NE(gw, nullptr);
    struct Step {
        const char* what;
        void (*change)(QxSet* gw);
        const char* date;     // of the gateway's entry
        const char* address;  // the name of its "obj" description
    };
    // The steps build on each other: the key stored in the third is still there in the fourth,
    // which is why its date stays 1800000000 while the address changes. The second step repeats
    // the first, to show that offering the same entry again changes nothing.
    const Step steps[] = {
        {"the first request", nullptr, "1700000000", "127.0.0.2"},
        {"the same again", nullptr, "1700000000", "127.0.0.2"},
        {"the gateway's key stored anew",
         [](QxSet* g) {
             QxSet* key = dh_key_object("dhgen_b.pem", "gen1024", false);
             qxobj_set_str(key, "date", "1800000000");
             EXPECT_EQ(objkey_store_dh_key(g, key, "qx"), 0);
             qxset_free(key);
         },
         "1800000000", "127.0.0.2"},
        {"the gateway moved by a policy load",
         [](QxSet* g) {
             qxobj_set_str(g, "ipaddr", "127.0.0.9");
             // Changing the object by hand does not tell the rest of the program about it. Raising
             // the generation does what a policy load would do, and the next request must then
             // describe gw by its new address.
             objfile_raise_generation();
         },
         "1800000000", "127.0.0.9"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.change) step.change(gw);
        drv->reset();
        uint32_t id = 0;
        Pdu sent;
        QxSet* request = nullptr;
        ASSERT_NO_FATAL_FAILURE(request_key(destination, &id, &sent, &request));
        const QxSet* offered = qxobj_member_at(qxobj_find_or_add(request, "dst", 0), 0);
        // A key is offered under a short name, the first 12 characters of the key attribute stored
        // for gw.
        EXPECT_STREQ(qxset_name(offered), std::string(objkey_key_attr(gw, "qx")).substr(0, 12).c_str());
        EXPECT_STREQ(qxobj_get_str(offered, "date"), step.date);
        EXPECT_STREQ(qxset_name(qxobj_find_or_add(const_cast<QxSet*>(offered), "obj", 0)), step.address);
        qxset_free(request);
        // Nobody answers in this test, so the exchange is run to its end here; the next step then
        // starts with a request of its own and not beside one still waiting.
        give_up(id, {&destination});
    }
}

// Keys that travel signed by a CA: the gateway asks for this host's key,
// or hands out its own for this host to install.
TEST_F(QxzExchange, SignedKeysBothWays) {
    UdpPeer destination("127.0.0.5"), gateway("127.0.0.2");
    ASSERT_TRUE(destination.ok() && gateway.ok());
    rdp_set_peer_port(destination.port());
    // Bound to the same port as destination but on mgmt's address, because a single peer port is
    // set for all RDP peers.
    UdpPeer master("127.0.0.6", destination.port());
    ASSERT_TRUE(master.ok());
    // Names mgmt as the management station, which is where a notice about an installed key is
    // expected to go.
    std::ofstream(dir_ + "/conf/masters") << "# management\nmgmt\n";
    // This host's key is signed by the local key manager, the gateway's
    // CA is ca1; "other" signs for nobody.
    std::unique_ptr<RsaKey> local_ca = pki_rsa("rsa1024"), gw_ca = pki_rsa("rsa1030"), other = pki_rsa("rsa2048");
    QxSet* local_ca_key = local_ca->ToObject();
    QxSet* gw_ca_key = gw_ca->ToObject();
    for (QxSet* k : {local_ca_key, gw_ca_key}) qxobj_set_str(k, "date", "1700000000");
    QxSet* netobj = qxobj_db_class("netobj");
    QxSet* me = qxobj_find_by_name(netobj, short_hostname().c_str());
    QxSet* gw = qxobj_find_by_name(netobj, "gw");
    ASSERT_EQ(objkey_store_sign_key(objkey_local_signer(), local_ca_key, "qx"), 0);
    ASSERT_EQ(objkey_store_sign_key(qxobj_find_by_name(netobj, "ca1"), gw_ca_key, "qx"), 0);
    // Signs this host's DH key with the local CA, which must already be stored as the key of the
    // local signer. This signed form is what the gateway gets when it asks.
    ASSERT_EQ(update_siganture(me, "qx", local_ca.get(), nullptr), 0);
    const std::string my_ca_hash = local_ca->GetHash();
    QxSet* gw_public = dh_key_object("dhgen_b.pem", "gen1024", false);
    qxobj_set_str(gw_public, "date", "1700000000");
    // Noted before any row removes the key, so that a key installed later from a signed answer can
    // be recognized as the same one.
    const std::string gw_key_id = objkey_key_attr(gw, "qx");
    QxSet* my_public = dh_key_object("dhgen_a.pem", "gen1024", false);
    qxobj_set_str(my_public, "date", "1700000000");

    struct Case {
        const char* what;
        bool gw_keyless;                 // the gateway's key must come signed
        RsaKey* gw_signer;               // who signs it
        std::vector<std::string> asks;   // the "src" additions of the answers before the key
        std::vector<std::pair<int, std::string>> logged;
        bool installed;
    };
    // The gateway asks by adding the hash of the CA it knows for this host. With the hash of
    // another CA, as in the third row, the request cannot be met and the exchange fails.
    const std::string ask = " :key-sync (" + my_ca_hash + ")";
    const Case cases[] = {
        {"the gateway asks for my signed key", false, nullptr, {ask}, {{3, ""}}, true},
        {"the gateway asks twice", false, nullptr, {ask, ask}, {{0, "Illegal peer reply"}, {3, ""}}, true},
        {"the gateway knows another CA of mine", false, nullptr,
         {" :key-sync (" + std::string(other->GetHash()) + ")"}, {{1, "Peer hasn't got my correct CA key"}}, false},
        {"the gateway's key signed by its CA", true, gw_ca.get(), {}, {{16, "gw signed by ca1"}, {3, ""}}, true},
        {"the gateway's key signed by another", true, other.get(), {},
         {{0, "Key-sync update failure for gw"}, {1, "Peer (gw) failed to reply"}}, false},
    };
    StubGateway stub{gw_key, host_key};
    uint32_t reply_tag = 1900;
    // Tags of the notices already seen. RDP repeats a notice nobody acknowledges, so one from an
    // earlier row may turn up again in a later one and must not be counted twice.
    std::set<uint32_t> noted;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drv->reset();
        qxcrypt_log_set_clock(nullptr);
        g_logged.clear();
        // The rows leave the gateway's key in different states, a failed signed row without any,
        // so each row brings it into the state it needs before the request is made.
        if (c.gw_keyless) {
            ASSERT_EQ(qxobj_remove_member(gw, netobj_keyname("qx", 0)), 0);
        } else if (!objkey_key_attr(gw, "qx")) {
            ASSERT_EQ(objkey_store_dh_key(gw, gw_public, "qx"), 0);
        }
        const QxDrvTuple held{kIn, 1025, kRemote, 80, 6};
        uint32_t id = 0;
        Pdu sent;
        QxSet* request = nullptr;
        ASSERT_NO_FATAL_FAILURE(request_key(destination, &id, &sent, &request));
        const QxSet* offered = qxobj_member_at(qxobj_find_or_add(request, "dst", 0), 0);
        std::string dst_extra;
        if (c.gw_keyless) {
            // A keyless peer is offered by the CA this host trusts for it.
            EXPECT_STREQ(qxset_name(offered), "key-sync0");
            // The hash of the CA expected to sign, with a leading '#'. The signed object below
            // takes the part after that sign as its name, so even the row signed by another key
            // claims the right CA and can only fail on the signature.
            const char* shash = qxobj_get_str(offered, "shash");
            ASSERT_TRUE(shash && *shash == '#');
            // What gets signed is the gateway's description together with its key, so the
            // signature binds the key to that object. The key goes in as a copy because gw_public
            // is needed again in later rows.
            QxSet* val = qxset_new("");
            qxobj_set_member(val, "obj", objkey_netobj_desc_full(gw));
            qxobj_set_member(val, "key", QxSet_copy(gw_public, -1));
            QxSet* signed_key = c.gw_signer->SignObject(val);
            ASSERT_NE(signed_key, nullptr);
            signed_key->set_name(QxAtom(shash + 1));
            dst_extra = " :key-sync " + std::string(qxset_sprint(nullptr, 0, signed_key));
            qxset_free(signed_key);
        }
        qxset_free(request);

        // The datagram the next reply refers to: first the key request, later this host's message
        // with its signed key. The answer text is still made from sent, as that request holds the
        // offered keys and the challenge.
        Pdu to = sent;
        // The gateway's requests for this host's key, then its key answer.
        std::vector<std::string> answers = c.asks;
        // The empty string stands for the final answer with the key. The row that asks twice thus
        // has three rounds: the first gets this host's key, the second is logged as illegal and
        // gets nothing, and the third installs the session key.
        answers.push_back("");
        for (size_t round = 0; round < answers.size(); ++round) {
            Pdu reply = Pdu::of(RDP_CMD_QXZ_KEY | RDP_REPLY_BIT, ++reply_tag, to.tag, 0);
            reply.payload = to.payload;
            reply.text = stub.answer(sent, nullptr, "", answers[round], dst_extra);
            gateway.send_to(rdp_endpoint().port(), reply.bytes());
            deliver();
            if (answers[round].empty()) break;
            // This host answers the first request with its key, signed by its
            // CA, and waits again; a refusal or a second request gets nothing.
            std::vector<Pdu> mine;
            // Keeps datagrams that refer to the reply just sent and carry real text, so resent
            // requests and messages without content do not count as an answer.
            for (Pdu& p : wait_pdus(gateway))
                if (p.reply_to == reply.tag && p.text.size() > 3) mine.push_back(p);
            if (round > 0 || !c.installed) {
                EXPECT_TRUE(mine.empty());
                // With the request refused the exchange is over, so the round with the key is not
                // sent at all.
                if (!c.installed) break;
                continue;
            }
            ASSERT_EQ(mine.size(), 1u);
            QxSet* got = qxset_read_text(mine[0].text.c_str());
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(std::string(qxset_name(got)), my_ca_hash);
            // Checks the signature with the key stored for the local signer, as the gateway would
            // with its copy of that CA key. The value it returns is read before got is freed.
            std::unique_ptr<RsaKey> checker(objkey_rsakey(objkey_local_signer(), "qx"));
            const QxSet* val = checker ? checker->VerifyObject(got) : nullptr;
            ASSERT_NE(val, nullptr);
            // This host's public key, and nothing of its private part.
            const QxSet* key = qxobj_find_or_add(const_cast<QxSet*>(val), "key", 0);
            EXPECT_EQ(qxobj_equal_text(key, my_public), 1);
            qxset_free(got);
            to = mine[0];
        }
        const uint32_t key[5] = {held.src, held.sport, held.dst, held.dport, held.proto};
        std::optional<QxDrvEntry> conn = drv->table_get("connections", key);
        EXPECT_EQ(conn.has_value(), c.installed);
        if (conn) {
            EXPECT_EQ(drv->packet_state(id), QxDrvPacket::passed);
            EXPECT_EQ(qx_kbuf_free(conn->value[0], __FILE__, __LINE__), 0);
        } else {
            // Serves both failing rows: where the wrong CA was named the packet has already been
            // refused, and where the signature was wrong the exchange must first run out of time.
            give_up(id, {&destination, &gateway});
        }
        EXPECT_TRUE(drv->unanswered().empty());
        EXPECT_EQ(drv->kbuf_live(), 0u);
        EXPECT_EQ(logged(), c.logged) << qxz_reason() << log.text();
        // An installed signed key is the gateway's and the managers hear of it.
        // Resent notices of an earlier row are not new ones.
        std::vector<Pdu> notes;
        for (Pdu& p : master.take_pdus())
            if (noted.insert(p.tag).second) notes.push_back(p);
        if (c.gw_keyless && c.installed) {
            ASSERT_NE(objkey_key_attr(gw, "qx"), nullptr);
            EXPECT_EQ(std::string(objkey_key_attr(gw, "qx")), gw_key_id);
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_EQ(notes[0].command, static_cast<uint32_t>(RDP_CMD_KEY_SYNC));
            QxSet* note = qxset_read_text(notes[0].text.c_str());
            ASSERT_NE(note, nullptr);
            QxSet* object = qxobj_deref(qxobj_find_or_add(note, "object", 0), nullptr);
            // Compares pointers: the reference in the notice must resolve to the very object in
            // the database and not to a copy with the same name.
            EXPECT_EQ(object, gw);
            EXPECT_NE(qxobj_find_or_add(note, "signedkey", 0), nullptr);
            qxset_free(note);
        } else {
            // Session keys alone cause no notice. If the signature was not accepted, the gateway
            // must also still be without a key, so that a bad answer has left nothing behind.
            EXPECT_TRUE(notes.empty());
            if (c.gw_keyless) {
                EXPECT_EQ(objkey_key_attr(gw, "qx"), nullptr);
            }
        }
        destination.take();
        gateway.take();
    }
    // The stores and the signing did not take these sets over, so they are still the test's to
    // free; this waits until after the loop because the rows use them.
    for (QxSet* k : {local_ca_key, gw_ca_key, gw_public, my_public}) qxset_free(k);
}

}  // namespace

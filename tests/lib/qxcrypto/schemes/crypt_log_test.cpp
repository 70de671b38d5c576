// The encryption log's records: which are written, under which format, with
// which fields; repeats; and the two encryption traps.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lib/qxcrypto/schemes/qxcrypt_log.h"
#include "lib/qxcrypto/qxkey/qxobjkey.h"
#include "lib/qxobj/qxobj.h"
#include "tests/lib/qxcrypto/schemes/schemes_fixture.h"
#include "lib/qxset/qxsettext.h"
#include "qxlog/qxlog_fmt.h"
#include "tests/lib/qxset/top_set.h"
#include "tests/lib/qxu/log_capture.h"

namespace {

// op starts at -1 because 0 is a real operation. Each logged field lands in either text or num,
// keyed by its name.
struct Record {
    std::string format;
    int op = -1;
    std::map<std::string, std::string> text;
    std::map<std::string, uint32_t> num;
};
// Global because the message hook is a plain function and carries no context. Tests clear it
// before each case.
std::vector<Record> g_records;

// Names are separated by spaces, and single quotes keep a name with spaces together: src
// 'encryption failure:' rule gives three names. An empty pair of quotes still yields a name, so
// later names stay in step with their values.
std::vector<std::string> split_names(const char* names) {
    std::vector<std::string> out;
    for (const char* p = names; *p;) {
        while (*p == ' ') ++p;
        // Trailing spaces end the list here instead of adding an empty name.
        if (!*p) break;
        std::string n;
        if (*p == '\'') {
            for (++p; *p && *p != '\''; ++p) n += *p;
            // Steps over the closing quote only if there is one; an unclosed name ends at the
            // terminating null, which must not be passed.
            if (*p) ++p;
        } else {
            while (*p && *p != ' ') n += *p++;
        }
        out.push_back(n);
    }
    return out;
}

void hook(const char* format, int action, const char* names, const QxLogValue* values, int count) {
    Record r;
    r.format = format;
    r.op = action;
    std::vector<std::string> n = split_names(names);
    // Names and values are paired by position, stopping at the shorter of the two lists.
    for (int i = 0; i < count && i < static_cast<int>(n.size()); ++i) {
        // A non-null text pointer marks a text value, even an empty one; otherwise the number
        // counts. The text is copied into the record, so it stays readable after the logging call
        // returns.
        if (values[i].text)
            r.text[n[i]] = values[i].text;
        else
            r.num[n[i]] = values[i].num;
    }
    g_records.push_back(r);
}

// Tests move this clock by hand, so the 30-second repeat window is checked without waiting.
int64_t g_clock = 1000;
int64_t test_now() { return g_clock; }

class CryptLog : public ::testing::Test {
  protected:
    void SetUp() override {
        g_records.clear();
        g_clock = 1000;
        qxcrypt_log_set_clock(test_now);
        qxlog_set_message_hook(hook);
    }
    // Hook and clock are global to the process, so both are taken out again before other tests
    // run.
    void TearDown() override {
        qxlog_set_message_hook(nullptr);
        qxcrypt_log_set_clock(nullptr);
    }
    LogCapture log;
};

// Failures and successes both logged, failures with their own format.
const char* kLoggingRule =
    "(rule-5 :action ( : (Encrypt :type (Encrypt) :diagnostics-track ( :format (crypt) :alert (mail)))) "
    ":track ( : (Long)))";
// No diagnostics: "log-failure" stays empty, failures are silent.
const char* kQuietFailures = "(rule-6 :action ( : (Encrypt :type (Encrypt))) :track ( : (Long)))";
// Tracking by account sets the top bit of the logged rule number, which the field test checks.
const char* kAccountRule =
    "(rule-7 :track ( : (account)) :action ( : (Encrypt :type (Encrypt) :diagnostics-track ( :format (crypt)))))";

// Another source port makes another connection, and that is enough for a record not to count as a
// repeat.
QxConnId tcp(uint32_t sport = 1030) { return qxconn_make(0, 0, 0x0a000001, sport, 0x0a010002, 80, 6); }

TEST_F(CryptLog, WhichRecordsAreWritten) {
    struct Event {
        int64_t at;
        QxConnId conn;
        int op;
        const char* reason;
    };
    struct Case {
        const char* what;
        const char* rule;
        std::vector<Event> events;
        std::vector<std::pair<std::string, int>> records;  // format, op
    };
    // The first word depends on the protocol. For ICMP, 0x0803 holds type 8 and code 3; the RPC
    // connection carries a program number there.
    const QxConnId icmp = qxconn_make(0x0803, 0, 0x0a000001, 5, 0x0a010002, 0, 1);
    const QxConnId rpc = qxconn_make(100005, 0x300, 0x0a000001, 700, 0x0a010002, 111, 17);
    // The window runs from the last record written, not from the last one attempted. With events
    // at 0, 20 and 40, the one at 20 is skipped and the one at 40 is written, as it lies 40
    // seconds after the first. Ops 0 and 1 are the failures that an empty log-failure silences; 2
    // and 3 still get through.
    const Case cases[] = {
        {"a repeat within 29 s is skipped, one at 31 s is not",
         kLoggingRule,
         {{0, tcp(), 1, "No peer"}, {29, tcp(), 1, "No peer"}, {31, tcp(), 1, "No peer"}},
         {{"crypt", 1}, {"crypt", 1}}},
        {"the skipped repeat does not restart the 30 s",
         kLoggingRule,
         {{0, tcp(), 1, "x"}, {20, tcp(), 1, "x"}, {40, tcp(), 1, "x"}},
         {{"crypt", 1}, {"crypt", 1}}},
        {"a refusal then an accept of one connection",
         kLoggingRule,
         {{0, tcp(), 1, "x"}, {0, tcp(), 2, "y"}},
         {{"crypt", 1}, {"crypt", 2}}},
        {"another connection is no repeat", kLoggingRule, {{0, tcp(), 1, "x"}, {1, tcp(1031), 1, "x"}},
         {{"crypt", 1}, {"crypt", 1}}},
        {"ICMP takes its own format", kLoggingRule, {{0, icmp, 1, "x"}}, {{"crypt_icmp", 1}}},
        {"RPC takes its own format", kLoggingRule, {{0, rpc, 2, nullptr}}, {{"crypt_rpc", 2}}},
        {"an empty log-failure silences failures only",
         kQuietFailures,
         {{0, tcp(), 1, "x"}, {0, tcp(), 0, "x"}, {0, tcp(), 2, nullptr}, {0, tcp(), 3, nullptr}},
         {{"crypt", 2}, {"crypt", 3}}},
        {"no rule logs under crypt", nullptr, {{0, tcp(), 1, "x"}}, {{"crypt", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Top rule(c.rule ? qxset_read_text(c.rule) : nullptr);
        // Setting the clock again also has to forget earlier records. The cases reuse one
        // connection and op while time jumps back to 1000, so their first events would otherwise
        // be dropped as repeats.
        qxcrypt_log_set_clock(test_now);
        g_records.clear();
        for (const Event& e : c.events) {
            g_clock = 1000 + e.at;
            QxCryptLogEntry entry;
            entry.conn = e.conn;
            entry.op = e.op;
            entry.rule = 5;
            entry.reason = e.reason;
            entry.rule_obj = rule;
            qxcrypt_log(entry);
        }
        // Comparing whole lists checks order and count along with format and op.
        std::vector<std::pair<std::string, int>> got;
        for (const Record& r : g_records) got.emplace_back(r.format, r.op);
        EXPECT_EQ(got, c.records);
    }
}

TEST_F(CryptLog, FieldsOfARecord) {
    // The cases below keep bare pointers into these sets, so the four holders must live until the
    // loop ends.
    Top rule(qxset_read_text(kLoggingRule));
    Top account(qxset_read_text(kAccountRule));
    Top methods(qxset_read_text("(k :cypher-method (DES) :key-method (QXZ1) :md-method (MD5))"));
    Top no_md(qxset_read_text("(k :cypher-method (CLEAR) :key-method (DES))"));
    struct Case {
        const char* what;
        QxConnId conn;
        int op;
        int kind;
        QxSet* rule;
        const QxSet* methods;
        std::map<std::string, std::string> text;
        std::map<std::string, uint32_t> num;
    };
    // Kind and op together choose the field that receives the reason: encrypt with op 1 and
    // decrypt with op 0 fill their failure fields, decrypt with op 4 the success field, and the
    // others stay empty. ICMP logs service and source port as 0 although the connection has 5 as
    // its source. Methods are listed as key, cipher, digest. The accounted rule turns 5 into 5 +
    // 0x80000000.
    const Case cases[] = {
        {"TCP refusal: ports and the encryption reason",
         tcp(),
         1,
         QXLOG_REASON_ENCRYPT,
         rule,
         nullptr,
         {{"encryption failure:", "R"}, {"decryption failure:", ""}, {"success reason:", ""}, {"scheme:", "QXZ"}},
         {{"src", 0x0a000001}, {"dst", 0x0a010002}, {"service", 80}, {"s_port", 1030}, {"rule", 5}, {"proto", 6}}},
        {"ICMP type and code from the arg word",
         qxconn_make(0x0803, 0, 1, 5, 2, 0, 1),
         1,
         QXLOG_REASON_ENCRYPT,
         rule,
         nullptr,
         {},
         {{"icmp-type", 8}, {"icmp-code", 3}, {"service", 0}, {"s_port", 0}}},
        {"decryption failure", tcp(), 0, QXLOG_REASON_DECRYPT, rule, nullptr,
         {{"decryption failure:", "R"}, {"success reason:", ""}, {"encryption failure:", ""}}, {}},
        {"accepted decryption gives a success reason", tcp(), 4, QXLOG_REASON_DECRYPT, rule, nullptr,
         {{"decryption failure:", ""}, {"success reason:", "R"}}, {}},
        {"methods of a key set", tcp(), 3, QXLOG_REASON_ENCRYPT, rule, methods, {{"methods:", "QXZ1,DES,MD5"}}, {}},
        {"no MD method is NONE", tcp(), 3, QXLOG_REASON_ENCRYPT, rule, no_md, {{"methods:", "DES,CLEAR,NONE"}}, {}},
        {"an accounted rule sets bit 31", tcp(), 1, QXLOG_REASON_ENCRYPT, account, nullptr, {},
         {{"rule", 0x80000005u}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qxcrypt_log_set_clock(test_now);
        g_records.clear();
        QxCryptLogEntry e;
        e.conn = c.conn;
        e.op = c.op;
        e.rule = 5;
        e.reason = "R";
        e.reason_kind = c.kind;
        e.rule_obj = c.rule;
        e.methods = c.methods;
        qxcrypt_log(e);
        // Must stop the test on a wrong count, because the checks below index record 0.
        ASSERT_EQ(g_records.size(), 1u);
        // The lookup adds missing names, so a field the record lacks reads as empty text, or as 0
        // in the loop below, just like one logged with that value.
        for (const auto& [k, v] : c.text) EXPECT_EQ(g_records[0].text[k], v) << k;
        for (const auto& [k, v] : c.num) EXPECT_EQ(g_records[0].num[k], v) << k;
    }
}

TEST_F(CryptLog, ManualFailuresHaveTheirOwnRepeatMemory) {
    const QxConnId c = tcp();
    // Written at 1000. The call ten seconds later is a repeat and is skipped.
    qxmanual_log(c, "bad SPI", "MANUAL", "a", "b");
    g_clock += 10;
    qxmanual_log(c, "bad SPI", "MANUAL", "a", "b");
    // A record of the other memory for the same connection is no repeat.
    QxCryptLogEntry e;
    // The entry has no rule, so this failure is written under the default format. It goes out at
    // 1010, right after a manual failure of the same connection.
    e.conn = c;
    e.op = 0;
    qxcrypt_log(e);
    g_clock += 25;
    // At 1035 this is 35 seconds after the first manual record but only 25 after the general one.
    // It is written only if the two memories are separate, which makes three records in all.
    qxmanual_log(c, "bad SPI", "MANUAL", "a", "b");
    ASSERT_EQ(g_records.size(), 3u);
    EXPECT_EQ(g_records[0].text["decryption failure:"], "bad SPI");
    EXPECT_EQ(g_records[0].text["scheme:"], "MANUAL");
    EXPECT_EQ(g_records[0].num["rule"], 0u);
}

TEST_F(CryptLog, ConnectionTrap) {
    struct Case {
        const char* what;
        uint32_t scheme, outbound, myspi, peerspi;
        int result;
        int records;
        const char* logged;  // error line, or null
    };
    // Schemes without support return 0 with an error line and no record, so a result of 0 does not
    // mean that something was logged. A nonzero SPI of our own is the only case here that returns
    // -1.
    const Case cases[] = {
        {"IKE outbound: key installed, the SPI as dstkeyid", 3, 1, 0, 0x1f4, 0, 1, nullptr},
        {"IKE inbound: decryption accepted", 3, 0, 0, 0x1f4, 0, 1, nullptr},
        {"my SPI must be 0", 3, 1, 7, 0, -1, 0, "qxcryptlogconntrap: myspi expected to be 0"},
        {"manual IPsec", 2, 1, 0, 0, 0, 0, "qxcryptlogtrapconn: MANUAL IPSEC not supported"},
        {"SKIP", 1, 1, 0, 0, 0, 0, "qxcryptlogtrapconn: SKIP not supported"},
        {"unknown", 9, 1, 0, 0, 0, 0, "qxcryptlogtrapconn: unknown scheme 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qxcrypt_log_set_clock(test_now);
        g_records.clear();
        // The captured log grows over all cases, so only the part added after this point is
        // searched.
        size_t before = log.text().size();
        // The trap is a flat array of 17 words: addresses, ports and protocol first, the scheme at
        // 5, the direction at 8 and the two SPIs at 10 and 11.
        const uint32_t w[17] = {0x0a000001, 500, 0x0a010002, 443, 6, c.scheme, 0x11, 0x22, c.outbound, 0, c.myspi,
                                c.peerspi, 0, 0, 0, 0, 1};
        EXPECT_EQ(qxcryptlogconntrap(w, 17), c.result);
        ASSERT_EQ(static_cast<int>(g_records.size()), c.records);
        std::string logged = log.text().substr(before);
        if (c.logged) {
            EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        }
        if (c.records) {
            const Record& r = g_records[0];
            // Outbound is logged as op 3 with the peer's SPI as dstkeyid, inbound as op 4 with it
            // as srckeyid. The opposite field must be present and empty; at() fails on a missing
            // name, where the index operator would add it.
            EXPECT_EQ(r.op, c.outbound ? 3 : 4);
            EXPECT_EQ(r.text.at("scheme:"), "IKE");
            EXPECT_EQ(r.text.at(c.outbound ? "dstkeyid" : "srckeyid"), "0x1f4");
            EXPECT_EQ(r.text.at(c.outbound ? "srckeyid" : "dstkeyid"), "");
        }
    }
    // Short records are refused, not read past their end.
    const uint32_t w[4] = {};
    // The two entry points answer a short record differently, -1 here and 0 from qxcryptlogtrap.
    // The last case above wrote no record, so the list is empty unless one of these calls adds to
    // it.
    EXPECT_EQ(qxcryptlogconntrap(w, 4), -1);
    EXPECT_EQ(qxcryptlogtrap(w, 4), 0);
    EXPECT_TRUE(g_records.empty());
}

TEST(HexBytes, LowerCaseHighNibbleFirst) {
    const uint8_t b[] = {0x00, 0xab, 0x7f};
    char out[8];
    // Three bytes give six digits and a terminating null, so the buffer needs 2 * 3 + 1 = 7
    // characters. A negative count is refused with -1.
    EXPECT_EQ(qx_hex_bytes(b, out, 3), 0);
    EXPECT_STREQ(out, "00ab7f");
    EXPECT_EQ(qx_hex_bytes(b, out, -1), -1);
}

}  // namespace

namespace {

class ManualMethods : public SchemesTest {};

// The methods text of a manual SA's key: each algorithm only where its part
// of the options is on.
TEST_F(ManualMethods, TextOfTheKeysAlgorithms) {
    struct Case {
        const char* what;
        const char* key;  // null: no key stored
        const char* asked;
        const char* text;  // null: none
    };
    // ESP in the options switches on the cipher and AH the authentication; a part that is off
    // reads None even if the key names an algorithm for it. Options that are missing or hold no
    // known part give no text at all, which differs from None. The form 1F4 must find the key
    // stored as 0x1f4.
    const Case cases[] = {
        {"both parts on", "(k :cryptalg (DES) :authalg (MD5) :ipsec_options ( : (ESP) : (AH)))", "0x1f4", "DES, MD5"},
        {"asked in another form", "(k :cryptalg (DES) :authalg (MD5) :ipsec_options ( : (esp) : (ah)))", "1F4",
         "DES, MD5"},
        {"encryption only", "(k :cryptalg (DES) :authalg (MD5) :ipsec_options ( : (ESP)))", "0x1f4", "DES, None"},
        {"authentication only, no cipher named", "(k :authalg (SHA1) :ipsec_options ( : (AH)))", "0x1f4",
         "None, SHA1"},
        {"options unreadable", "(k :cryptalg (DES) :ipsec_options ( : (GRE)))", "0x1f4", nullptr},
        {"no options", "(k :cryptalg (DES))", "0x1f4", nullptr},
        {"no such key", nullptr, "0x1f4", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the key of the case before, which would otherwise answer for the case that
        // stores none. The result is ignored because the first time round there may be nothing to
        // remove.
        objkey_keyh_remove("0x1f4", "manual", nullptr);
        if (c.key) {
            QxSet* key = qxset_read_text(c.key);
            ASSERT_NE(key, nullptr);
            // Any result from 0 up counts as stored. The parsed set stays with the test and is
            // freed right after.
            ASSERT_GE(objkey_keyh_store("0x1f4", "manual", nullptr, key), 0);
            qxset_free(key);
        }
        const char* got = qxmanual_methods_text(c.asked);
        if (c.text) {
            // EXPECT_STREQ would accept a null only against another null, so stopping here reports
            // the missing text plainly.
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.text);
        } else {
            EXPECT_EQ(got, nullptr);
        }
    }
}

}  // namespace

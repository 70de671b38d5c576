// DES against known answers and OpenSSL; the Defender agent against the
// test server: handshakes, records, sessions and damaged input; and whole
// Defender logins through the engine.
#include <arpa/inet.h>

#include <random>

#include "au_fixture.h"
#include "defender_peer.h"
#include "lib/qxobj/qxobjdb.h"
#include "qxauth/au/dsa.h"

namespace autest {
namespace {

// Checks the agent from the cipher upwards: DES alone, then the dsa_ calls against a
// DefenderServer, then logins where the engine drives that agent. The dsa_ calls take no
// connection handle, so connection, sessions and id counter are shared by the process, and the
// fixtures reset them around each test. Callbacks write to one Calls log, pump() dispatches until
// that log grows, and the tests compare log, records received by the server and dsa_last_error().
// The server runs on its own thread, so what it has seen must be awaited with wait_records()
// before it is read.
std::vector<uint8_t> hex(const char* h) {
    std::vector<uint8_t> out;
    // Takes two digits at a time and stops when a pair is incomplete, so "4E6F" gives 0x4E and
    // 0x6F and a lone last digit would be dropped.
    for (size_t i = 0; h[i] && h[i + 1]; i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h + i, 2), nullptr, 16)));
    return out;
}

// One block through the agent's DES. Direction 0 encrypts and 1 decrypts, and both use the same
// key schedule.
std::vector<uint8_t> des(const std::vector<uint8_t>& key, const std::vector<uint8_t>& in, int direction) {
    uint32_t ks[32];
    des_key_schedule(key.data(), ks);
    std::vector<uint8_t> out(8);
    des_crypt_block(out.data(), in.data(), direction, ks);
    return out;
}

TEST(DesTest, KnownAnswersBothWaysWithParityIgnored) {
    struct {
        const char* label;
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"FIPS 81 ECB block 1", "0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
        {"FIPS 81 ECB block 2", "0123456789ABCDEF", "68652074696D6520", "6A271787AB8883F9"},
        {"FIPS 81 ECB block 3", "0123456789ABCDEF", "666F7220616C6C20", "893D51EC4B563B53"},
        {"initial permutation, first bit", "0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
        {"initial permutation, last bit", "0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
        {"key bit 1", "8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto key = hex(c.key);
        EXPECT_EQ(des(key, hex(c.plain), 0), hex(c.cipher));
        EXPECT_EQ(des(key, hex(c.cipher), 1), hex(c.plain));
        uint32_t ks[32];
        des_key_schedule(key.data(), ks);
        std::vector<uint8_t> out(8);
        // The entry point without a direction must give the same block as des_crypt_block with
        // direction 0.
        des_encrypt_block(out.data(), hex(c.plain).data(), ks);
        EXPECT_EQ(out, hex(c.cipher));
        // DES leaves the lowest bit of each key byte out of its schedule, so a key byte 0x01
        // changed to 0x00 must still give the same cipher text.
        for (auto& b : key) b ^= 1;  // every parity bit flipped
        EXPECT_EQ(des(key, hex(c.plain), 0), hex(c.cipher));
    }
}

TEST(DesTest, AgreesWithOpenSsl) {
    if (!legacy_libctx()) GTEST_SKIP() << "OpenSSL's legacy provider (single DES) cannot be loaded";
    // The fixed seed gives the same sequence on each run, so a case number in a failure can be
    // reproduced.
    std::mt19937 rng(55);
    for (int i = 0; i < 300; ++i) {
        const auto key = random_bytes(rng, 8);
        const auto block = random_bytes(rng, 8);
        for (int direction : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "case " << i << " direction " << direction);
            // The two flags run opposite ways: OpenSSL's helper takes true for encryption where
            // des() takes 0, hence the comparison.
            EXPECT_EQ(des(key, block, direction), openssl_cipher(legacy_libctx(), "DES-ECB", direction == 0, key, {}, block));
        }
    }
}

// The same bytes as the hexadecimal snk_agent_key that the login tests store, so that the engine's
// agent and the server agree.
const DesKey kKey = {0x13, 0x57, 0x9b, 0xdf, 0x02, 0x46, 0x8a, 0xce};
// In network byte order, like the ports that are passed beside it through htons.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Builds the agent's settings. They hold expanded round keys and not the key, so another key means
// another schedule.
dsa_config config_of(const DesKey& key, uint32_t timeout = 2) {
    dsa_config c;
    c.timeout = timeout;
    std::snprintf(c.agent_id, sizeof c.agent_id, "agent7");
    des_key_schedule(key.data(), c.round_keys);
    return c;
}

// What the agent's callbacks saw, in order.
struct Calls {
    std::vector<std::string> log;
    // The buffer handed out by the agent. dsa_reply recognises an answer by this pointer, so tests
    // must write into it and pass it back rather than a copy.
    char* answer = nullptr;  // of the last answer request
    // What text_cb returns. 1 lets the record go on to its answer or result callback, 0 stops it
    // after the text, and -1 stops it with DSA_ERR_TEXT_REFUSED.
    int text_result = 1;
    // The callbacks ignore their user pointer and log here instead, so SetUp must put in a fresh
    // value before each test.
    static Calls& get() {
        static Calls c;
        return c;
    }
};
int text_cb(int id, const char* text, int length, void*) {
    // Built from the length passed in, so the log shows exactly how much text the agent took from
    // the record.
    Calls::get().log.push_back("text " + std::to_string(id) + " " + std::string(text, size_t(length)));
    return Calls::get().text_result;
}
int answer_cb(int id, char* answer, int length, int arg1, int arg2, void*) {
    Calls::get().answer = answer;
    Calls::get().log.push_back("answer " + std::to_string(id) + " " + std::to_string(length) + " " +
                               std::to_string(arg1) + " " + std::to_string(arg2));
    // The answer, result and error callbacks return 2, 3 and 4, so a value handed back by the
    // agent tells which of them ran.
    return 2;
}
int result_cb(int id, int code, int32_t number, const char* text, void*) {
    // A null text is logged as (none); notices 87 and 88 are expected to arrive that way.
    Calls::get().log.push_back("result " + std::to_string(id) + " " + std::to_string(code) + " " +
                               std::to_string(number) + " " + (text ? text : "(none)"));
    return 3;
}
int error_cb(int id, int code, void*) {
    Calls::get().log.push_back("error " + std::to_string(id) + " " + std::to_string(code));
    return 4;
}
dsa_callbacks callbacks() {
    dsa_callbacks cb;
    cb.answer = answer_cb;
    cb.text = text_cb;
    cb.result = result_cb;
    cb.error = error_cb;
    return cb;
}

// Dispatches until a callback ran or the connection ended (bounded).
int pump(void** ud) {
    const size_t before = Calls::get().log.size();
    int rc = 0;
    // A dispatch may take in just part of a record. Sent byte by byte, a 372-byte record can need
    // 372 rounds, well within the bound of 2000. The socket test ends the loop once the connection
    // is lost.
    for (int i = 0; i < 2000 && Calls::get().log.size() == before && dsa_socket() >= 0; ++i) {
        // Nothing to read or a failed wait ends the pump, and the caller then fails on its log
        // instead of hanging.
        if (dsa_select(nullptr) <= 0) break;
        rc = dsa_dispatch(ud);
    }
    return rc;
}

// Base for tests that talk to the agent directly: each starts with an empty log and a known id
// counter, and leaves no connection behind.
class DsaTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server computes its challenge responses with OpenSSL's single DES, so without it no
        // proper handshake can take place.
        if (!legacy_libctx()) GTEST_SKIP() << "OpenSSL's legacy provider (single DES) cannot be loaded";
        Calls::get() = Calls{};
        // Expected logs spell out session ids, as in "result 1 0 5001 welcome", so numbering has
        // to begin at 1.
        dsa_set_next_id(1);
    }
    void TearDown() override { dsa_shutdown(); }
};

struct AsyncResult {
    // Stays at -2 until async_done runs.
    int sock = -2;
};
void stop_loop(void*) { T_event_do_exit(T_event_default_env()); }
// Keeps the outcome, then leaves the loop, so that T_event_mainloop returns as soon as the
// handshake is decided.
void async_done(int sock, void* arg) {
    static_cast<AsyncResult*>(arg)->sock = sock;
    stop_loop(nullptr);
}
void tick(void* p) { ++*static_cast<int*>(p); }

// Runs each row twice, through dsa_connect and through dsa_connect_async, and expects the same
// outcome from both.
TEST_F(DsaTest, HandshakesBlockingAndOnTheLoop) {
    struct {
        const char* label;
        Handshake hs;
        // The server holds kKey. With another key here the agent rejects the server's response
        // first, so the server never counts a handshake.
        DesKey agent_key;
        bool ok;
        // For a failing row, 0 leaves dsa_last_error() unchecked; just the silent server's timeout
        // is compared.
        int error;
        bool server_accepts_agent;
    } cases[] = {
        {"good", Handshake::Good, kKey, true, 0, true},
        {"server's response wrong", Handshake::BadResponse, kKey, false, 0, false},
        {"acceptance where the challenge is due", Handshake::WrongType, kKey, false, 0, false},
        {"challenge in the wrong state", Handshake::WrongState, kKey, false, 0, false},
        {"silent server", Handshake::Silent, kKey, false, DSA_ERR_TIMEOUT, false},
        {"agent with another key", Handshake::Good, {1, 2, 3, 4, 5, 6, 7, 8}, false, 0, false},
    };
    for (const auto& c : cases) {
        for (bool blocking : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.label << (blocking ? " blocking" : " on the loop"));
            DefenderServer server(kKey, c.hs);
            const dsa_config cfg = config_of(c.agent_key, 1);
            int sock;
            if (blocking) {
                sock = dsa_connect(kLoopback, htons(uint16_t(server.port)), cfg);
            } else {
                AsyncResult r;
                ASSERT_EQ(dsa_connect_async(kLoopback, htons(uint16_t(server.port)), cfg, async_done, &r), 0);
                // The loop stays free while the handshake waits.
                int ticks = 0;
                T_event_periodic(50, tick, &ticks);
                // A guard that ends the loop should async_done never be called. Its argument is
                // unused by stop_loop and serves to name the timer for removal.
                T_event_timeout(4000, stop_loop, &r);
                T_event_mainloop();
                // Both timers must go before this block ends: tick would otherwise write through a
                // pointer to the dead local ticks, and a leftover stop_loop would end a later loop
                // early.
                T_event_untimeout(stop_loop, &r);
                T_event_untimeout(tick, &ticks);
                sock = r.sock;
                if (c.hs == Handshake::Silent) {
                    // Ten ticks take ten periods of 50, so a connect that held the loop until its
                    // timeout would fall short.
                    EXPECT_GE(ticks, 10);
                }
            }
            EXPECT_EQ(sock >= 0, c.ok);
            EXPECT_EQ(dsa_socket(), c.ok ? sock : -1);
            if (!c.ok && c.error) {
                EXPECT_EQ(dsa_last_error(), c.error);
            }
            const auto seen = server.seen();
            // The server notes the id from the first record before it judges the handshake, so
            // this holds for the failing rows as well.
            EXPECT_EQ(seen.agent_id, "agent7");
            if (c.ok) {
                // Wait for the server to count the finished handshake.
                for (int i = 0; i < 200 && server.seen().handshakes == 0; ++i) usleep(5000);
            }
            EXPECT_EQ(server.seen().handshakes, c.server_accepts_agent ? 1 : 0);
            if (c.server_accepts_agent) {
                // The offsets below count from the first text area, at byte 28 of the record. The
                // name begins at 24 and is read for at most 34 bytes, which ends where the version
                // begins, at 58.
                const uint8_t* info = seen.agent_info.data() + 28;
                EXPECT_EQ(rd16(info), 255);
                EXPECT_EQ(info[2], 1);
                EXPECT_EQ(info[4], 1);
                EXPECT_EQ(rdtext(info + 24, 34), "DPI agent library");
                EXPECT_EQ(rdtext(info + 58, 34), "v1.00");
            }
            // The next pass expects dsa_socket() to be -1 after a failure, so this connection must
            // not survive into it.
            dsa_shutdown();
        }
    }
}

// Starts each test with a finished handshake and a server that answers nothing by itself, so
// records reach the agent only when a test pushes them.
class DsaSessionTest : public DsaTest {
protected:
    void SetUp() override {
        DsaTest::SetUp();
        // A skip in the base SetUp returns from that function alone; without this check the
        // connect below would still run.
        if (IsSkipped()) return;
        server_ = std::make_unique<DefenderServer>(kKey);
        // Replaced before connecting, because the server thread calls the handler once the
        // handshake is over.
        server_->handler = [](const DsaRec&) { return std::vector<DsaRec>{}; };
        ASSERT_GE(dsa_connect(kLoopback, htons(uint16_t(server_->port)), config_of(kKey)), 0);
    }
    void TearDown() override {
        // Shuts the agent down first, while the server it is connected to still exists.
        DsaTest::TearDown();
        server_.reset();
    }
    std::unique_ptr<DefenderServer> server_;
};

TEST_F(DsaSessionTest, StartAndDispatchEveryRecordType) {
    int ud_a = 0, ud_b = 0;
    const int a = dsa_start("alexandrina", callbacks(), &ud_a);
    const int b = dsa_start(nullptr, callbacks(), &ud_b);
    ASSERT_EQ(a, 1);
    ASSERT_EQ(b, 2);
    ASSERT_TRUE(server_->wait_records(2));
    const auto starts = server_->seen().records;
    EXPECT_EQ(rd16(starts[0].data() + 8), 65);
    EXPECT_EQ(rdtext(starts[0].data() + 156, 80), "alexandrina");
    EXPECT_EQ(rd16(starts[0].data() + 2), 1);
    // The server has not yet assigned its id and number, so both go out with all bits set.
    EXPECT_EQ(rd16(starts[0].data()), 0xffff);
    EXPECT_EQ(rd32(starts[0].data() + 4), 0xffffffffu);
    EXPECT_EQ(starts[0][236], 2);
    EXPECT_EQ(rd16(starts[1].data() + 8), 64);

    // Fills the 128-byte text area with no terminating zero. The agent must stop by itself, and
    // hands on 127 characters.
    const std::string t1full(128, 'x');
    // The rows share two sessions and depend on their order. The ask rows leave number 6000 with
    // session b and 5003 with a; the notices are addressed to id 0x7fff, which no session has, and
    // must find b and a by those numbers. A notice with 1234 finds neither.
    struct {
        const char* label;
        DsaRec record;
        int text_result;
        std::vector<std::string> calls;
        // The user pointer dsa_dispatch must give back: null when no session matches, but still
        // the session's own when just the record type is unknown.
        void* ud;
    } cases[] = {
        {"granted", server_record(9, a, 5001, 7, 0, 0, "", "welcome"), 1, {"result 1 0 5001 welcome"}, &ud_a},
        {"text and code", server_record(9, a, 5001, 8, 5, 0, "bye", "t2"), 1, {"text 1 bye", "result 1 5 -1 t2"}, &ud_a},
        {"text and code, text refused", server_record(9, a, 5001, 8, 5, 0, "bye"), 0, {"text 1 bye"}, &ud_a},
        {"end, argument 7", server_record(9, a, 5002, 80, 7, 0, "ok", "t2"), 1, {"text 1 ok", "result 1 0 5002 t2"}, &ud_a},
        {"end, argument 5", server_record(9, a, 5002, 80, 5, 0, "no", "t2"), 1, {"text 1 no", "result 1 5 -1 t2"}, &ud_a},
        {"ask, hidden", server_record(9, a, 5003, 81, 1, 1, "PIN:"), 1, {"text 1 PIN:", "answer 1 80 1 1"}, &ud_a},
        {"ask, shown", server_record(10, b, 6000, 81, 3, 0, "Enter ID:"), 1, {"text 2 Enter ID:", "answer 2 80 3 0"}, &ud_b},
        {"ask, text refused", server_record(9, a, 5003, 81, 1, 0, "PIN:"), -1, {"text 1 PIN:"}, &ud_a},
        {"text area 1 without its end", server_record(9, a, 5003, 8, 5, 0, t1full), 0, {"text 1 " + std::string(127, 'x')}, &ud_a},
        {"notice 87 by server number", server_record(0, 0x7fff, 6000, 87), 1, {"result -1 87 6000 (none)"}, &ud_b},
        {"notice 88 by server number", server_record(0, 0x7fff, 5003, 88), 1, {"result -1 88 5003 (none)"}, &ud_a},
        {"notice for no server number", server_record(0, 0x7fff, 1234, 87), 1, {}, nullptr},
        {"granted for no session", server_record(9, 77, 5001, 7), 1, {}, nullptr},
        {"unknown type", server_record(9, a, 5001, 99), 1, {}, &ud_a},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Calls::get().log.clear();
        Calls::get().text_result = c.text_result;
        server_->push(c.record);
        // A marker that is neither null nor a session's pointer. Once dispatch replaces it a whole
        // record has been handled, which is how rows without an expected callback know when to
        // stop.
        void* ud = reinterpret_cast<void*>(1);
        // A record that reaches no callback still is read whole.
        for (int i = 0; i < 1000 && Calls::get().log.empty(); ++i) {
            if (dsa_select(nullptr) <= 0) break;
            dsa_dispatch(&ud);
            if (c.calls.empty() && ud != reinterpret_cast<void*>(1)) break;
        }
        EXPECT_EQ(Calls::get().log, c.calls);
        EXPECT_EQ(ud, c.ud);
        EXPECT_EQ(dsa_last_error(), c.text_result < 0 ? DSA_ERR_TEXT_REFUSED : 0);
    }
}

TEST_F(DsaSessionTest, AnswersGoBackInTheRecordAndArgumentThreeNamesTheUser) {
    const int id = dsa_start("u", callbacks(), nullptr);
    ASSERT_TRUE(server_->wait_records(1));
    void* ud;
    // The 200 q's fill the area where the answer will be written, so leftovers behind a shorter
    // answer would show up in the reply.
    server_->push(server_record(12, id, 7000, 81, 3, 0, "Enter ID:", std::string(200, 'q')));
    pump(&ud);
    char* answer = Calls::get().answer;
    ASSERT_NE(answer, nullptr);
    // 23 characters, longer than the 10 kept as the session's name, so the test can tell the full
    // answer on the wire from the shortened name.
    std::snprintf(answer, 80, "%s", "newname-longer-than-ten");
    char elsewhere[80] = "x";
    // A buffer that belongs to no waiting record is refused, and the genuine answer can still be
    // sent afterwards.
    EXPECT_EQ(dsa_reply(elsewhere, 80), 0);
    EXPECT_EQ(dsa_last_error(), DSA_ERR_ARGUMENT);
    EXPECT_EQ(dsa_reply(answer, 80), 4);  // the error callback's result
    // A reply that was sent is also reported through the error callback, with code 0.
    EXPECT_EQ(Calls::get().log.back(), "error " + std::to_string(id) + " 0");
    ASSERT_TRUE(server_->wait_records(2));
    const DsaRec sent = server_->seen().records.back();
    EXPECT_EQ(rd16(sent.data() + 8), 66);
    EXPECT_EQ(rd16(sent.data()), 12);
    EXPECT_EQ(rd32(sent.data() + 4), 7000u);
    // The answer ends inside its 80 bytes: none of the server's filler.
    EXPECT_EQ(rdtext(sent.data() + 156, 216), "newname-longer-than-ten");
    // A record answered once is gone.
    EXPECT_EQ(dsa_reply(answer, 80), 0);
    EXPECT_EQ(dsa_last_error(), DSA_ERR_ARGUMENT);
    // The session's name is now the answer's first 10 characters.
    dsa_end("ignored", 7000);
    ASSERT_TRUE(server_->wait_records(3));
    const DsaRec end = server_->seen().records.back();
    EXPECT_EQ(rd16(end.data() + 8), 67);
    // The name on the wire is the one given to dsa_end, while both ids come from the session that
    // holds number 7000.
    EXPECT_EQ(rdtext(end.data() + 156, 80), "ignored");
    EXPECT_EQ(rd16(end.data() + 2), id);
    EXPECT_EQ(rd16(end.data()), 12);
    EXPECT_EQ(rd32(end.data() + 4), 7000u);
}

TEST_F(DsaSessionTest, SessionIdsLimitAndFailures) {
    dsa_callbacks none = callbacks();
    none.text = nullptr;
    // The agent is connected here, yet a start that lacks its text callback is turned down with
    // the same code as one without a connection.
    EXPECT_EQ(dsa_start("a", none, nullptr), 0);
    EXPECT_EQ(dsa_last_error(), DSA_ERR_NOT_CONNECTED);
    dsa_end(nullptr, 1);
    EXPECT_EQ(dsa_last_error(), DSA_ERR_ARGUMENT);

    // The counter after 32767 gives 1, and skips ids still in use.
    dsa_set_next_id(32766);
    EXPECT_EQ(dsa_start("a", callbacks(), nullptr), 32766);
    EXPECT_EQ(dsa_start("b", callbacks(), nullptr), 32767);
    dsa_set_next_id(32766);
    // The counter is back at 32766, but 32766 and 32767 are both taken, so the search wraps round
    // and hands out 1.
    EXPECT_EQ(dsa_start("c", callbacks(), nullptr), 1);
    EXPECT_EQ(dsa_start("d", callbacks(), nullptr), 2);
    // Four sessions are open and the loop adds 251 (i from 4 to 254), which makes 255. The next
    // start exceeds the limit.
    for (int i = 4; i < 255; ++i) ASSERT_GT(dsa_start("e", callbacks(), nullptr), 0) << i;
    EXPECT_EQ(dsa_start("f", callbacks(), nullptr), 0);
    EXPECT_EQ(dsa_last_error(), DSA_ERR_LIMIT);
    // Dropping one session frees one place, so exactly this much room is there for the next start.
    dsa_drop_session(1);
    EXPECT_GT(dsa_start("g", callbacks(), nullptr), 0);
    // 255 starts before the refused one and one after it make 256 records; the refused start adds
    // none.
    ASSERT_TRUE(server_->wait_records(256));

    dsa_shutdown();
    EXPECT_EQ(dsa_start("h", callbacks(), nullptr), 0);
    EXPECT_EQ(dsa_last_error(), DSA_ERR_NOT_CONNECTED);
    // Unlike the null name above, these arguments are valid, so the missing connection is what
    // gets reported.
    dsa_end("h", 1);
    EXPECT_EQ(dsa_last_error(), DSA_ERR_NOT_CONNECTED);
}

// A session started on one server must not send its end record to another, even when both servers
// use the same number.
TEST_F(DsaSessionTest, EndAfterReconnectingElsewhereSendsNothing) {
    const int id = dsa_start("old", callbacks(), nullptr);
    ASSERT_TRUE(server_->wait_records(1));
    void* ud;
    // Ties number 4242 to the old session; the second server hands out the same number later.
    server_->push(server_record(3, id, 4242, 81, 1, 0, "PIN:"));
    pump(&ud);
    // Reconnected to another server (same address, other port).
    DefenderServer other(kKey);
    other.handler = [](const DsaRec&) { return std::vector<DsaRec>{}; };
    ASSERT_GE(dsa_connect(kLoopback, htons(uint16_t(other.port)), config_of(kKey)), 0);
    // Number 4242 now belongs to a session of the former connection, so nothing may be sent to
    // either server.
    dsa_end("old", 4242);
    // A session of the new server ends with a record there.
    const int id2 = dsa_start("new", callbacks(), nullptr);
    ASSERT_TRUE(other.wait_records(1));
    other.push(server_record(4, id2, 4242, 7));
    pump(&ud);
    dsa_end("new", 4242);
    ASSERT_TRUE(other.wait_records(2));
    // Gives a stray record time to arrive before the count; wait_records returns as soon as two
    // are there and would not notice a third.
    usleep(50000);
    const auto recs = other.seen().records;
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(rd16(recs[1].data() + 8), 67);
    // The end record carries the new session's id, which shows that 4242 was matched to it and not
    // to the old one.
    EXPECT_EQ(rd16(recs[1].data() + 2), id2);
    EXPECT_EQ(rdtext(recs[1].data() + 156, 80), "new");
    EXPECT_EQ(server_->seen().records.size(), 1u);
}

TEST_F(DsaSessionTest, DamagedInputFromTheServer) {
    struct {
        const char* label;
        // With 1 the 372-byte record goes out in 372 writes; with 200 in two, of 200 and 172
        // bytes.
        size_t piece;              // the server's write size
        // 371 zero bytes are one short of a record, so the agent is still waiting for the last one
        // when the connection closes.
        std::vector<uint8_t> raw;  // sent instead of a record when not empty
        // Decides what is sent: true sends raw, which may be empty, and closes; false pushes a
        // whole result record.
        bool close_after;
        std::vector<std::string> calls;
        bool connected_after;
    } cases[] = {
        {"split at every byte", 1, {}, false, {"result 1 0 8000 fine"}, true},
        {"split in two", 200, {}, false, {"result 1 0 8000 fine"}, true},
        {"cut short, then closed", 0, std::vector<uint8_t>(371, 0), true, {"error 1 " + std::to_string(DSA_ERR_READ)}, false},
        {"closed between records", 0, {}, true, {"error 1 " + std::to_string(DSA_ERR_READ)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        dsa_set_next_id(1);
        // The closing rows cost the agent its connection, so the row after one needs a new server
        // and a new handshake.
        if (dsa_socket() < 0) {
            server_ = std::make_unique<DefenderServer>(kKey);
            server_->handler = [](const DsaRec&) { return std::vector<DsaRec>{}; };
            ASSERT_GE(dsa_connect(kLoopback, htons(uint16_t(server_->port)), config_of(kKey)), 0);
        }
        const int id = dsa_start("u", callbacks(), nullptr);
        ASSERT_EQ(id, 1);
        ASSERT_TRUE(server_->wait_records(1));
        Calls::get().log.clear();
        server_->piece = c.piece;
        if (c.close_after) {
            server_->push_bytes(c.raw, true);
        } else {
            server_->push(server_record(5, id, 8000, 7, 0, 0, "", "fine"));
        }
        void* ud;
        pump(&ud);
        EXPECT_EQ(Calls::get().log, c.calls);
        EXPECT_EQ(dsa_socket() >= 0, c.connected_after);
        // Frees id 1, which the next row expects to be given again.
        dsa_drop_session(id);
        server_->piece = 0;
    }
}

// Whole logins through the engine.
class DefenderLoginTest : public AuTest {
protected:
    void SetUp() override {
        AuTest::SetUp();
        if (!legacy_libctx()) GTEST_SKIP() << "OpenSSL's legacy provider (single DES) cannot be loaded";
        // The names are those that the server's scripts act on, so the choice of user picks how
        // the server behaves.
        for (const char* u : {"grant", "deny", "pin", "idask", "mute"})
            add_user(std::string("(") + u + " :auth_method (\"Axent Pathways\"))");
    }
    void TearDown() override {
        dsa_shutdown();
        au_defender_set_port(0);
        // The props set is taken out of the object database before it is freed, so that the
        // database never points at freed memory.
        qxobj_db_set_class("props", nullptr);
        if (props_) qxset_free(props_);
        AuTest::TearDown();
    }
    // Puts a new props set in place of the last. The fixture owns the set and frees it at the next
    // call or in TearDown.
    void set_props(const std::string& members) {
        qxobj_db_set_class("props", nullptr);
        if (props_) qxset_free(props_);
        props_ = qxset_read_text(("(props " + members + ")").c_str());
        ASSERT_NE(props_, nullptr);
        qxobj_db_set_class("props", props_);
    }
    QxSet* props_ = nullptr;
};

TEST_F(DefenderLoginTest, LoginsAndTheirCodes) {
    const std::string good_key = ":snk_agent_key (13579BDF02468ACE)";
    struct {
        const char* label;
        const char* user;
        // What the user types. The engine answers "Enter ID" itself with the user name, so idask
        // lists just the reply to the challenge and expects one prompt, not two.
        std::vector<std::string> answers;
        Handshake hs;
        std::string props;  // the server address members
        std::vector<uint32_t> codes;
        // 0 for a hidden prompt and 1 for a shown one. The server's second argument runs the other
        // way: pin sends 1 and expects 0 here, the idask challenge sends 0 and expects 1.
        std::vector<int> echoes;  // of the prompts
        int status;
        bool ended_at_free;  // the grant's end record reached the server
    } cases[] = {
        {"granted at once", "grant", {}, Handshake::Good, ":snk_server_ip (127.0.0.1)", {0x230160}, {}, 0, true},
        {"refused with a text", "deny", {}, Handshake::Good, ":snk_server_ip (127.0.0.1)", {0x220066, 0x260260}, {}, -1, false},
        {"hidden passcode, right", "pin", {"1234"}, Handshake::Good, ":snk_server_ip (127.0.0.1)",
         {0x210062, 0x220066, 0x230160}, {0}, 0, true},
        {"hidden passcode, wrong", "pin", {"9"}, Handshake::Good, ":snk_server_ip (127.0.0.1)",
         {0x210062, 0x220066, 0x260260}, {0}, -1, false},
        {"ID answered with the user name, challenge shown", "idask", {"r77"}, Handshake::Good,
         ":snk_server_ip (127.0.0.1)", {0x210062, 0x230160}, {1}, 0, true},
        {"challenge answered wrongly", "idask", {"r78"}, Handshake::Good, ":snk_server_ip (127.0.0.1)",
         {0x210062, 0x220066, 0x260260}, {1}, -1, false},
        {"server silent after the start", "mute", {}, Handshake::Good, ":snk_server_ip (127.0.0.1)", {0x250260}, {}, -1, false},
        {"handshake refused", "grant", {}, Handshake::BadResponse, ":snk_server_ip (127.0.0.1)", {0x250260}, {}, -1, false},
        {"server down, backup answers", "grant", {}, Handshake::Good,
         ":snk_server_ip (127.0.0.2) :snk_server_bkp_ip (127.0.0.1)", {0x230160}, {}, 0, true},
        {"server and backup down", "grant", {}, Handshake::Good,
         ":snk_server_ip (127.0.0.2) :snk_server_bkp_ip (127.0.0.3)", {0x250260}, {}, -1, false},
        {"key missing", "grant", {}, Handshake::Good, ":snk_server_ip (127.0.0.1) :snk_agent_key ()", {0x240260}, {}, -1, false},
        {"key not hexadecimal", "grant", {}, Handshake::Good, ":snk_server_ip (127.0.0.1) :snk_agent_key (13579BDF02468ACG)",
         {0x240260}, {}, -1, false},
        {"server address missing", "grant", {}, Handshake::Good, "", {0x240260}, {}, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fe_.reset();
        // Logins reuse an open connection, so without this a row would go on talking to the
        // previous row's server.
        dsa_shutdown();
        DefenderServer server(kKey, c.hs);
        au_defender_set_port(uint16_t(server.port));
        // Rows about a bad key bring their own snk_agent_key; the others get good_key, so the
        // member is not given twice.
        const bool own_key = c.props.find("snk_agent_key") != std::string::npos;
        set_props(":snk_agent_id (agent7) :snk_timeout (1) " + (own_key ? "" : good_key + " ") + c.props);
        for (const auto& a : c.answers) fe_.answers.push_back(a);
        run(make(c.user, nullptr));
        EXPECT_EQ(fe_.out.completions, 1);
        EXPECT_EQ(fe_.codes(), c.codes);
        EXPECT_EQ(fe_.echoes(), c.echoes);
        EXPECT_EQ(fe_.out.status, c.status);
        if (!c.ended_at_free) continue;
        // Counts the start, each typed answer, the ID the engine sends for idask, and the end
        // record. That is 2 for grant, 3 for pin with its passcode and 4 for idask.
        ASSERT_TRUE(server.wait_records(1 + c.answers.size() + (std::string(c.user) == "idask") + 1));
        const DsaRec end = server.seen().records.back();
        // Type 67 is the end record, and it must name the user who logged in.
        EXPECT_EQ(rd16(end.data() + 8), 67);
        EXPECT_EQ(rdtext(end.data() + 156, 80), c.user);
    }
}

TEST_F(DefenderLoginTest, SessionsShareOneConnectionAndSurviveItsLoss) {
    DefenderServer server(kKey);
    au_defender_set_port(uint16_t(server.port));
    set_props(":snk_agent_key (13579BDF02468ACE) :snk_agent_id (agent7) :snk_server_ip (127.0.0.1)");
    for (int i = 0; i < 2; ++i) {
        fe_.reset();
        run(make("grant"));
        EXPECT_EQ(fe_.codes(), std::vector<uint32_t>{0x230160});
    }
    // Two logins over one connection: the end of the first session leaves the socket open for the
    // second.
    EXPECT_EQ(server.seen().connections, 1);
    // The server goes away while a session waits for it.
    fe_.reset();
    au_session* s = make("mute");
    // Started without run(), so that the timer can be set before the loop begins to turn.
    ASSERT_EQ(au_start(s), 0);
    // Closes the connection from inside the loop while the session waits. The lambda captures
    // nothing, so it can serve as a plain callback and receives the server as its argument.
    T_event_timeout(300, [](void* p) { static_cast<DefenderServer*>(p)->push_bytes({}, true); }, &server);
    run_loop();
    EXPECT_EQ(fe_.out.completions, 1);
    // The waiting session ends with the same code as a login whose server cannot be reached.
    EXPECT_EQ(fe_.codes().back(), 0x250260u);
    // The next login connects again.
    fe_.reset();
    run(make("grant"));
    EXPECT_EQ(fe_.codes(), std::vector<uint32_t>{0x230160});
    // One connection served the logins up to the loss, and the second was opened by the login
    // after it.
    EXPECT_EQ(server.seen().connections, 2);
}

}  // namespace
}  // namespace autest

// The direct UFP client against a fake version-2 server on 127.0.0.1: the
// server is a thread that decodes request frames and answers with frames
// built here byte by byte, so the client's layout is checked against an
// independent writer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/qxu/qxevent.h"
#include "qxauth/ufp.h"
#include "tests/qxauth/fake_ufp.h"
#include "tests/kelda/kelda_fixture.h"

using namespace keldatest;
using namespace ufptest;

namespace {

// Tests the direct UFP client at three levels: the bytes of a request frame, the identifier
// counter, and whole exchanges with a fake server over loopback. The callbacks append what they
// are given to a Seen, which travels through the client as the user pointer, and the tests run the
// event loop until the expected entries are there. The fixture lends the client its loop and a
// clock shifted by g_skew, so a time-out can pass without waiting. Connections are shared through
// a server record, so the tests that loop over cases reset the client after each one.
struct Seen {
    std::vector<int> connected;  // statuses
    std::vector<int> cat;        // statuses
    std::vector<std::string> masks;
    std::vector<int> bits;
    std::vector<int> dict;
    std::vector<std::vector<std::string>> names;  // with "<null>" for the terminator
    std::vector<int> desc;
    std::vector<std::string> texts;
};
void on_connected(ufp_handle*, void* u, int status) { static_cast<Seen*>(u)->connected.push_back(status); }
void on_cat(ufp_handle*, int status, int bits, const unsigned char* mask, void* ci, void* u, void*) {
    auto* s = static_cast<Seen*>(u);
    EXPECT_EQ(ci, nullptr);
    s->cat.push_back(status);
    s->bits.push_back(bits);
    // The bit count is rounded up to whole bytes: 12 bits give (12 + 7) / 8 = 2. A null mask is
    // stored as an empty string, so masks keeps one entry for each status in cat.
    s->masks.emplace_back(mask ? std::string(reinterpret_cast<const char*>(mask), static_cast<size_t>((bits + 7) / 8))
                               : std::string());
}
void on_dict(ufp_handle*, int status, int, char** names, int count, int, void* u) {
    auto* s = static_cast<Seen*>(u);
    s->dict.push_back(status);
    std::vector<std::string> v;
    // One slot more than count is read, because the table ends with a null pointer at
    // names[count]. If there is no table, an empty list is stored.
    if (names)
        for (int i = 0; i <= count; ++i) v.emplace_back(names[i] ? names[i] : "<null>");
    s->names.push_back(v);
}
void on_desc(ufp_handle*, int status, const char* text, void* u) {
    auto* s = static_cast<Seen*>(u);
    s->desc.push_back(status);
    s->texts.emplace_back(text ? text : "<null>");
}

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// SetUp and TearDown mirror each other: the client is reset while it still has its loop, and only
// then are the loop and the clock taken away. The reply bound is put back too, since one test
// lowers it.
class UfpDirect : public ::testing::Test {
protected:
    void SetUp() override {
        g_skew = 0;
        T_event_set_clock(loop.get(), skewed_clock, nullptr);
        ufp_direct_set_loop(loop.get());
    }
    void TearDown() override {
        ufp_direct_reset();
        loop.run_for(5);
        ufp_direct_set_loop(nullptr);
        ufp_direct_set_max_reply(1 << 20);
        T_event_set_clock(loop.get(), nullptr, nullptr);
        g_skew = 0;
    }
    // Returns once the connect callback has run, whether it succeeded or not, so the caller checks
    // the status in s. The size is taken before the call, which lets one Seen serve several opens
    // and also counts a callback made inside ufp_direct_init.
    ufp_handle* open(uint16_t port, Seen* s) {
        size_t before = s->connected.size();
        ufp_handle* h = ufp_direct_init(kLoopback, port, on_connected, s);
        EXPECT_NE(h, nullptr);
        EXPECT_TRUE(loop.run_until([&] { return s->connected.size() > before; }));
        return h;
    }
    // Asks for the category of url with fixed addresses and ports, all in network order. The
    // result is 0 when the request was taken and -1 when the handle has no connection, and the
    // answer itself arrives later through on_cat.
    int ask(ufp_handle* h, Seen* s, const char* url = "http://a.example/x") {
        return ufp_direct_cat_request(h, url, htons(7), htonl(0x0a000001), htons(1234), htonl(0xc0a80102),
                                      htons(80), on_cat, s);
    }
    Loop loop;
};

TEST(UfpFrame, RequestIsTheGoldenFrameBothWays) {
    ufp_request r;
    // The identifier is given in host order and the encoder writes it high byte first, while the
    // other numbers are already in network order. Its four different bytes would show any swap.
    r.id = 0x01020304;
    r.dict_id = htons(7);
    r.client_ip = htonl(0x0a000001);
    r.server_ip = htonl(0xc0a80102);
    r.client_port = htons(1234);
    r.server_port = htons(80);
    r.url = "http://a/";
    // The frame starts with version 2, type 24 (0x18), the identifier and dictionary 7. Byte 15
    // holds 9, the length of the URL, and the addresses follow. Then come the ports, 1234 as 04 d2
    // and 80 as 00 50, and the URL itself starts at byte 32.
    const unsigned char golden[] = {0x00, 0x02, 0x00, 0x18, 0x01, 0x02, 0x03, 0x04, 0x00, 0x07, 0x00,
                                    0x00, 0x00, 0x00, 0x00, 0x09, 0x0a, 0x00, 0x00, 0x01, 0xc0, 0xa8,
                                    0x01, 0x02, 0x04, 0xd2, 0x00, 0x50, 0x00, 0x00, 0x00, 0x50, 'h',
                                    't',  't',  'p',  ':',  '/',  '/',  'a',  '/'};
    std::string body = ufp_encode_request(r);
    EXPECT_EQ(body, std::string(reinterpret_cast<const char*>(golden), sizeof golden));
    ufp_request back;
    ASSERT_TRUE(ufp_decode_request(golden, sizeof golden, &back));
    EXPECT_EQ(back.id, r.id);
    EXPECT_EQ(back.dict_id, r.dict_id);
    EXPECT_EQ(back.client_ip, r.client_ip);
    EXPECT_EQ(back.server_ip, r.server_ip);
    EXPECT_EQ(back.client_port, r.client_port);
    EXPECT_EQ(back.server_port, r.server_port);
    EXPECT_EQ(back.url, r.url);
    // With the last byte cut off, the frame still announces 9 bytes of URL but carries 8, so
    // decoding must refuse it.
    EXPECT_FALSE(ufp_decode_request(golden, sizeof golden - 1, &back)) << "URL length disagrees";
}

// Two handles share one connection; each request takes a fresh identifier
// of the server record; the answer's mask reaches the asker.
TEST_F(UfpDirect, HandlesShareOneConnectionAndRequestsTravelAsFrames) {
    FakeUfp srv;
    srv.respond = [](const ufp_request& r) { return cat_reply(r.id, 12, std::string("\x0a\xbc", 2)); };
    Seen a, b;
    ufp_handle* ha = open(srv.port(), &a);
    ufp_handle* hb = open(srv.port(), &b);
    EXPECT_EQ(a.connected, std::vector<int>{UFP_OK});
    EXPECT_EQ(b.connected, std::vector<int>{UFP_OK});
    // Both handles point to the same server record, because they were opened with the same address
    // and port.
    EXPECT_EQ(ha->srv, hb->srv);
    ASSERT_EQ(ask(ha, &a), 0);
    ASSERT_EQ(ask(hb, &b), 0);
    ASSERT_TRUE(loop.run_until([&] { return a.cat.size() == 1 && b.cat.size() == 1; }));
    EXPECT_EQ(srv.accepted(), 1);  // the server answered on it, so it was accepted
    EXPECT_EQ(a.cat[0], UFP_OK);
    EXPECT_EQ(a.bits[0], 12);
    EXPECT_EQ(a.masks[0], std::string("\x0a\xbc", 2));
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // On a shared connection the identifier is what ties a reply to its request, so two requests
    // must not have the same one.
    EXPECT_NE(reqs[0].id, reqs[1].id);
    EXPECT_EQ(reqs[0].url, "http://a.example/x");
    EXPECT_EQ(reqs[0].dict_id, htons(7));
    // The URL has 18 characters, so the frame is 32 + 18 = 50 bytes long.
    EXPECT_EQ(srv.frames()[0].size(), 32u + reqs[0].url.size());
    ufp_direct_delete(ha);
    ufp_direct_delete(hb);
}

// Deleting a handle forgets its own requests only: the other handle's answer
// still arrives, the deleted one's answer is dropped without harm.
TEST_F(UfpDirect, DeleteRemovesOnlyItsOwnEntries) {
    FakeUfp srv;
    Seen a, b;
    ufp_handle* ha = open(srv.port(), &a);
    ufp_handle* hb = open(srv.port(), &b);
    ASSERT_EQ(ask(ha, &a), 0);
    ASSERT_EQ(ask(ha, &a), 0);
    ASSERT_EQ(ask(hb, &b), 0);
    // No respond function is set, so the server only collects the requests. Waiting for all three
    // makes sure that the answers are sent after the handle is deleted.
    ASSERT_TRUE(loop.run_until([&] { return srv.requests().size() == 3; }));
    ufp_direct_delete(ha);
    // The answers for the deleted handle are sent as well. If its requests arrived first, the
    // client has to get past both unknown identifiers before it reaches the answer for b.
    for (const ufp_request& r : srv.requests()) srv.push(cat_reply(r.id, 8, "\x01"));
    ASSERT_TRUE(loop.run_until([&] { return b.cat.size() == 1; }));
    loop.run_for(20);
    EXPECT_TRUE(a.cat.empty());
    EXPECT_EQ(b.cat, std::vector<int>{UFP_OK});
    EXPECT_NE(hb->srv->conn, nullptr) << "unknown identifiers leave the connection up";
    ufp_direct_delete(hb);
}

// 2147483647 is the largest signed 32-bit value. The counter goes from there to 1, not to 0, and a
// start value already above the limit leads to 1 too.
TEST(UfpIds, CounterWrapsPast2147483647ToOne) {
    ufp_server s;
    s.last_id = 2147483646u;
    EXPECT_EQ(ufp_next_id(&s), 2147483647u);
    EXPECT_EQ(ufp_next_id(&s), 1u);
    s.last_id = 0xffffffffu;
    EXPECT_EQ(ufp_next_id(&s), 1u);
}

// A refused connect and a connect that never completes both fail every
// waiter with status 3; no new attempt is made until the next open.
TEST_F(UfpDirect, FailedConnectsFailEveryWaiter) {
    struct Case {
        const char* name;
        bool hang;
    };
    for (const Case& k : {Case{"refused", false}, Case{"15 s time-out", true}}) {
        SCOPED_TRACE(k.name);
        uint16_t port = 0;
        // The listener is opened in both cases to get a free port. The "refused" case closes it
        // again, so nothing listens there when the client connects.
        int ls = listen_loopback(&port);
        ASSERT_GE(ls, 0);
        std::vector<int> fillers;
        if (k.hang) {
            // A full accept queue drops the next SYN: the connect hangs.
            ASSERT_EQ(::listen(ls, 0), 0);
            // These connects only fill the queue and are not waited for one by one. The sockets
            // stay open until the case ends, so that they keep their places.
            for (int i = 0; i < 3; ++i) {
                int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = kLoopback;
                a.sin_port = htons(port);
                (void)::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
                fillers.push_back(f);
            }
            loop.run_for(50);
        } else {
            ::close(ls);
        }
        Seen a, b;
        // Both handles are opened before the loop runs, so they wait on the same attempt. The
        // helper open() would not do, as it runs the loop until the first one is answered.
        ufp_handle* ha = ufp_direct_init(kLoopback, htons(port), on_connected, &a);
        ufp_handle* hb = ufp_direct_init(kLoopback, htons(port), on_connected, &b);
        ASSERT_NE(ha, nullptr);
        ASSERT_NE(hb, nullptr);
        if (k.hang) {
            loop.run_for(100);
            EXPECT_TRUE(a.connected.empty()) << "still connecting";
            // Moves the loop's clock one second past the connect time-out, so the hanging connect
            // expires without a real wait.
            g_skew += UFP_CONNECT_TIMEOUT_MS + 1000;
        }
        EXPECT_TRUE(loop.run_until([&] { return a.connected.size() == 1 && b.connected.size() == 1; }));
        EXPECT_EQ(a.connected, std::vector<int>{UFP_GENERAL_ERROR});
        EXPECT_EQ(b.connected, std::vector<int>{UFP_GENERAL_ERROR});
        EXPECT_FALSE(ha->srv->connecting);
        // The handle outlives the failed connect, so it can still be asked and must still be
        // deleted.
        EXPECT_EQ(ask(ha, &a), -1) << "no connection";
        ufp_direct_delete(ha);
        ufp_direct_delete(hb);
        for (int f : fillers) ::close(f);
        if (k.hang) ::close(ls);
        // Drops the server record, so the next case does not start with the failed one.
        ufp_direct_reset();
        g_skew = 0;
    }
}

// A lost connection fails what is pending; only the next open reconnects.
TEST_F(UfpDirect, NoReconnectionBeforeTheNextOpen) {
    FakeUfp srv;
    Seen a;
    ufp_handle* ha = open(srv.port(), &a);
    ASSERT_EQ(ask(ha, &a), 0);
    ASSERT_TRUE(loop.run_until([&] { return srv.requests().size() == 1; }));
    srv.drop_connections();
    ASSERT_TRUE(loop.run_until([&] { return a.cat.size() == 1; }));
    EXPECT_EQ(a.cat[0], UFP_GENERAL_ERROR);
    loop.run_for(100);
    EXPECT_EQ(srv.accepted(), 1);
    // The record itself stays after the loss and only its connection is gone, which is why ha can
    // still be used to look at it.
    EXPECT_EQ(ha->srv->conn, nullptr);
    Seen b;
    ufp_handle* hb = open(srv.port(), &b);
    EXPECT_EQ(b.connected, std::vector<int>{UFP_OK});
    // The server counts its connections on its own thread and may lag behind the client's
    // callback, so the count is waited for.
    EXPECT_TRUE(loop.run_until([&] { return srv.accepted() == 2; }));
    ufp_direct_delete(ha);
    ufp_direct_delete(hb);
}

// Replies of every kind, sound and damaged. A dictionary or description
// waiter is entered directly (this client never asks for them itself).
TEST_F(UfpDirect, RepliesSoundAndDamaged) {
    // OK and FAIL3 both mean that the waiter is called once, with UFP_OK or UFP_GENERAL_ERROR.
    // DROPPED means that it is not called.
    enum Want { OK, FAIL3, DROPPED };
    struct Case {
        const char* name;
        int type;  // of the waiter
        // Takes the identifier as an argument because it is known only after the request was sent
        // or the waiter was entered.
        std::function<std::string(uint32_t id)> reply;
        Want want;
        // In this table the connection ends with each FAIL3 reply and stays up for the others, an
        // unknown identifier included.
        bool conn_kept;
        std::vector<std::string> names;  // dictionary: the table handed over
    };
    auto dict = [](uint32_t id, int n, const std::vector<std::pair<std::string, std::string>>& entries,
                   const std::string& tail = "") {
        // After the 8-byte header come four 2-byte fields, the last two being the number of
        // categories and the number of entries. Each entry is a mask, a 2-byte name length and the
        // name. The mask must fit the category count: one byte for 8, two for 12.
        std::string b = header(2, 20, id) + be(5, 2) + be(0, 2) + be(static_cast<uint32_t>(n), 2) +
                        be(static_cast<uint32_t>(entries.size()), 2);
        for (const auto& [mask, name] : entries) b += mask + be(static_cast<uint32_t>(name.size()), 2) + name;
        return frame(b + tail);
    };
    const std::string big(1024, 'd');
    // A name goes to the index of its mask bit, counted from the low end: 0x20 is bit 5, and the
    // bytes 08 00 are bit 11. The table handed over ends after the highest bit used, so bits 0 and
    // 5 give six names and the terminator. Masks 03 and 01 clash on bit 0.
    const std::vector<Case> cases = {
        {"categories", 24, [](uint32_t id) { return cat_reply(id, 8, "\x81"); }, OK, true, {}},
        {"unknown identifier", 24, [](uint32_t id) { return cat_reply(id + 1000, 8, "\x81"); }, DROPPED, true, {}},
        {"wrong version", 24, [](uint32_t id) { return frame(header(3, 24, id) + be(0, 2) + be(0, 2)); }, FAIL3,
         false, {}},
        {"wrong reply type", 24, [](uint32_t id) { return frame(header(2, 22, id) + be(0, 2) + be(0, 2)); }, FAIL3,
         false, {}},
        {"length word under 4", 24, [](uint32_t) { return be(3, 4) + std::string(16, '\0'); }, FAIL3, false, {}},
        {"length word above the bound", 24, [](uint32_t) { return be(5000, 4); }, FAIL3, false, {}},
        {"body under 12 bytes", 24, [](uint32_t id) { return frame(header(2, 24, id).substr(0, 11)); }, FAIL3, false,
         {}},
        {"empty body", 24, [](uint32_t) { return be(4, 4); }, FAIL3, false, {}},
        {"mask past the bytes", 24, [](uint32_t id) { return cat_reply(id, 24, "\x01\x02"); }, FAIL3, false, {}},
        {"description", 22,
         [](uint32_t id) { return frame(header(2, 22, id) + be(0, 2) + be(5, 2) + "hello"); }, OK, true, {}},
        {"description over 1023", 22,
         [&](uint32_t id) { return frame(header(2, 22, id) + be(0, 2) + be(1024, 2) + big); }, FAIL3, false, {}},
        {"description past the body", 22,
         [](uint32_t id) { return frame(header(2, 22, id) + be(0, 2) + be(9, 2) + "abc"); }, FAIL3, false, {}},
        {"dictionary bits 0 and 5", 20,
         [&](uint32_t id) { return dict(id, 8, {{"\x01", "zero"}, {"\x20", "five"}}); }, OK, true,
         {"zero", "", "", "", "", "five", "<null>"}},
        {"dictionary of 12 categories", 20,
         [&](uint32_t id) { return dict(id, 12, {{std::string("\x08\x00", 2), "eleven"}}); }, OK, true,
         {"", "", "", "", "", "", "", "", "", "", "", "eleven", "<null>"}},
        {"two entries on one bit", 20,
         [&](uint32_t id) { return dict(id, 8, {{"\x03", "a"}, {"\x01", "b"}}); }, FAIL3, false, {}},
        {"entry without a set bit", 20, [&](uint32_t id) { return dict(id, 8, {{std::string(1, '\0'), "a"}}); },
         FAIL3, false, {}},
        {"entries past the end", 20,
         [&](uint32_t id) {
             // Starts from a sound frame and changes only the entry count. It lies 4 bytes of
             // length word plus 14 bytes of body into the frame, and the length word stays
             // correct.
             std::string f = dict(id, 8, {{"\x01", "a"}});
             // Claims three entries, carries one.
             f[4 + 14] = 0;
             f[4 + 15] = 3;
             return f;
         },
         FAIL3, false, {}},
        {"name past the end", 20,
         [&](uint32_t id) {
             // Built by hand because the dict helper writes the true length of each name. This
             // entry announces 40 bytes and carries 2.
             std::string b = header(2, 20, id) + be(5, 2) + be(0, 2) + be(8, 2) + be(1, 2) + "\x01" + be(40, 2) + "ab";
             return frame(b);
         },
         FAIL3, false, {}},
        {"dictionary under 16 bytes", 20, [](uint32_t id) { return frame(header(2, 20, id) + be(0, 2)); }, FAIL3,
         false, {}},
    };
    // With this bound the length word of 5000 is too large. That case sends no body, so the client
    // has to fail on the length word alone.
    ufp_direct_set_max_reply(4096);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FakeUfp srv;
        Seen s;
        ufp_handle* h = open(srv.port(), &s);
        ASSERT_NE(h, nullptr);
        ufp_server* rec = h->srv;
        uint32_t id = 0;
        // A category request is really sent, and its identifier is read from what the server
        // received. For the other two types a fresh identifier is drawn and the waiter is entered
        // in the record by hand.
        if (k.type == 24) {
            ASSERT_EQ(ask(h, &s), 0);
            ASSERT_TRUE(loop.run_until([&] { return srv.requests().size() == 1; }));
            id = srv.requests()[0].id;
        } else {
            id = ufp_next_id(rec);
            // Both callbacks are cast to one common pointer type. Such a pointer may only be
            // called after a cast back to its real type, so the type passed along must match the
            // callback.
            auto cb = k.type == 20 ? reinterpret_cast<void (*)()>(on_dict) : reinterpret_cast<void (*)()>(on_desc);
            ASSERT_EQ(ufp_add_to_hash(rec, id, h, k.type, cb, &s), 0);
        }
        srv.push(k.reply(id));
        // Counts answers of all three kinds, so one delivered to the wrong callback is noticed as
        // well.
        auto answered = [&] { return s.cat.size() + s.dict.size() + s.desc.size(); };
        if (k.want == DROPPED) {
            loop.run_for(50);
            EXPECT_EQ(answered(), 0u);
        } else {
            ASSERT_TRUE(loop.run_until([&] { return answered() == 1; }));
            // Exactly one of the three lists has an entry at this point, so the joined list holds
            // the one status to check.
            std::vector<int> all = s.cat;
            all.insert(all.end(), s.dict.begin(), s.dict.end());
            all.insert(all.end(), s.desc.begin(), s.desc.end());
            EXPECT_EQ(all[0], k.want == OK ? UFP_OK : UFP_GENERAL_ERROR);
        }
        if (!k.conn_kept) {
            // The waiter may be told before the connection is taken down, so the end is waited
            // for. For replies that keep it, the loop runs a little longer to catch a late close.
            EXPECT_TRUE(loop.run_until([&] { return rec->conn == nullptr; })) << "connection ended";
        } else {
            loop.run_for(10);
            EXPECT_NE(rec->conn, nullptr);
        }
        if (k.want == OK && k.type == 22) {
            EXPECT_EQ(s.texts[0], "hello");
        }
        if (k.want == OK && k.type == 20) {
            ASSERT_EQ(s.names.size(), 1u);
            EXPECT_EQ(s.names[0], k.names);
        }
        if (k.want == OK && k.type == 24) {
            EXPECT_EQ(s.masks[0], "\x81");
        }
        ufp_direct_delete(h);
        ufp_direct_reset();
    }
}

}  // namespace

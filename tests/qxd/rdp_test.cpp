// Two RDP endpoints and scripted peers over loopback UDP, on a test clock.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxsettext.h"
#include "tests/qxd/rdp_fixture.h"
#include "tests/qxd/rdp_served.h"

namespace {

struct Call {
    int code;
    double at;  // ms since the loop's start
    RdpAddr addr;
    std::string text;  // the set's text form, "" for none
};

// What a handler saw, and what it answers.
struct Recorder {
    RdpLoop* loop = nullptr;
    std::vector<Call> calls;
    int result = 4;
    RdpEndpoint* reply_from = nullptr;  // answers with a reply first when set
    int replies_sent = -99;

    static int handle(int code, const RdpAddr* addr, QxSet* set, const uint8_t*, int, void* ctx) {
        auto* r = static_cast<Recorder*>(ctx);
        const char* text = set ? qxset_sprint(nullptr, 0, set) : nullptr;
        r->calls.push_back({code, r->loop->elapsed(), *addr, text ? text : ""});
        if (r->reply_from != nullptr) {
            QxSet* answer = qxset_read_text("(answer\n\t:value (42)\n)");
            r->replies_sent = r->reply_from->reply(addr, answer, "pay", 3, nullptr, nullptr);
            qxset_free(answer);
        }
        return r->result;
    }
};

QxSet* request_set() { return qxset_read_text("(req\n\t:name (probe)\n)"); }

int send_request(RdpEndpoint& from, uint16_t port, Recorder* rec, uint32_t timeout = 0,
                 uint32_t command = RDP_CMD_ENCRYPT) {
    QxSet* s = request_set();
    int r = from.sendto(INADDR_LOOPBACK, port, command, s, "abc", 3, rec ? Recorder::handle : nullptr,
                        timeout, rec);
    qxset_free(s);
    return r;
}

}  // namespace

// Retransmissions and expiry of a request nobody answers.
TEST(RdpTiming, SendingsAndExpiry) {
    struct Case {
        const char* name;
        uint32_t timeout;
        std::vector<double> sendings;  // seconds after the first
        double expiry;                 // seconds: when the handler gets code 1
    };
    const Case cases[] = {
        {"six sendings then code 1", 0, {0, 3, 6, 9, 15, 24}, 24.5},
        {"own time-out of 5000 ms", 5000, {0, 3}, 5.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RdpLoop loop;
        RdpEndpoint& a = loop.add();
        UdpPeer silent;
        ASSERT_TRUE(silent.ok());
        Recorder rec;
        rec.loop = &loop;
        ASSERT_EQ(send_request(a, silent.port(), &rec, c.timeout), 0);
        std::vector<double> seen;
        for (int step = 0; step < 70 && rec.calls.empty(); ++step) {
            for (auto& p : silent.take_pdus()) {
                seen.push_back(loop.elapsed() / 1000);
                EXPECT_EQ(p.code, 0u);
            }
            loop.advance(RDP_TICK_MS);
        }
        for (auto& p : silent.take_pdus()) seen.push_back(loop.elapsed() / 1000), (void)p;
        EXPECT_EQ(seen, c.sendings);
        ASSERT_EQ(rec.calls.size(), 1u);
        EXPECT_EQ(rec.calls[0].code, RDP_EXPIRED);
        EXPECT_DOUBLE_EQ(rec.calls[0].at / 1000, c.expiry);
        EXPECT_EQ(a.open_messages(), 0u);
    }
}

TEST(RdpTiming, IncomingRequestsLiveThreeMinutes) {
    RdpLoop loop;
    RdpEndpoint& b = loop.add();
    UdpPeer client;
    Pdu req = Pdu::of(RDP_CMD_ENCRYPT, 0x1234, 0, 0);
    client.send_to(b.port(), req.bytes());
    loop.deliver();
    auto ack = client.take_pdus();
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].code, 3u);  // no handler serves the command
    EXPECT_EQ(b.open_messages(), 1u);
    loop.advance(180000);
    EXPECT_EQ(b.open_messages(), 1u);  // 180 s exactly: not yet past
    loop.advance(RDP_TICK_MS);
    EXPECT_EQ(b.open_messages(), 0u);
    // Gone: the same tag is a new request again, acknowledged anew.
    client.send_to(b.port(), req.bytes());
    loop.deliver();
    EXPECT_EQ(client.take_pdus().size(), 1u);
}

// One request from endpoint A to endpoint B, B's side scripted per case.
TEST(RdpExchange, AnswersAndHandlerResults) {
    struct Case {
        const char* name;
        bool b_replies;   // B answers the request with a reply
        int b_result;     // B's request handler result
        int a_result;     // A's handler result on the answer
        int a_code;       // the code A's handler gets
        size_t a_open;    // A's open messages after the exchange
    };
    const Case cases[] = {
        {"reply, acknowledged with 3", true, 0, 3, RDP_REPLY, 1},
        {"acknowledgement 3", false, 3, 4, 3, 0},
        {"acknowledgement 4", false, 4, 4, 4, 0},
        {"acknowledgement 5 keeps the request", false, 5, 4, 5, 1},
        {"handler keeps the request (6)", true, 0, 6, RDP_REPLY, 1},
        {"handler passes a packet (7)", true, 0, 7, RDP_REPLY, 0},
        {"handler keeps the reply open (0)", true, 0, 0, RDP_REPLY, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RdpLoop loop;
        RdpEndpoint& a = loop.add();
        RdpEndpoint& b = loop.add();
        UdpPeer sniff;  // B's acknowledgements are seen through A's handler and B's table
        Recorder at_b, at_a;
        at_b.loop = at_a.loop = &loop;
        at_b.result = c.b_result;
        if (c.b_replies) at_b.reply_from = &b;
        at_a.result = c.a_result;
        b.set_request_handler(Recorder::handle, &at_b);
        ASSERT_EQ(send_request(a, b.port(), &at_a), 0);
        loop.deliver();
        ASSERT_EQ(at_b.calls.size(), 1u);
        EXPECT_EQ(at_b.calls[0].text, "(req\n\t:name (probe)\n)\n");
        if (c.b_replies) {
            EXPECT_EQ(at_b.replies_sent, 0);
        }
        ASSERT_EQ(at_a.calls.size(), 1u);
        EXPECT_EQ(at_a.calls[0].code, c.a_code);
        if (c.a_code == RDP_REPLY) {
            EXPECT_NE(at_a.calls[0].text.find("42"), std::string::npos);
        }
        EXPECT_EQ(a.open_messages(), c.a_open);
        // Over the next 20 s only a kept request (6) is answered again: B's
        // reply, resent until acknowledged, is a new reply to it each time.
        loop.advance(20000);
        if (c.a_result == 6) {
            EXPECT_GT(at_a.calls.size(), 1u);
        } else {
            EXPECT_EQ(at_a.calls.size(), 1u);
        }
    }
}

TEST(RdpExchange, LaterReplyToAReplyClosesIt) {
    RdpLoop loop;
    RdpEndpoint& a = loop.add();
    RdpEndpoint& b = loop.add();
    Recorder at_b, at_a, epilogue;
    at_b.loop = at_a.loop = epilogue.loop = &loop;
    at_b.reply_from = &b;
    at_b.result = 0;
    at_a.result = 0;
    b.set_request_handler(Recorder::handle, &at_b);
    ASSERT_EQ(send_request(a, b.port(), &at_a), 0);
    loop.deliver();
    ASSERT_EQ(at_a.calls.size(), 1u);
    EXPECT_EQ(a.open_messages(), 1u);  // the reply, kept for the later answer
    QxSet* s = qxset_read_text("(epilogue)");
    // B's reply had no handler: A's answer is acknowledged with 4 by B.
    EXPECT_EQ(a.reply(&at_a.calls[0].addr, s, nullptr, 0, Recorder::handle, &epilogue), 0);
    // A second answer finds nothing: the answered reply is closed.
    EXPECT_EQ(a.reply(&at_a.calls[0].addr, s, nullptr, 0, nullptr, nullptr), -2);
    qxset_free(s);
    loop.deliver();
    ASSERT_EQ(epilogue.calls.size(), 1u);
    EXPECT_EQ(epilogue.calls[0].code, RDP_CLOSED);
    EXPECT_EQ(a.open_messages(), 0u);
}

// A scripted client against endpoint B: duplicates and stray answers.
TEST(RdpExchange, DuplicatesAndStrays) {
    struct Case {
        const char* name;
        bool b_replies;
        std::vector<Pdu> sent;            // by the scripted client after the request
        std::vector<uint32_t> answers;    // codes of what B sends back to them
        std::vector<bool> answer_is_ack;
    };
    const Pdu request = Pdu::of(RDP_CMD_ENCRYPT, 77, 0, 0);
    Pdu resent = request;
    Pdu resent5 = request;
    resent5.code = 5;
    const Pdu stray = Pdu::of(RDP_CMD_ENCRYPT | RDP_REPLY_BIT, 78, 0xdead, 0);
    const Case cases[] = {
        {"duplicate of a replied request: the reply again, code 5", true, {resent}, {5}, {false}},
        {"duplicate of a request in progress: acknowledgement 5", false, {resent}, {5}, {true}},
        {"a duplicate carrying 5 is not answered", false, {resent5}, {}, {}},
        {"a reply to an unknown tag is not answered", false, {stray}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RdpLoop loop;
        RdpEndpoint& b = loop.add();
        UdpPeer client;
        Recorder at_b;
        at_b.loop = &loop;
        at_b.result = 0;  // still being handled
        if (c.b_replies) at_b.reply_from = &b;
        b.set_request_handler(Recorder::handle, &at_b);
        client.send_to(b.port(), request.bytes());
        loop.deliver();
        auto first = client.take_pdus();
        ASSERT_EQ(first.size(), c.b_replies ? 1u : 0u);
        for (const Pdu& p : c.sent) client.send_to(b.port(), p.bytes());
        loop.deliver();
        auto got = client.take_pdus();
        ASSERT_EQ(got.size(), c.answers.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].code, c.answers[i]);
            EXPECT_EQ(got[i].tag == 0, c.answer_is_ack[i]);
            EXPECT_EQ(got[i].reply_to, 77u);
        }
        EXPECT_EQ(at_b.calls.size(), 1u);  // a duplicate never reaches the handler
    }
}

// Answers must come from the peer the request went to, except for the key
// request, whose answer may come from a gateway on the way.
TEST(RdpExchange, AnswersFromAnotherPeer) {
    struct Case {
        const char* name;
        uint32_t command;
        bool ack;
        bool taken;
    };
    const Case cases[] = {
        {"reply to a probe from elsewhere", RDP_CMD_PROBE, false, false},
        {"acknowledgement of a probe from elsewhere", RDP_CMD_PROBE, true, false},
        {"reply to a key request from elsewhere", RDP_CMD_QXZ_KEY, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RdpLoop loop;
        RdpEndpoint& a = loop.add();
        UdpPeer gateway, forger;
        Recorder at_a;
        at_a.loop = &loop;
        ASSERT_EQ(send_request(a, gateway.port(), &at_a, 0, c.command), 0);
        auto sent = gateway.take_pdus();
        ASSERT_EQ(sent.size(), 1u);
        Pdu answer = Pdu::of(c.command | RDP_REPLY_BIT, c.ack ? 0u : 99u, sent[0].tag, c.ack ? 4u : 0u);
        forger.send_to(a.port(), answer.bytes());
        loop.deliver();
        EXPECT_EQ(at_a.calls.size(), c.taken ? 1u : 0u);
        // The same answer from the gateway itself is taken.
        if (!c.taken) {
            gateway.send_to(a.port(), answer.bytes());
            loop.deliver();
            EXPECT_EQ(at_a.calls.size(), 1u);
        }
    }
}

TEST(RdpExchange, FullTable) {
    RdpLoop loop;
    RdpEndpoint& a = loop.add();
    uint16_t closed_port;
    {
        UdpPeer gone;
        closed_port = gone.port();
    }
    for (size_t i = 0; i < RDP_MAX_MSGS; ++i) ASSERT_EQ(send_request(a, closed_port, nullptr), 0) << i;
    EXPECT_EQ(send_request(a, closed_port, nullptr), -1);
    // A new arriving PDU finds no room: dropped, not acknowledged.
    UdpPeer client;
    client.send_to(a.port(), Pdu::of(150, 5, 0, 0).bytes());
    loop.deliver();
    EXPECT_TRUE(client.take_pdus().empty());
    EXPECT_EQ(a.open_messages(), RDP_MAX_MSGS);
}

// Tags are drawn ahead of need; a child of fork holding a copy of the
// endpoint must not send its parent's next tag.
TEST(RdpTags, ForkedChildDrawsItsOwn) {
    RdpLoop loop;
    RdpEndpoint& a = loop.add();
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(send_request(a, peer.port(), nullptr) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(send_request(a, peer.port(), nullptr), 0);
    std::vector<Pdu> got = peer.take_pdus();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].tag, got[1].tag);
}

namespace {

// A UDP echo service on loopback: every datagram goes back as it came.
class UdpEcho {
public:
    UdpEcho() {
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{peer_.fd(), POLLIN, 0};
                if (poll(&p, 1, 20) != 1) continue;
                uint8_t buf[9000];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = recvfrom(peer_.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n > 0) sendto(peer_.fd(), buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        });
    }
    ~UdpEcho() {
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return peer_.port(); }

private:
    UdpPeer peer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

uint16_t port_nobody_holds() {
    UdpPeer gone;
    return gone.port();
}

}  // namespace

// A port counts as another client's only when an RDP endpoint acknowledges
// there: not a silent socket, not a service that sends the request back,
// not a port nobody holds.
TEST(RdpProbe, OnlyAnEndpointAnswers) {
    ServedRdpEndpoint endpoint;
    ASSERT_NE(endpoint.port(), 0);
    UdpPeer silent;
    UdpEcho echo;
    const struct {
        const char* holder;
        uint16_t port;
        bool answers;
    } cases[] = {
        {"an RDP endpoint", endpoint.port(), true},
        {"a silent socket", silent.port(), false},
        {"an echo service", echo.port(), false},
        {"nobody", port_nobody_holds(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(rdp_endpoint_answers(c.port, 300), c.answers) << c.holder;
}

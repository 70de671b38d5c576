// Exact bytes on the wire of every datagram the SDK and its protocols write,
// seen by a raw socket at the other end of a TCP comm. Expected bytes are
// written out by hand: 12-byte header (total, 1, 1, type, session id), then
// the payload.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "kelda/cvp.h"
#include "kelda/ufp.h"
#include "tests/kelda/kelda_fixture.h"

using namespace keldatest;

namespace {

std::string to_hex(const std::string& b) {
    std::string out;
    char x[3];
    for (unsigned char ch : b) {
        std::snprintf(x, sizeof x, "%02x", ch);
        out += x;
    }
    return out;
}
std::string from_hex(const std::string& h) {
    std::string out;
    std::string digits;
    for (char ch : h)
        if (ch != ' ') digits += ch;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}
// A text's letters in hex, then its zero byte.
std::string tx(const std::string& t) { return to_hex(t) + "00"; }
std::string id_hex(int32_t id) {
    char x[9];
    std::snprintf(x, sizeof x, "%08x", static_cast<uint32_t>(id));
    return x;
}
// "ID" in an expected text stands for the session's id.
std::string with_id(std::string h, int32_t id) {
    for (size_t at; (at = h.find("ID")) != std::string::npos;) h.replace(at, 2, id_hex(id));
    std::string out;
    for (char ch : h)
        if (ch != ' ') out += ch;
    return out;
}

int connect_loopback(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        ::close(s);
        return -1;
    }
    return s;
}

kelda_session* g_cvp_server_session = nullptr;
int cvp_on_request(kelda_session* s, kelda_info*) {
    g_cvp_server_session = s;
    return 0;
}
void cvp_on_data(kelda_session*, const char*, int) {}

// What the URL filter's client handlers were given, as one line.
std::string g_ufp_seen;
void ufp_on_desc(kelda_session*, const char* text, int32_t id) {
    g_ufp_seen = "desc " + std::to_string(id) + " " + text;
}
void ufp_on_dict(kelda_session*, int32_t value, char** names, int32_t count, int32_t further, int32_t id) {
    g_ufp_seen = "dict " + std::to_string(id) + " value " + std::to_string(value) + " further " +
                 std::to_string(further) + ":";
    for (int32_t i = 0; i < count; ++i) {
        g_ufp_seen += std::string(" ") + names[i];
        free(names[i]);
    }
    free(names);
}
void ufp_on_cat(kelda_session*, int bits, const unsigned char* mask, int32_t id, ufp_cache_info* ci) {
    g_ufp_seen = "cat " + std::to_string(id) + " mask " +
                 to_hex(std::string(reinterpret_cast<const char*>(mask), static_cast<size_t>((bits + 7) / 8)));
    if (!ci) return;
    g_ufp_seen += " cache " + std::to_string(ci->number) + ":";
    for (ufp_cache_entry* e = ufp_get_first_cache_entry(ci); e; e = ufp_get_next_cache_entry(ci)) {
        const char* loc = nullptr;
        uint16_t attr = 0;
        ufp_get_entry_info(e, &loc, &attr);
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &e->addr, ip, sizeof ip);
        unsigned char m[16];
        int size = sizeof m, mbits = 0, type = -1;
        ufp_get_entry_mask(e, m, &size, &mbits, &type);
        g_ufp_seen += std::string(" ") + loc + " " + ip + " attr " +
                      to_hex(std::string(reinterpret_cast<const char*>(&attr), 2)) + " mask " +
                      to_hex(std::string(reinterpret_cast<const char*>(m), static_cast<size_t>(size))) + " type " +
                      std::to_string(type) + ";";
    }
    ufp_free_cache_info(ci);
}

class KeldaWire : public Pair {
protected:
    // Pumps the loop until n bytes came from the socket or 3 s pass.
    std::string read_n(int s, size_t n) {
        std::string got;
        loop.run_until(
            [&] {
                char buf[4096];
                ssize_t r = ::recv(s, buf, std::min(sizeof buf, n - got.size()), MSG_DONTWAIT);
                if (r > 0) got.append(buf, static_cast<size_t>(r));
                return got.size() >= n || r == 0;
            },
            3000);
        return got;
    }
    // A server entity of type t whose address is a raw listening socket (*l).
    kelda_entity* raw_peer(const kelda_entity_type* t, int* l) {
        uint16_t port = 0;
        *l = listen_loopback(&port);
        if (*l < 0) return nullptr;
        return kelda_init_entity(env, t, KELDA_ATTR_ADDRESS, htonl(INADDR_LOOPBACK), KELDA_ATTR_PORT,
                                 static_cast<int>(port), 0);
    }
    // Takes the client's connection, checks that it creates session id and
    // answers 5: the socket, or -1 when no connection came.
    int accept_created(int l, int32_t id) {
        int s = -1;
        if (!loop.run_until([&] { return (s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; })) return -1;
        EXPECT_EQ(to_hex(read_n(s, 12)), with_id("0000000c 0101 0001 ID", id));
        send_hex(s, with_id("0000000c 0101 0005 ID", id));
        return s;
    }
    void send_hex(int s, const std::string& h) {
        std::string b = from_hex(h);
        ASSERT_EQ(::send(s, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }
};

// What a server entity writes to a raw client: generic answers and the
// content checker's senders. The client makes session 9 first.
TEST_F(KeldaWire, ServerSideDatagrams) {
    kelda_entity* cvp = kelda_init_entity(env, &cvp_server_type, CVP_ATTR_REQUEST_HANDLER, cvp_on_request,
                                          KELDA_ATTR_ADDRESS, htonl(INADDR_LOOPBACK), KELDA_ATTR_PORT, 0, 0);
    ASSERT_NE(cvp, nullptr);
    ASSERT_EQ(kelda_server_start(cvp, true), 0);
    const std::string open_cvp = "00000018 0101 0203 00000009  00000000 00010000 00010000";  // 515, no info
    struct Case {
        const char* name;
        bool on_cvp;
        std::string send;                            // after the create
        std::function<void(kelda_session*)> act;     // on the server's session
        std::string want;
    } cases[] = {
        {"ping 11 is answered by 12 with the server's type", false,
         "0000002a 0101 000b 00000000  00000028 00000001 01 01 00000001 0000000c" + tx("version-1.0"), nullptr,
         "0000002a 0101 000c 00000000  00000029 00000001 01 01 00000001 0000000c" + tx("version-1.0")},
        {"version query 266 is answered by 267", false, "0000000c 0101 010a 00000009", nullptr,
         "00000036 0101 010b 00000009  00001004 00000000 000004bc 0000000e" + tx("Kelda SDK 4.1") + "00000008" +
             tx("IM9 4.1")},
        {"an RPC type nobody waits for is refused by 256 carrying it", false, "0000000c 0101 012c 00000009", nullptr,
         "00000010 0101 0100 00000009  0000012c"},
        {"a datagram for an unknown session is answered by 4", false, "0000000c 0101 2900 0000004d", nullptr,
         "0000000c 0101 0004 0000004d"},
        {"the server ends the session: 3, then 10 for the empty comm", false, "", kelda_end_session,
         "0000000c 0101 0003 00000009  0000000c 0101 000a 00000000"},
        {"770 destination pass of 5", true, open_cvp, [](kelda_session* s) { cvp_server_send_interval(s, 0, 5); },
         "00000014 0101 0302 00000009  00000000 00000005"},
        {"770 server flow skip, open-ended", true, open_cvp,
         [](kelda_session* s) { cvp_server_send_interval(s, CVP_FLAG_SERVER_FLOW | CVP_FLAG_SKIP, CVP_OPEN_ENDED); },
         "00000014 0101 0302 00000009  00000011 40000000"},
        {"769 reply without info", true, open_cvp,
         [](kelda_session* s) { cvp_server_send_reply(s, 200, "ok", nullptr); },
         "0000001b 0101 0301 00000009  000000c8 00000003" + tx("ok") + "00000000"},
        {"516 raw content bytes", true, open_cvp, [](kelda_session* s) { cvp_server_send_data(s, "hi\0!", 4); },
         "00000010 0101 0204 00000009  68690021"},
        {"518 end of data", true, open_cvp, [](kelda_session* s) { cvp_server_send_eof(s); },
         "0000000c 0101 0206 00000009"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_side = Side{};
        g_cvp_server_session = nullptr;
        int s = connect_loopback(kelda_entity_port(c.on_cvp ? cvp : server));
        ASSERT_GE(s, 0);
        send_hex(s, "0000000c 0101 0001 00000009");
        EXPECT_EQ(to_hex(read_n(s, 12)), with_id("0000000c 0101 0005 00000009", 9));
        if (!c.send.empty()) send_hex(s, c.send);
        kelda_session* ss = nullptr;
        if (c.act) {
            ASSERT_TRUE(loop.run_until([&] {
                ss = c.on_cvp ? g_cvp_server_session : server_side.last;
                return ss != nullptr;
            }));
            c.act(ss);
        }
        std::string want = with_id(c.want, 9);
        EXPECT_EQ(to_hex(read_n(s, want.size() / 2)), want);
        ::close(s);
        EXPECT_TRUE(loop.run_until([&] { return kelda_entity_comm_count(c.on_cvp ? cvp : server) == 0; }));
    }
}

// What a client entity writes to a raw server: session creation and end,
// the URL filter's requests, and the content client's datagrams.
TEST_F(KeldaWire, ClientSideDatagrams) {
    enum Kind { generic, ufp, cvp };
    struct Case {
        const char* name;
        Kind kind;
        std::string send;  // from the raw server after its 5
        std::function<void(kelda_session*)> act;
        std::string want;  // after the create
    } cases[] = {
        {"ending the session sends 3", generic, "", kelda_end_session, "0000000c 0101 0003 ID"},
        {"2305 DESC", ufp, "", [](kelda_session* s) { ufp_client_make_desc_rqst(s); },
         "00000010 0101 0901 ID  00000000"},
        {"2305 DICT", ufp, "", [](kelda_session* s) { ufp_client_make_dict_rqst(s); },
         "00000010 0101 0901 ID  00000001"},
        {"2305 CAT without request info", ufp, "",
         [](kelda_session* s) { ufp_client_make_cat_rqst(s, "a.b", 7, nullptr); },
         "00000020 0101 0901 ID  00000002 00000007 00000004" + tx("a.b") + "00000000"},
        {"515 opens the request with both buffer sizes", cvp, "", nullptr,
         "00000018 0101 0203 ID  00000000 00010000 00010000"},
        {"516 content to a server flow that passes everything", cvp,
         "00000014 0101 0302 ID  00000010 40000000",
         [](kelda_session* s) { cvp_push_data(s, "abc", 3); },
         "00000018 0101 0203 ID  00000000 00010000 00010000  0000000f 0101 0204 ID  616263"},
        {"518 once the client's data has ended", cvp, "00000014 0101 0302 ID  00000010 40000000",
         [](kelda_session* s) { cvp_push_data(s, nullptr, 0); },
         "00000018 0101 0203 ID  00000000 00010000 00010000  0000000c 0101 0206 ID"},
        {"519 reports server data consumed", cvp, "0000000f 0101 0204 ID  78797a", nullptr,
         "00000018 0101 0203 ID  00000000 00010000 00010000  00000010 0101 0207 ID  00000003"},
        {"517 drops the session", cvp, "", [](kelda_session* s) { cvp_client_send_eof(s); },
         "00000018 0101 0203 ID  00000000 00010000 00010000  0000000c 0101 0205 ID"},
    };
    kelda_entity* ufp_client = kelda_init_entity(env, &ufp_client_type, 0);
    kelda_entity* cvp_client = kelda_init_entity(env, &cvp_client_type, CVP_ATTR_DATA_HANDLER, cvp_on_data, 0);
    ASSERT_NE(ufp_client, nullptr);
    ASSERT_NE(cvp_client, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int l = -1;
        kelda_entity* peer = raw_peer(c.kind == generic ? &kServerType
                                      : c.kind == ufp   ? &ufp_server_type
                                                        : &cvp_server_type,
                                      &l);
        ASSERT_NE(peer, nullptr);
        kelda_session* cs = c.kind == generic ? kelda_session_new(client, peer, KELDA_COMM_TCP)
                            : c.kind == ufp   ? ufp_client_new_session(ufp_client, peer)
                                              : cvp_init_request(cvp_client, peer, nullptr);
        ASSERT_NE(cs, nullptr);
        int32_t id = kelda_session_id(cs);
        int s = accept_created(l, id);
        ASSERT_GE(s, 0);
        if (!c.send.empty()) send_hex(s, with_id(c.send, id));
        loop.run_for(5);
        if (c.act) c.act(cs);
        std::string want = with_id(c.want, id);
        EXPECT_EQ(to_hex(read_n(s, want.size() / 2)), want);
        ::close(s);
        ::close(l);
        kelda_entity* owner = c.kind == generic ? client : c.kind == ufp ? ufp_client : cvp_client;
        EXPECT_TRUE(loop.run_until([&] { return kelda_entity_comm_count(owner) == 0; }));
        kelda_destroy_entity(peer);
    }
}

// Replies 2306 of each kind, sent by a raw server as bytes, and what the
// client's handlers make of them.
TEST_F(KeldaWire, UfpRepliesAsTheClientReadsThem) {
    struct Case {
        const char* name;
        std::string reply;
        std::string seen;
    } cases[] = {
        {"DESC", "0000001e 0101 0902 ID  00000000 00000005 00000006" + tx("hello"), "desc 5 hello"},
        {"DICT with two names", "0000002d 0101 0902 ID  00000001 00000006 00000003 00000002 00000000  00000002" +
                                    tx("a") + "00000003" + tx("bc"),
         "dict 6 value 3 further 0: a bc"},
        {"CAT without cache entries", "00000022 0101 0902 ID  00000002 00000007 00000002 0a0b 00000009 00000000",
         "cat 7 mask 0a0b cache 9:"},
        {"CAT with an entry: address and attribute as they stand",
         "00000039 0101 0902 ID  00000002 00000007 00000002 0a0b 00000001 00000001  00000004" + tx("x.y") +
             "7f000001 0050 00000001 ff 00000000",
         "cat 7 mask 0a0b cache 1: x.y 127.0.0.1 attr 0050 mask ff type 0;"},
    };
    kelda_entity* ufp_client = kelda_init_entity(env, &ufp_client_type, UFP_ATTR_DESC_HANDLER, ufp_on_desc,
                                                 UFP_ATTR_DICT_HANDLER, ufp_on_dict, UFP_ATTR_CAT_HANDLER, ufp_on_cat, 0);
    ASSERT_NE(ufp_client, nullptr);
    int l = -1;
    kelda_entity* peer = raw_peer(&ufp_server_type, &l);
    ASSERT_NE(peer, nullptr);
    kelda_session* cs = ufp_client_new_session(ufp_client, peer);
    ASSERT_NE(cs, nullptr);
    int32_t id = kelda_session_id(cs);
    int s = accept_created(l, id);
    ASSERT_GE(s, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_ufp_seen.clear();
        std::string r = with_id(c.reply, id);
        ASSERT_EQ(from_hex(r).size(), std::stoul(r.substr(0, 8), nullptr, 16));  // the case's own total
        send_hex(s, r);
        EXPECT_TRUE(loop.run_until([&] { return !g_ufp_seen.empty(); }));
        EXPECT_EQ(g_ufp_seen, c.seen);
    }
    ::close(s);
    ::close(l);
    EXPECT_TRUE(loop.run_until([&] { return kelda_entity_comm_count(ufp_client) == 0; }));
}

}  // namespace

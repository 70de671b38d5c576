// The RADIUS client and scheme: the RFC 2865 example as a known answer, the
// reply reader against damaged replies, whole sessions against a private
// FreeRADIUS, and a scripted peer that answers with damaged replies first.
#include <functional>

#include "au_fixture.h"
#include "lib/qxobj/qxobjdb.h"
#include "qxauth/au/radius.h"
#include "radius_peer.h"

namespace autest {
namespace {

// Reads two digits at a time. Blanks are skipped only between pairs and none is required: in the
// request below "8d" and "93" meet where two literals join, and still give two bytes. The text
// must hold whole pairs, since p moves on by 2 each time.
std::vector<uint8_t> hex(const char* text) {
    std::vector<uint8_t> out;
    for (const char* p = text; *p;) {
        if (*p == ' ' || *p == '\n') {
            ++p;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// RFC 2865 section 7.1: user nemo, password "arctangent", secret
// "xyzzy5461".
const char* kExampleRequest =
    "01 00 00 38 0f 40 3f 94 73 97 80 57 bd 83 d5 cb 98 f4 22 7a 01 06 6e 65 6d 6f 02 12 0d be 70 8d"
    "93 d4 13 ce 31 96 e4 3f 78 2a 0a ee 04 06 c0 a8 01 10 05 06 00 00 00 03";
const char* kExampleReply =
    "02 00 00 26 86 fe 22 0e 76 24 ba 2a 10 05 f6 bf 9b 55 e0 b2 06 06 00 00 00 01 0f 06 00 00 00 00"
    "0e 06 c0 a8 01 03";

TEST(RadiusPacketTest, RfcExampleHidesThePasswordAndChecksTheReply) {
    const auto request = hex(kExampleRequest);
    const uint8_t* auth = request.data() + 4;
    std::vector<uint8_t> hidden;
    ASSERT_EQ(radius_hide_password("xyzzy5461", auth, "arctangent", &hidden), 0);
    // The hidden password starts at 28: 20 bytes of header, 6 of User-Name (type, length, "nemo")
    // and 2 for the type and length of the password attribute. Its length byte 0x12 is 18, which
    // leaves 16 bytes of value.
    EXPECT_EQ(hidden, std::vector<uint8_t>(request.begin() + 28, request.begin() + 44));
    const auto reply = hex(kExampleReply);
    radius_reply r;
    ASSERT_EQ(radius_read_reply(reply.data(), reply.size(), 0, auth, "xyzzy5461", &r), 0);
    EXPECT_EQ(r.code, RADIUS_ACCESS_ACCEPT);
    EXPECT_NE(radius_read_reply(reply.data(), reply.size(), 0, auth, "xyzzy5462", &r), 0);
}

TEST(RadiusPacketTest, PasswordLengths) {
    const uint8_t auth[16] = {1, 2, 3};
    // Passwords are hidden in blocks of 16: an empty one still fills a block, 16 fits one exactly
    // and 17 takes two. The 0 in the row for 129 is not compared, because the size is checked only
    // when rc is 0.
    struct {
        size_t length;
        int rc;
        size_t hidden;
    } cases[] = {{0, 0, 16}, {1, 0, 16}, {16, 0, 16}, {17, 0, 32}, {128, 0, 128}, {129, -1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> out;
        EXPECT_EQ(radius_hide_password("s", auth, std::string(c.length, 'p'), &out), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(out.size(), c.hidden);
        }
    }
    // A password that cannot be hidden must fail the whole request, rather than go out shortened.
    radius_server server;
    server.secret = "s";
    radius_request_fields f;
    f.user = "u";
    f.password = std::string(129, 'p');
    std::vector<uint8_t> packet;
    EXPECT_EQ(radius_build_request(server, 1, auth, f, &packet), -1);
    // The password is valid again, so that the user name is the only cause left. An attribute's
    // length byte counts its own 2 bytes of header and ends at 255, so a value holds at most 253
    // bytes; 254 would need 256.
    f.password = "p";
    f.user = std::string(254, 'u');
    EXPECT_EQ(radius_build_request(server, 1, auth, f, &packet), -1);
}

TEST(RadiusPacketTest, DamagedRepliesAreDropped) {
    const uint8_t auth[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    const std::string secret = "sec";
    // With true as the last argument the reply carries a Message-Authenticator as its first
    // attribute: type at 20, length at 21 and value from 22, the byte that a case below flips.
    const auto good = write_reply(RADIUS_ACCESS_CHALLENGE, 7, auth, secret,
                                  {{RADIUS_REPLY_MESSAGE, "one "}, {RADIUS_STATE, "st"}, {RADIUS_REPLY_MESSAGE, "two"}},
                                  true);
    radius_reply r;
    ASSERT_EQ(radius_read_reply(good.data(), good.size(), 7, auth, secret, &r), 0);
    EXPECT_EQ(r.code, RADIUS_ACCESS_CHALLENGE);
    // Both Reply-Message attributes are joined in order although State stands between them. The
    // blank belongs to "one " and is not added by the reader.
    EXPECT_EQ(r.message, "one two");
    EXPECT_EQ(r.state, "st");
    // Bytes past the length field are padding, not part of the reply.
    auto padded = good;
    padded.push_back(0xee);
    EXPECT_EQ(radius_read_reply(padded.data(), padded.size(), 7, auth, secret, &r), 0);

    // Re-signs after the change, so that only the damage itself can cause
    // the drop.
    auto resign = [&](std::vector<uint8_t> p) {
        // The response authenticator is the MD5 of the packet, with the request's authenticator in
        // bytes 4 to 19, followed by the secret. The work is done on the copy, and only the
        // 16-byte result goes into p.
        std::vector<uint8_t> s = p;
        std::memcpy(s.data() + 4, auth, 16);
        // The hash covers what the length field claims, but no more than there is, as one case
        // claims a byte too many. The cut must follow the memcpy: with a length of 0 there would
        // be no room left for the authenticator.
        s.resize(std::min<size_t>(s.size(), size_t(s[2]) << 8 | s[3]));
        s.insert(s.end(), secret.begin(), secret.end());
        uint8_t ra[16];
        md5(ra, s);
        std::memcpy(p.data() + 4, ra, 16);
        return p;
    };
    // This reply is 24 bytes: the header, then type 18, length 4 and "hi". The attribute's length
    // is therefore at p[21], and a 5 there makes the attribute end at 25, one past the packet.
    const auto plain = write_reply(RADIUS_ACCESS_ACCEPT, 7, auth, secret, {{RADIUS_REPLY_MESSAGE, "hi"}}, false);
    struct {
        const char* label;
        // Cases that append bytes also raise the length field, or the addition would pass as
        // padding. The 15-byte Message-Authenticator adds type 80, length 17 and 15 zeros, so 24
        // becomes 41 and p[2] stays 0. In the oversized case 0x10 and 1 give 4097, and the
        // datagram really has that many bytes.
        std::vector<uint8_t> packet;
        // The identifier the caller waits for. The first case leaves the reply for 7 intact and
        // asks for 8.
        uint8_t id;
    } cases[] = {
        {"other identifier", good, 8},
        {"authenticator flipped", [&] { auto p = good; p[10] ^= 1; return p; }(), 7},
        {"attribute flipped", [&] { auto p = good; p.back() ^= 1; return p; }(), 7},
        {"Message-Authenticator flipped", resign([&] { auto p = good; p[22] ^= 1; return p; }()), 7},
        {"Message-Authenticator of 15 bytes",
         resign([&] { auto p = plain; p.insert(p.end(), {80, 17}); p.insert(p.end(), 15, 0);
                      p[3] = static_cast<uint8_t>(p.size()); return p; }()), 7},
        {"length field zero", resign([&] { auto p = plain; p[2] = p[3] = 0; return p; }()), 7},
        {"length field 19", resign([&] { auto p = plain; p[3] = 19; return p; }()), 7},
        {"length past the datagram", resign([&] { auto p = plain; p[3] = static_cast<uint8_t>(p.size() + 1); return p; }()), 7},
        {"length over 4096", resign([&] { auto p = plain; p.resize(4097); p[2] = 0x10; p[3] = 1; return p; }()), 7},
        {"attribute length 0", resign([&] { auto p = plain; p[21] = 0; return p; }()), 7},
        {"attribute length 1", resign([&] { auto p = plain; p[21] = 1; return p; }()), 7},
        {"attribute past the packet", resign([&] { auto p = plain; p[21] = 5; return p; }()), 7},
        {"attribute header cut", resign([&] { auto p = plain; p.push_back(18); p[3] = static_cast<uint8_t>(p.size()); return p; }()), 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Null again for each case, so that a reason given for an earlier packet cannot satisfy
        // the check.
        const char* why = nullptr;
        EXPECT_EQ(radius_read_reply(c.packet.data(), c.packet.size(), c.id, auth, secret, &r, &why), -1);
        EXPECT_NE(why, nullptr);
    }
    // Every datagram cut short of the length field is dropped.
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_EQ(radius_read_reply(good.data(), n, 7, auth, secret, &r), -1) << n;
}

// Sessions of RADIUS users against servers in the objects database.
class RadiusTest : public AuTest {
protected:
    // All users but nobody refer to the server rad, which is missing until a test calls
    // set_servers(). The user nobody has the method and no server, so no request can be built for
    // it.
    void SetUp() override {
        AuTest::SetUp();
        add_user("(alice :auth_method (RADIUS) :radius_server (rad))");
        add_user("(long :auth_method (RADIUS) :radius_server (rad))");
        add_user("(chal :auth_method (RADIUS) :radius_server (rad))");
        add_user("(silent :auth_method (RADIUS) :radius_server (rad))");
        add_user("(nobody :auth_method (RADIUS))");
    }
    void TearDown() override {
        // The class is taken out of the database before the set is freed, so that no lookup can
        // reach freed memory. set_servers() keeps the same order when it replaces the set.
        qxobj_db_set_class("servers", nullptr);
        if (servers_) qxset_free(servers_);
        for (int s : sockets_) close(s);
        AuTest::TearDown();
    }
    // "rad" is the first server given; the others are its backups in order.
    void set_servers(const std::vector<std::pair<int, std::string>>& port_secret) {
        qxobj_db_set_class("servers", nullptr);
        if (servers_) qxset_free(servers_);
        std::string text = "(servers";
        std::string backups;
        for (size_t i = 0; i < port_secret.size(); ++i) {
            const std::string name = i == 0 ? "rad" : "rad" + std::to_string(i);
            // The secret is quoted because it may contain a blank, as "second secret" does in the
            // test of the retries.
            text += " : (" + name + " :type (radius) :host (127.0.0.1) :port (" +
                    std::to_string(port_secret[i].first) + ") :secret (\"" + port_secret[i].second +
                    "\") :timeout (150) :retries (1)";
            // The entry for rad is written first, but the names of its backups are known only
            // after the loop, so a mark holds their place. With two servers it becomes
            // ":backup_servers ( : (rad1))"; with one server neither the mark nor the member
            // appears.
            if (i == 0 && port_secret.size() > 1) text += " BACKUPS";
            text += ")";
            if (i > 0) backups += " : (" + name + ")";
        }
        text += ")";
        const auto at = text.find("BACKUPS");
        if (at != std::string::npos) text.replace(at, 7, ":backup_servers (" + backups + ")");
        servers_ = qxset_read_text(text.c_str());
        ASSERT_NE(servers_, nullptr) << text;
        qxobj_db_set_class("servers", servers_);
    }
    // The socket is bound but nothing reads it, so requests get no reply and the client has to
    // wait for its timeout. It stays open until TearDown(), which keeps the port taken.
    int silent_port() {
        int port;
        sockets_.push_back(bound_udp(&port));
        return port;
    }
    QxSet* servers_ = nullptr;
    std::vector<int> sockets_;
};

class FreeRadiusTest : public RadiusTest {
protected:
    void SetUp() override {
        RadiusTest::SetUp();
        const std::string why = radius_.start(dir_ + "/raddb");
        // start() returns a reason, empty on success. The tests are skipped only where there is no
        // executable freeradius; a server that is installed and does not start is a failure, so a
        // broken setup cannot hide as a skip.
        if (!why.empty()) {
            if (access("/usr/sbin/freeradius", X_OK) != 0) GTEST_SKIP() << why;
            FAIL() << why;
        }
    }
    void TearDown() override {
        // GoogleTest calls TearDown() even after SetUp() has failed or skipped, so stop() is also
        // reached when start() gave a reason. The server goes first because its files lie under
        // dir_, which comes from the base fixture.
        radius_.stop();
        RadiusTest::TearDown();
    }
    FreeRadius radius_;
};

TEST_F(FreeRadiusTest, SessionsAgainstFreeRadius) {
    const int refused = free_udp_port();
    // Each row begins with 0x710052, the password prompt, even where no request can be built: the
    // 129-byte password and the user without a server fail only after the prompt is answered.
    struct {
        const char* label;
        const char* user;
        std::string password;
        std::vector<std::string> answers;  // to the prompts after the password
        std::vector<std::pair<int, std::string>> servers;  // port 0: FreeRADIUS's first, -1 its second, -2 silent
        std::vector<uint32_t> codes;
        const char* reason;
    } cases[] = {
        {"accept", "alice", "alicepw", {}, {{0, kRadiusSecret}}, {0x710052, 0x730150}, "Authenticated by RADIUS"},
        {"reject", "alice", "wrong", {}, {{0, kRadiusSecret}}, {0x710052, 0x750250}, "Access denied by RADIUS authentication"},
        {"128-byte password", "long", FreeRadius::long_password(), {}, {{-1, kRadiusSecret}}, {0x710052, 0x730150},
         "Authenticated by RADIUS"},
        {"129-byte password", "long", FreeRadius::long_password() + "L", {}, {{0, kRadiusSecret}}, {0x710052, 0x760250},
         "Failed to generate RADIUS auth request"},
        {"challenge answered", "chal", "x", {"4242"}, {{0, kRadiusSecret}}, {0x710052, 0x720053, 0x730150},
         "Authenticated by RADIUS"},
        {"challenge answered wrongly", "chal", "x", {"1111"}, {{0, kRadiusSecret}}, {0x710052, 0x720053, 0x750250},
         "Access denied by RADIUS authentication"},
        {"challenge not answered", "chal", "x", {""}, {{0, kRadiusSecret}}, {0x710052, 0x720053, 0x780250},
         "Invalid password in RADIUS authentication"},
        {"silent server, then the next", "alice", "alicepw", {}, {{-2, kRadiusSecret}, {-1, kRadiusSecret}},
         {0x710052, 0x730150}, "Authenticated by RADIUS"},
        {"refusing server, then the next", "alice", "alicepw", {}, {{refused, kRadiusSecret}, {0, kRadiusSecret}},
         {0x710052, 0x730150}, "Authenticated by RADIUS"},
        {"never answered on any server", "silent", "x", {}, {{0, kRadiusSecret}, {-1, kRadiusSecret}},
         {0x710052, 0x770250}, "RADIUS servers not responding"},
        // FreeRADIUS drops requests whose Message-Authenticator is wrong.
        {"wrong secret", "alice", "alicepw", {}, {{0, "other"}}, {0x710052, 0x770250}, "RADIUS servers not responding"},
        {"no server object", "nobody", "x", {}, {{0, kRadiusSecret}}, {0x710052, 0x760250},
         "Failed to generate RADIUS auth request"},
    };
    // Not const, because the real ports are written over 0, -1 and -2. The refused port is already
    // a real number and is left alone.
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (auto& s : c.servers) {
            if (s.first == 0) s.first = radius_.port1;
            else if (s.first == -1) s.first = radius_.port2;
            else if (s.first == -2) s.first = silent_port();
        }
        set_servers(c.servers);
        fe_.reset();
        // The password answers the first prompt and the row's answers follow in order. The "" of
        // the unanswered challenge is thus an empty reply to the second prompt, not a missing one.
        fe_.answers = {c.password};
        for (const auto& a : c.answers) fe_.answers.push_back(a);
        run(make(c.user));
        EXPECT_EQ(fe_.out.completions, 1);
        EXPECT_EQ(fe_.codes(), c.codes);
        EXPECT_EQ(fe_.out.reason, c.reason);
        for (const auto& seen : fe_.seen) {
            if (seen.prompt) {
                EXPECT_EQ(seen.echo, 0);
            }
        }
        if (fe_.codes().size() > 1 && fe_.codes()[1] == 0x720053) {
            EXPECT_EQ(fe_.seen[1].text, "Enter the code");
        }
    }
}

TEST_F(FreeRadiusTest, RemoteAuthenticationGroupMemberIsAcceptedByFreeRadius) {
    // A SecurID user of the group is served by RADIUS at the group's server.
    add_user("(remote :auth_method (SecurID) :groups ( : (ragroup)))");
    set_servers({{radius_.port1, kRadiusSecret}});
    // The group and its server are read from props, so the rules are reloaded once it is in place.
    // They are reloaded again after it is removed, so that the setting does not outlast the test.
    QxSet* props = qxset_read_text("(props :remote_auth_group (ragroup) :remote_auth_server (rad))");
    qxobj_db_set_class("props", props);
    au_reload_rules();
    struct {
        const char* password;
        uint32_t last;
    } cases[] = {{"remotepw", 0x730150}, {"wrong", 0x750250}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        fe_.reset();
        fe_.answers = {c.password};
        run(make("remote"));
        EXPECT_EQ(fe_.codes(), (std::vector<uint32_t>{0x710052, c.last}));
        // The session hands back a user object that names radius and rad, although the stored user
        // says SecurID and has no server of its own.
        ASSERT_NE(fe_.out.user, nullptr);
        EXPECT_STREQ(qxobj_get_str(fe_.out.user, "auth_method"), "radius");
        EXPECT_STREQ(qxobj_get_str(fe_.out.user->find_member(QxAtom("radius_server")), "refname"), "#_rad");
    }
    qxobj_db_set_class("props", nullptr);
    qxset_free(props);
    au_reload_rules();
}

TEST_F(FreeRadiusTest, DebugLogCarriesNoPasswordSecretOrChallengeAnswer) {
    set_servers({{radius_.port1, kRadiusSecret}});
    DebugCapture capture(dir_ + "/debug.log");
    fe_.answers = {"alicepw"};
    run(make("alice"));
    EXPECT_EQ(fe_.codes().back(), 0x730150u);
    fe_.reset();
    fe_.answers = {"x", "4242"};
    run(make("chal"));
    EXPECT_EQ(fe_.codes().back(), 0x730150u);
    // One session used a plain password and the other a challenge, so both kinds of input had a
    // chance to be logged. An empty log would pass every check for absence, hence the search for
    // "radius" first. The password "x" is not looked for, as a single letter occurs in ordinary
    // text.
    const std::string text = capture.finish();
    EXPECT_NE(text.find("radius"), std::string::npos) << "no debug line at all";
    for (const char* secret : {"alicepw", "4242", kRadiusSecret}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// A scripted server: answers each request with the damaged replies of the
// case, then with a good Access-Reject; and records the requests.
struct ScriptedPeer {
    int sock = -1;
    int port = 0;
    std::vector<std::vector<uint8_t>> requests;
    // From a request, the damaged replies to send before the good one.
    std::function<std::vector<std::vector<uint8_t>>(const std::vector<uint8_t>&)> damage;
    bool answer = true;

    // The event loop calls this with the peer as opaque. The peer is a local variable of the test,
    // so the test must clear the read handler before the peer goes out of scope.
    static void on_read(int, void* opaque) {
        auto* p = static_cast<ScriptedPeer*>(opaque);
        uint8_t buf[5000];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(p->sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // This also catches a failed receive, which gives -1. From 20 bytes on, the identifier and
        // authenticator that the replies are built from are present.
        if (n < 20) return;
        const std::vector<uint8_t> request(buf, buf + n);
        // Recorded before the check of answer, so that a silent peer still counts what was sent to
        // it.
        p->requests.push_back(request);
        if (!p->answer) return;
        auto replies = p->damage ? p->damage(request) : std::vector<std::vector<uint8_t>>{};
        replies.push_back(write_reply(RADIUS_ACCESS_REJECT, request[1], request.data() + 4, kRadiusSecret, {}, true));
        for (const auto& r : replies)
            sendto(p->sock, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
};

TEST_F(RadiusTest, DamagedRepliesFromAPeerAreDroppedUntilAGoodOne) {
    using Replies = std::vector<std::vector<uint8_t>>;
    // The damaged replies are built as accepts, while the good one is a reject. A client that
    // believed a damaged one would end with 0x730150 instead of the expected 0x750250, so the
    // codes show which reply was taken.
    auto accept = [](const std::vector<uint8_t>& q) {
        return write_reply(RADIUS_ACCESS_ACCEPT, q[1], q.data() + 4, kRadiusSecret, {}, true);
    };
    struct {
        const char* label;
        std::function<Replies(const std::vector<uint8_t>&)> damage;
    } cases[] = {
        {"none", nullptr},
        {"other identifier", [&](const auto& q) { auto r = q; r[1] ^= 1; return Replies{write_reply(2, r[1], q.data() + 4, kRadiusSecret, {}, true)}; }},
        {"wrong authenticator", [&](const auto& q) { auto r = accept(q); r[5] ^= 1; return Replies{r}; }},
        {"signed with another secret", [&](const auto& q) { return Replies{write_reply(2, q[1], q.data() + 4, "other", {}, false)}; }},
        {"short", [&](const auto& q) { auto r = accept(q); r.resize(19); return Replies{r}; }},
        {"empty", [&](const auto&) { return Replies{{}}; }},
        {"every prefix", [&](const auto& q) {
             Replies out;
             const auto r = accept(q);
             // An accept with nothing but a Message-Authenticator is 20 + 18 = 38 bytes, so 37 cut
             // datagrams arrive before the good reply. The empty datagram has its own row, so n
             // starts at 1.
             for (size_t n = 1; n < r.size(); ++n) out.emplace_back(r.begin(), r.begin() + n);
             return out;
         }},
        {"length over the largest packet", [&](const auto& q) {
             auto r = accept(q);
             r.resize(4200, 0);
             // 4200 is 16 * 256 + 104, so the two bytes are 16 and 104. The field agrees with the
             // size of the datagram, and both are over the 4096 bytes that RADIUS allows.
             r[2] = 4200 >> 8;
             r[3] = 4200 & 0xff;
             return Replies{r};
         }},
    };
    ScriptedPeer peer;
    peer.sock = bound_udp(&peer.port);
    sockets_.push_back(peer.sock);
    ASSERT_TRUE(T_event_set_read(peer.sock, ScriptedPeer::on_read, &peer));
    set_servers({{peer.port, kRadiusSecret}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // on_read() looks at damage when a request arrives, so one registered socket serves all
        // the cases.
        peer.damage = c.damage;
        fe_.reset();
        fe_.answers = {"pw"};
        run(make("alice"));
        EXPECT_EQ(fe_.codes(), (std::vector<uint32_t>{0x710052, 0x750250}));
    }
    T_event_clear_read(peer.sock);
}

TEST_F(RadiusTest, RetriesResendTheSameRequestThenTheNextServerGetsANewOne) {
    ScriptedPeer first, second;
    first.answer = second.answer = false;
    for (auto* p : {&first, &second}) {
        p->sock = bound_udp(&p->port);
        sockets_.push_back(p->sock);
        ASSERT_TRUE(T_event_set_read(p->sock, ScriptedPeer::on_read, p));
    }
    set_servers({{first.port, kRadiusSecret}, {second.port, "second secret"}});
    fe_.answers = {"pw"};
    run(make("alice"));
    EXPECT_EQ(fe_.codes(), (std::vector<uint32_t>{0x710052, 0x770250}));
    // retries 1: two sends to each server, the same bytes to each.
    ASSERT_EQ(first.requests.size(), 2u);
    ASSERT_EQ(second.requests.size(), 2u);
    // Equal as a whole, identifier and authenticator included, so a late reply to the first send
    // still fits the second.
    EXPECT_EQ(first.requests[0], first.requests[1]);
    EXPECT_EQ(second.requests[0], second.requests[1]);
    // Bytes 4 to 19 are the request authenticator. The password is hidden with the secret and this
    // value, and the second server has another secret, so its request has to be built anew.
    EXPECT_NE(std::vector<uint8_t>(first.requests[0].begin() + 4, first.requests[0].begin() + 20),
              std::vector<uint8_t>(second.requests[0].begin() + 4, second.requests[0].begin() + 20));
    // The request as sent: Message-Authenticator first, then the attributes
    // the server needs, the client's address as text.
    const auto& q = first.requests[0];
    EXPECT_EQ(q[0], RADIUS_ACCESS_REQUEST);
    EXPECT_EQ(q[20], RADIUS_MESSAGE_AUTHENTICATOR);
    const std::string text(q.begin(), q.end());
    EXPECT_NE(text.find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(text.find("pw"), std::string::npos);
    for (int s : {first.sock, second.sock}) T_event_clear_read(s);
}

TEST_F(RadiusTest, FreeingTheSessionMidRequestStopsTheExchange) {
    ScriptedPeer peer;
    peer.answer = false;
    peer.sock = bound_udp(&peer.port);
    sockets_.push_back(peer.sock);
    ASSERT_TRUE(T_event_set_read(peer.sock, ScriptedPeer::on_read, &peer));
    set_servers({{peer.port, kRadiusSecret}});
    // The password is given to make(), so no prompt has to be answered before the request. The 60
    // is well below the server's timeout of 150, so the session is freed while its first send
    // still waits.
    run_freed_after(make("alice", "pw"), 60);
    // Once the session is freed no completion may reach the front end, and a single recorded
    // request shows that no resend followed.
    EXPECT_EQ(fe_.out.completions, 0);
    EXPECT_EQ(peer.requests.size(), 1u);
    T_event_clear_read(peer.sock);
}

}  // namespace
}  // namespace autest

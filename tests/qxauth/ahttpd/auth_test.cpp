// User authentication: Basic credentials with the combined next-hop form,
// the table of recent authentications on a test clock, and requests
// through the running server with the engine's internal password.
#include <arpa/inet.h>
#include <crypt.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxskey/qxskey.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxevent.h"
#include "platform/driver/qxdriver.h"
#include "platform/registry/registry.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/ahttpd_auth.h"
#include "qxauth/ahttpd/ahttpd_dest.h"
#include "qxauth/ahttpd/ahttpd_entry.h"
#include "qxauth/ahttpd/web_match.h"
#include "qxauth/au/au.h"
#include "qxauth/au/qxldap.h"
#include "qxauth/qxadb.h"
#include "qxauth/qxdb.h"
#include "qxauth/qxfc.h"
#include "tests/qxauth/ahttpd/auth_form_parse.h"
#include "tests/qxauth/ahttpd/ahttpd_fixture.h"
#include "tests/qxauth/ahttpd/user_auth_fixture.h"
#include "tests/ldap/ldap_fixture.h"

namespace {

TEST(AuthCredentials, Base64Vectors) {
    // RFC 4648 section 10, and RFC 7617's example pair.
    const std::pair<const char*, const char*> vs[] = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
        {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
    };
    for (const auto& [plain, coded] : vs) {
        EXPECT_EQ(http_base64(plain), coded) << plain;
        http_credentials c;
        ASSERT_EQ(http_parse_credentials(std::string("Basic ") + coded, &c), 1) << coded;
        const std::string text = plain;
        const size_t colon = text.find(':');
        EXPECT_EQ(c.user, text.substr(0, colon)) << coded;
        EXPECT_EQ(c.password, colon == std::string::npos ? "" : text.substr(colon + 1)) << coded;
        EXPECT_EQ(c.has_password, colon != std::string::npos) << coded;
    }
}

TEST(AuthCredentials, Forms) {
    struct C {
        std::string value;  // the header value
        int ok;
        const char* user;
        const char* password;
        int has_nh_user;
        const char* nh_user;
        int has_nh_password;
        const char* nh_password;
    };
    const std::string big_user(10 * 1024, 'u');
    const C cs[] = {
        {"Basic " + http_base64("alice:pw"), 1, "alice", "pw", 0, "", 0, ""},
        // Doubled at signs stand for one inside a name or password.
        {"Basic " + http_base64("a@@b.example:p@@w"), 1, "a@b.example", "p@w", 0, "", 0, ""},
        {"Basic " + http_base64("nh@alice:nhpw@pw"), 1, "alice", "pw", 1, "nh", 1, "nhpw"},
        {"Basic " + http_base64("n@@h@al@@ice:nh@@pw@p@@w"), 1, "al@ice", "p@w", 1, "n@h", 1, "nh@pw"},
        {"Basic " + http_base64("nh@alice:pw"), 1, "alice", "pw", 1, "nh", 0, ""},
        {"Basic " + http_base64("alice:nhpw@pw"), 1, "alice", "pw", 0, "", 1, "nhpw"},
        {"Basic " + http_base64("alice"), 1, "alice", "", 0, "", 0, ""},
        {"Basic " + http_base64(":"), 1, "", "", 0, "", 0, ""},
        // The token ends at the first blank; leading blanks are skipped.
        {"Basic   " + http_base64("alice:pw") + " trailing words", 1, "alice", "pw", 0, "", 0, ""},
        {"Basic " + http_base64(big_user + ":pw"), 1, big_user.c_str(), "pw", 0, "", 0, ""},
        // Not Basic, or not whole Base64 groups: no credentials.
        {"Digest username=\"alice\"", 0, "", "", 0, "", 0, ""},
        {"basic " + http_base64("alice:pw"), 0, "", "", 0, "", 0, ""},
        {"", 0, "", "", 0, "", 0, ""},
        {"Basic YWxpY2U6cHc", 0, "", "", 0, "", 0, ""},
        {"Basic YWxp!2U6cHc=", 0, "", "", 0, "", 0, ""},
        {"Basic =YWxpY2U6cHc", 0, "", "", 0, "", 0, ""},
        {"Basic " + std::string(10 * 1024 + 1, 'A'), 0, "", "", 0, "", 0, ""},
    };
    for (const C& c : cs) {
        http_credentials got;
        got.user = "stale";
        const std::string shown = c.value.substr(0, 60);
        EXPECT_EQ(http_parse_credentials(c.value, &got), c.ok) << shown;
        EXPECT_EQ(got.user, c.user) << shown;
        EXPECT_EQ(got.password, c.password) << shown;
        EXPECT_EQ(got.has_nh_user, c.has_nh_user) << shown;
        EXPECT_EQ(got.nh_user, c.nh_user) << shown;
        EXPECT_EQ(got.has_nh_password, c.has_nh_password) << shown;
        EXPECT_EQ(got.nh_password, c.nh_password) << shown;
    }
}

TEST(AuthCredentials, TheNextHopGetsOnlyItsOwnPair) {
    struct N {
        const char* decoded;
        const char* carried;
    };
    const N ns[] = {
        {"nh@alice:nhpw@pw", "nh:nhpw"},
        {"alice:nhpw@pw", "alice:nhpw"},
        {"n@@h@alice:nh@@pw@pw", "n@h:nh@pw"},
    };
    for (const N& n : ns) {
        http_credentials c;
        ASSERT_EQ(http_parse_credentials("Basic " + http_base64(n.decoded), &c), 1);
        EXPECT_EQ(http_next_hop_credentials(c), "Basic " + http_base64(n.carried)) << n.decoded;
    }
}

TEST(AuthCredentials, HeaderFollowsTheProxyMode) {
    struct H {
        int req_kind;
        uint32_t client_word;
        const char* header;
    };
    const H hs[] = {
        {1, HTTP_CLIENT_PROXY_CHALLENGE | 6, "Proxy-authorization"},
        {1, 3, "authorization"},
        {0, HTTP_CLIENT_PROXY_CHALLENGE | 6, "authorization"},
    };
    for (const H& h : hs) {
        http_sn sn;
        sn.req_kind = h.req_kind;
        sn.client_word = h.client_word;
        sn.hdrs = {"GET http://x/ HTTP/1.1\r\n", "Proxy-Authorization: Basic " + http_base64("p:1") + "\r\n",
                   "Authorization: Basic " + http_base64("w:2") + "\r\n", "\r\n"};
        EXPECT_STREQ(http_credentials_header(&sn), h.header);
        http_credentials c;
        ASSERT_EQ(http_session_credentials(&sn, &c), 1);
        EXPECT_EQ(c.user, std::string(h.header)[0] == 'P' ? "p" : "w");
    }
}

// ---- Authentication table ---------------------------------------------------------

class AuthTable : public ::testing::Test {
protected:
    void SetUp() override {
        saved_size_ = http_conf.auth_table_size;
        http_auth_tbl().clear();
    }
    void TearDown() override {
        http_auth_tbl().clear();
        http_conf.auth_table_size = saved_size_;
    }
    static http_credentials creds(const char* user, const char* password) {
        http_credentials c;
        c.user = user;
        c.password = password;
        c.has_password = 1;
        return c;
    }
    static constexpr uint32_t kClient = 0x0100007f;
    static constexpr uint32_t kOther = 0x0200007f;
    static constexpr double kT0 = 1000000.0;  // loop milliseconds
    int saved_size_ = 0;
};

TEST_F(AuthTable, AGrantHoldsForTheValidityAndOnlyForItsClientAndPassword) {
    http_auth_table& t = http_auth_tbl();
    t.record(kClient, creds("alice", "pw"), HTTP_AUTH_GRANTED, kT0);
    struct Q {
        uint32_t client;
        const char* user;
        const char* password;
        double after_s;
        int found;
    };
    const Q qs[] = {
        {kClient, "alice", "pw", 0, HTTP_AUTH_FOUND_VALID},
        {kClient, "alice", "pw", 299.9, HTTP_AUTH_FOUND_VALID},
        {kClient, "alice", "pw", 300, HTTP_AUTH_FOUND_VALID},
        {kClient, "alice", "pw", 300.1, HTTP_AUTH_FOUND_EXPIRED},
        {kClient, "alice", "wrong", 1, HTTP_AUTH_FOUND_NONE},
        {kClient, "alice", "", 1, HTTP_AUTH_FOUND_NONE},
        {kClient, "bob", "pw", 1, HTTP_AUTH_FOUND_NONE},
        {kOther, "alice", "pw", 1, HTTP_AUTH_FOUND_NONE},
    };
    for (const Q& q : qs) {
        http_auth_entry* e = nullptr;
        const int found = t.check(q.client, creds(q.user, q.password), kT0 + q.after_s * 1000, 300, &e);
        EXPECT_EQ(found, q.found) << q.user << " " << q.password << " " << q.after_s;
        EXPECT_EQ(e != nullptr, found != HTTP_AUTH_FOUND_NONE);
    }
}

// Entries kept under the user alone serve unfinished exchanges: a wrong
// password must never be granted by any of them.
TEST_F(AuthTable, AWrongPasswordNeverPassesOnAnyEntry) {
    struct E {
        int result;
        int with_engine;
        int right;  // what the right password finds
        int wrong;  // what a wrong one finds
    };
    const E es[] = {
        {HTTP_AUTH_GRANTED, 0, HTTP_AUTH_FOUND_VALID, HTTP_AUTH_FOUND_NONE},
        {HTTP_AUTH_GRANTED_PAGE, 0, HTTP_AUTH_FOUND_VALID, HTTP_AUTH_FOUND_NONE},
        {HTTP_AUTH_GRANTED_PAGE, 1, HTTP_AUTH_FOUND_VALID, HTTP_AUTH_FOUND_NONE},
        // The engine session judges the new answer, whatever it is.
        {HTTP_AUTH_PENDING, 1, HTTP_AUTH_FOUND_PENDING, HTTP_AUTH_FOUND_PENDING},
        {HTTP_AUTH_PENDING, 0, HTTP_AUTH_FOUND_NONE, HTTP_AUTH_FOUND_NONE},
    };
    int engine = 0;
    for (const E& e : es) {
        http_auth_table& t = http_auth_tbl();
        t.clear();
        http_auth_entry* stored = t.record(kClient, creds("alice", "pw"), e.result, kT0);
        if (e.with_engine) stored->engine = &engine;
        http_auth_entry* found = nullptr;
        EXPECT_EQ(t.check(kClient, creds("alice", "pw"), kT0 + 1000, 300, &found), e.right) << e.result;
        EXPECT_EQ(t.check(kClient, creds("alice", "guess"), kT0 + 1000, 300, &found), e.wrong) << e.result;
        if (e.wrong == HTTP_AUTH_FOUND_PENDING) {
            EXPECT_EQ(found->engine, &engine);
        }
    }
}

TEST_F(AuthTable, NoEntryHoldsThePasswordInClear) {
    const std::string password = "correct horse battery staple";
    http_auth_entry* e = http_auth_tbl().record(kClient, creds("alice", password.c_str()), HTTP_AUTH_GRANTED, kT0);
    EXPECT_EQ(e->password_mac.find(password), std::string::npos);
    // Keyed: not the plain digest of the text either.
    unsigned char plain[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), plain);
    EXPECT_NE(e->password_mac, std::string(reinterpret_cast<char*>(plain), sizeof plain));
    EXPECT_EQ(e->password_mac, http_auth_table::mac(password));
    EXPECT_NE(http_auth_table::mac("a"), http_auth_table::mac("b"));
}

TEST_F(AuthTable, TheOldestEntryIsEvictedWithItsCallback) {
    http_conf.auth_table_size = 2;
    static std::vector<std::string> deleted;
    deleted.clear();
    http_auth_table& t = http_auth_tbl();
    for (const char* user : {"a", "b", "c"}) {
        http_auth_entry* e = t.record(kClient, creds(user, "pw"), HTTP_AUTH_PENDING, kT0);
        e->reason = user;
        e->on_delete = [](http_auth_entry* gone) { deleted.push_back(gone->reason); };
    }
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(deleted, std::vector<std::string>{"a"});
    EXPECT_EQ(t.find_user(kClient, "a"), nullptr);
    ASSERT_NE(t.find_user(kClient, "b"), nullptr);
    // Recording again refreshes an entry, so the other one goes next.
    t.record(kClient, creds("b", "pw"), HTTP_AUTH_PENDING, kT0 + 1);
    t.record(kClient, creds("d", "pw"), HTTP_AUTH_PENDING, kT0 + 2);
    EXPECT_EQ(deleted, (std::vector<std::string>{"a", "c"}));
    t.remove(t.find_user(kClient, "b"));
    EXPECT_EQ(deleted, (std::vector<std::string>{"a", "c", "b"}));
}

// ---- Authentication forms ----------------------------------------------------------

std::vector<http_sn*>& evicted() {
    static std::vector<http_sn*> e;
    return e;
}

TEST(AuthForms, APostIsTakenOnlyFromTheWaitingClient) {
    http_redirect_table records;
    http_form_table table([](http_sn* sn) { evicted().push_back(sn); }, records);
    http_sn waiting;
    waiting.clnt_addr = 0x0100007f;
    const std::string id = table.add(&waiting);
    struct P {
        std::string id;
        uint32_t client;
        int result;
    };
    const P ps[] = {
        {id, 0x0200007f, HTTP_FORM_OTHER_CLIENT},  // the form waits on
        {"", 0x0100007f, HTTP_FORM_UNKNOWN},
        {id.substr(0, 7), 0x0100007f, HTTP_FORM_UNKNOWN},
        {id + "0", 0x0100007f, HTTP_FORM_UNKNOWN},
        {" " + id, 0x0100007f, HTTP_FORM_UNKNOWN},
        {id, 0x0100007f, HTTP_FORM_TAKEN},
        {id, 0x0100007f, HTTP_FORM_UNKNOWN},  // used
    };
    for (const P& p : ps) {
        http_sn* got = &waiting;
        EXPECT_EQ(table.take(p.id, p.client, &got), p.result) << p.id;
        EXPECT_EQ(got, p.result == HTTP_FORM_TAKEN ? &waiting : nullptr);
    }
    EXPECT_EQ(table.size(), 0u);
}

TEST(AuthForms, AFullTableEndsTheOldestWaitingSession) {
    const int saved = http_conf.form_table_size;
    http_conf.form_table_size = 2;
    evicted().clear();
    http_redirect_table records;
    http_form_table table([](http_sn* sn) { evicted().push_back(sn); }, records);
    http_sn a, b, c;
    const std::string ida = table.add(&a);
    table.add(&b);
    table.add(&c);
    EXPECT_EQ(evicted(), std::vector<http_sn*>{&a});
    http_sn* got = nullptr;
    EXPECT_EQ(table.take(ida, a.clnt_addr, &got), HTTP_FORM_UNKNOWN);
    table.forget(&b);
    EXPECT_EQ(table.size(), 1u);
    http_conf.form_table_size = saved;
}

// Forms live among the client-authentication redirect records: a post
// never takes a redirect record, and a form record that leaves the shared
// table any way hands its waiting session over to be freed.
TEST(AuthForms, FormRecordsShareTheRedirectTable) {
    const int saved = http_conf.redirect_table_size;
    http_conf.redirect_table_size = 2;
    evicted().clear();
    http_redirect_table records;
    http_form_table table([](http_sn* sn) { evicted().push_back(sn); }, records);
    http_ard redirect;
    redirect.clnt_addr = 0x0100007f;
    const uint32_t rid = records.add(redirect);
    http_sn a, b;
    a.clnt_addr = b.clnt_addr = 0x0100007f;
    const std::string ida = table.add(&a);
    char rtext[16];
    snprintf(rtext, sizeof rtext, "%.10u", rid);
    http_sn* got = nullptr;
    EXPECT_EQ(table.take(rtext, 0x0100007f, &got), HTTP_FORM_UNKNOWN);
    EXPECT_NE(records.find(rid), nullptr);
    // Two more records push out the redirect record, then the form.
    records.add(redirect);
    EXPECT_TRUE(evicted().empty());
    records.add(redirect);
    EXPECT_EQ(evicted(), std::vector<http_sn*>{&a});
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.take(ida, 0x0100007f, &got), HTTP_FORM_UNKNOWN);
    table.add(&b);
    records.clear();
    EXPECT_EQ(evicted(), (std::vector<http_sn*>{&a, &b}));
    EXPECT_EQ(table.size(), 0u);
    http_conf.redirect_table_size = saved;
}

// ---- Before the server connection ---------------------------------------------------

TEST(AuthForward, RangesUnderContentSecurityAreRefused) {
    struct R {
        const char* header;
        int content_security;
        int allowed;
        int refused;
    };
    const R rs[] = {
        {"Range: bytes=0-10", 1, 0, 1},  {"If-Range: \"x\"", 1, 0, 1}, {"Range: bytes=0-10", 0, 0, 0},
        {"Range: bytes=0-10", 1, 1, 0}, {"Accept: */*", 1, 0, 0},
    };
    QxSet* settings = qxset_read_text("(response :type (resource))");
    ASSERT_NE(settings, nullptr);
    for (const R& r : rs) {
        http_conf.allow_range_requests = r.allowed;
        http_sn sn;
        sn.hdrs = {"GET http://10.0.0.5/ HTTP/1.1\r\n", std::string(r.header) + "\r\n", "\r\n"};
        sn.response = r.content_security ? settings : nullptr;
        EXPECT_EQ(http_auth_before_forward(&sn), r.refused) << r.header;
        EXPECT_EQ(sn.range_refused, r.refused);
        EXPECT_EQ(sn.decision, r.refused ? HTTP_DECIDE_PAGE : HTTP_DECIDE_FORWARD);
        sn.response = nullptr;
    }
    http_conf = http_settings{};
    qxset_free(settings);
}

TEST(AuthForward, TheSessionIdGoesOnlyToItsServers) {
    static int calls;
    calls = 0;
    http_set_user_authority([](const char* service, int, int, const char* user, std::string* id, int) {
        ++calls;
        *id = std::string(service) + "-" + user + "-7";
        return 0;
    });
    http_conf.session_id_addresses = {inet_addr("10.0.0.5")};
    struct S {
        const char* dst;
        int log_kind;
        const char* header;  // "-": none
    };
    const S ss[] = {
        {"10.0.0.5", 2, "http-alice-7"},
        {"10.0.0.5", 4, "http-alice-7"},
        {"10.0.0.6", 2, "-"},
        {"10.0.0.5", 1, "-"},  // not accepted for a known user: no hook call
    };
    for (const S& c : ss) {
        http_sn sn;
        sn.user = "alice";
        sn.log_kind = c.log_kind;
        sn.dst_addr = inet_addr(c.dst);
        sn.hdrs = {"GET / HTTP/1.1\r\n", "\r\n"};
        EXPECT_EQ(http_auth_before_forward(&sn), 0);
        std::string value = "-";
        http_find_header(sn.hdrs, "MK-session-id", &value);
        EXPECT_EQ(value, c.header) << c.dst << " " << c.log_kind;
    }
    EXPECT_EQ(calls, 3);
    http_set_user_authority(nullptr);
    http_conf = http_settings{};
}

TEST(AuthForward, ARequestWithoutAuthenticationCarriesOnlyTheNextHopPair) {
    struct N {
        const char* decoded;
        int to_next_proxy;
        int keep;
        const char* carried;  // "-": removed
    };
    const N ns[] = {
        {"nh@alice:nhpw@pw", 1, 0, "nh:nhpw"},
        {"nh@alice:nhpw@pw", 0, 0, "nh:nhpw"},
        {"nh@alice:nhpw@pw", 1, 1, "nh@alice:nhpw@pw"},
        {"alice:pw", 0, 0, "-"},
        {"alice:pw", 1, 0, "alice:pw"},
    };
    for (const N& n : ns) {
        http_conf.keep_next_proxy_passwords = n.keep;
        http_server_entry entry;
        entry.kind = n.to_next_proxy ? HTTP_ENTRY_NEXT_PROXY : 0;
        http_sn sn;
        sn.req_kind = 1;
        sn.client_word = HTTP_CLIENT_PROXY_CHALLENGE | 6;
        sn.server_entry = &entry;
        sn.hdrs = {"GET http://10.0.0.5/ HTTP/1.1\r\n",
                   "Proxy-Authorization: Basic " + http_base64(n.decoded) + "\r\n", "\r\n"};
        EXPECT_EQ(http_auth_before_forward(&sn), 0);
        std::string value = "-";
        http_find_header(sn.hdrs, "Proxy-authorization", &value);
        EXPECT_EQ(value, std::string(n.carried) == "-" ? "-" : "Basic " + http_base64(n.carried)) << n.decoded;
        sn.server_entry = nullptr;
    }
    http_conf = http_settings{};
}


TEST(AuthSettings, SessionIdAddressesPolicyStampAndGraceAreRead) {
    struct S {
        const char* text;
        int ok;
        std::vector<uint32_t> addresses;
        long long stamp;
        int grace;
    };
    const S ss[] = {
        {"(ahttpd :session_id_address (10.0.0.5) :session_id_address (10.0.0.6))", 1,
         {inet_addr("10.0.0.5"), inet_addr("10.0.0.6")}, 0, 0},
        {"(ahttpd :policy_stamp (1798761600) :reauth_grace (60))", 1, {}, 1798761600, 60},
        {"(ahttpd :session_id_address (10.0.0))", 0, {}, 0, 0},
        {"(ahttpd :session_id_address (gateway.example))", 0, {}, 0, 0},
        {"(ahttpd :policy_stamp (-1))", 0, {}, 0, 0},
        {"(ahttpd :policy_stamp (12x))", 0, {}, 0, 0},
        {"(ahttpd :reauth_grace (-5))", 0, {}, 0, 0},
    };
    for (const S& c : ss) {
        http_conf = http_settings{};
        std::string error;
        EXPECT_EQ(ahttpd_read_settings(c.text, &error) == 0, c.ok == 1) << c.text << " " << error;
        EXPECT_EQ(http_conf.session_id_addresses, c.addresses) << c.text;
        EXPECT_EQ(http_conf.policy_stamp, c.stamp) << c.text;
        EXPECT_EQ(http_conf.reauth_grace, c.grace) << c.text;
    }
    http_conf = http_settings{};
}

}  // namespace

// ---- Requests through the server ----------------------------------------------------

namespace flow {

using namespace ahttpd_test;

// What the forward stage was handed: the request line, the credentials
// headers that would go on and the body bytes read with the headers.
struct Forwarded {
    std::string request_line, proxy_authorization, authorization, body;
};

std::vector<Forwarded>& forwarded() {
    static std::vector<Forwarded> f;
    return f;
}

int record_forward(http_sn* sn) {
    Forwarded f;
    f.request_line = sn->hdrs.empty() ? "" : sn->hdrs[0];
    if (http_find_header(sn->hdrs, "Proxy-authorization", &f.proxy_authorization) < 0) f.proxy_authorization = "-";
    if (http_find_header(sn->hdrs, "authorization", &f.authorization) < 0) f.authorization = "-";
    if (sn->cbuf_len > sn->cbuf_pos)
        f.body.assign(sn->cbuf + sn->cbuf_pos, static_cast<size_t>(sn->cbuf_len - sn->cbuf_pos));
    forwarded().push_back(f);
    sn->page = "forwarded";
    sn->status_text = "200 OK";
    http_send_page(sn);
    return 1;
}

// The engine runs its steps on the default loop; the server's loop gives
// it its turn.
bool& engine_paused() {
    static bool paused = false;
    return paused;
}

void end_default_turn(void* ended) {
    *static_cast<bool*>(ended) = true;
    T_event_do_exit(T_event_default_env());
}

// One turn of the default loop: its ready sockets (a directory's answers)
// and its due timers.
void pump_default_loop(void*) {
    if (engine_paused()) return;
    T_env* loop = T_event_default_env();
    static bool ended;
    ended = false;
    T_event_do_timeout(loop, 1, end_default_turn, &ended);
    T_event_do_mainloop(loop);
    if (!ended) T_event_do_untimeout(loop, end_default_turn, &ended);
}

class AuthFlow : public UserAuthBase {
protected:
    void SetUp() override {
        host_schemes_ = "( : (\"Internal Password\") : (\"S/Key\") : (SecurID))";
        keys_in_install_ = true;
        ASSERT_NO_FATAL_FAILURE(UserAuthBase::SetUp());
        http_conf.unknown_clients_407 = 1;
        add_user("(alice :auth_method (\"Internal Password\") :internal_password (" +
                 std::string(crypt("secret1", "ab")) + "))");
        add_user("(dora :auth_method (\"S/Key\"))");
        add_user("(gus :auth_method (SecurID))");
        setenv("QX_ACECLNT", QX_ACE_SCRIPT_LIB, 1);
        setenv("QX_ACE_SCRIPT", (dir_ + "/ace_script").c_str(), 1);
        setenv("QX_ACE_RECORD", (dir_ + "/ace_record").c_str(), 1);
        forwarded().clear();
        ahttpd_stages().forward = record_forward;
        ahttpd_stages().form_post = http_auth_form_request;
        engine_paused() = false;
        // Each turn waits a millisecond on the default loop: the server's loop
        // gets the time between.
        T_event_do_sched(env_, 0, 4, pump_default_loop, nullptr, 0);
    }
    void release() override {
        http_form_tbl_drain();
        fc_destroy_chain("au_auth_sync_func_list");
        fc_destroy_chain("http_func_list");
        unsetenv("QX_ACECLNT");
        unsetenv("QX_ACE_SCRIPT");
        unsetenv("QX_ACE_RECORD");
        ahttpd_stages().forward = nullptr;
        ahttpd_stages().form_post = nullptr;
    }
    // curl through the server, reply headers shown.
    std::string curl(const std::string& args, const std::string& url = "http://10.0.0.5/x") {
        return sh("curl -sS -i --max-time 10 -x " + proxy() + " " + args + " '" + url + "' 2>&1");
    }
    // Posts the fields to a page's form action, from the given address.
    std::string post(const std::string& action, const std::string& body, const char* from = "127.0.0.1") {
        return curl(std::string("--interface ") + from + " --data-binary '" + body + "'", "http://10.0.0.5" + action);
    }
    void ace_script(const std::vector<const char*>& lines) {
        std::ofstream out(dir_ + "/ace_script");
        for (const char* l : lines) out << l << "\n";
        std::filesystem::remove(dir_ + "/ace_record");
    }
    std::string ace_record() const {
        std::ifstream in(dir_ + "/ace_record");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // dora's chain with 12 left, her answer 11 taken with no offer of a new
    // chain; answer10 comes next, and a new chain ends in new_last.
    char answer11[17], answer10[17], new_last[17], new_answer[17];
    void dora_at_eleven() {
        char key[17];
        skey_otp(key, "skey secret", "seed9", 12);
        skey_otp(answer11, "skey secret", "seed9", 11);
        skey_otp(answer10, "skey secret", "seed9", 10);
        skey_otp(new_last, "new secret", "seed9", 50);
        skey_otp(new_answer, "new secret", "seed9", 49);
        std::ofstream(dir_ + "/conf/qxuserauth.keys") << "dora 0012 seed9 " << key << "\n";
        ASSERT_EQ(curl("--proxy-user 'dora:" + std::string(answer11) + "'").rfind("HTTP/1.0 200", 0), 0u);
        ASSERT_EQ(forwarded().size(), 1u);
    }
    // No log record may hold any of the secrets.
    static void expect_logs_without(const std::vector<std::string>& secrets) {
        for (const LogRecord& rec : records()) {
            std::string text;
            for (const std::string& v : rec.values) text += v + "|";
            for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
        }
    }
    // The reasons of the log records, in order.
    static std::vector<std::string> reasons() {
        std::vector<std::string> r;
        for (const LogRecord& rec : records()) r.push_back(rec.get("reason"));
        return r;
    }
};

TEST_F(AuthFlow, CredentialsAreCheckedAndOnlyTheNextHopPairGoesOn) {
    struct F {
        const char* label;
        std::string args;
        int unknown_407;
        const char* status;  // the reply's status line starts so
        const char* challenge;  // header expected, or null
        const char* proxy_authorization;  // forwarded value, "-" none; null: not forwarded
    };
    const std::string nh = "Basic " + http_base64("nh:nhpw");
    const F fs[] = {
        {"granted", "--proxy-user alice:secret1", 1, "HTTP/1.0 200", nullptr, "-"},
        {"combined form", "--proxy-user 'nh@alice:nhpw@secret1'", 1, "HTTP/1.0 200", nullptr, nh.c_str()},
        {"wrong password", "--proxy-user alice:wrong", 1, "HTTP/1.0 407", "Proxy-Authenticate: Basic realm=", nullptr},
        {"no proxy challenges", "--proxy-user alice:wrong", 0, "HTTP/1.0 401", "WWW-Authenticate: Basic realm=",
         nullptr},
        {"no credentials", "", 1, "HTTP/1.0 407", "Proxy-Authenticate: Basic realm=", nullptr},
        {"unknown user", "--proxy-user nobody:x", 1, "HTTP/1.0 407", "Proxy-Authenticate:", nullptr},
        {"next-hop password is not the gateway's", "--proxy-user 'nh@alice:secret1@wrong'", 1, "HTTP/1.0 407",
         "Proxy-Authenticate:", nullptr},
    };
    for (const F& f : fs) {
        SCOPED_TRACE(f.label);
        http_conf.unknown_clients_407 = f.unknown_407;
        http_auth_tbl().clear();
        forwarded().clear();
        const std::string reply = curl(f.args);
        EXPECT_EQ(reply.rfind(f.status, 0), 0u) << reply;
        if (f.challenge) {
            EXPECT_NE(reply.find(f.challenge), std::string::npos) << reply;
            EXPECT_NE(reply.find("Unauthorized to access the document."), std::string::npos) << reply;
        }
        ASSERT_EQ(forwarded().size(), f.proxy_authorization ? 1u : 0u) << reply;
        if (f.proxy_authorization) {
            EXPECT_EQ(forwarded()[0].proxy_authorization, f.proxy_authorization);
            EXPECT_EQ(forwarded()[0].authorization, "-");
        }
        for (const LogRecord& rec : records()) {
            const std::string text = rec.get("reason") + rec.get("user") + rec.get("resource");
            for (const char* secret : {"secret1", "nhpw", "wrong"})
                EXPECT_EQ(text.find(secret), std::string::npos) << text;
        }
    }
}

TEST_F(AuthFlow, ARecentGrantIsTakenFromTheTableUntilItExpires) {
    // Authorised access under a user-authentication rule is logged only so.
    http_conf.log_every_request = 1;
    EXPECT_EQ(curl("--proxy-user alice:secret1").rfind("HTTP/1.0 200", 0), 0u);
    clock_skew() = 299 * 1000.0;
    EXPECT_EQ(curl("--proxy-user alice:secret1").rfind("HTTP/1.0 200", 0), 0u);
    // Another password of the same user is no grant from the table.
    EXPECT_EQ(curl("--proxy-user alice:other").rfind("HTTP/1.0 407", 0), 0u);
    clock_skew() = 301 * 1000.0;
    EXPECT_EQ(curl("--proxy-user alice:secret1").rfind("HTTP/1.0 200", 0), 0u);
    const std::vector<std::string> r = reasons();
    ASSERT_EQ(r.size(), 4u) << testing::PrintToString(r);
    EXPECT_EQ(r[0], "Authenticated by Ironmoss Password");
    EXPECT_EQ(r[1].rfind("previous authentication", 0), 0u) << r[1];
    EXPECT_EQ(records()[2].action, 1) << "logged as a reject";
    EXPECT_EQ(r[3], "Authenticated by Ironmoss Password");
    EXPECT_EQ(forwarded().size(), 3u);
}

TEST_F(AuthFlow, DamagedCredentialsGetTheChallengeAndNothingGoesOn) {
    struct D {
        const char* label;
        std::string headers;
        const char* status;
    };
    const D ds[] = {
        // Past the header length limit the reader ends the request.
        {"10 KB token", "Proxy-Authorization: Basic " + std::string(10 * 1024, 'A') + "\r\n", ""},
        {"10 KB within the header limit", "Proxy-Authorization: Basic " + http_base64(std::string(1500, 'u') + ":x") +
                                              "\r\n",
         "HTTP/1.0 407"},
        {"not Base64", "Proxy-Authorization: Basic !!!!\r\n", "HTTP/1.0 407"},
        {"partial group", "Proxy-Authorization: Basic YWxpY2U6c2VjcmV0M\r\n", "HTTP/1.0 407"},
        {"no Basic", "Proxy-Authorization: Digest username=alice\r\n", "HTTP/1.0 407"},
        {"empty token", "Proxy-Authorization: Basic \r\n", "HTTP/1.0 407"},
        {"no password", "Proxy-Authorization: Basic " + http_base64("alice") + "\r\n", "HTTP/1.0 407"},
        {"NUL inside", "Proxy-Authorization: Basic " + http_base64(std::string("alice\0:secret1", 13)) + "\r\n",
         "HTTP/1.0 407"},
        {"only the web server's header", "Authorization: Basic " + http_base64("alice:secret1") + "\r\n",
         "HTTP/1.0 407"},
    };
    for (const D& d : ds) {
        SCOPED_TRACE(d.label);
        forwarded().clear();
        const std::string reply =
            exchange("GET http://10.0.0.5/x HTTP/1.0\r\nUser-Agent: curl/8.0\r\n" + d.headers + "\r\n");
        EXPECT_EQ(reply.rfind(d.status, 0), 0u) << reply.substr(0, 300);
        EXPECT_TRUE(forwarded().empty());
    }
}

// S/Key over Basic credentials: the challenge names the next sequence
// number and seed, the answer is the password, and each answer serves once.
TEST_F(AuthFlow, SKeyUsersAnswerTheChallengeTheyAreShown) {
    char key[17], answer12[17], answer11[17];
    skey_otp(key, "skey secret", "seed9", 13);
    skey_otp(answer12, "skey secret", "seed9", 12);
    skey_otp(answer11, "skey secret", "seed9", 11);
    std::ofstream(dir_ + "/conf/qxuserauth.keys") << "dora 0013 seed9 " << key << "\n";
    struct K {
        std::string password;
        const char* status;
        const char* shown;  // in the challenge, or null
    };
    const K ks[] = {
        {"guess", "HTTP/1.0 407", "(S/key: 12 seed9)"},
        {answer12, "HTTP/1.0 200", nullptr},
        // The same answer within the validity is a recent grant, not a reuse.
        {answer12, "HTTP/1.0 200", nullptr},
        {"guess", "HTTP/1.0 407", "(S/key: 11 seed9)"},
        // Eleven left: accepted without a new chain offered.
        {answer11, "HTTP/1.0 200", nullptr},
    };
    for (const K& k : ks) {
        const std::string reply = curl("--proxy-user 'dora:" + k.password + "'");
        EXPECT_EQ(reply.rfind(k.status, 0), 0u) << k.password << "\n" << reply;
        if (k.shown) {
            EXPECT_NE(reply.find(k.shown), std::string::npos) << reply;
        }
    }
    EXPECT_EQ(forwarded().size(), 3u);
    // After the table's validity an answer used once is refused.
    clock_skew() = 301 * 1000.0;
    EXPECT_EQ(curl("--proxy-user 'dora:" + std::string(answer12) + "'").rfind("HTTP/1.0 407", 0), 0u);
    for (const LogRecord& rec : records())
        for (const std::string& secret : {std::string(answer12), std::string(answer11), std::string("guess")})
            EXPECT_EQ(rec.get("reason").find(secret), std::string::npos) << rec.get("reason");
}

// The engine's completion may come after its session ended: it must find
// nothing of the session left to touch (the sanitizers watch).
TEST_F(AuthFlow, ASessionEndedDuringTheExchangeLeavesTheCompletionNothingToTouch) {
    engine_paused() = true;
    with_client([&] {
        int s = connect_client();
        ASSERT_GE(s, 0);
        send_all(s, "GET http://10.0.0.5/x HTTP/1.0\r\nUser-Agent: curl/8.0\r\nProxy-Authorization: Basic " +
                        http_base64("alice:secret1") + "\r\n\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        close(s);
    });
    ASSERT_EQ(http_count.sessions_allocated, 1);
    clock_skew() = (http_conf.idle_timeout + 1) * 1000.0;
    http_idle_scan();
    EXPECT_TRUE(run_until([] { return http_count.sessions_allocated == 0; }, 2000));
    engine_paused() = false;
    run_for(100);
    EXPECT_TRUE(forwarded().empty());
    EXPECT_EQ(http_auth_tbl().size(), 0u);
}


// The page's "continue" link: it sends the browser back to the request that
// waited for the form.
std::string continue_link(const std::string& page) {
    const std::string mark = "HREF=\"";
    const size_t at = page.find(mark);
    if (at == std::string::npos) return "";
    return page.substr(at + mark.size(), page.find('"', at + mark.size()) - at - mark.size());
}

TEST_F(AuthFlow, SKeyUsersRunningLowAreOfferedANewChainByForm) {
    ASSERT_NO_FATAL_FAILURE(dora_at_eleven());

    // Ten left: the answer is right, and the chain form comes first.
    const std::string offer = curl("--proxy-user 'dora:" + std::string(answer10) + "'");
    EXPECT_EQ(offer.rfind("HTTP/1.0 200", 0), 0u) << offer;
    EXPECT_NE(offer.find("You have only 10 one time passwords left."), std::string::npos) << offer;
    const std::vector<auth_pages_test::Form> forms = auth_pages_test::forms_of(offer);
    ASSERT_EQ(forms.size(), 1u) << offer;
    EXPECT_EQ(forms[0].names,
              (std::vector<std::string>{"user", "3276850", "3604533", "3735603", "3473461", "action"}));
    const std::string action = forms[0].action;
    // The form posts to the redirect URL of a form record waiting for this client.
    ASSERT_EQ(action.rfind("/qxauthredirect127.0.0.1id", 0), 0u) << action;
    uint32_t id = 0;
    ASSERT_TRUE(http_redirect_id(action, &id)) << action;
    const http_ard* rec = http_redirect_tbl().find(id);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->options, 0x12);
    EXPECT_EQ(rec->clnt_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(forwarded().size(), 1u);

    const std::string body = "user=dora&3276850=&3604533=50&3735603=" + std::string(new_last) +
                             "&3473461=Yes&action=Create+New+Chain";
    // Another address holding the id takes nothing over; the form waits on.
    const std::string stolen = post(action, body, "127.0.0.2");
    EXPECT_NE(stolen.find("The form has expired or has already been used."), std::string::npos) << stolen;
    const std::string accepted = post(action, body);
    EXPECT_EQ(accepted.rfind("HTTP/1.0 200", 0), 0u) << accepted;
    EXPECT_NE(accepted.find("New S/Key chain accepted"), std::string::npos) << accepted;
    EXPECT_EQ(forwarded().size(), 1u);
    // A form serves once: its record is gone.
    EXPECT_NE(post(action, body).find("IM9 form has expired."), std::string::npos);

    // The request that waited goes on, granted.
    const std::string link = continue_link(accepted);
    ASSERT_EQ(link.rfind("/qxauthredirect127.0.0.1id", 0), 0u) << accepted;
    EXPECT_NE(link, action);
    EXPECT_NE(curl("-L --proxy-user 'dora:" + std::string(answer10) + "'", "http://10.0.0.5" + link).find("forwarded"),
              std::string::npos);
    ASSERT_EQ(forwarded().size(), 2u);
    EXPECT_EQ(forwarded()[1].request_line.rfind("GET http://10.0.0.5/x ", 0), 0u) << forwarded()[1].request_line;
    EXPECT_EQ(forwarded()[1].proxy_authorization, "-");

    // The new chain is the one the next challenge names.
    clock_skew() = 301 * 1000.0;
    EXPECT_NE(curl("--proxy-user dora:guess").find("(S/key: 49 seed9)"), std::string::npos);
    EXPECT_EQ(curl("--proxy-user 'dora:" + std::string(new_answer) + "'").rfind("HTTP/1.0 200", 0), 0u);
    expect_logs_without({answer10, answer11, new_last, new_answer});
}

// The next code is asked by the next challenge; the exchange waits for it
// in the table, and four minutes later it is given up.
TEST_F(AuthFlow, SecurIdNextCodeWaitsForTheNextRequestUntilAborted) {
    struct N {
        const char* label;
        double wait_s;
        const char* status;
        size_t forwarded;
    };
    const N ns[] = {
        {"answered in time", 239, "HTTP/1.0 200", 1},
        {"answered too late", 241, "HTTP/1.0 407", 0},
    };
    for (const N& n : ns) {
        SCOPED_TRACE(n.label);
        ace_script({"sd_init 0", "sd_check 2", "sd_next 0", "sd_close 0"});
        http_auth_tbl().clear();
        forwarded().clear();
        // The loop's clock only goes forward: its timers wait otherwise.
        const double start = clock_skew();
        const std::string first = curl("--proxy-user gus:111111");
        EXPECT_EQ(first.rfind("HTTP/1.0 407", 0), 0u) << first;
        EXPECT_EQ(http_auth_tbl().size(), 1u);
        clock_skew() = start + n.wait_s * 1000.0;
        run_for(50);
        EXPECT_EQ(http_auth_tbl().size(), n.wait_s > 240 ? 0u : 1u);
        const std::string second = curl("--proxy-user gus:222222");
        EXPECT_EQ(second.rfind(n.status, 0), 0u) << second;
        EXPECT_EQ(forwarded().size(), n.forwarded);
        const std::string record = ace_record();
        EXPECT_EQ(record.find("sd_next 222222") != std::string::npos, n.forwarded == 1) << record;
        // The aborted exchange gave the ACE client back.
        EXPECT_NE(record.find("sd_close"), std::string::npos) << record;
    }
    expect_logs_without({"111111", "222222"});
}

// Each PIN form, posted as a browser would (its own hidden answers, the
// typed fields filled in), leads the engine to set the PIN, typed or made.
TEST_F(AuthFlow, SecurIdNewPinIsSetThroughEachPinForm) {
    struct P {
        const char* label;
        const char* check;  // the ACE client's answer to the passcode
        size_t forms;       // on the page
        size_t posted;      // which of them is posted
        std::map<std::string, std::string> typed;
        const char* pin_call;  // what the ACE client is sent
        const char* shown;     // on the page after the post
    };
    const P ps[] = {
        {"user must choose", "sd_check 5 sel=2 min=4 max=8", 1, 0, {{"1245253", "4321"}}, "sd_pin 4321 0",
         "New PIN accepted"},
        {"user may choose and types it", "sd_check 5 sel=1 min=4 max=8", 2, 0, {{"1245253", "4321"}},
         "sd_pin 4321 0", "New PIN accepted"},
        {"user may choose and has it made", "sd_check 5 sel=1 pin=5555", 2, 1, {}, "sd_pin 5555 0",
         "Your new PIN is: 5555"},
        {"system chooses", "sd_check 5 sel=0 pin=5555", 1, 0, {}, "sd_pin 5555 0", "Your new PIN is: 5555"},
    };
    for (const P& p : ps) {
        SCOPED_TRACE(p.label);
        http_auth_tbl().clear();
        forwarded().clear();
        ace_script({"sd_init 0", p.check, "sd_pin 6", "sd_close 0"});
        const std::string page = curl("--proxy-user gus:111111");
        EXPECT_EQ(page.rfind("HTTP/1.0 200", 0), 0u) << page;
        const std::vector<auth_pages_test::Form> forms = auth_pages_test::forms_of(page);
        ASSERT_EQ(forms.size(), p.forms) << page;
        const auth_pages_test::Form& f = forms[p.posted];
        std::string body;
        for (const std::string& name : f.names) {
            std::string value = p.typed.count(name) ? p.typed.at(name) : f.values.at(name);
            for (char& ch : value)
                if (ch == ' ') ch = '+';
            body += (body.empty() ? "" : "&") + name + "=" + value;
        }
        const std::string done = post(f.action, body);
        EXPECT_EQ(done.rfind("HTTP/1.0 200", 0), 0u) << done;
        EXPECT_NE(done.find(p.shown), std::string::npos) << done;
        EXPECT_NE(ace_record().find(p.pin_call), std::string::npos) << ace_record();
        EXPECT_TRUE(forwarded().empty());
        const std::string link = continue_link(done);
        ASSERT_FALSE(link.empty()) << done;
        EXPECT_NE(curl("-L --proxy-user gus:111111", "http://10.0.0.5" + link).find("forwarded"), std::string::npos);
        EXPECT_EQ(forwarded().size(), 1u);
    }
    expect_logs_without({"111111", "4321", "5555"});
}

// Damaged posts never pass: a form lacking its answers, or unreadable, is
// shown again; a body past the limit is refused; a post cut short ends its
// connection; an id that waits nowhere gets the "form used" page.
TEST_F(AuthFlow, DamagedFormPostsAreShownTheFormAgainOrRefused) {
    char key[17];
    skey_otp(key, "skey secret", "seed9", 11);
    std::ofstream(dir_ + "/conf/qxuserauth.keys") << "dora 0011 seed9 " << key << "\n";
    int next = 10;  // each offer takes the next answer of the chain
    auto offer = [&]() -> std::string {
        char answer[17];
        skey_otp(answer, "skey secret", "seed9", next--);
        const std::vector<auth_pages_test::Form> forms =
            auth_pages_test::forms_of(curl("--proxy-user 'dora:" + std::string(answer) + "'"));
        return forms.size() == 1 ? forms[0].action : "";
    };
    auto request = [](const std::string& action, const std::string& body, size_t length) {
        return "POST http://10.0.0.5" + action + " HTTP/1.0\r\nUser-Agent: curl/8.0\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\n" + body;
    };
    struct D {
        const char* label;
        std::string body;
        long length;           // -1: the body's own
        const char* path;      // replaces the action, or null
        const char* expected;  // in the reply; "" for none at all
        int form_again;
    };
    const D ds[] = {
        {"answers missing", "user=dora&action=Create+New+Chain", -1, nullptr, "You have only", 1},
        {"a field twice", "3473461=Yes&3473461=No&3604533=5", -1, nullptr, "You have only", 1},
        {"a bad escape", "3473461=%zz&3604533=5", -1, nullptr, "You have only", 1},
        {"a huge chain length", "3473461=Yes&3604533=" + std::string(8000, '9') + "&3735603=x", -1, nullptr,
         "Illegal S/Key chain length", 1},
        {"past the body limit", std::string(9000, 'a'), -1, nullptr, "HTTP/1.0 400", 0},
        {"cut short", "3473461=Ye", 100, nullptr, "", 0},
        {"an id waiting nowhere", "3473461=Yes", -1, "/qxauthredirect127.0.0.1id0000000001", "IM9 form has expired.", 0},
        {"no id", "3473461=Yes", -1, "/qxauthredirect127.0.0.1id", "(error 7)", 0},
    };
    for (const D& d : ds) {
        SCOPED_TRACE(d.label);
        const std::string action = offer();
        ASSERT_FALSE(action.empty());
        const std::string reply =
            exchange(request(d.path ? d.path : action, d.body, d.length < 0 ? d.body.size() : d.length));
        if (*d.expected) {
            EXPECT_NE(reply.find(d.expected), std::string::npos) << reply.substr(0, 400);
        } else {
            EXPECT_EQ(reply, "");
        }
        const std::vector<auth_pages_test::Form> again = auth_pages_test::forms_of(reply);
        EXPECT_EQ(again.size(), d.form_again ? 1u : 0u) << reply.substr(0, 400);
        if (d.form_again && !again.empty()) {
            EXPECT_NE(again[0].action, action);
        }
    }
    EXPECT_TRUE(forwarded().empty());
}


// A grant from before the policy's installation is not taken from the
// table: the user's groups may have changed with it.
TEST_F(AuthFlow, GrantsFromBeforeThePolicyStampAreEarnedAgain) {
    http_conf.log_every_request = 1;
    struct P {
        double stamp_after_grant_s;  // the policy installed this long after the grant
        const char* second;          // the second request's logged reason starts so
    };
    const P ps[] = {{-10, "previous authentication"}, {10, "Authenticated by"}};
    for (const P& p : ps) {
        http_auth_tbl().clear();
        records().clear();
        http_conf.policy_stamp = 0;
        const double granted_at = T_event_now(env_);
        ASSERT_EQ(curl("--proxy-user alice:secret1").rfind("HTTP/1.0 200", 0), 0u);
        http_conf.policy_stamp = static_cast<long long>(granted_at / 1000 + p.stamp_after_grant_s);
        clock_skew() += 20 * 1000.0;
        ASSERT_EQ(curl("--proxy-user alice:secret1").rfind("HTTP/1.0 200", 0), 0u);
        const std::vector<std::string> r = reasons();
        ASSERT_EQ(r.size(), 2u) << testing::PrintToString(r);
        EXPECT_EQ(r[1].rfind(p.second, 0), 0u) << r[1];
    }
}

// An expired grant whose renewal fails is logged as a refusal only past the
// grace time.
TEST_F(AuthFlow, AFailedRenewalIsLoggedAsARefusalOnlyPastTheGraceTime) {
    struct G {
        int grace_s;
        int rejects;  // reject records of the failed renewal
    };
    const G gs[] = {{0, 0}, {400, 0}, {100, 1}};
    int count = 40;
    for (const G& g : gs) {
        SCOPED_TRACE(g.grace_s);
        char key[17], answer[17];
        skey_otp(key, "skey secret", "seed9", count);
        skey_otp(answer, "skey secret", "seed9", count - 1);
        count -= 2;
        std::ofstream(dir_ + "/conf/qxuserauth.keys") << "dora " << count + 2 << " seed9 " << key << "\n";
        http_auth_tbl().clear();
        http_conf.reauth_grace = g.grace_s;
        ASSERT_EQ(curl("--proxy-user 'dora:" + std::string(answer) + "'").rfind("HTTP/1.0 200", 0), 0u);
        records().clear();
        clock_skew() += 301 * 1000.0;
        // The one-time answer cannot serve again.
        EXPECT_EQ(curl("--proxy-user 'dora:" + std::string(answer) + "'").rfind("HTTP/1.0 407", 0), 0u);
        int rejects = 0;
        for (const LogRecord& rec : records()) rejects += rec.action == 1;
        EXPECT_EQ(rejects, g.rejects);
    }
}


// A full form table gives up its oldest waiting request with the exchange
// it holds (the sanitizers watch the S/Key state it had open).
TEST_F(AuthFlow, AFullFormTableGivesUpTheOldestWaitingExchange) {
    http_conf.form_table_size = 1;
    add_user("(erin :auth_method (\"S/Key\"))");
    char dora_key[17], erin_key[17], dora_answer[17], erin_answer[17];
    skey_otp(dora_key, "dora secret", "seedd", 11);
    skey_otp(erin_key, "erin secret", "seede", 11);
    skey_otp(dora_answer, "dora secret", "seedd", 10);
    skey_otp(erin_answer, "erin secret", "seede", 10);
    std::ofstream(dir_ + "/conf/qxuserauth.keys") << "dora 0011 seedd " << dora_key << "\nerin 0011 seede "
                                                   << erin_key << "\n";
    std::vector<std::string> actions;
    for (const auto& pair : {"dora:" + std::string(dora_answer), "erin:" + std::string(erin_answer)}) {
        const std::vector<auth_pages_test::Form> forms = auth_pages_test::forms_of(curl("--proxy-user '" + pair + "'"));
        ASSERT_EQ(forms.size(), 1u) << pair;
        actions.push_back(forms[0].action);
    }
    EXPECT_EQ(http_form_tbl().size(), 1u);
    const std::string no = "3473461=No&user=x";
    EXPECT_NE(post(actions[0], no).find("IM9 form has expired."), std::string::npos);
    // The later one still waits: declining the new chain lets its request go on.
    const std::string declined = post(actions[1], no);
    EXPECT_NE(declined.find("New S/Key chain protocol cancelled"), std::string::npos) << declined;
    const std::string erin = "-L --proxy-user 'erin:" + std::string(erin_answer) + "'";
    EXPECT_NE(curl(erin, "http://10.0.0.5" + continue_link(declined)).find("forwarded"), std::string::npos);
    ASSERT_EQ(forwarded().size(), 1u);
}

// A form's own "continue" link (the chain form's "no new chain") sends the
// browser back to the request that waited: the exchange waits in the
// authentication table for the credentials the browser returns with, a body
// the request carried comes back with it (and the client gets the rule),
// and the client's next request is granted from the table, with no form.
TEST_F(AuthFlow, AFormsContinueLinkSendsTheBrowserBackToTheRequestThatWaited) {
    drv_->define_table(kAutoClntAuthFold, {});
    http_conf.log_every_request = 1;
    struct W {
        const char* label;
        std::string args;  // of the request that waits
        bool thief;        // another address asks for the link first
        bool new_chain;    // a new chain is posted first: the accepted page's link
        const char* line;  // the request forwarded on the return
        const char* body;
    };
    const W ws[] = {
        {"a GET waited", "", false, false, "GET http://10.0.0.5/x ", ""},
        {"a POST waited with its body", "--data-binary 'k=vvvvvvvv'", false, false, "POST http://10.0.0.5/x ",
         "k=vvvvvvvv"},
        {"a POST waited through a posted chain", "--data-binary 'k=vvvvvvvv'", false, true, "POST http://10.0.0.5/x ",
         "k=vvvvvvvv"},
        {"another address takes nothing", "", true, false, "GET http://10.0.0.5/x ", ""},
    };
    // dora's credentials, ten one-time passwords left once they are used.
    auto fresh_chain = [&] {
        char key[17], answer[17];
        skey_otp(key, "skey secret", "seed9", 11);
        skey_otp(answer, "skey secret", "seed9", 10);
        std::ofstream(dir_ + "/conf/qxuserauth.keys") << "dora 0011 seed9 " << key << "\n";
        http_auth_tbl().clear();
        forwarded().clear();
        return "--proxy-user 'dora:" + std::string(answer) + "' ";
    };
    for (const W& w : ws) {
        SCOPED_TRACE(w.label);
        const std::string creds = fresh_chain();
        http_continued_tbl().clear();
        qx_dtab_del_all(kAutoClntAuthFold);
        const std::string offer = curl(creds + w.args);
        ASSERT_NE(offer.find("You have only 10 one time passwords left."), std::string::npos) << offer;
        std::string link = continue_link(offer);
        const std::vector<auth_pages_test::Form> forms = auth_pages_test::forms_of(offer);
        ASSERT_EQ(forms.size(), 1u);
        EXPECT_EQ(link, forms[0].action);
        if (w.new_chain) {
            char new_last[17];
            skey_otp(new_last, "new secret", "seed9", 50);
            const std::string accepted = post(link, "user=dora&3276850=&3604533=50&3735603=" + std::string(new_last) +
                                                        "&3473461=Yes&action=Create+New+Chain");
            ASSERT_NE(accepted.find("New S/Key chain accepted"), std::string::npos) << accepted;
            link = continue_link(accepted);
        }
        if (w.thief) {
            const std::string stolen = curl("--interface 127.0.0.2 " + creds, "http://10.0.0.5" + link);
            EXPECT_NE(stolen.find("The form has expired or has already been used."), std::string::npos) << stolen;
            EXPECT_TRUE(http_continued_tbl().count(1) == 0);
        }
        const std::string back = curl("-L " + creds, "http://10.0.0.5" + link);
        EXPECT_EQ(back.rfind("HTTP/1.0 302", 0), 0u) << back;
        EXPECT_NE(back.find("Location: /x\r"), std::string::npos) << back;
        ASSERT_EQ(forwarded().size(), 1u) << back;
        EXPECT_EQ(forwarded()[0].request_line.rfind(w.line, 0), 0u) << forwarded()[0].request_line;
        EXPECT_EQ(forwarded()[0].body, w.body);
        EXPECT_EQ(forwarded()[0].proxy_authorization, "-");
        const std::vector<QxDrvEntry> rules = drv_->table_rows(kAutoClntAuthFold);
        ASSERT_EQ(rules.size(), *w.body ? 1u : 0u);
        if (!rules.empty()) {
            EXPECT_EQ(rules[0].key[1], ntohl(inet_addr("127.0.0.1")));
        }
        // The record served once.
        EXPECT_NE(curl(creds, "http://10.0.0.5" + link).find("IM9 form has expired."), std::string::npos);
        records().clear();
        const std::string next = curl(creds);
        EXPECT_EQ(next.rfind("HTTP/1.0 200", 0), 0u) << next;
        EXPECT_EQ(auth_pages_test::forms_of(next).size(), 0u) << next;
        ASSERT_EQ(forwarded().size(), 2u);
        const std::vector<std::string> r = reasons();
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back().rfind("previous authentication", 0), 0u) << r.back();
    }
    // A body one buffer cannot hold cannot wait for a form: the request is
    // refused rather than run later without it.
    std::ofstream(dir_ + "/big") << std::string(static_cast<size_t>(http_conf.buffer_size), 'b');
    const std::string creds = fresh_chain();
    const size_t records_before = http_redirect_tbl().size();
    const std::string refused = curl("-H 'Expect:' " + creds + "--data-binary @" + dir_ + "/big");
    EXPECT_NE(refused.find("(error 7)"), std::string::npos) << refused.substr(0, 400);
    EXPECT_TRUE(auth_pages_test::forms_of(refused).empty());
    EXPECT_TRUE(forwarded().empty());
    EXPECT_EQ(http_redirect_tbl().size(), records_before);
}

// The body a browser posts for the form: its own values, the typed fields
// filled in.
std::string body_of(const auth_pages_test::Form& f, const std::map<std::string, std::string>& typed) {
    std::string body;
    for (const std::string& name : f.names) {
        std::string value = typed.count(name) ? typed.at(name) : f.values.count(name) ? f.values.at(name) : "";
        for (char& ch : value)
            if (ch == ' ') ch = '+';
        body += (body.empty() ? "" : "&") + name + "=" + value;
    }
    return body;
}

// A chain the engine refused ends its exchange; another try goes through the
// server's own form, which wants the next password of the old chain before
// it writes the new one. The chain written then serves.
TEST_F(AuthFlow, SKeyChainsTheEngineRefusedAreSetThroughTheServersOwnForm) {
    ASSERT_NO_FATAL_FAILURE(dora_at_eleven());
    std::vector<auth_pages_test::Form> forms =
        auth_pages_test::forms_of(curl("--proxy-user 'dora:" + std::string(answer10) + "'"));
    ASSERT_EQ(forms.size(), 1u);
    std::string page = post(forms[0].action, body_of(forms[0], {{"3604533", "0"}, {"3735603", "x"}}));
    EXPECT_NE(page.find("Illegal S/Key chain length"), std::string::npos) << page;
    auto next_answer = [n = 9]() mutable {
        char answer[17];
        skey_otp(answer, "skey secret", "seed9", n--);
        return std::string(answer);
    };
    struct T {
        const char* label;
        std::map<std::string, std::string> typed;  // "*" in password: the old chain's next one
        const char* shown;
        bool final_page;
    };
    const T ts[] = {
        {"fields missing", {{"password", "x"}, {"length", ""}}, "ERROR: Error in transferring data.", false},
        {"wrong old password", {{"password", "guess"}, {"length", "50"}, {"new_chain", new_last}},
         "ERROR: Your S/key password was not authorized.", false},
        {"chain length zero", {{"password", "*"}, {"length", "0"}, {"new_chain", new_last}},
         "ERROR: Illegal S/key chain length.", false},
        {"chain length past four digits", {{"password", "*"}, {"length", "100000"}, {"new_chain", new_last}},
         "ERROR: Illegal S/key chain length.", false},
        {"last password unusable", {{"password", "*"}, {"length", "50"}, {"new_chain", "not a key"}},
         "ERROR: Illegal new S/key password.", false},
        {"accepted", {{"password", "*"}, {"length", "50"}, {"new_chain", new_last}}, "New S/key chain accepted.",
         true},
    };
    for (const T& t : ts) {
        SCOPED_TRACE(t.label);
        forms = auth_pages_test::forms_of(page);
        ASSERT_EQ(forms.size(), 1u) << page;
        EXPECT_EQ(forms[0].names, (std::vector<std::string>{"page", "password", "length", "new_chain", "action"}));
        EXPECT_EQ(forms[0].values.at("page"), "new_skey_chain");
        std::map<std::string, std::string> typed = t.typed;
        if (typed.count("password") && typed["password"] == "*") typed["password"] = next_answer();
        std::string body = body_of(forms[0], typed);
        if (!t.typed.count("new_chain")) body = "page=new_skey_chain&password=" + typed["password"];
        page = post(forms[0].action, body);
        EXPECT_NE(page.find(t.shown), std::string::npos) << page;
        EXPECT_EQ(auth_pages_test::forms_of(page).empty(), t.final_page) << page;
    }
    EXPECT_EQ(forwarded().size(), 1u);
    const std::string link = continue_link(page);
    ASSERT_EQ(link.rfind("/qxauthredirect127.0.0.1id", 0), 0u) << page;
    // The link leads back to the request, which the browser asks again with
    // the credentials it had.
    EXPECT_NE(curl("-L --proxy-user 'dora:" + std::string(answer10) + "'", "http://10.0.0.5" + link).find("forwarded"),
              std::string::npos);
    EXPECT_EQ(forwarded().size(), 2u);
    // The new chain serves from now on.
    clock_skew() = 301 * 1000.0;
    EXPECT_EQ(curl("--proxy-user 'dora:" + std::string(new_answer) + "'").rfind("HTTP/1.0 200", 0), 0u);
    EXPECT_EQ(forwarded().size(), 3u);
    expect_logs_without({answer10, new_last, new_answer, "guess"});
}

// A PIN the engine refused ends its exchange; another try goes through the
// server's own form to the ACE client on the server's chain.
TEST_F(AuthFlow, SecurIdPinsTheEngineRefusedAreSetThroughTheServersOwnForm) {
    struct P {
        const char* label;
        std::vector<const char*> own;  // the ACE client's answers to the server's own check
        size_t posted;                 // which form of the page
        std::map<std::string, std::string> typed;
        const char* call;   // what the ACE client is sent, or null for no call
        const char* shown;  // on the reply page
        bool granted;
    };
    const P ps[] = {
        {"typed PIN taken", {"sd_init 0", "sd_check 5 sel=1 min=4 max=8", "sd_pin 6", "sd_close 0"}, 0,
         {{"password", "333333"}, {"PIN", "4321"}}, "sd_pin 4321 0", "New PIN accepted", true},
        {"made PIN shown", {"sd_init 0", "sd_check 5 sel=1 pin=5555", "sd_pin 6", "sd_close 0"}, 1,
         {{"password", "333333"}}, "sd_pin 5555 0", "Your new PIN is : 5555", true},
        {"PIN refused again", {"sd_init 0", "sd_check 5 sel=1 min=4 max=8", "sd_pin 0", "sd_close 0"}, 0,
         {{"password", "333333"}, {"PIN", "9"}}, "sd_pin 9 0", "ERROR: New PIN rejected. Please reenter.", false},
        {"passcode denied", {"sd_init 0", "sd_check 1", "sd_close 0"}, 0, {{"password", "333333"}, {"PIN", "4321"}},
         "sd_check gus 333333", "ERROR: Your Securid PASSCODE was not authorized.", false},
        {"PIN field missing", {}, 0, {{"password", "333333"}}, nullptr, "ERROR: Error in transferring data.", false},
    };
    for (const P& p : ps) {
        SCOPED_TRACE(p.label);
        http_auth_tbl().clear();
        forwarded().clear();
        std::vector<const char*> script = {"sd_init 0", "sd_check 5 sel=1 min=4 max=8", "sd_pin 0", "sd_close 0"};
        script.insert(script.end(), p.own.begin(), p.own.end());
        ace_script(script);
        std::vector<auth_pages_test::Form> forms = auth_pages_test::forms_of(curl("--proxy-user gus:111111"));
        ASSERT_EQ(forms.size(), 2u);
        const std::string refused = post(forms[0].action, body_of(forms[0], {{"1245253", "12"}}));
        EXPECT_NE(refused.find("New PIN rejected"), std::string::npos) << refused;
        forms = auth_pages_test::forms_of(refused);
        ASSERT_EQ(forms.size(), 2u) << refused;
        EXPECT_EQ(forms[0].names, (std::vector<std::string>{"page", "password", "PIN", "action"}));
        EXPECT_EQ(forms[0].values.at("page"), "new_securid_pin");
        EXPECT_EQ(forms[1].names, (std::vector<std::string>{"page", "password", "action"}));
        EXPECT_EQ(forms[1].values.at("page"), "gen_new_securid_pin");
        EXPECT_NE(refused.find("4 to 8 digits"), std::string::npos) << refused;
        const auth_pages_test::Form& f = forms[p.posted];
        std::string body = body_of(f, p.typed);
        if (!p.call) body = "page=new_securid_pin&password=333333";
        const std::string done = post(f.action, body);
        EXPECT_NE(done.find(p.shown), std::string::npos) << done;
        const std::string record = ace_record();
        const size_t own_start = record.find("sd_close");
        if (p.call) {
            EXPECT_NE(record.find(p.call, own_start), std::string::npos) << record;
            // Each check of the server's own gives its client back.
            EXPECT_NE(record.rfind("sd_close"), own_start) << record;
        } else {
            EXPECT_EQ(record.find("sd_init", own_start), std::string::npos) << record;
        }
        EXPECT_EQ(auth_pages_test::forms_of(done).empty(), p.granted) << done;
        if (p.granted) {
            const std::string link = continue_link(done);
            ASSERT_FALSE(link.empty()) << done;
            EXPECT_NE(curl("-L --proxy-user gus:111111", "http://10.0.0.5" + link).find("forwarded"), std::string::npos);
        }
        EXPECT_EQ(forwarded().size(), p.granted ? 1u : 0u);
    }
    expect_logs_without({"111111", "333333", "4321", "5555"});
}

// A directory on a private slapd whose user "ivan" has an internal password
// past its age, in a unit that lets users change it.
class AuthFlowDirectory : public AuthFlow {
protected:
    static std::string people(const std::string& uid) {
        return "uid=" + uid + ",ou=people," + std::string(ldaptest::kSuffix);
    }
    static void SetUpTestSuite() {
        const std::string here = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/'));
        std::ifstream schema(here + "/../au/qx9_schema.ldif");
        server_ = new ldaptest::Slapd;
        server_->extra_schema.assign(std::istreambuf_iterator<char>(schema), {});
        server_->extra_data = "dn: " + people("ivan") +
                              "\nobjectClass: inetOrgPerson\nobjectClass: qx9person\nuid: ivan\ncn: ivan\nsn: ivan\n"
                              "userPassword: {CRYPT}" + std::string(crypt("ivan1", "ef")) +
                              "\nqx9auth-method: Internal Password\nqx9pwdLastMod: 1-Jan-2000\n\n";
        reason_ = server_->start(true);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!reason_.empty()) GTEST_SKIP() << reason_;
        ASSERT_NO_FATAL_FAILURE(AuthFlow::SetUp());
        const std::string text = "(conf :units ( : (au1 :host (\"" + server_->host() + "\") :bind_dn (\"" +
                                 ldaptest::kAdmin + "\") :bind_password (" + ldaptest::kPassword +
                                 ") :base_dns ( : (\"ou=people," + ldaptest::kSuffix +
                                 "\" :priority (1))) :scheme_4 (1) :allow_change (1))) :limits (limits))";
        QxSet* conf = qxset_read_text(text.c_str());
        ASSERT_NE(conf, nullptr) << text;
        ASSERT_EQ(qxldap_load(conf), 0);
        qxset_free(conf);
    }
    void release() override {
        qxldap_unload();
        AuthFlow::release();
    }
    static ldaptest::Slapd* server_;
    static std::string reason_;
};

ldaptest::Slapd* AuthFlowDirectory::server_ = nullptr;
std::string AuthFlowDirectory::reason_;

// The update form comes for an expired password; a form that fails one of
// the checks comes again with its message; the one that passes stores the
// new password, the waiting request goes on, and the new password is the
// one taken from then on.
TEST_F(AuthFlowDirectory, AnExpiredInternalPasswordIsChangedThroughTheUpdateForm) {
    const std::string page = curl("--proxy-user ivan:ivan1");
    EXPECT_EQ(page.rfind("HTTP/1.0 200", 0), 0u) << page;
    EXPECT_NE(page.find("Your password has expired. Please enter a new one."), std::string::npos) << page;
    std::vector<auth_pages_test::Form> forms = auth_pages_test::forms_of(page);
    ASSERT_EQ(forms.size(), 1u) << page;
    EXPECT_EQ(forms[0].names, (std::vector<std::string>{"user", "6357026", "7077925", "7143461", "action"}));
    struct U {
        const char* label;
        const char* fresh;
        const char* retyped;
        const char* shown;  // on the reply, or null: the request went on
    };
    const U us[] = {
        {"retyped wrong", "ivan2x", "ivan3x", "You failed to verify the password."},
        {"same as the old one", "ivan1", "ivan1", "The new password is the same as the old one."},
        {"changed", "ivan2x", "ivan2x", nullptr},
    };
    std::string action = forms[0].action;
    for (const U& u : us) {
        SCOPED_TRACE(u.label);
        const std::string reply = post(action, body_of(forms[0], {{"6357026", "ivan1"},
                                                                  {"7077925", u.fresh},
                                                                  {"7143461", u.retyped}}));
        if (u.shown) {
            EXPECT_NE(reply.find(u.shown), std::string::npos) << reply;
            forms = auth_pages_test::forms_of(reply);
            ASSERT_EQ(forms.size(), 1u) << reply;
            action = forms[0].action;
            EXPECT_TRUE(forwarded().empty());
        } else {
            EXPECT_NE(reply.find("forwarded"), std::string::npos) << reply;
            EXPECT_EQ(forwarded().size(), 1u);
        }
    }
    const std::string stored = server_->ldapsearch(people("ivan"), "userPassword");
    EXPECT_EQ(stored.find(crypt("ivan1", "ef")), std::string::npos) << stored;
    // The old password is refused now and the new one taken, past the table.
    clock_skew() = 301 * 1000.0;
    http_auth_tbl().clear();
    EXPECT_EQ(curl("--proxy-user ivan:ivan1").rfind("HTTP/1.0 407", 0), 0u);
    EXPECT_EQ(curl("--proxy-user ivan:ivan2x").rfind("HTTP/1.0 200", 0), 0u);
    EXPECT_EQ(forwarded().size(), 2u);
    expect_logs_without({"ivan1", "ivan2x", "ivan3x"});
}

}  // namespace flow

// A reply of the server's chain without its data fails the request it
// answers; one with data is read member by member, with defaults.
TEST(AuthChainReply, RepliesAreReadAndOneWithoutDataFailsTheRequest) {
    struct R {
        const char* label;
        void (*fill)(QxSet* reply);
        int read, stage, scheme;
        const char* reason;
        int has_pin_info, min_pin_len;
    };
    const R rs[] = {
        {"no data", [](QxSet* r) { qxobj_set_str(r, "call_function", "receive_auth"); }, -1, -1, 0, "", 0, 1},
        {"empty data", [](QxSet* r) { qxobj_find_or_add(r, "data", 1); }, 0, -1, 0, "", 0, 1},
        {"refused",
         [](QxSet* r) {
             QxSet* d = qxobj_find_or_add(r, "data", 1);
             qxobj_set_int(d, "stage", -1);
             qxobj_set_int(d, "auth_scheme", 1);
             qxobj_set_str(d, "reason_msg", "SecurID");
         },
         0, -1, 1, "SecurID", 0, 1},
        {"PIN due",
         [](QxSet* r) {
             QxSet* d = qxobj_find_or_add(r, "data", 1);
             qxobj_set_int(d, "stage", 1);
             QxSet* info = qxobj_find_or_add(d, "securid_info", 1);
             qxobj_set_int(info, "user_selectable", 2);
             qxobj_set_int(info, "min_pin_len", 4);
         },
         0, 1, 0, "", 1, 4},
    };
    for (const R& r : rs) {
        SCOPED_TRACE(r.label);
        QxSet* reply = qxset_new("reply");
        r.fill(reply);
        http_chain_reply got;
        EXPECT_EQ(http_read_chain_reply(reply, 0, &got), r.read);
        EXPECT_EQ(got.stage, r.stage);
        EXPECT_EQ(got.scheme, r.scheme);
        EXPECT_EQ(got.reason, r.reason);
        EXPECT_EQ(got.has_pin_info, r.has_pin_info);
        EXPECT_EQ(got.min_pin_len, r.min_pin_len);
        auto sn = std::make_unique<http_sn>();
        EXPECT_EQ(receive_auth(reply, sn.get()), r.read < 0 ? -1 : r.stage);
        EXPECT_EQ(sn->has_error, r.read < 0 ? 1 : 0);
        EXPECT_EQ(sn->reason, r.read < 0 ? "IM9 internal error" : r.reason);
    }
}

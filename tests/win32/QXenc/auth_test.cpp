#include <memory>

#include "tests/win32/QXenc/auth_fixture.h"

using namespace auth_test;

namespace {

class CacheTest : public AuthTest {
protected:
    FakeHost host;
    std::unique_ptr<PasswordCache> cache = std::make_unique<PasswordCache>(host);
    void TearDown() override {
        cache.reset();
        AuthTest::TearDown();
    }
    const Sent& last() { return host.sent.back(); }
};

}  // namespace

// The first prompt opens the dialog; the typed answer keys the exchange and
// a second prompt is answered from the cache without a dialog.
TEST_F(CacheTest, TypedAnswerThenTheCache) {
    host.on_auth = FakeHost::types("alice", "pw1");
    cache->enqueue(3, exchange_request());
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(last().command, 4);
    EXPECT_EQ(last().get("user_name"), "alice");
    EXPECT_EQ(last().get("user_password"), "pw1");
    EXPECT_EQ(last().get("auth_type"), "static_password");
    EXPECT_EQ(last().get("packet_id"), "0x00000007");
    EXPECT_TRUE(last().has("full_authentication"));
    EXPECT_EQ(host.dialog_prompts, (std::vector<std::string>{QXENC_DEFAULT_PROMPT}));
    // The prompt belongs to the request it came with.
    EXPECT_EQ(cache->find("acme")->prompt, "");

    host.on_auth = nullptr;
    host.clock += 5;
    cache->enqueue(3, exchange_request(0x7f000001, 8));
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.dialogs.size(), 1u);
    EXPECT_EQ(last().get("user_password"), "pw1");
    EXPECT_EQ(last().get("packet_id"), "0x00000008");
    EXPECT_TRUE(cache->find("acme")->from_cache);
}

// The time limit and a time change make the user be asked again.
TEST_F(CacheTest, ExpiredEntriesAreAskedAgain) {
    struct Case {
        const char* name;
        int limit;
        int64_t later;
        bool time_change;
        bool asked_again;
    } cases[] = {
        {"within the limit", 10, 9 * 60, false, false},
        {"past the limit", 10, 10 * 60 + 1, false, true},
        {"no limit, long after", 0, 100000, false, false},
        {"a time change under a limit", 10, 1, true, true},
        {"a time change without a limit", 0, 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cache = std::make_unique<PasswordCache>(host);
        host.dialogs.clear();
        host.limit_minutes = c.limit;
        host.on_auth = FakeHost::types("alice", "pw1");
        cache->enqueue(3, exchange_request());
        host.clock += c.later;
        if (c.time_change) cache->time_changed();
        host.on_auth = FakeHost::types("alice", "pw2");
        cache->enqueue(3, exchange_request());
        EXPECT_EQ(host.dialogs.size(), c.asked_again ? 2u : 1u);
        EXPECT_EQ(last().get("user_password"), c.asked_again ? "pw2" : "pw1");
    }
}

// Requests arriving while a dialog is open wait; after it the first of them
// is handled, and those left within two seconds of it are refused at once
// (the engine then ends their sessions instead of waiting for its time-out).
TEST_F(CacheTest, TheQueueAndItsTwoSecondRule) {
    struct Case {
        const char* name;
        int64_t second_dialog_takes;  // seconds the second request's dialog stays open
        std::vector<std::string> dialogs;
        std::vector<std::string> passwords;  // of the answers, in order
    } cases[] = {
        // The first queued one comes from the cache; the next two follow
        // within two seconds and are refused.
        {"three during a dialog", -1, {"211:3"}, {"pw", "pw", "", ""}},
        // A second site's dialog that takes three seconds lets the next one
        // through.
        {"a slow second dialog", 3, {"211:3", "211:3"}, {"pw", "pw2", "pw", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        h.clock = 500;
        PasswordCache pc(h);
        bool first = true;
        h.on_auth = [&](SiteCredentials& e, int, bool) {
            if (first) {
                first = false;
                if (c.second_dialog_takes >= 0) pc.enqueue(3, exchange_request(0x7f000002, 2));
                else pc.enqueue(3, exchange_request(0x7f000001, 2));
                pc.enqueue(3, exchange_request(0x7f000001, 3));
                pc.enqueue(3, exchange_request(0x7f000001, 4));
                EXPECT_EQ(pc.queued(), 3u);
                e.user = "alice";
                e.password = "pw";
            } else {
                h.clock += c.second_dialog_takes;
                e.user = "bob";
                e.password = "pw2";
            }
            return IDOK;
        };
        pc.enqueue(3, exchange_request(0x7f000001, 1));
        EXPECT_EQ(h.dialogs, c.dialogs);
        std::vector<std::string> passwords;
        for (const Sent& s : h.sent) {
            EXPECT_EQ(s.command, 4);
            passwords.push_back(s.get("user_password") == "<none>" ? "" : s.get("user_password"));
        }
        EXPECT_EQ(passwords, c.passwords);
        // Every request got an answer; the refused ones an empty user name.
        EXPECT_EQ(h.sent.size(), 4u);
        EXPECT_EQ(h.sent.back().get("user_name"), "");
        EXPECT_EQ(pc.queued(), 0u);
        EXPECT_FALSE(pc.busy());
    }
}

// A cancel followed by a request within two seconds is answered as
// cancelled without a dialog; later the dialog comes again.
TEST_F(CacheTest, ACancelThenARequestWithinTwoSeconds) {
    cache->enqueue(16, ike_request({"firsttime"}));
    ASSERT_EQ(host.sent.size(), 1u) << testing::PrintToString(host.messages) << testing::PrintToString(host.dialogs);
    EXPECT_EQ(last().command, 16);
    EXPECT_TRUE(last().has("canceled"));
    EXPECT_EQ(cache->size(), 0u);
    host.clock += 1;
    cache->enqueue(16, ike_request({"firsttime"}));
    EXPECT_EQ(host.dialogs.size(), 1u);
    EXPECT_TRUE(last().has("canceled"));
    host.clock += 3;
    host.on_auth = FakeHost::types("alice", "pw");
    cache->enqueue(16, ike_request({"firsttime"}));
    EXPECT_EQ(host.dialogs.size(), 2u);
    EXPECT_FALSE(last().has("canceled"));
    EXPECT_EQ(last().get("user_password"), "pw");
}

// Requests lacking what their type needs, or whose gateway has no site, get
// message 132 and no answer.
TEST_F(CacheTest, DamagedRequestsGetTheInternalError) {
    auto without = [](QxSet* s, const char* name) {
        qxobj_remove_member(s, name);
        return s;
    };
    struct Case {
        const char* name;
        int type;
        QxSet* set;
    } cases[] = {
        {"exchange without src", 3, without(exchange_request(), "src")},
        {"exchange without dst", 3, without(exchange_request(), "dst")},
        {"exchange without packet_id", 3, without(exchange_request(), "packet_id")},
        {"challenge without gw", 10, without(challenge_request("p", {}), "gw")},
        {"IKE without gw", 16, without(ike_request({}), "gw")},
        {"a gateway of no site", 24, ike_request({}, nullptr, 0x01020304)},
        {"a gateway that is no number", 3, [] {
             QxSet* s = exchange_request();
             qxobj_set_str(s, "gw", "zz");
             return s;
         }()},
        {"set password without a site", 14, qxset_new("")},
        {"an unknown type", 5, exchange_request()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.messages.clear();
        cache->enqueue(c.type, c.set);
        EXPECT_EQ(host.messages, (std::vector<std::string>{"132"}));
    }
    EXPECT_TRUE(host.sent.empty());
    EXPECT_TRUE(host.dialogs.empty());
    EXPECT_EQ(cache->size(), 0u);
}

// Where the credentials come from, in order.
TEST_F(CacheTest, AnswerSources) {
    static int agent_status;
    static std::vector<std::string> agent_calls;
    static const QxencAuthAgent agent = {
        [](const char* site, char* user, int, uintptr_t* session) {
            agent_calls.push_back(std::string("start:") + site);
            std::snprintf(user, 256, "agent-user");
            *session = 77;
            return agent_status;
        },
        [](const char* site, char* user, int, char* response, int) {
            agent_calls.push_back(std::string("user_and_response:") + site);
            std::snprintf(user, 256, "agent-user");
            std::snprintf(response, 256, "agent-pw");
            return agent_status;
        },
        [](uintptr_t session, const char* prompt, char* response, int size) {
            agent_calls.push_back("respond:" + std::to_string(session) + ":" + prompt + ":" + std::to_string(size));
            std::snprintf(response, static_cast<size_t>(size), "agent-response");
            return agent_status;
        },
        [](uintptr_t session, int status, const char*) {
            agent_calls.push_back("end:" + std::to_string(session) + ":" + std::to_string(status));
            return 0;
        },
    };
    struct Case {
        const char* name;
        int type;
        bool session, session_cert, use_agent, entelligence;
        int status;  // of the agent or the login
        const char* user;   // of the answer
        const char* password;
        bool cancelled;
        const char* dialog;  // "" for none
    } cases[] = {
        {"session, static", 3, true, false, false, false, 0, "sess", "spw", false, ""},
        {"session, certificate", 16, true, true, false, false, 0, "cn=Alice, o=acme", "spw", false, ""},
        {"session, certificate login fails", 16, true, true, false, false, -1, nullptr, nullptr, false, ""},
        {"agent, first IKE prompt", 16, false, false, true, false, 0, "agent-user", "agent-pw", false, ""},
        {"agent, an exchange starts a session", 3, false, false, true, false, 0, "agent-user", "", false, ""},
        {"agent cancels", 16, false, false, true, false, 1, "", "", true, ""},
        {"agent fails", 16, false, false, true, false, 5, "", "", true, ""},
        {"Entelligence logs in", 16, false, false, false, true, 0, "cn=Alice, o=acme", "", false, ""},
        {"Entelligence refused", 16, false, false, false, true, -8598, "", "", true, ""},
        {"Entelligence needs the dialog", 16, false, false, false, true, -8689, "typed", "tpw", false, "211:16"},
        {"Entelligence other status", 16, false, false, false, true, -1, "", "", false, ""},
        {"Entelligence not for type 24", 24, false, false, false, true, 0, "typed", "tpw", false, "211:24"},
        {"nothing: the dialog", 16, false, false, false, false, 0, "typed", "tpw", false, "211:16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        {
            PasswordCache pc(h);
            h.has_session = c.session;
            h.sess.user = c.session_cert ? "" : "sess";
            h.sess.password = "spw";
            h.sess.use_certificate = c.session_cert;
            h.agent_ = c.use_agent ? &agent : nullptr;
            agent_status = c.status;
            agent_calls.clear();
            h.entelligence = c.entelligence;
            h.login_status = c.status;
            h.on_auth = FakeHost::types("typed", "tpw");
            pc.enqueue(c.type, c.type == 3 ? exchange_request() : ike_request({"firsttime"}));
            EXPECT_EQ(h.dialogs.empty() ? "" : h.dialogs[0], std::string(c.dialog));
            if (!c.user) {
                EXPECT_TRUE(h.sent.empty());
            } else {
                ASSERT_EQ(h.sent.size(), 1u);
                const Sent& s = h.sent[0];
                EXPECT_EQ(s.get("user_name"), c.user);
                EXPECT_EQ(s.get("user_password"), c.password);
                EXPECT_EQ(s.has("canceled"), c.cancelled);
                const bool cert = c.session_cert || (c.entelligence && c.status == 0 && c.type != 24);
                EXPECT_EQ(s.get("auth_type"), cert ? "certfile" : "static_password");
                EXPECT_EQ(s.has("et_ctx"), cert);
            }
            if (c.status == 5 && c.use_agent) {
                EXPECT_EQ(h.logs, (std::vector<std::string>{"OnGetPasswordBody: Unexpected reply from GetResponseFromGuilib"}));
            }
            if (c.entelligence && c.status == -8598) {
                EXPECT_EQ(h.notices, (std::vector<std::string>{"You can change the selection also from 'Certificates' menu."}));
            }
            if (c.session_cert && c.status == 0) {
                kvEntReleaseContext(&h.sess.context);
            }
        }
        // The agent session opened by a start ends with the entry.
        if (c.use_agent && c.type == 3 && c.status == 0) {
            EXPECT_EQ(agent_calls, (std::vector<std::string>{"start:acme", "end:77:1"}));
        }
        if (h.sent.size() == 1 && h.sent[0].has("et_ctx")) {
            EXPECT_EQ(h.handed_contexts, 1);
        }
    }
}

// Whether the typed password stays in the cache: by type, option and prompt.
TEST_F(CacheTest, CachingRules) {
    struct Case {
        const char* name;
        int type;
        bool option;
        const char* prompt;
        bool hybrid;
        bool kept;
    } cases[] = {
        {"exchange, option on", 3, true, nullptr, false, true},
        {"exchange, option off", 3, false, nullptr, false, false},
        {"challenge, OS password", 10, true, "Enter OS password:", false, true},
        {"challenge, Ironmoss password", 10, true, "Ironmoss password:", false, true},
        {"challenge, Ironmoss authentication", 10, true, "Ironmoss authentication code", false, true},
        {"challenge, a token code", 10, true, "Enter the token code:", false, false},
        {"challenge, OS password, option off", 10, false, "OS password", false, false},
        {"hybrid first prompt, option on", 16, true, nullptr, true, true},
        {"hybrid first prompt, option off", 16, false, nullptr, true, false},
        {"plain first prompt, option off", 16, false, nullptr, false, true},
        {"hybrid IKE prompt, OS password", 24, true, "OS password", true, true},
        {"hybrid IKE prompt, other text", 24, true, "PIN", true, false},
        {"plain IKE prompt, option off", 24, false, "PIN", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        PasswordCache pc(h);
        h.cache = c.option;
        h.on_auth = FakeHost::types("alice", "pw");
        QxSet* request = nullptr;
        if (c.type == 3) request = exchange_request();
        else if (c.type == 10) request = challenge_request(c.prompt, {});
        else if (c.hybrid) request = ike_request({"is_hybrid"}, c.prompt);
        else request = ike_request({}, c.prompt);
        pc.enqueue(c.type, request);
        ASSERT_EQ(h.sent.size(), 1u);
        EXPECT_EQ(h.sent[0].get("user_password"), "pw");
        ASSERT_NE(pc.find("acme"), nullptr);
        EXPECT_EQ(pc.find("acme")->password, c.kept ? "pw" : "");
    }
}

// An entry without a password (the site does not cache them) fills the
// user name of the next dialog instead of answering with an empty password.
TEST_F(CacheTest, AnEntryWithoutPasswordAsksAgain) {
    host.cache = false;
    host.on_auth = FakeHost::types("alice", "pw");
    cache->enqueue(3, exchange_request());
    host.clock += 5;
    std::string shown_user;
    host.on_auth = [&](SiteCredentials& e, int, bool) {
        shown_user = e.user;
        e.password = "pw-again";
        return IDOK;
    };
    cache->enqueue(3, exchange_request());
    EXPECT_EQ(host.dialogs.size(), 2u);
    EXPECT_EQ(shown_user, "alice");
    EXPECT_EQ(last().get("user_password"), "pw-again");
}

// A challenge's answer carries the data command 10 reads back: the peer's
// address and the opaque bytes under the prompt's names.
TEST_F(CacheTest, AChallengeAnswerKeepsItsAddressAndOpaqueBytes) {
    host.on_auth = FakeHost::types("bob", "code");
    cache->enqueue(10, challenge_request("Enter the token code:", {}));
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(last().command, 10);
    EXPECT_EQ(last().get("rdp_addr"), "00112233445566778899aabbccddeeff00112233445566778899aabb");
    EXPECT_EQ(last().get("opaque"), "0a0b0c");
    EXPECT_EQ(last().get("opqlen"), "3");
    EXPECT_EQ(last().get("prompt"), "Enter the token code:");
    EXPECT_EQ(last().get("user_name"), "bob");
    EXPECT_EQ(last().get("user_password"), "code");
    EXPECT_TRUE(last().has("request"));
    EXPECT_TRUE(last().has("reply"));
}

// A completed authentication: the result dialog for a new entry; a cached
// and authenticated one is told without it unless a policy message came.
TEST_F(CacheTest, CompletedAuthentications) {
    host.on_auth = FakeHost::types("alice", "pw");
    cache->enqueue(24, ike_request({"done", "authenticated"}));
    EXPECT_EQ(host.dialogs, (std::vector<std::string>{"129:ok"}));
    EXPECT_FALSE(last().has("canceled"));
    host.clock += 5;
    cache->enqueue(24, ike_request({"done"}));
    EXPECT_EQ(host.dialogs.back(), "129:failed");
    EXPECT_TRUE(last().has("canceled"));
    EXPECT_EQ(cache->find("acme"), nullptr);
}

TEST_F(CacheTest, SetPasswordEraseAndForget) {
    auto set_request = [] {
        QxSet* s = qxset_new("");
        qxobj_set_str(s, "sitename", "acme");
        return s;
    };
    host.on_auth = FakeHost::types("alice", "pw");
    EXPECT_EQ(cache->set_password("acme"), 1);
    EXPECT_EQ(host.dialogs, (std::vector<std::string>{"211:14"}));
    EXPECT_EQ(cache->find("acme")->password, "pw");
    EXPECT_TRUE(host.sent.empty());
    // Replacing asks first; no keeps the old one.
    host.ask_answer = 0;
    host.on_auth = FakeHost::types("alice", "other");
    EXPECT_EQ(cache->set_password("acme"), 0);
    EXPECT_EQ(host.asked, (std::vector<int>{125}));
    EXPECT_EQ(cache->find("acme")->password, "pw");
    host.ask_answer = 1;
    EXPECT_EQ(cache->set_password("acme"), 1);
    EXPECT_EQ(cache->find("acme")->password, "other");
    // Erase all asks (121); no keeps them.
    host.ask_answer = 0;
    EXPECT_EQ(cache->erase_passwords(true), 0);
    EXPECT_EQ(cache->size(), 1u);
    EXPECT_EQ(cache->erase_passwords(false), 1);
    EXPECT_EQ(cache->size(), 0u);
    // One site: the engine hears of it in state 6.
    host.ask_answer = 1;
    cache->set_password("acme");
    host.doc_state = 6;
    EXPECT_NE(cache->erase_site("acme"), 0);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(last().command, 9);
    EXPECT_EQ(cache->erase_site("acme"), 0);
    // A removed site's entry goes; type 14 prompts send nothing.
    cache->set_password("acme");
    QxSet* gone = set_request();
    cache->site_removed(gone);
    QxSet_unref(gone);
    EXPECT_EQ(cache->size(), 0u);
    cache->enqueue(14, set_request());
    EXPECT_EQ(host.sent.size(), 1u);
}

// The refused answers of the topology check.
TEST_F(CacheTest, RefusedAnswers) {
    struct Case {
        int type;
        int command;
        const char* member;
    } cases[] = {{3, 4, "user_name"}, {10, 10, "canceled"}, {16, 16, "canceled"}, {24, 24, "canceled"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        host.sent.clear();
        QxSet* r = c.type == 3 ? exchange_request() : c.type == 10 ? challenge_request("p", {}) : ike_request({});
        qxenc_auth_request(*cache, c.type, r, QXENC_TOPO_REFUSE);
        ASSERT_EQ(host.sent.size(), 1u);
        EXPECT_EQ(last().command, c.command);
        EXPECT_TRUE(last().has(c.member));
        if (c.type == 3) {
            EXPECT_EQ(last().get("user_name"), "");
        }
        QxSet_unref(host.sent[0].set);
    }
    host.sent.clear();
    EXPECT_TRUE(host.dialogs.empty());
    host.send_fails = true;
    qxenc_auth_request(*cache, 3, exchange_request(), QXENC_TOPO_REFUSE);
    EXPECT_EQ(host.messages, (std::vector<std::string>{"132"}));
}

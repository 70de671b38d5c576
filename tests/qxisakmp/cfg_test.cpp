// Configuration transactions after a hybrid phase 1: extended
// authentication between the gateway's engine and the client's, packets
// a gateway or client may send damaged, and the ZLan payload.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxprint.h"
#include "qxisakmp/isakmp_cfg.h"
#include "qxisakmp/isakmp_debug.h"
#include "qxisakmp/isakmp_notices.h"
#include "tests/qxisakmp/cfg_fixture.h"
#include "tests/qxisakmp/ike_fixture.h"

using namespace cfgtest;

namespace {

std::vector<std::string>& notices() {
    static std::vector<std::string> texts;
    return texts;
}

class CfgTest : public ::testing::Test {
protected:
    void SetUp() override {
        notices().clear();
        qxisakmpd_set_notice_sender([](int, const uint8_t*, size_t, const char* text) {
            notices().emplace_back(text != nullptr ? text : "");
            return 0;
        });
        install_test_hooks();
        install_doubles();
        user_ = qxset_read_text("(bob\n\t:type (user)\n)\n");
        QxSet_ref(user_);
    }
    void TearDown() override {
        QxSet_unref(user_);
        qxisakmpd_set_notice_sender(nullptr);
        qxike_set_cfg_hooks(QxIkeCfgHooks{});
        qxike_set_engine_hooks(QxIkeEngineHooks{});
    }
    QxIkeSa sa_ = phase1_sa();
    QxSet* user_ = nullptr;
};

// The log and the IKE dump for the length of a scope, debug lines on, in
// files of this run alone: the secrets must show in neither, as text or as
// the dump's hex.
class SecretWatch {
public:
    explicit SecretWatch(const std::string& name)
        : dir_(::testing::TempDir() + "/" + name + "." + std::to_string(getpid())) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        opened_ = qx_log_open((dir_ + "/xauth.log").c_str(), 0) == 0;
        qx_verbose = 1;
        qxisakmp_set_debug_file((dir_ + "/xauth.dump").c_str());
    }
    ~SecretWatch() {
        stop();
        std::filesystem::remove_all(dir_);
    }
    SecretWatch(const SecretWatch&) = delete;
    SecretWatch& operator=(const SecretWatch&) = delete;
    bool opened() const { return opened_; }
    // Ends the watch: each file holds the text must, and none of the secrets.
    void expect_none_of(std::initializer_list<std::string> secrets, const std::string& must) {
        stop();
        for (const char* file : {"/xauth.log", "/xauth.dump"}) {
            std::ifstream in(dir_ + file);
            std::stringstream got;
            got << in.rdbuf();
            const std::string text = got.str();
            EXPECT_NE(text.find(must), std::string::npos) << file;
            for (const std::string& secret : secrets) {
                EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << file;
                std::string hex;
                for (unsigned char ch : secret) {
                    char two[4];
                    std::snprintf(two, sizeof two, "%02x ", ch);
                    hex += two;
                }
                EXPECT_EQ(text.find(hex), std::string::npos) << secret << " in hex in " << file;
            }
        }
    }

private:
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        qx_verbose = verbose_;
        qx_log_close();
        qxisakmp_set_debug_file(nullptr);
    }
    std::string dir_;
    bool opened_ = false;
    bool stopped_ = false;
    const int verbose_ = qx_verbose;
};

std::string status_and_message(const Opened& o) {
    const Attr* s = o.find(ATT_XAUTH_STATUS);
    const Attr* m = o.find(ATT_XAUTH_MESSAGE);
    return (s ? std::to_string(s->value) : std::string("-")) + ":" + (m ? m->bytes : std::string("-"));
}

}  // namespace

// The whole dialogue, gateway engine against client engine: name, password
// (typed at the prompt, given with the credentials, or asked by the back
// end's challenge), the status SET and its ACK.
TEST_F(CfgTest, ExtendedAuthenticationBetweenGatewayAndClient) {
    struct Case {
        const char* name;
        int method, force;
        int have_preshared;
        const char* credentials;  // "" none
        const char* typed;        // the prompt's answer, or null: never asked
        int back_end;             // -1 not used, else its result
        int status;
        const char* prompt;
    };
    const Case cases[] = {
        {"typed at the prompt", 0, 0, 1, "", "Zq9x!pw", -1, 1, "IKE password:"},
        {"given with the credentials", 0, 0, 1, "Zq9x!pw", nullptr, -1, 1, ""},
        {"forced pre-shared over a back end", 5, 1, 1, "Zq9x!pw", nullptr, -1, 1, ""},
        {"another length", 0, 0, 1, "Zq9x!p", nullptr, -1, 0, ""},
        {"same length, other bytes", 0, 0, 1, "Zq9x!pW", nullptr, -1, 0, ""},
        {"zero-length password", 0, 0, 1, "", "", -1, 0, "IKE password:"},
        {"user without a pre-shared secret", 0, 0, 0, "Zq9x!pw", nullptr, -1, 0, ""},
        {"back end's challenge answered", 5, 0, 1, "", "86420531", 1, 1, "Enter PIN:"},
        {"back end refuses", 5, 0, 1, "", "97531864", 0, 0, "Enter PIN:"},
    };
    // Everything logged and dumped on the way, to look for the secrets
    // (PINs long enough that no random identifier in the dump spells one).
    SecretWatch watch("cfg_xauth");
    ASSERT_TRUE(watch.opened());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install_test_hooks();
        install_doubles();
        doubles().preshared = "Zq9x!pw";
        doubles().method = c.method;
        doubles().force_preshared = c.force;
        doubles().have_preshared = c.have_preshared;
        End gw(sa_, true), client(sa_, false);
        if (*c.credentials) qxike_xauth_password(client.cxt(), c.credentials);

        // Name.
        ASSERT_EQ(gw.call(), QXIKE_CONTINUE);
        const Bytes name_req = gw.output();
        ASSERT_EQ(client.call(&name_req), QXIKE_SND_CONFIG_ANSWER);
        const Bytes name_reply = client.output();
        ASSERT_EQ(gw.call(&name_reply), QXIKE_PENDING);
        EXPECT_EQ(doubles().fetched_name, "alice");
        qxike_xauth_user_found(gw.cxt(), user_);

        // Password.
        int rc = gw.call();
        if (c.back_end >= 0) {
            ASSERT_EQ(rc, QXIKE_PENDING);
            EXPECT_EQ(doubles().au_starts, 1);
            qxike_xauth_question(gw.cxt(), "Enter PIN:", 1);
            rc = gw.call();
        }
        ASSERT_EQ(rc, QXIKE_CONTINUE);
        const Bytes pw_req = gw.output();
        Opened first;
        ASSERT_TRUE(open_packet(sa_, nullptr, pw_req, &first));
        // Without a secret to compare with, the gateway fails at once.
        const bool asked = first.type == CFG_REQUEST;
        EXPECT_EQ(asked, c.have_preshared == 1);
        if (asked) {
            rc = client.call(&pw_req);
            if (c.typed != nullptr) {
                ASSERT_EQ(rc, QXIKE_PENDING);
                EXPECT_EQ(doubles().prompts, 1);
                EXPECT_EQ(doubles().prompt_text, c.prompt);
                qxike_xauth_password(client.cxt(), c.typed);
                rc = client.call(&pw_req);
            } else {
                EXPECT_EQ(doubles().prompts, 0);
            }
            ASSERT_EQ(rc, QXIKE_SND_CONFIG_ANSWER);
            const Bytes pw_reply = client.output();
            rc = gw.call(&pw_reply);
            if (c.back_end >= 0 && *c.typed) {
                ASSERT_EQ(rc, QXIKE_PENDING);
                ASSERT_EQ(doubles().au_answers, std::vector<std::string>{c.typed});
                qxike_xauth_result(gw.cxt(), c.back_end);
                rc = gw.call();
            }
            ASSERT_EQ(rc, QXIKE_CONTINUE);
        }

        // Status and its acknowledgement.
        const Bytes set = gw.output();
        Opened o;
        ASSERT_TRUE(open_packet(sa_, nullptr, set, &o));
        EXPECT_EQ(o.type, CFG_SET);
        EXPECT_EQ(status_and_message(o), std::to_string(c.status) + ":" +
                                             (c.status ? kXAuthSuccessText : kXAuthFailureText));
        const int client_rc = client.call(&set);
        const Bytes ack = client.output();
        Opened a;
        ASSERT_TRUE(open_packet(sa_, set.data() + set.size() - 8, ack, &a));
        EXPECT_EQ(a.type, CFG_ACK);
        EXPECT_EQ(std::memcmp(a.id, o.id, 2), 0);
        EXPECT_EQ(status_and_message(a), std::to_string(c.status) + ":-");
        if (c.status) {
            EXPECT_EQ(client_rc, QXIKE_CALLAGAIN);
            EXPECT_EQ(client.p1().xauth_state, 4);
            EXPECT_EQ(client.notify(), 0);
            notices().clear();
            EXPECT_EQ(gw.call(&ack), QXIKE_P1_SA_ESTABLISHED);
            EXPECT_EQ(notices(), std::vector<std::string>{"User Authenticated. "});
            EXPECT_EQ(hook_log().stored.size(), 2u);  // each end stores its phase-1 SA
            EXPECT_TRUE(doubles().failures.empty());
        } else {
            // The failure is recorded, not sent: no informational follows.
            EXPECT_EQ(client_rc, QXIKE_SND_CONFIG_ANSWER);
            EXPECT_EQ(client.p1().xauth_state, 5);
            EXPECT_EQ(client.notify(), QXIKE_NOTIFY_XAUTH_FAILED);
            EXPECT_EQ(client.cxt()->notified, 1);
            EXPECT_EQ(qxike_cfg_user_text(client.cxt()), kXAuthFailureText);
            EXPECT_TRUE(hook_log().stored.empty());
            EXPECT_EQ(gw.call(&ack), QXIKE_ERROR);
            EXPECT_EQ(doubles().failures.size(), 1u);
        }
        EXPECT_EQ(doubles().au_starts, c.back_end >= 0 ? 1 : 0);
    }
    watch.expect_none_of({"Zq9x!p", "86420531", "97531864"}, "ATT_XAUTH_USER_PASSWORD");
}

// What the client does with each packet a gateway may send first: the
// answer it gives, or the notify type it fails with; a refused packet
// changes nothing, so the good request after it is still answered.
TEST_F(CfgTest, ClientChecksEachGatewayPacket) {
    const uint8_t id[2] = {0x12, 0x34};
    const std::vector<Attr> name_req = {{ATT_XAUTH_TYPE, 1, 0, ""}, {ATT_XAUTH_USER_NAME, 0, 0, ""}};
    struct Case {
        const char* name;
        std::vector<Attr> attrs;
        uint8_t type;
        Spoil spoil;
        int rc;
        int notify;
    };
    auto other_cookie = [](Bytes& p) { p[3] ^= 1; };
    const Case cases[] = {
        {"a name request", name_req, CFG_REQUEST, {}, QXIKE_SND_CONFIG_ANSWER, 0},
        {"a name request without the name", {{ATT_XAUTH_TYPE, 1, 0, ""}}, CFG_REQUEST, {}, QXIKE_ERROR, 0},
        {"a name request of another XAUTH type", {{ATT_XAUTH_TYPE, 1, 1, ""}, {ATT_XAUTH_USER_NAME, 0, 0, ""}},
         CFG_REQUEST, {}, QXIKE_ERROR, 0},
        {"a SET where a REQUEST belongs", name_req, CFG_SET, {}, QXIKE_ERROR, 0},
        {"not encrypted", name_req, CFG_REQUEST, {nullptr, nullptr, nullptr, false}, QXIKE_SND_NOTIFY, 8},
        {"a HASH wrong in one bit", name_req, CFG_REQUEST, {nullptr, [](Bytes& p) { p[40] ^= 1; }, nullptr},
         QXIKE_SND_NOTIFY, 24},
        {"another cookie", name_req, CFG_REQUEST, {nullptr, nullptr, other_cookie}, QXIKE_SND_NOTIFY, 4},
        {"an attribute longer than its payload", name_req, CFG_REQUEST,
         {[](Bytes& a) { a[a.size() - 1] = 9; a[14] = 0x7f; }, nullptr, nullptr}, QXIKE_SND_NOTIFY, 16},
        {"an attribute payload cut inside an attribute header", name_req, CFG_REQUEST,
         {[](Bytes& a) { a.erase(a.end() - 2, a.end()); a[3] = static_cast<uint8_t>(a.size()); }, nullptr, nullptr},
         QXIKE_SND_NOTIFY, 16},
        {"a reserved byte set", name_req, CFG_REQUEST, {[](Bytes& a) { a[5] = 1; }, nullptr, nullptr},
         QXIKE_SND_NOTIFY, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install_test_hooks();
        End client(sa_, false);
        const Bytes p = make_packet(sa_, 0x01020304, nullptr, c.type, id, c.attrs, c.spoil);
        EXPECT_EQ(client.call(&p), c.rc);
        EXPECT_EQ(client.notify(), c.notify);
        if (c.rc == QXIKE_SND_CONFIG_ANSWER) {
            Opened o;
            ASSERT_TRUE(open_packet(sa_, p.data() + p.size() - 8, client.output(), &o));
            EXPECT_EQ(o.type, CFG_REPLY);
            EXPECT_EQ(o.msgid, 0x01020304u);
            EXPECT_EQ(std::memcmp(o.id, id, 2), 0);
            ASSERT_NE(o.find(ATT_XAUTH_USER_NAME), nullptr);
            EXPECT_EQ(o.find(ATT_XAUTH_USER_NAME)->bytes, "alice");
            EXPECT_EQ(client.p1().xauth_state, 3);
        } else if (c.notify != 0) {
            EXPECT_EQ(client.p1().xauth_state, 1) << "a refused packet changed the state";
        }
    }
}

// The password request and the status, after the name was given; a
// password leaves only in the REPLY, once.
TEST_F(CfgTest, ClientAnswersPasswordRequestsAndStatus) {
    const uint8_t id[2] = {0x55, 0x66};
    const Attr type0 = {ATT_XAUTH_TYPE, 1, 0, ""};
    struct Case {
        const char* name;
        std::vector<Attr> attrs;
        uint8_t type;
        const char* credentials;
        int rc;
        int prompts;
        int state;
        const char* text;  // for the user, or null
    };
    const Case cases[] = {
        {"a challenge with the password given before", {type0, {ATT_XAUTH_CHALLENGE, 0, 0, "PIN?"}, {ATT_XAUTH_USER_PASSWORD, 0, 0, ""}},
         CFG_REQUEST, "pw", QXIKE_SND_CONFIG_ANSWER, 0, 3, nullptr},
        {"a challenge without a password", {type0, {ATT_XAUTH_CHALLENGE, 0, 0, "PIN?"}, {ATT_XAUTH_USER_PASSWORD, 0, 0, ""}},
         CFG_REQUEST, "", QXIKE_PENDING, 1, 3, nullptr},
        {"a password request without a text", {type0, {ATT_XAUTH_USER_PASSWORD, 0, 0, ""}}, CFG_REQUEST, "pw",
         QXIKE_ERROR, 0, 3, nullptr},
        {"status 0 with a message", {{ATT_XAUTH_STATUS, 1, 0, ""}, {ATT_XAUTH_MESSAGE, 0, 0, "x"}}, CFG_SET, "",
         QXIKE_SND_CONFIG_ANSWER, 0, 5, "x"},
        {"status 0 alone", {{ATT_XAUTH_STATUS, 1, 0, ""}}, CFG_SET, "", QXIKE_SND_CONFIG_ANSWER, 0, 5,
         kXAuthFailureText},
        {"status 1", {{ATT_XAUTH_STATUS, 1, 1, ""}, {ATT_XAUTH_MESSAGE, 0, 0, "welcome"}}, CFG_SET, "",
         QXIKE_CALLAGAIN, 0, 4, "welcome"},
        {"a status of another value", {{ATT_XAUTH_STATUS, 1, 7, ""}}, CFG_SET, "", QXIKE_SND_CONFIG_ANSWER, 0, 5,
         kXAuthFailureText},
        {"an unknown attribute is ignored", {{ATT_XAUTH_STATUS, 1, 1, ""}, {16520, 1, 0, ""}}, CFG_SET, "",
         QXIKE_CALLAGAIN, 0, 4, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install_test_hooks();
        install_doubles();
        End client(sa_, false);
        if (*c.credentials) qxike_xauth_password(client.cxt(), c.credentials);
        const Bytes name = make_packet(sa_, 0x0a0a0a0a, nullptr, CFG_REQUEST, id,
                                       {type0, {ATT_XAUTH_USER_NAME, 0, 0, ""}});
        ASSERT_EQ(client.call(&name), QXIKE_SND_CONFIG_ANSWER);
        const Bytes p = make_packet(sa_, 0x0b0b0b0b, nullptr, c.type, id, c.attrs);
        EXPECT_EQ(client.call(&p), c.rc);
        EXPECT_EQ(doubles().prompts, c.prompts);
        EXPECT_EQ(client.p1().xauth_state, c.state);
        if (c.prompts) {
            EXPECT_EQ(doubles().prompt_text, "PIN?");
        }
        if (c.text) {
            EXPECT_EQ(qxike_cfg_user_text(client.cxt()), c.text);
        }
        if (c.rc == QXIKE_SND_CONFIG_ANSWER && c.state == 3) {
            Opened o;
            ASSERT_TRUE(open_packet(sa_, p.data() + p.size() - 8, client.output(), &o));
            EXPECT_EQ(o.type, CFG_REPLY);
            ASSERT_NE(o.find(ATT_XAUTH_USER_PASSWORD), nullptr);
            EXPECT_EQ(o.find(ATT_XAUTH_USER_PASSWORD)->bytes, c.credentials);
            // The password was freed once sent: a second request asks.
            const Bytes again = make_packet(sa_, 0x0c0c0c0c, nullptr, c.type, id, c.attrs);
            EXPECT_EQ(client.call(&again), QXIKE_PENDING);
            EXPECT_EQ(doubles().prompts, 1);
        }
        if (c.rc == QXIKE_CALLAGAIN) {
            EXPECT_EQ(hook_log().stored.size(), 1u);
        }
    }
}

// A gateway numbers the XAUTH attributes 13-20 or 16520-16527 and may ask
// for name and password at once: the client answers in the gateway's
// numbering with what it asked for, and acknowledges the status the same
// way. A missing type is the generic one in the later numbering only; no
// password of either numbering reaches the log or the dump.
TEST_F(CfgTest, ClientAnswersInTheGatewaysNumbering) {
    const uint8_t id[2] = {0x21, 0x43};
    const Attr name = {ATT_XAUTH_USER_NAME, 0, 0, ""};
    const Attr later_name = {16521, 0, 0, ""};
    const Attr later_password = {16522, 0, 0, ""};
    struct Case {
        const char* what;
        std::vector<Attr> request;
        const char* credentials;  // "" none: the user is asked, and types "typed-pw-7"
        int rc;
        const char* prompt;  // what the user was asked, or null: not asked
        std::string reply;   // the REPLY's attributes
        std::vector<Attr> status;  // the SET that follows, or none
        std::string ack;
        const char* text;  // for the user after the status, or null
    };
    const Case cases[] = {
        {"the older numbering", {{ATT_XAUTH_TYPE, 1, 0, ""}, name}, "", QXIKE_SND_CONFIG_ANSWER, nullptr,
         "13=0 14:alice", {{ATT_XAUTH_STATUS, 1, 1, ""}}, "20=1", nullptr},
        {"the older numbering without its type", {name}, "", QXIKE_ERROR, nullptr, "", {}, "", nullptr},
        {"the later numbering with its type", {{16520, 1, 0, ""}, later_name}, "", QXIKE_SND_CONFIG_ANSWER,
         nullptr, "16520=0 16521:alice", {{16527, 1, 1, ""}}, "16527=1", nullptr},
        {"the later numbering without a type", {later_name}, "", QXIKE_SND_CONFIG_ANSWER, nullptr, "16521:alice",
         {{16527, 1, 0, ""}, {16524, 0, 0, "denied here"}}, "16527=0", "denied here"},
        {"the later numbering with another type", {{16520, 1, 1, ""}, later_name}, "", QXIKE_ERROR, nullptr, "",
         {}, "", nullptr},
        {"name and password at once, the password given", {later_name, later_password}, "given-pw-3",
         QXIKE_SND_CONFIG_ANSWER, nullptr, "16521:alice 16522:given-pw-3", {{16527, 1, 1, ""}}, "16527=1",
         nullptr},
        {"name and password at once, typed", {later_name, later_password}, "", QXIKE_PENDING, "password:",
         "16521:alice 16522:typed-pw-7", {{16527, 1, 0, ""}}, "16527=0", kXAuthFailureText},
        {"name and password at once with a challenge",
         {{16520, 1, 0, ""}, {16525, 0, 0, "Token?"}, later_name, later_password}, "", QXIKE_PENDING, "Token?",
         "16520=0 16521:alice 16522:typed-pw-7", {}, "", nullptr},
        {"name and password at once, older numbering",
         {{ATT_XAUTH_TYPE, 1, 0, ""}, name, {ATT_XAUTH_USER_PASSWORD, 0, 0, ""}}, "given-pw-3",
         QXIKE_SND_CONFIG_ANSWER, nullptr, "13=0 14:alice 15:given-pw-3", {{ATT_XAUTH_STATUS, 1, 1, ""}}, "20=1",
         nullptr},
        {"mixed numberings: the later attributes are ignored", {{ATT_XAUTH_TYPE, 1, 0, ""}, name, later_password},
         "given-pw-3", QXIKE_SND_CONFIG_ANSWER, nullptr, "13=0 14:alice", {}, "", nullptr},
    };
    auto render = [](const Opened& o) {
        std::string s;
        for (const Attr& a : o.attrs)
            s += (s.empty() ? "" : " ") + std::to_string(a.type) +
                 (a.basic ? "=" + std::to_string(a.value) : ":" + a.bytes);
        return s;
    };
    SecretWatch watch("cfg_numbering");
    ASSERT_TRUE(watch.opened());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        install_test_hooks();
        install_doubles();
        End client(sa_, false);
        if (*c.credentials) qxike_xauth_password(client.cxt(), c.credentials);
        const Bytes req = make_packet(sa_, 0x0d0d0d0d, nullptr, CFG_REQUEST, id, c.request);
        ASSERT_EQ(client.call(&req), c.rc);
        EXPECT_EQ(doubles().prompts, c.prompt ? 1 : 0);
        if (c.prompt) {
            EXPECT_EQ(doubles().prompt_text, c.prompt);
            qxike_xauth_password(client.cxt(), "typed-pw-7");
            ASSERT_EQ(client.call(&req), QXIKE_SND_CONFIG_ANSWER);
        }
        if (c.rc == QXIKE_ERROR) continue;
        Opened o;
        ASSERT_TRUE(open_packet(sa_, req.data() + req.size() - 8, client.output(), &o));
        EXPECT_EQ(o.type, CFG_REPLY);
        EXPECT_EQ(render(o), c.reply);
        if (c.status.empty()) continue;
        const Bytes set = make_packet(sa_, 0x0e0e0e0e, nullptr, CFG_SET, id, c.status);
        const bool up = c.status[0].value == 1;
        EXPECT_EQ(client.call(&set), up ? QXIKE_CALLAGAIN : QXIKE_SND_CONFIG_ANSWER);
        EXPECT_EQ(client.p1().xauth_state, up ? 4 : 5);
        Opened a;
        ASSERT_TRUE(open_packet(sa_, set.data() + set.size() - 8, client.output(), &a));
        EXPECT_EQ(a.type, CFG_ACK);
        EXPECT_EQ(render(a), c.ack);
        EXPECT_EQ(hook_log().stored.size(), up ? 1u : 0u);
        if (c.text) {
            EXPECT_EQ(qxike_cfg_user_text(client.cxt()), c.text);
        }
    }
    watch.expect_none_of({"given-pw", "typed-pw"}, "ATT_XAUTH_USER_PASSWORD");
}

// What the gateway does with each answer to its name request.
TEST_F(CfgTest, GatewayChecksTheNameReply) {
    struct Case {
        const char* name;
        uint8_t type;
        std::vector<Attr> attrs;
        int other_id, other_msgid;
        int rc;
        int notify;
    };
    const Attr type0 = {ATT_XAUTH_TYPE, 1, 0, ""};
    const Case cases[] = {
        {"a REPLY", CFG_REPLY, {type0, {ATT_XAUTH_USER_NAME, 0, 0, "bob"}}, 0, 0, QXIKE_PENDING, 0},
        {"a name of 256 bytes", CFG_REPLY, {type0, {ATT_XAUTH_USER_NAME, 0, 0, std::string(256, 'n')}}, 0, 0,
         QXIKE_PENDING, 0},
        {"a name of 257 bytes", CFG_REPLY, {type0, {ATT_XAUTH_USER_NAME, 0, 0, std::string(257, 'n')}}, 0, 0,
         QXIKE_ERROR, 0},
        {"an empty name", CFG_REPLY, {type0, {ATT_XAUTH_USER_NAME, 0, 0, ""}}, 0, 0, QXIKE_ERROR, 0},
        {"an ACK for the REQUEST", CFG_ACK, {type0, {ATT_XAUTH_USER_NAME, 0, 0, "bob"}}, 0, 0, QXIKE_ERROR, 0},
        {"another identifier", CFG_REPLY, {type0, {ATT_XAUTH_USER_NAME, 0, 0, "bob"}}, 1, 0, QXIKE_SND_NOTIFY, 16},
        {"another message ID", CFG_REPLY, {type0, {ATT_XAUTH_USER_NAME, 0, 0, "bob"}}, 0, 1, QXIKE_SND_NOTIFY, 9},
        {"the name missing", CFG_REPLY, {type0}, 0, 0, QXIKE_ERROR, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install_test_hooks();
        install_doubles();
        End gw(sa_, true);
        ASSERT_EQ(gw.call(), QXIKE_CONTINUE);
        const Bytes req = gw.output();
        Opened o;
        ASSERT_TRUE(open_packet(sa_, nullptr, req, &o));
        EXPECT_EQ(o.type, CFG_REQUEST);
        ASSERT_NE(o.find(ATT_XAUTH_USER_NAME), nullptr);
        uint8_t id[2] = {o.id[0], static_cast<uint8_t>(o.id[1] ^ c.other_id)};
        uint8_t iv[8];
        next_iv(req, iv);
        const Bytes reply = make_packet(sa_, o.msgid ^ static_cast<uint32_t>(c.other_msgid), iv, c.type, id, c.attrs);
        EXPECT_EQ(gw.call(&reply), c.rc);
        EXPECT_EQ(gw.notify(), c.notify);
        EXPECT_EQ(doubles().fetches, c.rc == QXIKE_PENDING ? 1 : 0);
        if (c.rc == QXIKE_PENDING) {
            EXPECT_EQ(doubles().fetched_name, c.attrs[1].bytes);
        }
    }
}

// This program keeps no user database: the lookup fails, and so does the
// gateway's transaction.
TEST_F(CfgTest, GatewayWithoutAUserDatabaseFailsTheLookup) {
    QxIkeCfgHooks h = qxike_cfg_hooks();
    h.fetch_user = nullptr;
    qxike_set_cfg_hooks(h);
    End gw(sa_, true), client(sa_, false);
    ASSERT_EQ(gw.call(), QXIKE_CONTINUE);
    const Bytes req = gw.output();
    ASSERT_EQ(client.call(&req), QXIKE_SND_CONFIG_ANSWER);
    const Bytes reply = client.output();
    EXPECT_EQ(gw.call(&reply), QXIKE_ERROR);
}

// A user that the lookup did not find is told so in a failure SET.
TEST_F(CfgTest, GatewayTellsAUserItDidNotFind) {
    End gw(sa_, true), client(sa_, false);
    ASSERT_EQ(gw.call(), QXIKE_CONTINUE);
    const Bytes req = gw.output();
    ASSERT_EQ(client.call(&req), QXIKE_SND_CONFIG_ANSWER);
    const Bytes reply = client.output();
    ASSERT_EQ(gw.call(&reply), QXIKE_PENDING);
    ASSERT_EQ(gw.call(), QXIKE_CONTINUE);
    Opened o;
    ASSERT_TRUE(open_packet(sa_, nullptr, gw.output(), &o));
    EXPECT_EQ(status_and_message(o), std::string("0:") + kXAuthFailureText);
}

// ---- ZLan ----

TEST_F(CfgTest, ZlanIsUsedOnlyWhenEnabledAndTheGatewaySupportsIt) {
    struct Case {
        const char* name;
        int enabled;
        uint8_t feature_byte;
        int result, state, live;
    };
    const Case cases[] = {
        {"zlan_enabled off", 0, 0x80, 0, 1, 0},
        {"on, the gateway supports it", 1, 0x80, 1, 2, 1},
        {"on, the gateway does not", 1, 0x00, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install_doubles();
        doubles().zlan_enabled = c.enabled;
        {
            End client(sa_, false, 0, 0);
            client.p1().features[1] = c.feature_byte;
            EXPECT_EQ(ActivateZlan(client.cxt()), c.result);
            EXPECT_EQ(client.p1().zlan_state, c.state);
            EXPECT_EQ(doubles().zlan_live, c.live);
            // Once not used, no attribute is ever written.
            uint8_t buf[128];
            int notify = 0;
            if (c.state == 1) {
                EXPECT_EQ(QxIkeZlanAttributes(buf, client.cxt(), 0, 1, &notify), 0);
                EXPECT_EQ(doubles().zlan_made, c.enabled && c.feature_byte ? 1 : c.enabled);
            }
        }
        EXPECT_EQ(doubles().zlan_live, 0);
    }
}

TEST_F(CfgTest, ZlanPayloadsAboveTwentyBytesAreRefused) {
    for (const size_t n : {size_t{20}, size_t{21}}) {
        SCOPED_TRACE(n);
        install_doubles();
        doubles().zlan_enabled = 1;
        doubles().zlan_payload.assign(n, 'z');
        End client(sa_, false, 0, 0);
        ASSERT_EQ(VerifyZlanObj(client.cxt()), 0);
        const uint8_t* bytes = nullptr;
        int length = 0;
        EXPECT_EQ(QxIkeZlanSend(client.cxt(), &bytes, &length), n <= 20 ? 0 : -1);
        EXPECT_EQ(doubles().zlan_live, n <= 20 ? 1 : 0);
        EXPECT_EQ(client.p1().zlan_state, n <= 20 ? 2 : 1);
    }
}

// The received payload and its hash: only the whole, right MAC lets it in.
TEST_F(CfgTest, ZlanHashMustBeTheWholeMac) {
    struct Case {
        const char* name;
        int drop_payload, drop_hash;
        int cut;       // bytes cut off the MAC's end
        int flip_last;
        int rc, notify;
    };
    const Case cases[] = {
        {"the right MAC", 0, 0, 0, 0, 0, 0},
        {"last byte wrong", 0, 0, 0, 1, -1, 24},
        {"a MAC one byte short", 0, 0, 1, 0, -1, 24},
        {"a MAC of 4 bytes", 0, 0, 16, 0, -1, 24},
        {"no hash attribute", 0, 1, 0, 0, -1, 16},
        {"no payload attribute", 1, 0, 0, 0, -1, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install_doubles();
        doubles().zlan_enabled = 1;
        doubles().zlan_message = "policy loaded";
        End client(sa_, false, 0, 0);
        ASSERT_EQ(VerifyZlanObj(client.cxt()), 0);
        const uint8_t payload[] = {0x2d};
        uint8_t mac[20];
        ASSERT_EQ(HashBuf(client.p1(), payload, 1, mac), 20);
        if (c.flip_last) mac[19] ^= 1;
        cAttValList list;
        if (!c.drop_payload) list.Append(new cAttValPair(6, 0, ATT_CONF_QXIKE_ZLAN, 1, payload, 0));
        if (!c.drop_hash)
            list.Append(new cAttValPair(6, 0, ATT_CONF_QXIKE_ZLAN_HASH, static_cast<uint16_t>(20 - c.cut), mac, 0));
        int notify = 0;
        EXPECT_EQ(QxIkeZlanCheckAndApply(client.cxt(), list, &notify), c.rc);
        EXPECT_EQ(notify, c.notify);
        if (c.rc == 0) {
            EXPECT_EQ(doubles().zlan_received, std::vector<std::string>{"\x2d"});
            EXPECT_EQ(client.cxt()->message, "policy loaded");
        } else {
            EXPECT_TRUE(doubles().zlan_received.empty());
        }
        if (c.notify == 24) {
            EXPECT_EQ(doubles().zlan_live, 0);
        }
    }
}

// Aggressive mode (gateways below IKE version 3): the attributes one side
// writes into packet 2 or 3 are what the other checks and applies; a
// packet without them is accepted.
TEST_F(CfgTest, ZlanAttributesOfAggressivePackets) {
    doubles().zlan_enabled = 1;
    doubles().zlan_payload = "\x11\x22";
    End gw(sa_, true, 0, 0), client(sa_, false, 0, 0);
    gw.p1().features[1] = client.p1().features[1] = 0x80;
    gw.p1().version = client.p1().version = 2;
    uint8_t buf[256];
    int notify = 0;
    const int n = QxIkeZlanAttributes(buf, gw.cxt(), PA_VENDORID, 1, &notify);
    ASSERT_GT(n, 8);
    EXPECT_EQ(buf[0], PA_VENDORID);
    EXPECT_EQ(gw.p1().zlan_state, 3);
    EXPECT_EQ(QxIkeZlanAttributes(buf + n, gw.cxt(), 0, 1, &notify), -1) << "sent twice";
    cAttValList list;
    uint8_t type = 0, id[2];
    ASSERT_EQ(processAttributePayload(buf, static_cast<size_t>(n), &type, id, list, &notify), n);
    EXPECT_EQ(type, CFG_SET);
    ASSERT_EQ(VerifyZlanObj(client.cxt()), 0);
    EXPECT_EQ(QxIkeZlanCheckAndApply(client.cxt(), list, &notify), 0);
    EXPECT_EQ(doubles().zlan_received, std::vector<std::string>{"\x11\x22"});

    // No Attribute payload in the packet: nothing to do, no failure.
    End other(sa_, false, 0, 0);
    const Bytes p2 = packet({{PA_VENDORID, Bytes(16, 1)}}, 4);
    other.p1().packet_len = static_cast<uint32_t>(p2.size());
    EXPECT_EQ(HandleAttributePayloads(p2.data(), other.cxt(), &notify), 0);
    EXPECT_EQ(other.p1().zlan_state, 0);
}

// A ZLan-only transaction: the gateway's SET, the client's ACK, each side
// applying the other's payload and storing the phase-1 SA after it.
TEST_F(CfgTest, ZlanSetAndAckInATransaction) {
    doubles().zlan_enabled = 1;
    doubles().zlan_message = "desktop policy applied";
    End gw(sa_, true, 0, 0), client(sa_, false, 0, 0);
    gw.p1().features[1] = client.p1().features[1] = 0x80;
    doubles().zlan_payload = "G";
    ASSERT_EQ(ActivateZlan(gw.cxt()), 1);
    doubles().zlan_payload = "C";
    ASSERT_EQ(ActivateZlan(client.cxt()), 1);
    ASSERT_EQ(gw.call(), QXIKE_CONTINUE);
    const Bytes set = gw.output();
    Opened o;
    ASSERT_TRUE(open_packet(sa_, nullptr, set, &o));
    EXPECT_EQ(o.type, CFG_SET);
    ASSERT_NE(o.find(ATT_CONF_QXIKE_ZLAN_HASH), nullptr);
    EXPECT_EQ(o.find(ATT_CONF_QXIKE_ZLAN_HASH)->bytes.size(), 20u);
    EXPECT_EQ(client.call(&set), QXIKE_CALLAGAIN);
    EXPECT_EQ(client.p1().zlan_state, 4);
    EXPECT_EQ(client.cxt()->message, "desktop policy applied");
    const Bytes ack = client.output();
    Opened a;
    ASSERT_TRUE(open_packet(sa_, set.data() + set.size() - 8, ack, &a));
    EXPECT_EQ(a.type, CFG_ACK);
    EXPECT_EQ(gw.call(&ack), QXIKE_P1_SA_ESTABLISHED);
    EXPECT_EQ(doubles().zlan_received, (std::vector<std::string>{"G", "C"}));
    EXPECT_EQ(hook_log().stored.size(), 2u);
}

// XAUTH, then ZLan in a transaction of its own: the client waits for the
// gateway's payload after its ACK, and the SA is stored only after ZLan.
TEST_F(CfgTest, XAuthThenZlan) {
    doubles().zlan_enabled = 1;
    doubles().zlan_message = "desktop policy applied";
    End gw(sa_, true), client(sa_, false);
    gw.p1().features[1] = client.p1().features[1] = 0x80;
    gw.p1().version = 2;
    qxike_xauth_password(client.cxt(), "secret");
    ASSERT_EQ(gw.call(), QXIKE_CONTINUE);
    Bytes p = gw.output();
    ASSERT_EQ(client.call(&p), QXIKE_SND_CONFIG_ANSWER);
    p = client.output();
    ASSERT_EQ(gw.call(&p), QXIKE_PENDING);
    qxike_xauth_user_found(gw.cxt(), user_);
    ASSERT_EQ(gw.call(), QXIKE_CONTINUE);
    p = gw.output();
    ASSERT_EQ(client.call(&p), QXIKE_SND_CONFIG_ANSWER);
    p = client.output();
    ASSERT_EQ(gw.call(&p), QXIKE_CONTINUE);  // the status SET
    p = gw.output();
    ASSERT_EQ(client.call(&p), QXIKE_WAITFORMORE_ZLAN);
    EXPECT_TRUE(hook_log().stored.empty());
    p = client.output();
    ASSERT_EQ(gw.call(&p), QXIKE_CONTINUE);  // the ZLan SET
    p = gw.output();
    Opened o;
    ASSERT_TRUE(open_packet(sa_, nullptr, p, &o));
    EXPECT_EQ(o.type, CFG_SET);
    EXPECT_NE(o.find(ATT_CONF_QXIKE_ZLAN), nullptr);
    ASSERT_EQ(client.call(&p), QXIKE_CALLAGAIN);
    EXPECT_EQ(client.p1().xauth_state, 4);
    EXPECT_EQ(client.p1().zlan_state, 4);
    EXPECT_EQ(hook_log().stored.size(), 1u);
    p = client.output();
    notices().clear();
    EXPECT_EQ(gw.call(&p), QXIKE_P1_SA_ESTABLISHED);
    EXPECT_EQ(hook_log().stored.size(), 2u);
    // A gateway below IKE version 3 adds ZLan's text to the report.
    EXPECT_EQ(notices(), std::vector<std::string>{"User Authenticated. desktop policy applied"});
    EXPECT_EQ(doubles().zlan_received.size(), 2u);
}

// A back end's notice (no answer asked) is resumed at once and its text
// leads the next challenge.
TEST_F(CfgTest, GatewayJoinsBackEndNoticesToTheNextChallenge) {
    doubles().method = 5;
    End gw(sa_, true), client(sa_, false);
    ASSERT_EQ(gw.call(), QXIKE_CONTINUE);
    Bytes p = gw.output();
    ASSERT_EQ(client.call(&p), QXIKE_SND_CONFIG_ANSWER);
    p = client.output();
    ASSERT_EQ(gw.call(&p), QXIKE_PENDING);
    qxike_xauth_user_found(gw.cxt(), user_);
    ASSERT_EQ(gw.call(), QXIKE_PENDING);
    ASSERT_EQ(doubles().au_starts, 1);
    qxike_xauth_question(gw.cxt(), "New PIN accepted. ", 0);
    gw.call();
    EXPECT_TRUE(gw.output().empty());
    EXPECT_EQ(doubles().au_answers, std::vector<std::string>{"(none)"});
    qxike_xauth_question(gw.cxt(), "Next code:", 1);
    ASSERT_EQ(gw.call(), QXIKE_CONTINUE);
    Opened o;
    ASSERT_TRUE(open_packet(sa_, nullptr, gw.output(), &o));
    ASSERT_NE(o.find(ATT_XAUTH_CHALLENGE), nullptr);
    EXPECT_EQ(o.find(ATT_XAUTH_CHALLENGE)->bytes, "New PIN accepted. Next code:");
    EXPECT_NE(o.find(ATT_XAUTH_USER_PASSWORD), nullptr);
}

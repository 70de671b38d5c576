// A host for the password cache: a test clock, scripted dialogs and boxes,
// and a record of every command sent. Certificate logins hand out contexts
// the fixture counts, so a test sees none left behind.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "platform/ui/uitypes.h"
#include "platform/win/token.h"
#include "qxuserc/client/qxuserc_entrust.h"
#include "win32/QXenc/qxenc_auth.h"

namespace auth_test {

struct Sent {
    int command;
    QxSet* set;  // one reference, the fixture's
    std::string get(const char* name) const {
        if (!has(name)) return "<none>";
        return qxobj_get_str(set, name);
    }
    bool has(const char* name) const { return set->find_member(QxAtom(name)) != nullptr; }
};

class FakeHost : public QxencAuthHost {
public:
    ~FakeHost() override {
        for (Sent& s : sent) QxSet_unref(s.set);
    }
    int64_t now() override { return clock; }
    std::string site_of_gateway(uint32_t gw) override { return gw == 0x7f000001 ? "acme" : gw == 0x7f000002 ? "beta" : ""; }
    int send(int command, QxSet* set) override {
        qxenc_adopt(set);
        // The engine's side: it takes the context handed with the answer.
        unsigned token = 0;
        if (qxobj_get_uint(set, "et_ctx", &token)) {
            auto* c = static_cast<kvEntCntx*>(qx_token_take(token));
            handed_contexts += c != nullptr;
            kvEntReleaseContext(&c);
        }
        sent.push_back({command, set});
        return send_fails ? -1 : 0;
    }
    void message(int id, const std::string& text) override { messages.push_back(id ? std::to_string(id) : text); }
    int ask(int id) override {
        asked.push_back(id);
        return ask_answer;
    }
    void log(const std::string& text) override { logs.push_back(text); }
    bool cache_passwords(const std::string&) override { return cache; }
    bool time_limit(int* minutes) override {
        *minutes = limit_minutes;
        return limit_minutes > 0;
    }
    bool use_entelligence() override { return entelligence; }
    bool silent() override { return is_silent; }
    int zlan_state() override { return zlan; }
    int document_state() override { return doc_state; }
    QxencSessionCredentials* session() override { return has_session ? &sess : nullptr; }
    const QxencAuthAgent* agent() override { return agent_; }
    std::string entrust_ini() override { return ini; }
    int entrust_login(const char* profile, const char*, const char*, kvEntCntx** context, std::string*) override {
        logins.push_back(profile ? profile : "<entelligence>");
        *context = new kvEntCntx;
        (*context)->refs = 1;
        return login_status;
    }
    std::string certificate_name(kvEntCntx*) override { return "cn=Alice, o=acme"; }
    void set_certfile(const std::string& path) override { certfile = path; }
    void entelligence_notice(const std::string& text) override { notices.push_back(text); }
    int auth_dialog(SiteCredentials& e, int type, bool authenticated) override {
        dialogs.push_back("211:" + std::to_string(type));
        dialog_prompts.push_back(e.prompt);
        if (!on_auth) return IDCANCEL;
        return on_auth(e, type, authenticated);
    }
    int result_dialog(SiteCredentials& e, bool authenticated) override {
        dialogs.push_back(std::string("129:") + (authenticated ? "ok" : "failed"));
        (void)e;
        return authenticated ? IDOK : IDCANCEL;
    }

    // A dialog answer that types a name and password.
    static std::function<int(SiteCredentials&, int, bool)> types(const char* user, const char* password) {
        return [user, password](SiteCredentials& e, int, bool) {
            e.user = user;
            e.password = password;
            return IDOK;
        };
    }

    int64_t clock = 1000000;
    std::vector<Sent> sent;
    std::vector<std::string> messages, logs, dialogs, dialog_prompts, logins, notices;
    std::vector<int> asked;
    int ask_answer = 1;
    bool cache = true;
    int limit_minutes = 0;
    bool entelligence = false;
    bool is_silent = false;
    int zlan = 0;
    int doc_state = 0;
    bool has_session = false;
    QxencSessionCredentials sess;
    const QxencAuthAgent* agent_ = nullptr;
    std::string ini = "/etc/entrust.ini";
    int login_status = 0;
    std::string certfile;
    bool send_fails = false;
    int handed_contexts = 0;
    std::function<int(SiteCredentials&, int, bool)> on_auth;
};

// Request sets as the engine makes them.
inline QxSet* exchange_request(uint32_t gw = 0x7f000001, uint32_t packet = 7) {
    QxSet* s = qxset_new("");
    qxobj_set_typed(s, "src", kQxTypedHex, 0x0a000001);
    qxobj_set_typed(s, "dst", kQxTypedHex, 0x0a010005);
    qxobj_set_typed(s, "gw", kQxTypedHex, static_cast<int32_t>(gw));
    qxobj_set_typed(s, "packet_id", kQxTypedHex, static_cast<int32_t>(packet));
    return s;
}

// An IKE prompt (16 or 24) with its flags by presence.
inline QxSet* ike_request(std::initializer_list<const char*> flags, const char* prompt = nullptr,
                          uint32_t gw = 0x7f000001) {
    QxSet* s = qxset_new("");
    qxobj_set_str(s, "gw", std::to_string(gw).c_str());
    if (prompt) qxobj_set_str(s, "prompt", prompt);
    for (const char* f : flags) qxobj_set_str(s, f, "");
    return s;
}

// A challenge (10) with its request and reply sets.
inline QxSet* challenge_request(const char* prompt, std::initializer_list<const char*> reply_flags,
                                const char* name = "bob") {
    QxSet* s = qxset_new("");
    qxobj_set_typed(s, "gw", kQxTypedHex, 0x7f000001);
    qxobj_set_typed(s, "packet_id", kQxTypedHex, 9);
    qxobj_set_str(s, "prompt", prompt);
    qxobj_set_str(s, "rdp_addr", "00112233445566778899aabbccddeeff00112233445566778899aabb");
    qxobj_set_int(s, "opqlen", 3);
    qxobj_set_str(s, "opaque", "0a0b0c");
    QxSet* req = qxset_new("");
    qxobj_set_str(req, "name", name);
    qxobj_set_member(s, "request", req);
    QxSet* reply = qxset_new("");
    for (const char* f : reply_flags) qxobj_set_str(reply, f, "");
    qxobj_set_member(s, "reply", reply);
    return s;
}

class AuthTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(kvEntLockCreate(), 0); }
    void TearDown() override { kvEntDestroylock(); }
};

}  // namespace auth_test

// The authentication agent as a plug-in library: loaded from the
// installation's bin folder by LoadGuiLibs, its entry points answer the
// password cache's requests, and its session ends with the exchange.
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/win32/QXenc/auth_fixture.h"
#include "win32/QXenc/qxenc_app.h"
#include "win32/QXenc/qxenc_authhost.h"

namespace fs = std::filesystem;
using namespace auth_test;

namespace {

QxSet* ike(const char* user, std::initializer_list<const char*> flags, const char* prompt = nullptr) {
    QxSet* s = ike_request(flags, prompt);
    if (user) qxobj_set_str(s, "user", user);
    return s;
}

class AgentLibrary : public AuthTest {
protected:
    void SetUp() override {
        AuthTest::SetUp();
        char tmpl[] = "/tmp/qxagent-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ + "/bin");
        setenv("QXDIR", dir_.c_str(), 1);
        setenv("AUTH_AGENT_TRACE", (dir_ + "/trace").c_str(), 1);
    }
    void TearDown() override {
        qxenc_free_guilibs();
        unsetenv("AUTH_AGENT_TRACE");
        unsetenv("AUTH_AGENT_STATUS");
        unsetenv("QXDIR");
        fs::remove_all(dir_);
        AuthTest::TearDown();
    }
    // Installs the variant (guilib_<variant>) as bin/agent.so and loads it.
    void load(const std::string& variant) {
        qxenc_free_guilibs();
        fs::copy_file(std::string(QX_GUILIB_DIR) + "/libguilib_" + variant + ".so", dir_ + "/bin/agent.so",
                      fs::copy_options::overwrite_existing);
        ASSERT_EQ(LoadGuiLibs({"agent.so"}), 1);
        std::ofstream(dir_ + "/trace", std::ios::trunc);
    }
    std::vector<std::string> trace() const {
        std::ifstream in(dir_ + "/trace");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string dir_;
};

// Each row runs its requests in order against one cache; the trace is the
// library's record of its calls, the answer the last one sent.
TEST_F(AgentLibrary, ItsOperationsAnswerTheRequests) {
    struct Request {
        int type;
        std::function<QxSet*()> set;
    };
    const Request exchange{3, [] { return exchange_request(); }};
    const Request first_ike{16, [] { return ike(nullptr, {"firsttime"}); }};
    const Request hybrid_ike{16, [] { return ike(nullptr, {"is_hybrid"}); }};
    const Request named_ike{16, [] { return ike("bob", {}, "Passcode:"); }};
    const Request xauth{24, [] { return ike(nullptr, {}); }};
    const Request xauth_done{24, [] { return ike("agent-user", {"done", "authenticated"}, "Welcome"); }};
    const Request xauth_failed{24, [] { return ike("agent-user", {"done"}, "Denied"); }};
    struct Case {
        const char* name;
        const char* variant;
        int status;
        std::vector<Request> requests;
        std::vector<std::string> calls;
        const char* user;  // of the answer to the last request
        const char* password;
        bool cancelled;
        std::vector<std::string> dialogs;
        bool unexpected_logged;
    } cases[] = {
        {"first IKE prompt: user and response at once", "agent", 0, {first_ike},
         {"user_and_response:acme:256:256"}, "agent-user", "agent-pw", false, {}, false},
        {"a prompt that names the user: respond, a large buffer", "agent", 0, {named_ike},
         {"respond:0:Passcode::4096"}, "bob", "agent-response", false, {}, false},
        {"an exchange starts a session that ends with the entry", "agent", 0, {exchange},
         {"start:acme:256", "end:77:1"}, "agent-user", "", false, {}, false},
        {"hybrid mode starts a session", "agent", 0, {hybrid_ike},
         {"start:acme:256", "end:77:1"}, "agent-user", "", false, {}, false},
        {"the done prompt ends the session as authenticated", "agent", 0, {xauth, xauth_done},
         {"start:acme:256", "end:77:0"}, "agent-user", "", false, {}, false},
        {"a failed done prompt ends it as failed, and counts as cancelled", "agent", 0, {xauth, xauth_failed},
         {"start:acme:256", "end:77:-1"}, "", "", true, {}, false},
        {"status 1 cancels", "agent", 1, {first_ike},
         {"user_and_response:acme:256:256"}, "", "", true, {}, false},
        {"another status is logged and refused", "agent", 5, {named_ike},
         {"respond:0:Passcode::4096"}, "", "", true, {}, true},
        {"without user-and-response the first IKE prompt asks the user", "agent_nour", 0, {first_ike},
         {}, "typed", "tpw", false, {"211:16"}, false},
        {"without user-and-response an exchange still starts", "agent_nour", 0, {exchange},
         {"start:acme:256", "end:77:1"}, "agent-user", "", false, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.variant);
        if (HasFatalFailure()) return;
        setenv("AUTH_AGENT_STATUS", std::to_string(c.status).c_str(), 1);
        FakeHost h;
        h.agent_ = qxenc_registered_agent();
        ASSERT_NE(h.agent_, nullptr);
        h.cache = false;
        h.on_auth = FakeHost::types("typed", "tpw");
        size_t before = 0;
        {
            PasswordCache pc(h);
            for (const Request& r : c.requests) {
                before = h.sent.size();
                h.clock += 5;
                pc.enqueue(r.type, r.set());
            }
        }
        EXPECT_EQ(trace(), c.calls);
        EXPECT_EQ(h.dialogs, c.dialogs);
        ASSERT_EQ(h.sent.size(), before + 1);
        const Sent& s = h.sent.back();
        EXPECT_EQ(s.get("user_name"), c.user);
        EXPECT_EQ(s.get("user_password"), c.password);
        EXPECT_EQ(s.has("canceled"), c.cancelled);
        const bool logged = std::find(h.logs.begin(), h.logs.end(),
                                      "OnGetPasswordBody: Unexpected reply from GetResponseFromGuilib") != h.logs.end();
        EXPECT_EQ(logged, c.unexpected_logged);
    }
}

// The program's own host asks the loaded agent unless one was set, and
// none when no plug-in is loaded; the plug-in's erase callback reaches the
// program, and its exit routine runs when it is unloaded.
TEST_F(AgentLibrary, TheProgramsHostAndTheCallbacks) {
    QxencEngineAuthHost host;
    EXPECT_EQ(host.agent(), nullptr);
    load("agent");
    ASSERT_NE(host.agent(), nullptr);
    EXPECT_EQ(host.agent(), qxenc_registered_agent());
    uintptr_t session = 0;
    char user[256] = "";
    EXPECT_EQ(host.agent()->start("acme", user, sizeof user, &session), 0);
    EXPECT_STREQ(user, "agent-user");
    EXPECT_EQ(session, 77u);
    static const QxencAuthAgent own{};
    host.set_agent(&own);
    EXPECT_EQ(host.agent(), &own);

    static int erased = 0;
    qxenc_set_erase_passwords([] { ++erased; });
    void* module = dlopen((dir_ + "/bin/agent.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(module, nullptr);
    auto erase = reinterpret_cast<void (*)()>(dlsym(module, "auth_agent_erase"));
    ASSERT_NE(erase, nullptr);
    erase();
    EXPECT_EQ(erased, 1);
    dlclose(module);
    qxenc_set_erase_passwords(nullptr);

    qxenc_free_guilibs();
    EXPECT_EQ(qxenc_registered_agent(), nullptr);
    EXPECT_EQ(trace(), (std::vector<std::string>{"start:acme:256", "exit"}));
}

}  // namespace

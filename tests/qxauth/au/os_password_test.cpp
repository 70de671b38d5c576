// OS-password logons over PAM, run in a child of this program under
// pam_wrapper and nss_wrapper: pam_matrix holds the passwords, the wrapper's
// files the users, their groups and the host's name. The parent writes the
// files and starts the child with the PamChild tests selected; without the
// wrappers installed it skips, saying so.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "au_fixture.h"
#include "lib/qxobj/qxobjdb.h"
#include "platform/win/logon.h"
#include "qxauth/au/qxldap_conf.h"

// Starts this same program a second time with the PAM and NSS wrappers preloaded, since a preload
// takes effect only when a program is executed. QX_PAM_CHILD in the new environment makes the
// static initializer at the end register three more tests, and the filter on the command line
// selects just those. They go from the logon call, through the groups and names read out of a
// token, to whole authentication sessions. The parent judges the child by its exit status and by
// the text of its log, which it also prints on failure.
extern char** environ;

namespace autest {
namespace {

// The library folder of a 64-bit x86 Debian-style system. Where the wrappers lie elsewhere, the
// parent test skips.
constexpr const char* kLibDir = "/usr/lib/x86_64-linux-gnu";

// Presence alone counts; the variable's value is not looked at.
bool in_child() { return std::getenv("QX_PAM_CHILD") != nullptr; }

// Gives g0 to g39 with the ids 3000 to 3039, each listing "many" as a member. With the primary
// group of the same name that makes the 41 groups the token test counts on.
std::string many_groups() {
    std::string out;
    for (int i = 0; i < 40; ++i) out += "g" + std::to_string(i) + ":x:" + std::to_string(3000 + i) + ":many\n";
    return out;
}

TEST(PamLogonTest, ChildUnderPamAndNssWrappers) {
    const std::string lib = kLibDir;
    const std::string matrix = lib + "/pam_wrapper/pam_matrix.so";
    for (const std::string& f : {lib + "/libpam_wrapper.so", lib + "/libnss_wrapper.so", matrix})
        if (!std::filesystem::exists(f))
            GTEST_SKIP() << f << " is missing: install libpam-wrapper and libnss-wrapper (scripts/deps.sh)";
    // The process id keeps two runs at the same time out of each other's folder, and the removal
    // clears what an earlier process with the same id left.
    const std::string dir = testing::TempDir() + "pamwrap_" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/pam.d");
    // The temporary stream is closed at the end of the statement, so each file is complete on disk
    // before the child starts.
    auto put = [&](const std::string& name, const std::string& text) { std::ofstream(dir + "/" + name) << text; };
    put("passwd",
        "alice:x:1001:1001:Alice:/nonexistent:/bin/false\n"
        "DOM\\bob:x:1002:1002:Bob:/nonexistent:/bin/false\n"
        "many:x:1003:1003:Many:/nonexistent:/bin/false\n");
    // bobs does not list DOM\bob: he gets it as his primary group, through the id 1002 in passwd.
    // A name with a backslash carries its domain in front; a plain name counts as a group of this
    // host.
    put("group",
        "alice:x:1001:\n"
        "bobs:x:1002:\n"
        "many:x:1003:\n"
        "staff:x:2001:alice,DOM\\bob\n"
        "localonly:x:2002:alice\n"
        "OTHER\\staff2:x:2003:alice,DOM\\bob\n"
        "DOM\\dgroup:x:2004:DOM\\bob\n"
        "OTHER\\dgroup:x:2005:alice\n" +
            many_groups());
    // The third field is the PAM service the password is good for. The two services read different
    // files, so alice's interactive password fails for a network logon and the other way round.
    put("passdb.interactive", "alice:secret:kestrevane\nDOM\\bob:bobpw:kestrevane\nmany:manypw:kestrevane\n");
    put("passdb.network", "alice:netsecret:kestrevane-network\n");
    put("pam.d/kestrevane", "auth required " + matrix + " passdb=" + dir + "/passdb.interactive\naccount required " +
                                matrix + " passdb=" + dir + "/passdb.interactive\n");
    put("pam.d/kestrevane-network", "auth required " + matrix + " passdb=" + dir +
                                        "/passdb.network\naccount required " + matrix + " passdb=" + dir +
                                        "/passdb.network\n");

    std::vector<std::string> env;
    // Inherited values of these two are left out because own ones are added below, and with two
    // entries of one name a lookup would normally find the older one first. 13 and 11 are the
    // lengths of the names with their equals signs.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env.push_back(*e);
    env.push_back("LD_PRELOAD=" + lib + "/libpam_wrapper.so:" + lib + "/libnss_wrapper.so");
    env.push_back("PAM_WRAPPER=1");
    env.push_back("PAM_WRAPPER_SERVICE_DIR=" + dir + "/pam.d");
    env.push_back("NSS_WRAPPER_PASSWD=" + dir + "/passwd");
    env.push_back("NSS_WRAPPER_GROUP=" + dir + "/group");
    // The host's name becomes the domain of plain group names, as in "gwhost|staff" further down.
    env.push_back("NSS_WRAPPER_HOSTNAME=gwhost");
    env.push_back("QX_PAM_CHILD=1");
    // The sanitizer runtime refuses libraries opened with RTLD_DEEPBIND;
    // pam_wrapper reads its switch under uid_wrapper's name.
    env.push_back("UID_WRAPPER_DISABLE_DEEPBIND=1");
    env.push_back("NSS_WRAPPER_DISABLE_DEEPBIND=1");
    // The wrappers are preloaded ahead of the sanitizer's runtime.
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0:abort_on_error=1");
    std::vector<char*> envp;
    // The pointers lead into the strings of env, so env must not grow or change from here until
    // execve.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The link gives the path of the running binary whatever the working directory or argv[0] is.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // The filter leaves out PamLogonTest, so the child does not start a child of its own.
    std::string filter = "--gtest_filter=PamChild.*";
    char* argv[] = {self.data(), filter.data(), nullptr};
    const std::string log = dir + "/child.log";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FILE* out = std::freopen(log.c_str(), "w", stdout);
        // 126 and 127 tell a failed redirect from a failed exec. _exit leaves out the exit
        // handlers and does not flush output buffers copied from the parent.
        if (!out) _exit(126);
        // Standard error goes into the same log, so messages of the wrappers or the loader show up
        // in the parent's failure text.
        dup2(fileno(stdout), 2);
        execve(self.c_str(), argv, envp.data());
        _exit(127);
    }
    int status = 0;
    bool ended = false;
    // 600 rounds of 100 ms allow the child about a minute. WNOHANG keeps the parent from blocking
    // for good on a child that hangs.
    for (int i = 0; i < 600 && !ended; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            ended = true;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ended) {
        kill(pid, SIGKILL);
        // This wait may block, as the child has been killed; it also reaps the process.
        waitpid(pid, &status, 0);
    }
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(ended) << "the child hung\n" << text.str();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text.str();
    // The child ran its tests, rather than skipping them all.
    EXPECT_NE(text.str().find("[  PASSED  ] 3 tests."), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("SKIPPED"), std::string::npos) << text.str();
    std::filesystem::remove_all(dir);
}

// Inside the child, where these are registered (the parent never lists
// them).

class PamChildLogonKinds : public ::testing::Test {
public:
    void TestBody() override;
};
// The body is written as a plain method because the TEST macro would register the test in the
// parent as well, where no wrapper is loaded.
void PamChildLogonKinds::TestBody() {
    struct {
        const char* user;
        const char* password;
        DWORD kind;
        bool granted;
    } cases[] = {
        {"alice", "secret", LOGON32_LOGON_INTERACTIVE, true},
        {"alice", "wrong", LOGON32_LOGON_INTERACTIVE, false},
        {"nobody", "secret", LOGON32_LOGON_INTERACTIVE, false},
        {"alice", "", LOGON32_LOGON_INTERACTIVE, false},
        // The network logon has a service, and a password, of its own.
        {"alice", "netsecret", LOGON32_LOGON_NETWORK, true},
        {"alice", "secret", LOGON32_LOGON_NETWORK, false},
        {"alice", "netsecret", LOGON32_LOGON_INTERACTIVE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password + "/" + std::to_string(c.kind));
        HANDLE token = nullptr;
        // Cleared so that an error left by the row before cannot pass for this row's failure code.
        SetLastError(0);
        const int ok = LogonUserA(c.user, nullptr, c.password, c.kind, LOGON32_PROVIDER_DEFAULT, &token);
        EXPECT_EQ(ok != 0, c.granted);
        if (ok) {
            EXPECT_NE(token, nullptr);
            CloseHandle(token);
        } else {
            // A refused logon leaves the handle null, so there is nothing to close on this path.
            EXPECT_EQ(token, nullptr);
            EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_LOGON_FAILURE));
        }
    }
    EXPECT_STREQ(qx_error_text(ERROR_LOGON_FAILURE), "Logon failure: unknown user name or bad password.");
    EXPECT_EQ(qx_error_text(4242), nullptr);
}

class PamChildTokenGroups : public ::testing::Test {
public:
    void TestBody() override;
};
void PamChildTokenGroups::TestBody() {
    HANDLE token = nullptr;
    // User and domain are given apart here; the account in passwd is the joined "DOM\bob".
    ASSERT_TRUE(LogonUserA("bob", "DOM", "bobpw", LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token));
    // The buffer is read as a structure that holds pointers, hence the alignment.
    alignas(8) BYTE buf[1024];
    DWORD needed = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenGroups, buf, sizeof buf, &needed));
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buf);
    std::set<std::string> seen;
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        char name[64], domain[64];
        // Both lengths are set anew for each group, because the lookup overwrites them with the
        // lengths it found.
        DWORD ns = sizeof name, ds = sizeof domain;
        SID_NAME_USE use;
        ASSERT_TRUE(LookupAccountSidA(nullptr, groups->Groups[i].Sid, name, &ns, domain, &ds, &use));
        EXPECT_EQ(use, SidTypeGroup);
        EXPECT_EQ(ns, std::strlen(name));
        seen.insert(std::string(domain) + "|" + name);
    }
    // OTHER\dgroup lists alice alone, so bob's dgroup comes from DOM. A set is compared, as the
    // order of the groups in the token does not matter.
    EXPECT_EQ(seen, (std::set<std::string>{"gwhost|bobs", "gwhost|staff", "OTHER|staff2", "DOM|dgroup"}));
    // Too small a name buffer gives the sizes needed.
    char tiny[2], domain[64];
    DWORD ns = sizeof tiny, ds = sizeof domain;
    SID_NAME_USE use;
    // Whichever group comes first, its name is longer than the two bytes offered: the shortest,
    // bobs, has four letters.
    EXPECT_FALSE(LookupAccountSidA(nullptr, groups->Groups[0].Sid, tiny, &ns, domain, &ds, &use));
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_GT(ns, 2u);
    // The token's user and the domain of its account.
    alignas(8) BYTE ubuf[64];
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, ubuf, sizeof ubuf, &needed));
    char uname[64], udomain[64];
    ns = sizeof uname;
    ds = sizeof udomain;
    ASSERT_TRUE(LookupAccountSidA(nullptr, reinterpret_cast<const TOKEN_USER*>(ubuf)->User.Sid, uname, &ns, udomain,
                                  &ds, &use));
    EXPECT_STREQ(uname, "bob");
    EXPECT_STREQ(udomain, "DOM");
    CloseHandle(token);

    // 1024 bytes hold 31 groups; "many" has 41.
    ASSERT_TRUE(LogonUserA("many", nullptr, "manypw", LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token));
    EXPECT_FALSE(GetTokenInformation(token, TokenGroups, buf, sizeof buf, &needed));
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_INSUFFICIENT_BUFFER));
    // 8 bytes of header and 32 for each group: 31 groups take 1000 bytes and fit into 1024, 32
    // would take 1032, and the 41 here need 1320.
    EXPECT_EQ(needed, 8u + 41u * 32u);
    CloseHandle(token);
}

class PamChildSession : public AuTest {
protected:
    void SetUp() override {
        AuTest::SetUp();
        add_user("(alice :auth_method (\"OS Password\") :generic (true) :groups ( : (staff)))");
        add_user("(plain :auth_method (\"Unix Password\"))");
        add_user("(\"DOM\\bob\" :auth_method (\"Unix Password\") :generic (true))");
        add_user("(many :auth_method (\"Unix Password\") :generic (true))");
        // g1 and g2 are known groups of "many". His empty result in the sessions below therefore
        // comes from the token buffer and not from groups the database lacks.
        for (const char* g : {"staff", "staff2", "dgroup", "bobs", "g1", "g2"})
            add_record(kQxaGroupType, std::string("(") + g + " :type (usrgroup))");
        props_ = qxset_read_text("(props :add_ntgroups (true))");
        // The property is in place before the rules are reloaded, and the check two lines down
        // confirms that the setting was taken up.
        qxobj_db_set_class("props", props_);
        ASSERT_EQ(au_reload_rules(), 0);
        ASSERT_EQ(au_add_ntgroups(), 1);
    }
    void TearDown() override {
        // The class is cleared before its set is freed, and the rules are reloaded after that, so
        // the group setting does not reach later tests.
        qxobj_db_set_class("props", nullptr);
        qxset_free(props_);
        au_reload_rules();
        au_set_network_logon(0);
        AuTest::TearDown();
    }
    std::set<std::string> groups_of_outcome() {
        std::set<std::string> out;
        QxSetIter it(fe_.out.user ? fe_.out.user->find_member(QxAtom("groups")) : nullptr, QxAtom(""));
        while (QxSet* g = it.next()) {
            // The set of names would hide a group added twice, so the insertion itself is checked.
            EXPECT_TRUE(out.insert(qxset_name(g)).second) << qxset_name(g) << " added twice";
        }
        return out;
    }
    QxSet* props_ = nullptr;
};

class PamChildSessions : public PamChildSession {
public:
    void TestBody() override;
};
void PamChildSessions::TestBody() {
    struct {
        const char* user;
        const char* password;
        int network;
        uint32_t code;
        const char* last_text;
        std::set<std::string> groups;
    } cases[] = {
        // Known groups of this host: staff (held already) once; staff2 and
        // dgroup are of another domain; localonly is not in the database.
        {"alice", "secret", 0, 0x520110, "User alice authenticated by OS password\n", {"staff"}},
        {"alice", "netsecret", 1, 0x520110, "User alice authenticated by OS password\n", {"staff"}},
        {"alice", "wrong", 0, 0x550210, "Logon failure: unknown user name or bad password.\n", {"staff"}},
        {"nobody", "secret", 0, 0x40200, "User nobody not found\n", {}},
        // Not "generic": no groups taken.
        {"plain", "secret", 0, 0x550210, "Logon failure: unknown user name or bad password.\n", {}},
        // Groups of the user's own domain and of this host.
        {"DOM\\bob", "bobpw", 0, 0x520110, "User DOM\\bob authenticated by OS password\n", {"bobs", "staff", "dgroup"}},
        // Too many groups for the token buffer: none added, the logon stands.
        {"many", "manypw", 0, 0x520110, "User many authenticated by OS password\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + std::string("/") + c.password);
        fe_.reset();
        au_set_network_logon(c.network);
        fe_.answers = {c.password};
        run(make(c.user));
        ASSERT_FALSE(fe_.seen.empty());
        // 0x40200 is the unknown user. He is turned away without a password prompt, so the first
        // message is checked for the other rows only.
        if (c.code != 0x40200) {
            EXPECT_EQ(fe_.seen[0].code, 0x510012u);
            EXPECT_EQ(fe_.seen[0].text, "OS password: ");
        }
        EXPECT_EQ(fe_.seen.back().code, c.code) << std::hex << fe_.seen.back().code;
        EXPECT_EQ(fe_.seen.back().text, c.last_text);
        // The mask is applied before the question mark: a final code with the failure bit goes
        // with status -1, any other with 0.
        EXPECT_EQ(fe_.out.status, c.code & AU_IO_FAILURE ? -1 : 0);
        if (fe_.out.user) {
            EXPECT_EQ(groups_of_outcome(), c.groups);
        }
    }
}

template <class T>
void register_child(const char* name) {
    testing::RegisterTest("PamChild", name, nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new T; });
}

// The initializer runs before main, which is early enough: googletest wants tests registered
// before RUN_ALL_TESTS. In the parent the condition is false and nothing is added.
const bool g_registered = [] {
    if (in_child()) {
        register_child<PamChildLogonKinds>("PasswordsAndLogonKinds");
        register_child<PamChildTokenGroups>("TokenGroupsNamesAndDomains");
        register_child<PamChildSessions>("GrantedDeniedAndTheTokensGroups");
    }
    return true;
}();

}  // namespace
}  // namespace autest

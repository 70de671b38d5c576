// The qxenc program: its command line, and a headless run that stops on a
// signal or on the system's stop event.
#include <gtest/gtest.h>

#include <net/if.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/qxcrypto/qxkey/qxdhkey.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxevent.h"
#include "qxd/rdp.h"
#include "tests/qxuserc/client/taken_port.h"
#include "tests/win32/QXenc/qxenc_fixture.h"
#include "win32/QXenc/qxenc_app.h"

namespace {

TEST(ProcessCmdLine, Options) {
    struct Case {
        const char* line;
        int zlan;
        int result;
        bool background, logon;
        const char* user;
        const char* password;
    } cases[] = {
        {"", QXENC_ZLAN_ACTIVE, 1, false, false, "", ""},
        {"-l -n alice -p secret", QXENC_ZLAN_ACTIVE, 1, false, true, "alice", "secret"},
        // The token after -l is always a value option: -b takes "x".
        {"-l -b x", QXENC_ZLAN_ACTIVE, 1, false, true, "", ""},
        {"-b", QXENC_ZLAN_ACTIVE, 1, true, false, "", ""},
        {"-b", QXENC_ZLAN_NOT_INSTALLED, 0, false, false, "", ""},
        // An unknown letter consumes its value.
        {"-z value -n bob", QXENC_ZLAN_ACTIVE, 1, false, false, "bob", ""},
        {"-n,carol\t-p\ndave", QXENC_ZLAN_ACTIVE, 1, false, false, "carol", "dave"},
        // Parsing stops at the first token without '-'.
        {"-n erin stop -p late", QXENC_ZLAN_ACTIVE, 1, false, false, "erin", ""},
        {"-n", QXENC_ZLAN_ACTIVE, 1, false, false, "", ""},
    };
    for (const Case& c : cases) {
        QxencOptions o;
        EXPECT_EQ(ProcessCmdLine(c.line, 0, c.zlan, &o), c.result) << c.line;
        EXPECT_EQ(o.background, c.background) << c.line;
        EXPECT_EQ(o.logon, c.logon) << c.line;
        EXPECT_EQ(o.user_name, c.user) << c.line;
        EXPECT_EQ(o.password, c.password) << c.line;
    }
    QxencOptions o;
    EXPECT_EQ(ProcessCmdLine("isakmp", 0, QXENC_ZLAN_ACTIVE, &o), 0);
    EXPECT_TRUE(o.isakmp);
}

TEST(ProcessCmdLine, FileOfFurtherOptions) {
    std::string path = std::filesystem::temp_directory_path() / ("qxenc-args-" + std::to_string(getpid()));
    std::ofstream(path) << "-n frank -f other -p pw";
    QxencOptions o;
    EXPECT_EQ(ProcessCmdLine(("-f " + path + " -n ignored").c_str(), 0, QXENC_ZLAN_ACTIVE, &o), 1);
    EXPECT_EQ(o.user_name, "frank");
    EXPECT_EQ(o.password, "pw");
    std::filesystem::remove(path);
    QxencOptions missing;
    EXPECT_EQ(ProcessCmdLine("-f /nonexistent/file -n x", 0, QXENC_ZLAN_ACTIVE, &missing), 1);
    EXPECT_EQ(missing.user_name, "");
}

// A loopback UDP port free now, for a program to take.
uint16_t free_udp_port() {
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint16_t port = 0;
    socklen_t len = sizeof a;
    if (bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(probe);
    return port;
}

class ProgramRun : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qxenc-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Starts the program on its embedded default, or on the installation
    // made by install(); waits until it says it runs (a bounded read of its
    // standard error).
    pid_t start(const char* rdp_port = "0") {
        std::string program = std::string(QX_TEST_BIN_DIR) + "/qxenc";
        if (access(program.c_str(), X_OK) != 0) program = std::string(QX_TEST_BIN_DIR) + "/../../../qxenc";
        int out[2];
        if (pipe(out) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 2);
            close(out[0]);
            setenv("TMPDIR", dir_.c_str(), 1);
            setenv("QXENC_RDP_PORT", rdp_port, 1);
            // The tests look at the run's installation after it ended.
            if (keep_) setenv("QXENC_KEEP_INSTALLATION", "1", 1);
            else unsetenv("QXENC_KEEP_INSTALLATION");
            unsetenv("QXDIR");
            unsetenv("QX_STATEDIR");
            unsetenv("QX_RUNDIR");
            if (!install_.empty()) {
                setenv("QXDIR", install_.c_str(), 1);
                setenv("QX_STATEDIR", (install_ + "/state").c_str(), 1);
                setenv("QX_SYSROOT", (install_ + "/sysroot").c_str(), 1);
                setenv("QX_RUNDIR", (install_ + "/run").c_str(), 1);
            }
            execl(program.c_str(), "qxenc", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        err_fd_ = out[0];
        std::string text;
        char buf[256];
        while (text.find("qxenc: running") == std::string::npos) {
            ssize_t n = read(err_fd_, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        started_ = text;
        return pid;
    }
    // The rest of the standard error, up to the program's end.
    std::string rest_of_stderr() {
        std::string text;
        char buf[256];
        ssize_t n;
        while ((n = read(err_fd_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        return text;
    }
    int wait_exit(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        close(err_fd_);
        return status;
    }
    // Waits (bounded) until the log holds the text; the log so far.
    std::string wait_log(const std::string& what) const {
        std::string log;
        for (int i = 0; i < 400 && (log = log_text()).find(what) == std::string::npos; ++i) usleep(50000);
        return log;
    }
    std::string log_text() const {
        for (auto& e : std::filesystem::directory_iterator(dir_)) {
            std::ifstream in(e.path() / "sysroot/c/qxenc.log");
            std::stringstream s;
            s << in.rdbuf();
            return s.str();
        }
        return "";
    }

    // An installation of the program's own layout in the test's folder.
    void install(const std::string& userc) {
        install_ = dir_ + "/installed";
        qxenc_test::write_installation(install_, userc);
    }
    // The installation the run used (the embedded default's temporary one).
    std::string installation() const {
        for (auto& e : std::filesystem::directory_iterator(dir_)) return e.path();
        return "";
    }
    static std::string read_file(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Runs until the first command reached the engine, then stops it.
    void run_once() {
        pid_t pid = start();
        ASSERT_GT(pid, 0);
        ASSERT_NE(started_.find("qxenc: running"), std::string::npos) << started_;
        wait_log("qxuserc_exec_switch: load.");
        kill(pid, SIGTERM);
        int status = wait_exit(pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    std::string dir_;
    std::string install_;
    std::string started_;
    int err_fd_ = -1;
    bool keep_ = true;
};

// The embedded default starts on a whole site database, and the run writes
// it: the options the engine reads are saved with their defaults.
TEST_F(ProgramRun, TheEmbeddedDefaultWritesItsSiteDatabase) {
    run_once();
    std::string log = log_text();
    EXPECT_EQ(log.find("appears to be corrupt"), std::string::npos) << log;
    std::string db = installation() + "/database/userc.C";
    EXPECT_NE(log.find("qxuserc_dbsave: " + db + " saved"), std::string::npos) << log;
    QxSet* root = qxset_read_text(read_file(db).c_str());
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->name().text(), "database");
    for (const char* m : {"gws", "managers", "policy_servers", "options"})
        EXPECT_NE(root->find_member(QxAtom(m)), nullptr) << m;
    const QxSet* options = root->find_member(QxAtom("options"));
    ASSERT_NE(options, nullptr);
    EXPECT_STREQ(qxobj_get_str(options, "zlan_enabled"), "true");
    qxset_free(root);
    // The first load found the embedded default's own compiled policy.
    EXPECT_EQ(log.find("Failed to read compiled filter"), std::string::npos) << log;
    if (!qxenc_test::only_loopback()) {
        EXPECT_TRUE(std::filesystem::exists(installation() + "/state/default.bin")) << log;
    }
}

// The log is open before the site database, so a damaged userc.C is
// reported there, with the name it is kept under.
TEST_F(ProgramRun, ADamagedSiteDatabaseIsReportedInTheLog) {
    install("(database\n\t:gws (\n");
    run_once();
    std::string log = log_text();
    std::string db = install_ + "/database/userc.C";
    EXPECT_NE(log.find("qxuserc_db_open: " + db + " appears to be corrupt"), std::string::npos) << log;
    EXPECT_NE(log.find("the damaged file is kept as " + db + ".damaged"), std::string::npos) << log;
    EXPECT_EQ(read_file(db + ".damaged"), "(database\n\t:gws (\n");
    // Nobody confirmed it: the file is as it was.
    EXPECT_EQ(read_file(db), "(database\n\t:gws (\n");
}

// The first command loads the compiled policy "userc" of the state folder
// into the driver, and the download is kept as default.bin; a damaged
// policy installs nothing.
TEST_F(ProgramRun, LoadsTheCompiledPolicy) {
    if (qxenc_test::only_loopback()) GTEST_SKIP() << "this host has only loopback interfaces";
    struct Case {
        const char* name;
        const char* code;
        bool installed;
    } cases[] = {{"whole", "# code\n1\n2\n", true}, {"damaged", "1\nnot code\n", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install("(database\n\t:gws ()\n\t:managers ()\n\t:policy_servers ()\n\t:options ()\n)\n");
        std::ofstream(install_ + "/state/userc.lg") << "formats\nline\n";
        std::ofstream(install_ + "/state/userc.fc") << c.code;
        std::ofstream(install_ + "/state/userc.tab") << "%name t\n1\n";
        pid_t pid = start();
        ASSERT_GT(pid, 0);
        std::string log = wait_log("qxuserc_exec: Failed to load");
        kill(pid, SIGTERM);
        wait_exit(pid);
        EXPECT_EQ(std::filesystem::exists(install_ + "/state/default.bin"), c.installed) << log;
        EXPECT_EQ(log.find("Failed to read compiled filter 'userc'") != std::string::npos, !c.installed) << log;
        EXPECT_EQ(log.find("loadall: Failed to load Security Policy"), std::string::npos) << log;
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
}

TEST_F(ProgramRun, HeadlessUntilSigterm) {
    for (int sig : {SIGTERM, SIGINT}) {
        pid_t pid = start();
        ASSERT_GT(pid, 0);
        ASSERT_NE(started_.find("qxenc: running"), std::string::npos) << started_;
        // The first command, the load, has reached the engine.
        EXPECT_NE(wait_log("qxuserc_exec_switch: load.").find("qxuserc_exec_switch: load."), std::string::npos);
        kill(pid, sig);
        int status = wait_exit(pid);
        ASSERT_TRUE(WIFEXITED(status)) << sig;
        EXPECT_EQ(WEXITSTATUS(status), 0) << sig;
        std::string log = log_text();
        EXPECT_NE(log.find("Running Kestrevane"), std::string::npos);
        EXPECT_NE(log.find("goingdown:"), std::string::npos);
        EXPECT_NE(log.find("qxenc: stopped"), std::string::npos);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
}

// Nothing in the client serves a request that comes to its RDP port: it is
// acknowledged with code 3.
TEST_F(ProgramRun, AcknowledgesAnRdpRequestWithCode3) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(free_udp_port());
    std::string port = std::to_string(ntohs(a.sin_port));
    pid_t pid = start(port.c_str());
    ASSERT_GT(pid, 0);
    ASSERT_NE(started_.find("qxenc: running"), std::string::npos) << started_;

    int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{0, 100000};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t pdu[90] = {};
    auto put = [&](size_t off, uint32_t v) {
        uint32_t w = htonl(v);
        std::memcpy(pdu + off, &w, 4);
    };
    put(0, 0x6D2ACCCC);
    put(4, 150);
    put(72, 0x51525354);
    std::memcpy(pdu + 84, "(x)", 4);
    uint8_t ack[100];
    ssize_t n = -1;
    // The engine binds its port soon after it says it runs: bounded retries.
    for (int i = 0; i < 50 && n < 0; ++i) {
        sendto(client, pdu, 88, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        n = recv(client, ack, sizeof ack, 0);
    }
    close(client);
    kill(pid, SIGTERM);
    wait_exit(pid);
    ASSERT_EQ(n, 88);
    auto word = [&](size_t off) {
        uint32_t w;
        std::memcpy(&w, ack + off, 4);
        return ntohl(w);
    };
    EXPECT_EQ(word(0), 0x6D2ACCCCu);
    EXPECT_EQ(word(4), 150u | 0x80000000u);
    EXPECT_EQ(word(72), 0u);
    EXPECT_EQ(word(76), 0x51525354u);
    EXPECT_EQ(word(80), 3u);
}

// The embedded default's temporary installation is gone once the run ends:
// stopped by a signal, or ended by the engine at its start.
TEST_F(ProgramRun, TheEmbeddedDefaultIsRemovedAtTheEnd) {
    keep_ = false;
    TakenUdpPort taken;
    ASSERT_NE(taken.port(), 0);
    const struct {
        const char* how;
        int signal;  // 0: the engine ends by itself
        int status;
    } cases[] = {{"SIGTERM", SIGTERM, 0}, {"SIGINT", SIGINT, 0}, {"the engine's end", 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        pid_t pid = start(c.signal ? "0" : std::to_string(taken.port()).c_str());
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(std::filesystem::is_empty(dir_)) << started_;
        if (c.signal) {
            ASSERT_NE(started_.find("qxenc: running"), std::string::npos) << started_;
            wait_log("qxuserc_exec_switch: load.");
            kill(pid, c.signal);
        }
        const std::string err = rest_of_stderr();
        int status = wait_exit(pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_TRUE(std::filesystem::is_empty(dir_)) << started_ << err;
    }
}

// The system's own stop: emulated signal 15 through the named event.
TEST_F(ProgramRun, StopsOnTheStopEvent) {
    pid_t pid = start();
    ASSERT_GT(pid, 0);
    ASSERT_NE(started_.find("qxenc: running"), std::string::npos) << started_;
    std::string rundir;
    for (auto& e : std::filesystem::directory_iterator(dir_)) rundir = e.path() / "run";
    setenv("QX_RUNDIR", rundir.c_str(), 1);
    EXPECT_EQ(NT_kill(pid, 15), 0);
    unsetenv("QX_RUNDIR");
    int status = wait_exit(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string log = log_text();
    EXPECT_NE(log.find("goingdown:"), std::string::npos);
    EXPECT_NE(log.find("qxenc: stopped"), std::string::npos);
}

// With its RDP port taken the engine ends at once, and so does the program,
// with the reason and a failure status: another qxenc there is a copy
// running already, any other holder is named as such with the port.
TEST_F(ProgramRun, EndsWhenTheRdpPortIsTaken) {
    TakenUdpPort other_program;
    ASSERT_NE(other_program.port(), 0);
    const std::string taken = std::to_string(other_program.port());
    {
        SCOPED_TRACE("another program");
        pid_t pid = start(taken.c_str());
        ASSERT_GT(pid, 0);
        std::string err = started_ + rest_of_stderr();
        int status = wait_exit(pid);
        EXPECT_NE(err.find("qxenc: the engine stopped: Cannot bind UDP port " + taken +
                           " for RDP: Address already in use.\nAnother program may hold it; QXENC_RDP_PORT names "
                           "another port (0: any free one).\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("Program already running."), std::string::npos) << err;
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
    }
    {
        SCOPED_TRACE("another qxenc");
        const uint16_t free_port = free_udp_port();
        const std::string port = std::to_string(free_port);
        pid_t first = start(port.c_str());
        ASSERT_GT(first, 0);
        const int first_err = err_fd_;
        // The engine binds its port soon after it says it runs.
        bool serving = false;
        for (int i = 0; i < 50 && !serving; ++i) serving = rdp_endpoint_answers(free_port, 200);
        EXPECT_TRUE(serving);
        pid_t second = start(port.c_str());
        ASSERT_GT(second, 0);
        std::string err = started_ + rest_of_stderr();
        int status = wait_exit(second);
        kill(first, SIGTERM);
        err_fd_ = first_err;
        int first_status = wait_exit(first);
        EXPECT_NE(err.find("qxenc: the engine stopped: Program already running.\n"), std::string::npos) << err;
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        ASSERT_TRUE(WIFEXITED(first_status));
        EXPECT_EQ(WEXITSTATUS(first_status), 0);
    }
}

}  // namespace

namespace {

// "qxenc isakmp" runs the IKE daemon alone on the port its setting names,
// serves datagrams, and stops cleanly on SIGTERM.
TEST(IkeDaemonProgram, RunsAloneAndStopsOnSigterm) {
    std::string program = std::string(QX_TEST_BIN_DIR) + "/qxenc";
    if (access(program.c_str(), X_OK) != 0) program = std::string(QX_TEST_BIN_DIR) + "/../../../qxenc";
    uint16_t port;
    {
        TakenUdpPort probe;
        port = probe.port();
    }
    ASSERT_NE(port, 0);
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(err[1], 2);
        close(err[0]);
        setenv("QXENC_IKE_PORT", std::to_string(port).c_str(), 1);
        execl(program.c_str(), "qxenc", "isakmp", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(err[1]);
    std::string text;
    char buf[256];
    while (text.find("IKE daemon running") == std::string::npos) {
        ssize_t n = read(err[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NE(text.find("qxenc: IKE daemon running on port " + std::to_string(port)), std::string::npos) << text;
    // The port is the daemon's now, and a datagram to it is served.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_NE(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::vector<uint8_t> pkt(36, 0);
    pkt[0] = 0xA1;
    pkt[18] = 2;
    pkt[27] = 36;
    EXPECT_EQ(sendto(s, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 36);
    close(s);
    usleep(100000);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = -1;
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(50000);
    if (!WIFEXITED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(err[0]);
    EXPECT_NE(text.find("qxenc: IKE daemon stopped"), std::string::npos) << text;
}

}  // namespace

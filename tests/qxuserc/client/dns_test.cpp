// The sites' names in hosts and LMhosts and the DNS translation tables: what
// the files hold before and after a refresh, what the driver is given, and
// what the engine's load and shutdown leave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxsys/qxkbuf.h"
#include "platform/win/osinfo.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_dns.h"
#include "qxuserc/client/qxuserc_engine.h"
#include "qxuserc/client/qxuserc_topo.h"
#include "tests/qxuserc/client/engine_fixture.h"

namespace {

using engine_test::EngineTest;
using engine_test::read_file;
using Words = std::vector<uint32_t>;

constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

// One member {ipaddr, name[, domain]}; a null text leaves the field out.
struct Entry {
    const char* addr;
    const char* name;
    const char* domain = nullptr;
};

class DnsTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        root_ = dir_ + "/sys";
        qx_os_set_system_root(root_.c_str());
        char sys[260];
        const DWORD n = GetSystemDirectory(sys, sizeof sys);
        ASSERT_GT(n, 0u);
        sysdir_ = std::string(sys, n);
        etc_ = sysdir_ + "/drivers/etc/";
        std::filesystem::create_directories(etc_);
        for (const char* t : {"userc_DNS_PTR", "userc_DNS_A"}) drv->define_table(t, {{256, 5, 0}});
        calls_ = dir_ + "/nbtstat.calls";
        write_stub(0);
        qxuserc_dns_install();
    }
    void TearDown() override {
        release_dns_buffers();
        if (qxuserc_db_is_open()) qxuserc_db_close();
        qxuserc_set_load_hooks({});
        qxuserc_set_topo_hooks({});
        qx_os_set_system_root("");
        if (inherited_fd_ >= 0) close(inherited_fd_);
        EngineTest::TearDown();
    }

    // A stub nbtstat that records its arguments and whether the descriptor
    // fd (0: none) was open in it.
    void write_stub(int fd) {
        const std::string stub = sysdir_ + "/nbtstat.exe";
        std::ofstream(stub, std::ios::trunc)
            << "#!/bin/sh\n"
            << "echo \"$*\" >> " << calls_ << "\n"
            << (fd ? "[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo inherited >> " + calls_ + "\n" : "");
        chmod(stub.c_str(), 0755);
    }
    // The stub's record once it has run (bounded wait), or "".
    std::string stub_calls(bool expect_run) {
        for (int i = 0; expect_run && i < 200 && read_file(calls_).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (expect_run) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return read_file(calls_);
    }

    // userc.C with one site per dnsinfo text (sites "s0", "s1", ...).
    void database(const std::vector<std::string>& dnsinfos, const std::string& options = "") {
        std::string sites;
        for (size_t i = 0; i < dnsinfos.size(); ++i)
            sites += "\t\t: (s" + std::to_string(i) + "\n\t\t\t:obj (\n\t\t\t\t: (192.0.2." + std::to_string(i + 1) +
                     ")\n\t\t\t)\n" + dnsinfos[i] + "\t\t)\n";
        std::ofstream(dir_ + "/database/userc.C", std::ios::trunc)
            << "(database\n\t:gws ()\n\t:managers (\n"
            << sites << "\t)\n\t:policy_servers ()\n\t:options (\n"
            << options << "\t)\n)\n";
        if (qxuserc_db_is_open()) qxuserc_db_close();
        ASSERT_EQ(qxuserc_db_open(), 0);
    }
    // The dnsinfo set of site i, made when missing.
    QxSet* dnsinfo(int i) {
        QxSet* site = qxobj_member_at(qxuserc_db_get_managers(), i);
        return qxobj_find_or_add(site, "dnsinfo", 1);
    }
    static void add(QxSet* list, const Entry& e) {
        QxSet* m = qxset_new("");
        if (e.addr) qxobj_set_str(m, "ipaddr", e.addr);
        if (e.name) qxobj_set_str(m, "name", e.name);
        if (e.domain) qxobj_set_str(m, "domain", e.domain);
        qxobj_add_member(list, m);  // the list takes it
    }
    void hosts_entries(int site, const std::vector<Entry>& entries) {
        for (const Entry& e : entries) add(dnsinfo(site), e);
    }
    void lm_entries(int site, const std::vector<Entry>& entries) {
        QxSet* data = qxobj_find_or_add(dnsinfo(site), "LMdata", 1);
        for (const Entry& e : entries) add(data, e);
    }

    std::string hosts() const { return read_file(etc_ + "hosts"); }
    std::string lmhosts() const { return read_file(etc_ + "LMhosts"); }
    void put(const char* file, const std::string& text) const {
        std::ofstream(etc_ + file, std::ios::binary | std::ios::trunc) << text;
    }

    // The buffers that entries of userc_DNS_A hand to the driver belong to
    // it; this driver keeps no such bond, so the test gives them back.
    void note_dns_buffers() {
        for (const QxDrvEntry& e : drv->table_rows("userc_DNS_A"))
            if (!e.value.empty()) buffers_.insert(e.value[0]);
    }
    void release_dns_buffers() {
        note_dns_buffers();
        for (uint32_t h : buffers_)
            if (drv->kbuf_bytes(h)) qx_kbuf_free(h, __FILE__, __LINE__);
        buffers_.clear();
    }
    int xlate() {
        note_dns_buffers();
        const int r = qxuserc_dns_refresh_dns_xlate();
        note_dns_buffers();
        return r;
    }

    std::string root_, sysdir_, etc_, calls_;
    std::set<uint32_t> buffers_;
    int inherited_fd_ = -1;
};

const char* const M = "\t#Kestrevane\n";

struct HostsCase {
    const char* what;
    std::string before;  // "-": no hosts file
    std::vector<std::vector<Entry>> sites;
    std::string after;
};

TEST_F(DnsTest, HostsBeforeAndAfterRefresh) {
    const std::string long_name(300, 'n');
    const HostsCase cases[] = {
        {"no file: made with the site's lines",
         "-",
         {{{"10.0.0.1", "srv1"}, {"10.0.0.2", "srv2.corp"}}},
         std::string("10.0.0.1\tsrv1") + M + "10.0.0.2\tsrv2.corp" + M},
        {"user lines, blank ones and a last line without its new-line stay",
         "127.0.0.1\tlocalhost\n\n# office\n192.0.2.9 printer",
         {{{"10.0.0.1", "srv1"}}},
         std::string("127.0.0.1\tlocalhost\n\n# office\n192.0.2.9 printer\n10.0.0.1\tsrv1") + M},
        {"our earlier lines go, a comment naming the program stays",
         std::string("127.0.0.1 localhost\n# Kestrevane added the lines below\n\n10.9.9.9\told") +
             "\t#Kestrevane\n10.9.9.8\told2\t#Kestrevane",
         {{{"10.0.0.1", "srv1"}}},
         std::string("127.0.0.1 localhost\n# Kestrevane added the lines below\n\n10.0.0.1\tsrv1") + M},
        {"sites in order; members without address or name skipped",
         "",
         {{{"10.0.0.1", "a"}, {nullptr, "noaddr"}, {"10.0.0.3", nullptr}}, {}, {{"10.0.1.1", "b"}}},
         std::string("10.0.0.1\ta") + M + "10.0.1.1\tb" + M},
        {"damaged names and addresses are skipped",
         "127.0.0.1 localhost\n",
         {{{"10.0.0.1", "evil\n10.6.6.6 bank"},
           {"10.0.0.2", "tab\tname"},
           {"10.0.0.3", "hash#name"},
           {"10.0.0.4", long_name.c_str()},
           {"10.0.0.5 bank", "x"},
           {"10.0.0", "y"},
           {"host.example", "z"},
           {"10.0.0.6", "ok"}}},
         std::string("127.0.0.1 localhost\n10.0.0.6\tok") + M},
    };
    for (const HostsCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(etc_ + "hosts");
        if (c.before != "-") put("hosts", c.before);
        database(std::vector<std::string>(c.sites.size(), ""));
        for (size_t i = 0; i < c.sites.size(); ++i) hosts_entries(static_cast<int>(i), c.sites[i]);
        EXPECT_EQ(qxuserc_dns_refresh(), 0);
        EXPECT_EQ(hosts(), c.after);
        // A second refresh gives the same file: nothing doubles, nothing is lost.
        EXPECT_EQ(qxuserc_dns_refresh(), 0);
        EXPECT_EQ(hosts(), c.after);
        EXPECT_EQ(qxuserc_dns_hosts_lines_exists(), c.after.find(M) != std::string::npos ? 1 : 0);
        EXPECT_EQ(qxuserc_dns_delete(), 0);
        EXPECT_EQ(hosts().find("#Kestrevane"), std::string::npos);
    }
}

TEST_F(DnsTest, HostsFileThatCannotBeRewrittenIsReported) {
    put("hosts", "127.0.0.1 localhost\n10.9.9.9\told\t#Kestrevane\n");
    database({""});
    hosts_entries(0, {{"10.0.0.1", "srv1"}});
    // The work file's name is taken by a folder: the copy cannot be made.
    std::filesystem::create_directories(etc_ + "Qxenchosts");
    EXPECT_EQ(qxuserc_dns_refresh(), -1);
    EXPECT_EQ(hosts(), "127.0.0.1 localhost\n10.9.9.9\told\t#Kestrevane\n");
    auto seen = sink.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, 5);
    EXPECT_EQ(seen[0].code, 1049);
}

struct LmCase {
    const char* what;
    std::string before;  // "-": no LMhosts file
    std::vector<Entry> entries;
    bool with_data;
    std::string after;  // "-": no file
    bool reloads;
};

TEST_F(DnsTest, LmhostsBeforeAndAfterRefresh) {
    const LmCase cases[] = {
        {"no file, no data: nothing made, no reload", "-", {}, false, "-", false},
        {"both forms",
         "-",
         {{"10.0.0.1", "FILESRV", "CORP"}, {"10.0.0.2", "PRINTSRV", ""}},
         true,
         std::string("10.0.0.1\tFILESRV\t#PRE #DOM:CORP\t#Kestrevane\n") +
             "10.0.0.2\t\"PRINTSRV       \\0x1b\"\t#PRE #Kestrevane\n",
         true},
        {"user lines kept, ours replaced, member without domain skipped",
         "# mine\n\n10.1.1.1 MINE #PRE\n10.9.9.9\tOLD\t#PRE #Kestrevane\n",
         {{"10.0.0.1", "NEW", "CORP"}, {"10.0.0.3", "NODOMAIN"}},
         true,
         "# mine\n\n10.1.1.1 MINE #PRE\n10.0.0.1\tNEW\t#PRE #DOM:CORP\t#Kestrevane\n",
         true},
        {"a padded name longer than 15 and a damaged domain are skipped",
         "-",
         {{"10.0.0.1", "SIXTEENCHARSNAME", ""}, {"10.0.0.2", "X", "CO\nRP"}, {"10.0.0.3", "FIFTEENCHARSNAM", ""}},
         true,
         "10.0.0.3\t\"FIFTEENCHARSNAM\\0x1b\"\t#PRE #Kestrevane\n",
         true},
        {"old lines go even without data, no reload",
         "10.1.1.1 MINE\n10.9.9.9\tOLD\t#PRE #Kestrevane\n",
         {},
         false,
         "10.1.1.1 MINE\n",
         false},
    };
    for (const LmCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(etc_ + "LMhosts");
        std::filesystem::remove(calls_);
        if (c.before != "-") put("LMhosts", c.before);
        database({""});
        if (c.with_data) lm_entries(0, c.entries);
        EXPECT_EQ(qxuserc_lm_refresh(), 0);
        if (c.after == "-") EXPECT_FALSE(std::filesystem::exists(etc_ + "LMhosts"));
        else EXPECT_EQ(lmhosts(), c.after);
        EXPECT_EQ(stub_calls(c.reloads), c.reloads ? "-R\n" : "");
    }
}

TEST_F(DnsTest, NbtstatRunsByTheSetPathWithoutOurDescriptors) {
    // A descriptor left open across exec (no close-on-exec flag).
    inherited_fd_ = open((dir_ + "/secret").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(inherited_fd_, 3);
    write_stub(inherited_fd_);
    // An nbtstat early in the search path must not be the one that runs.
    const std::string decoy_dir = dir_ + "/decoy";
    std::filesystem::create_directories(decoy_dir);
    std::ofstream(decoy_dir + "/nbtstat") << "#!/bin/sh\necho decoy >> " << calls_ << "\n";
    chmod((decoy_dir + "/nbtstat").c_str(), 0755);
    const std::string path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (decoy_dir + ":" + path).c_str(), 1);
    database({""});
    EXPECT_EQ(load_lmhost_data(), 0);
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(stub_calls(true), "-R\n");

    // The setting names another program; a missing one fails.
    const std::string other = dir_ + "/reload";
    std::ofstream(other) << "#!/bin/sh\necho other $* >> " << calls_ << "\n";
    chmod(other.c_str(), 0755);
    std::filesystem::remove(calls_);
    database({""}, "\t\t:nbtstat_path (\"" + other + "\")\n");
    EXPECT_EQ(load_lmhost_data(), 0);
    EXPECT_EQ(stub_calls(true), "other -R\n");
    database({""}, "\t\t:nbtstat_path (\"" + dir_ + "/missing\")\n");
    EXPECT_EQ(load_lmhost_data(), -1);
}

TEST_F(DnsTest, NoUsableSystemDirectoryFailsEveryFileRoutine) {
    const std::string long_root = dir_ + "/" + std::string(250, 'r');
    qx_os_set_system_root(long_root.c_str());
    database({""});
    hosts_entries(0, {{"10.0.0.1", "srv1"}});
    EXPECT_EQ(qxuserc_dns_dir(), "");
    EXPECT_EQ(qxuserc_dns_refresh(), -1);
    EXPECT_EQ(qxuserc_lm_refresh(), -1);
    EXPECT_EQ(qxuserc_dns_delete(), -1);
    EXPECT_EQ(qxuserc_lm_delete(), -1);
    EXPECT_EQ(qxuserc_dns_hosts_lines_exists(), 0);
}

// glibc's resolver reads the lines as they are written: in a mount namespace
// of its own, a child binds the file over /etc/hosts and asks getent.
std::string getent_with_hosts(const std::string& hosts_file, const char* name, std::string* skip) {
    int out[2];
    if (pipe(out) != 0) return "";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        if (getuid() != 0 && unshare(CLONE_NEWUSER) != 0) _exit(90);
        if (unshare(CLONE_NEWNS) != 0) _exit(90);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(91);
        if (mount(hosts_file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) _exit(92);
        execlp("getent", "getent", "hosts", name, static_cast<char*>(nullptr));
        _exit(93);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code >= 90) *skip = "no private mount namespace (step " + std::to_string(code) + ")";
    return text;
}

TEST_F(DnsTest, ResolverReadsTheWrittenLines) {
    put("hosts", "127.0.0.1 localhost\n# Kestrevane comment\n\n");
    database({""});
    hosts_entries(0, {{"10.20.30.40", "intranet.corp.example"}, {"10.0.0.1", "evil\n10.6.6.6 bank.example"}});
    ASSERT_EQ(qxuserc_dns_refresh(), 0);
    std::string skip;
    const std::string answer = getent_with_hosts(etc_ + "hosts", "intranet.corp.example", &skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(answer.substr(0, answer.find_first_of(" \t")), "10.20.30.40") << answer;
    EXPECT_EQ(getent_with_hosts(etc_ + "hosts", "bank.example", &skip), "");
}

struct XlateCase {
    const char* what;
    std::string dnsinfo;
    std::string options;
    int result;
    std::vector<Words> ptr;
    std::vector<std::pair<Words, std::string>> a;  // key, buffer text
    bool started;
};

std::string server(const std::string& addr, const std::string& nets, const std::string& domains) {
    return "\t\t\t\t: (dns-" + addr + "\n\t\t\t\t\t:obj (\n\t\t\t\t\t\t: (" + addr + ")\n\t\t\t\t\t)\n\t\t\t\t\t:topology (\n" + nets +
           "\t\t\t\t\t)\n" + domains + "\t\t\t\t)\n";
}
std::string net(const std::string& addr, const std::string& mask) {
    return "\t\t\t\t\t\t: (\n\t\t\t\t\t\t\t:ipaddr (" + addr + ")\n\t\t\t\t\t\t\t:ipmask (" + mask + ")\n\t\t\t\t\t\t)\n";
}
std::string domains(const std::vector<std::pair<std::string, int>>& list) {
    std::string t = "\t\t\t\t\t:domain (\n";
    for (const auto& [d, labels] : list)
        t += "\t\t\t\t\t\t: (\n\t\t\t\t\t\t\t:domain (\"" + d + "\")\n" +
             (labels >= 0 ? "\t\t\t\t\t\t\t:dns_label_count (" + std::to_string(labels) + ")\n" : "") +
             "\t\t\t\t\t\t)\n";
    return t + "\t\t\t\t\t)\n";
}
std::string with_servers(const std::string& servers) {
    return "\t\t\t:dnsinfo (\n\t\t\t\t:dns_servers (\n" + servers + "\t\t\t\t)\n\t\t\t)\n";
}

TEST_F(DnsTest, TranslationTables) {
    const uint32_t s1 = ip(10, 0, 0, 53), s2 = ip(10, 1, 0, 53);
    const XlateCase cases[] = {
        {"networks and domains of two servers",
         with_servers(server("10.0.0.53", net("10.0.0.0", "255.255.0.0") + net("172.16.0.0", "255.240.0.0"),
                             domains({{".corp.example", 3}, {".lab", -1}})) +
                      server("10.1.0.53", net("10.1.0.0", "255.255.0.0"), "")),
         "",
         0,
         {{ip(10, 0, 0, 0), ip(255, 255, 0, 0), s1}, {ip(10, 1, 0, 0), ip(255, 255, 0, 0), s2},
          {ip(172, 16, 0, 0), ip(255, 240, 0, 0), s1}},
         {{{0, s1, 3}, ".corp.example"}, {{1, s1, 8}, ".lab"}},
         true},
        {"a domain not beginning with '.' loads nothing more and starts nothing",
         with_servers(server("10.0.0.53", net("10.0.0.0", "255.0.0.0"), domains({{".ok", 2}, {"bad.example", 2}}))),
         "",
         -1,
         {{ip(10, 0, 0, 0), ip(255, 0, 0, 0), s1}},
         {{{0, s1, 2}, ".ok"}},
         false},
        {"server without an address", with_servers(server("", net("10.0.0.0", "255.0.0.0"), "")), "", -1, {}, {}, false},
        {"dns_xlate FALSE: tables emptied, nothing started",
         with_servers(server("10.0.0.53", net("10.0.0.0", "255.0.0.0"), domains({{".ok", 2}}))),
         "\t\t:dns_xlate (FALSE)\n",
         0,
         {},
         {},
         false},
        {"no servers: empty tables, translation started", "", "", 0, {}, {}, true},
    };
    for (const XlateCase& c : cases) {
        SCOPED_TRACE(c.what);
        database({c.dnsinfo}, c.options);
        // What an earlier load left must go.
        ASSERT_EQ(drv->table_put("userc_DNS_PTR", {1, 2, 3}, {}), 0);
        drv->record_calls(true);
        EXPECT_EQ(xlate(), c.result);
        std::vector<Words> ptr;
        for (const QxDrvEntry& e : drv->table_rows("userc_DNS_PTR")) ptr.push_back(e.key);
        std::sort(ptr.begin(), ptr.end());
        EXPECT_EQ(ptr, c.ptr);
        std::vector<std::pair<Words, std::string>> a;
        for (const QxDrvEntry& e : drv->table_rows("userc_DNS_A")) {
            ASSERT_EQ(e.value.size(), 1u);
            auto bytes = drv->kbuf_bytes(e.value[0]);
            ASSERT_TRUE(bytes);
            ASSERT_FALSE(bytes->empty());
            EXPECT_EQ(bytes->back(), 0) << "the text ends in its NUL";
            a.emplace_back(e.key, std::string(bytes->begin(), bytes->end() - 1));
        }
        std::sort(a.begin(), a.end());
        EXPECT_EQ(a, c.a);
        bool started = false;
        for (const QxDrvCall& call : drv->calls()) started |= call.code == 0x5000016c;
        EXPECT_EQ(started, c.started);
        drv->record_calls(false);
    }
    EXPECT_EQ(qxuserc_cleardnstables(), 0);
    EXPECT_TRUE(drv->table_rows("userc_DNS_PTR").empty());
    EXPECT_TRUE(drv->table_rows("userc_DNS_A").empty());
}

// The load command writes the lines and starts the translation; the
// engine's shutdown stops it and takes the hosts lines out again.
TEST_F(DnsTest, LoadWritesAndShutdownRemoves) {
    put("hosts", "127.0.0.1 localhost\n\n");
    database({with_servers(server("10.0.0.53", net("10.0.0.0", "255.0.0.0"), domains({{".corp", 2}})))});
    hosts_entries(0, {{"10.0.0.7", "wiki.corp"}});
    lm_entries(0, {{"10.0.0.8", "FILES", "CORP"}});
    ASSERT_EQ(qxuserc_dbsave(), 0);
    qxuserc_db_close();
    qxuserc_dns_install();  // the fixture's reset dropped the engine's part
    ASSERT_EQ(qxuserc_goingup(0), 0);
    HANDLE thread = qxuserc_engine_start_thread(QXUSERC_START_DRIVER);
    ASSERT_NE(thread, nullptr);
    engine_test::exec_and_wait(sink, QXUSERC_CMD_LOAD, qxset_new(""));
    EXPECT_EQ(hosts(), std::string("127.0.0.1 localhost\n\n10.0.0.7\twiki.corp") + M);
    EXPECT_EQ(lmhosts(), "10.0.0.8\tFILES\t#PRE #DOM:CORP\t#Kestrevane\n");
    EXPECT_TRUE(drv->settings().dns_translation);
    EXPECT_EQ(drv->table_rows("userc_DNS_A").size(), 1u);
    note_dns_buffers();
    goingdown();
    CloseHandle(thread);
    EXPECT_FALSE(drv->settings().dns_translation);
    EXPECT_EQ(hosts(), "127.0.0.1 localhost\n\n");
    // LMhosts keeps its lines until the next load.
    EXPECT_EQ(lmhosts(), "10.0.0.8\tFILES\t#PRE #DOM:CORP\t#Kestrevane\n");
}

}  // namespace

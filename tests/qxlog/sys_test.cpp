#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxtrack.h"
#include "log_fixture.h"
#include "platform/win/osinfo.h"
#include "qxlog/qxlog.h"
#include "qxlog/qxlog_file.h"
#include "qxlog/qxlog_sys.h"

using logtest::LogDir;
using logtest::slurp;
using logtest::spit;

namespace {

int g_installed, g_uninstalled, g_reloads;

std::vector<uint8_t> sys_record(uint32_t code, const std::string& text) {
    std::vector<uint8_t> r((4 + text.size() + 1 + 3) & ~size_t{3}, 0);
    std::memcpy(r.data(), &code, 4);
    std::memcpy(r.data() + 4, text.data(), text.size());
    return r;
}

std::vector<uint8_t> ifchange_record(uint32_t ifn, uint32_t reload, const char* name) {
    std::vector<uint8_t> r(12 + 20, 0);
    uint32_t code = 12;
    std::memcpy(r.data(), &code, 4);
    std::memcpy(r.data() + 4, &ifn, 4);
    std::memcpy(r.data() + 8, &reload, 4);
    std::memcpy(r.data() + 12, name, std::strlen(name));
    return r;
}

class SysEvents : public LogDir {
protected:
    void SetUp() override {
        LogDir::SetUp();
        g_installed = g_uninstalled = g_reloads = 0;
        QxLogSysHooks h;
        h.filter_installed = [] { ++g_installed; };
        h.filter_uninstalled = [] { ++g_uninstalled; };
        h.reload_policy_on_ifchange = [] { return ++g_reloads; };
        qxlog_set_sys_hooks(h);
    }
    void TearDown() override {
        qxlog_set_sys_hooks(QxLogSysHooks{});
        qx_os_set_version(3, 0, 0);
        LogDir::TearDown();
    }
};

}  // namespace

TEST_F(SysEvents, Codes) {
    struct Case {
        uint32_t code;
        int act;
        int logged;
        int installed, uninstalled;
        const char* text;
    };
    const Case cases[] = {
        {0, 1, 0, 0, 0, "started logging x"},
        {1, 1, 0, 0, 0, "stopped logging x"},
        {3, 1, 0, 0, 0, "started sending log to x"},
        {4, 1, 1, 1, 0, "installed x"},
        {4, 0, 1, 0, 0, "installed x"},
        {5, 1, 1, 0, 1, "security policy uninstalled"},
        {7, 1, 1, 0, 0, "WAN line is up"},
        {9, 1, 0, 0, 0, "new connections table created"},
        {10, 1, 1, 0, 0, "too many logs, lost some"},
        {16, 1, 1, 0, 0, "x"},
        {15, 1, 0, 0, 0, "unknown LOG_SYS code 15"},
        {40, 1, 0, 0, 0, "unknown LOG_SYS code 40"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        g_installed = g_uninstalled = 0;
        auto r = sys_record(c.code, "x");
        EXPECT_EQ(logsys_parse(nullptr, r.data(), static_cast<int>(r.size()), c.act), c.logged);
        EXPECT_EQ(g_installed, c.installed);
        EXPECT_EQ(g_uninstalled, c.uninstalled);
        EXPECT_EQ(logsys_text(r.data(), static_cast<int>(r.size())), c.text);
    }
    EXPECT_EQ(logsys_parse(nullptr, nullptr, 0, 1), 0);
}

TEST_F(SysEvents, NewInterfaceReloadsThePolicyFromWindows2000On) {
    struct Case {
        DWORD major;
        int reloads;
    };
    for (Case c : {Case{5, 1}, Case{4, 0}}) {
        SCOPED_TRACE(c.major);
        g_reloads = 0;
        qx_os_set_version(VER_PLATFORM_WIN32_NT, c.major, 0);
        auto r = ifchange_record(2, 1, "eth1");
        EXPECT_EQ(logsys_parse(nullptr, r.data(), static_cast<int>(r.size()), 1), 1);
        EXPECT_EQ(g_reloads, c.reloads);
        EXPECT_EQ(logsys_text(r.data(), static_cast<int>(r.size())), "new interface eth1");
    }
}

TEST_F(SysEvents, PrintLine) {
    QxLogHdr h;
    h.time = 86400 * 20000 + 3600;
    h.iface = 0xc0 | 63;
    h.flags = (2 << 2) | 1;
    h.origin = 0x0201000a;  // 10.0.1.2
    log_time_full_date(1);
    std::string line = log_line_text(&h, "text");
    log_time_full_date(0);
    EXPECT_NE(line.find("accept 10.0.1.2"), std::string::npos) << line;
    EXPECT_NE(line.find("<daemon text"), std::string::npos) << line;
    EXPECT_EQ(log_line_text(nullptr, "bare"), "bare");
    // The date line only when the day changes.
    std::string first = log_time_text(86400 * 20001);
    std::string second = log_time_text(86400 * 20001 + 60);
    EXPECT_EQ(first.rfind("Date: ", 0), 0u);
    EXPECT_EQ(second.find("Date"), std::string::npos);
}

namespace {

// An alert program that records its words, its input and when it ran.
const char* kAlertScript =
    "#!/bin/sh\n"
    "out=\"$QXDIR/tmp/calls\"\n"
    "echo start >> \"$out\"\n"
    "printf '[%s]\\n' \"$0\" >> \"$out\"\n"
    "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$out\"; done\n"
    "cat >> \"$out\"\n"
    "sleep 0.3\n"
    "echo end >> \"$out\"\n";

class Alerts : public LogDir {
protected:
    void SetUp() override {
        LogDir::SetUp();
        spit(path("bin/qx.exe"), kAlertScript);
        chmod(path("bin/qx.exe").c_str(), 0755);
        spit(path("conf/objects.C"),
             "(\n\t:props (props\n\t\t:mailcmd (\"mail -s 'it' root\")\n\t\t:logcmd (\"logger x\")\n\t)\n)\n");
    }
    std::string calls() { return slurp(path("tmp/calls")); }
    // Waits (bounded) for every alert process to end, running the loop.
    void wait_alerts() {
        logtest::run_loop_until([] { return log_action_running() == 0; }, 5000);
    }
};

}  // namespace

TEST_F(Alerts, NameRules) {
    struct Case {
        const char* alert;
        int result;
        const char* command;
    };
    const Case cases[] = {
        {"![mail]", 0, "[mail -s 'it' root]"},
        {" [ mail ]", 0, "[mail -s 'it' root]"},
        {"[log]", 0, "[logger x]"},
        {"mail", -1, nullptr},
        {"[mail", -1, nullptr},
        {"[   ]", -1, nullptr},
        {"[other]", -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alert);
        std::remove(path("tmp/calls").c_str());
        EXPECT_EQ(log_action(nullptr, nullptr, 0, c.alert, "the line"), c.result);
        wait_alerts();
        if (c.command == nullptr) {
            EXPECT_EQ(calls(), "");
            continue;
        }
        std::string want = std::string("start\n[") + path("bin/qx.exe") + "]\n[alert_action]\n[" + c.alert + "]\n" +
                           c.command + "\nthe line\nend\n";
        EXPECT_EQ(calls(), want);
        EXPECT_EQ(slurp(path("tmp/action.log")), "the line\n");
    }
}

TEST_F(Alerts, RecordTextNeverReachesAShell) {
    const char* alert = "![mail]\"; touch $QXDIR/tmp/pwned; echo \"$(id)";
    ASSERT_EQ(log_action(nullptr, nullptr, 0, alert, "`touch x` $(touch y)"), 0);
    wait_alerts();
    std::string c = calls();
    EXPECT_NE(c.find(std::string("[") + alert + "]\n"), std::string::npos) << c;
    EXPECT_FALSE(std::filesystem::exists(path("tmp/pwned")));
}

TEST_F(Alerts, SeenAgainWhenTheConfigurationChanges) {
    ASSERT_EQ(log_action(nullptr, nullptr, 0, "[log]", "a"), 0);
    wait_alerts();
    spit(path("conf/objects.C"), "(\n\t:props (props\n\t\t:logcmd (\"other command here\")\n\t)\n)\n");
    std::remove(path("tmp/calls").c_str());
    ASSERT_EQ(log_action(nullptr, nullptr, 0, "[log]", "b"), 0);
    wait_alerts();
    EXPECT_NE(calls().find("[other command here]"), std::string::npos);
}

namespace {

struct Rec {
    uint32_t origin;
    uint32_t time;
    const char* text;
};

void write_sys_log(const std::vector<Rec>& recs) {
    int status = 0;
    QxLvFile* f = lvfile_open("qx.log", nullptr, 0, &status);
    ASSERT_NE(f, nullptr);
    for (const Rec& r : recs) {
        auto d = sys_record(16, r.text);
        QxLogHdr h;
        h.kind = QXLOG_KIND_SYSTEM;
        h.origin = r.origin;
        h.time = r.time;
        h.iface = 0xc0 | 63;
        h.len = static_cast<uint16_t>(d.size());
        ASSERT_EQ(lvfile_write(f, h, d.data(), h.len), 0);
    }
    lvfile_close(f);
}

}  // namespace

TEST_F(Alerts, PlainReaderFilters) {
    write_sys_log({{1, 100, "a"}, {2, 200, "b"}, {1, 300, "c"}, {2, 400, "d"}, {1, 500, "e"}});
    struct Case {
        uint32_t key, from, to;
        std::string want;
    };
    const Case cases[] = {
        {0, 0, 0, "abcde"}, {1, 0, 0, "ace"}, {0, 200, 400, "bcd"}, {2, 250, 0, "d"}, {1, 0, 299, "a"}, {3, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        int status = 0;
        QxLogReader r;
        r.file = lvfile_open("qx.log", nullptr, QXLV_READONLY, &status);
        ASSERT_NE(r.file, nullptr);
        r.key = c.key;
        r.from = c.from;
        r.to = c.to;
        r.out = std::tmpfile();
        log_read_and_print(&r);
        std::rewind(r.out);
        std::string got;
        char line[512];
        while (std::fgets(line, sizeof line, r.out)) {
            std::string s(line);
            if (s.rfind("Date:", 0) == 0) continue;
            got += s[s.size() - 2];  // the text is the last character of the line
        }
        std::fclose(r.out);
        lvfile_close(r.file);
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(Alerts, ReaderRunsOneAlertAtATime) {
    ASSERT_EQ(log_formats_read(), 0);
    int status = 0;
    QxLvFile* f = lvfile_open("qx.log", nullptr, 0, &status);
    ASSERT_NE(f, nullptr);
    for (uint32_t i = 0; i < 2; ++i) {
        QxLogHdr h;
        h.kind = 5;
        h.time = 1000 + i;
        h.iface = 0xc0 | 63;
        h.flags = 2 << 2;
        h.fid = qxlog_fid();
        std::vector<uint32_t> w(16, 0);
        w[0] = 40 + i;
        w.back() = 3;  // "![mail]"
        h.len = static_cast<uint16_t>(4 * w.size());
        ASSERT_EQ(lvfile_write(f, h, w.data(), h.len), 0);
    }
    lvfile_close(f);
    static QxLogReader* reader;
    QxLogReader r;
    reader = &r;
    r.file = lvfile_open("qx.log", nullptr, QXLV_READONLY, &status);
    ASSERT_NE(r.file, nullptr);
    r.print = false;
    r.alerts = true;
    r.out = nullptr;
    log_action_set_resume([] {
        reader->paused = false;
        log_read_and_print(reader);
    });
    log_read_and_print(&r);
    EXPECT_TRUE(r.paused);
    EXPECT_EQ(log_action_running(), 1);
    wait_alerts();
    wait_alerts();
    log_action_set_resume(nullptr);
    lvfile_close(r.file);
    std::string c = calls();
    size_t first_end = c.find("end\n");
    size_t second_start = c.find("start\n", 1);
    ASSERT_NE(first_end, std::string::npos) << c;
    ASSERT_NE(second_start, std::string::npos) << c;
    EXPECT_LT(first_end, second_start) << c;
    EXPECT_NE(c.find("n 40"), std::string::npos) << c;
    EXPECT_NE(c.find("n 41"), std::string::npos) << c;
}

TEST_F(Alerts, ReaderNamesInterfacesFromTheFile) {
    int status = 0;
    QxLvFile* f = lvfile_open("qx.log", nullptr, 0, &status);
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> list(QXLOG_IFLIST_LEN, 0);
    uint32_t two = 2, zero = 0, five = 5;
    std::memcpy(list.data(), &two, 4);
    std::memcpy(list.data() + 4, "eth0", 4);
    std::memcpy(list.data() + 4 + 16, &zero, 4);
    std::memcpy(list.data() + 24, "wan9", 4);
    std::memcpy(list.data() + 24 + 16, &five, 4);
    QxLogHdr lh;
    lh.type = QXLOG_TYPE_IFNAME;
    lh.origin = 7;
    lh.len = QXLOG_IFLIST_LEN;
    ASSERT_EQ(lvfile_write(f, lh, list.data(), QXLOG_IFLIST_LEN), 0);
    for (uint8_t ifn : {5, 0, 3, 63}) {
        auto d = sys_record(16, "x");
        QxLogHdr h;
        h.kind = QXLOG_KIND_SYSTEM;
        h.origin = 7;
        h.iface = static_cast<uint8_t>(0xc0 | ifn);
        h.len = static_cast<uint16_t>(d.size());
        ASSERT_EQ(lvfile_write(f, h, d.data(), h.len), 0);
    }
    lvfile_close(f);
    QxLogReader r;
    r.file = lvfile_open("qx.log", nullptr, QXLV_READONLY, &status);
    ASSERT_NE(r.file, nullptr);
    r.out = std::tmpfile();
    log_read_and_print(&r);
    std::rewind(r.out);
    std::string all;
    char line[512];
    while (std::fgets(line, sizeof line, r.out)) all += line;
    std::fclose(r.out);
    lvfile_close(r.file);
    for (const char* name : {">wan9", ">eth0", ">if3", ">daemon"}) EXPECT_NE(all.find(name), std::string::npos) << name << "\n" << all;
}

namespace {

struct AcctMessage {
    std::string names;
    std::vector<uint32_t> nums;
    std::vector<std::string> texts;
};
std::vector<AcctMessage> g_acct;

void on_acct(const char* format, int, const char* names, const QxLogValue* v, int n) {
    if (std::string(format) != "account") return;
    AcctMessage m{names, {}, {}};
    for (int i = 0; i < n; ++i) {
        m.nums.push_back(v[i].num);
        m.texts.emplace_back(v[i].text ? v[i].text : "");
    }
    g_acct.push_back(m);
}

class Accounting : public LogDir {
protected:
    void SetUp() override {
        LogDir::SetUp();
        qxd_track_reset();
        g_acct.clear();
        qxlog_set_message_hook(on_acct);
        qxlog_set_acct_user_lookup(qxacct_tracked_user);
    }
    void TearDown() override {
        qxlog_set_message_hook(nullptr);
        qxlog_set_acct_user_lookup(nullptr);
        qxd_track_reset();
        LogDir::TearDown();
    }
};

}  // namespace

TEST_F(Accounting, RecordsCarryTheTrackedUser) {
    // The trap's words: source, source port, destination, destination port,
    // protocol, rule, elapsed, bytes, packets, start, four translation words.
    const uint32_t src = 0x0100000a, dst = 0x0200000a, map = 0x090000c0;
    const uint32_t trap[14] = {src, 40000, dst, 80, 6, 3, 60, 1000, 10, 5000, 0, 0, 0, 0};
    const QxTrackUser user{"alice", "http://r", "allow", "ok", "news", "ufp1"};
    struct Case {
        const char* name;
        QxTrackKey key;     // where the user was tracked
        int mapped;
        std::vector<uint32_t> ends;  // src, s_port, dst, service as logged
    };
    const Case cases[] = {
        {"full key, no mapping", {src, 40000, dst, 80, 6}, kQxMapNone, {src, 40000, dst, 80}},
        {"mapped source", {src, 40000, dst, 80, 6}, kQxMapSource, {map, 7000, dst, 80}},
        {"mapped destination", {src, 40000, dst, 80, 6}, kQxMapDestination, {src, 40000, map, 7000}},
        {"key without the source", {0, 0, dst, 80, 6}, kQxMapNone, {src, 40000, dst, 80}},
        {"key without the destination port", {src, 40000, dst, 0, 6}, kQxMapNone, {src, 40000, dst, 80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_acct.clear();
        qxd_track_reset();
        ASSERT_EQ(qxd_add_to_tracked(c.key, nullptr, 0, map, 7000, &user, 0, c.mapped, 0), 0);
        qxacct_write_log(trap);
        ASSERT_EQ(g_acct.size(), 1u);
        const AcctMessage& m = g_acct[0];
        EXPECT_EQ(std::vector<uint32_t>(m.nums.begin(), m.nums.begin() + 4), c.ends);
        // user res_action reason category cat_server resource from to
        EXPECT_EQ(std::vector<std::string>(m.texts.begin() + 9, m.texts.begin() + 15),
                  (std::vector<std::string>{"alice", "allow", "ok", "news", "ufp1", "http://r"}));
        EXPECT_EQ(m.nums[15], map);
        EXPECT_EQ(m.nums[16], 7000u);
        // The entry is taken (it lingers for late records only).
        EXPECT_EQ(qxd_tracked_user_count(0), 0);
        EXPECT_EQ(qxd_tracked_user_count(1), 1);
    }
    // No tracked user: the record goes without one.
    qxd_track_reset();
    g_acct.clear();
    qxacct_write_log(trap);
    ASSERT_EQ(g_acct.size(), 1u);
    EXPECT_EQ(g_acct[0].texts[9], "");
    EXPECT_EQ(g_acct[0].nums[15], 0u);
}

// The DHCP restart service over a scripted DHCP client, and its installer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/win/osinfo.h"
#include "platform/win/service.h"
#include "qxuserc/client/install/install_common.h"
#include "qxuserc/client/install/qx9dhcp.h"
#include "tests/qxuserc/client/install/install_fixture.h"

namespace fs = std::filesystem;
using namespace qx9dhcp;

namespace {

std::optional<DWORD> get_dword(const char* path, const char* name) {
    DWORD v = 0;
    if (qxinst_read_dword(HKEY_LOCAL_MACHINE, path, name, &v) != QxinstRead::ok) return std::nullopt;
    return v;
}

class DhcpTest : public InstallTest {
protected:
    void SetUp() override {
        InstallTest::SetUp();
        qx9dhcp_reset();
    }
    void TearDown() override {
        qx9dhcp_reset();
        InstallTest::TearDown();
    }
    std::string log_path() const { return dir_ + "/root/c/Qx9DHCPmanager.log"; }
    void make_log() { std::ofstream(log_path()) << "left from an earlier run\n"; }
    // The messages of the log, without their time of day.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        std::ifstream in(log_path());
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
            out.push_back(line.size() >= 11 && line.compare(8, 3, ":  ") == 0 ? line.substr(11) : "?" + line);
        return out;
    }
    int install() {
        set_text("SOFTWARE\\Marvisk\\QX9", "QXDIR", "/opt/kestrevane");
        std::string out, err;
        const char* argv[] = {"dhcpsetup", "-install"};
        return dhcpsetup_main(2, argv, &out, &err);
    }
};

constexpr DWORD kMissing = 0xFFFFFFFF;

TEST_F(DhcpTest, ServiceRunsOverScriptedDhcpStates) {
    struct Case {
        const char* what;
        DWORD enabled, stopstart, tries, delays, start_type;
        qx_service_script dhcp;
        DWORD starts, stops;
        DWORD stopstart_after;
        std::vector<DWORD> sleeps;
        std::vector<std::string> lines;  // in this order, among the others
    };
    qx_service_script running;
    running.state = SERVICE_RUNNING;
    qx_service_script stopped;
    qx_service_script never_starts;
    never_starts.start_error = ERROR_ACCESS_DENIED;
    qx_service_script slow_stop = running;
    slow_stop.on_stop = {SERVICE_STOP_PENDING, SERVICE_STOP_PENDING, SERVICE_STOP_PENDING, SERVICE_STOPPED};
    qx_service_script stop_refused = running;
    stop_refused.on_stop = {SERVICE_STOP_PENDING, SERVICE_RUNNING};
    // A DHCP that never leaves stop-pending holds each wait for its bound only.
    qx_service_script stuck = running;
    stuck.on_stop = {SERVICE_STOP_PENDING};
    std::vector<DWORD> stuck_sleeps(3 * QX9DHCP_SETTLE_POLLS, 1000);
    stuck_sleeps.push_back(50);
    qx_service_script start_falls_back = running;
    start_falls_back.on_start = {SERVICE_START_PENDING, SERVICE_STOPPED};
    const Case cases[] = {
        {"QX9DHCP missing", kMissing, 1, kMissing, kMissing, 2, running, 0, 0, 1, {},
         {"ServiceStart ----- End of initialization", "QX9DHCPenabled returned 0, leaving"}},
        {"QX9DHCP 0", 0, 1, kMissing, kMissing, 2, running, 0, 0, 1, {}, {"QX9DHCPenabled returned 0, leaving"}},
        {"DHCPstopstart 0", 1, 0, kMissing, kMissing, 2, running, 0, 0, 0, {},
         {"QX9DHCPenabled returned 1, continuing"}},
        {"DHCPstopstart missing", 1, kMissing, kMissing, kMissing, 2, running, 0, 0, kMissing, {},
         {"DHCPstopstart: RegQueryValueEx failed"}},
        {"stop and start", 1, 1, 3, 250, 2, running, 1, 1, 0, {1000, 1000},
         {"QX9DHCPenabled returned 1, continuing",
          "StopDHCPclient: 'DHCP' service is running or paused, trying to stop...",
          "StopDHCPclient: 'DHCP' service stopped", "ResumeDHCPclient: trying to start 'DHCP' service...",
          "ResumeDHCPclient: 'DHCP' service started now", "DHCPstopstart: changing 'DHCPstopstart' value to 0"}},
        {"stop-pending polled once a second", 1, 1, 3, 250, 3, slow_stop, 1, 1, 0, {1000, 1000, 1000, 1000},
         {"StopDHCPclient: 'DHCP' service stopped", "ResumeDHCPclient: 'DHCP' service started now"}},
        {"150 tries give 5, a delay of 0 gives 1000", 1, 1, 150, 0, 2, never_starts, 5, 0, 1,
         {1000, 1000, 1000, 1000, 1000},
         {"StopDHCPclient: 'DHCP' service is not running",
          "GetTriesNum: DHCPstarttries value must be between 1 and 99. Using 5",
          "GetTriesDelay: DHCPstartdelays value must be between 1 and 9999. Using 1000",
          "ResumeDHCPclient: could not start 'DHCP' service",
          "ResumeDHCPclient: could not start service after 5 times, leaving",
          "DHCPstopstart: 'DHCPstopstart' value will not be changed. qxenc.exe will try again"}},
        {"manual DHCP not stopped by us is left alone", 1, 1, 3, 250, 3, stopped, 0, 0, 1, {},
         {"DHCPstarttime: 'DHCP' start time is -- manual", "ResumeDHCPclient: Unknown 'DHCP' service state",
          "DHCPstopstart: 'DHCPstopstart' value will not be changed. qxenc.exe will try again"}},
        {"disabled DHCP is left alone", 1, 1, 3, 250, 4, stopped, 0, 0, 1, {},
         {"DHCPstarttime: 'DHCP' start time is -- disabled", "ResumeDHCPclient: Unknown 'DHCP' service state"}},
        {"automatic DHCP that was stopped is started", 1, 1, 3, 250, 2, stopped, 1, 0, 0, {1000},
         {"DHCPstarttime: 'DHCP' start time is -- automatic", "ResumeDHCPclient: 'DHCP' service started now",
          "DHCPstopstart: changing 'DHCPstopstart' value to 0"}},
        {"a stop that does not take", 1, 1, 3, 250, 2, stop_refused, 0, 1, 1, {1000},
         {"StopDHCPclient: 'DHCP' service could not be stopped", "ResumeDHCPclient: 'DHCP' service already running",
          "DHCPstopstart: 'DHCPstopstart' value will not be changed. qxenc.exe will try again"}},
        {"a start that falls back, twice", 1, 1, 2, 40, 2, start_falls_back, 2, 1, 1, {1000, 1000, 40, 1000, 40},
         {"StopDHCPclient: 'DHCP' service stopped", "ResumeDHCPclient: could not start 'DHCP' service",
          "ResumeDHCPclient: could not start service after 2 times, leaving"}},
        {"a stop that never ends", 1, 1, 1, 50, 2, stuck, 0, 1, 1, stuck_sleeps,
         {"StopDHCPclient: 'DHCP' service could not be stopped", "ResumeDHCPclient: could not start 'DHCP' service",
          "ResumeDHCPclient: could not start service after 1 times, leaving"}},
        {"start type unreadable counts as 1", 1, 1, 3, 250, kMissing, stopped, 0, 0, 1, {},
         {"ResumeDHCPclient: Unknown 'DHCP' service state"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        make_log();
        ASSERT_EQ(install(), 0);
        if (c.enabled != kMissing) set_dword(QX9DHCP_PARAMETERS, "QX9DHCP", c.enabled);
        if (c.stopstart != kMissing) set_dword(QX9DHCP_PARAMETERS, "DHCPstopstart", c.stopstart);
        if (c.tries != kMissing) set_dword(QX9DHCP_PARAMETERS, "DHCPstarttries", c.tries);
        if (c.delays != kMissing) set_dword(QX9DHCP_PARAMETERS, "DHCPstartdelays", c.delays);
        if (c.start_type != kMissing) set_dword(QX9DHCP_DHCP_KEY, "start", c.start_type);
        ASSERT_EQ(qx_service_set_script("DHCP", c.dhcp), 1);

        EXPECT_EQ(qx9dhcp_main(), 0);

        qx_service_info dhcp, self;
        ASSERT_EQ(qx_service_info_get("DHCP", &dhcp), 1);
        EXPECT_EQ(dhcp.starts, c.starts);
        EXPECT_EQ(dhcp.stops, c.stops);
        ASSERT_EQ(qx_service_info_get(QX9DHCP_SERVICE, &self), 1);
        EXPECT_EQ(self.state, SERVICE_STOPPED);
        std::optional<DWORD> after = get_dword(QX9DHCP_PARAMETERS, "DHCPstopstart");
        EXPECT_EQ(after.value_or(kMissing), c.stopstart_after);
        EXPECT_EQ(sleeps_, c.sleeps);
        std::vector<std::string> lines = log_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "ServiceStart ----- End of initialization");  // the old text is gone
        size_t at = 0;
        for (const std::string& want : c.lines) {
            while (at < lines.size() && lines[at] != want) ++at;
            EXPECT_LT(at, lines.size()) << "missing or out of order: " << want;
        }
    }
}

TEST_F(DhcpTest, NoLogFileMeansNothingIsWritten) {
    ASSERT_EQ(install(), 0);
    set_dword(QX9DHCP_PARAMETERS, "QX9DHCP", 1);
    set_dword(QX9DHCP_PARAMETERS, "DHCPstopstart", 1);
    qx_service_script running;
    running.state = SERVICE_RUNNING;
    ASSERT_EQ(qx_service_set_script("DHCP", running), 1);
    EXPECT_EQ(qx9dhcp_main(), 0);
    EXPECT_FALSE(fs::exists(log_path()));
    EXPECT_EQ(get_dword(QX9DHCP_PARAMETERS, "DHCPstopstart").value_or(kMissing), 0u);
}

TEST_F(DhcpTest, DamagedValuesAreTakenAsMissing) {
    make_log();
    set_bytes(QX9DHCP_PARAMETERS, "DHCPstarttries", REG_BINARY, std::string(8, '\x03'));
    set_bytes(QX9DHCP_PARAMETERS, "DHCPstartdelays", REG_SZ, std::string("20\0", 3));
    set_bytes(QX9DHCP_PARAMETERS, "QX9DHCP", REG_DWORD, std::string(2, '\x01'));
    EXPECT_EQ(GetTriesNum(), 5u);
    EXPECT_EQ(GetTriesDelay(), 1000u);
    EXPECT_EQ(QX9DHCPenabled(), 0);
    std::vector<std::string> lines = log_lines();
    EXPECT_EQ(lines, (std::vector<std::string>{"GetTriesNum: RegQueryValueEx failed, using default 5",
                                               "GetTriesDelay: RegQueryValueEx failed, using default 1000"}));
}

TEST_F(DhcpTest, OwnStatusReportsAndTheStopControl) {
    make_log();
    ASSERT_EQ(install(), 0);
    set_dword(QX9DHCP_PARAMETERS, "QX9DHCP", 1);
    set_dword(QX9DHCP_PARAMETERS, "DHCPstopstart", 1);
    set_dword(QX9DHCP_DHCP_KEY, "start", 2);
    qx_service_script running;
    running.state = SERVICE_RUNNING;
    ASSERT_EQ(qx_service_set_script("DHCP", running), 1);
    // While the service waits for DHCP, the manager asks about it and stops it.
    std::vector<SERVICE_STATUS> seen;
    during_sleep_ = [&] {
        if (!seen.empty()) return;
        HANDLE m = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
        HANDLE s = OpenService(m, QX9DHCP_SERVICE, SERVICE_ALL_ACCESS);
        SERVICE_STATUS st;
        ASSERT_TRUE(QueryServiceStatus(s, &st));
        seen.push_back(st);
        ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &st));
        seen.push_back(st);
        ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
        seen.push_back(st);
        CloseServiceHandle(s);
        CloseServiceHandle(m);
    };
    EXPECT_EQ(qx9dhcp_main(), 0);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(seen[0].dwControlsAccepted, SERVICE_ACCEPT_STOP);
    EXPECT_EQ(seen[0].dwCheckPoint, 0u);
    EXPECT_EQ(seen[1].dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(seen[2].dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_GT(seen[2].dwCheckPoint, 0u);
    // The work goes on (nothing waits for the stop) and the service ends
    // stopped.
    qx_service_info self;
    ASSERT_EQ(qx_service_info_get(QX9DHCP_SERVICE, &self), 1);
    EXPECT_EQ(self.state, SERVICE_STOPPED);

    // The reports themselves: check points count up between the settled ones.
    struct Report {
        DWORD state, hint, check_point, accepted;
    } reports[] = {
        {SERVICE_START_PENDING, 3000, 1, 0},
        {SERVICE_START_PENDING, 3000, 2, 0},
        {SERVICE_RUNNING, 0, 0, SERVICE_ACCEPT_STOP},
        {SERVICE_STOP_PENDING, 0, 3, SERVICE_ACCEPT_STOP},
        {SERVICE_STOPPED, 0, 0, SERVICE_ACCEPT_STOP},
    };
    qx9dhcp_reset();
    for (const Report& r : reports) {
        SERVICE_STATUS st = ReportStatusToSCMgr(r.state, 0, r.hint);
        EXPECT_EQ(st.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
        EXPECT_EQ(st.dwCheckPoint, r.check_point) << r.state;
        EXPECT_EQ(st.dwControlsAccepted, r.accepted) << r.state;
        EXPECT_EQ(st.dwWaitHint, r.hint);
    }
    // No manager to report to here: the failure is logged.
    EXPECT_EQ(log_lines().back(), "ReportStatusToSCMgr: Error deleting opening the service.");
}

TEST_F(DhcpTest, DispatcherFailsWhenNotInstalled) {
    make_log();
    EXPECT_EQ(qx9dhcp_main(), 1);
    EXPECT_EQ(log_lines().back(), "StartServiceCtrlDispatcher failed from main");
}

TEST_F(DhcpTest, SetupWithEachArgument) {
    struct Case {
        const char* what;
        std::vector<const char*> argv;
        std::optional<std::string> qxdir;  // REG_SZ data, nullopt: none
        int rc;
        bool installed_after;
    } cases[] = {
        {"no argument", {"dhcpsetup"}, "/opt/kv", 2, false},
        {"unknown argument", {"dhcpsetup", "-remove"}, "/opt/kv", 2, false},
        {"two arguments", {"dhcpsetup", "-install", "-uninstall"}, "/opt/kv", 2, false},
        {"install without QXDIR", {"dhcpsetup", "-install"}, std::nullopt, 1, false},
        {"install with a relative QXDIR", {"dhcpsetup", "-install"}, "kestrevane", 1, false},
        {"install with a QXDIR that climbs", {"dhcpsetup", "-install"}, "/opt/../tmp", 1, false},
        {"install with a QXDIR of 300 bytes", {"dhcpsetup", "-install"}, "/" + std::string(299, 'd'), 1, false},
        {"uninstall what is not there", {"dhcpsetup", "-uninstall"}, "/opt/kv", 1, false},
        {"install", {"dhcpsetup", "-install"}, "/opt/Program Files\\Kestrevane", 0, true},
        {"install again", {"dhcpsetup", "-install"}, "/opt/kv", 1, true},
        {"uninstall", {"dhcpsetup", "-uninstall"}, "/opt/kv", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.qxdir) set_text("SOFTWARE\\Marvisk\\QX9", "QXDIR", *c.qxdir);
        else RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marvisk\\QX9");
        std::string out, err;
        EXPECT_EQ(dhcpsetup_main(static_cast<int>(c.argv.size()), c.argv.data(), &out, &err), c.rc);
        if (c.rc == 2) {
            EXPECT_EQ(out, "Usage: 'dhcpsetup' -install/-uninstall\n");
        }
        if (c.rc == 1) {
            EXPECT_FALSE(err.empty());
        }
        qx_service_info info;
        EXPECT_EQ(qx_service_info_get(QX9DHCP_SERVICE, &info) == 1, c.installed_after);
        if (std::string(c.what) == "install") {
            // The whole path, quoted, so a blank in it cannot split it.
            EXPECT_EQ(info.binary_path, "\"/opt/Program Files/Kestrevane/bin/Qx9DHCPmanager\"");
            EXPECT_EQ(info.dependencies, "DHCP");
            EXPECT_EQ(info.start_type, SERVICE_AUTO_START);
            EXPECT_EQ(info.display_name, QX9DHCP_SERVICE);
        }
    }
}

}  // namespace

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/win/service.h"
#include "tests/platform/win/rundir_fixture.h"

namespace {

class Scm : public RunDirTest {
protected:
    void SetUp() override {
        RunDirTest::SetUp();
        scm_ = OpenSCManager(nullptr, "ServicesActive", SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(scm_, nullptr);
    }
    void TearDown() override {
        CloseServiceHandle(scm_);
        RunDirTest::TearDown();
    }
    DWORD query(HANDLE svc) {
        SERVICE_STATUS st;
        return QueryServiceStatus(svc, &st) ? st.dwCurrentState : 0;
    }
    HANDLE scm_ = nullptr;
};

TEST_F(Scm, ScriptedStopIsSeenStepByStepByAnotherProcess) {
    qx_service_script script;
    script.state = SERVICE_RUNNING;
    script.on_stop = {SERVICE_STOP_PENDING, SERVICE_STOP_PENDING, SERVICE_STOPPED};
    ASSERT_EQ(qx_service_set_script("DHCP", script), 1);

    HANDLE svc = OpenService(scm_, "dhcp", SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP);
    ASSERT_NE(svc, nullptr);
    SERVICE_STATUS st;
    ASSERT_EQ(ControlService(svc, SERVICE_CONTROL_STOP, &st), 1);
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(st.dwControlsAccepted, 0u);

    // Another process waits the pending states out as the engine does.
    EXPECT_EQ(in_child([] {
                  HANDLE m = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
                  HANDLE s = m ? OpenService(m, "DHCP", SERVICE_QUERY_STATUS) : nullptr;
                  if (!s) return 1;
                  const DWORD want[] = {SERVICE_STOP_PENDING, SERVICE_STOP_PENDING, SERVICE_STOPPED};
                  for (DWORD w : want) {
                      SERVICE_STATUS st;
                      if (!QueryServiceStatus(s, &st) || st.dwCurrentState != w) return 2;
                  }
                  return 0;
              }),
              0);
    EXPECT_EQ(query(svc), SERVICE_STOPPED);  // the settled state stays
    EXPECT_EQ(query(svc), SERVICE_STOPPED);

    ASSERT_EQ(StartService(svc, 0, nullptr), 1);
    EXPECT_EQ(query(svc), SERVICE_START_PENDING);
    EXPECT_EQ(query(svc), SERVICE_RUNNING);
    qx_service_info info;
    ASSERT_EQ(qx_service_info_get("Dhcp", &info), 1);
    EXPECT_EQ(info.name, "DHCP");
    EXPECT_EQ(info.starts, 1u);
    EXPECT_EQ(info.stops, 1u);
    CloseServiceHandle(svc);
}

TEST_F(Scm, RefusedRequests) {
    qx_service_script stopped;
    ASSERT_EQ(qx_service_set_script("PolicyAgent", stopped), 1);
    qx_service_script running;
    running.state = SERVICE_RUNNING;
    ASSERT_EQ(qx_service_set_script("Netlogon", running), 1);
    qx_service_script pending;
    pending.state = SERVICE_START_PENDING;
    pending.pending = {SERVICE_RUNNING};
    ASSERT_EQ(qx_service_set_script("Busy", pending), 1);
    qx_service_script disabled;
    disabled.start_type = SERVICE_DISABLED;
    ASSERT_EQ(qx_service_set_script("Off", disabled), 1);
    qx_service_script failing;
    failing.start_error = 1069;
    ASSERT_EQ(qx_service_set_script("Failing", failing), 1);

    struct Case {
        const char* name;
        DWORD access;
        int op;  // 0 start, 1 stop, 2 pause
        int error;
    } cases[] = {
        {"Netlogon", SERVICE_ALL_ACCESS, 0, ERROR_SERVICE_ALREADY_RUNNING},
        {"PolicyAgent", SERVICE_ALL_ACCESS, 1, ERROR_SERVICE_NOT_ACTIVE},
        {"PolicyAgent", SERVICE_ALL_ACCESS, 2, ERROR_SERVICE_NOT_ACTIVE},
        {"Busy", SERVICE_ALL_ACCESS, 1, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
        {"Off", SERVICE_ALL_ACCESS, 0, ERROR_SERVICE_DISABLED},
        {"Failing", SERVICE_ALL_ACCESS, 0, 1069},
        {"PolicyAgent", SERVICE_QUERY_STATUS, 0, ERROR_ACCESS_DENIED},
        {"Netlogon", SERVICE_QUERY_STATUS | SERVICE_START, 1, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " op " + std::to_string(c.op));
        HANDLE svc = OpenService(scm_, c.name, c.access);
        ASSERT_NE(svc, nullptr);
        SERVICE_STATUS st;
        int r = c.op == 0   ? StartService(svc, 0, nullptr)
                : c.op == 1 ? ControlService(svc, SERVICE_CONTROL_STOP, &st)
                            : ControlService(svc, SERVICE_CONTROL_PAUSE, &st);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(GetLastError(), static_cast<uint32_t>(c.error));
        CloseServiceHandle(svc);
    }
    // A refused request changes nothing.
    HANDLE busy = OpenService(scm_, "Busy", SERVICE_QUERY_STATUS);
    EXPECT_EQ(query(busy), SERVICE_START_PENDING);
    EXPECT_EQ(query(busy), SERVICE_RUNNING);
    CloseServiceHandle(busy);
    qx_service_info info;
    ASSERT_EQ(qx_service_info_get("Failing", &info), 1);
    EXPECT_EQ(info.state, SERVICE_STOPPED);
    EXPECT_EQ(info.starts, 1u);

    EXPECT_EQ(OpenService(scm_, "NoSuchService", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_EQ(OpenService(scm_, "..\\x", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_INVALID_NAME));
    EXPECT_EQ(OpenSCManager(nullptr, "ServicesFailed", SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_DATABASE_DOES_NOT_EXIST));
    EXPECT_EQ(OpenSCManager("\\\\other", nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
}

// The service program of this system, as a test drives it.
HANDLE g_status = nullptr;

void report(DWORD state, DWORD accepted) {
    SERVICE_STATUS st;
    st.dwCurrentState = state;
    st.dwControlsAccepted = accepted;
    SetServiceStatus(g_status, &st);
}

void handler(DWORD control) {
    if (control == SERVICE_CONTROL_STOP) report(SERVICE_STOP_PENDING, 0);
}

void service_main(DWORD, char**) {
    g_status = RegisterServiceCtrlHandler("Qx9DHCPmanager", handler);
    report(SERVICE_START_PENDING, 0);
    report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
}

TEST_F(Scm, InstalledProgramReportsItsOwnStates) {
    HANDLE svc = CreateService(scm_, "Qx9DHCPmanager", "Qx9DHCPmanager", SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                               "/opt/qx/bin/Qx9DHCPmanager", "DHCP");
    ASSERT_NE(svc, nullptr);
    EXPECT_EQ(CreateService(scm_, "qx9dhcpmanager", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                            SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, "x", nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_SERVICE_EXISTS));
    EXPECT_EQ(query(svc), SERVICE_STOPPED);

    ASSERT_EQ(StartServiceCtrlDispatcher("Qx9DHCPmanager", service_main), 1);
    SERVICE_STATUS st;
    ASSERT_EQ(QueryServiceStatus(svc, &st), 1);
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(st.dwControlsAccepted, SERVICE_ACCEPT_STOP);

    // Another process cannot reach this process's handler: it is told so.
    EXPECT_EQ(in_child([] {
                  HANDLE m = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
                  HANDLE s = OpenService(m, "Qx9DHCPmanager", SERVICE_STOP);
                  SERVICE_STATUS st;
                  if (ControlService(s, SERVICE_CONTROL_STOP, &st)) return 1;
                  return GetLastError() == ERROR_SERVICE_REQUEST_TIMEOUT ? 0 : 2;
              }),
              0);
    ASSERT_EQ(ControlService(svc, SERVICE_CONTROL_STOP, &st), 1);
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(ControlService(svc, SERVICE_CONTROL_STOP, &st), 0);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));

    // A program that dies without reporting stopped counts as stopped.
    EXPECT_EQ(in_child([] {
                  g_status = RegisterServiceCtrlHandler("Qx9DHCPmanager", handler);
                  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
                  return 0;
              }),
              0);
    EXPECT_EQ(query(svc), SERVICE_STOPPED);

    qx_service_info info;
    ASSERT_EQ(qx_service_info_get("Qx9DHCPmanager", &info), 1);
    EXPECT_EQ(info.binary_path, "/opt/qx/bin/Qx9DHCPmanager");
    EXPECT_EQ(info.dependencies, "DHCP");
    EXPECT_EQ(info.start_type, SERVICE_AUTO_START);
    ASSERT_EQ(DeleteService(svc), 1);
    CloseServiceHandle(svc);
    EXPECT_EQ(OpenService(scm_, "Qx9DHCPmanager", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_SERVICE_DOES_NOT_EXIST));
}

}  // namespace

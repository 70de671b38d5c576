#include "qxuserc/client/install/qx9dhcp.h"

#include <ctime>
#include <mutex>

#include "platform/registry/registry.h"
#include "platform/win/handle.h"
#include "qxuserc/client/install/install_common.h"

namespace qx9dhcp {

namespace {

struct State {
    std::mutex mu;
    bool changed = false;  // this run stopped or started DHCP
    bool log_checked = false;
    QxinstLog log;
    HANDLE status_handle = nullptr;
    HANDLE stop_event = nullptr;
    DWORD check_point = 1;
    SERVICE_STATUS current;
};

State& st() {
    static auto* s = new State;
    return *s;
}

void log(const std::string& message) {
    State& s = st();
    std::lock_guard lock(s.mu);
    // The file decides once per process: there at the first message, it is
    // emptied and written; missing, nothing is ever written.
    if (!s.log_checked) {
        s.log_checked = true;
        s.log.open(QX9DHCP_LOG, true);
    }
    if (!s.log.is_open()) return;
    std::time_t now = std::time(nullptr);
    std::tm tm {};
    localtime_r(&now, &tm);
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    s.log.write(std::string(stamp) + ":  " + message);
}

struct Service {
    HANDLE manager = nullptr;
    HANDLE service = nullptr;
    ~Service() {
        if (service) CloseServiceHandle(service);
        if (manager) CloseServiceHandle(manager);
    }
};

bool open_dhcp(Service* s, const char* who) {
    s->manager = OpenSCManager(nullptr, "ServicesActive", SC_MANAGER_CONNECT);
    if (!s->manager) {
        log(std::string(who) + ": OpenSCManager failed\n");
        return false;
    }
    s->service = OpenService(s->manager, "DHCP", SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP);
    if (!s->service) {
        log(std::string(who) + ": OpenService failed\n");
        return false;
    }
    return true;
}

bool pending(DWORD state) {
    return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == SERVICE_CONTINUE_PENDING ||
           state == SERVICE_PAUSE_PENDING;
}

// The state once it is no longer pending; 0 when it cannot be queried. A
// state that stays pending is taken as it is after the last poll, so a hung
// DHCP client never holds the service forever.
DWORD settled(HANDLE service) {
    SERVICE_STATUS status;
    if (!QueryServiceStatus(service, &status)) return 0;
    for (int polls = 0; pending(status.dwCurrentState) && polls < QX9DHCP_SETTLE_POLLS; ++polls) {
        qxinst_sleep(1000);
        if (!QueryServiceStatus(service, &status)) return 0;
    }
    if (status.dwCurrentState < SERVICE_STOPPED || status.dwCurrentState > SERVICE_PAUSED) {
        char text[64];
        std::snprintf(text, sizeof text, "Invalid service state %08x!\n", static_cast<unsigned>(status.dwCurrentState));
        log(text);
    }
    return status.dwCurrentState;
}

void set_changed(bool v) {
    std::lock_guard lock(st().mu);
    st().changed = v;
}

bool changed() {
    std::lock_guard lock(st().mu);
    return st().changed;
}

DWORD clamped(const char* who, const char* name, DWORD low, DWORD high, DWORD fallback) {
    DWORD v = 0;
    QxinstRead r = qxinst_read_dword(HKEY_LOCAL_MACHINE, QX9DHCP_PARAMETERS, name, &v);
    char text[160];
    if (r == QxinstRead::no_key) {
        std::snprintf(text, sizeof text, "%s: RegOpenKeyEx (Parameters) failed, using default %u\n", who,
                      static_cast<unsigned>(fallback));
        log(text);
        return fallback;
    }
    if (r == QxinstRead::no_value) {
        std::snprintf(text, sizeof text, "%s: RegQueryValueEx failed, using default %u\n", who,
                      static_cast<unsigned>(fallback));
        log(text);
        return fallback;
    }
    if (v < low || v > high) {
        std::snprintf(text, sizeof text, "%s: %s value must be between %u and %u. Using %u\n", who, name,
                      static_cast<unsigned>(low), static_cast<unsigned>(high), static_cast<unsigned>(fallback));
        log(text);
        return fallback;
    }
    return v;
}

}  // namespace

DWORD GetTriesNum() { return clamped("GetTriesNum", "DHCPstarttries", 1, 99, 5); }
DWORD GetTriesDelay() { return clamped("GetTriesDelay", "DHCPstartdelays", 1, 9999, 1000); }

int QX9DHCPenabled() {
    DWORD v = 0;
    return qxinst_read_dword(HKEY_LOCAL_MACHINE, QX9DHCP_PARAMETERS, "QX9DHCP", &v) == QxinstRead::ok && v != 0;
}

DWORD DHCPstarttime() {
    DWORD v = 0;
    if (qxinst_read_dword(HKEY_LOCAL_MACHINE, QX9DHCP_DHCP_KEY, "start", &v) != QxinstRead::ok) {
        log("DHCPstarttime: could not read the 'DHCP' start time\n");
        return 1;
    }
    const char* name = v == SERVICE_AUTO_START     ? "automatic"
                       : v == SERVICE_DEMAND_START ? "manual"
                       : v == SERVICE_DISABLED     ? "disabled"
                                                   : nullptr;
    if (name) log(std::string("DHCPstarttime: 'DHCP' start time is -- ") + name + "\n");
    return v;
}

int StopDHCPclient() {
    Service s;
    if (!open_dhcp(&s, "StopDHCPclient")) return 0;
    DWORD state = settled(s.service);
    if (state != SERVICE_RUNNING && state != SERVICE_PAUSED) {
        log("StopDHCPclient: 'DHCP' service is not running\n");
        return 0;
    }
    log("StopDHCPclient: 'DHCP' service is running or paused, trying to stop...\n");
    SERVICE_STATUS status;
    ControlService(s.service, SERVICE_CONTROL_STOP, &status);
    if (settled(s.service) == SERVICE_STOPPED) {
        log("StopDHCPclient: 'DHCP' service stopped\n");
        set_changed(true);
        return 1;
    }
    log("StopDHCPclient: 'DHCP' service could not be stopped\n");
    set_changed(false);
    return 0;
}

int ResumeDHCPclient() {
    Service s;
    if (!open_dhcp(&s, "ResumeDHCPclient")) return 0;
    if (settled(s.service) == SERVICE_RUNNING) {
        log("ResumeDHCPclient: 'DHCP' service already running\n");
        return 1;
    }
    if (DHCPstarttime() != SERVICE_AUTO_START && !changed()) {
        log("ResumeDHCPclient: Unknown 'DHCP' service state\n");
        return 0;
    }
    DWORD tries = GetTriesNum();
    DWORD delay = GetTriesDelay();
    for (DWORD i = 0; i < tries; ++i) {
        log("ResumeDHCPclient: trying to start 'DHCP' service...\n");
        StartService(s.service, 0, nullptr);
        if (settled(s.service) == SERVICE_RUNNING) {
            log("ResumeDHCPclient: 'DHCP' service started now\n");
            set_changed(true);
            return 1;
        }
        qxinst_sleep(delay);
        log("ResumeDHCPclient: could not start 'DHCP' service\n");
        set_changed(false);
    }
    log("ResumeDHCPclient: could not start service after " + std::to_string(tries) + " times, leaving\n");
    return 0;
}

void DHCPstopstart() {
    if (!changed()) {
        log("DHCPstopstart: 'DHCPstopstart' value will not be changed. qxenc.exe will try again\n");
        return;
    }
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, QX9DHCP_PARAMETERS, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
        log("DHCPstopstart: RegOpenKeyEx (Parameters) failed\n");
        return;
    }
    log("DHCPstopstart: changing 'DHCPstopstart' value to 0\n");
    DWORD zero = 0;
    if (RegSetValueEx(key, "DHCPstopstart", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof zero) !=
        ERROR_SUCCESS)
        log("DHCPstopstart: RegSetValueEx failed\n");
    RegCloseKey(key);
}

SERVICE_STATUS ReportStatusToSCMgr(DWORD state, DWORD exit_code, DWORD wait_hint) {
    State& s = st();
    SERVICE_STATUS status;
    HANDLE handle;
    {
        std::lock_guard lock(s.mu);
        status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status.dwCurrentState = state;
        status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
        status.dwWin32ExitCode = exit_code;
        status.dwWaitHint = wait_hint;
        status.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : s.check_point++;
        s.current = status;
        handle = s.status_handle;
    }
    if (!handle || !SetServiceStatus(handle, &status))
        log("ReportStatusToSCMgr: Error deleting opening the service.\n");
    return status;
}

void ServiceCtrl(DWORD control) {
    if (control == SERVICE_CONTROL_STOP) {
        ReportStatusToSCMgr(SERVICE_STOP_PENDING, 0, 0);
        HANDLE stop;
        {
            std::lock_guard lock(st().mu);
            stop = st().stop_event;
        }
        if (stop) SetEvent(stop);
        return;
    }
    SERVICE_STATUS now;
    {
        std::lock_guard lock(st().mu);
        now = st().current;
    }
    ReportStatusToSCMgr(now.dwCurrentState, now.dwWin32ExitCode, now.dwWaitHint);
}

void ServiceStart(DWORD, char**) {
    ReportStatusToSCMgr(SERVICE_START_PENDING, 0, 3000);
    HANDLE stop = CreateEvent(1, 0, nullptr);
    if (!stop) {
        ReportStatusToSCMgr(SERVICE_STOPPED, 0, 0);
        return;
    }
    {
        std::lock_guard lock(st().mu);
        st().stop_event = stop;
    }
    ReportStatusToSCMgr(SERVICE_START_PENDING, 0, 3000);
    ReportStatusToSCMgr(SERVICE_RUNNING, 0, 0);
    log("ServiceStart ----- End of initialization\n");
    if (!QX9DHCPenabled()) {
        log("QX9DHCPenabled returned 0, leaving\n");
    } else {
        log("QX9DHCPenabled returned 1, continuing\n");
        DWORD ask = 0;
        QxinstRead r = qxinst_read_dword(HKEY_LOCAL_MACHINE, QX9DHCP_PARAMETERS, "DHCPstopstart", &ask);
        if (r == QxinstRead::no_key) log("DHCPstopstart: RegOpenKeyEx (Parameters) failed\n");
        else if (r == QxinstRead::no_value) log("DHCPstopstart: RegQueryValueEx failed\n");
        if (r == QxinstRead::ok && ask == 1) {
            StopDHCPclient();
            ResumeDHCPclient();
            DHCPstopstart();
        }
    }
    {
        std::lock_guard lock(st().mu);
        st().stop_event = nullptr;
    }
    CloseHandle(stop);
    ReportStatusToSCMgr(SERVICE_STOPPED, 0, 0);
}

void qx9dhcp_service_main(DWORD argc, char** argv) {
    HANDLE h = RegisterServiceCtrlHandler(QX9DHCP_SERVICE, ServiceCtrl);
    {
        std::lock_guard lock(st().mu);
        st().status_handle = h;
    }
    if (h) ServiceStart(argc, argv);
}

int qx9dhcp_main() {
    if (!StartServiceCtrlDispatcher(QX9DHCP_SERVICE, qx9dhcp_service_main)) {
        log("StartServiceCtrlDispatcher failed from main\n\n\n\n");
        return 1;
    }
    return 0;
}

void qx9dhcp_reset() {
    State& s = st();
    std::lock_guard lock(s.mu);
    s.changed = false;
    s.log_checked = false;
    s.log.close();
    s.status_handle = nullptr;
    s.check_point = 1;
    s.current = SERVICE_STATUS();
}

}  // namespace qx9dhcp

/*
 * Restarts the DHCP service when a registry flag asks for it, reading registry values through Key
 * and driving the service through the qxuserc_svc_ calls. qxuserc_dhcp_restart runs the sequence:
 * check the request and the enable value, stop, resume, clear the request. A stop that worked is
 * remembered in g_stopped_by_us, which lets ResumeDHCPclient start a service whose start type
 * alone would not allow it.
 */
#include "qxuserc/client/qxuserc_dhcp.h"

#include <atomic>
#include <ctime>

#include "lib/qxu/qxprint.h"
#include "platform/registry/registry.h"
#include "qxuserc/client/qxuserc_service.h"

namespace {

constexpr const char* kParameters = "SYSTEM\\CurrentControlSet\\Services\\QX9\\Parameters";
constexpr const char* kDhcpKey = "SYSTEM\\CurrentControlSet\\Services\\DHCP";
constexpr const char* kService = "DHCP";

std::atomic<bool> g_stopped_by_us{false};

// Built as a temporary inside the log call, so its text stays valid until that call returns. A
// time such as 14:05:09 takes 9 bytes with its null, within the 16.
struct Now {
    char text[16];
    Now() {
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        std::strftime(text, sizeof text, "%H:%M:%S", &tm);
    }
};

// Passes the time as the first argument, so a format given here must begin with a %s for it.
#define DHCP_LOG(fmt, ...) qx_error_log(0, 0, fmt, Now().text, ##__VA_ARGS__)

class Key {
public:
    Key(const char* path, REGSAM sam) : ok_(RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, sam, &key_) == ERROR_SUCCESS) {}
    ~Key() {
        if (ok_) RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    bool ok() const { return ok_; }
    // A value of another type or size is refused even though the query itself succeeded.
    bool read(const char* name, DWORD* value) const {
        DWORD type = 0, size = sizeof *value;
        return RegQueryValueEx(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
               type == REG_DWORD && size == sizeof *value;
    }
    bool write(const char* name, DWORD value) const {
        return RegSetValueEx(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
               ERROR_SUCCESS;
    }

private:
    // Must stay declared before ok_: members are initialized in this order, and ok_'s initializer
    // opens the key into key_. The other way round, the null default would overwrite the open
    // handle.
    HKEY key_ = nullptr;
    bool ok_;
};

}  // namespace

int QX9DHCPenabled() {
    Key key(kParameters, KEY_READ);
    if (!key.ok()) {
        DHCP_LOG("%s:    QX9DHCPenabled: RegOpenKeyEx (Parameters) failed");
        return -1;
    }
    DWORD value = 0;
    if (!key.read("QX9DHCP", &value)) {
        DHCP_LOG("%s:    QX9DHCPenabled: RegQueryValueEx (QX9DHCP) failed");
        return -1;
    }
    const int enabled = value != 0 ? 1 : 0;
    DHCP_LOG("%s:    QX9DHCPenabled: returning %d", enabled);
    return enabled;
}

bool DHCPstopstart(int value) {
    Key key(kParameters, KEY_READ | KEY_WRITE);
    if (!key.ok()) {
        DHCP_LOG("%s:    DHCPstopstart: RegOpenKeyEx (Parameters) failed");
        return false;
    }
    DWORD stored = 0;
    if (!key.read("DHCPstopstart", &stored)) {
        DHCP_LOG("%s:    DHCPstopstart: RegQueryValueEx (DHCPstopstart) failed");
        return false;
    }
    // Any value but 0 and 1 is a query, such as the -1 from qxuserc_dhcp_restart: a stored 1 gives
    // true, a stored 0 false, and a stored 7 is logged and gives false.
    if (value != 0 && value != 1) {
        if (stored == 1) return true;
        if (stored != 0) DHCP_LOG("%s:    DHCPstopstart: couldn't query (DHCPstopstart) value");
        return false;
    }
    DHCP_LOG("%s:    DHCPstopstart: changing DHCPstopstart value to %d", value);
    if (!key.write("DHCPstopstart", static_cast<DWORD>(value)))
        DHCP_LOG("%s:    DHCPstopstart: RegSetValueEx (DHCPstopstart) failed");
    return value == 1;
}

int DHCPstarttime() {
    Key key(kDhcpKey, KEY_READ);
    if (!key.ok()) {
        DHCP_LOG("%s:    DHCPstarttime: RegOpenKeyEx failed");
        return 1;
    }
    DWORD start = 0;
    if (!key.read("start", &start)) {
        DHCP_LOG("%s:    DHCPstarttime: RegQueryValueEx failed");
        return 1;
    }
    // Windows start types 2, 3 and 4 are automatic, manual and disabled. The failure result 1 lies
    // outside them, so callers can tell it apart.
    if (start < 2 || start > 4) {
        DHCP_LOG("%s:    DHCPstarttime: couldn't query reg value");
        return 1;
    }
    DHCP_LOG("%s:    DHCPstarttime: start time is: %d", static_cast<int>(start));
    return static_cast<int>(start);
}

bool StopDHCPclient() {
    DWORD state = 0;
    if (qxuserc_svc_query(kService, &state) != 1) {
        DHCP_LOG("%s:    StopDHCPclient: can't get 'DHCP' service state");
        return false;
    }
    // A service that is already down counts as success but leaves g_stopped_by_us alone, since
    // this call did not stop it.
    if (state != SERVICE_RUNNING && state != SERVICE_PAUSED) {
        DHCP_LOG("%s:    StopDHCPclient: 'DHCP' service is not running");
        return true;
    }
    DHCP_LOG("%s:    StopDHCPclient: 'DHCP' service is running or paused, trying to stop...");
    if (qxuserc_svc_stop(kService) != 1) {
        DHCP_LOG("%s:    StopDHCPclient: 'DHCP' service could not be stopped");
        return false;
    }
    DHCP_LOG("%s:    StopDHCPclient: 'DHCP' service stopped");
    g_stopped_by_us = true;
    return true;
}

bool ResumeDHCPclient() {
    DWORD state = 0;
    if (qxuserc_svc_query(kService, &state) != 1) {
        DHCP_LOG("%s:    ResumeDHCPclient: can't get 'DHCP' service state");
        return false;
    }
    if (state == SERVICE_RUNNING) {
        DHCP_LOG("%s:    ResumeDHCPclient: 'DHCP' service already running");
        return true;
    }
    // An automatic service may be started in any case, another one only if StopDHCPclient stopped
    // it. A manual service (3) that was found running is thus brought back, while one found
    // stopped stays so.
    if (DHCPstarttime() == 2 || g_stopped_by_us) {
        DHCP_LOG("%s:    ResumeDHCPclient: trying to start 'DHCP' service...");
        if (qxuserc_svc_start(kService) == 1) {
            DHCP_LOG("%s:    ResumeDHCPclient: 'DHCP' service started now");
            return true;
        }
        DHCP_LOG("%s:    ResumeDHCPclient: could not start 'DHCP' service");
        return false;
    }
    DHCP_LOG("%s:    ResumeDHCPclient: Unknown 'DHCP' service state");
    return false;
}

void qxuserc_dhcp_restart() {
    if (!DHCPstopstart(-1) || QX9DHCPenabled() != 1) return;
    StopDHCPclient();
    ResumeDHCPclient();
    // The request is cleared whatever the stop and resume gave, so one request leads to one
    // attempt.
    DHCPstopstart(0);
}

void qxuserc_dhcp_forget() { g_stopped_by_us = false; }

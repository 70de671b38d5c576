#include "win32/QXenc/mainfrm.h"

#include "lib/qxu/qxprint.h"
#include "platform/registry/registry.h"
#include "platform/ui/bus.h"
#include "win32/QXenc/qxenc_app.h"

namespace {

constexpr const char* kProductKey = "SOFTWARE\\Marvisk\\Kestrevane";
constexpr int kDefaultTries = 12;

HANDLE g_service = nullptr;
HANDLE g_instance = nullptr;

// Opens the named mutex and takes it at once: the handle with *first set
// when nobody else held it (it stays owned), else the handle unowned.
HANDLE take_name(const char* name, bool* first) {
    *first = false;
    HANDLE h = CreateMutex(0, name);
    if (!h) return nullptr;
    *first = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    return h;
}

void drop(HANDLE* h) {
    if (!*h) return;
    ReleaseMutex(*h);
    CloseHandle(*h);
    *h = nullptr;
}

// Another interactive instance runs: when it waits for logon, tell it the
// user is here; otherwise ask it to show itself.
void signal_other_instance() {
    HANDLE logged_on = OpenEvent("is_logged_on");
    if (logged_on && WaitForSingleObject(logged_on, 0) == WAIT_TIMEOUT) {
        SetEvent(logged_on);
        HANDLE restart = OpenEvent("restart_kv");
        if (!restart) restart = CreateEvent(1, 0, "restart_kv");
        if (restart) {
            SetEvent(restart);
            CloseHandle(restart);
        }
    } else {
        qx_bus_start();
        UINT ping = RegisterWindowMessage("ping-qxenc");
        if (ping) qx_bus_broadcast(ping, 0, 0);
    }
    if (logged_on) CloseHandle(logged_on);
}

}  // namespace

int MaxTimesToWait() {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        qx_error_log(0, 0, "MaxTimesToWait:KVRoot key not found");
        return kDefaultTries;
    }
    DWORD value = 0, type = 0, size = sizeof value;
    LONG r = RegQueryValueEx(key, "MaxTimesToWait", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS) return kDefaultTries;
    if (type != REG_DWORD || size != sizeof value || value < 1 || value > 30) {
        qx_error_log(0, 0, "MaxTimesToWait: %d instead of %d", static_cast<int>(value), kDefaultTries);
        return kDefaultTries;
    }
    return static_cast<int>(value);
}

int CheckForOther(bool background) {
    for (int tries = 0; tries < MaxTimesToWait(); ++tries) {
        bool first = false;
        HANDLE service = take_name("ServiceMutex", &first);
        if (service && first) {
            bool alone = false;
            HANDLE instance = take_name("PreventSecondQXencInstance", &alone);
            if (background) {
                if (alone) {
                    g_service = service;  // the service name stays held
                    g_instance = instance;
                    return 0;
                }
                if (instance) CloseHandle(instance);
                drop(&service);
                qx_error_log(0, 0,
                             "CMainFrame::CheckForOther: Application already running, "
                             "\t\t\t\t\t\t\t\t\t\tno need for KvService.");
                return 1;
            }
            drop(&service);
            if (alone) {
                g_instance = instance;
                return 0;
            }
            if (instance) CloseHandle(instance);
            signal_other_instance();
            return 1;
        }
        if (service) CloseHandle(service);
        if (background) {
            qx_error_log(0, 0, "CMainFrame::CheckForOther: Application/Service already running, no need for KvService.");
            return 1;
        }
        qx_error_log(0, 0, "CheckForOther waiting for service %d", tries + 1);
        qxenc_sleep(5000);
    }
    qx_error_log(0, 0, "CMainFrame::CheckForOther: ERROR: Service mutex is not free.");
    return 1;
}

void qxenc_close_instance_names() {
    drop(&g_instance);
    drop(&g_service);
}

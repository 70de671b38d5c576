#include "platform/win/service.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/win/handle.h"

struct qx_sc_handle {
    bool manager = false;
    std::string name;
};

namespace {

struct Service {
    DWORD state = SERVICE_STOPPED;
    DWORD target = SERVICE_STOPPED;
    int pending_queries = 1;
    int pending_left = 0;
    int fail_queries = 0, fail_start = 0, fail_stop = 0;
    int starts = 0, stops = 0;
};

struct Manager {
    std::mutex mutex;
    std::map<std::string, Service> services;
};

Manager& mgr() {
    static Manager m;
    return m;
}

Service* find(const std::string& name) {
    auto it = mgr().services.find(name);
    return it == mgr().services.end() ? nullptr : &it->second;
}

int fail(int code) {
    SetLastError(static_cast<uint32_t>(code));
    return 0;
}

void move_to(Service& s, DWORD pending, DWORD target) {
    s.state = pending;
    s.target = target;
    s.pending_left = s.pending_queries;
}

}  // namespace

SC_HANDLE OpenSCManager(const char*, const char*, DWORD) {
    auto h = std::make_unique<qx_sc_handle>();
    h->manager = true;
    return h.release();
}

SC_HANDLE OpenService(SC_HANDLE manager, const char* name, DWORD) {
    if (!manager || !manager->manager || !name) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::lock_guard lock(mgr().mutex);
    if (!find(name)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    auto h = std::make_unique<qx_sc_handle>();
    h->name = name;
    return h.release();
}

int QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
    if (!service || service->manager || !status) return fail(ERROR_INVALID_HANDLE);
    std::lock_guard lock(mgr().mutex);
    Service* s = find(service->name);
    if (!s) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (s->fail_queries > 0) {
        --s->fail_queries;
        return fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    status->dwCurrentState = s->state;
    if (s->state != s->target && --s->pending_left <= 0) s->state = s->target;
    return 1;
}

int StartService(SC_HANDLE service, DWORD, const char**) {
    if (!service || service->manager) return fail(ERROR_INVALID_HANDLE);
    std::lock_guard lock(mgr().mutex);
    Service* s = find(service->name);
    if (!s) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (s->fail_start > 0) {
        --s->fail_start;
        return fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    ++s->starts;
    move_to(*s, SERVICE_START_PENDING, SERVICE_RUNNING);
    return 1;
}

int ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
    if (!service || service->manager) return fail(ERROR_INVALID_HANDLE);
    if (control != SERVICE_CONTROL_STOP) return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(mgr().mutex);
    Service* s = find(service->name);
    if (!s) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (s->fail_stop > 0) {
        --s->fail_stop;
        return fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    ++s->stops;
    move_to(*s, SERVICE_STOP_PENDING, SERVICE_STOPPED);
    if (status) status->dwCurrentState = s->state;
    return 1;
}

int CloseServiceHandle(SC_HANDLE handle) {
    if (!handle) return fail(ERROR_INVALID_HANDLE);
    std::unique_ptr<qx_sc_handle> owned(handle);
    return 1;
}

void qx_svc_define(const char* name, DWORD state, int pending_queries) {
    std::lock_guard lock(mgr().mutex);
    Service s;
    s.state = s.target = state;
    s.pending_queries = pending_queries;
    mgr().services[name] = s;
}

void qx_svc_remove_all() {
    std::lock_guard lock(mgr().mutex);
    mgr().services.clear();
}

DWORD qx_svc_state(const char* name) {
    std::lock_guard lock(mgr().mutex);
    Service* s = find(name);
    return s ? s->state : 0;
}

void qx_svc_fail_queries(const char* name, int n) {
    std::lock_guard lock(mgr().mutex);
    if (Service* s = find(name)) s->fail_queries = n;
}
void qx_svc_fail_start(const char* name, int n) {
    std::lock_guard lock(mgr().mutex);
    if (Service* s = find(name)) s->fail_start = n;
}
void qx_svc_fail_stop(const char* name, int n) {
    std::lock_guard lock(mgr().mutex);
    if (Service* s = find(name)) s->fail_stop = n;
}
int qx_svc_starts(const char* name) {
    std::lock_guard lock(mgr().mutex);
    Service* s = find(name);
    return s ? s->starts : 0;
}
int qx_svc_stops(const char* name) {
    std::lock_guard lock(mgr().mutex);
    Service* s = find(name);
    return s ? s->stops : 0;
}

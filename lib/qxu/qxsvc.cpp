#include "lib/qxu/qxsvc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <syslog.h>

#include "lib/qxu/qxfile.h"
#include "lib/qxu/qxprint.h"
#include "platform/mkprod/mkprod.h"
#include "platform/registry/registry.h"

namespace {

constexpr const char* kSourceName = "Ironmoss";
constexpr const char* kSourceKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Ironmoss";

std::mutex g_source_mutex;
bool g_source_registered = false;

struct ThreadReport {
    bool active = false;
    uint32_t event_id = 0;
    qx_error_printer kept{nullptr, nullptr};
};
thread_local ThreadReport t_report;

// Gives the failure message, or null.
const char* write_source_key() {
    HKEY key = nullptr;
    if (RegCreateKey(HKEY_LOCAL_MACHINE, kSourceKey, &key) != ERROR_SUCCESS) return "RegCreateKey failed";
    std::string program = qx_dir_file_path("bin", "qx");
    DWORD types = 7;
    bool ok = RegSetValueEx(key, "EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(program.c_str()),
                            static_cast<DWORD>(program.size() + 1)) == ERROR_SUCCESS &&
              RegSetValueEx(key, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                            sizeof types) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok ? nullptr : "RegSetValueEx failed";
}

// Registers the source once per process. A failure is reported after the
// lock is released: the report may itself come back here as an event.
void register_source() {
    const char* failure = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_source_mutex);
        if (g_source_registered) return;
        g_source_registered = true;
        failure = write_source_key();
        // This system keeps its event log on the local machine only: a named
        // server gets the events through the local log's forwarding.
        if (auto server = QxGetEventLogServer(); server && !server->empty() && qx_verbose)
            qx_debug_log(0, 0, "event log server %s not reachable from here; reporting locally", server->c_str());
        ::openlog(kSourceName, LOG_PID, LOG_DAEMON);
    }
    if (failure) qx_error_log(0, 0, "%s", failure);
}

const char* type_name(int type) {
    switch (type) {
        case kQxEventInformation: return "information";
        case kQxEventWarning: return "warning";
        default: return "error";
    }
}

void to_event_log(const char* message, void* opaque) {
    auto id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(opaque));
    qxsvc_report_event(id, message);
}

}  // namespace

int qxsvc_event_type(uint32_t event_id) {
    switch (event_id >> 30) {
        case 1: return kQxEventInformation;
        case 2: return kQxEventWarning;
        default: return kQxEventError;
    }
}

int qxsvc_is_service() {
    const char* v = std::getenv("QX9_SERVICE");
    return v && ::strcasecmp(v, "TRUE") == 0 ? 1 : 0;
}

int qxsvc_report_event(uint32_t event_id, const char* message) {
    std::string text = message ? message : "";
    std::string line;
    for (char c : text)
        if (c != '\n' && c != '\r') line += c;
    int type = qxsvc_event_type(event_id);

    register_source();
    std::lock_guard<std::mutex> lock(g_source_mutex);
    const char* file = std::getenv("QX_EVENTLOG_FILE");
    if (!file || !*file) {
        int priority = type == kQxEventInformation ? LOG_INFO : type == kQxEventWarning ? LOG_WARNING : LOG_ERR;
        ::syslog(priority, "0x%08x %s", event_id, line.c_str());
        return 0;
    }
    FILE* f = std::fopen(file, "a");
    int rc = -1;
    if (f) {
        rc = std::fprintf(f, "%s %s 0x%08x %s\n", kSourceName, type_name(type), event_id, line.c_str()) < 0 ? -1 : 0;
        if (std::fclose(f) != 0) rc = -1;
    }
    if (rc != 0 && qx_verbose) qx_debug_log(0, 0, "ReportEvent failed %d\n", errno);
    return rc;
}

void qxsvc_report_status(uint32_t event_id) {
    if (!t_report.active) {
        t_report.kept = qx_set_error_printer({to_event_log, nullptr});
        t_report.active = true;
    }
    t_report.event_id = event_id;
    qx_set_error_printer({to_event_log, reinterpret_cast<void*>(static_cast<uintptr_t>(event_id))});
}

void qxsvc_report_end() {
    if (!t_report.active) return;
    qx_set_error_printer(t_report.kept);
    t_report = ThreadReport{};
}

void qxsvc_report_start(int success) {
    if (!qxsvc_is_service()) return;
    qxsvc_report_event(success ? 0x41000002u : 0xC1000001u, success ? "started" : "failed to start");
}

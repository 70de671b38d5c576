#include "platform/win/osinfo.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include "platform/win/handle.h"

namespace {

struct Settings {
    std::mutex mutex;
    std::optional<OSVERSIONINFO> version;
    std::string root;
    int admin = -1;
};

Settings& settings() {
    static Settings s;
    return s;
}

OSVERSIONINFO current_version() {
    Settings& s = settings();
    {
        std::lock_guard lock(s.mutex);
        if (s.version) return *s.version;
    }
    OSVERSIONINFO v;
    v.dwPlatformId = VER_PLATFORM_WIN32_NT;
    v.dwMajorVersion = 5;
    v.dwMinorVersion = 0;
    v.dwBuildNumber = 2195;
    if (const char* env = std::getenv("QX_OS_VERSION")) {
        unsigned p = 0, ma = 0, mi = 0;
        char extra = 0;
        if (std::sscanf(env, "%u.%u.%u%c", &p, &ma, &mi, &extra) == 3 && p <= VER_PLATFORM_WIN32_NT) {
            v.dwPlatformId = p;
            v.dwMajorVersion = ma;
            v.dwMinorVersion = mi;
            v.dwBuildNumber = 0;
        }
    }
    return v;
}

DWORD copy_out(const std::string& path, char* buf, DWORD size) {
    if (path.empty()) return 0;
    if (!buf || path.size() + 1 > size) return static_cast<DWORD>(path.size() + 1);
    std::memcpy(buf, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

}  // namespace

int GetVersionEx(OSVERSIONINFO* info) {
    if (!info) return 0;
    *info = current_version();
    return 1;
}

void qx_os_set_version(DWORD platform_id, DWORD major, DWORD minor) {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    if (platform_id > VER_PLATFORM_WIN32_NT) {
        s.version.reset();
        return;
    }
    OSVERSIONINFO v;
    v.dwPlatformId = platform_id;
    v.dwMajorVersion = major;
    v.dwMinorVersion = minor;
    s.version = v;
}

std::string qx_os_system_root() {
    {
        Settings& s = settings();
        std::lock_guard lock(s.mutex);
        if (!s.root.empty()) return s.root;
    }
    if (const char* env = std::getenv("QX_SYSROOT"); env && *env) return env;
    if (const char* env = std::getenv("QX_STATEDIR"); env && *env) return std::string(env) + "/sysroot";
    return "/var/lib/kestrevane/sysroot";
}

void qx_os_set_system_root(const char* root) {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    s.root = root ? root : "";
}

DWORD GetWindowsDirectory(char* buf, DWORD size) { return copy_out(qx_os_system_root() + "/windows", buf, size); }

DWORD GetSystemDirectory(char* buf, DWORD size) {
    bool nine_x = current_version().dwPlatformId == VER_PLATFORM_WIN32_WINDOWS;
    return copy_out(qx_os_system_root() + (nine_x ? "/windows/system" : "/windows/system32"), buf, size);
}

std::string qx_os_log_drive() {
    if (const char* env = std::getenv("QX_LOGDRIVE"); env && *env) return env;
    return qx_os_system_root() + "/c";
}

std::string qx_os_drive_path(const char* windows_path) {
    if (!windows_path || !std::isalpha(static_cast<unsigned char>(windows_path[0])) || windows_path[1] != ':')
        return {};
    std::string out = qx_os_log_drive();
    std::string part;
    auto flush = [&]() {
        if (part == "..") return false;
        if (!part.empty() && part != ".") out += "/" + part;
        part.clear();
        return true;
    };
    for (const char* p = windows_path + 2; *p; ++p) {
        if (*p == '\\' || *p == '/') {
            if (!flush()) return {};
        } else {
            part += *p;
        }
    }
    if (!flush()) return {};
    return out;
}

int qx_os_is_admin() {
    {
        Settings& s = settings();
        std::lock_guard lock(s.mutex);
        if (s.admin >= 0) return s.admin;
    }
    return geteuid() == 0 ? 1 : 0;
}

void qx_os_set_admin(int admin) {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    s.admin = admin < 0 ? -1 : (admin ? 1 : 0);
}

int GetUserName(char* buf, DWORD* size) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    passwd pw{}, *found = nullptr;
    char scratch[2048];
    std::string name;
    if (getpwuid_r(geteuid(), &pw, scratch, sizeof scratch, &found) == 0 && found)
        name = pw.pw_name;
    else
        name = std::to_string(geteuid());
    if (!buf || name.size() + 1 > *size) {
        *size = static_cast<DWORD>(name.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buf, name.c_str(), name.size() + 1);
    *size = static_cast<DWORD>(name.size() + 1);
    return 1;
}

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* tz) {
    if (!tz) return TIME_ZONE_ID_INVALID;
    *tz = TIME_ZONE_INFORMATION{};
    // tzset and the tzname/timezone/daylight globals are shared by the whole
    // process.
    static std::mutex m;
    std::lock_guard lock(m);
    tzset();
    time_t now = time(nullptr);
    struct tm local {};
    if (!localtime_r(&now, &local)) return TIME_ZONE_ID_INVALID;
    tz->Bias = static_cast<LONG>(timezone / 60);
    std::snprintf(tz->StandardName, sizeof tz->StandardName, "%s", tzname[0] ? tzname[0] : "");
    if (!daylight) return TIME_ZONE_ID_UNKNOWN;
    std::snprintf(tz->DaylightName, sizeof tz->DaylightName, "%s", tzname[1] ? tzname[1] : "");
    tz->DaylightBias = local.tm_isdst > 0 ? static_cast<LONG>(-local.tm_gmtoff / 60) - tz->Bias : -60;
    return local.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

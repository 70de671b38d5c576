// Facts about the operating system as code written for Windows asks for
// them: the version, the system and Windows directories, the drive that logs
// go to, whether the caller is an administrator, the user name and the time
// zone. The Windows locations are folders under one system root, so that
// tests run in a temporary folder and nothing of the host's is touched.
#pragma once

#include <string>

#include "platform/win/wintypes.h"

constexpr DWORD VER_PLATFORM_WIN32s = 0;
constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;  // 95, 98, Me
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFO {
    DWORD dwPlatformId = 0;
    DWORD dwMajorVersion = 0;
    DWORD dwMinorVersion = 0;
    DWORD dwBuildNumber = 0;
};

// The version set by qx_os_set_version, else $QX_OS_VERSION
// ("platform.major.minor", for example "1.4.10" for 98), else NT 5.0.
int GetVersionEx(OSVERSIONINFO* info);
// Sets the version this process reports; a platform id above 2 drops the
// setting again.
void qx_os_set_version(DWORD platform_id, DWORD major, DWORD minor);

// The system root: the one set here, else $QX_SYSROOT, else
// "$QX_STATEDIR/sysroot", else /var/lib/kestrevane/sysroot. Setting an empty
// root drops the setting.
std::string qx_os_system_root();
void qx_os_set_system_root(const char* root);

// "<root>/windows" and "<root>/windows/system32" ("system" on the 9x
// platform). As on Windows: the length without the terminating NUL when the
// path fits in size, else the size needed with it (nothing written); 0 on
// failure.
DWORD GetWindowsDirectory(char* buf, DWORD size);
DWORD GetSystemDirectory(char* buf, DWORD size);

// The folder that stands for the log drive "c:": $QX_LOGDRIVE, else
// "<root>/c".
std::string qx_os_log_drive();
// The native path of a drive path such as "c:\\Qx9DHCPmanager.log" (any
// drive letter maps to the log drive). Empty for a path without a drive or
// one with a ".." part, which could leave the drive's folder.
std::string qx_os_drive_path(const char* windows_path);

// Whether the caller counts as an administrator: the answer set here
// (1 or 0; -1 drops it), else whether the effective user is root.
int qx_os_is_admin();
void qx_os_set_admin(int admin);

// The name of the effective user. size is in and out, counting the NUL: too
// small gives 0 with ERROR_INSUFFICIENT_BUFFER and the size needed.
int GetUserName(char* buf, DWORD* size);

constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;  // no daylight saving in this zone
constexpr DWORD TIME_ZONE_ID_STANDARD = 1;
constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;
constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFFu;

// Biases in minutes, UTC = local time + Bias (+ DaylightBias while daylight
// saving applies).
struct TIME_ZONE_INFORMATION {
    LONG Bias = 0;
    char StandardName[32] = {};
    LONG StandardBias = 0;
    char DaylightName[32] = {};
    LONG DaylightBias = 0;
};
// The local zone ($TZ, else the system's) at this moment.
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* tz);

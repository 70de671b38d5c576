#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "platform/win/handle.h"
#include "platform/win/osinfo.h"

namespace {

class OsFacts : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qxroot-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        qx_os_set_system_root(root_.c_str());
        unsetenv("QX_LOGDRIVE");
        unsetenv("QX_OS_VERSION");
    }
    void TearDown() override {
        qx_os_set_system_root(nullptr);
        qx_os_set_version(99, 0, 0);
        qx_os_set_admin(-1);
        unsetenv("QX_OS_VERSION");
        std::filesystem::remove_all(root_);
    }
    std::string root_;
};

TEST_F(OsFacts, VersionDefaultsToNt5AndIsConfigurable) {
    OSVERSIONINFO v;
    ASSERT_EQ(GetVersionEx(&v), 1);
    EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(v.dwMajorVersion, 5u);
    EXPECT_EQ(v.dwMinorVersion, 0u);

    setenv("QX_OS_VERSION", "1.4.10", 1);  // 98, for programs started by a test
    ASSERT_EQ(GetVersionEx(&v), 1);
    EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_WINDOWS);
    EXPECT_EQ(v.dwMinorVersion, 10u);
    setenv("QX_OS_VERSION", "7.1.1", 1);  // not a platform: ignored
    ASSERT_EQ(GetVersionEx(&v), 1);
    EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_NT);

    qx_os_set_version(VER_PLATFORM_WIN32_NT, 4, 0);  // overrides the variable
    ASSERT_EQ(GetVersionEx(&v), 1);
    EXPECT_EQ(v.dwMajorVersion, 4u);
}

TEST_F(OsFacts, DirectoriesLieUnderTheSystemRoot) {
    char buf[300];
    const std::string sys = root_ + "/windows/system32";
    EXPECT_EQ(GetSystemDirectory(buf, sizeof buf), sys.size());
    EXPECT_EQ(std::string(buf), sys);
    EXPECT_EQ(GetWindowsDirectory(buf, sizeof buf), root_.size() + 8);
    EXPECT_EQ(std::string(buf), root_ + "/windows");
    // Too small a buffer: the size needed, NUL included, and nothing written.
    buf[0] = 'x';
    EXPECT_EQ(GetSystemDirectory(buf, static_cast<DWORD>(sys.size())), sys.size() + 1);
    EXPECT_EQ(buf[0], 'x');
    qx_os_set_version(VER_PLATFORM_WIN32_WINDOWS, 4, 10);
    EXPECT_GT(GetSystemDirectory(buf, sizeof buf), 0u);
    EXPECT_EQ(std::string(buf), root_ + "/windows/system");
}

TEST_F(OsFacts, DrivePathsMapToTheLogDrive) {
    const std::string drive = root_ + "/c";
    EXPECT_EQ(qx_os_log_drive(), drive);
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"c:\\Qx9DHCPmanager.log", drive + "/Qx9DHCPmanager.log"},
        {"C:\\logs\\.\\kv.log", drive + "/logs/kv.log"},
        {"c:", drive},
        {"c:\\..\\etc\\passwd", ""},
        {"c:\\a\\..", ""},
        {"\\Qx9DHCPmanager.log", ""},
        {"relative.log", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(qx_os_drive_path(c.in), c.out);
    }
    setenv("QX_LOGDRIVE", "/tmp/elsewhere", 1);
    EXPECT_EQ(qx_os_drive_path("c:\\x.log"), "/tmp/elsewhere/x.log");
    unsetenv("QX_LOGDRIVE");
}

TEST_F(OsFacts, AdministratorAndUser) {
    EXPECT_EQ(qx_os_is_admin(), geteuid() == 0 ? 1 : 0);
    qx_os_set_admin(1);
    EXPECT_EQ(qx_os_is_admin(), 1);
    qx_os_set_admin(0);
    EXPECT_EQ(qx_os_is_admin(), 0);

    passwd* me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    const std::string want = me->pw_name;
    char buf[256];
    DWORD size = sizeof buf;
    ASSERT_EQ(GetUserName(buf, &size), 1);
    EXPECT_EQ(std::string(buf), want);
    EXPECT_EQ(size, want.size() + 1);
    size = static_cast<DWORD>(want.size());
    EXPECT_EQ(GetUserName(buf, &size), 0);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, want.size() + 1);
}

TEST_F(OsFacts, TimeZone) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    struct Case {
        const char* tz;
        LONG bias;
        bool has_daylight;
    } cases[] = {{"UTC0", 0, false}, {"QXT-2", -120, false}, {"EST5EDT,M3.2.0,M11.1.0", 300, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        setenv("TZ", c.tz, 1);
        TIME_ZONE_INFORMATION tz;
        DWORD id = GetTimeZoneInformation(&tz);
        EXPECT_EQ(tz.Bias, c.bias);
        if (!c.has_daylight) {
            EXPECT_EQ(id, TIME_ZONE_ID_UNKNOWN);
            continue;
        }
        time_t now = time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        EXPECT_EQ(id, local.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD);
        EXPECT_EQ(tz.DaylightBias, -60);
        EXPECT_STREQ(tz.StandardName, "EST");
        EXPECT_STREQ(tz.DaylightName, "EDT");
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace

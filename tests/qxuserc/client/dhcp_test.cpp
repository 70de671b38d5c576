// The DHCP client's restart over the registry store and the scripted
// service manager.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/registry/registry.h"
#include "platform/win/service.h"
#include "qxuserc/client/qxuserc_dhcp.h"
#include "qxuserc/client/qxuserc_service.h"
#include "tests/lib/qxu/log_capture.h"
#include "tests/platform/win/rundir_fixture.h"

namespace {

constexpr const char* kParameters = "SYSTEM\\CurrentControlSet\\Services\\QX9\\Parameters";
constexpr const char* kDhcp = "SYSTEM\\CurrentControlSet\\Services\\DHCP";

void no_sleep(unsigned) {}

class DhcpTest : public RunDirTest {
protected:
    void SetUp() override {
        RunDirTest::SetUp();
        std::filesystem::create_directories(dir_ + "/registry");
        qx_registry_set_dir((dir_ + "/registry").c_str());
        qxuserc_svc_set_sleep(no_sleep);
        qxuserc_dhcp_forget();
    }
    void TearDown() override {
        qxuserc_svc_set_sleep(nullptr);
        qx_service_reset();
        qx_registry_set_dir(nullptr);
        RunDirTest::TearDown();
    }
    // A DWORD value, the key made when missing; nullopt only makes the key.
    static void put(const char* path, const char* name, std::optional<DWORD> value) {
        HKEY k;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        if (value) {
            DWORD v = *value;
            ASSERT_EQ(RegSetValueEx(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v),
                      ERROR_SUCCESS);
        }
        RegCloseKey(k);
    }
    static std::optional<DWORD> get(const char* path, const char* name) {
        HKEY k;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
        DWORD v = 0, type = 0, size = sizeof v;
        LONG r = RegQueryValueEx(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
        RegCloseKey(k);
        return r == ERROR_SUCCESS ? std::optional<DWORD>(v) : std::nullopt;
    }
    static void service(DWORD state) {
        qx_service_script s;
        s.state = state;
        ASSERT_EQ(qx_service_set_script("DHCP", s), 1);
    }
    static qx_service_info info() {
        qx_service_info i;
        qx_service_info_get("DHCP", &i);
        return i;
    }
};

}  // namespace

TEST_F(DhcpTest, RegistryValuesAsTheRoutinesReadThem) {
    struct Case {
        const char* what;
        const char* path;  // null: nothing stored
        const char* name;
        std::optional<DWORD> value;
        int (*routine)();
        int result;
        const char* log;
    };
    auto enabled = [] { return QX9DHCPenabled(); };
    auto asked = [] { return DHCPstopstart(-1) ? 1 : 0; };
    auto start = [] { return DHCPstarttime(); };
    const Case cases[] = {
        {"no parameters key", nullptr, nullptr, {}, enabled, -1, "QX9DHCPenabled: RegOpenKeyEx (Parameters) failed"},
        {"no QX9DHCP value", kParameters, "other", 1, enabled, -1, "QX9DHCPenabled: RegQueryValueEx (QX9DHCP) failed"},
        {"restart service off", kParameters, "QX9DHCP", 0, enabled, 0, "QX9DHCPenabled: returning 0"},
        {"restart service on", kParameters, "QX9DHCP", 3, enabled, 1, "QX9DHCPenabled: returning 1"},
        {"a restart asked for", kParameters, "DHCPstopstart", 1, asked, 1, nullptr},
        {"no restart asked for", kParameters, "DHCPstopstart", 0, asked, 0, nullptr},
        {"a stored 5", kParameters, "DHCPstopstart", 5, asked, 0, "DHCPstopstart: couldn't query (DHCPstopstart) value"},
        {"no stored value", kParameters, "other", 1, asked, 0, "DHCPstopstart: RegQueryValueEx (DHCPstopstart) failed"},
        {"no key to ask", nullptr, nullptr, {}, asked, 0, "DHCPstopstart: RegOpenKeyEx (Parameters) failed"},
        {"automatic start", kDhcp, "start", 2, start, 2, "DHCPstarttime: start time is: 2"},
        {"disabled", kDhcp, "start", 4, start, 4, "DHCPstarttime: start time is: 4"},
        {"start type 0", kDhcp, "start", 0, start, 1, "DHCPstarttime: couldn't query reg value"},
        {"start type 1", kDhcp, "start", 1, start, 1, "DHCPstarttime: couldn't query reg value"},
        {"no start value", kDhcp, "other", 1, start, 1, "DHCPstarttime: RegQueryValueEx failed"},
        {"no DHCP key", nullptr, nullptr, {}, start, 1, "DHCPstarttime: RegOpenKeyEx failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegDeleteTree(HKEY_LOCAL_MACHINE, "SYSTEM");
        if (c.path) put(c.path, c.name, c.value);
        LogCapture log;
        EXPECT_EQ(c.routine(), c.result);
        if (c.log) {
            const std::string text = log.text();
            EXPECT_NE(text.find(c.log), std::string::npos) << text;
            // Each line begins with the time of day.
            EXPECT_NE(text.find(":    "), std::string::npos);
        }
    }
}

TEST_F(DhcpTest, WritingTheRequestBack) {
    put(kParameters, "DHCPstopstart", 1);
    EXPECT_FALSE(DHCPstopstart(0));
    EXPECT_EQ(get(kParameters, "DHCPstopstart"), 0u);
    EXPECT_TRUE(DHCPstopstart(1));
    EXPECT_EQ(get(kParameters, "DHCPstopstart"), 1u);
}

TEST_F(DhcpTest, StoppingAndResumingTheClient) {
    struct Case {
        const char* what;
        std::optional<DWORD> state;  // none: no such service
        DWORD start_type;            // the registry's start value
        bool stop, resume;
        DWORD after;
        const char* log;
    };
    const Case cases[] = {
        {"running: stopped, then started again", SERVICE_RUNNING, 3, true, true, SERVICE_RUNNING,
         "ResumeDHCPclient: 'DHCP' service started now"},
        {"paused counts as running", SERVICE_PAUSED, 3, true, true, SERVICE_RUNNING, "service stopped"},
        {"stopped with automatic start: started", SERVICE_STOPPED, 2, true, true, SERVICE_RUNNING,
         "StopDHCPclient: 'DHCP' service is not running"},
        {"stopped, on demand, not by us: left alone", SERVICE_STOPPED, 3, true, false, SERVICE_STOPPED,
         "ResumeDHCPclient: Unknown 'DHCP' service state"},
        {"no such service", std::nullopt, 2, false, false, 0, "StopDHCPclient: can't get 'DHCP' service state"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qx_service_reset();
        qxuserc_dhcp_forget();
        if (c.state) service(*c.state);
        put(kDhcp, "start", c.start_type);
        LogCapture log;
        EXPECT_EQ(StopDHCPclient(), c.stop);
        EXPECT_EQ(ResumeDHCPclient(), c.resume);
        if (c.state) {
            EXPECT_EQ(info().state, c.after);
        }
        EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    }
}

TEST_F(DhcpTest, TheEnginesRestartRunsOnlyWhenAskedAndEnabled) {
    struct Case {
        const char* what;
        DWORD asked, enabled;
        DWORD stops, starts, asked_after;
    };
    const Case cases[] = {
        {"asked and enabled", 1, 1, 1, 1, 0},
        {"enabled, not asked", 0, 1, 0, 0, 0},
        {"asked, not enabled", 1, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qx_service_reset();
        qxuserc_dhcp_forget();
        service(SERVICE_RUNNING);
        put(kParameters, "DHCPstopstart", c.asked);
        put(kParameters, "QX9DHCP", c.enabled);
        put(kDhcp, "start", 3);
        qxuserc_dhcp_restart();
        EXPECT_EQ(info().stops, c.stops);
        EXPECT_EQ(info().starts, c.starts);
        EXPECT_EQ(info().state, SERVICE_RUNNING);
        EXPECT_EQ(get(kParameters, "DHCPstopstart"), c.asked_after);
    }
}

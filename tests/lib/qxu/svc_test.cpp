#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsvc.h"
#include "platform/registry/registry.h"
#include "tests/lib/qxu/qxdir_fixture.h"

namespace {

class SvcTest : public TempInstallTest {
protected:
    void SetUp() override {
        TempInstallTest::SetUp();
        std::filesystem::create_directories(path("state"));
        qx_registry_set_dir(path("state").c_str());
        setenv("QX_EVENTLOG_FILE", path("events").c_str(), 1);
        ASSERT_EQ(qx_log_open(path("log").c_str(), 0), 0);
    }
    void TearDown() override {
        qx_log_close();
        unsetenv("QX_EVENTLOG_FILE");
        unsetenv("QX9_SERVICE");
        qx_registry_set_dir(nullptr);
        TempInstallTest::TearDown();
    }
};

TEST(SvcEventType, TopTwoBitsGiveTheType) {
    EXPECT_EQ(qxsvc_event_type(0x41000002u), kQxEventInformation);
    EXPECT_EQ(qxsvc_event_type(0x80000001u), kQxEventWarning);
    EXPECT_EQ(qxsvc_event_type(0x00000001u), kQxEventError);
    EXPECT_EQ(qxsvc_event_type(0xC1000001u), kQxEventError);
}

TEST_F(SvcTest, IsServiceOnlyForTrue) {
    struct Case {
        const char* value;
        int want;
    };
    for (const Case& c : {Case{"TRUE", 1}, Case{"true", 1}, Case{"TrUe", 1}, Case{"yes", 0}, Case{"TRUE ", 0},
                          Case{"", 0}}) {
        setenv("QX9_SERVICE", c.value, 1);
        EXPECT_EQ(qxsvc_is_service(), c.want) << c.value;
    }
    unsetenv("QX9_SERVICE");
    EXPECT_EQ(qxsvc_is_service(), 0);
}

TEST_F(SvcTest, ErrorsGoToTheEventLogUntilReportingEnds) {
    qx_error_log(0, 0, "before");
    qxsvc_report_status(0xC0000010u);
    qx_error_log(0, 0, "disk %s\nfull\n", "C");
    qxsvc_report_status(0x80000020u);
    qx_error_log(0, 0, "low");
    qxsvc_report_end();
    qx_error_log(0, 0, "after");
    EXPECT_EQ(read_file(path("events")),
              "Ironmoss error 0xc0000010 disk Cfull\n"
              "Ironmoss warning 0x80000020 low\n");
    EXPECT_EQ(read_file(path("log")), "before\nafter\n");

    // The first event registered the source.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Ironmoss",
                         &key),
              ERROR_SUCCESS);
    char text[512] = {};
    DWORD size = sizeof text, type = 0;
    ASSERT_EQ(RegQueryValueEx(key, "EventMessageFile", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_EXPAND_SZ);
    EXPECT_EQ(std::string(text), path("bin/qx"));
    DWORD types = 0;
    size = sizeof types;
    ASSERT_EQ(RegQueryValueEx(key, "TypesSupported", nullptr, &type, reinterpret_cast<BYTE*>(&types), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(types, 7u);
    RegCloseKey(key);
}

TEST_F(SvcTest, ReportingIsPerThread) {
    qxsvc_report_status(0xC0000010u);
    std::thread other([] { qx_error_log(0, 0, "from another thread"); });
    other.join();
    qxsvc_report_end();
    EXPECT_EQ(read_file(path("log")), "from another thread\n");
    EXPECT_FALSE(exists(path("events")));
}

TEST_F(SvcTest, StartIsReportedOnlyWhenRunningAsService) {
    qxsvc_report_start(1);
    EXPECT_FALSE(exists(path("events")));
    setenv("QX9_SERVICE", "true", 1);
    qxsvc_report_start(1);
    qxsvc_report_start(0);
    EXPECT_EQ(read_file(path("events")),
              "Ironmoss information 0x41000002 started\n"
              "Ironmoss error 0xc1000001 failed to start\n");
}

}  // namespace

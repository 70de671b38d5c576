#include "lib/qxu/qxapppath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/platform/registry/registry_fixture.h"

namespace {

using AppPathTest = RegistryTest;

constexpr const char* kAppPaths = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";

TEST_F(AppPathTest, KeyIsCreatedWithEveryLevelAndTakesThePath) {
    HKEY k = app_path_key("qxenc.exe");
    ASSERT_NE(k, nullptr);
    const char dir[] = "C:\\Program Files\\Kestrevane\\bin\\qxenc.exe";
    ASSERT_EQ(RegSetValueEx(k, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir), sizeof dir),
              ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueEx(k, "Path", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);

    HKEY check = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, (std::string(kAppPaths) + "\\QXENC.EXE").c_str(), 0,
                           KEY_READ, &check),
              ERROR_SUCCESS);
    RegCloseKey(check);
    EXPECT_EQ(app_path_get("qxenc.exe"), dir);

    // A second call opens what the first made.
    k = app_path_key("QxEnc.exe");
    ASSERT_NE(k, nullptr);
    DWORD subkeys = 0;
    RegCloseKey(k);
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kAppPaths, 0, KEY_READ, &check), ERROR_SUCCESS);
    ASSERT_EQ(RegQueryInfoKey(check, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 1u);
    RegCloseKey(check);
}

TEST_F(AppPathTest, ReadingAMissingEntryGivesEmptyAndWritesNothing) {
    EXPECT_EQ(app_path_get("qxenc.exe"), "");
    EXPECT_NE(access(machine_hive().c_str(), F_OK), 0);  // no hive was written

    HKEY k = app_path_key("qxenc.exe");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(app_path_get("qxenc.exe"), "");  // key without "Path"
    const BYTE not_text[] = {1, 2, 3};
    ASSERT_EQ(RegSetValueEx(k, "Path", 0, REG_BINARY, not_text, sizeof not_text), ERROR_SUCCESS);
    EXPECT_EQ(app_path_get("qxenc.exe"), "");
    RegCloseKey(k);
}

TEST_F(AppPathTest, NamesThatAreNotOneLevelAreRefused) {
    for (const char* bad : {static_cast<const char*>(nullptr), "", "..\\..\\Other", "a\\b"}) {
        EXPECT_EQ(app_path_key(bad), nullptr) << (bad ? bad : "(null)");
        EXPECT_EQ(app_path_get(bad), "");
    }
    HKEY check = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &check),
              ERROR_FILE_NOT_FOUND);
}

}  // namespace

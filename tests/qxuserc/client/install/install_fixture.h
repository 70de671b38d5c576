// What the tests of the small programs share: a folder of their own for the
// run directory, the registry and the system root (log drive "c:" and the
// system directory), no services, and a test clock that notes every sleep.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/win/osinfo.h"
#include "platform/win/service.h"
#include "qxuserc/client/install/install_common.h"

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qxinst-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("QX_RUNDIR", (dir_ + "/run").c_str(), 1);
        std::filesystem::create_directories(dir_ + "/reg");
        qx_registry_set_dir((dir_ + "/reg").c_str());
        qx_os_set_system_root((dir_ + "/root").c_str());
        sysdir_ = dir_ + "/root/windows/system32";
        std::filesystem::create_directories(sysdir_);
        std::filesystem::create_directories(dir_ + "/root/c");
        qx_service_reset();
        sleeps_.clear();
        during_sleep_ = nullptr;
        qxinst_set_sleep([this](DWORD ms) {
            sleeps_.push_back(ms);
            if (during_sleep_) during_sleep_();
        });
    }
    void TearDown() override {
        qxinst_set_sleep(nullptr);
        qx_service_reset();
        qx_registry_set_dir(nullptr);
        qx_os_set_system_root("");
        unsetenv("QX_RUNDIR");
        std::filesystem::remove_all(dir_);
    }
    static void set_value(const std::string& path, const char* name, DWORD type, const void* data, size_t size) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  0);
        RegSetValueEx(k, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
        RegCloseKey(k);
    }
    static void set_bytes(const std::string& path, const char* name, DWORD type, const std::string& data) {
        set_value(path, name, type, data.data(), data.size());
    }
    static void set_dword(const std::string& path, const char* name, DWORD v) { set_value(path, name, REG_DWORD, &v, 4); }
    static void set_text(const std::string& path, const char* name, const std::string& v) {
        set_value(path, name, REG_SZ, v.c_str(), v.size() + 1);
    }

    std::string dir_, sysdir_;
    std::vector<DWORD> sleeps_;
    std::function<void()> during_sleep_;
};

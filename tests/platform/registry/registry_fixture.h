// A fresh state directory for every test, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

// Base of the registry tests. The directory setting belongs to the whole process, so tests using
// it cannot run side by side in one program.
struct RegistryTest : ::testing::Test {
    std::string dir;

    void SetUp() override {
        char tmpl[] = "/tmp/qxregXXXXXX";
        // A failure here ends SetUp, and gtest then skips the test body.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        qx_registry_set_dir(dir.c_str());
    }
    void TearDown() override {
        qx_registry_set_dir(nullptr);
        std::filesystem::remove_all(dir);
    }
    // Drops what this process remembers, so the next call reads the files.
    void forget_cache() { qx_registry_set_dir(dir.c_str()); }
    std::string machine_hive() const { return dir + "/machine.hive"; }

    // Opens the key if it exists and makes it otherwise, with missing parents. The caller closes
    // the handle; sam limits what it may do.
    static HKEY create(HKEY root, const char* path, REGSAM sam = KEY_ALL_ACCESS) {
        HKEY k = nullptr;
        EXPECT_EQ(RegCreateKeyEx(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr,
                                 &k, nullptr),
                  ERROR_SUCCESS)
            << path;
        return k;
    }
    // Stores the closing zero too, so "abcdef" takes 7 bytes.
    static void set_string(HKEY k, const char* name, const std::string& text) {
        ASSERT_EQ(RegSetValueEx(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                static_cast<DWORD>(text.size() + 1)),
                  ERROR_SUCCESS);
    }
    // Asks for the size first, then fetches the data. A missing value and an empty one both give
    // an empty vector; only *rc tells them apart.
    static std::vector<BYTE> query(HKEY k, const char* name, DWORD* type, LONG* rc) {
        DWORD size = 0;
        *rc = RegQueryValueEx(k, name, nullptr, type, nullptr, &size);
        std::vector<BYTE> data(size);
        if (*rc != ERROR_SUCCESS) return {};
        *rc = RegQueryValueEx(k, name, nullptr, type, data.data(), &size);
        data.resize(size);
        return data;
    }
};

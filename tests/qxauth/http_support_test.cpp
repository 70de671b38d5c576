// The log format choice of the HTTP server's record, the loader of optional
// libraries and the user database's existence test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qxauth/http_support.h"
#include "tests/qxlog/log_fixture.h"

namespace {

class SendlogFormat : public logtest::LogDir {};

TEST_F(SendlogFormat, TrackNamesPickFormats) {
    logtest::spit(path("state/local.lg"),
                  "%%format: web_long 40\nuser string\n%%format: web_short 41\nuser string\n");
    log_formats_reset();
    struct Case {
        const char* track;
        const char* want;
    } cases[] = {
        {"AUTH", "web_long"},     {"account", "web_long"}, {"Account", "web_long"},
        {"short", "web_short"},   {"SHORT", "web_short"},  {"alert", "alert"},
        {"authx", "authx"},       {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(http_sendlog_format(c.track), c.want) << c.track;
}

TEST(DllLoader, LoadsCallsAndUnloadsATinyLibrary) {
    dll_handle* h = dll_open(QX_DLL_PROBE);
    ASSERT_NE(h, nullptr) << QX_DLL_PROBE;
    auto answer = reinterpret_cast<int (*)(int)>(dll_sym(h, "qx_dll_probe_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(4), 13);
    EXPECT_EQ(dll_sym(h, "no_such_symbol"), nullptr);
    EXPECT_EQ(dll_sym(h, nullptr), nullptr);
    EXPECT_EQ(dll_close(h), 0);
}

TEST(DllLoader, MissingLibrariesLeaveNothingBehind) {
    // The leak checker of the sanitizer build sees any handle left over.
    for (const char* name : {"/nonexistent/libqx_missing.so", "libqx_missing_probe.so", "", QX_TEST_DATA_DIR})
        EXPECT_EQ(dll_open(name), nullptr) << name;
    EXPECT_EQ(dll_open(nullptr), nullptr);
    EXPECT_EQ(dll_sym(nullptr, "x"), nullptr);
    EXPECT_EQ(dll_close(nullptr), -1);
}

TEST(NdbExists, OnlyAReadableDatabaseFileCounts) {
    char tmpl[] = "/tmp/qxndbx-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::ofstream(dir + "/users.NDB") << "x";
    std::filesystem::create_directories(dir + "/folder.NDB");
    struct Case {
        std::string name;
        int want;
    } cases[] = {
        {dir + "/users", 1}, {dir + "/users.NDB", 0}, {dir + "/USERS", 0},
        {dir + "/folder", 0}, {dir + "/none", 0},     {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ndb_exists(c.name.c_str()), c.want) << c.name;
    EXPECT_EQ(ndb_exists(nullptr), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace

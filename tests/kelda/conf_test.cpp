// Configuration: the file, "-v" arguments, and entities configured by name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "kelda/kelda.h"

namespace {

std::string write_temp(const std::string& text) {
    char path[] = "/tmp/kelda-conf-XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    std::ofstream(path) << text;
    return path;
}

TEST(KeldaFile2Info, ReadsPathsAndRefusesWholeFilesThatDoNotFit) {
    struct Case {
        const char* name;
        std::string text;
        int rc;
        const char* ufp_port;  // after reading, over an info holding "keep 1"
    } cases[] = {
        {"paths and comments", "# comment\nufp port 18182\nufp ip 127.0.0.1\n\n", 0, "18182"},
        {"later line wins", "ufp port 1\nufp port 2\n", 0, "2"},
        {"line of 1024 characters", "ufp port 7 " + std::string(1024 - 11, 'x') + "\n", 0, nullptr},
        {"line over 1024 characters", "ufp port 9\nufp port " + std::string(1100, '9') + "\n", -1, nullptr},
        {"last line over 1024 without newline", "ufp port 9\n" + std::string(1025, 'a'), -1, nullptr},
    };
    for (auto& c : cases) {
        std::string path = write_temp(c.text);
        kelda_info* info = kelda_info_init();
        kelda_info_set(info, "keep", "1", nullptr);
        EXPECT_EQ(kelda_file2info(info, path.c_str()), c.rc) << c.name;
        const char* port = kelda_info_get(info, "ufp", "port", nullptr);
        if (c.ufp_port) {
            EXPECT_STREQ(port, c.ufp_port) << c.name;
        }
        if (c.rc < 0) {
            EXPECT_EQ(port, nullptr) << c.name << ": a refused file sets nothing";
        }
        EXPECT_STREQ(kelda_info_get(info, "keep", nullptr), "1") << c.name;
        kelda_info_destroy(info);
        unlink(path.c_str());
    }
    kelda_set_errno(0);
    EXPECT_EQ(kelda_file2info(nullptr, "/nonexistent"), -1);
    EXPECT_EQ(kelda_errno(), KELDA_E_ARG);
    kelda_info* info = kelda_info_init();
    EXPECT_EQ(kelda_file2info(info, "/nonexistent/kelda.conf"), -1);
    EXPECT_EQ(kelda_errno(), KELDA_E_OPEN);
    kelda_info_destroy(info);
}

TEST(KeldaInit, ArgumentsAreTakenOutAndEntitiesConfiguredByName) {
    std::string path = write_temp("cvp port 18181\ncvp ip 127.0.0.2\nufp host localhost\nufp auth_type ssl_kelda_x\n");
    char a0[] = "prog", a1[] = "-v", a2[] = "cvp", a3[] = "port", a4[] = "9000", a5[] = "-x", a6[] = "-v",
         a7[] = "ufp", a8[] = "auth_port", a9[] = "628";
    char* argv[] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, nullptr};
    int argc = 10;
    kelda_env* env = kelda_init(KELDA_INIT_CONF_FILE, path.c_str(), KELDA_INIT_ARGS, &argc, argv, 0);
    ASSERT_NE(env, nullptr);
    ASSERT_EQ(argc, 2);
    EXPECT_STREQ(argv[1], "-x");
    EXPECT_STREQ(kelda_env_get_info(env, "cvp", "port", nullptr), "9000");
    static const kelda_entity_type cvp{2, nullptr, nullptr, nullptr, nullptr, nullptr};
    static const kelda_entity_type ufp{8, nullptr, nullptr, nullptr, nullptr, nullptr};
    kelda_entity* c = kelda_init_entity(env, &cvp, KELDA_ATTR_NAME, "cvp", 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(kelda_entity_port(c), 9000);
    kelda_entity* u = kelda_init_entity(env, &ufp, KELDA_ATTR_NAME, "ufp", 0);
    ASSERT_NE(u, nullptr);
    // CVP never takes SSL; an attribute the type does not know is refused,
    // and so is an event handler on a type without events.
    kelda_set_errno(0);
    EXPECT_EQ(kelda_init_entity(env, &cvp, KELDA_ATTR_AUTH_TYPE, 2, 0), nullptr);
    EXPECT_EQ(kelda_init_entity(env, &ufp, 12345, nullptr, 0), nullptr);
    EXPECT_EQ(kelda_errno(), KELDA_E_BAD_ATTR);
    EXPECT_EQ(kelda_init_entity(env, &ufp, KELDA_ATTR_EVENT_HANDLER, nullptr, 0), nullptr);
    kelda_env_destroy(env);
    EXPECT_EQ(kelda_init(99, 0), nullptr);
    EXPECT_EQ(kelda_errno(), KELDA_E_BAD_ATTR);
    unlink(path.c_str());
}

TEST(KeldaAuthType, SideRules) {
    struct Case {
        int in;
        bool server;
        int out;
    } cases[] = {{0, false, 1}, {1, true, 1}, {2, false, 2}, {3, true, 3}, {3, false, 2}, {4, false, -1}};
    for (auto& c : cases) EXPECT_EQ(kelda_get_auth_type(c.in, c.server), c.out) << c.in;
}

}  // namespace

namespace {

// Debug lines on standard error by level: a program's own line from 1, the
// SDK's traces (a failing call, the configuration at init) from 2.
TEST(KeldaDebugLevel, LinesOnStandardErrorByLevel) {
    struct Case {
        const char* level;  // null: the variable unset
        bool program_line;
        bool sdk_lines;
    } cases[] = {
        {nullptr, false, false}, {"0", false, false}, {"1", true, false}, {"2", true, true}, {"junk", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level ? c.level : "unset");
        if (c.level) setenv("KELDA_DEBUG_LEVEL", c.level, 1);
        else unsetenv("KELDA_DEBUG_LEVEL");
        ::testing::internal::CaptureStderr();
        kelda_env* env = kelda_init(0);
        kelda_debug_printf("program line %d", 7);
        EXPECT_EQ(kelda_info_set(nullptr, "a", "b", nullptr), -1);
        std::string err = ::testing::internal::GetCapturedStderr();
        kelda_env_destroy(env);
        EXPECT_EQ(err.find("[KeldaDebug]program line 7\n") != std::string::npos, c.program_line) << err;
        EXPECT_EQ(err.find("[KeldaDebug]KELDA_SET_ERRNO: err =  4") != std::string::npos, c.sdk_lines) << err;
        EXPECT_EQ(err.find("[KeldaDebug]Env Configuration:") != std::string::npos, c.sdk_lines) << err;
        if (!c.program_line) {
            EXPECT_EQ(err, "");
        }
    }
    unsetenv("KELDA_DEBUG_LEVEL");
    kelda_env_destroy(kelda_init(0));
}

}  // namespace

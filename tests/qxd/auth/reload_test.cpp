// Reloading the local databases: the objects database of "database" and the
// user database.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjfile.h"
#include "qxauth/qxadb.h"
#include "qxd/auth/qxdreload.h"
#include "tests/lib/qxu/log_capture.h"
#include "tests/lib/qxu/qxdir_fixture.h"

namespace {

std::string objects_with(const char* host) {
    return std::string("(\n\t:netobj (netobj\n\t\t: (") + host + "\n\t\t\t:type (host)\n\t\t\t:ipaddr (127.0.0.1)\n\t\t)\n\t)\n)\n";
}

class ReloadTest : public TempInstallTest {
  protected:
    void SetUp() override {
        TempInstallTest::SetUp();
        std::filesystem::create_directories(path("database"));
    }
    void TearDown() override {
        objfile_free_databases();
        qxa_db_close();
        TempInstallTest::TearDown();
    }
    static bool current_has(const char* name) { return qxobj_find_in_db(objfile_current_database(), name) != nullptr; }
};

// Each step's file, and which database the thread holds after it: a file
// that cannot be loaded leaves the one before in place.
TEST_F(ReloadTest, ObjectsOfTheDatabaseFolderBecomeCurrent) {
    struct Case {
        const char* name;
        std::string text;  // empty: no file
        const char* holds;
        bool failed;
    } cases[] = {
        {"first database", objects_with("gw1"), "gw1", false},
        {"a newer one", objects_with("gw2"), "gw2", false},
        {"a damaged one", "(\n\t:netobj (netobj\n\t\t: (gw3\n", "gw2", true},
        {"none at all", "", "gw2", true},
        {"a good one again", objects_with("gw4"), "gw4", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.text.empty()) std::filesystem::remove(path("database/objects.C"));
        else write_file(path("database/objects.C"), c.text);
        LogCapture log;
        EXPECT_EQ(qxd_reload_database(0), 0);
        EXPECT_TRUE(current_has(c.holds));
        EXPECT_NE(log.text().find("in qxd_reload_database do_database = 0"), std::string::npos);
        EXPECT_EQ(log.text().find("qxd_reload_database: objects reload failed") != std::string::npos, c.failed) << log.text();
    }
    EXPECT_FALSE(current_has("gw2"));
}

TEST_F(ReloadTest, UserDatabaseThatCannotOpenIsLost) {
    write_file(path("database/objects.C"), objects_with("gw1"));
    EXPECT_EQ(qxd_reload_database(1), 0);
    EXPECT_NE(qxa_db_handle(), nullptr);
    EXPECT_TRUE(current_has("gw1"));
    // The user database's file cannot be made where a folder stands.
    std::filesystem::remove_all(path("database"));
    std::filesystem::create_directories(path("database/qxauth.NDB"));
    write_file(path("database/objects.C"), objects_with("gw2"));
    LogCapture log;
    EXPECT_EQ(qxd_reload_database(1), -1);
    EXPECT_NE(log.text().find("Database is lost: unable to reload"), std::string::npos) << log.text();
    // Nothing else was reloaded.
    EXPECT_TRUE(current_has("gw1"));
}

}  // namespace

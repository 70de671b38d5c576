// A policy's object and database images made the local databases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxset/qxsetbin.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxsys/qxdbload.h"
#include "lib/qxsys/qxlocal.h"
#include "tests/lib/qxu/log_capture.h"
#include "tests/lib/qxu/qxdir_fixture.h"

namespace {

const char kObjects[] =
    "(\n\t:netobj (netobj\n\t\t: (gw1\n\t\t\t:type (host)\n\t\t\t:ipaddr (127.0.0.1)\n\t\t)\n\t)\n"
    "\t:servobj (servobj\n\t\t: (http\n\t\t\t:type (tcp)\n\t\t)\n\t\t: (ftp\n\t\t\t:type (tcp)\n\t\t)\n\t)\n)\n";
const char kDatabase[] = "(\n\t:users (users\n\t\t: (alice)\n\t)\n)\n";

std::vector<uint8_t> image(const char* text) {
    QxSet* s = qxset_read_text(text);
    EXPECT_TRUE(s);
    if (!s) return {};
    QxSet_ref(s);
    size_t n = 0;
    uint8_t* b = EncodeQxSet(s, &n, 0, nullptr);
    std::vector<uint8_t> out(b, b + n);
    std::free(b);
    QxSet_unref(s);
    return out;
}

int g_builds = 0;
int build_ok(QxSet* db) {
    ++g_builds;
    return qxobj_find_or_add(db, "users", 0) ? 0 : -1;
}
int build_fails(QxSet*) {
    ++g_builds;
    return -1;
}

class DbLoadTest : public TempInstallTest {
  protected:
    void SetUp() override {
        TempInstallTest::SetUp();
        std::filesystem::create_directories(path("database"));
        std::filesystem::create_directories(path("state"));
        load_control_version("state");  // none: before resources
    }
    void TearDown() override {
        qx_set_database_builder(nullptr);
        objfile_free_databases();
        TempInstallTest::TearDown();
    }
    static QxSet* current_object(const char* name) { return qxobj_find_in_db(objfile_current_database(), name); }
};

TEST_F(DbLoadTest, ImagesToDatabasesOrMessage) {
    const std::vector<uint8_t> objects = image(kObjects), database = image(kDatabase);
    std::vector<uint8_t> cut(objects.begin(), objects.begin() + static_cast<long>(objects.size() / 2));
    struct Case {
        const char* name;
        std::vector<uint8_t> objects, db;
        QxDatabaseBuilder builder;
        int rc;
        const char* message;
        bool objects_made;  // current and written to objects.C.tmp
        int builds;
    } cases[] = {
        {"empty record", {}, {}, build_ok, 1, "qx_dbdownload: empty database", false, 0},
        {"cut object image", cut, database, build_ok, -1, "Failed to decode objects", false, 0},
        {"junk object image", {1, 2, 3}, database, build_ok, -1, "Failed to decode objects", false, 0},
        {"junk database image", objects, {0xff, 0xff}, build_ok, -1, "Failed to decode database", true, 0},
        {"both, built", objects, database, build_ok, 0, "qx_database_download: database build success", true, 1},
        {"both, build refused", objects, database, build_fails, -1, "Database build failed", true, 1},
        {"both, no user database", objects, database, nullptr, 0, "no user database in this program, image checked only", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        objfile_free_databases();
        std::filesystem::remove(path("database/objects.C.tmp"));
        qx_set_database_builder(c.builder);
        g_builds = 0;
        QxLoadRecord rec;
        rec.objects_image = c.objects;
        rec.db_image = c.db;
        LogCapture log;
        EXPECT_EQ(qx_dbdownload("gw", &rec), c.rc);
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
        EXPECT_EQ(current_object("gw1") != nullptr, c.objects_made);
        EXPECT_EQ(exists(path("database/objects.C.tmp")), c.objects_made);
        // Only the downloaded file is written; the database in place stays.
        EXPECT_FALSE(exists(path("database/objects.C")));
        EXPECT_EQ(g_builds, c.builds);
    }
    EXPECT_EQ(qx_dbdownload("gw", nullptr), 1);
}

// Policies of control versions before 0x30000000 name no resources of the
// web and file-transfer services: the download adds them.
TEST_F(DbLoadTest, ResourcesForOldControlVersions) {
    struct Case {
        const char* name;
        const char* ctlver;  // null: no file
        const char* http;    // refname of http's resource, null for none
        const char* ftp;
    } cases[] = {
        {"no version file", nullptr, "#_URI spec", "#_FTP spec"},
        {"old version", "2a000000\n", "#_URI spec", "#_FTP spec"},
        {"current version", "30000000\n", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path("state/local.ctlver"));
        if (c.ctlver) write_file(path("state/local.ctlver"), c.ctlver);
        load_control_version("state");
        ASSERT_EQ(qx_objects_download("gw", image(kObjects)), 0);
        QxSet* servobj = qxobj_find_or_add(objfile_database(ObjfileDb::objects), "servobj", 0);
        ASSERT_TRUE(servobj);
        for (auto [service, want] : {std::pair{"http", c.http}, std::pair{"ftp", c.ftp}}) {
            QxSet* res = qxobj_find_or_add(qxobj_find_in_db(servobj, service), "resource", 0);
            if (!want) {
                EXPECT_EQ(res, nullptr) << service;
                continue;
            }
            ASSERT_TRUE(res) << service;
            EXPECT_STREQ(qxobj_get_type(res), "refobj");
            EXPECT_STREQ(qxobj_get_str(res, "refname"), want);
        }
        EXPECT_EQ(read_file(path("database/objects.C.tmp")).find("URI spec") != std::string::npos, c.http != nullptr);
    }
}

}  // namespace

// The state files of a target and the load operations over them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxset/qxsetbin.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxsys/qxlocal.h"
#include "lib/qxsys/qxstate.h"
#include "platform/driver/qxdriver.h"
#include "tests/lib/qxu/log_capture.h"
#include "tests/lib/qxu/qxdir_fixture.h"

namespace {

const char kCode[] = "# compiled\n%%interface: 0 eth0\n%%direction: 0 in\na1\n";

class StateTest : public TempInstallTest {
  protected:
    void SetUp() override {
        TempInstallTest::SetUp();
        for (const char* d : {"state", "database", "policies"}) std::filesystem::create_directories(path(d));
        drv = qxdrv_load(QX_KERNEL_DEVICE);
        ASSERT_TRUE(drv);
        drv->reset();
        drv->set_interfaces({"lo", "eth0", "eth1"});
        ASSERT_EQ(qx_kernel_open(), 0);
        policy("pol", kCode);
    }
    void TearDown() override {
        objfile_free_databases();
        TempInstallTest::TearDown();
    }
    void policy(const std::string& name, const std::string& code) {
        write_file(path("policies/" + name + ".lg"), "formats\nline\n");
        write_file(path("policies/" + name + ".fc"), code);
        write_file(path("policies/" + name + ".tab"), "%name t1\n%id 4\n1 2\n");
    }
    std::string state(const std::string& name) const { return read_file(path("state/" + name)); }
    static const QxLoadOperation& op(const char* name) {
        const QxLoadOperation* o = qx_load_operation(name);
        EXPECT_TRUE(o) << name;
        static const QxLoadOperation none{};
        return o ? *o : none;
    }
    std::shared_ptr<QxDriver> drv;
};

TEST_F(StateTest, OperationTable) {
    struct Case {
        const char* name;
        bool files, save, load, restore, commit;
    } cases[] = {
        {"minizip", true, false, false, false, false},
        {"database_load", false, true, true, true, true},
        {"filter_load", false, true, true, true, true},
        {"version_load", false, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QxLoadOperation& o = op(c.name);
        EXPECT_EQ(o.compress_file && o.uncompress_file && o.uncompress_buffer, c.files);
        EXPECT_EQ(o.save != nullptr, c.save);
        EXPECT_EQ(o.load_local != nullptr, c.load);
        EXPECT_EQ(o.restore != nullptr, c.restore);
        EXPECT_EQ(o.commit != nullptr, c.commit);
    }
    EXPECT_EQ(qx_load_operation("no_load"), nullptr);
    EXPECT_EQ(qx_load_operation(nullptr), nullptr);
}

// The filter saved for this host is what the next local load installs,
// under the policy's own name, on the saved interfaces only.
TEST_F(StateTest, FilterSavedThenLoadedLocally) {
    struct utimbuf old_time{1000000000, 1000000000};
    ASSERT_EQ(utime(path("policies/pol.fc").c_str(), &old_time), 0);
    const char* const targets[] = {"eth0.in", nullptr};
    ASSERT_EQ(op("filter_load").save({"local", "pol", "policies", nullptr, targets}), 0);
    EXPECT_EQ(state("local.ifs"), "pol\neth0.in\n");
    EXPECT_EQ(state("local.fc"), kCode);
    EXPECT_EQ(state("local.tab"), read_file(path("policies/pol.tab")));
    EXPECT_FALSE(exists(path("state/local.ft")));  // the policy has none
    struct stat st;
    ASSERT_EQ(stat(path("state/local.fc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);

    LogCapture log;
    ASSERT_EQ(op("filter_load").load_local(), 0) << log.text();
    EXPECT_NE(log.text().find("local Security Policy read successfully"), std::string::npos);
    auto d = drv->settings().filters;
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(d[0].filters.size(), 1u);
    EXPECT_EQ(d[0].filters[0].ifname, "eth0");
    EXPECT_EQ(d[0].filters[0].direction, 0u);
    EXPECT_EQ(d[0].filters[0].code, (std::vector<uint32_t>{0xa1}));
    EXPECT_STREQ(reinterpret_cast<const char*>(d[0].header.data()), "pol");
}

TEST_F(StateTest, LocalFilterLoadFailures) {
    struct Case {
        const char* name;
        const char* ifs;  // null: no file
        const char* fc;   // null: as saved
        const char* message;
    } cases[] = {
        {"nothing saved", nullptr, nullptr, "Cannot get Security Policy from local: No State Saved"},
        {"empty target list", "", nullptr, "Cannot get Security Policy from local: No State Saved"},
        {"damaged code", "pol\n", "1\nnot code\n", "Cannot get Security Policy from local"},
        {"interface of no host", "pol\nnone/such\n", nullptr, "Failed to Load Security Policy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(op("filter_load").save({"local", "pol", "policies", nullptr, nullptr}), 0);
        std::filesystem::remove(path("state/local.ifs"));
        if (c.ifs) write_file(path("state/local.ifs"), c.ifs);
        if (c.fc) write_file(path("state/local.fc"), c.fc);
        drv->reset();
        drv->set_interfaces({"lo", "eth0", "eth1"});
        LogCapture log;
        EXPECT_EQ(op("filter_load").load_local(), -1);
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
        EXPECT_TRUE(drv->settings().filters.empty());
    }
}

// A save keeps what it replaces until the load is committed; a restore
// puts it back and takes away what the save added.
TEST_F(StateTest, RestoreAndCommit) {
    const QxLoadOperation& f = op("filter_load");
    ASSERT_EQ(f.save({"local", "pol", "policies", nullptr, nullptr}), 0);
    ASSERT_EQ(f.commit("local"), 0);
    EXPECT_FALSE(exists(path("state/local.fc.bak")));

    policy("next", "b1\n");
    write_file(path("policies/next.ft"), "companion\n");
    ASSERT_EQ(f.save({"local", "next", "policies", nullptr, nullptr}), 0);
    EXPECT_EQ(state("local.fc"), "b1\n");
    EXPECT_EQ(state("local.fc.bak"), kCode);
    ASSERT_EQ(f.restore("local"), 0);
    EXPECT_EQ(state("local.fc"), kCode);
    EXPECT_EQ(state("local.ifs"), "pol\n");
    EXPECT_FALSE(exists(path("state/local.ft")));
    EXPECT_FALSE(exists(path("state/local.fc.bak")));

    ASSERT_EQ(f.save({"local", "next", "policies", nullptr, nullptr}), 0);
    ASSERT_EQ(f.commit("local"), 0);
    EXPECT_EQ(state("local.fc"), "b1\n");
    EXPECT_EQ(state("local.ft"), "companion\n");
    EXPECT_FALSE(exists(path("state/local.ft.bak")));
}

// Target names come with a policy and become file names.
TEST_F(StateTest, TargetsThatAreNoPlainNamesAreRefused) {
    for (const char* target : {"", "..", "../conf/x", "a/b", "a\\b", "x..y"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(qx_state_target_ok(target), 0);
        LogCapture log;
        EXPECT_EQ(op("filter_load").save({target, "pol", "policies", nullptr, nullptr}), -1);
        EXPECT_EQ(op("version_load").save({target, nullptr, nullptr, nullptr, nullptr}), -1);
        EXPECT_EQ(op("filter_load").restore(target), -1);
        EXPECT_EQ(op("database_load").commit(target), -1);
        EXPECT_EQ(qx_state_write(target, "ifs", "x"), -1);
        EXPECT_NE(log.text().find("Illegal state target"), std::string::npos);
    }
    EXPECT_EQ(qx_state_target_ok(nullptr), 0);
    EXPECT_FALSE(exists(path("conf/x.ctlver")));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("state")), {}), 0);
    EXPECT_EQ(qx_state_target_ok("gw-1.example"), 1);
}

TEST_F(StateTest, AFailedWriteLeavesTheFileBefore) {
    ASSERT_EQ(qx_state_write("local", "ifs", "before\n"), 0);
    // The temporary file cannot be made where a folder stands.
    std::filesystem::create_directories(path("state/local.ifs.tmp"));
    LogCapture log;
    EXPECT_EQ(qx_state_write("local", "ifs", "after\n"), -1);
    EXPECT_NE(log.text().find("cannot open <"), std::string::npos);
    EXPECT_EQ(state("local.ifs"), "before\n");
    EXPECT_FALSE(exists(path("state/local.ifs.bak")));
}

TEST_F(StateTest, VersionSaveIsReadBack) {
    ASSERT_EQ(op("version_load").save({"local", nullptr, nullptr, nullptr, nullptr}), 0);
    EXPECT_EQ(state("local.ctlver"), "41000000");
    ASSERT_EQ(op("version_load").save({"local", nullptr, nullptr, nullptr, nullptr}), 0);
    EXPECT_FALSE(exists(path("state/local.ctlver.bak")));
    EXPECT_EQ(load_control_version("state"), 1);
    EXPECT_EQ(qx_control_version(), QX_SAVED_CONTROL_VERSION);
    load_control_version("no-such-dir");
}

TEST_F(StateTest, DatabaseSavedThenLoadedLocally) {
    QxSet* s = qxset_read_text("(\n\t:netobj (netobj\n\t\t: (gw1\n\t\t\t:type (host)\n\t\t)\n\t)\n)\n");
    ASSERT_TRUE(s);
    QxSet_ref(s);
    size_t n = 0;
    uint8_t* b = EncodeQxSet(s, &n, 0, nullptr);
    QxLoadRecord rec;
    rec.objects_image.assign(b, b + n);
    rec.db_image = rec.objects_image;
    std::free(b);
    QxSet_unref(s);
    const QxLoadOperation& d = op("database_load");

    // Nothing saved yet: an empty database.
    EXPECT_EQ(d.load_local(), 1);
    ASSERT_EQ(d.save({"local", nullptr, nullptr, &rec, nullptr}), 0);
    ASSERT_EQ(d.load_local(), 0);
    EXPECT_TRUE(qxobj_find_in_db(objfile_current_database(), "gw1"));
    EXPECT_TRUE(exists(path("database/objects.C.tmp")));
    ASSERT_EQ(d.commit("local"), 0);
    EXPECT_FALSE(exists(path("database/objects.C.tmp")));
    EXPECT_NE(read_file(path("database/objects.C")).find("gw1"), std::string::npos);

    write_file(path("state/local.objects"), "junk");
    LogCapture log;
    EXPECT_EQ(d.load_local(), -1);
    EXPECT_NE(log.text().find("Failed to Load Database on Local Host"), std::string::npos);
}

}  // namespace

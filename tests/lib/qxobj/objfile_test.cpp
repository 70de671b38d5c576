#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxobj/qxobjpath.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxprint.h"
#include "tests/lib/qxobj/install_fixture.h"

namespace fs = std::filesystem;

namespace {

using qxtest::slurp;
using qxtest::spit;

class ObjFile : public qxtest::InstallDir {
protected:
    void TearDown() override {
        objfile_set_key_updates(nullptr);
        InstallDir::TearDown();
    }
    void write_minimal_lib() {
        spit(lib("setup.C"), "(\n\t:actobj (actobj\n\t\t: (accept)\n\t)\n\t:props (setup-props)\n)\n");
        spit(lib("wellfleet.C"), "(\n\t:fields (fields)\n)\n");
    }
};

const char kObjects[] =
    "(\n"
    "\t:netobj (netobj\n"
    "\t\t: (grp2\n\t\t\t:type (group)\n\t\t\t: (grp1\n\t\t\t\t:type (group)\n\t\t\t\t: (h1\n\t\t\t\t\t:type (host)\n"
    "\t\t\t\t)\n\t\t\t)\n\t\t)\n"
    "\t\t: (h2\n\t\t\t:type (host)\n\t\t)\n"
    "\t)\n"
    "\t:props (props\n\t\t:verbose (false)\n\t)\n"
    ")\n";

TEST_F(ObjFile, PathsStayInTheirDirectory) {
    std::string p;
    EXPECT_TRUE(objfile_path("conf", "objects.C", p));
    EXPECT_EQ(p, root_.string() + "/conf/objects.C");
    EXPECT_TRUE(objfile_path("/abs", "sub\\x.C", p));
    EXPECT_EQ(p, "/abs/sub/x.C");
    for (const char* bad : {"../objects.C", "a/../../b", "..\\x", "/etc/passwd", "", ".."}) {
        SCOPED_TRACE(bad);
        p = "untouched";
        EXPECT_FALSE(objfile_path("conf", bad, p));
        EXPECT_EQ(p, "untouched");
    }
    EXPECT_FALSE(objfile_path("conf", nullptr, p));
}

TEST_F(ObjFile, LoadingSingleFiles) {
    QxSet* missing = load_objects_file("conf", "none.C", nullptr);
    ASSERT_NE(missing, nullptr);
    EXPECT_STREQ(missing->name().text(), "");
    EXPECT_EQ(missing->member_count(), 0);
    QxSet_unref(missing);
    EXPECT_EQ(log(), "");
    QxSet_unref(objfile_load_reported("conf", "none.C", nullptr));
    EXPECT_NE(log().find("Failed to open file '" + conf("none.C").string() + "'"), std::string::npos);

    spit(conf("empty.C"), "# nothing here\n");
    QxSet_unref(objfile_load_reported("conf", "empty.C", nullptr));
    EXPECT_NE(log().find("empty.C: Empty objects Database"), std::string::npos);

    spit(conf("bad.C"), "(db\n\t:x (1)\n\t:y nosuch\n)\n");
    QxSet* bad = load_objects_file("conf", "bad.C", nullptr);
    EXPECT_EQ(bad->member_count(), 0);
    QxSet_unref(bad);
    EXPECT_NE(log().find("Failed to load objects in bad.C:\n\"bad.C\", line 3: ERROR: Cannot use <db::nosuch>: Not in "
                         "Scope\n"),
              std::string::npos)
        << log();

    spit(conf("good.C"), kObjects);
    QxSet* good = load_objects_file("conf", "good.C", nullptr);
    EXPECT_EQ(qxset_sprint(nullptr, 0, good), std::string(kObjects));
    QxSet_unref(good);
}

TEST_F(ObjFile, WriteFileGoesToTmpAndReportsFailure) {
    QxSet* s = qxset_read_text("(userc :x (1))");
    QxSet_ref(s);
    EXPECT_EQ(qxobj_write_file(s, "userc.C", "conf", nullptr), 0);
    EXPECT_EQ(slurp(conf("userc.C.tmp")), "(userc\n\t:x (1)\n)\n");
    EXPECT_FALSE(fs::exists(conf("userc.C")));
    EXPECT_EQ(qxobj_write_file(s, "userc.C", "no/such/dir", nullptr), 1);
    EXPECT_NE(log().find("Failed to open '"), std::string::npos);
    EXPECT_EQ(qxobj_write_file(s, "../escape", "conf", nullptr), 1);
    QxSet_unref(s);
}

TEST_F(ObjFile, DatabasesMergedViewAndClassSlots) {
    spit(conf("objects.C"), kObjects);
    write_minimal_lib();
    // setup.C may name the objects database's objects.
    spit(lib("setup.C"), "(\n\t:actobj (actobj\n\t\t: (accept\n\t\t\t:on h2\n\t\t)\n\t)\n\t:props (setup-props)\n)\n");
    const int gen = objfile_generation();
    objfile_load_databases(nullptr);
    objfile_build_tables();
    EXPECT_EQ(objfile_generation(), (gen + 2) % 100);
    QxSet* objects = objfile_database(ObjfileDb::objects);
    ASSERT_NE(objects, nullptr);
    EXPECT_EQ(objfile_database(ObjfileDb::rules), objects);
    QxSet* netobj = objects->find_member(QxAtom("netobj"));
    EXPECT_EQ(objfile_current_database(), netobj);
    EXPECT_EQ(objfile_class_slot("netobj"), netobj);
    EXPECT_EQ(qxobj_db_class("netobj"), netobj);
    EXPECT_EQ(qxobj_db_setup(), objfile_database(ObjfileDb::setup));
    // The setup text's reference is the objects database's own set.
    QxSet* accept = objfile_class_slot("actobj")->member_at(0);
    EXPECT_EQ(accept->find_member(QxAtom("on")), netobj->member_at(1));
    // A class in both: the objects database's.
    EXPECT_EQ(objfile_class_slot("props"), objects->find_member(QxAtom("props")));
    EXPECT_EQ(objfile_class_slot("fields"), objfile_database(ObjfileDb::wellfleet)->find_member(QxAtom("fields")));
    // A class in none: an empty member of its home and of the merged set.
    QxSet* timeobj = objfile_class_slot("timeobj");
    ASSERT_NE(timeobj, nullptr);
    EXPECT_EQ(timeobj->member_count(), 0);
    EXPECT_EQ(objects->find_member(QxAtom("timeobj")), timeobj);
    EXPECT_EQ(objfile_database(ObjfileDb::merged)->find_member(QxAtom("timeobj")), timeobj);
    EXPECT_EQ(objfile_database(ObjfileDb::setup)->find_member(QxAtom("targobj")), objfile_class_slot("targobj"));
    EXPECT_EQ(objfile_class_slot("nosuch"), nullptr);

    objfile_free_databases();
    EXPECT_EQ(objfile_database(ObjfileDb::objects), nullptr);
    EXPECT_EQ(objfile_current_database(), nullptr);
    EXPECT_EQ(qxobj_db_class("netobj"), nullptr);
    EXPECT_EQ(objfile_netobj_props(0), -1);
}

TEST_F(ObjFile, RulesFileAndReloadServices) {
    spit(conf("objects.C"), kObjects);
    write_minimal_lib();
    spit(conf("rules.C"), "(rules\n\t:log-props (lp)\n)\n");
    EXPECT_EQ(objfile_reload("rules.C"), 0);
    EXPECT_NE(objfile_database(ObjfileDb::rules), objfile_database(ObjfileDb::objects));
    EXPECT_STREQ(objfile_class_slot("log-props")->name().text(), "lp");
    EXPECT_EQ(objfile_reload(nullptr), 0);
    EXPECT_EQ(objfile_netobj_props(1), 0);
    EXPECT_NE(objfile_database(ObjfileDb::objects)->find_member(QxAtom("SPIobj")), nullptr);
    EXPECT_EQ(objfile_class_slot("SPIobj"), objfile_database(ObjfileDb::objects)->find_member(QxAtom("SPIobj")));
    // The generation runs 0..99.
    for (int i = 0; i < 150; ++i) {
        objfile_netobj_props(0);
        EXPECT_LT(objfile_generation(), 100);
    }
}

TEST_F(ObjFile, SaveOrdersGroupsAndKeepsTheBackup) {
    spit(conf("objects.C"), kObjects);
    write_minimal_lib();
    static int key_updates_calls;
    key_updates_calls = 0;
    objfile_set_key_updates([](int save) {
        EXPECT_EQ(save, 0);
        ++key_updates_calls;
    });
    objfile_load_databases(nullptr);
    objfile_build_tables();
    // grp2 holds grp1, which was written inside it; move grp1 into the
    // class too, after grp2.
    QxSet* netobj = objfile_current_database();
    QxSet* grp2 = netobj->member_at(0);
    QxSet* grp1 = grp2->member_at(1);
    netobj->add_member(QxAtom::empty_atom(), grp1);
    ASSERT_EQ(objfile_save(nullptr), 0);
    EXPECT_EQ(key_updates_calls, 1);
    EXPECT_EQ(slurp(conf("objects.C.bak")), kObjects);
    EXPECT_FALSE(fs::exists(conf("objects.C.new")));
    const std::string saved = slurp(conf("objects.C"));
    // Hosts first, then grp1, then grp2 naming grp1; no marks written.
    EXPECT_EQ(saved,
              "(\n\t:netobj (netobj\n\t\t: (h2\n\t\t\t:type (host)\n\t\t)\n\t\t: (grp1\n\t\t\t:type (group)\n\t\t\t: "
              "(h1\n\t\t\t\t:type (host)\n\t\t\t)\n\t\t)\n\t\t: (grp2\n\t\t\t:type (group)\n\t\t\t: grp1\n\t\t)\n\t)\n"
              "\t:props (props\n\t\t:verbose (false)\n\t)\n\t:servgen ()\n\t:servobj ()\n\t:netobjadtr ()\n"
              "\t:servobjadtr ()\n\t:timeobj ()\n\t:servers ()\n\t:resourcesobj ()\n\t:SPIobj ()\n\t:log-props ()\n"
              "\t:netobjgraph ()\n)\n")
        << saved;
    // The database in memory is left as it was.
    EXPECT_EQ(netobj->member_at(0), grp2);
    EXPECT_EQ(grp1->find_member(QxAtom("_markedgroup")), nullptr);
    // Saving again replaces the backup with the previous save.
    ASSERT_EQ(objfile_save(nullptr), 0);
    EXPECT_EQ(slurp(conf("objects.C.bak")), saved);
}

TEST_F(ObjFile, SaveWithoutAnExistingFileAndOfTheRulesFile) {
    write_minimal_lib();
    spit(conf("rules.C"), "(rules\n\t:log-props (lp)\n)\n");
    objfile_load_databases("rules.C");
    objfile_build_tables();
    ASSERT_EQ(objfile_save(nullptr), 0);
    EXPECT_FALSE(fs::exists(conf("objects.C.bak")));
    QxSet* back = load_objects_file("conf", "objects.C", nullptr);
    EXPECT_NE(back->find_member(QxAtom("netobj")), nullptr);
    QxSet_unref(back);
    objfile_database(ObjfileDb::rules)->add_member(QxAtom("extra"), new QxSet(QxAtom("x")));
    ASSERT_EQ(objfile_save("rules.C"), 0);
    EXPECT_EQ(slurp(conf("rules.C.bak")), "(rules\n\t:log-props (lp)\n)\n");
    EXPECT_EQ(slurp(conf("rules.C")), "(rules\n\t:log-props (lp)\n\t:extra (x)\n)\n");
}

TEST_F(ObjFile, ADatabaseThatFailedToLoadIsNeverSavedOver) {
    const std::string damaged = std::string(kObjects).substr(0, 60);
    spit(conf("objects.C"), damaged);
    spit(conf("objects.C.bak"), "(previous)\n");
    write_minimal_lib();
    objfile_load_databases(nullptr);
    objfile_build_tables();
    EXPECT_NE(log().find("Failed to load objects in objects.C:"), std::string::npos);
    EXPECT_EQ(objfile_database(ObjfileDb::objects)->find_member(QxAtom("netobj"))->member_count(), 0);
    EXPECT_EQ(objfile_save(nullptr), -1);
    EXPECT_EQ(objfile_save(nullptr), -1);
    EXPECT_EQ(slurp(conf("objects.C")), damaged);
    EXPECT_EQ(slurp(conf("objects.C.bak")), "(previous)\n");
    EXPECT_NE(log().find("Not saving '" + conf("objects.C").string() + "'"), std::string::npos);
    // A rules file that failed is kept the same way.
    spit(conf("objects.C"), kObjects);
    spit(conf("rules.C"), "(rules :x");
    objfile_reload("rules.C");
    EXPECT_EQ(objfile_save("rules.C"), -1);
    EXPECT_EQ(slurp(conf("rules.C")), "(rules :x");
    EXPECT_EQ(objfile_save(nullptr), 0);
}

TEST_F(ObjFile, GroupMembershipLoopIsReportedAndTheFileKept) {
    spit(conf("objects.C"), kObjects);
    write_minimal_lib();
    objfile_load_databases(nullptr);
    objfile_build_tables();
    QxSet* netobj = objfile_current_database();
    QxSet* grp2 = netobj->member_at(0);
    QxSet* grp1 = grp2->member_at(1);
    netobj->add_member(QxAtom::empty_atom(), grp1);
    grp1->add_member(QxAtom::empty_atom(), grp2);  // each holds the other
    // The text cannot hold a set inside itself: the save fails whole.
    EXPECT_EQ(objfile_save(nullptr), -1);
    EXPECT_NE(log().find("membership loop !!!"), std::string::npos);
    EXPECT_EQ(slurp(conf("objects.C")), kObjects);
    EXPECT_FALSE(fs::exists(conf("objects.C.new")));
    EXPECT_EQ(grp1->find_member(QxAtom("_instack")), nullptr);
    EXPECT_EQ(grp2->find_member(QxAtom("_markedgroup")), nullptr);
    grp1->remove_member_at(2);
}

TEST_F(ObjFile, KilledSaveLeavesTheOldOrTheNewFile) {
    // Large enough that a save takes a while.
    std::string big = "(\n\t:netobj (netobj\n";
    for (int i = 0; i < 5000; ++i)
        big += "\t\t: (host" + std::to_string(i) + "\n\t\t\t:type (host)\n\t\t\t:ipaddr (10.0.0.1)\n\t\t)\n";
    big += "\t)\n)\n";
    spit(conf("objects.C"), big);
    write_minimal_lib();
    for (int round = 0; round < 6; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            objfile_load_databases(nullptr);
            objfile_build_tables();
            QxSet* props = objfile_class_slot("props");
            // Saving from now on.
            if (write(ready[1], "r", 1) != 1) _exit(2);
            for (int i = 0;; ++i) {
                props->set_member(QxAtom("round"), new QxSet(QxAtom(std::to_string(i).c_str())));
                objfile_save(nullptr);
            }
        }
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        close(ready[1]);
        usleep(static_cast<useconds_t>(1000 + round * 7000));
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
        const std::string now = slurp(conf("objects.C"));
        QxSet* s = qxset_read_text(now.c_str());
        ASSERT_NE(s, nullptr) << "round " << round << ": " << now.size() << " bytes";
        EXPECT_EQ(s->find_member(QxAtom("netobj"))->member_count(), 5000);
        QxSet_unref(s);
    }
}

}  // namespace

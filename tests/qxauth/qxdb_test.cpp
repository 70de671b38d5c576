#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxfile.h"
#include "lib/qxu/qxprint.h"
#include "platform/registry/registry.h"
#include "qxauth/qxadb.h"
#include "qxauth/qxdb.h"
#include "tests/qxauth/ndb_reader.h"
#include "tests/qxauth/userdb_fixture.h"

namespace {

std::vector<std::string> g_messages;
void collect(const char* message, void*) { g_messages.emplace_back(message); }

class QxdbTest : public UserDbTest {
protected:
    void SetUp() override {
        UserDbTest::SetUp();
        g_messages.clear();
        old_ = qx_set_error_printer({collect, nullptr});
    }
    void TearDown() override {
        qxdb_set_ldap_fetch(nullptr);
        qx_set_error_printer(old_);
        UserDbTest::TearDown();
    }
    static QxSet* user(const char* name, const char* method) {
        QxSet* u = qxset_new(name);
        qxobj_set_str(u, "type", "user");
        qxobj_set_str(u, "auth_method", method);
        return u;
    }
    qx_error_printer old_{};
};

TEST_F(QxdbTest, StoredSetsComeBackAsSets) {
    std::string n = dir_ + "/users";
    EXPECT_EQ(qxdb_exists(n.c_str()), 0);
    qxdb* db = qxdb_open(n.c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(qxdb_exists(n.c_str()), 1);
    QxSet* u = user("erin", "S/Key");
    EXPECT_EQ(qxdb_store(db, 'u', u), 1);
    QxSet* back = qxdb_fetch(db, 'u', "erin");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(qxobj_equal_text(u, back), 1);
    qxset_free(back);
    // The value on disk is the set's text form.
    auto values = ndbr::read_file(n + ".NDB0").values();
    EXPECT_EQ(values[std::make_pair(int('u'), std::string("erin"))], qxset_sprint(nullptr, 0, u));
    EXPECT_EQ(qxdb_fetch(db, 'g', "erin"), nullptr);
    EXPECT_EQ(qxdb_delete(db, 'u', "erin"), 1);
    EXPECT_EQ(qxdb_delete(db, 'u', "erin"), 0);
    EXPECT_EQ(qxdb_fetch(db, 'u', "erin"), nullptr);
    // A value that is no set's text gives none.
    ASSERT_EQ(ndb_store(db, 'u', "junk", 4, "(unclosed", 9), 1);
    EXPECT_EQ(qxdb_fetch(db, 'u', "junk"), nullptr);
    ASSERT_EQ(ndb_store(db, 'u', "nul", 3, "(a)\0(b)", 7), 1);
    EXPECT_EQ(qxdb_fetch(db, 'u', "nul"), nullptr);
    EXPECT_EQ(qxdb_store(db, 'u', nullptr), -1);
    EXPECT_EQ(g_messages.back(), "qxdb_store: sio_swritex() failed");
    qxset_free(u);
    qxdb_close(db);
}

TEST_F(QxdbTest, CopiesGoToTheTargetOrTheBackup) {
    std::string n = dir_ + "/users";
    qxdb* db = qxdb_open(n.c_str());
    ASSERT_NE(db, nullptr);
    QxSet* u = user("frank", "RADIUS");
    ASSERT_EQ(qxdb_store(db, 'u', u), 1);
    EXPECT_NE(qxdb_copy(db, (dir_ + "/copy").c_str()), 0);
    EXPECT_NE(qxdb_copy(db, nullptr), 0);
    EXPECT_EQ(qxdb_copy(db, "/nonexistent-dir/x"), -1);
    for (const std::string& p : {dir_ + "/copy.NDB0", n + ".NDBBKP"})
        EXPECT_EQ(ndbr::read_file(p).values().size(), 1u) << p;
    qxdb* copy = qxdb_open((dir_ + "/copy").c_str());
    ASSERT_NE(copy, nullptr);
    QxSet* back = qxdb_fetch(copy, 'u', "frank");
    EXPECT_EQ(qxobj_equal_text(u, back), 1);
    qxset_free(back);
    qxset_free(u);
    qxdb_close(copy);
    qxdb_close(db);
}

struct Answer {
    int calls = 0;
    std::string name;
    bool ends_loop = false;  // the answer comes from the loop, which it then ends
};

void on_answer(QxSet* obj, void* arg) {
    auto* a = static_cast<Answer*>(arg);
    ++a->calls;
    a->name = obj ? qxset_name(obj) : "(none)";
    qxset_free(obj);
    if (a->ends_loop) T_event_do_exit(nullptr);
}

std::vector<std::string> g_ldap_names;
int fake_ldap(const char* name, qxdb_fetch_cb cb, void* arg) {
    g_ldap_names.emplace_back(name);
    cb(qxset_new(("ldap-" + std::string(name)).c_str()), arg);
    return 1;
}

// Answers come from the loop, never from inside the call; a missing user
// goes to the directory unless its name is a pattern.
TEST_F(QxdbTest, AsynchronousFetchAnswersOnTheLoopOrFromTheDirectory) {
    std::string n = dir_ + "/users";
    qxdb* db = qxdb_open(n.c_str());
    ASSERT_NE(db, nullptr);
    QxSet* u = user("gina", "OS Password");
    ASSERT_EQ(qxdb_store(db, 'u', u), 1);
    qxset_free(u);
    struct Case {
        const char* key;
        bool directory;
        const char* answer;
        bool via_directory;
    };
    const Case cases[] = {
        {"gina", false, "gina", false},    {"nobody", false, "(none)", false}, {"gina", true, "gina", false},
        {"nobody", true, "ldap-nobody", true}, {"no*body", true, "(none)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        qxdb_set_ldap_fetch(c.directory ? fake_ldap : nullptr);
        g_ldap_names.clear();
        Answer a;
        a.ends_loop = !c.via_directory;
        ASSERT_EQ(qxdb_fetch_async(db, 'u', c.key, on_answer, &a), 0);
        if (!c.via_directory) {
            EXPECT_EQ(a.calls, 0);
            T_event_mainloop();
        }
        EXPECT_EQ(a.calls, 1);
        EXPECT_EQ(a.name, c.answer);
        EXPECT_EQ(g_ldap_names.size(), c.via_directory ? 1u : 0u);
    }
    qxdb_close(db);
}

TEST_F(QxdbTest, KeyRecordsLiveInTheUserDatabase) {
    EXPECT_EQ(qxa_db_handle(), nullptr);
    EXPECT_EQ(qxa_keyh_fetch("a1b2c3d4e5f6"), nullptr);
    ASSERT_EQ(qxa_db_init(0), 0);
    qxa_db_ctx* ctx = qxa_db_handle();
    ASSERT_NE(ctx, nullptr);
    std::string file = dir_ + "/database/qxauth.NDB0";
    ndbr::Image im = ndbr::read_file(file);
    ASSERT_EQ(im.error, "");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ctx->host), 6), im.ident);

    QxSet* rec = qxset_new("a1b2c3d4e5f6");
    QxSet* entry = qxset_new("");
    qxobj_set_str(entry, "type", "dhkey");
    qxobj_set_member(rec, nullptr, entry);
    EXPECT_EQ(qxa_keyh_update(rec), 0);
    QxSet* back = qxa_keyh_fetch("a1b2c3d4e5f6");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(qxobj_equal_text(rec, back), 1);
    qxset_free(back);
    auto values = ndbr::read_file(file).values();
    EXPECT_EQ(values.count(std::make_pair(kQxaKeyhType, std::string("a1b2c3d4e5f6"))), 1u);
    EXPECT_EQ(ndbr::read_file(file).updates, 1u);

    // Reopening keeps the records and the identifier.
    uint8_t host[6];
    std::memcpy(host, ctx->host, 6);
    ASSERT_EQ(qxa_db_init(0), 0);
    EXPECT_EQ(std::memcmp(qxa_db_handle()->host, host, 6), 0);
    EXPECT_EQ(qxa_keyh_delete(rec), 0);
    EXPECT_EQ(qxa_keyh_delete(rec), 1);
    EXPECT_EQ(qxa_keyh_fetch("a1b2c3d4e5f6"), nullptr);
    qxset_free(rec);

    // Each thread has its own context.
    bool other_open = true;
    std::thread([&] { other_open = qxa_db_handle() != nullptr; }).join();
    EXPECT_FALSE(other_open);
}

// Key records are kept parsed between fetches; whoever changes the file,
// and however a caller changes what it fetched, the next fetch reads what
// the file holds.
TEST_F(QxdbTest, KeptKeyRecordsFollowEveryChange) {
    ASSERT_EQ(qxa_db_init(0), 0);
    const char* name = "a1b2c3d4e5f6";
    auto record = [&](const char* value) {
        QxSet* rec = qxset_new(name);
        qxobj_set_str(rec, "v", value);
        return rec;
    };
    auto fetched = [&]() -> std::string {
        // The view in place and the caller's copy agree.
        const QxSet* view = qxa_keyh_view(name);
        const char* seen = view ? qxobj_get_str(view, "v") : "none";
        const std::string viewed = seen ? seen : "?";
        QxSet* back = qxa_keyh_fetch(name);
        if (!back) return viewed == "none" ? "none" : "view " + viewed;
        const char* v = qxobj_get_str(back, "v");
        std::string text = v ? v : "?";
        if (text != viewed) return "view " + viewed + ", copy " + text;
        // The caller's copy is its own to change.
        qxobj_set_str(back, "v", "scribbled");
        qxset_free(back);
        return text;
    };
    auto in_thread = [&](auto&& change) {
        std::thread([&] {
            ASSERT_EQ(qxa_db_init(0), 0);
            change();
            qxa_db_close();
        }).join();
    };
    // Another process: a handle of the same file outside the user database.
    auto raw_store = [&](const char* value) {
        qxdb* db = qxdb_open(qx_dir_file_path(kQxaDbDir, kQxaDbName));
        ASSERT_NE(db, nullptr);
        QxSet* rec = record(value);
        EXPECT_EQ(qxdb_store(db, kQxaKeyhType, rec), 1);
        qxset_free(rec);
        qxdb_close(db);
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        const char* expect;
    };
    const Step steps[] = {
        {"nothing stored yet", [] {}, "none"},
        {"stored here", [&] { QxSet* r = record("one"); EXPECT_EQ(qxa_keyh_update(r), 0); qxset_free(r); }, "one"},
        {"fetched again", [] {}, "one"},
        {"stored by another thread", [&] { in_thread([&] { QxSet* r = record("two"); EXPECT_EQ(qxa_keyh_update(r), 0); qxset_free(r); }); }, "two"},
        {"stored by another process", [&] { raw_store("three"); }, "three"},
        {"removed by another thread", [&] { in_thread([&] { QxSet* r = record(""); EXPECT_EQ(qxa_keyh_delete(r), 0); qxset_free(r); }); }, "none"},
        {"stored again by another process", [&] { raw_store("four"); }, "four"},
        {"removed here", [&] { QxSet* r = record(""); EXPECT_EQ(qxa_keyh_delete(r), 0); qxset_free(r); }, "none"},
        {"stored by another process after a reopen", [&] { ASSERT_EQ(qxa_db_init(0), 0); raw_store("five"); }, "five"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        EXPECT_EQ(fetched(), s.expect);
        EXPECT_EQ(fetched(), s.expect);
    }
}

TEST_F(QxdbTest, TheIdentifierCanBeSet) {
    std::string n = dir_ + "/users";
    qxdb* db = qxdb_open(n.c_str());
    ASSERT_NE(db, nullptr);
    const uint8_t id[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(qxdb_set_identifier(db, id), 0);
    EXPECT_EQ(std::memcmp(qxdb_identifier(db), id, 6), 0);
    qxdb_close(db);
    EXPECT_EQ(ndbr::read_file(n + ".NDB0").ident, std::string("\1\2\3\4\5\6", 6));
    db = qxdb_open(n.c_str());
    EXPECT_EQ(std::memcmp(qxdb_identifier(db), id, 6), 0);
    qxdb_close(db);
}

}  // namespace

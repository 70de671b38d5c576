#include "qxuserc/client/qxuserc_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxfile.h"
#include "lib/qxu/qxfname.h"
#include "lib/qxu/qxprint.h"
#include "qxuserc/client/qxuserc_db_internal.h"
#include "qxuserc/client/qxuserc_lock.h"
#include "qxuserc/client/qxuserc_scramble.h"

namespace {

constexpr int kLockWaitMs = 10000;
// userc.C.damaged, then userc.C.damaged.2 and on.
constexpr int kDamagedNames = 9;
constexpr const char* kSiteMembers[] = {"gws", "managers", "policy_servers"};

// Made and destroyed around open and close, at engine start and stop.
QxProcessLock g_lock({"qxuserc_db_createlock: Failed to create db lock %d",
                      "qxuserc_db_destroylock: d.b. lock not initialized.", "qxuserc_db_lock: d.b. lock not initialized.",
                      "qxuserc_db_lock: time out on lock", "qxuserc_db_unlock: d.b. lock not initialized.",
                      "qxuserc_db_unlock: d.b. unbalanced lock."});

// Guarded by the database lock.
struct Db {
    QxSet* root = nullptr;
    QxSet* gws = nullptr;
    QxSet* managers = nullptr;
    QxSet* policy_servers = nullptr;
    QxSet* options = nullptr;
    bool damaged = false;
};
Db g_db;
std::atomic<bool> g_open{false};

QxSet* ensure_member(QxSet* root, const char* name) {
    QxSet* member = root->find_member(QxAtom(name));
    if (!member) {
        member = qxset_new("");
        root->set_member(QxAtom(name), member);
    }
    return member;
}

void refresh_members() {
    g_db.gws = ensure_member(g_db.root, "gws");
    g_db.managers = ensure_member(g_db.root, "managers");
    g_db.policy_servers = ensure_member(g_db.root, "policy_servers");
    g_db.options = ensure_member(g_db.root, "options");
}

// What the file held: the set read, or an empty set (damaged) when the file
// is missing or does not read.
QxSet* load_file(const std::string& path, bool* damaged) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        if (errno != ENOENT) qx_error_log(0, -1, "qxuserc_db_open: cannot open %s", path.c_str());
        *damaged = true;
        return qxset_new("");
    }
    qxset_set_source(path.c_str());
    QxSet* set = qxset_read_file(f, nullptr);
    int kind = qxset_last_error();
    std::fclose(f);
    qxset_set_source(nullptr);
    if (kind != 0 || !set) {
        std::string report;
        if (const char* const* lines = qxset_messages())
            for (; *lines && report.size() < 4096; ++lines) report += *lines;
        if (kind != 0) qx_error_log(0, 0, "Failed to load objects in %s:\n%s", path.c_str(), report.c_str());
        if (set) qxset_free(set);
        *damaged = true;
        return qxset_new("");
    }
    return set;
}

int write_all(FILE* f, const QxSet* set) {
    if (qxset_fprint(f, set, nullptr) != 0) return -1;
    if (std::fflush(f) != 0) return -1;
    if (::fsync(fileno(f)) != 0) return -1;
    return 0;
}

// Keeps the file being replaced as "<path>.bak", always whole: a hard link
// made beside it and renamed over the old backup.
void keep_backup(const std::string& path) {
    std::string bak = path + ".bak";
    std::string fresh = bak + ".new";
    ::unlink(fresh.c_str());
    if (::link(path.c_str(), fresh.c_str()) != 0) {
        if (errno != ENOENT) qx_error_log(0, -1, "qxuserc_dbsave: cannot keep a backup of %s", path.c_str());
        return;
    }
    if (::rename(fresh.c_str(), bak.c_str()) != 0) {
        qx_error_log(0, -1, "qxuserc_dbsave: cannot keep a backup of %s", path.c_str());
        ::unlink(fresh.c_str());
    }
}

bool same_bytes(const std::string& a, const std::string& b) {
    FILE* fa = std::fopen(a.c_str(), "rb");
    FILE* fb = fa ? std::fopen(b.c_str(), "rb") : nullptr;
    bool same = fa && fb;
    while (same) {
        int ca = std::fgetc(fa), cb = std::fgetc(fb);
        if (ca != cb) same = false;
        if (ca == EOF) break;
    }
    if (fa) std::fclose(fa);
    if (fb) std::fclose(fb);
    return same;
}

// Keeps the damaged file under a name of its own before any save can
// replace it: the backup that a save keeps is the file it replaces, so after
// the user goes on the second save would leave the damaged original nowhere.
// A name already taken by other bytes (an earlier damage) is not reused.
void keep_damaged(const std::string& path) {
    if (::access(path.c_str(), F_OK) != 0) return;  // a missing file: nothing to keep
    std::string kept;
    for (int n = 1; n <= kDamagedNames && kept.empty(); ++n) {
        std::string name = path + ".damaged";
        if (n > 1) name.append(".").append(std::to_string(n));
        if (::access(name.c_str(), F_OK) != 0) {
            std::string fresh = name + ".new";
            if (qx_copy(path.c_str(), fresh.c_str(), 1) != 0 || ::rename(fresh.c_str(), name.c_str()) != 0) {
                ::unlink(fresh.c_str());
                break;
            }
            kept = name;
        } else if (same_bytes(path, name)) {
            kept = name;
        }
    }
    if (kept.empty())
        qx_error_log(0, -1, "qxuserc_db_open: could not keep a copy of the damaged %s", path.c_str());
    else
        qx_error_log(0, 0, "qxuserc_db_open: the damaged file is kept as %s", kept.c_str());
}

void sync_dir(const std::string& path) {
    std::string dir = qx_dirname(path);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

int qxuserc_db_lock_wait_ms() { return kLockWaitMs; }

int qxuserc_db_createlock() { return g_lock.create(kLockWaitMs); }
int qxuserc_db_destroylock() { return g_lock.destroy(); }
int qxuserc_db_lock() { return g_lock.lock(); }
int qxuserc_db_unlock() { return g_lock.unlock(); }

std::string qxuserc_db_path() {
    std::string path;
    qx_fcopen(&path, "userc", "C", "name", "database");
    return path;
}

int qxuserc_db_is_open() { return g_open.load() ? 1 : 0; }

int qxuserc_db_open() {
    if (qxuserc_db_createlock() != 0) return -1;
    QxusercDbLock lock;
    if (!lock.held()) return -1;
    if (g_open.load()) return 0;

    bool damaged = false;
    QxSet* root = load_file(qxuserc_db_path(), &damaged);
    if (qxobj_is_empty(root) || !root->find_member(QxAtom("gws"))) damaged = true;

    bool any_scrambled = false;
    for (const char* name : kSiteMembers) {
        QxSet* stored = root->find_member(QxAtom(name));
        // A plain member stays as read, so that the gateways one includes
        // remain the very records listed before it.
        if (!stored || !stored->find_member(QxAtom("cryptver"))) continue;
        int found = 0;
        QxSet* plain = decrypt_obj(stored, &found);
        if (!plain) {
            // What is on disk is all that is left of these sites: keep the
            // file from being overwritten until the user decides.
            qx_error_log(0, 0, "qxuserc_db_open: %s could not be unscrambled; userc.C is kept as it is", name);
            damaged = true;
            plain = qxset_new("");
        }
        if (found) any_scrambled = true;
        root->set_member(QxAtom(name), plain);
    }
    QxSet_ref(root);
    g_db.root = root;
    g_db.damaged = damaged;
    refresh_members();
    g_open.store(true);
    if (damaged) {
        qx_error_log(0, 0, "qxuserc_db_open: %s appears to be corrupt", qxuserc_db_path().c_str());
        keep_damaged(qxuserc_db_path());
    }

    bool encrypt_db = qxobj_get_bool(g_db.options, "encrypt_db");
    if (any_scrambled && !encrypt_db) {
        qxobj_set_str(g_db.options, "encrypt_db", "true");
        qxuserc_dbsave();
    } else if (!any_scrambled && encrypt_db) {
        qxuserc_dbsave();
    }
    return 0;
}

int qxuserc_db_close() {
    {
        QxusercDbLock lock;
        if (!lock.held()) return -1;
        if (g_db.root) QxSet_unref(g_db.root);
        g_db = Db();
        g_open.store(false);
    }
    qxuserc_db_destroylock();
    return 0;
}

int qxuserc_db_ensure_open() {
    if (g_open.load()) return 0;
    qxuserc_db_open();
    return g_open.load() ? 0 : -1;
}

int qxuserc_dbsave() {
    QxusercDbLock lock;
    if (!lock.held()) return -1;
    if (!g_open.load() || !g_db.root) return 1;
    if (g_db.damaged) return 1;

    g_db.root->set_name(QxAtom("database"));
    const QxSet* out = g_db.root;
    QxSet* copy = nullptr;
    if (qxobj_get_bool(g_db.options, "encrypt_db")) {
        copy = qxobj_copy_shallow(g_db.root);
        if (!copy) {
            qx_error_log(0, 0, "qxuserc_dbsave: Could not copy the database, not saved");
            return -1;
        }
        for (const char* name : kSiteMembers) {
            QxSet* stored = encrypt_obj(g_db.root->find_member(QxAtom(name)));
            if (!stored) {
                // Writing the file without this member would lose every
                // site in it at the next start.
                qx_error_log(0, 0, "qxuserc_dbsave: Could not scramble %s, userc.C not saved", name);
                qxset_free(copy);
                return -1;
            }
            copy->set_member(QxAtom(name), stored);
        }
        out = copy;
    }

    std::string path = qxuserc_db_path();
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    int rc = f ? write_all(f, out) : -1;
    if (f && std::fclose(f) != 0) rc = -1;
    if (copy) qxset_free(copy);
    if (rc != 0) {
        qx_error_log(0, -1, "qxuserc_dbsave: Failed to write to temp file");
        ::unlink(tmp.c_str());
        return -1;
    }
    keep_backup(path);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        qx_error_log(0, -1, "qxuserc_dbsave: Failed to complete save.");
        ::unlink(tmp.c_str());
        return -1;
    }
    sync_dir(path);
    if (qx_verbose) qx_debug_log(0, 0, "qxuserc_dbsave: %s saved", path.c_str());
    return 0;
}

int qxuserc_db_is_dirty() {
    QxusercDbLock lock;
    return lock.held() && g_db.damaged ? 1 : 0;
}

int qxuserc_db_flush() {
    {
        QxusercDbLock lock;
        if (!lock.held()) return -1;
        g_db.damaged = false;
    }
    return qxuserc_dbsave();
}

QxSet* qxuserc_db_get_gws() { return g_db.gws; }
QxSet* qxuserc_db_get_managers() { return g_db.managers; }
QxSet* qxuserc_db_get_policy_servers() { return g_db.policy_servers; }
QxSet* qxuserc_db_get_options() { return g_db.options; }

const char* qxuserc_db_option_text(const char* key) {
    return g_db.options ? qxobj_get_str(g_db.options, key) : "";
}

int qxuserc_db_put_option(const char* key, const char* value) {
    QxusercDbLock lock;
    if (!lock.held() || !g_db.options) return -1;
    if (value)
        qxobj_set_str(g_db.options, key, value);
    else
        while (g_db.options->remove_member(QxAtom(key)) == 0) {
        }
    // A save the damaged flag held back wrote nothing: the caller is told,
    // though the value stays in memory for the save after the user goes on.
    return qxuserc_dbsave() == 0 ? 0 : -1;
}

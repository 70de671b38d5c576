// The calling thread's objects databases, their merged view and class
// slots, and the save of a database file.
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxobj/qxobjload.h"
#include "lib/qxobj/qxobjpath.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxfile.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsym.h"

namespace {

enum class Home { setup, wellfleet, objects, rules };

struct ClassRow {
    const char* name;
    Home home;
};

constexpr ClassRow kClasses[] = {
    {"actobj", Home::setup},        {"trackobj", Home::setup},       {"qxobj", Home::setup},
    {"ifmenu", Home::setup},        {"iflogmenu", Home::setup},      {"targobj", Home::setup},
    {"fields", Home::wellfleet},    {"wprops", Home::wellfleet},     {"wactions", Home::wellfleet},
    {"wsetup", Home::wellfleet},    {"servgen", Home::objects},      {"netobj", Home::objects},
    {"servobj", Home::objects},     {"netobjadtr", Home::objects},   {"servobjadtr", Home::objects},
    {"timeobj", Home::objects},     {"servers", Home::objects},      {"resourcesobj", Home::objects},
    {"props", Home::objects},       {"SPIobj", Home::objects},       {"log-props", Home::rules},
    {"netobjgraph", Home::objects},
};
constexpr size_t kClassCount = sizeof kClasses / sizeof kClasses[0];

struct ThreadDatabases {
    QxSet* objects = nullptr;
    QxSet* setup = nullptr;
    QxSet* wellfleet = nullptr;
    QxSet* rules = nullptr;  // objects itself when no rules file was named
    QxSet* merged = nullptr;
    std::array<QxSet*, kClassCount> slots{};
    // Present but unreadable or bad: never saved over.
    bool objects_failed = false;
    bool rules_failed = false;

    ~ThreadDatabases() { free_all(); }
    void free_all() {
        QxSet_unref(merged);
        QxSet_unref(objects);
        QxSet_unref(setup);
        QxSet_unref(wellfleet);
        if (rules != objects) QxSet_unref(rules);
        objects = setup = wellfleet = rules = merged = nullptr;
        slots.fill(nullptr);
        objects_failed = rules_failed = false;
    }
};

ThreadDatabases& dbs() {
    thread_local ThreadDatabases state;
    return state;
}

std::atomic<int> g_generation{0};
std::mutex g_hooks_mutex;
ObjfileKeyUpdates g_key_updates = nullptr;        // guarded by g_hooks_mutex

void raise_generation() {
    int g = g_generation.load();
    while (!g_generation.compare_exchange_weak(g, g >= 99 ? 0 : g + 1)) {
    }
}

int refresh_symbols(QxSet* cls) { return sym_refresh_class(cls); }

QxSet* held(QxSet* set) {
    QxSet_ref(set);
    return set;
}

QxSet* new_empty() { return new (std::nothrow) QxSet(QxAtom::empty_atom()); }

QxSet* home_of(const ThreadDatabases& d, Home h) {
    switch (h) {
    case Home::setup:
        return d.setup;
    case Home::wellfleet:
        return d.wellfleet;
    case Home::objects:
        return d.objects;
    case Home::rules:
        return d.rules;
    }
    return nullptr;
}

QxSet* find_or_add_class(QxSet* db, const char* name) {
    const QxAtom atom(name);
    if (QxSet* c = db->find_member(atom)) return c;
    QxSet* c = new_empty();
    if (!c || db->set_member(atom, c) < 0) {
        QxSet_unref(c);
        return nullptr;
    }
    return c;
}

size_t slot_index(const char* name) {
    // Every trap asks for a class or two: the first letters rule out most
    // rows before a whole compare.
    for (size_t i = 0; i < kClassCount; ++i)
        if (kClasses[i].name[0] == name[0] && std::strcmp(kClasses[i].name, name) == 0) return i;
    return kClassCount;
}

// --- ordering groups so that each is written after the groups it holds ---

bool is_group(const QxSet* obj) {
    static const QxAtom type("type");
    const QxSet* t = obj->find_member(type);
    if (!t) return false;
    const char* v = t->name().text();
    return std::strcmp(v, "group") == 0 || std::strcmp(v, "usrgroup") == 0 || std::strcmp(v, "extusrgroup") == 0;
}

// Releases a set the save still owns.
struct SetUnref {
    void operator()(QxSet* s) const { QxSet_unref(s); }
};
using OwnedSet = std::unique_ptr<QxSet, SetUnref>;

// Places the groups of one class, each after the groups it holds. What is
// placed or being visited is kept here, never marked in the database: a save
// cut short (memory running out) leaves the database as it was. May throw
// std::bad_alloc.
class GroupOrder {
public:
    explicit GroupOrder(const QxSet* cls) {
        for (QxSetIter it(cls); QxSet* obj = it.next();) in_class_.insert(obj);
    }
    // Groups of other classes stay where they are: placing them here would
    // write them into this class too. Walked with a stack of our own: how
    // deep groups nest is the file's to choose.
    void visit(QxSet* group) {
        std::vector<Frame> stack;
        enter(group, stack);
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (const auto* n = f.next) {
                f.next = n->next.get();
                QxSet* member = n->item.value;
                if (member && in_class_.count(member) && is_group(member)) enter(member, stack);
                continue;
            }
            QxSet* done = f.group;
            stack.pop_back();
            in_stack_.erase(done);
            placed_set_.insert(done);
            placed_.push_back(done);
        }
    }
    const std::vector<QxSet*>& placed() const { return placed_; }

private:
    struct Frame {
        QxSet* group;
        const QxSetMembers::Node* next;  // the next member to look at
    };
    void enter(QxSet* group, std::vector<Frame>& stack) {
        if (placed_set_.count(group)) return;
        if (in_stack_.count(group)) {
            qx_error_log(0, 0, "group %s membership loop !!!", group->name().text());
            return;
        }
        in_stack_.insert(group);
        stack.push_back({group, group->members() ? group->members()->head() : nullptr});
    }

    std::unordered_set<const QxSet*> in_class_;
    std::unordered_set<const QxSet*> in_stack_;
    std::unordered_set<const QxSet*> placed_set_;
    std::vector<QxSet*> placed_;
};

// A new class set of the same name: the other objects in order, then the
// groups, each after the groups it holds. Null when memory runs out (or
// std::bad_alloc).
OwnedSet ordered_class(const QxSet* cls) {
    OwnedSet out(new QxSet(cls->name()));
    GroupOrder order(cls);
    if (const QxSetMembers* members = cls->members())
        for (auto* n = members->head(); n; n = n->next.get()) {
            if (!n->item.value) continue;
            if (is_group(n->item.value))
                order.visit(n->item.value);
            else if (out->add_member(n->item.name, n->item.value) != 0)
                return nullptr;
        }
    for (QxSet* g : order.placed())
        if (out->add_member(QxAtom::empty_atom(), g) != 0) return nullptr;
    return out;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Best effort, and never a failure: the file is in place already.
void sync_directory_of(const std::string& path) noexcept {
    char dir[4096] = ".";
    const size_t slash = path.rfind('/');
    if (slash == 0) {
        std::memcpy(dir, "/", 2);
    } else if (slash != std::string::npos && slash < sizeof dir) {
        std::memcpy(dir, path.data(), slash);
        dir[slash] = '\0';
    }
    const int fd = ::open(dir, O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Copies a file durably: to a temporary name, synced, then renamed.
bool copy_file(const std::string& from, const std::string& to) {
    FILE* in = std::fopen(from.c_str(), "rb");
    if (!in) return false;
    const std::string tmp = to + ".tmp";
    FILE* out = std::fopen(tmp.c_str(), "wb");
    bool ok = out != nullptr;
    char buf[65536];
    size_t n;
    while (ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0) ok = std::fwrite(buf, 1, n, out) == n;
    ok = ok && !std::ferror(in);
    if (out) {
        ok = std::fflush(out) == 0 && ::fsync(fileno(out)) == 0 && ok;
        ok = std::fclose(out) == 0 && ok;
    }
    std::fclose(in);
    if (ok) ok = std::rename(tmp.c_str(), to.c_str()) == 0;
    if (!ok) std::remove(tmp.c_str());
    return ok;
}

// Keeps the target's present contents as its ".bak" while the target stays
// in place: a second link where the file system allows it, else a copy.
bool keep_backup(const std::string& target, const std::string& bak) {
    if (::unlink(bak.c_str()) != 0 && errno != ENOENT) return false;
    if (::link(target.c_str(), bak.c_str()) == 0) return true;
    return copy_file(target, bak);
}

}  // namespace

int objfile_load_databases(const char* rules_file_name) {
    ThreadDatabases& d = dbs();
    // Loading again replaces what the thread held, merged view and class
    // slots included: they would point into the databases let go.
    d.free_all();
    raise_generation();
    bool failed = false;
    d.objects = held(objfile_load_checked("objects.C", "conf", nullptr, 1, &failed));
    d.objects_failed = failed;
    if (!d.objects) {
        qx_error_log(1, 0, "No objects file, Aborting.");
        std::exit(1);
    }
    d.setup = held(objfile_load_checked("setup.C", "lib", d.objects, 1, &failed));
    if (!d.setup) {
        qx_error_log(1, 0, "No setup file, Aborting.");
        std::exit(1);
    }
    d.wellfleet = held(objfile_load_checked("wellfleet.C", "lib", d.setup, 1, &failed));
    if (!d.wellfleet) d.wellfleet = held(new_empty());
    if (rules_file_name && *rules_file_name) {
        d.rules = held(objfile_load_checked(rules_file_name, "conf", nullptr, 1, &failed));
        if (!d.rules) d.rules = held(new_empty());
        d.rules_failed = failed;
    } else {
        d.rules = d.objects;
    }
    return 0;
}

void objfile_build_tables() {
    ThreadDatabases& d = dbs();
    raise_generation();
    if (!d.merged) d.merged = held(new_empty());
    if (!d.merged) return;
    for (QxSet* db : {d.setup, d.objects, d.rules != d.objects ? d.rules : nullptr, d.wellfleet}) {
        if (!db || !db->members()) continue;
        for (auto* n = db->members()->head(); n; n = n->next.get())
            if (n->item.value) d.merged->set_member(n->item.name, n->item.value);
    }
    for (size_t i = 0; i < kClassCount; ++i) {
        const QxAtom name(kClasses[i].name);
        QxSet* cls = d.merged->find_member(name);
        if (!cls) {
            cls = new_empty();
            if (!cls) continue;
            QxSet_ref(cls);
            if (QxSet* home = home_of(d, kClasses[i].home)) home->set_member(name, cls);
            d.merged->set_member(name, cls);
            QxSet_unref(cls);
        }
        d.slots[i] = cls;
    }
}

void objfile_free_databases() { dbs().free_all(); }

int objfile_reload(const char* rules_file_name) {
    objfile_free_databases();
    objfile_load_databases(rules_file_name);
    objfile_build_tables();
    return refresh_symbols(objfile_class_slot("netobj"));
}

int objfile_set_objects(QxSet* objects) {
    if (!objects) return -1;
    ThreadDatabases& d = dbs();
    QxSet_ref(objects);
    QxSet* previous = d.objects;
    if (d.rules == previous) d.rules = objects;
    d.objects = objects;
    // The merged view and the slots point into the databases: built anew.
    QxSet_unref(d.merged);
    d.merged = nullptr;
    d.slots.fill(nullptr);
    objfile_build_tables();
    refresh_symbols(objfile_class_slot("netobj"));
    QxSet_unref(previous);
    return 0;
}

int objfile_reload_objects(const char* file_name, const char* directory) {
    bool failed = false;
    // A missing file is no database to switch to either.
    const char* path = file_name ? qx_dir_file_path(directory, file_name) : nullptr;
    const bool missing = !path || ::access(path, F_OK) != 0;
    QxSet* loaded = missing ? nullptr : objfile_load_checked(file_name, directory, nullptr, 1, &failed);
    if (loaded && !failed) {
        QxSet_ref(loaded);
        objfile_set_objects(loaded);
        QxSet_unref(loaded);
        return 0;
    }
    QxSet_ref(loaded);
    QxSet_unref(loaded);
    // The thread keeps its database; its classes are taken again.
    ThreadDatabases& d = dbs();
    if (d.objects) {
        QxSet_ref(d.objects);
        QxSet* keep = d.objects;
        objfile_set_objects(keep);
        QxSet_unref(keep);
    }
    return -1;
}

int objfile_netobj_props(int refresh) {
    ThreadDatabases& d = dbs();
    if (!d.objects) return -1;
    raise_generation();
    for (const char* name : {"netobj", "servobj", "servers", "resourcesobj", "props", "SPIobj"})
        d.slots[slot_index(name)] = find_or_add_class(d.objects, name);
    if (refresh == 1) {
        refresh_symbols(objfile_class_slot("netobj"));
        refresh_symbols(objfile_class_slot("servobj"));
    }
    return 0;
}

namespace {

int save_database(const char* file_name) {
    {
        ObjfileKeyUpdates fn;
        {
            std::lock_guard<std::mutex> lock(g_hooks_mutex);
            fn = g_key_updates;
        }
        if (fn)
            fn(0);
        else if (qx_verbose)
            qx_debug_log(0, 0, "objfile_save: key updates not available");
    }
    ThreadDatabases& d = dbs();
    const bool rules = file_name && *file_name;
    const char* name = rules ? file_name : "objects.C";
    std::string target;
    if (!objfile_path("conf", name, target)) {
        qx_error_log(0, 0, "Failed to open '%s'", name);
        return -1;
    }
    QxSet* db = rules ? d.rules : d.objects;
    // Loaded as an empty set after a failure: writing it would destroy the
    // file, and the next save its backup too.
    if (!db || (rules ? d.rules_failed : d.objects_failed)) {
        qx_error_log(0, 0, "Not saving '%s': the database was not loaded from it", target.c_str());
        return -1;
    }
    // Always through ".new", so that a crash never leaves a partial target;
    // a save that fails on the way takes it away again.
    const std::string fresh = target + ".new";
    struct Partial {
        const std::string& path;
        bool keep = false;
        ~Partial() {
            if (!keep) std::remove(path.c_str());
        }
    } partial{fresh};
    bool ok;
    if (rules) {
        ok = objfile_write_path(fresh, db, nullptr);
    } else {
        OwnedSet copy(QxSet_copy(db, 0));
        if (!copy) return -1;
        QxSet_ref(copy.get());
        for (const char* cls_name : {"netobj", "netobjgraph", "servobj", "netobjadtr", "servobjadtr", "timeobj",
                                     "resourcesobj", "servers"}) {
            const QxAtom cls_atom(cls_name);
            const QxSet* cls = copy->find_member(cls_atom);
            if (!cls) continue;
            OwnedSet ordered = ordered_class(cls);
            if (!ordered || copy->set_member(cls_atom, ordered.get()) < 0) return -1;
            ordered.release();  // the copy holds it now
        }
        ok = objfile_write_path(fresh, copy.get(), nullptr);
    }
    if (!ok) return -1;
    // The old contents stay in ".bak"; the new file then replaces the
    // target in one step, so the target is never missing.
    const std::string bak = target + ".bak";
    if (exists(target) && !keep_backup(target, bak)) {
        qx_error_log(0, -1, "qx_rename : failed to move %s to %s", target.c_str(), bak.c_str());
        return -1;
    }
    if (std::rename(fresh.c_str(), target.c_str()) != 0) {
        qx_error_log(0, -1, "qx_rename : failed to move %s to %s", fresh.c_str(), target.c_str());
        return -1;
    }
    partial.keep = true;
    sync_directory_of(target);
    if (!rules) d.objects_failed = false;
    return 0;
}

}  // namespace

int objfile_save(const char* file_name) {
    try {
        return save_database(file_name);
    } catch (const std::bad_alloc&) {
        qx_error_log(0, 0, "Failed to save '%s': out of memory", file_name && *file_name ? file_name : "objects.C");
        return -1;
    }
}

int objfile_generation() { return g_generation.load(); }

void objfile_raise_generation() { raise_generation(); }

QxSet* objfile_database(ObjfileDb which) {
    const ThreadDatabases& d = dbs();
    switch (which) {
    case ObjfileDb::objects:
        return d.objects;
    case ObjfileDb::setup:
        return d.setup;
    case ObjfileDb::wellfleet:
        return d.wellfleet;
    case ObjfileDb::rules:
        return d.rules;
    case ObjfileDb::merged:
        return d.merged;
    }
    return nullptr;
}

QxSet* objfile_class_slot(const char* class_name) {
    const size_t i = class_name ? slot_index(class_name) : kClassCount;
    return i < kClassCount ? dbs().slots[i] : nullptr;
}

QxSet* objfile_current_database() { return objfile_class_slot("netobj"); }

QxSet* qxobj_db_class(const char* name) { return objfile_class_slot(name); }

QxSet* qxobj_db_setup() { return dbs().setup; }

void qxobj_db_set_class(const char* name, QxSet* cls) {
    const size_t i = name ? slot_index(name) : kClassCount;
    if (i < kClassCount) dbs().slots[i] = cls;
}

void qxobj_db_set_setup(QxSet* setup) {
    ThreadDatabases& d = dbs();
    QxSet_ref(setup);
    QxSet_unref(d.setup);
    d.setup = setup;
}

void objfile_set_key_updates(ObjfileKeyUpdates fn) {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    g_key_updates = fn;
}

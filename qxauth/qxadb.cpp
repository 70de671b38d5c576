#include "qxauth/qxadb.h"

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxfile.h"

namespace {

struct Closer {
    void operator()(qxa_db_ctx* ctx) const {
        qxdb_close(ctx->db);
        delete ctx;
    }
};

thread_local std::unique_ptr<qxa_db_ctx, Closer> t_ctx;

// The key records this thread has read, parsed, with the file's change
// counter they were read under: key records are fetched on every key
// exchange and change seldom. Absent records are kept too (null).
struct KeyhCache {
    bool valid = false;
    uint32_t count = 0;
    std::unordered_map<std::string, QxSet*> records;
    // The record of the last view that could not be kept (no mapping).
    QxSet* held = nullptr;
    // Moves whenever a record seen before may be gone.
    uint64_t generation = 1;

    void clear() {
        for (auto& [name, rec] : records) qxset_free(rec);
        records.clear();
        valid = false;
        hold(nullptr);
    }
    void hold(QxSet* rec) {
        if (rec) QxSet_ref(rec);
        QxSet_unref(held);
        held = rec;
        ++generation;
    }
    ~KeyhCache() { clear(); }
    // Whether the kept records still hold: the file unchanged since, by
    // this handle or any other.
    bool current(const qxdb* db) {
        uint32_t now = 0;
        if (ndb_change_count(db, &now) != 1) {
            clear();
            return false;
        }
        if (!valid || now != count) {
            clear();
            valid = true;
            count = now;
        }
        return true;
    }
};

thread_local KeyhCache t_keyh;

}  // namespace

int qxa_db_init(int) {
    t_keyh.clear();
    t_ctx.reset();
    const char* path = qx_dir_file_path(kQxaDbDir, kQxaDbName);
    if (!path) return -1;
    qxdb* db = qxdb_open(path);
    if (!db) return -1;
    std::unique_ptr<qxa_db_ctx, Closer> ctx(new qxa_db_ctx);
    ctx->db = db;
    std::memcpy(ctx->host, qxdb_identifier(db), sizeof ctx->host);
    t_ctx = std::move(ctx);
    return 0;
}

void qxa_db_close() {
    t_keyh.clear();
    t_ctx.reset();
}

qxa_db_ctx* qxa_db_handle() { return t_ctx.get(); }

const QxSet* qxa_keyh_view(const char* name) {
    if (!t_ctx || !name) return nullptr;
    // The counter is read before the record, so that a record kept is never
    // older than the counter it is kept under.
    if (!t_keyh.current(t_ctx->db)) {
        t_keyh.hold(qxdb_fetch(t_ctx->db, kQxaKeyhType, name));
        return t_keyh.held;
    }
    auto it = t_keyh.records.find(name);
    if (it == t_keyh.records.end()) {
        QxSet* rec = qxdb_fetch(t_ctx->db, kQxaKeyhType, name);
        // A read that failed is not an absent record: nothing is kept.
        if (!rec && ndb_fetch(t_ctx->db, kQxaKeyhType, name, std::strlen(name), nullptr, nullptr) != 0) return nullptr;
        if (rec) QxSet_ref(rec);
        it = t_keyh.records.emplace(name, rec).first;
    }
    return it->second;
}

uint64_t qxa_keyh_generation() { return t_keyh.generation; }

QxSet* qxa_keyh_fetch(const char* name) {
    // Callers change what they fetch: each gets a copy of its own.
    const QxSet* rec = qxa_keyh_view(name);
    return rec ? QxSet_copy(rec, -1) : nullptr;
}

int qxa_keyh_update(const QxSet* record) {
    if (!t_ctx || !record) return -1;
    t_keyh.clear();
    if (qxdb_store(t_ctx->db, kQxaKeyhType, record) != 1) return -1;
    return qxdb_count_update(t_ctx->db) == 0 ? 0 : -1;
}

int qxa_keyh_delete(const QxSet* record) {
    if (!t_ctx || !record) return -1;
    const char* name = qxset_name(record);
    if (!name) return -1;
    t_keyh.clear();
    if (qxdb_delete(t_ctx->db, kQxaKeyhType, name) != 1) {
        // Tell a record that was not there from one that could not be read.
        return ndb_fetch(t_ctx->db, kQxaKeyhType, name, std::strlen(name), nullptr, nullptr) == 0 ? 1 : -1;
    }
    return qxdb_count_update(t_ctx->db) == 0 ? 0 : -1;
}

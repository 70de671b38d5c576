#include "lib/qxsys/qxdownload.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>

#include "lib/qxobj/qxobj.h"
#include "lib/qxsys/qxiflist.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxdir.h"
#include "lib/qxu/qxfile.h"
#include "lib/qxu/qxprint.h"

namespace {

std::mutex g_mutex;
std::vector<uint32_t> g_work;  // the dump buffer, allocated on first use

// A target's interface part must fit a record and stay a plain name: it
// may end up in a file name.
bool safe_target(const std::string& name) {
    return !name.empty() && name != "." && name.size() < sizeof(QxFilterRecord::ifname) && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find("..") == std::string::npos;
}

bool list_names(const QxScopeList& list, const std::string& want, bool* named) {
    if (!list) return false;
    for (const QxScopeEntry& e : *list) {
        if (e.names.empty()) continue;
        *named = true;
        if (std::find(e.names.begin(), e.names.end(), want) != e.names.end()) return true;
    }
    return false;
}

// A list that names nothing accepts every value.
bool selects(const QxScopeList& list, const std::string& want) {
    bool named = false;
    return list_names(list, want, &named) || !named;
}

std::vector<size_t> select_scopes(const QxLoadRecord& rec, const std::string& ifname, uint32_t dir, const char* host) {
    std::vector<size_t> out;
    const std::string d = dir == 0 ? "in" : "out";
    for (size_t i = 0; i < rec.scopes.size(); ++i) {
        const QxPolicyScope& s = rec.scopes[i];
        if (s.in_function) continue;
        if (ifname != "all" && !selects(s.interfaces, ifname)) continue;
        if (!selects(s.directions, d)) continue;
        if (host && !selects(s.hosts, host)) continue;
        out.push_back(i);
    }
    return out;
}

bool work_buffer() {
    if (!g_work.empty() || g_work.capacity() >= QX_WORK_WORDS) return true;
    try {
        g_work.reserve(QX_WORK_WORDS);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

int make_record(std::vector<QxFilterBuild>* out, const QxLoadRecord& rec, const std::string& ifname, uint32_t dir,
                const char* host) {
    g_work.clear();
    int highest = 0;
    if (scope_dump(&highest, &g_work, QX_WORK_WORDS, rec.code, rec.scopes, select_scopes(rec, ifname, dir, host)) < 0)
        return -1;
    QxFilterBuild b;
    std::memcpy(b.rec.header, &rec.id, sizeof b.rec.header);
    std::memcpy(b.rec.ifname, ifname.data(), std::min(ifname.size(), sizeof b.rec.ifname - 1));
    b.rec.direction = dir;
    b.code = g_work;
    b.rec.ncode = static_cast<uint32_t>(b.code.size());
    b.rec.highest_scope = static_cast<uint32_t>(highest);
    out->push_back(std::move(b));
    return 0;
}

bool write_all(FILE* f, const void* p, size_t n) { return n == 0 || std::fwrite(p, 1, n, f) == n; }

template <class T>
bool write_word_list(FILE* f, const std::vector<T>& v) {
    uint32_t n = static_cast<uint32_t>(v.size());
    return write_all(f, &n, 4) && write_all(f, v.data(), v.size() * sizeof(T));
}

struct Freer {
    std::vector<std::unique_ptr<QxDrvToken>> tokens;
    uint32_t hold(void* p) {
        if (!p) return 0;
        tokens.push_back(std::make_unique<QxDrvToken>(p));
        return tokens.back()->id();
    }
};

void put(uint8_t* b, size_t off, uint32_t w) { std::memcpy(b + off, &w, 4); }

}  // namespace

int scope_dump(int* highest, std::vector<uint32_t>* work, size_t room, const std::vector<uint32_t>& code,
               const std::vector<QxPolicyScope>& scopes, const std::vector<size_t>& selected) {
    size_t start = work->size();
    for (size_t i : selected) {
        const QxPolicyScope& s = scopes[i];
        if (s.end < s.first || s.end > code.size()) return -1;
        size_t n = s.end - s.first;
        if (work->size() + n > room) {
            qx_error_log(0, 0, "scope_dump: buffer too small (%d)", static_cast<int>(room));
            errno = E2BIG;
            return -1;
        }
        work->insert(work->end(), code.begin() + s.first, code.begin() + s.end);
        if (highest) *highest = std::max(*highest, static_cast<int>(i));
    }
    return static_cast<int>(work->size() - start);
}

int qx_atomic_filter(std::vector<QxFilterBuild>* out, const char* const* targets, const QxLoadRecord& rec,
                     const char* host, int mode) {
    static const char* const kDefault[] = {"all", nullptr};
    if (!targets || !targets[0]) targets = kDefault;
    if (!work_buffer()) {
        qx_error_log(0, 0, "qx_atomic_download: failed to alloc %d bytes", static_cast<int>(QX_WORK_WORDS * 4));
        return -1;
    }
    if (mode == 1) {
        for (uint32_t dir : {0u, 1u})
            if (make_record(out, rec, "all", dir, host) < 0) return -1;
        return 0;
    }
    auto ifs = qx_getiflist();
    if (!ifs) return -1;
    if (std::all_of(ifs->begin(), ifs->end(), [](const std::string& n) { return n.rfind("lo", 0) == 0; })) {
        qx_error_log(0, 0, "Has only loopback (lo) interface, aborting...");
        return -1;
    }
    for (size_t t = 0; targets[t]; ++t) {
        std::string target = targets[t];
        std::vector<uint32_t> dirs = {0, 1};
        size_t dot = target.rfind('.');
        if (dot != std::string::npos && target.substr(dot + 1) == "in") dirs = {0}, target.resize(dot);
        else if (dot != std::string::npos && target.substr(dot + 1) == "out") dirs = {1}, target.resize(dot);
        if (!safe_target(target)) {
            qx_error_log(0, 0, "qx_atomic_filter: illegal target '%s'", targets[t]);
            return -1;
        }
        std::vector<std::string> names;
        if (target.rfind("all", 0) == 0) names = *ifs;
        else names = {target};
        for (const std::string& name : names)
            for (uint32_t dir : dirs)
                if (make_record(out, rec, name, dir, host) < 0) return -1;
    }
    return 0;
}

std::string qx_state_dir() {
    const char* env = std::getenv("NEWVER_QXDIR");
    if (env && *env) return std::string(env) + "/state";
    return qx_install_dir() + "/state";
}

int qx_default_bin_save(const std::vector<QxFilterBuild>& filters, const QxLoadRecord& rec,
                        const std::vector<uint32_t>& code) {
    const std::string dir = qx_state_dir();
    const std::string target = dir + "/default.bin", tmp = target + ".tmp", bak = target + ".bak";
    ::mkdir(dir.c_str(), 0755);
    FILE* f = std::fopen(tmp.c_str(), "wb");
    bool ok = f != nullptr;
    if (ok) {
        uint32_t n = static_cast<uint32_t>(filters.size());
        ok = write_all(f, &n, 4);
        for (const QxFilterBuild& b : filters) {
            QxFilterRecord r = b.rec;
            r.code_token = 0;
            ok = ok && write_all(f, &r, sizeof r) && write_all(f, b.code.data(), b.code.size() * 4);
        }
        n = static_cast<uint32_t>(rec.tables.size());
        ok = ok && write_all(f, &n, 4);
        for (const QxTable& t : rec.tables) {
            QxTableDef d = t.def;
            d.rows_token = 0;
            ok = ok && write_all(f, &d, sizeof d);
            if (d.nrows != 0) ok = ok && write_all(f, t.rows.data(), t.rows.size() * 4);
        }
        ok = ok && write_word_list(f, code) && write_word_list(f, rec.functions);
        ok = std::fflush(f) == 0 && ::fsync(fileno(f)) == 0 && ok;
        ok = std::fclose(f) == 0 && ok;
    }
    if (ok && ::access(target.c_str(), F_OK) == 0) {
        qx_error_log(0, 0, "Backing up default.bin as default.bin.bak");
        ok = qx_keep_backup(target.c_str(), bak.c_str()) == 0;
    }
    if (ok) ok = std::rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) {
        qx_error_log(0, -1, "Error writing to default.bin");
        std::remove(tmp.c_str());
        return -1;
    }
    return 0;
}

int qx_atomic_download(const QxLoadRecord& rec, const char* host, const char* const* targets, const QxSet* objects) {
    std::lock_guard lock(g_mutex);
    const int mode = static_cast<int>(rec.mode);
    uint8_t desc[124] = {};
    if (mode == 2) put(desc, 116, 2);
    put(desc, 100, htonl(0x7f000001));
    put(desc, 104, static_cast<uint32_t>(std::time(nullptr)));
    put(desc, 120, rec.checksum);

    std::vector<QxIfRecord> scopes = rec.ifrecs;
    std::vector<QxTable> tables = rec.tables;
    std::vector<uint32_t> extra = rec.functions;
    std::vector<uint32_t> code;
    if (!rec.code.empty()) {
        if (!work_buffer()) {
            qx_error_log(0, 0, "qx_atomic_download: failed to alloc %d bytes", static_cast<int>(QX_WORK_WORDS * 4));
            return -1;
        }
        std::vector<size_t> fns;
        for (size_t i = 0; i < rec.scopes.size(); ++i)
            if (rec.scopes[i].in_function) fns.push_back(i);
        g_work.clear();
        int highest = 0;
        if (scope_dump(&highest, &g_work, QX_WORK_WORDS, rec.code, rec.scopes, fns) < 0) return -1;
        code = g_work;
    }
    std::vector<QxFilterBuild> filters;
    if (qx_atomic_filter(&filters, targets, rec, host, mode) < 0) return -1;
    if (mode == 1) return qx_default_bin_save(filters, rec, code);

    // The strings: the log formats, then each domain line.
    std::vector<uint8_t> strings(rec.lg.begin(), rec.lg.end());
    size_t further = 0;
    for (const std::string& d : rec.domains) further += d.size() + 1;
    uint32_t further_len = further ? static_cast<uint32_t>((further + 7) & ~size_t{3}) : 0;
    for (const std::string& d : rec.domains) strings.insert(strings.end(), d.c_str(), d.c_str() + d.size() + 1);
    strings.resize(rec.lg.size() + further_len, 0);
    put(desc, 56, static_cast<uint32_t>(rec.lg.size()));
    put(desc, 60, further_len);
    std::memcpy(desc + 8, &rec.id, 48);

    struct Named {
        char name[32];
        char second[32];
        uint32_t kind;
    };
    static_assert(sizeof(Named) == 68);
    std::vector<Named> named;
    if (objects) {
        for (int i = 0; i < qxset_member_count(objects); ++i) {
            const QxSet* o = qxobj_member_at(objects, i);
            const char* type = qxobj_get_type(o);
            Named n{};
            if (type && std::strcmp(type, "host") == 0) n.kind = 0;
            else if (type && std::strcmp(type, "network") == 0) n.kind = 1;
            else {
                qx_error_log(0, 0, "qx_atomic_download: object %s of type %s", qxset_name(o) ? qxset_name(o) : "", type ? type : "none");
                return -1;
            }
            const char* nm = qxset_name(o);
            const char* ip = qxobj_get_str(o, "ipaddr");
            std::strncpy(n.name, nm ? nm : "", sizeof n.name - 1);
            std::strncpy(n.second, ip ? ip : "", sizeof n.second - 1);
            named.push_back(n);
        }
    }

    if (mode == 2) {
        uint32_t b[10] = {static_cast<uint32_t>(-2), 255};
        if (qx_kernel_ioctl(QX_IOCTL_FILTER_OFFSET, b) != 0) return -1;
        int32_t offset = static_cast<int32_t>(b[0]);
        if (qx_verbose) qx_debug_log(0, 0, "table offset: %d", offset);
        if (offset < 0 || offset > static_cast<int32_t>(QX_TABLE_OFFSET_MAX)) {
            qx_error_log(0, 0, "Table offset out of range (%d)", offset);
            return -1;
        }
        auto relocate = [offset](std::vector<uint32_t>& words) {
            for (uint32_t& w : words)
                if (w >= 0x50000000 && w <= 0x5fffffff) w += static_cast<uint32_t>(offset) * 256;
        };
        for (QxFilterBuild& f : filters) relocate(f.code);
        relocate(code);
        relocate(extra);
        for (QxTable& t : tables) t.def.id += static_cast<uint32_t>(offset);
    }

    Freer held;
    std::vector<QxFilterRecord> recs;
    for (QxFilterBuild& f : filters) {
        QxFilterRecord r = f.rec;
        r.code_token = held.hold(f.code.data());
        recs.push_back(r);
    }
    std::vector<QxTableDef> defs;
    for (QxTable& t : tables) {
        QxTableDef d = t.def;
        d.rows_token = held.hold(t.rows.data());
        defs.push_back(d);
    }
    put(desc, 0, held.hold(recs.data()));
    put(desc, 4, static_cast<uint32_t>(recs.size()));
    put(desc, 64, held.hold(strings.data()));
    put(desc, 68, static_cast<uint32_t>(code.size()));
    put(desc, 72, held.hold(code.data()));
    put(desc, 76, static_cast<uint32_t>(extra.size()));
    put(desc, 80, held.hold(extra.data()));
    put(desc, 84, held.hold(defs.data()));
    put(desc, 88, static_cast<uint32_t>(defs.size()));
    put(desc, 92, held.hold(scopes.data()));
    put(desc, 96, static_cast<uint32_t>(scopes.size()));
    put(desc, 108, held.hold(named.data()));
    put(desc, 112, static_cast<uint32_t>(named.size()));
    if (qx_kernel_ioctl(QX_IOCTL_DOWNLOAD, desc) != 0) {
        qx_error_log(0, -1, "qx_atomic_download: download failed");
        return -1;
    }
    // The last download is kept for the next start.
    qx_default_bin_save(filters, rec, code);
    return 0;
}

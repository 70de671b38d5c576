/*
 * Keeps saved copies of policy, database and control version files as "<target>.<suffix>" in the
 * state folder, and loads the copies of target "local" again. A save writes each file through a
 * temporary one and keeps the file it replaces as ".bak". Afterwards the caller either restores,
 * which moves the backups back, or commits, which deletes them. qx_load_operation finds these
 * steps by name in a constant table. The two local loaders rebuild a load record from the saved
 * files and pass it on to be installed or downloaded.
 */
#include "lib/qxsys/qxstate.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/qxobj/qxobjfile.h"
#include "lib/qxsys/qxdbload.h"
#include "lib/qxsys/qxdownload.h"
#include "lib/qxsys/qxgz.h"
#include "lib/qxsys/qxinstall.h"
#include "lib/qxsys/qxlocal.h"
#include "lib/qxu/qxfile.h"
#include "lib/qxu/qxfname.h"
#include "lib/qxu/qxprint.h"

namespace {

constexpr const char* kLocal = "local";
// Restore and commit go through this list, so it must name each suffix that filter_save writes;
// one left out would be neither put back nor cleaned up.
constexpr const char* kFilterSuffixes[] = {"ifs", "fc", "ft", "lg", "tab"};
constexpr const char* kDatabaseSuffixes[] = {"objects", "db"};
// One less than the 32 bytes of QxFilterId::name, which leaves room for its NUL.
constexpr size_t kPolicyNameMax = 31;

std::string state_path(const char* target, const char* suffix) {
    return qx_state_dir() + "/" + target + "." + suffix;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The target's present file kept as ".bak" (none when there is no file).
// A ".bak" left from an earlier save that was never committed holds the
// file from before that save: it is kept.
bool backup_before_replace(const std::string& path) {
    const std::string bak = path + ".bak";
    // After saves A, B and C without a commit, ".bak" still holds A, so a restore returns to the
    // last committed state and not to B.
    if (exists(bak) || !exists(path)) return true;
    if (qx_keep_backup(path.c_str(), bak.c_str()) != 0) {
        qx_error_log(0, -1, "cannot access %s", path.c_str());
        return false;
    }
    return true;
}

// Writes the data through "<path>.tmp", synced, then moved over the path.
bool write_replacing(const std::string& path, std::string_view data, bool backup = true) {
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) {
        qx_error_log(0, -1, "cannot open <%s>", tmp.c_str());
        return false;
    }
    bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // The calls stand left of "&& ok" so that they run even after a failed write; otherwise the
    // stream would stay open. Syncing before the rename keeps a crash from leaving the final name
    // on unwritten data.
    ok = std::fflush(f) == 0 && ::fsync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    // The order matters: the present file is touched only once the new one is complete, and is
    // replaced only after its backup succeeded.
    ok = ok && (!backup || backup_before_replace(path)) && std::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        qx_error_log(0, -1, "cannot write %s", path.c_str());
        std::remove(tmp.c_str());
    }
    return ok;
}

bool checked_target(const char* target) {
    if (qx_state_target_ok(target)) return true;
    qx_error_log(0, 0, "Illegal state target '%s'", target ? target : "");
    return false;
}

template <size_t N>
int restore_files(const char* target, const char* const (&suffixes)[N]) {
    if (!checked_target(target)) return -1;
    int rc = 0;
    for (const char* suffix : suffixes) {
        const std::string path = state_path(target, suffix), bak = path + ".bak";
        // Without a ".bak" the present file is taken as new from the save and deleted. Run this
        // only after an uncommitted save: a commit removes the backups, so a later restore would
        // delete the committed files. A failure does not stop the remaining suffixes.
        if (exists(bak)) {
            if (std::rename(bak.c_str(), path.c_str()) != 0) rc = -1;
        } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            rc = -1;
        }
    }
    return rc;
}

template <size_t N>
int commit_files(const char* target, const char* const (&suffixes)[N]) {
    if (!checked_target(target)) return -1;
    int rc = 0;
    // The new files are already in place, so only backups go. A first save leaves none, hence
    // ENOENT is no error.
    for (const char* suffix : suffixes)
        if (::unlink((state_path(target, suffix) + ".bak").c_str()) != 0 && errno != ENOENT) rc = -1;
    return rc;
}

int filter_save(const QxStateSave& s) {
    if (!checked_target(s.target) || !s.policy) return -1;
    // The first line is the policy's base name and each further line one target, the layout
    // qx_filter_load_local reads back. Policy "std" with eth0 gives "std" and "eth0".
    std::string ifs = qx_basename(s.policy) + "\n";
    for (size_t i = 0; s.targets && s.targets[i]; ++i) {
        if (qx_verbose) qx_debug_log(0, 0, "base target: %s", s.targets[i]);
        ifs += std::string(s.targets[i]) + "\n";
    }
    // A failure from here on leaves the earlier files replaced; their backups stay until a restore
    // or commit.
    if (qx_state_write(s.target, "ifs", ifs) != 0) return -1;
    for (const char* suffix : {"fc", "lg"})
        if (qx_state_copy(s.dir, s.policy, suffix, s.target, 0) != 0) return -1;
    // The companion text and the tables only when the policy has them.
    for (const char* suffix : {"ft", "tab"}) {
        std::string path;
        qx_fcopen(&path, s.policy, suffix, "name", s.dir);
        if (!path.empty() && ::access(path.c_str(), R_OK) == 0 && qx_state_copy(s.dir, s.policy, suffix, s.target, 0) != 0)
            return -1;
    }
    return 0;
}

int database_save(const QxStateSave& s) {
    if (!checked_target(s.target) || !s.rec) return -1;
    auto text = [](const std::vector<uint8_t>& v) { return std::string_view(reinterpret_cast<const char*>(v.data()), v.size()); };
    if (qx_state_write(s.target, "objects", text(s.rec->objects_image)) != 0) return -1;
    return qx_state_write(s.target, "db", text(s.rec->db_image));
}

int version_save(const QxStateSave& s) {
    if (!checked_target(s.target)) return -1;
    char text[16];
    std::snprintf(text, sizeof text, "%x", QX_SAVED_CONTROL_VERSION);
    // Nothing restores or commits a version: no backup is kept.
    ::mkdir(qx_state_dir().c_str(), 0755);
    return write_replacing(state_path(s.target, "ctlver"), text, false) ? 0 : -1;
}

int filter_restore(const char* target) { return restore_files(target, kFilterSuffixes); }
int filter_commit(const char* target) { return commit_files(target, kFilterSuffixes); }

// The downloaded objects database is moved into place only on commit.
int database_restore(const char* target) {
    int rc = restore_files(target, kDatabaseSuffixes);
    const std::string tmp = qx_database_tmp_path("objects.C");
    if (!tmp.empty() && ::unlink(tmp.c_str()) != 0 && errno != ENOENT) rc = -1;
    if (objfile_database(ObjfileDb::objects)) objfile_reload_objects("objects.C", "database");
    return rc;
}

int database_commit(const char* target) {
    int rc = commit_files(target, kDatabaseSuffixes);
    const std::string tmp = qx_database_tmp_path("objects.C");
    const char* to = qx_dir_file_path("database", "objects.C");
    // No temporary file is fine, since there may be nothing to move; one without a destination is
    // a failure.
    if (!tmp.empty() && exists(tmp) && (!to || qx_rename(tmp.c_str(), to, 1) != 0)) rc = -1;
    return rc;
}

// After the name come three compression calls, then save, load, restore and commit. Null marks a
// step the operation lacks, so test a pointer before calling it.
const QxLoadOperation kOperations[] = {
    {"minizip", gz_file_compress, gz_file_uncompress, gz_buf_uncompress, nullptr, nullptr, nullptr, nullptr},
    {"database_load", nullptr, nullptr, nullptr, database_save, qx_database_load_local, database_restore, database_commit},
    {"filter_load", nullptr, nullptr, nullptr, filter_save, qx_filter_load_local, filter_restore, filter_commit},
    {"version_load", nullptr, nullptr, nullptr, version_save, nullptr, nullptr, nullptr},
};

}  // namespace

// Refuses separators and ".." because state_path joins the name unchecked: "a.b" passes, "a..b"
// does not.
int qx_state_target_ok(const char* target) {
    if (!target || !*target) return 0;
    const std::string_view t(target);
    return t.find('/') == std::string_view::npos && t.find('\\') == std::string_view::npos &&
                   t.find("..") == std::string_view::npos
               ? 1
               : 0;
}

int qx_state_write(const char* target, const char* suffix, std::string_view data) {
    if (!qx_state_target_ok(target) || !qx_state_target_ok(suffix)) {
        qx_error_log(0, 0, "Illegal state target '%s'", target ? target : "");
        return -1;
    }
    ::mkdir(qx_state_dir().c_str(), 0755);
    return write_replacing(state_path(target, suffix), data) ? 0 : -1;
}

int qx_state_copy(const char* dir, const char* base, const char* suffix, const char* target, int remove_source) {
    if (!qx_state_target_ok(target)) {
        qx_error_log(0, 0, "Illegal state target '%s'", target ? target : "");
        return -1;
    }
    std::string from;
    qx_fcopen(&from, base, suffix, "name", dir);
    struct stat st;
    if (from.empty() || ::stat(from.c_str(), &st) != 0) {
        qx_error_log(0, -1, "Failed to get status on %s.%s", base ? qx_basename(base).c_str() : "", suffix);
        return -1;
    }
    auto bytes = qx_read_file(base, suffix, dir, 0);
    if (!bytes) {
        qx_error_log(0, -1, "cannot open <%s>", from.c_str());
        return -1;
    }
    const std::string to = state_path(target, suffix);
    ::mkdir(qx_state_dir().c_str(), 0755);
    if (!write_replacing(to, *bytes)) return -1;
    // The replaced file has fresh times, so the source's, taken before it was read, are put on
    // last.
    utimbuf times{st.st_atime, st.st_mtime};
    if (::utime(to.c_str(), &times) != 0) {
        qx_error_log(0, -1, "Failed to set utime on %s", to.c_str());
        return -1;
    }
    // When source and copy are the same path, deleting the source would delete the file just
    // written.
    if (remove_source && from != to) ::unlink(from.c_str());
    return 0;
}

const QxLoadOperation* qx_load_operation(const char* name) {
    if (!name) return nullptr;
    for (const QxLoadOperation& op : kOperations)
        if (std::strcmp(op.name, name) == 0) return &op;
    return nullptr;
}

int qx_filter_load_local() {
    FILE* f = std::fopen(state_path(kLocal, "ifs").c_str(), "r");
    if (!f) {
        qx_error_log(0, 0, "Cannot get Security Policy from local: No State Saved");
        return -1;
    }
    std::vector<std::string> lines;
    char buf[QX_IFS_LINE_MAX + 2];
    while (std::fgets(buf, sizeof buf, f)) {
        std::string line(buf);
        const bool whole = !line.empty() && line.back() == '\n';
        if (!whole && !std::feof(f)) {
            // Longer than a line may be: no name of an interface.
            int c;
            // Drops the rest of the long line, so the next fgets starts on a new line and not in
            // the middle of this one.
            while ((c = std::fgetc(f)) != EOF && c != '\n') {}
            continue;
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    std::fclose(f);
    if (lines.empty()) {
        qx_error_log(0, 0, "Cannot get Security Policy from local: No State Saved");
        return -1;
    }
    const std::string dir = qx_state_dir();
    std::unique_ptr<QxLoadRecord> rec = qx_policy_read(kLocal, dir.c_str());
    if (!rec) {
        qx_error_log(0, 0, "Cannot get Security Policy from local");
        return -1;
    }
    qx_error_log(0, 0, "local Security Policy read successfully");
    qx_error_log(0, 0, "Filter id is: %d", rec->id.id);
    // This is the time of the present read, not of the save, since qx_filter_id_new stamps the
    // current time.
    qx_error_log(0, 0, "Filter time is: %d", static_cast<int>(rec->id.time));
    rec->name = lines[0].substr(0, kPolicyNameMax);
    // The record was read under the name "local". Without the wipe, copying "std" over it would
    // leave "stdal".
    std::memset(rec->id.name, 0, sizeof rec->id.name);
    std::memcpy(rec->id.name, rec->name.data(), rec->name.size());
    std::vector<const char*> targets;
    for (size_t i = 1; i < lines.size(); ++i) targets.push_back(lines[i].c_str());
    targets.push_back(nullptr);
    // targets points into lines, which must live through this call. With only the null terminator
    // in it, null is passed instead of an empty list.
    if (qx_policy_install(rec.get(), qx_local_host_name(), targets.size() > 1 ? targets.data() : nullptr) != 0) {
        qx_error_log(0, 0, "Failed to Load Security Policy");
        return -1;
    }
    return 0;
}

int qx_database_load_local() {
    QxLoadRecord rec;
    const std::string dir = qx_state_dir();
    // A missing file is no error here: its image stays empty and the download still runs.
    if (auto objects = qx_read_file(kLocal, "objects", dir.c_str(), 0)) rec.objects_image.assign(objects->begin(), objects->end());
    if (auto db = qx_read_file(kLocal, "db", dir.c_str(), 0)) rec.db_image.assign(db->begin(), db->end());
    const int rc = qx_dbdownload(qx_local_host_name(), &rec);
    if (rc < 0) {
        qx_error_log(0, 0, "Failed to Load Database on Local Host");
        return -1;
    }
    return rc;
}

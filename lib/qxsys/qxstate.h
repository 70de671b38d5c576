// The state files a policy load leaves for a target, and the load
// operations that save, load, restore and commit them.
//
// A target's files are "<target>.<suffix>" in the state directory. The
// filter files: "ifs" (the policy's name on the first line, then one
// interface target a line; none for every interface), and the copies of
// the policy's "fc", "ft", "lg" and "tab"; the database files "objects" and
// "db"; the version file "ctlver". A save keeps each file it replaces as
// "<file>.bak" until the load is committed (the backups are dropped) or
// restored (they are put back, and files that had none removed).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/qxsys/qxpolicy.h"

// The control version a version save writes.
constexpr uint32_t QX_SAVED_CONTROL_VERSION = 0x41000000;
// Characters of one "ifs" line.
constexpr size_t QX_IFS_LINE_MAX = 512;

// 1 when the target may name state files: not empty, and no separator or
// ".." in it.
int qx_state_target_ok(const char* target);
// Writes "<target>.<suffix>" of the state directory: through a temporary
// file, the file before kept as its ".bak". 0 or -1 (logged).
int qx_state_write(const char* target, const char* suffix, std::string_view data);
// Copies "<base>.<suffix>" of dir to the target's file of that suffix with
// the source's modification time, removing the source when asked. 0 or -1.
int qx_state_copy(const char* dir, const char* base, const char* suffix, const char* target, int remove_source);

// What a save writes from.
struct QxStateSave {
    const char* target = nullptr;          // "local" for this host
    const char* policy = nullptr;          // the policy's name (its files)
    const char* dir = nullptr;             // the policy's folder, as qx_policy_read takes it
    const QxLoadRecord* rec = nullptr;     // the images of a database save
    const char* const* targets = nullptr;  // interface targets, null-terminated; null for all
};

struct QxLoadOperation {
    const char* name;
    // "minizip"
    int (*compress_file)(const char* path);
    int (*uncompress_file)(const char* path);
    std::optional<std::vector<uint8_t>> (*uncompress_buffer)(std::span<const uint8_t> bytes);
    // "database_load", "filter_load", "version_load"
    int (*save)(const QxStateSave& save);
    int (*load_local)();
    int (*restore)(const char* target);
    int (*commit)(const char* target);
};
// The operation record of that name, or null.
const QxLoadOperation* qx_load_operation(const char* name);

// Installs the filter saved for "local" on its interface targets: 0, or -1
// with "Failed to Load Security Policy" (or why nothing could be read).
int qx_filter_load_local();
// Makes the database saved for "local" the local databases: 0, 1 when it is
// empty, -1 ("Failed to Load Database on Local Host").
int qx_database_load_local();

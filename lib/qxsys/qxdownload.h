// The atomic filter download of a load record and its copy "default.bin".
//
// How this driver reads the download:
// - the 48-byte header is the policy's filter identity; the value at 120 is
//   its code checksum;
// - the code words are the function code (the scopes read inside
//   functions, in order), the extra words the function table;
// - the filter records carry the code of the other scopes: those whose
//   host, interface and direction lists name the record's (or name none);
// - the scope items are the policy's 20-byte interface records;
// - the first string is the log-format text, the further strings the
//   policy's domain lines;
// - a named object is a member of the rules' conf_params of type "host"
//   (kind 0) or "network" (kind 1), with its ipaddr as the second name.
// Without targets, the download goes to "all": every interface, both ways.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/qxsys/qxpolicy.h"

class QxSet;

constexpr size_t QX_WORK_WORDS = 65536;
constexpr uint32_t QX_TABLE_OFFSET_MAX = 7743;

struct QxFilterRecord {
    uint8_t header[48];
    char ifname[16];
    uint32_t zero;
    uint32_t direction;  // 0 in, 1 out
    uint32_t ncode;
    uint32_t code_token;
    uint32_t highest_scope;
};
static_assert(sizeof(QxFilterRecord) == 84);

struct QxFilterBuild {
    QxFilterRecord rec{};
    std::vector<uint32_t> code;
};

// Appends the code of the scopes to work (at most room words). The words
// added, or -1 ("scope_dump: buffer too small (%d)", errno E2BIG); the
// highest scope index met goes to *highest.
int scope_dump(int* highest, std::vector<uint32_t>* work, size_t room, const std::vector<uint32_t>& code,
               const std::vector<QxPolicyScope>& scopes, const std::vector<size_t>& selected);

// The filter records of the targets (null: the default "all"). Mode 1 makes
// the two records of "all"; otherwise the driver's interfaces are read. 0 or
// -1 (logged).
int qx_atomic_filter(std::vector<QxFilterBuild>* out, const char* const* targets, const QxLoadRecord& rec,
                     const char* host, int mode);

// Installs the record's policy in one download (mode 0 and 2), and keeps a
// copy in "default.bin" (written alone in mode 1). objects: the named-object
// set, or null. 0 or -1.
int qx_atomic_download(const QxLoadRecord& rec, const char* host, const char* const* targets, const QxSet* objects);

// The state directory: "state" of $NEWVER_QXDIR when set, else of the
// installation.
std::string qx_state_dir();
// Writes default.bin of the state directory from the filter records and the
// record, keeping the file before as default.bin.bak. The old file stays
// whole on any failure. 0 or -1.
int qx_default_bin_save(const std::vector<QxFilterBuild>& filters, const QxLoadRecord& rec,
                        const std::vector<uint32_t>& code);

// Compiled policy files and the load record they are read into.
//
// A policy's files share one base name in one folder: "<base>.lg" (log
// formats), "<base>.fc" (filter code), "<base>.ft" (companion text of the
// code checksum, optional), "<base>.tab" (table definitions), "<base>.set"
// (included rules, optional), "<base>.db" and "<base>.objects" (images,
// optional).
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/qxsys/qxtabdef.h"

constexpr uint32_t QX_CODE_MAX = 0x40000;      // opcodes of one policy
constexpr int QX_FUNCTIONS = 4095;             // function numbers 0..4094
constexpr uint32_t QX_FUNCTION_NONE = 0x10001;  // start of a function never begun
constexpr int QX_NAME_TABLE_MAX = 511;         // entries of each name table
constexpr int QX_EXPAND_WORDS = 1024;          // words of one expanded list
constexpr size_t QX_LG_MAX = 16324;            // log-format text refused from here
constexpr size_t QX_FC_LINE_MAX = 10240;
constexpr uint32_t QX_NO_NEWLINE_CHECKSUM = 0xdeadbee0;
// Entries of one scope list (the k of a host, interface or direction line).
constexpr uint32_t QX_SCOPE_ENTRIES = 1024;

// Entry k of a scope list: the names the option line gave, or the number k.
struct QxScopeEntry {
    std::vector<std::string> names;  // empty: the entry holds number
    uint32_t number = 0;
};
using QxScopeList = std::shared_ptr<std::vector<QxScopeEntry>>;

struct QxPolicyScope {
    uint32_t first = 0;  // first opcode
    uint32_t end = 0;    // one past the last
    QxScopeList hosts, interfaces, directions;
    int32_t maxdisp = -1;
    bool in_function = false;
};

// An interface the code names by index.
struct QxIfRecord {
    char name[16];
    uint32_t index;
};
static_assert(sizeof(QxIfRecord) == 20);

// The 48 bytes that identify a policy to the driver.
struct QxFilterId {
    char name[32];
    uint32_t time;
    uint8_t id;
    uint8_t zero1[3];
    uint32_t zero2;
    uint32_t lg_checksum;
};
static_assert(sizeof(QxFilterId) == 48);

struct QxLoadRecord {
    std::string name;                 // base name; empty for an uninstall
    std::vector<uint32_t> code;       // every opcode, as read
    std::vector<uint32_t> functions;  // start of each function among the in-function opcodes
    std::vector<QxPolicyScope> scopes;
    std::vector<QxTable> tables;
    std::vector<std::string> domains;
    std::vector<QxIfRecord> ifrecs;
    std::string lg;  // NUL-padded to a multiple of 4
    std::optional<std::string> set_text;
    std::vector<uint8_t> db_image, objects_image;
    QxFilterId id{};
    uint32_t mode = 0;  // 0 full install, 1 write default.bin only, 2 at a table offset
    uint32_t checksum = 0;
};

// Reads the policy name's files from dir (a folder of the installation;
// "" the name's own folder). A null name gives an empty record that
// installs as an uninstall. Null on any failure, which is logged.
std::unique_ptr<QxLoadRecord> qx_policy_read(const char* name, const char* dir);

// The whole file base.suffix of dir, or none; "qx_read_file: file %s read
// %d bytes" when verbose.
std::optional<std::string> qx_read_file(const char* base, const char* suffix, const char* dir, int report);
// The log-format text of the policy, NUL-padded to a multiple of 4 with at
// least one NUL; none when missing or 16324 characters or more.
std::optional<std::string> qx_read(const char* name, const char* dir);
// The code checksum over "<base>.fc" and "<base>.ft".
uint32_t qx_code_checksum(const char* dir, const char* base);
// The filter identity: seed -1 puts the log-format checksum at 44, seed 0
// the time.
QxFilterId qx_filter_id_new(const char* dir, const char* base, int seed);

// For tests and fuzzing: reads filter code text into rec (its code,
// functions, scopes, domains and interface records). The opcode count, or
// -1 with the failure logged under the name shown.
int qx_code_read_text(const std::string& text, const char* shown_name, QxLoadRecord* rec);

// Prints "Read tables '%s'" and how the read ended to the standard output
// while on (1). Returns the previous value.
int qx_policy_set_table_trace(int on);

// A set of download buffers: up to 100 pairs of malloc'd buffers.
constexpr int QX_LOADX_MAX = 100;
struct QxLoadxBuffers {
    int count = 0;
    std::array<std::pair<void*, void*>, QX_LOADX_MAX> pairs{};
};
// Frees the set's buffers (the first count pairs) and empties it.
void qxloadx_free(QxLoadxBuffers* set);

// Local log files ("qx.log", "qx.vlog", "qx.alog" in the log directory),
// each indexed by a pointer file (its name followed by "ptr") so that
// records can be read by number and the formats in force at any position
// are known; the track file "qx.logtrack"; the formats stored per file.
#pragma once

#include <cstdint>
#include <string>

#include "qxlog/qxlog_fmt.h"
#include "qxlog/qxlog_rec.h"

struct QxLvFile;

constexpr int QXLV_PTR_HEADER = 4096;
constexpr int QXLV_SPECIAL_SLOTS = 1020;
constexpr int QXLV_SPECIAL_MAX = 1019;
constexpr uint32_t QXLV_FREE_SLOT = 0xffffffffu;
constexpr int QXLV_MAX_RECORD = 32768;

// Mode bits of lvfile_open.
constexpr int QXLV_READONLY = 1;
constexpr int QXLV_REPAIR = 2;

// The log directory: the product's setting, else "log" in the installation.
std::string qxlog_dir();
// 1 when a name is one of the log directory's log files.
int qxlog_is_logdir_file(const char* name);

// Opens a log file by name (relative names lie in the log directory).
// status: -1 log file, -2 pointer file problem. Null on failure.
QxLvFile* lvfile_open(const char* name, std::string* full, int mode, int* status);
void lvfile_close(QxLvFile* f);
// The record at the current index; advances. The data length, -1 at the end
// or on a damaged record (the index still advances past it).
int lvfile_read(QxLvFile* f, QxLogHdr* hdr, void* data, int size, uint32_t* pos);
// whence: SEEK_SET, SEEK_CUR, SEEK_END. 0, or -2 for a number out of range.
int lvfile_seek(QxLvFile* f, long n, int whence);
// To the first record not before t. 0, or -1 when none is.
int lvfile_seek_time(QxLvFile* f, uint32_t t);
long lvfile_count(const QxLvFile* f);
// Bytes in the log file.
uint64_t lvfile_size(const QxLvFile* f);
long lvfile_index(const QxLvFile* f);
int lvfile_write(QxLvFile* f, const QxLogHdr& hdr, const void* data, int len);
int lvfile_writex(QxLvFile* f, const uint8_t hdr[QXLOG_HDR], const void* xdata, int len);
// Moves a writer's files to new_name (and new_name + "ptr") and closes it.
int lvfile_switchto(QxLvFile* f, const char* new_name);
// The formats in force for a record at pos (and the format number); null
// when the file holds no definition of its origin ("lvfile: format of %s not
// found").
const QxLogFormats* lvfile(QxLvFile* f, const QxLogHdr& hdr, uint32_t pos);
// The latest definition the file holds for an origin's fid, null when
// none (no message: the collector asks the origin for it).
const QxLogFormats* lvfile_formats_of(const QxLvFile* f, uint32_t origin, uint8_t fid);
// Whether the file holds an interface list of the origin.
bool lvfile_has_ifaces(const QxLvFile* f, uint32_t origin);
// The name of an interface of an origin, from the interface list the file
// holds for it: "daemon" for 63, "if%d" for one the list does not name.
std::string lvfile_ifname(const QxLvFile* f, uint32_t origin, int ifn);
// The pointer file agrees with the log file: 0; -2 another file id, -1
// damaged.
int lvfile_check(QxLvFile* f);
// Indexes up to limit records past the indexed part (0: all). 0 done, 1 more
// to do, -1 failure.
int lvfile_ptrs_update(QxLvFile* f, int limit);
// 1 while the background rebuild of a writer's pointers runs.
int lvfile_rebuilding(const QxLvFile* f);
// The file id: changes when the log file is replaced, stays across rename
// and reopen.
uint32_t lvfile_file_id(const char* path);

// The track file.
int lvtrack_add_id(int account, uint32_t id);
struct QxLvTrackLine {
    long account = -1;
    long normal = -1;
    std::string name;
};
int lvtrack_parse(std::vector<QxLvTrackLine>* lines);

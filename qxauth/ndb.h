// Hashed database file: records keyed by (key bytes, type byte) in one file
// of 24-bit big-endian fields.
//
//   0x0000  bucket table, 4096 entries of 3 bytes (first record block)
//   0x3000  256-byte blocks from 0; block 0 is the header:
//           0 free-list head, 3 next never-used block, 6 reuse counter,
//           9 block count, 12 update counter (0..4), 15 magic CD EF 12,
//           18 six-byte database identifier
//   record block: 0 first-block bit and link to the record's next block,
//           3 next record of the bucket, 6 key length, 9 value length,
//           12 type, 13.. the first 243 bytes of key then value;
//           continuation blocks carry 253 bytes at 3..255.
//
// Every change takes the file's lock (flock, exclusive) for its own length,
// so processes may share one file. A change also raises a counter in the
// header's unused bytes (24..27, native order) to an odd value while it runs
// and to the next even value after; a fetch reads the file through a shared
// mapping without the lock and keeps its answer only when the counter was
// even and unchanged around it, else it reads again under the shared lock.
// Other readers of the format ignore the counter. A store
// writes the new record into free blocks, links it in with one write and
// only then frees the old blocks; a process killed at any point leaves every
// record old or new. Walks are bounded by the blocks in use, so a damaged
// file fails an operation instead of hanging it.
//
// A handle is used by one thread at a time; handles of one file may live in
// several threads and processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr uint32_t kNdbMagic = 0xCDEF12;
inline constexpr long kNdbBlockArea = 0x3000;
inline constexpr int kNdbBlockSize = 256;
inline constexpr int kNdbFirstData = 243;
inline constexpr int kNdbMoreData = 253;
inline constexpr uint32_t kNdbNewBlocks = 32;
inline constexpr long kNdbNewFileSize = 20481;
inline constexpr long kNdbMinFileSize = 20480;
inline constexpr long kNdbProbeOffset = 0x30FC;
inline constexpr long kNdbChangeOffset = kNdbBlockArea + 24;

struct ndb_handle {
    uint32_t magic = kNdbMagic;
    std::string file;  // database name followed by ".NDB"
    std::string path;  // the file's current version on disk
    int fd = -1;
    long bucket_offset = 0;
    long block_offset = kNdbBlockArea;
    uint8_t ident[6] = {};
    // One cached page of the block area; -1 when empty.
    long page = -1;
    uint8_t page_data[kNdbBlockSize] = {};
    // Blocks in use when last seen; only ever grows in a sound file.
    uint32_t in_use = 1;
    bool io_error = false;
    // The file mapped for reading (null when it could not be), and whether
    // the walk under way reads it instead of the file.
    const uint8_t* map = nullptr;
    size_t map_size = 0;
    bool mapped_walk = false;
    // The change counter during an exclusive operation: 0 outside one, 1
    // before its first write, 2 once the odd count is written.
    int change_state = 0;
    uint32_t change_count = 0;
    // The latest fetched value, NUL-terminated, reused by the next fetch.
    std::string value;
};

// The bucket of a key.
uint32_t ndb_bucket(const void* key, size_t key_len);

// Opens or creates name + ".NDB" (its current version). Null on failure,
// with the reason logged. A file below 20480 bytes is moved aside to
// its path + ".corrupt" and a new one made in its place.
ndb_handle* ndb_open(const char* name);
void ndb_close(ndb_handle* h);

// 1 with the value (NUL-terminated, valid until the handle's next fetch) and
// its length, 0 when there is no such record, -1 on failure.
int ndb_fetch(ndb_handle* h, int type, const void* key, size_t key_len, const char** value, size_t* length);
// 1 stored, 0 failed (nothing changed).
int ndb_store(ndb_handle* h, int type, const void* key, size_t key_len, const void* value, size_t length);
// 1 removed, 0 when there was none or on failure.
int ndb_delete(ndb_handle* h, int type, const void* key, size_t key_len);
// Every fifth call writes the backup copy (the file name followed by
// "BKP"). 0, or -1 on failure.
int ndb_update_count(ndb_handle* h);
// Copies the whole file to path, replacing it only once the copy is whole.
// 1 on success, 0 on failure.
int ndb_copy_to(ndb_handle* h, const char* path);
// 0, or -1 on failure.
int ndb_set_identifier(ndb_handle* h, const uint8_t ident[6]);
// The file's change counter, read through the mapping, into *count: 1 when
// no change is under way, 0 when one is or the file is not mapped. Any
// change by any process moves it, so equal counters mean equal contents.
int ndb_change_count(const ndb_handle* h, uint32_t* count);

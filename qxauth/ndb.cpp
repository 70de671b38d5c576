#include "qxauth/ndb.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "lib/qxcrypto/prng/qxrand.h"
#include "lib/qxu/qxhash.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxswfile.h"

namespace {

constexpr uint32_t kTopBit = 0x800000;
constexpr uint32_t kLinkMask = 0x7FFFFF;
constexpr uint32_t kField = 0xFFFFFF;
constexpr size_t kCopyPiece = 16384;

uint32_t get24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
void put24(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}

long block_at(const ndb_handle* h, uint32_t b) { return h->block_offset + long(kNdbBlockSize) * long(b); }

void note_io_error(ndb_handle* h) {
    if (!h->io_error) std::fputs("io error in ndb\n", stderr);
    h->io_error = true;
}

bool raw_read(int fd, long off, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n) {
        ssize_t got = ::pread(fd, p, n, off);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        off += got;
        n -= size_t(got);
    }
    return true;
}

bool raw_write(int fd, long off, const void* buf, size_t n) {
    const auto* p = static_cast<const uint8_t*>(buf);
    while (n) {
        ssize_t put = ::pwrite(fd, p, n, off);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        off += put;
        n -= size_t(put);
    }
    return true;
}

bool lock(int fd, int how) {
    while (::flock(fd, how) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// The cached page of block b, loaded when another one is cached.
const uint8_t* load_block(ndb_handle* h, uint32_t b) {
    if (h->mapped_walk) {
        size_t at = size_t(block_at(h, b));
        return at + kNdbBlockSize <= h->map_size ? h->map + at : nullptr;
    }
    if (h->page != long(b)) {
        h->page = -1;
        if (!raw_read(h->fd, block_at(h, b), h->page_data, kNdbBlockSize)) {
            note_io_error(h);
            return nullptr;
        }
        h->page = long(b);
    }
    return h->page_data;
}

bool write_through(ndb_handle* h, long off, const void* buf, size_t n);

// Writes go through to the file at once, so that the order of a store's
// writes on disk is the order it makes them; the cached page follows. The
// first write of an exclusive operation makes the change counter odd.
bool write_at(ndb_handle* h, long off, const void* buf, size_t n) {
    if (h->change_state == 1) {
        if (!raw_read(h->fd, kNdbChangeOffset, &h->change_count, sizeof h->change_count)) {
            note_io_error(h);
            return false;
        }
        h->change_count |= 1;
        if (!write_through(h, kNdbChangeOffset, &h->change_count, sizeof h->change_count)) return false;
        h->change_state = 2;
    }
    return write_through(h, off, buf, n);
}

bool write_through(ndb_handle* h, long off, const void* buf, size_t n) {
    if (!raw_write(h->fd, off, buf, n)) {
        h->page = -1;
        note_io_error(h);
        return false;
    }
    if (h->page >= 0) {
        long start = block_at(h, uint32_t(h->page)), end = start + kNdbBlockSize;
        long from = std::max(off, start), to = std::min(off + long(n), end);
        if (from < to)
            std::memcpy(h->page_data + (from - start), static_cast<const uint8_t*>(buf) + (from - off),
                        size_t(to - from));
    }
    return true;
}

bool read_bucket(ndb_handle* h, uint32_t bucket, uint32_t* raw) {
    if (h->mapped_walk) {
        *raw = get24(h->map + h->bucket_offset + 3L * bucket);
        return true;
    }
    uint8_t b[3];
    if (!raw_read(h->fd, h->bucket_offset + 3L * bucket, b, 3)) {
        note_io_error(h);
        return false;
    }
    *raw = get24(b);
    return true;
}

void report_damage(const ndb_handle* h, const char* what) {
    qx_error_log(0, 0, "ndb: database '%s' corrupted(%s)", h->path.c_str(), what);
}

// Outcome of a walk over the file.
enum Walk { kWalkOk, kWalkDamaged, kWalkIo };

struct Header {
    uint32_t free_raw = 0, next_unused = 0, reuse = 0, count = 0, updates = 0;
};

// Reads and checks the header; the reason of a damaged one goes to *why.
Walk read_header(ndb_handle* h, Header* hd, const char** why) {
    const uint8_t* p = load_block(h, 0);
    if (!p) return kWalkIo;
    hd->free_raw = get24(p);
    hd->next_unused = get24(p + 3);
    hd->reuse = get24(p + 6);
    hd->count = get24(p + 9);
    hd->updates = get24(p + 12);
    if (get24(p + 15) != kNdbMagic) {
        *why = "magic number";
        return kWalkDamaged;
    }
    if (hd->count < kNdbNewBlocks || hd->count > kLinkMask || hd->next_unused < 1 || hd->next_unused > hd->count ||
        (hd->free_raw & kLinkMask) >= hd->next_unused || hd->updates > 4) {
        *why = "header";
        return kWalkDamaged;
    }
    h->in_use = hd->next_unused;
    return kWalkOk;
}

bool valid_block(const ndb_handle* h, uint32_t b) { return b >= 1 && b < h->in_use; }

// Hands bytes [skip, skip + len) of a record's stream to f piece by piece;
// f answers false to stop early (the walk then still counts as sound). With
// whole set the stream must end in the block that ends the record, as every
// store leaves it.
template <class F>
Walk visit_stream(ndb_handle* h, uint32_t first, size_t skip, size_t len, bool whole, F&& f, const char** why) {
    uint32_t b = first;
    size_t pos = 0, end = skip + len;
    for (uint32_t steps = 0;; ++steps) {
        if (!valid_block(h, b) || steps >= h->in_use) {
            *why = "block link";
            return kWalkDamaged;
        }
        const uint8_t* p = load_block(h, b);
        if (!p) return kWalkIo;
        bool is_first = (p[0] & 0x80) != 0;
        if (is_first != (steps == 0)) {
            *why = "block link";
            return kWalkDamaged;
        }
        size_t at = steps == 0 ? 13 : 3, room = steps == 0 ? kNdbFirstData : kNdbMoreData;
        size_t from = std::max(pos, skip), to = std::min(pos + room, end);
        if (from < to && !f(p + at + (from - pos), to - from)) return kWalkOk;
        pos += room;
        b = get24(p) & kLinkMask;
        if (pos >= end) {
            if (whole && b != 0) {
                *why = "block link";
                return kWalkDamaged;
            }
            return kWalkOk;
        }
        if (b == 0) {
            *why = "record length";
            return kWalkDamaged;
        }
    }
}

// A record's blocks: its last block and how many there are, checked against
// the lengths it records.
Walk walk_record(ndb_handle* h, uint32_t first, uint32_t* last, uint32_t* blocks, const char** why) {
    uint32_t b = first, n = 0;
    size_t room = 0, want = 0;
    for (;;) {
        if (!valid_block(h, b) || n >= h->in_use) {
            *why = "block link";
            return kWalkDamaged;
        }
        const uint8_t* p = load_block(h, b);
        if (!p) return kWalkIo;
        if (((p[0] & 0x80) != 0) != (n == 0)) {
            *why = "block link";
            return kWalkDamaged;
        }
        if (n == 0) want = size_t(get24(p + 6)) + get24(p + 9);
        room += n == 0 ? kNdbFirstData : kNdbMoreData;
        ++n;
        uint32_t next = get24(p) & kLinkMask;
        if (next == 0) break;
        b = next;
    }
    if (room < want) {
        *why = "record length";
        return kWalkDamaged;
    }
    *last = b;
    *blocks = n;
    return kWalkOk;
}

// Where a bucket's chain holds a record, or where it ends.
struct ChainPos {
    uint32_t record = 0;  // first block of the match, 0 when none
    uint32_t record_next = 0;
    long link = 0;        // the link that names the match, or the chain's closing link
    bool link_in_bucket = true;
    uint32_t value_length = 0;
};

Walk find_record(ndb_handle* h, int type, const uint8_t* key, size_t key_len, ChainPos* pos, const char** why) {
    uint32_t bucket = ndb_bucket(key, key_len), raw = 0;
    if (!read_bucket(h, bucket, &raw)) return kWalkIo;
    *pos = ChainPos{};
    pos->link = h->bucket_offset + 3L * bucket;
    uint32_t b = raw & kLinkMask;
    for (uint32_t steps = 0; b != 0; ++steps) {
        if (!valid_block(h, b) || steps >= h->in_use) {
            *why = "bucket chain";
            return kWalkDamaged;
        }
        const uint8_t* p = load_block(h, b);
        if (!p) return kWalkIo;
        if (!(p[0] & 0x80)) {
            *why = "bucket chain";
            return kWalkDamaged;
        }
        uint32_t next = get24(p + 3), klen = get24(p + 6), vlen = get24(p + 9);
        if (klen == key_len && p[12] == uint8_t(type)) {
            size_t at = 0;
            bool same = true;
            Walk w = visit_stream(
                h, b, 0, key_len, false,
                [&](const uint8_t* piece, size_t n) {
                    same = std::memcmp(piece, key + at, n) == 0;
                    at += n;
                    return same;
                },
                why);
            if (w != kWalkOk) return w;
            if (same) {
                pos->record = b;
                pos->record_next = next;
                pos->value_length = vlen;
                return kWalkOk;
            }
        }
        pos->link = block_at(h, b) + 3;
        pos->link_in_bucket = false;
        b = next;
    }
    return kWalkOk;
}

// Points the link found by find_record at block b with one write.
bool set_link(ndb_handle* h, const ChainPos& pos, uint32_t b) {
    uint8_t out[3];
    uint32_t keep = 0;
    if (pos.link_in_bucket) {
        uint8_t cur[3];
        if (!raw_read(h->fd, pos.link, cur, 3)) {
            note_io_error(h);
            return false;
        }
        keep = get24(cur) & kTopBit;
    }
    put24(out, keep | b);
    return write_at(h, pos.link, out, 3);
}

uint32_t blocks_for(size_t stream) {
    if (stream <= size_t(kNdbFirstData)) return 1;
    return uint32_t(1 + (stream - kNdbFirstData + kNdbMoreData - 1) / kNdbMoreData);
}

bool write_header_fields(ndb_handle* h, const Header& hd) {
    uint8_t b[12];
    put24(b, hd.free_raw);
    put24(b + 3, hd.next_unused);
    put24(b + 6, hd.reuse);
    put24(b + 9, hd.count);
    return write_at(h, h->block_offset, b, sizeof b);
}

// Takes n blocks, the free list's first, then never-used ones, growing the
// file by 32 blocks at a time. The header records the taking before any
// taken block is written, so a crash can only leave blocks unused.
Walk take_blocks(ndb_handle* h, Header* hd, uint32_t n, std::vector<uint32_t>* out, const char** why) {
    out->clear();
    Header nh = *hd;
    std::unordered_set<uint32_t> seen;
    uint32_t head = nh.free_raw & kLinkMask;
    while (out->size() < n && head != 0) {
        if (!valid_block(h, head) || !seen.insert(head).second) {
            *why = "free list";
            return kWalkDamaged;
        }
        const uint8_t* p = load_block(h, head);
        if (!p) return kWalkIo;
        out->push_back(head);
        nh.reuse = (nh.reuse - 1) & kField;
        head = get24(p) & kLinkMask;
    }
    nh.free_raw = (nh.free_raw & kTopBit) | head;
    bool grow = false;
    while (out->size() < n) {
        if (nh.next_unused == nh.count) {
            if (nh.count + kNdbNewBlocks > kLinkMask) {
                qx_error_log(0, 0, "ndb : cannot extend file");
                return kWalkIo;
            }
            nh.count += kNdbNewBlocks;
            grow = true;
        }
        out->push_back(nh.next_unused++);
    }
    if (grow) {
        uint8_t zero = 0;
        if (!raw_write(h->fd, block_at(h, nh.count), &zero, 1)) {
            qx_error_log(0, 0, "ndb : cannot extend file");
            return kWalkIo;
        }
    }
    if (!write_header_fields(h, nh)) return kWalkIo;
    *hd = nh;
    h->in_use = nh.next_unused;
    return kWalkOk;
}

// Writes a record's blocks, runs of consecutive blocks in one write each.
bool write_chain(ndb_handle* h, const std::vector<uint32_t>& blocks, int type, const uint8_t* key, size_t key_len,
                 const uint8_t* value, size_t length, uint32_t bucket_next) {
    std::vector<uint8_t> run;
    size_t pos = 0, total = key_len + length;
    auto stream_byte = [&](size_t i) { return i < key_len ? key[i] : value[i - key_len]; };
    for (size_t i = 0; i < blocks.size(); ++i) {
        uint8_t b[kNdbBlockSize] = {};
        uint32_t link = i + 1 < blocks.size() ? blocks[i + 1] : 0;
        put24(b, (i == 0 ? kTopBit : 0) | link);
        size_t at = 3, room = kNdbMoreData;
        if (i == 0) {
            put24(b + 3, bucket_next);
            put24(b + 6, uint32_t(key_len));
            put24(b + 9, uint32_t(length));
            b[12] = uint8_t(type);
            at = 13;
            room = kNdbFirstData;
        }
        for (size_t k = 0; k < room && pos < total; ++k) b[at + k] = stream_byte(pos++);
        run.insert(run.end(), b, b + kNdbBlockSize);
        bool run_ends = i + 1 == blocks.size() || blocks[i + 1] != blocks[i] + 1;
        if (run_ends) {
            uint32_t start = blocks[i + 1 - run.size() / kNdbBlockSize];
            if (!write_at(h, block_at(h, start), run.data(), run.size())) return false;
            run.clear();
        }
    }
    return true;
}

// Puts a record's blocks in front of the free list: the last block's link
// first, then the head, so a crash between leaves them merely unused.
bool free_chain(ndb_handle* h, Header* hd, uint32_t first, uint32_t last) {
    const uint8_t* p = load_block(h, last);
    if (!p) return false;
    uint8_t link[3];
    put24(link, (get24(p) & kTopBit) | (hd->free_raw & kLinkMask));
    if (!write_at(h, block_at(h, last), link, 3)) return false;
    hd->free_raw = (hd->free_raw & kTopBit) | first;
    uint8_t head[3];
    put24(head, hd->free_raw);
    return write_at(h, h->block_offset, head, 3);
}

// Maps the whole file for reading; the old mapping goes.
void map_file(ndb_handle* h) {
    struct stat st {};
    if (::fstat(h->fd, &st) != 0 || size_t(st.st_size) == h->map_size) return;
    if (h->map) ::munmap(const_cast<uint8_t*>(h->map), h->map_size);
    h->map = nullptr;
    h->map_size = 0;
    void* m = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, h->fd, 0);
    if (m == MAP_FAILED) return;
    h->map = static_cast<const uint8_t*>(m);
    h->map_size = size_t(st.st_size);
}

uint32_t mapped_change_count(const ndb_handle* h) {
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(h->map + kNdbChangeOffset), __ATOMIC_ACQUIRE);
}

// Ends a change: the counter's next even value, when the change wrote.
void end_change(ndb_handle* h) {
    if (h->change_state == 2) {
        uint32_t even = h->change_count + 1;
        write_through(h, kNdbChangeOffset, &even, sizeof even);
    }
    h->change_state = 0;
}

// The frame of every operation: checks the handle and holds the file's
// lock; the page cache starts and ends empty, since another process may
// change the file between operations.
class Op {
public:
    Op(ndb_handle* h, int how) : h_(h) {
        if (!h) {
            qx_error_log(0, 0, "ndb: database not opened");
            return;
        }
        if (h->magic != kNdbMagic) {
            qx_error_log(0, 0, "ndb : bad magic number");
            return;
        }
        h->page = -1;
        h->io_error = false;
        if (!lock(h->fd, how)) {
            note_io_error(h);
            return;
        }
        locked_ = true;
    }
    ~Op() {
        if (!locked_) return;
        end_change(h_);
        h_->page = -1;
        lock(h_->fd, LOCK_UN);
    }
    // Lets the operation change the file: mapped readers that meet the odd
    // counter its first write makes read again under the lock.
    bool change() {
        h_->change_state = 1;
        return true;
    }
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    bool ok() const { return locked_; }

private:
    ndb_handle* h_;
    bool locked_ = false;
};

// The header, reported when damaged.
bool header_of(ndb_handle* h, Header* hd) {
    const char* why = "";
    Walk w = read_header(h, hd, &why);
    if (w == kWalkDamaged) report_damage(h, why);
    return w == kWalkOk;
}

bool copy_file(ndb_handle* h, const Header& hd, const std::string& target) {
    static std::atomic<unsigned> serial{0};
    std::string tmp = target + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(serial++);
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (out < 0) {
        qx_error_log(0, 0, "ndb: database backup open failed for %s", target.c_str());
        return false;
    }
    std::vector<uint8_t> buf(kCopyPiece);
    long total = block_at(h, hd.count), off = 0;
    bool ok = true;
    while (ok && off < total) {
        size_t n = size_t(std::min<long>(long(kCopyPiece), total - off));
        if (!raw_read(h->fd, off, buf.data(), n)) {
            note_io_error(h);
            ok = false;
        } else if (!raw_write(out, off, buf.data(), n)) {
            qx_error_log(0, 0, "ndb: database backup write failed for %s", target.c_str());
            ok = false;
        }
        off += long(n);
    }
    ok = ::close(out) == 0 && ok;
    if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
        qx_error_log(0, 0, "ndb: database backup write failed for %s", target.c_str());
        ok = false;
    }
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

// Makes a new file beside the path and links it in whole, so that no
// process ever sees a new file shorter than its header promises. 1 made,
// 0 when another process made it first, -1 on failure.
int create_file(ndb_handle* h) {
    static std::atomic<unsigned> serial{0};
    std::string tmp = h->path + ".new" + std::to_string(::getpid()) + "_" + std::to_string(serial++);
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd < 0) {
        qx_error_log(0, 0, "ndb_open : failed for %s", h->path.c_str());
        return -1;
    }
    auto fail = [&](int result) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return result;
    };
    uint8_t zero = 0;
    if (!raw_write(fd, kNdbMinFileSize, &zero, 1)) {
        qx_error_log(0, 0, "ndb_open: seek failed for '%s'", h->path.c_str());
        return fail(-1);
    }
    uint8_t hdr[24] = {};
    put24(hdr + 3, 1);
    put24(hdr + 9, kNdbNewBlocks);
    put24(hdr + 15, kNdbMagic);
    if (qxrand_bytes(hdr + 18, 6) != 0 || !raw_write(fd, kNdbBlockArea, hdr, sizeof hdr)) {
        qx_error_log(0, 0, "ndb_open : failed for %s", h->path.c_str());
        return fail(-1);
    }
    if (::link(tmp.c_str(), h->path.c_str()) != 0) {
        if (errno == EEXIST) return fail(0);
        qx_error_log(0, 0, "ndb_open : failed for %s", h->path.c_str());
        return fail(-1);
    }
    ::unlink(tmp.c_str());
    h->fd = fd;
    std::memcpy(h->ident, hdr + 18, 6);
    h->in_use = 1;
    return 1;
}

// Keeps a damaged file under path + ".corrupt" (a number added when that
// name is taken) and takes it away from path.
bool move_aside(const std::string& path) {
    for (int n = 0; n < 1000; ++n) {
        std::string aside = path + ".corrupt" + (n ? std::to_string(n) : "");
        if (::link(path.c_str(), aside.c_str()) == 0) return ::unlink(path.c_str()) == 0;
        if (errno != EEXIST) return false;
    }
    return false;
}

enum class Opened { kOk, kRetry, kShort, kFail };

// Checks an existing file under its lock and proves it writable.
Opened open_existing(ndb_handle* h, int fd) {
    struct stat st {}, now {};
    if (::fstat(fd, &st) != 0) {
        qx_error_log(0, 0, "ndb_open : failed for %s", h->path.c_str());
        return Opened::kFail;
    }
    // Another process may have replaced the file before the lock was ours.
    if (::stat(h->path.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev)
        return Opened::kRetry;
    if (st.st_size < kNdbMinFileSize) return Opened::kShort;
    uint8_t hdr[24];
    if (!raw_read(fd, kNdbBlockArea, hdr, sizeof hdr)) {
        qx_error_log(0, 0, "ndb_open : failed for %s", h->path.c_str());
        return Opened::kFail;
    }
    // Checked before anything is written, so a foreign file stays as it was.
    const char* why = nullptr;
    uint32_t next = get24(hdr + 3), count = get24(hdr + 9);
    if (get24(hdr + 15) != kNdbMagic)
        why = "magic number";
    else if (count < kNdbNewBlocks || count > kLinkMask || next < 1 || next > count ||
             (get24(hdr) & kLinkMask) >= next || get24(hdr + 12) > 4 || st.st_size < block_at(h, count))
        why = "header";
    if (why) {
        qx_error_log(0, 0, "ndb_open: database '%s' corrupted(%s)", h->path.c_str(), why);
        return Opened::kFail;
    }
    uint8_t zero = 0;
    if (!raw_write(fd, kNdbProbeOffset, &zero, 1)) {
        qx_error_log(0, 0, "ndb_open : failed for %s", h->path.c_str());
        return Opened::kFail;
    }
    std::memcpy(h->ident, hdr + 18, 6);
    h->in_use = next;
    return Opened::kOk;
}

}  // namespace

uint32_t ndb_bucket(const void* key, size_t key_len) {
    return hash_bytes_fn(key, reinterpret_cast<void*>(uintptr_t(key_len))) & 0xFFF;
}

ndb_handle* ndb_open(const char* name) {
    if (!name || !*name) return nullptr;
    auto h = std::make_unique<ndb_handle>();
    h->file = std::string(name) + ".NDB";
    if (SwVersionPath(h->file.c_str(), &h->path, 1) != 0) {
        qx_error_log(0, 0, "ndb_open : failed for %s", h->file.c_str());
        return nullptr;
    }
    bool moved = false;
    for (int tries = 0; tries < 100; ++tries) {
        int fd = ::open(h->path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT) {
                qx_error_log(0, 0, "ndb_open : failed for %s", h->path.c_str());
                return nullptr;
            }
            int made = create_file(h.get());
            if (made < 0) return nullptr;
            if (made > 0) {
                map_file(h.get());
                return h.release();
            }
            continue;
        }
        if (!lock(fd, LOCK_EX)) {
            ::close(fd);
            qx_error_log(0, 0, "ndb_open : failed for %s", h->path.c_str());
            return nullptr;
        }
        Opened r = open_existing(h.get(), fd);
        if (r == Opened::kShort) {
            if (moved) {
                qx_error_log(0, 0, "ndb_open: database remove failed !");
                r = Opened::kFail;
            } else {
                qx_error_log(0, 0, "ndb_open: removing corrupted database");
                moved = true;
                r = move_aside(h->path) ? Opened::kRetry : Opened::kFail;
                if (r == Opened::kFail) qx_error_log(0, 0, "ndb_open: database remove failed !");
            }
        }
        lock(fd, LOCK_UN);
        if (r == Opened::kOk) {
            h->fd = fd;
            map_file(h.get());
            return h.release();
        }
        ::close(fd);
        if (r == Opened::kFail) return nullptr;
    }
    qx_error_log(0, 0, "ndb_open : failed for %s", h->path.c_str());
    return nullptr;
}

void ndb_close(ndb_handle* h) {
    if (!h) return;
    if (h->magic != kNdbMagic) {
        qx_error_log(0, 0, "ndb_close : bad magic number");
        return;
    }
    if (h->map) ::munmap(const_cast<uint8_t*>(h->map), h->map_size);
    ::close(h->fd);
    h->magic = 0;
    delete h;
}

namespace {

// Finds the record and copies its value into h->value: 1 found, 0 absent,
// -1 failed (with the reason of damage in *why).
int walk_value(ndb_handle* h, int type, const uint8_t* key, size_t key_len, const char** why) {
    ChainPos pos;
    Walk w = find_record(h, type, key, key_len, &pos, why);
    if (w == kWalkOk && !h->io_error && !pos.record) return 0;
    if (w == kWalkOk && size_t(pos.value_length) > size_t(h->in_use) * kNdbMoreData) {
        w = kWalkDamaged;
        *why = "record length";
    }
    if (w == kWalkOk) {
        std::string& out = h->value;
        out.assign(pos.value_length, '\0');
        size_t at = 0;
        w = visit_stream(
            h, pos.record, key_len, pos.value_length, true,
            [&](const uint8_t* piece, size_t n) {
                std::memcpy(out.data() + at, piece, n);
                at += n;
                return true;
            },
            why);
    }
    if (w == kWalkDamaged) return -2;
    return w != kWalkOk || h->io_error ? -1 : 1;
}

// walk_value under the lock; damage is reported.
int fetch_walk(ndb_handle* h, int type, const uint8_t* key, size_t key_len) {
    const char* why = "";
    int r = walk_value(h, type, key, key_len, &why);
    if (r == -2) {
        // The file may have grown since this handle last read its header.
        uint32_t seen = h->in_use;
        Header hd;
        if (!header_of(h, &hd)) return -1;
        if (h->in_use != seen) r = walk_value(h, type, key, key_len, &why);
    }
    if (r == -2) {
        report_damage(h, why);
        r = -1;
    }
    return r;
}

// The fetch through the mapping, without the lock: the answer, or -2 when
// a change ran meanwhile or the walk met anything it could not read, so
// that the fetch goes again under the lock.
int mapped_fetch(ndb_handle* h, int type, const uint8_t* key, size_t key_len) {
    if (!h->map || h->map_size < size_t(block_at(h, 1))) return -2;
    uint32_t before = mapped_change_count(h);
    if (before & 1) return -2;
    const uint8_t* hdr = h->map + h->block_offset;
    uint32_t next = get24(hdr + 3);
    if (get24(hdr + 15) != kNdbMagic || next < 1 || size_t(block_at(h, next)) > h->map_size) return -2;
    uint32_t saved = h->in_use;
    h->in_use = next;
    h->mapped_walk = true;
    const char* why = "";
    int r = walk_value(h, type, key, key_len, &why);
    h->mapped_walk = false;
    h->in_use = saved;
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (r < 0 || mapped_change_count(h) != before) return -2;
    return r;
}

}  // namespace

int ndb_fetch(ndb_handle* h, int type, const void* key, size_t key_len, const char** value, size_t* length) {
    if (h && h->magic == kNdbMagic && key) {
        int r = mapped_fetch(h, type, static_cast<const uint8_t*>(key), key_len);
        if (r == 1) {
            if (value) *value = h->value.c_str();
            if (length) *length = h->value.size();
        }
        if (r >= 0) return r;
    }
    Op op(h, LOCK_SH);
    if (!op.ok() || !key) return -1;
    int r = fetch_walk(h, type, static_cast<const uint8_t*>(key), key_len);
    // A file that grew is mapped again for the next fetches.
    if (r >= 0 && h->map_size < size_t(block_at(h, h->in_use))) map_file(h);
    if (r == 1) {
        if (value) *value = h->value.c_str();
        if (length) *length = h->value.size();
    }
    return r;
}

int ndb_store(ndb_handle* h, int type, const void* key, size_t key_len, const void* value, size_t length) {
    Op op(h, LOCK_EX);
    if (!op.ok() || !key || (!value && length) || key_len > kField || length > kField) return 0;
    Header hd;
    if (!header_of(h, &hd) || !op.change()) return 0;
    const auto* k = static_cast<const uint8_t*>(key);
    ChainPos pos;
    const char* why = "";
    Walk w = find_record(h, type, k, key_len, &pos, &why);
    uint32_t old_last = 0, old_blocks = 0;
    if (w == kWalkOk && pos.record) w = walk_record(h, pos.record, &old_last, &old_blocks, &why);
    std::vector<uint32_t> blocks;
    if (w == kWalkOk) w = take_blocks(h, &hd, blocks_for(key_len + length), &blocks, &why);
    if (w == kWalkDamaged) report_damage(h, why);
    if (w != kWalkOk || h->io_error) return 0;
    if (!write_chain(h, blocks, type, k, key_len, static_cast<const uint8_t*>(value), length,
                     pos.record ? pos.record_next : 0))
        return 0;
    if (!set_link(h, pos, blocks.front())) return 0;
    if (pos.record && !free_chain(h, &hd, pos.record, old_last)) return 0;
    return h->io_error ? 0 : 1;
}

int ndb_delete(ndb_handle* h, int type, const void* key, size_t key_len) {
    Op op(h, LOCK_EX);
    if (!op.ok() || !key) return 0;
    Header hd;
    if (!header_of(h, &hd) || !op.change()) return 0;
    ChainPos pos;
    const char* why = "";
    Walk w = find_record(h, type, static_cast<const uint8_t*>(key), key_len, &pos, &why);
    uint32_t last = 0, blocks = 0;
    if (w == kWalkOk && pos.record) w = walk_record(h, pos.record, &last, &blocks, &why);
    if (w == kWalkDamaged) report_damage(h, why);
    if (w != kWalkOk || h->io_error || !pos.record) return 0;
    if (!set_link(h, pos, pos.record_next)) return 0;
    if (!free_chain(h, &hd, pos.record, last)) return 0;
    return h->io_error ? 0 : 1;
}

int ndb_update_count(ndb_handle* h) {
    Op op(h, LOCK_EX);
    if (!op.ok()) return -1;
    Header hd;
    if (!header_of(h, &hd) || !op.change()) return -1;
    uint8_t b[3];
    put24(b, hd.updates >= 4 ? 0 : hd.updates + 1);
    if (!write_at(h, h->block_offset + 12, b, 3)) return -1;
    // The copy carries the even counter, as a file at rest does.
    end_change(h);
    if (hd.updates >= 4 && !copy_file(h, hd, h->file + "BKP")) return -1;
    return h->io_error ? -1 : 0;
}

int ndb_copy_to(ndb_handle* h, const char* path) {
    Op op(h, LOCK_SH);
    if (!op.ok() || !path) return 0;
    Header hd;
    if (!header_of(h, &hd)) return 0;
    return copy_file(h, hd, path) && !h->io_error ? 1 : 0;
}

int ndb_set_identifier(ndb_handle* h, const uint8_t ident[6]) {
    Op op(h, LOCK_EX);
    if (!op.ok() || !ident) return -1;
    Header hd;
    if (!header_of(h, &hd) || !op.change()) return -1;
    if (!write_at(h, h->block_offset + 18, ident, 6)) return -1;
    std::memcpy(h->ident, ident, 6);
    return 0;
}

int ndb_change_count(const ndb_handle* h, uint32_t* count) {
    if (!h || h->magic != kNdbMagic || !count || !h->map || h->map_size < size_t(kNdbChangeOffset + 4)) return 0;
    *count = mapped_change_count(h);
    return (*count & 1) ? 0 : 1;
}

/*
 * Keeps log records in an append-only file and finds them by number or time through a companion
 * "ptr" file of positions. lvfile_writex appends a record and its position; lvfile_read goes from
 * the position to the record and converts it to host form. Format definitions and interface lists
 * are special records: they have slots of their own in the pointer file, and their contents are
 * held in memory by origin. lvfile_ptrs_update is the one scanner that brings the index up to the
 * log's end, whether at opening, in background rounds or before a read past the last known record.
 * A lock on the log file admits a single writer, and a track file pairs the ids of account and
 * normal logs.
 */
#include "qxlog/qxlog_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "lib/qxobj/qxobjpath.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxdir.h"
#include "lib/qxu/qxprint.h"
#include "platform/mkprod/mkprod.h"

namespace {

// How far past a damaged header the scan looks for good records, 262144 bytes.
constexpr int kResyncWindow = 256 * 1024;
constexpr int kChainMin = 5;
constexpr int kChainFull = 10;
constexpr size_t kSharedDefinitions = 256;

// Definitions shared between files when their texts (after the first line)
// are equal; they live as long as the process.
struct Definition {
    uint8_t fid = 0;
    // Not owned here: it points into g_defs or into the file's own list.
    const QxLogFormats* table = nullptr;
};

std::mutex g_defs_mutex;
std::map<std::string, std::unique_ptr<QxLogFormats>> g_defs;

// The shared definition of a text, or one the caller keeps (owned) when the
// store is full: peers' texts are outside input and the store stays bounded.
const QxLogFormats* shared_definition(const std::string& text, std::unique_ptr<QxLogFormats>* owned) {
    // The key leaves out the first line, so texts that differ only there share one table.
    size_t nl = text.find('\n');
    std::string key = nl == std::string::npos ? std::string() : text.substr(nl + 1);
    // Held while parsing too, so two threads cannot both parse and add the same text. Entries are
    // never removed, which keeps the returned pointers good.
    std::lock_guard lock(g_defs_mutex);
    auto it = g_defs.find(key);
    if (it != g_defs.end()) return it->second.get();
    std::unique_ptr<QxLogFormats> t = log_parseformat(text.c_str());
    if (!t) return nullptr;
    // Taken before the move, which empties t but leaves the table at the same address.
    const QxLogFormats* p = t.get();
    if (g_defs.size() < kSharedDefinitions) g_defs.emplace(key, std::move(t));
    else *owned = std::move(t);
    return p;
}

// The whole of n bytes at pos by pread or pwrite, across short transfers.
template <typename Byte, typename Op>
bool whole_at(Op op, int fd, Byte* p, size_t n, off_t pos) {
    while (n > 0) {
        ssize_t r = op(fd, p, n, pos);
        if (r < 0 && errno == EINTR) continue;
        // Zero from pread is the end of the file, so a piece that is cut short counts as
        // unreadable.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        pos += r;
    }
    return true;
}

bool read_at(int fd, void* buf, size_t n, off_t pos) {
    return whole_at(::pread, fd, static_cast<uint8_t*>(buf), n, pos);
}

// Used on the pointer file only. The writer's log descriptor has O_APPEND, and on Linux pwrite on
// such a descriptor appends whatever position is given.
bool write_at(int fd, const void* buf, size_t n, off_t pos) {
    return whole_at(::pwrite, fd, static_cast<const uint8_t*>(buf), n, pos);
}

off_t file_size(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

// A rough test that tells a header from stray bytes. Type 3 passes here, but the scanning code
// refuses it separately.
bool header_plausible(const QxLogHdr& h) { return h.type >= 1 && h.type <= 3 && h.len <= QXLOG_MAXDATA; }

// Adds the 16 header bytes and the data, then rounds up to a multiple of four: a record at 100
// with 10 bytes of data ends at 126, so the next starts at (100 + 10 + 19) & ~3 = 128.
uint32_t next_record(uint32_t pos, uint16_t len) { return (pos + len + 19) & ~3u; }

}  // namespace

// An open log with its index. ptrs holds the positions of ordinary records and specials those of
// definitions and interface lists. The index may also live in memory only, with pfd at -1.
struct QxLvFile {
    std::string path;
    std::string ptrpath;
    int fd = -1;
    int pfd = -1;
    bool ro = true;
    uint32_t id = 0;
    // The number of the next record to read, counted in ptrs; not a byte position.
    long cur = 0;
    std::vector<uint32_t> ptrs;
    std::vector<uint32_t> specials;
    uint32_t indexed_end = 0;  // the scan's next position
    uint32_t failed_at = 0xffffffffu;
    int rebuild = 0;  // 1 running in the background, -1 close asked meanwhile
    // origin -> definitions in force from a position on
    std::map<uint32_t, std::vector<std::pair<uint32_t, Definition>>> defs;
    std::vector<std::unique_ptr<QxLogFormats>> own;  // definitions beyond the shared store
    std::map<uint32_t, std::vector<uint8_t>> ifaces;
};

std::string qxlog_dir() {
    if (auto d = GetQxlogdirFromRegistry(); d && !d->empty()) return *d;
    return qx_install_dir() + "/log";
}

// Accepts the three log names bare, after "./" or after the full log directory. The rest must
// match exactly: "qx.log.1" leaves "log.1" and is refused.
int qxlog_is_logdir_file(const char* name) {
    if (name == nullptr) return 0;
    std::string_view n(name);
    std::string dir = qxlog_dir() + "/";
    for (std::string_view pre : {std::string_view("qx."), std::string_view("./qx.")}) {
        if (n.substr(0, pre.size()) == pre) {
            n.remove_prefix(pre.size());
            return n == "log" || n == "vlog" || n == "alog";
        }
    }
    if (n.substr(0, dir.size()) == dir && n.substr(dir.size(), 3) == "qx.") {
        n.remove_prefix(dir.size() + 3);
        return n == "log" || n == "vlog" || n == "alog";
    }
    return 0;
}

uint32_t lvfile_file_id(const char* path) {
    // Linux keeps no creation time in every file system: the inode and its
    // birth time (where known) name the file; both survive a rename, and a
    // replaced file gets a new birth time even when its inode is reused.
    struct statx sx {};
    if (::statx(AT_FDCWD, path, 0, STATX_INO | STATX_BTIME, &sx) != 0) return 0;
    uint64_t v = sx.stx_ino * 0x9E3779B97F4A7C15ull;
    if (sx.stx_mask & STATX_BTIME) v ^= (static_cast<uint64_t>(sx.stx_btime.tv_sec) << 20) ^ sx.stx_btime.tv_nsec;
    // Folds the upper half into the lower so that both count in the 32-bit id.
    uint32_t id = static_cast<uint32_t>(v ^ (v >> 32));
    // 0 is what a failed statx returns, so a computed 0 becomes 1.
    return id == 0 ? 1 : id;
}

namespace {

// Reads the header at pos; false when it cannot be read.
bool header_at(const QxLvFile* f, uint32_t pos, QxLogHdr* h) {
    uint8_t b[QXLOG_HDR];
    if (!read_at(f->fd, b, sizeof b, pos)) return false;
    *h = qxlog_hdr_decode(b);
    return true;
}

// Decides for scanner, writer and reader alike whether a record belongs in specials or in ptrs, so
// the three must keep using the same test.
bool is_special(const QxLogHdr& h) {
    return h.type == QXLOG_TYPE_IFNAME || (h.type == QXLOG_TYPE_LOG && h.kind == QXLOG_KIND_INFO);
}

// Gives a special record to the file's format store; false when the file
// knows it already at that origin.
bool store_special(QxLvFile* f, const QxLogHdr& h, const uint8_t* xdata, int len, uint32_t pos) {
    // The result decides more than storage: the scanner gives a slot, and the writer writes the
    // record, only on true. A badly formed or unparsable record therefore gets neither.
    if (h.type == QXLOG_TYPE_IFNAME) {
        if (len != QXLOG_IFLIST_LEN && len != QXLOG_IFLIST_OLD_LEN) {
            qx_error_log(0, 0, "log_handle_interfaces: %s %d", "badly formed log interface list record size", len);
            return false;
        }
        auto& cur = f->ifaces[h.origin];
        std::vector<uint8_t> v(xdata, xdata + len);
        // A list equal to the origin's current one brings nothing new; a changed one replaces it.
        if (cur == v) return false;
        cur = std::move(v);
        return true;
    }
    std::vector<uint8_t> host(len + 4);
    int n = qxlog_import(h, xdata, len, host.data(), static_cast<int>(host.size()));
    if (n < QXLOG_INFO_FIXED + 4) return false;
    uint32_t flen = qxlog_word(host.data(), 12);
    std::string text(reinterpret_cast<const char*>(host.data() + QXLOG_INFO_FIXED),
                     strnlen(reinterpret_cast<const char*>(host.data() + QXLOG_INFO_FIXED), flen));
    uint8_t fid = host[36];
    auto& list = f->defs[h.origin];
    // A definition with this id at or before pos already covers the record's place, so the earlier
    // one stands.
    for (const auto& [p, d] : list)
        if (d.fid == fid && p <= pos) {
            if (qx_verbose) qx_debug_log(0, 0, "log_handle_format: fm %x file %x ofst %u: re-set\n", fid, f->id, static_cast<unsigned>(pos));
            return false;
        }
    std::unique_ptr<QxLogFormats> owned;
    const QxLogFormats* table = shared_definition(text, &owned);
    if (!table) return false;
    // A table the shared store had no room for must live as long as the file, since its entry in
    // defs points at it.
    if (owned) f->own.push_back(std::move(owned));
    // lvfile depends on positions that rise within an origin's list. A lower one drops the older
    // entries instead of leaving the list out of order.
    if (!list.empty() && list.back().first > pos) {
        qx_error_log(0, 0, "hashlist_add : location is not increasing %u\n", static_cast<unsigned>(pos));
        list.clear();
    }
    list.push_back({pos, Definition{fid, table}});
    if (qx_verbose) qx_debug_log(0, 0, "log_handle_format: fm %x file %x ofst %u: first set\n", fid, f->id, static_cast<unsigned>(pos));
    return true;
}

bool read_record(QxLvFile* f, uint32_t pos, QxLogHdr* h, std::vector<uint8_t>* x) {
    if (!header_at(f, pos, h)) {
        qx_error_log(0, 0, " failed to read log header !!");
        return false;
    }
    uint32_t len = h->len;
    // Only the amount read is rounded, to take in the padding; h->len keeps the true size, which
    // callers must use. A length of 10 reads 12 bytes.
    if (len % 4) {
        qx_error_log(0, 0, "log_get: len is not a multiple of 4. rounding");
        len = (len + 3) & ~3u;
    }
    if (len > QXLV_MAX_RECORD || !header_plausible(*h)) {
        qx_error_log(0, 0, "log_get: bad record size");
        return false;
    }
    x->resize(len);
    if (len && !read_at(f->fd, x->data(), len, pos + QXLOG_HDR)) {
        qx_error_log(0, 0, "log_get: failed to read log data");
        return false;
    }
    return true;
}

// The first four bytes tie the pointer file to its log by id; the next four hold the writer's
// process id in network order, or 0 when no writer has it open.
void write_ptr_header(QxLvFile* f, bool alive) {
    uint8_t b[16] = {};
    std::memcpy(b, &f->id, 4);
    uint32_t pid = alive ? htonl(static_cast<uint32_t>(::getpid())) : 0;
    std::memcpy(b + 4, &pid, 4);
    write_at(f->pfd, b, sizeof b, 0);
}

// A fresh pointer file: id, own pid, zeros, free special slots.
bool ptrs_init(QxLvFile* f, int fd) {
    // The 0xff fill leaves every special slot free; the first 16 bytes are the header and are
    // overwritten next.
    std::vector<uint8_t> b(QXLV_PTR_HEADER, 0xff);
    std::memset(b.data(), 0, 16);
    std::memcpy(b.data(), &f->id, 4);
    uint32_t pid = htonl(static_cast<uint32_t>(::getpid()));
    std::memcpy(b.data() + 4, &pid, 4);
    if (::ftruncate(fd, 0) != 0 || !write_at(fd, b.data(), b.size(), 0)) {
        qx_error_log(0, -1, "lvfile_ptrs_init: failed to write log pointers file !!");
        return false;
    }
    // The index in memory is emptied with the file, so that the next scan starts at 0 and fills
    // both alike.
    f->ptrs.clear();
    f->specials.clear();
    f->defs.clear();
    f->ifaces.clear();
    f->indexed_end = 0;
    return true;
}

bool load_ptrs(QxLvFile* f) {
    off_t size = file_size(f->pfd);
    if (size < QXLV_PTR_HEADER) return false;
    std::vector<uint8_t> b(static_cast<size_t>(size));
    if (!read_at(f->pfd, b.data(), b.size(), 0)) return false;
    f->specials.clear();
    // Slots are filled from the front, so the first free one ends the list.
    for (int i = 0; i < QXLV_SPECIAL_SLOTS; ++i) {
        uint32_t p = qxlog_word(b.data() + 16, i);
        if (p == QXLV_FREE_SLOT) break;
        f->specials.push_back(p);
    }
    // The number of ordinary records is not stored but follows from the file's size; an incomplete
    // last entry is ignored.
    size_t n = (b.size() - QXLV_PTR_HEADER) / 4;
    f->ptrs.resize(n);
    if (n) std::memcpy(f->ptrs.data(), b.data() + QXLV_PTR_HEADER, 4 * n);
    return true;
}

// 0 when the index fits the log, -2 when it carries another file's id, -1 when it is unreadable or
// damaged. An empty, newly created pointer file gives -1 too. Loads ptrs and specials on the way.
int check(QxLvFile* f) {
    uint32_t stored = 0;
    if (!read_at(f->pfd, &stored, 4, 0)) return -1;
    if (stored != f->id) {
        qx_error_log(0, 0, "lvfile_check: new log file, pointers not updated");
        return -2;
    }
    if (!load_ptrs(f)) return -1;
    off_t lsize = file_size(f->fd);
    long n = static_cast<long>(f->ptrs.size());
    long prev = -1, last_i = -1;
    // Looks at up to ten evenly spread entries instead of all: with 25 records, numbers 0, 2, 5, 7
    // and so on to 22. With fewer than ten the same number comes up again and is skipped, as it
    // would fail the test for rising positions.
    for (int k = 0; k < 10 && n > 0; ++k) {
        long i = n * k / 10;
        if (i == last_i) continue;
        last_i = i;
        uint32_t p = f->ptrs[static_cast<size_t>(i)];
        if (static_cast<off_t>(p) > lsize - 16 || static_cast<long>(p) <= prev) {
            qx_error_log(0, 0, "lvfile_check: num %ld nrec %ld illegal loc %u %ld %ld\n", i, n, static_cast<unsigned>(p),
                         prev, static_cast<long>(lsize));
            return -1;
        }
        QxLogHdr h;
        if (!header_at(f, p, &h)) {
            qx_error_log(0, 0, "lvfile_check: read failed: num %ld  loc %u\n", i, static_cast<unsigned>(p));
            return -1;
        }
        if (h.type > 3 || h.len > QXLOG_MAXDATA) {
            qx_error_log(0, 0, "lvfile_check: failed: num %ld  loc %u len %d type %d\n", i, static_cast<unsigned>(p), h.len,
                         h.type);
            return -1;
        }
        prev = p;
    }
    for (uint32_t p : f->specials)
        if (static_cast<off_t>(p) > lsize - 16) return -1;
    return 0;
}

// Where the records after the indexed part begin.
void find_indexed_end(QxLvFile* f) {
    // Ordinary and special records are mixed in the log but indexed apart, so the later of the two
    // last ones marks the end. Both lists empty gives 0, a scan of the whole file.
    uint32_t end = 0;
    QxLogHdr h;
    if (!f->ptrs.empty() && header_at(f, f->ptrs.back(), &h)) end = std::max(end, next_record(f->ptrs.back(), h.len));
    if (!f->specials.empty() && header_at(f, f->specials.back(), &h))
        end = std::max(end, next_record(f->specials.back(), h.len));
    f->indexed_end = end;
}

// Must run before the scan goes on, so that definitions already in a slot are recognised and do
// not take a second one.
void load_specials(QxLvFile* f) {
    std::vector<uint8_t> x;
    for (uint32_t p : f->specials) {
        QxLogHdr h;
        if (read_record(f, p, &h, &x)) store_special(f, h, x.data(), h.len, p);
    }
}

// Headers that chain from start; stops at 10, at the window end or at the
// file end.
int chain_length(QxLvFile* f, uint32_t start, uint32_t window_end, off_t lsize) {
    // Each header's length gives the place where the next must stand. Random bytes may pass once,
    // but seldom several times in a row.
    int n = 0;
    uint32_t p = start;
    while (n < kChainFull && p + QXLOG_HDR <= static_cast<uint64_t>(lsize) && p < window_end) {
        QxLogHdr h;
        if (!header_at(f, p, &h) || !header_plausible(h) || h.type == 3 || p + QXLOG_HDR + h.len > lsize) break;
        ++n;
        p = next_record(p, h.len);
    }
    // A chain that runs to the end of the window or file had no room for more headers, so it
    // counts as full: three good records at the end of the file give 10, not 3.
    if (n > 0 && (p >= window_end || p + QXLOG_HDR > static_cast<uint64_t>(lsize))) return std::max(n, kChainFull);
    return n;
}

bool append_ptr(QxLvFile* f, uint32_t pos) {
    off_t at = QXLV_PTR_HEADER + 4 * static_cast<off_t>(f->ptrs.size());
    // The file is written first: if that fails, the list in memory stays as it was and the two
    // still agree. With three entries present the new one goes 12 bytes past the header. A
    // read-only file changes only in memory.
    if (f->pfd >= 0 && !f->ro && !write_at(f->pfd, &pos, 4, at)) return false;
    f->ptrs.push_back(pos);
    return true;
}

bool add_special_slot(QxLvFile* f, uint32_t pos) {
    if (f->specials.size() >= QXLV_SPECIAL_MAX) {
        qx_error_log(0, 0, "lvfile_ptrs_update: to many formats !!");
        return false;
    }
    if (f->pfd >= 0 && !f->ro && !write_at(f->pfd, &pos, 4, 16 + 4 * static_cast<off_t>(f->specials.size())))
        return false;
    f->specials.push_back(pos);
    return true;
}

}  // namespace

// Indexes records from indexed_end on: 0 when the end is reached, 1 when limit records were
// handled and more may follow, -1 when damage could not be passed or a position not written. A
// limit of 0 means no limit.
int lvfile_ptrs_update(QxLvFile* f, int limit) {
    if (f == nullptr) return -1;
    off_t lsize = file_size(f->fd);
    std::vector<uint8_t> x;
    int done = 0;
    uint32_t p = f->indexed_end;
    uint32_t prev = p;
    while (p + QXLOG_HDR <= static_cast<uint64_t>(lsize)) {
        if (limit > 0 && done >= limit) {
            f->indexed_end = p;
            return 1;
        }
        QxLogHdr h;
        if (!header_at(f, p, &h)) break;
        // A record that would run past the end of the file, padding included, is treated as
        // damage, not only one with an unlikely header.
        if (!header_plausible(h) || h.type == 3 || p + QXLOG_HDR + ((h.len + 3u) & ~3u) > lsize) {
            qx_error_log(0, 0, "lvfile_ptrs_update: bad record header !!\n");
            qx_error_log(0, 0, "location is %u , or %o in octal", static_cast<unsigned>(p), static_cast<unsigned>(p));
            qx_error_log(0, 0, "previous location is %u , or %o in octal", static_cast<unsigned>(prev), static_cast<unsigned>(prev));
            qx_error_log(0, 0, "type is %x and len is %x", h.type, h.len);
            // Resynchronise: the first offset within the window from which
            // enough headers chain.
            uint32_t end = static_cast<uint32_t>(std::min<off_t>(lsize, static_cast<off_t>(p) + kResyncWindow));
            uint32_t found = 0;
            bool ok = false;
            // Every byte offset is tried, not only multiples of four, so that records which lost
            // bytes have shifted are found as well.
            for (uint32_t s = p + 1; s + QXLOG_HDR <= end; ++s) {
                int n = chain_length(f, s, end, lsize);
                if (n >= kChainMin) {
                    if (qx_verbose) qx_debug_log(0, 0, "search_records: found %d consecutive records", n);
                    found = s;
                    ok = true;
                    break;
                }
            }
            if (!ok) {
                // The next scan starts at the same damaged header, so it can succeed later if the
                // file has grown by enough good records.
                f->failed_at = p;
                f->indexed_end = p;
                return -1;
            }
            // What lies between the damaged header and the place found gets no index entry.
            prev = p;
            p = found;
            continue;
        }
        if (is_special(h)) {
            if (!read_record(f, p, &h, &x)) break;
            if (store_special(f, h, x.data(), h.len, p)) {
                if (qx_verbose)
                    qx_debug_log(0, 0, "lvfile_ptrs_update: new special loc is %u nform is %d\n", static_cast<unsigned>(p),
                                 static_cast<int>(f->specials.size()));
                add_special_slot(f, p);
            }
        } else if (h.type == QXLOG_TYPE_LOG && h.kind != QXLOG_KIND_RESET) {
            // Reset records and records of other types are stepped over without an entry, so
            // record numbers do not count them.
            if (!append_ptr(f, p)) return -1;
        }
        // Counts the records passed, indexed or not, so that limit bounds the work of a round.
        ++done;
        prev = p;
        p = next_record(p, h.len);
    }
    f->indexed_end = p;
    return 0;
}

namespace {

constexpr int kRebuildRound = 1000;

// One round of background indexing, which sets its own next timer until the scan reaches the end:
// 200 ms after a full round, 1000 ms after a failure, which is tried again.
void rebuild_tick(void* opaque) {
    auto* f = static_cast<QxLvFile*>(opaque);
    if (f->rebuild == -1) {
        f->rebuild = 0;
        lvfile_close(f);
        return;
    }
    int r = lvfile_ptrs_update(f, kRebuildRound);
    if (r == 0) {
        f->rebuild = 0;
        return;
    }
    if (r < 0) qx_error_log(0, 0, "Failed to rebuild log ptrs file !!");
    T_event_do_timeout(nullptr, r < 0 ? 1000 : 200, rebuild_tick, f);
}

// Builds a private pointer file and moves it over the damaged one, unless a
// writer holds the log file meanwhile.
bool try_fix_ptrfile(QxLvFile* f) {
    qx_error_log(0, 0, "Creating log pointers...");
    // The process id in the name keeps two readers that repair the same log from writing into one
    // file.
    std::string priv = f->ptrpath + std::to_string(::getpid());
    int fd = ::open(priv.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        qx_error_log(0, -1, "try_fix_ptrfile: failed to create log pointers file");
        return false;
    }
    int old = f->pfd;
    // append_ptr and add_special_slot write only through f->pfd and only when ro is false, so both
    // are switched for the scan; ro is put back afterwards.
    f->pfd = fd;
    bool ro = f->ro;
    f->ro = false;
    bool ok = ptrs_init(f, fd) && lvfile_ptrs_update(f, 0) >= 0;
    uint32_t zero = 0;
    // ptrs_init entered this process as the writer; the id is cleared because a repairing reader
    // is none.
    if (ok) write_at(fd, &zero, 4, 4);  // no writer holds it
    f->ro = ro;
    // The shared lock cannot be had while a writer holds its exclusive one. It is kept over the
    // rename, so no writer can take the log, and then open the pointer file, in between.
    if (ok && ::flock(f->fd, LOCK_SH | LOCK_NB) == 0) {
        ok = ::rename(priv.c_str(), f->ptrpath.c_str()) == 0;
        ::flock(f->fd, LOCK_UN);
    } else {
        ok = false;
    }
    if (!ok) ::unlink(priv.c_str());
    if (old >= 0) ::close(old);
    return ok;
}

// Only the account and normal logs have a place in the track file; a log of another name is not
// entered.
void track_open(QxLvFile* f) {
    std::string base = f->path.substr(f->path.find_last_of('/') + 1);
    if (base == "qx.alog") lvtrack_add_id(1, f->id);
    else if (base == "qx.log") lvtrack_add_id(0, f->id);
}

}  // namespace

// Opens the log first, then its pointer file. *status is -1 when the log itself cannot be opened
// or locked, and -2 when the pointer file cannot be used. A writer creates missing files and
// rebuilds a bad index; a reader with a bad index fails unless QXLV_REPAIR is given.
QxLvFile* lvfile_open(const char* name, std::string* full, int mode, int* status) {
    int dummy;
    if (status == nullptr) status = &dummy;
    *status = 0;
    if (name == nullptr || *name == '\0') {
        *status = -1;
        return nullptr;
    }
    auto f = std::make_unique<QxLvFile>();
    f->path = name[0] == '/' ? std::string(name) : qxlog_dir() + "/" + name;
    f->ptrpath = f->path + "ptr";
    f->ro = (mode & QXLV_READONLY) != 0;
    if (full) *full = f->path;
    // O_APPEND puts each write at the current end of the file, wherever the descriptor's offset
    // stands.
    f->fd = f->ro ? ::open(f->path.c_str(), O_RDONLY | O_CLOEXEC)
                  : ::open(f->path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (f->fd < 0) {
        *status = -1;
        return nullptr;
    }
    // One writer per log file: the writer holds the log file's lock, which
    // readers test instead of a process id that may be reused.
    if (!f->ro && ::flock(f->fd, LOCK_EX | LOCK_NB) != 0) {
        qx_error_log(0, 0, "lvfile_open: %s has a writer already", f->path.c_str());
        ::close(f->fd);
        *status = -1;
        return nullptr;
    }
    f->id = lvfile_file_id(f->path.c_str());
    f->pfd = f->ro ? ::open(f->ptrpath.c_str(), O_RDONLY | O_CLOEXEC)
                   : ::open(f->ptrpath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    int c = f->pfd >= 0 ? check(f.get()) : -1;
    if (c == 0) {
        load_specials(f.get());
        find_indexed_end(f.get());
    } else if (!f->ro) {
        if (c == -1 && file_size(f->pfd) > 0) qx_error_log(0, 0, "log pointers file problem. will try to fix it\n");
        // Covers a new, a damaged and a foreign pointer file alike: it is emptied, and the scan at
        // the end of this function starts from 0.
        if (!ptrs_init(f.get(), f->pfd)) {
            qx_error_log(0, 0, "lvfile_init: could not recreate new logptr file");
            *status = -2;
            lvfile_close(f.release());
            return nullptr;
        }
    } else if (mode & QXLV_REPAIR) {
        if (c == -1) qx_error_log(0, 0, "log pointers file problem. will try to fix it\n");
        // Only a probe: a shared lock that cannot be had at once means a writer is at work, and
        // one that is had is given back.
        bool writer = ::flock(f->fd, LOCK_SH | LOCK_NB) != 0;
        if (!writer) ::flock(f->fd, LOCK_UN);
        if (writer || !try_fix_ptrfile(f.get())) {
            // A writer is alive: index in memory only, leave its file alone.
            f->pfd = -1;
            f->ptrs.clear();
            f->specials.clear();
            f->defs.clear();
            f->indexed_end = 0;
        } else {
            f->pfd = ::open(f->ptrpath.c_str(), O_RDONLY | O_CLOEXEC);
            f->ptrs.clear();
            f->specials.clear();
            f->defs.clear();
            // The file now under the final name is checked like any other before its entries are
            // used.
            if (f->pfd < 0 || check(f.get()) != 0) {
                *status = -2;
                lvfile_close(f.release());
                return nullptr;
            }
            load_specials(f.get());
            find_indexed_end(f.get());
        }
    } else {
        qx_error_log(0, 0, "lvfile_open: failed to open logfile %s log ptrs problem", f->path.c_str());
        *status = -2;
        lvfile_close(f.release());
        return nullptr;
    }
    if (!f->ro) {
        write_ptr_header(f.get(), true);
        track_open(f.get());
        // Records past the indexed part are indexed in rounds on the loop,
        // so that a large file does not hold up the writer's start.
        if (lvfile_ptrs_update(f.get(), kRebuildRound) != 0) {
            // Reached after a full round and after a failed one, so that a scan that failed is
            // also tried again by rebuild_tick.
            f->rebuild = 1;
            T_event_do_timeout(nullptr, 200, rebuild_tick, f.get());
        }
    } else {
        // The result is not needed: if the scan stops at damage, the records indexed before it can
        // still be read.
        lvfile_ptrs_update(f.get(), 0);
    }
    return f.release();
}

int lvfile_rebuilding(const QxLvFile* f) { return f && f->rebuild != 0 ? 1 : 0; }

// The order matters: the timer is removed before f is deleted, or rebuild_tick would run on freed
// memory, and the index is completed while the pointer file is still open. Closing the log's
// descriptor comes last and gives up the writer's lock.
void lvfile_close(QxLvFile* f) {
    if (f == nullptr) return;
    if (f->rebuild == 1) {
        // A close closes, loop or no loop: the rounds left are indexed now.
        T_event_do_untimeout(nullptr, rebuild_tick, f);
        f->rebuild = 0;
        if (lvfile_ptrs_update(f, 0) < 0) qx_error_log(0, 0, "Failed to rebuild log ptrs file !!");
    }
    if (!f->ro && f->pfd >= 0) write_ptr_header(f, false);
    if (f->pfd >= 0) ::close(f->pfd);
    if (f->fd >= 0) ::close(f->fd);
    delete f;
}

uint64_t lvfile_size(const QxLvFile* f) {
    off_t n = f ? file_size(f->fd) : -1;
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

long lvfile_count(const QxLvFile* f) { return f ? static_cast<long>(f->ptrs.size()) : 0; }
long lvfile_index(const QxLvFile* f) { return f ? f->cur : 0; }

// Reads the record at the current number and returns the size of its host form, or -1 at the end
// or on failure.
int lvfile_read(QxLvFile* f, QxLogHdr* hdr, void* data, int size, uint32_t* pos) {
    if (f == nullptr || hdr == nullptr) return -1;
    // Records a writer added since the last look.
    if (f->cur >= static_cast<long>(f->ptrs.size())) lvfile_ptrs_update(f, 0);
    if (f->cur < 0 || f->cur >= static_cast<long>(f->ptrs.size())) return -1;
    // The number moves on before the record is read, so after a damaged one the next call
    // continues with its successor.
    uint32_t p = f->ptrs[static_cast<size_t>(f->cur++)];
    if (pos) *pos = p;
    std::vector<uint8_t> x;
    if (!read_record(f, p, hdr, &x)) return -1;
    if (is_special(*hdr)) {
        qx_error_log(0, 0, "lvfile_read: Found special pointer not in place!");
        return -1;
    }
    // x holds the padded data; the smaller of the two sizes keeps the padding out of the
    // conversion.
    int n = qxlog_import(*hdr, x.data(), static_cast<int>(std::min<size_t>(x.size(), hdr->len)), data, size);
    if (n < 0) {
        qx_error_log(0, 0, "log_get: failed to import log data");
        return -1;
    }
    return n;
}

// Counts in records, not bytes. The place after the last record is allowed: of 100 records,
// SEEK_END with 0 gives 100 and with -1 gives 99, the last one. Outside that range it returns -2
// and leaves the position alone.
int lvfile_seek(QxLvFile* f, long n, int whence) {
    if (f == nullptr) return -1;
    long base = whence == SEEK_CUR ? f->cur : whence == SEEK_END ? static_cast<long>(f->ptrs.size()) : 0;
    long to = base + n;
    if (to < 0 || to > static_cast<long>(f->ptrs.size())) return -2;
    f->cur = to;
    return 0;
}

// Finds the first record not earlier than t by halving, which relies on times that do not fall
// along the file. With times 10, 20, 20, 30 and t = 20 it tries records 2, 1 and 0 and stops at 1.
// If all are earlier the position is the end and the result -1.
int lvfile_seek_time(QxLvFile* f, uint32_t t) {
    if (f == nullptr) return -1;
    long lo = 0, hi = static_cast<long>(f->ptrs.size());
    while (lo < hi) {
        long mid = (lo + hi) / 2;
        QxLogHdr h;
        if (!header_at(f, f->ptrs[static_cast<size_t>(mid)], &h)) return -1;
        if (h.time < t) lo = mid + 1;
        else hi = mid;
    }
    f->cur = lo;
    return lo < static_cast<long>(f->ptrs.size()) ? 0 : -1;
}

// Appends an already encoded record. 0 does not always mean that something was written: a
// definition or interface list the file already has is passed over.
int lvfile_writex(QxLvFile* f, const uint8_t hdr[QXLOG_HDR], const void* xdata, int len) {
    if (f == nullptr || f->ro || len < 0 || len > QXLOG_MAXDATA) return -1;
    QxLogHdr h = qxlog_hdr_decode(hdr);
    off_t at = file_size(f->fd);
    // Keeps positions below 2^31, with room for a record of the largest size.
    if (at < 0 || at > 0x7fffffff - QXLOG_HDR - QXLOG_MAXDATA) return -1;
    uint32_t pos = static_cast<uint32_t>(at);
    if (is_special(h)) {
        if (!store_special(f, h, static_cast<const uint8_t*>(xdata), len, pos)) return 0;
    } else if (h.type == QXLOG_TYPE_LOG && h.kind < QXLOG_KIND_SYSTEM && h.origin == 0) {
        // The file must hold the definition of the record's format first.
        auto it = f->defs.find(0);
        bool known = false;
        if (it != f->defs.end())
            for (const auto& [p, d] : it->second) known = known || d.fid == h.fid;
        if (!known) {
            std::vector<uint8_t> info = qxlog_get_logdom();
            if (!info.empty()) {
                if (qx_verbose) qx_debug_log(0, 0, "log_check_format: @%x adding fm w/ id 0x%x", static_cast<unsigned>(pos), h.fid);
                QxLogHdr ih;
                ih.kind = QXLOG_KIND_INFO;
                ih.len = static_cast<uint16_t>(info.size());
                ih.time = h.time;
                ih.iface = h.iface;
                ih.fid = info[36];
                std::vector<uint8_t> x(info.size() + 4);
                int xl = qxlog_export(ih, info.data(), static_cast<int>(info.size()), x.data(), static_cast<int>(x.size()));
                uint8_t ihb[QXLOG_HDR];
                ih.len = static_cast<uint16_t>(xl);
                qxlog_hdr_encode(ih, ihb);
                // The nested call cannot come here again, since a record of kind info never enters
                // this branch.
                if (xl > 0) lvfile_writex(f, ihb, x.data(), xl);
                // The definition now stands where the record was going to, so the end is looked up
                // afresh.
                at = file_size(f->fd);
                pos = static_cast<uint32_t>(at);
            }
        }
    }
    // Header, data and padding in one write; a failure is cut off again so
    // that the file stays as it was before the record.
    std::vector<uint8_t> buf(QXLOG_HDR + ((len + 3) & ~3), 0);
    std::memcpy(buf.data(), hdr, QXLOG_HDR);
    if (len) std::memcpy(buf.data() + QXLOG_HDR, xdata, len);
    size_t done = 0;
    while (done < buf.size()) {
        ssize_t n = ::write(f->fd, buf.data() + done, buf.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done != buf.size()) {
        qx_error_log(0, -1, "log_write:fwrite wrote %d instead of %d", static_cast<int>(done), static_cast<int>(buf.size()));
        qx_error_log(0, 0, "lvfile_writex: %x failed loc is %x  len is %x", static_cast<unsigned>(f->id),
                     static_cast<unsigned>(pos), static_cast<unsigned>(buf.size()));
        if (::ftruncate(f->fd, at) != 0) qx_error_log(0, -1, "lvfile_writex: cannot cut back to %x", static_cast<unsigned>(pos));
        return -1;
    }
    // While the background rebuild runs, it indexes this record too.
    if (f->rebuild != 0) return 0;
    bool ok = true;
    if (is_special(h)) ok = add_special_slot(f, pos);
    else if (h.type == QXLOG_TYPE_LOG && h.kind != QXLOG_KIND_RESET) ok = append_ptr(f, pos);
    // Moves past the new record, so that a later scan does not index it a second time.
    f->indexed_end = next_record(pos, static_cast<uint16_t>(len));
    return ok ? 0 : -1;
}

// Converting to the stored form can change the length, so the header is encoded afterwards with
// the new one.
int lvfile_write(QxLvFile* f, const QxLogHdr& hdr, const void* data, int len) {
    if (len < 0 || len > QXLOG_MAXDATA) return -1;
    std::vector<uint8_t> x(QXLOG_MAXDATA + 4);
    int xl = qxlog_export(hdr, data, len, x.data(), static_cast<int>(x.size()));
    if (xl < 0) return -1;
    QxLogHdr h = hdr;
    h.len = static_cast<uint16_t>(xl);
    uint8_t hb[QXLOG_HDR];
    qxlog_hdr_encode(h, hb);
    return lvfile_writex(f, hb, x.data(), xl);
}

// Renames the log and its pointer file, then closes and frees f; the caller must not use it after
// 0. If the log cannot be renamed, nothing has changed and f stays open.
int lvfile_switchto(QxLvFile* f, const char* new_name) {
    if (f == nullptr || f->ro || new_name == nullptr) return -1;
    std::string to = new_name[0] == '/' ? std::string(new_name) : qxlog_dir() + "/" + new_name;
    if (::rename(f->path.c_str(), to.c_str()) != 0) {
        qx_error_log(0, -1, "lvfile_switchto : cannot move %s", f->path.c_str());
        return -1;
    }
    write_ptr_header(f, false);
    if (::rename(f->ptrpath.c_str(), (to + "ptr").c_str()) != 0) {
        // The switched file gets a pointer file of its own id.
        std::ofstream out(to + "ptr", std::ios::binary | std::ios::trunc);
        // Only the id is written. That is shorter than the header load_ptrs wants, so check fails
        // and the next open for writing or repair builds the index anew.
        out.write(reinterpret_cast<const char*>(&f->id), 4);
    }
    ::close(f->pfd);
    // Keeps lvfile_close from writing to and closing the pointer file a second time.
    f->pfd = -1;
    lvfile_close(f);
    return 0;
}

// Takes the last definition of the origin with this id that stands at or before pos: one at 5000
// does not serve a record at 3000.
const QxLogFormats* lvfile(QxLvFile* f, const QxLogHdr& hdr, uint32_t pos) {
    if (f == nullptr) return nullptr;
    auto it = f->defs.find(hdr.origin);
    if (it != f->defs.end()) {
        const QxLogFormats* best = nullptr;
        for (const auto& [p, d] : it->second)
            if (p <= pos && d.fid == hdr.fid) best = d.table;
        if (best) return best;
    }
    // Records of this module can still be read without a stored definition, as long as they use
    // the formats now in force.
    if (hdr.origin == 0 && hdr.fid == qxlog_fid() && log_formats()) return log_formats();
    char b[64];
    std::snprintf(b, sizeof b, "LR{h: %08x fid:%02x fnum:%02x}", ntohl(hdr.origin), hdr.fid, hdr.kind);
    qx_error_log(0, 0, "lvfile: format of %s not found", b);
    return nullptr;
}

// Ignores positions and takes the latest definition with this id, unlike lvfile, which looks from
// a given record's place.
const QxLogFormats* lvfile_formats_of(const QxLvFile* f, uint32_t origin, uint8_t fid) {
    if (f == nullptr) return nullptr;
    auto it = f->defs.find(origin);
    if (it == f->defs.end()) return nullptr;
    for (auto d = it->second.rbegin(); d != it->second.rend(); ++d)
        if (d->second.fid == fid) return d->second.table;
    return nullptr;
}

bool lvfile_has_ifaces(const QxLvFile* f, uint32_t origin) { return f && f->ifaces.count(origin) != 0; }

std::string lvfile_ifname(const QxLvFile* f, uint32_t origin, int ifn) {
    if (ifn == QXLOG_IF_DAEMON) return "daemon";
    if (ifn < 0 || ifn > QXLOG_IF_DAEMON) {
        qx_error_log(0, 0, "bad interface number (%d)", ifn);
        return "if" + std::to_string(ifn);
    }
    auto it = f ? f->ifaces.find(origin) : decltype(f->ifaces)::const_iterator{};
    if (f && it != f->ifaces.end()) {
        // The list in wire form: a count, then {16 name bytes, number}.
        const std::vector<uint8_t>& l = it->second;
        uint32_t count = ntohl(qxlog_word(l.data(), 0));
        size_t entries = (l.size() - 4) / 20;
        // The count comes with the record, so it is limited to the entries the bytes can hold: a
        // list of 204 bytes has room for (204 - 4) / 20 = 10.
        if (count > entries) {
            qx_error_log(0, 0, "log_loghost: too many interfaces %u", static_cast<unsigned>(count));
            count = static_cast<uint32_t>(entries);
        }
        // A list that names no interface at all stands for one, "if0".
        if (count == 0) return "if0";
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* e = l.data() + 4 + 20 * i;
            // An entry without a name is passed over and the number serves as the name instead. A
            // name may fill all 16 bytes without a terminator, hence the bounded length.
            if (static_cast<int>(ntohl(qxlog_word(e, 4))) == ifn && e[0] != '\0')
                return std::string(reinterpret_cast<const char*>(e), strnlen(reinterpret_cast<const char*>(e), 16));
        }
    }
    return "if" + std::to_string(ifn);
}

// Runs the test on an open file, which also reloads the index from the pointer file. An index kept
// in memory only gives -1.
int lvfile_check(QxLvFile* f) { return f && f->pfd >= 0 ? check(f) : -1; }

// --- the track file ---

namespace {

std::string track_path() { return qxlog_dir() + "/qx.logtrack"; }

// Must stay two lines that begin with "AccountFileId": lvtrack_parse skips the first two lines by
// count, and lvtrack_add_id tests the first word and looks for the second line's end.
const char kTrackHeader[] =
    "AccountFileId  NormalFileId  LogFileName\n--------------------------------------------------------\n";

}  // namespace

int lvtrack_parse(std::vector<QxLvTrackLine>* lines) {
    std::ifstream in(track_path());
    if (!in) {
        qx_error_log(0, 0, "lvtrack_parse: couldn't open qx.logtrack");
        return -1;
    }
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (++n <= 2 || line.empty()) continue;
        std::istringstream ss(line);
        QxLvTrackLine t;
        std::string a, b;
        // Digits only and at most ten of them, which is the length of the largest 32-bit id,
        // 4294967295.
        if (!(ss >> a) || a.find_first_not_of("0123456789") != std::string::npos || a.size() > 10) {
            qx_error_log(0, 0, "Bad account fileid in  qx.logtrack, skipping line: '%s'", line.c_str());
            continue;
        }
        t.account = std::stol(a);
        // A line may end after the account id; the line is then still returned, with the other
        // fields at their defaults.
        if (ss >> b) {
            if (b.find_first_not_of("0123456789") != std::string::npos || b.size() > 10) {
                qx_error_log(0, 0, "Bad normal fileid in qx.logtrack, skipping line: '%s'", line.c_str());
                continue;
            }
            t.normal = std::stol(b);
            ss >> t.name;
        }
        if (lines) lines->push_back(t);
    }
    return 0;
}

// An account id begins a new line and a normal id completes the last one, so the account log has
// to be entered first. The other order fails with -1.
int lvtrack_add_id(int account, uint32_t id) {
    std::string path = track_path();
    std::string text;
    {
        std::ifstream in(path);
        if (in) {
            std::stringstream ss;
            ss << in.rdbuf();
            text = ss.str();
        } else {
            text = kTrackHeader;
        }
    }
    if (text.rfind("AccountFileId", 0) != 0) {
        qx_error_log(0, 0, "lvtrack_add_id: couldn't open qx.logtrack");
        return -1;
    }
    // The last line and its fields.
    size_t hdr_end = text.find('\n', text.find('\n') + 1);
    // Just past the second newline, or the end of the text when the header is cut short.
    hdr_end = hdr_end == std::string::npos ? text.size() : hdr_end + 1;
    std::string body = text.substr(hdr_end);
    while (!body.empty() && body.back() == '\n') body.pop_back();
    size_t ls = body.find_last_of('\n');
    std::string last = ls == std::string::npos ? body : body.substr(ls + 1);
    std::istringstream ls_in(last);
    std::string f1, f2, f3;
    ls_in >> f1 >> f2 >> f3;
    char num[32];
    if (account) {
        if (!last.empty() && f3.empty()) return 0;  // the last line waits for its file name
        // Left-aligned in 14 columns to stand under the heading: 12345 is followed by nine blanks.
        std::snprintf(num, sizeof num, "%-14u", static_cast<unsigned>(id));
        body += (body.empty() ? "" : "\n") + std::string(num);
    } else {
        if (last.empty() || f1.empty()) {
            qx_error_log(0, 0, "lvtrack_add_id : no account fileid is given");
            return -1;
        }
        // The line already has its normal id, which is kept.
        if (!f2.empty()) return 0;
        // The two ids of a line are made to differ: 500 beside an account id of 500 is entered as
        // 501.
        if (std::to_string(id) == f1) ++id;
        std::snprintf(num, sizeof num, "%-14u", static_cast<unsigned>(id));
        std::string acc = last.substr(0, std::min<size_t>(last.size(), 14));
        acc.resize(14, ' ');
        std::string newlast = acc + num;
        body = (ls == std::string::npos ? std::string() : body.substr(0, ls + 1)) + newlast;
    }
    std::string out = text.substr(0, hdr_end) + body + "\n";
    // Written beside the track file and renamed over it, so that a reader finds either the old
    // contents or the new ones, not a half-written file.
    std::string tmp = path + ".tmp";
    {
        std::ofstream o(tmp, std::ios::trunc);
        o << out;
        if (!o) {
            qx_error_log(0, 0, "lvtrack_add_id: couldn't open qx.logtrack");
            return -1;
        }
    }
    return ::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : -1;
}

// The set text reader, over a C stream or a NUL-terminated text.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "lib/qxset/qxreadscope.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxset/qxtextstate.h"

namespace {

constexpr int kEof = -1;

// Byte classes; index c + 1 so that the end of input (-1) has a row.
constexpr uint8_t kSignificant = 1;
constexpr uint8_t kEndsComment = 2;
constexpr uint8_t kEndsQuoted = 4;
constexpr uint8_t kEndsBare = 8;
// Not a class of the grammar: where the sources look for a CR before an LF.
constexpr uint8_t kCr = 16;

struct ClassTable {
    uint8_t bits[257];
    constexpr ClassTable() : bits() {
        for (int c = -1; c < 256; ++c) {
            uint8_t b = kSignificant;
            if (c == ' ' || c == '\t') b = 0;
            if (c == '\n' || c <= 0) b |= kEndsComment;
            if (c == '"' || c <= 0) b |= kEndsQuoted;
            if (c == ' ' || c == '\t' || c == '\n' || c == ')' || c <= 0) b |= kEndsBare;
            if (c == '\r') b |= kCr;
            bits[c + 1] = b;
        }
    }
};
constexpr ClassTable kClasses;

inline uint8_t class_of(int c) { return kClasses.bits[c + 1]; }
inline bool is_white(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Files written on Windows end their lines with CR LF. Every source drops a
// CR that stands before an LF, so that the reader sees the LF alone: a CR
// anywhere else stays an ordinary byte of a name.
inline bool lf_stops(uint8_t stop) { return (class_of('\n') & stop) != 0; }

// A text in memory: its NUL is the end of input, never passed.
class MemSource {
public:
    explicit MemSource(const char* text) : p_(reinterpret_cast<const unsigned char*>(text)) {}
    int peek() {
        const int c = *p_;
        // Most bytes stand above every byte that needs a look.
        if (c > '\r') return c;
        if (c == '\r' && p_[1] == '\n') return *++p_;
        return c ? c : kEof;
    }
    void advance() {
        if (*p_) ++p_;
    }
    // Steps over blanks and line ends, counting the lines; the indentation
    // of every line goes through here, so it is one tight loop.
    void skip_blanks(int& lines) {
        const unsigned char* p = p_;
        for (;; ++p) {
            const unsigned char c = *p;
            if (c == '\t' || c == ' ') continue;
            if (c == '\r' && p[1] == '\n') ++p;
            else if (c != '\n') break;
            ++lines;
        }
        p_ = p;
    }
    // Copies bytes up to the first of the class (not consumed) into out,
    // at most max + 1 of them; returns how many, and when they fit, their
    // table hash (qxatom_text_hash_n).
    size_t scan(uint8_t stop, char* out, size_t max, uint32_t& hash) {
        // Most names are one run, hashed as it is found: NUL sits in every
        // class, so the loop never passes the end; a run too long is cut.
        const uint8_t ends = stop | kCr;
        const unsigned char* s = p_;
        uint32_t h = 0;
        size_t n = 0;
        for (unsigned char c; !(kClasses.bits[(c = s[n]) + 1] & ends); ++n)
            h = qxatom_hash_step(h, static_cast<char>(c));
        n = std::min(n, max + 1);
        qxtext_copy(out, reinterpret_cast<const char*>(s), n);
        p_ = s + n;
        hash = h;
        if (*p_ != '\r' || n > max) return n;
        n = scan_from_cr(stop, out, max, n);
        if (n <= max) hash = qxatom_text_hash_n(out, n);
        return n;
    }
    void finish() {}

private:
    // The rest of a scan behind a CR, n bytes already in out.
    size_t scan_from_cr(uint8_t stop, char* out, size_t max, size_t n) {
        const uint8_t ends = stop | kCr;
        for (;;) {
            if (p_[1] == '\n') {
                if (lf_stops(stop)) return n;
                ++p_;  // dropped; the LF is taken as it stands
            } else {
                out[n++] = '\r';
                ++p_;
            }
            const unsigned char* s = p_;
            // n <= max + 1 here, and the run takes at most max + 1 - n.
            const size_t room = max + 1 - n;
            size_t run = 0;
            while (run < room && !(kClasses.bits[s[run] + 1] & ends)) ++run;
            std::memcpy(out + n, s, run);
            n += run;
            p_ = s + run;
            if (*p_ != '\r' || n > max) return n;
        }
    }

    const unsigned char* p_;
};

// Blanks and line ends a byte at a time, for the sources read from streams.
template <class Src>
void skip_blanks_bytewise(Src& src, int& lines) {
    for (int c = src.peek(); c == ' ' || c == '\t' || c == '\n'; c = src.peek()) {
        if (c == '\n') ++lines;
        src.advance();
    }
}

// A C stream, read a byte at a time; the bytes looked at but not taken are
// put back at the end, so the stream stands just behind the set. The caller
// holds the stream's lock, as for the source below.
class FileSource {
public:
    explicit FileSource(FILE* f) : f_(f) {}
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    int peek() {
        if (la_ == kNone) {
            la_ = next();
            if (la_ == '\r') {
                const int d = next();
                if (d == '\n')
                    la_ = d;
                else
                    held_ = d;
            }
        }
        return la_ == EOF ? kEof : la_;
    }
    void advance() { la_ = kNone; }
    void skip_blanks(int& lines) { skip_blanks_bytewise(*this, lines); }
    size_t scan(uint8_t stop, char* out, size_t max, uint32_t& hash) {
        size_t n = 0;
        for (int c = peek(); !(class_of(c) & stop) && n <= max; c = peek()) {
            out[n++] = static_cast<char>(c);
            advance();
        }
        hash = qxatom_text_hash_n(out, std::min(n, max));
        return n;
    }
    void finish() {
        if (held_ != kNone && held_ != EOF) ungetc(held_, f_);
        if (la_ != kNone && la_ != EOF) ungetc(la_, f_);
        la_ = held_ = kNone;
    }

private:
    static constexpr int kNone = -2;
    int next() {
        if (held_ == kNone) return getc_unlocked(f_);
        const int c = held_;
        held_ = kNone;
        return c;
    }
    FILE* f_;
    int la_ = kNone;
    int held_ = kNone;  // read behind a lone CR
};

// A stream that can seek, read a block at a time and set back to just behind
// the set at the end.
class BlockFileSource {
public:
    static constexpr size_t kBlock = 64 * 1024;
    // start: where the stream stands; block: kBlock bytes.
    BlockFileSource(FILE* f, off_t start, unsigned char* block) : f_(f), start_(start), block_(block) {}
    BlockFileSource(const BlockFileSource&) = delete;
    BlockFileSource& operator=(const BlockFileSource&) = delete;
    int peek() {
        if (at_ == end_ && !refill()) return kEof;
        if (block_[at_] == '\r') drop_cr();
        return block_[at_];
    }
    void advance() {
        if (at_ < end_) ++at_;
    }
    void skip_blanks(int& lines) { skip_blanks_bytewise(*this, lines); }
    size_t scan(uint8_t stop, char* out, size_t max, uint32_t& hash) {
        const size_t n = scan_bytes(stop, out, max);
        hash = qxatom_text_hash_n(out, std::min(n, max));
        return n;
    }
    void finish() { fseeko(f_, start_ + static_cast<off_t>(before_ + at_), SEEK_SET); }

private:
    size_t scan_bytes(uint8_t stop, char* out, size_t max) {
        size_t n = 0;
        while (n <= max && (at_ < end_ || refill())) {
            const unsigned char* p = block_ + at_;
            const unsigned char* limit = p + std::min(end_ - at_, max + 1 - n);
            const unsigned char* q = p;
            while (q < limit && !(kClasses.bits[*q + 1] & (stop | kCr))) ++q;
            const auto run = static_cast<size_t>(q - p);
            std::memcpy(out + n, p, run);
            n += run;
            at_ += run;
            if (q == limit) continue;
            if (*q != '\r') break;
            drop_cr();
            if (block_[at_] == '\n') {
                if (lf_stops(stop)) break;
                continue;  // the CR dropped, the LF taken as it stands
            }
            out[n++] = '\r';
            ++at_;
        }
        return n;
    }
    bool refill() {
        before_ += end_;
        at_ = 0;
        end_ = fread_unlocked(block_, 1, kBlock, f_);
        return end_ > 0;
    }
    // At a CR: steps onto the LF behind it, if there is one, reading on when
    // the CR ends the block.
    void drop_cr() {
        if (at_ + 1 == end_) {
            block_[0] = block_[at_];
            before_ += at_;
            at_ = 0;
            end_ = 1 + fread_unlocked(block_ + 1, 1, kBlock - 1, f_);
        }
        if (at_ + 1 < end_ && block_[at_ + 1] == '\n') ++at_;
    }

    FILE* f_;
    off_t start_;
    unsigned char* block_;
    size_t at_ = 0;
    size_t end_ = 0;
    uint64_t before_ = 0;  // where block_[0] stands, counted from start_
};

// Remembers the atoms of recently read names, so that the names a text keeps
// repeating (member names, common values) skip the process-wide table. One
// atom per slot, a new name taking the place of the one there: the table
// stays small enough for the processor's caches however many names a text
// holds. Each slot hands out references counted in advance (QxAtomStock),
// so that a name's sets take it without a count change of their own. The
// slots taken are listed, so that letting go of the atoms after a short
// text touches only those. The first names of a read go straight to the
// table: a short text, such as a message's, repeats a name a few times at
// most, and the cache's own references would cost more there than they
// save. The bound covers the names of a key exchange's messages.
class AtomCache {
public:
    // The name's atom (the null atom when memory runs out), valid until the
    // next call: a new name may take its slot. Eight bytes from the text's
    // last eight-byte step on must be readable.
    // table_hash: the text's hash as the atom table makes it.
    const QxAtom& get(const char* text, size_t len, uint32_t table_hash) {
        if (len == 0) return empty_;
        if (direct_left_ > 0) {
            --direct_left_;
            looked_up_ = QxAtom(text, len, table_hash);
            return looked_up_;
        }
        const Slot* s = find(text, len, table_hash);
        return s ? s->stock.atom() : null_;
    }
    // The same as a handle of its own.
    QxAtom take(const char* text, size_t len, uint32_t table_hash) {
        if (len == 0) return empty_;
        if (direct_left_ > 0) {
            --direct_left_;
            return QxAtom(text, len, table_hash);
        }
        Slot* s = find(text, len, table_hash);
        return s ? s->stock.take() : QxAtom();
    }

    // Empties the cache: the names read hold no atom past their read.
    void release() noexcept {
        direct_left_ = kDirectNames;
        looked_up_ = QxAtom();
        for (size_t i = 0; i < taken_count_; ++i) {
            Slot& s = slots_[taken_[i]];
            s.stock = QxAtomStock();
            s.hash = 0;
            s.len = 0;
        }
        taken_count_ = 0;
    }

private:
    static constexpr unsigned kSlotBits = 10;
    static constexpr int kDirectNames = 48;
    struct Slot {
        uint64_t hash = 0;
        size_t len = 0;  // 0: empty, as no cached name is empty
        QxAtomStock stock;
    };
    int direct_left_ = kDirectNames;
    QxAtom looked_up_;
    // The name's slot, filled on a miss; null when memory runs out.
    Slot* find(const char* text, size_t len, uint32_t table_hash) {
        const uint64_t h = hash(text, len);
        const auto index = static_cast<size_t>(h >> (64 - kSlotBits));
        Slot& s = slots_[index];
        // Equal lengths make the compare stay within the atom's text.
        if (s.hash == h && s.len == len && std::memcmp(s.stock.atom().text(), text, len) == 0) return &s;
        QxAtomStock stock(text, len, table_hash);
        if (stock.atom().is_null()) return nullptr;  // out of memory: not kept
        if (s.len == 0) taken_[taken_count_++] = static_cast<uint16_t>(index);
        s.hash = h;
        s.len = len;
        s.stock = std::move(stock);
        return &s;
    }
    static uint64_t hash(const char* s, size_t n) {
        uint64_t h = n * 0x9E3779B97F4A7C15ull;
        for (; n >= 8; s += 8, n -= 8) {
            uint64_t w;
            std::memcpy(&w, s, 8);
            h = (h ^ w) * 0xff51afd7ed558ccdull;
            h ^= h >> 32;
        }
        if (n) {
            // One whole word read and cut to the n bytes: byte-sized copies
            // read back as a word would stall the processor.
            uint64_t w;
            std::memcpy(&w, s, 8);
            if constexpr (std::endian::native == std::endian::little)
                w &= ~uint64_t(0) >> (64 - 8 * n);
            else
                w >>= 64 - 8 * n;
            h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
        }
        return h ^ (h >> 29);
    }

    std::array<Slot, size_t(1) << kSlotBits> slots_;
    std::array<uint16_t, size_t(1) << kSlotBits> taken_;
    size_t taken_count_ = 0;
    const QxAtom empty_ = QxAtom::empty_atom();
    const QxAtom null_;
};

// What a read works in: the scope, the name buffer and the atom cache. All
// are large beside the short texts that messages carry, so each thread keeps
// one between reads instead of setting them up for every read.
struct ReadWork {
    QxReadScope scope{nullptr};
    AtomCache atoms;
    // Room behind the longest name for the cache's word-wide reads.
    char name[kQxTextMaxName + 2 + 8] = {};
    bool busy = false;
};

// The thread's work area for the length of one read; a read started while
// another runs on the thread gets one of its own.
class ReadWorkLease {
public:
    explicit ReadWorkLease(QxSet* database) {
        thread_local std::unique_ptr<ReadWork> kept;
        if (!kept) kept = std::make_unique<ReadWork>();
        if (kept->busy) {
            own_ = std::make_unique<ReadWork>();
            work_ = own_.get();
        } else {
            work_ = kept.get();
        }
        work_->busy = true;
        work_->scope.reset(database);
    }
    ~ReadWorkLease() {
        work_->atoms.release();
        work_->busy = false;
    }
    ReadWorkLease(const ReadWorkLease&) = delete;
    ReadWorkLease& operator=(const ReadWorkLease&) = delete;
    ReadWork& work() const { return *work_; }

private:
    std::unique_ptr<ReadWork> own_;
    ReadWork* work_;
};

// Releases a set still owned by the reader.
class SetGuard {
public:
    explicit SetGuard(QxSet* set) : set_(set) {}
    ~SetGuard() {
        if (set_) QxSet_unref(set_);
    }
    SetGuard(const SetGuard&) = delete;
    SetGuard& operator=(const SetGuard&) = delete;
    QxSet* get() const { return set_; }
    QxSet* release() {
        QxSet* s = set_;
        set_ = nullptr;
        return s;
    }

private:
    QxSet* set_;
};

template <class Src>
class Reader {
public:
    Reader(Src& src, QxReadScope& scope, QxTextThreadState& st, ReadWork& work)
        : src_(src), scope_(scope), st_(st), atoms_(work.atoms), name_(work.name) {}

    QxSet* read_top() {
        skip_space();
        const bool by_name = src_.peek() != '(';
        QxSet* set = nullptr;
        if (read_value(set, false) != kOk) return nullptr;
        if (!by_name) return set;
        // A text that is one name stands for a set of the scope, most often
        // a database's object: the caller gets a set of its own.
        QxSet* copy = QxSet_copy(set, 0);
        if (!copy) out_of_memory();
        return copy;
    }

    void out_of_memory() { st_.error(kQxTextCannotAdd, "ERROR: Out of memory"); }

private:
    enum Result { kOk, kEnd, kSkip, kFail };

    void skip_space() {
        for (;;) {
            src_.skip_blanks(st_.line_number);
            if (src_.peek() != '#') return;
            // A comment runs to the end of its line; its LF is a blank.
            do src_.advance();
            while (!(class_of(src_.peek()) & kEndsComment));
        }
    }

    // Reads a bare or quoted name into name_; false after reporting.
    [[gnu::always_inline]] bool read_name(bool required, size_t& len) {
        const int c = src_.peek();
        len = 0;
        if (c == kEof) {
            if (!required) return true;
            st_.error(kQxTextUnexpectedEof, "ERROR: Cannot get name");
            return false;
        }
        if (c == '"') {
            src_.advance();
            len = src_.scan(kEndsQuoted, name_, kQxTextMaxName, name_hash_);
            if (len <= kQxTextMaxName && src_.peek() == '"') src_.advance();
        } else {
            len = src_.scan(kEndsBare, name_, kQxTextMaxName, name_hash_);
        }
        if (len > kQxTextMaxName) {
            st_.error(kQxTextNameTooLong, "ERROR: Cannot get name");
            return false;
        }
        name_[len] = '\0';
        return true;
    }

    Result read_value(QxSet*& out, bool required) {
        skip_space();
        const int c = src_.peek();
        if (c == kEof) {
            if (!required) return kEnd;
            st_.error(kQxTextUnexpectedEof, "ERROR: Cannot get name");
            return kFail;
        }
        if (c == '(') {
            src_.advance();
            out = read_set();
            return out ? kOk : kFail;
        }
        size_t len;
        if (!read_name(required, len)) return kFail;
        const QxAtom& name = atoms_.get(name_, len, name_hash_);
        if (QxSet* found = scope_.lookup(name)) {
            out = found;
            return kOk;
        }
        if (st_.collect_unresolved) {
            st_.record_unresolved(name_);
            return kSkip;
        }
        st_.error(kQxTextNotInScope, "ERROR: Cannot use <%s::%s>", scope_.top()->name().text(), name_);
        return kFail;
    }

    // After its '(': the name, the members and the ')'.
    QxSet* read_set() {
        size_t len;
        if (!read_name(false, len)) return nullptr;
        QxAtom set_name = atoms_.take(name_, len, name_hash_);
        if (set_name.is_null()) {
            out_of_memory();
            return nullptr;
        }
        SetGuard set(std::make_unique<QxSet>(std::move(set_name)).release());
        // The cache's atom may change with the next name read.
        const QxAtom& name = set.get()->name();
        if (!scope_.push(set.get())) {
            st_.error(kQxTextSyntaxError, "ERROR: Too deep nesting at <%s>", name.text());
            return nullptr;
        }
        for (;;) {
            skip_space();
            const int c = src_.peek();
            if (c == ')') {
                src_.advance();
                break;
            }
            if (c == kEof) {
                st_.error(kQxTextUnexpectedEof, "ERROR: Cannot get attribute name");
                return nullptr;
            }
            if (c != ':') {
                if (read_name(false, len)) st_.error(kQxTextSyntaxError, "ERROR: Bad format at name <%s>", name_);
                return nullptr;
            }
            src_.advance();
            const int d = src_.peek();
            len = 0;
            if (is_white(d)) {
                if (d == '\n') ++st_.line_number;
                src_.advance();
            } else if (!read_name(true, len)) {
                return nullptr;
            }
            QxAtom member_name = atoms_.take(name_, len, name_hash_);
            if (member_name.is_null()) {
                out_of_memory();
                return nullptr;
            }
            QxSet* value = nullptr;
            const Result r = read_value(value, true);
            if (r == kFail) return nullptr;
            if (r != kOk) continue;
            if (set.get()->add_member(std::move(member_name), value) != 0) {
                if (value->refcount() == 0) QxSet_unref(value);
                st_.error(kQxTextCannotAdd, "ERROR: Cannot add  <%s> to <%s>", member_name.text(), name.text());
                return nullptr;
            }
        }
        // Defined at the parent's depth once appended there (QxReadScope).
        scope_.pop();
        return set.release();
    }

    Src& src_;
    QxReadScope& scope_;
    QxTextThreadState& st_;
    AtomCache& atoms_;
    char* name_;
    uint32_t name_hash_ = 0;  // of the name in name_, as the atom table hashes it
};

template <class Src>
QxSet* read_one(Src& src, QxSet* database) {
    QxTextThreadState& st = qxtext_state();
    st.clear_messages();
    st.last_error = 0;
    QxSet* result = nullptr;
    try {
        ReadWorkLease lease(database);
        Reader<Src> reader(src, lease.work().scope, st, lease.work());
        result = reader.read_top();
    } catch (const std::bad_alloc&) {
        // A read cut short is a failed read, never an empty text.
        st.error(kQxTextCannotAdd, "ERROR: Out of memory");
        result = nullptr;
    }
    src.finish();
    return result;
}

}  // namespace

QxSet* qxset_read_file(FILE* stream, QxSet* database) {
    if (!stream) return nullptr;
    struct Lock {
        explicit Lock(FILE* f) : f_(f) { flockfile(f_); }
        ~Lock() { funlockfile(f_); }
        FILE* f_;
    } lock(stream);
    // Pipes and terminals cannot be set back by more than the one byte.
    if (const off_t start = ftello(stream); start >= 0) {
        if (std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[BlockFileSource::kBlock]); block) {
            BlockFileSource src(stream, start, block.get());
            return read_one(src, database);
        }
    }
    FileSource src(stream);
    return read_one(src, database);
}

QxSet* qxobj_read_next(FILE* stream) { return qxset_read_file(stream, nullptr); }

QxSet* qxset_read_text_scope(const char* text, QxSet* database) {
    if (!text) return nullptr;
    MemSource src(text);
    return read_one(src, database);
}

QxSet* qxset_read_text(const char* text) { return qxset_read_text_scope(text, nullptr); }

// The set text reader, over a C stream or a NUL-terminated text.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "lib/qxset/qxscope.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxset/qxtextstate.h"

namespace {

constexpr int kEof = -1;

// Byte classes; index c + 1 so that the end of input (-1) has a row.
constexpr uint8_t kSignificant = 1;
constexpr uint8_t kEndsComment = 2;
constexpr uint8_t kEndsQuoted = 4;
constexpr uint8_t kEndsBare = 8;

struct ClassTable {
    uint8_t bits[257];
    constexpr ClassTable() : bits() {
        for (int c = -1; c < 256; ++c) {
            uint8_t b = kSignificant;
            if (c == ' ' || c == '\t') b = 0;
            if (c == '\n' || c <= 0) b |= kEndsComment;
            if (c == '"' || c <= 0) b |= kEndsQuoted;
            if (c == ' ' || c == '\t' || c == '\n' || c == ')' || c <= 0) b |= kEndsBare;
            bits[c + 1] = b;
        }
    }
};
constexpr ClassTable kClasses;

inline uint8_t class_of(int c) { return kClasses.bits[c + 1]; }
inline bool is_white(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A text in memory: its NUL is the end of input, never passed.
class MemSource {
public:
    explicit MemSource(const char* text) : p_(reinterpret_cast<const unsigned char*>(text)) {}
    int peek() const { return *p_ ? *p_ : kEof; }
    void advance() {
        if (*p_) ++p_;
    }
    // Copies bytes up to the first of the class (not consumed) into out,
    // at most max + 1 of them; returns how many.
    size_t scan(uint8_t stop, char* out, size_t max) {
        const unsigned char* s = p_;
        const unsigned char* limit = s;
        while (!(kClasses.bits[*limit + 1] & stop) && static_cast<size_t>(limit - s) <= max) ++limit;
        // NUL sits in every class, so the loop never passes the end.
        const size_t n = static_cast<size_t>(limit - s);
        std::memcpy(out, s, n);
        p_ = limit;
        return n;
    }
    void finish() {}

private:
    const unsigned char* p_;
};

// A C stream, read under its lock; the one byte looked at but not taken is
// put back at the end, so the stream stands just behind the set.
class FileSource {
public:
    explicit FileSource(FILE* f) : f_(f) { flockfile(f_); }
    ~FileSource() { funlockfile(f_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    int peek() {
        if (la_ == kNone) la_ = getc_unlocked(f_);
        return la_ == EOF ? kEof : la_;
    }
    void advance() { la_ = kNone; }
    size_t scan(uint8_t stop, char* out, size_t max) {
        size_t n = 0;
        for (int c = peek(); !(class_of(c) & stop) && n <= max; c = peek()) {
            out[n++] = static_cast<char>(c);
            advance();
        }
        return n;
    }
    void finish() {
        if (la_ != kNone && la_ != EOF) ungetc(la_, f_);
        la_ = kNone;
    }

private:
    static constexpr int kNone = -2;
    FILE* f_;
    int la_ = kNone;
};

// Interns each distinct name once per read: later occurrences share the
// atom. The atoms stay where they are for the whole read.
class AtomCache {
public:
    const QxAtom& get(const char* text, size_t len) {
        if (len == 0) return empty_;
        const uint64_t h = hash(text, len);
        if ((count_ + 1) * 2 > table_.size()) grow();
        const size_t mask = table_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            Entry& e = table_[i];
            if (e.index == kFree) {
                QxAtom atom(text);
                if (atom.is_null()) return null_;  // out of memory: not kept
                atoms_.push_back(std::move(atom));
                e = Entry{h, static_cast<uint32_t>(len), static_cast<uint32_t>(atoms_.size() - 1)};
                ++count_;
                return atoms_.back();
            }
            const QxAtom& a = atoms_[e.index];
            if (e.hash == h && e.len == len && std::memcmp(a.text(), text, len) == 0) return a;
        }
    }

private:
    static constexpr uint32_t kFree = 0xffffffffu;
    struct Entry {
        uint64_t hash;
        uint32_t len;
        uint32_t index;
    };
    static uint64_t hash(const char* s, size_t n) {
        uint64_t h = n * 0x9E3779B97F4A7C15ull;
        for (; n >= 8; s += 8, n -= 8) {
            uint64_t w;
            std::memcpy(&w, s, 8);
            h = (h ^ w) * 0xff51afd7ed558ccdull;
            h ^= h >> 32;
        }
        if (n) {
            uint64_t w = 0;
            std::memcpy(&w, s, n);
            h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
        }
        return h ^ (h >> 29);
    }
    void grow() {
        std::vector<Entry> bigger(table_.empty() ? 256 : table_.size() * 2, Entry{0, 0, kFree});
        std::swap(bigger, table_);
        const size_t mask = table_.size() - 1;
        for (const Entry& e : bigger) {
            if (e.index == kFree) continue;
            size_t i = e.hash & mask;
            while (table_[i].index != kFree) i = (i + 1) & mask;
            table_[i] = e;
        }
    }

    std::vector<Entry> table_;
    std::deque<QxAtom> atoms_;
    size_t count_ = 0;
    QxAtom empty_ = QxAtom::empty_atom();
    QxAtom null_;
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

// Maps name atoms to sets; the newest entry of a name wins.
class NameIndex {
public:
    void put(const QxAtom& name, QxSet* set) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        Slot& s = probe(slots_, name.rep());
        if (!s.key) ++count_;
        s = Slot{name.rep(), set};
    }
    QxSet* get(const QxAtom& name) const {
        return slots_.empty() ? nullptr : probe(const_cast<std::vector<Slot>&>(slots_), name.rep()).set;
    }
    void clear() {
        if (count_) std::fill(slots_.begin(), slots_.end(), Slot{});
        count_ = 0;
    }

private:
    struct Slot {
        const void* key = nullptr;
        QxSet* set = nullptr;
    };
    static Slot& probe(std::vector<Slot>& slots, const void* key) {
        const size_t mask = slots.size() - 1;
        size_t i = static_cast<size_t>((reinterpret_cast<uintptr_t>(key) >> 3) * 0x9E3779B97F4A7C15ull >> 40) & mask;
        while (slots[i].key && slots[i].key != key) i = (i + 1) & mask;
        return slots[i];
    }
    void grow() {
        std::vector<Slot> bigger(slots_.empty() ? 64 : slots_.size() * 2);
        for (const Slot& s : slots_)
            if (s.key) probe(bigger, s.key) = s;
        slots_.swap(bigger);
    }
    std::vector<Slot> slots_;
    size_t count_ = 0;
};

// The reader's scope. A set read at a depth is defined there when it closes
// and is then appended to the set open at that depth, so the definitions of
// a depth are the named member sets of its open set, newest last. They are
// indexed only when a reference is looked up, which keeps reading a set as
// cheap as building it; the visible names are those of QxScope.
class ReadScope {
public:
    explicit ReadScope(QxSet* database) : database_(database) {
        static QxSet default_root{QxAtom::empty_atom()};
        levels_[0].set = database ? database : &default_root;
    }
    int depth() const { return depth_; }
    QxSet* top() const { return levels_[static_cast<size_t>(depth_)].set; }
    bool push(QxSet* set) {
        if (depth_ + 1 >= QxScope::kLevels) return false;
        Level& l = levels_[static_cast<size_t>(++depth_)];
        l.set = set;
        l.indexed = nullptr;
        l.index.clear();
        return true;
    }
    void pop() {
        if (depth_ > 0) --depth_;
    }
    QxSet* lookup(const QxAtom& name) {
        for (int d = depth_; d > 0; --d) {
            Level& l = levels_[static_cast<size_t>(d)];
            catch_up(l);
            if (QxSet* s = l.index.get(name)) return s;
        }
        if (!database_) return nullptr;
        if (!database_indexed_) {
            QxSetIter classes(database_);
            while (QxSet* cls = classes.next()) {
                QxSetIter objects(cls);
                while (QxSet* obj = objects.next()) database_index_.put(obj->name(), obj);
            }
            database_indexed_ = true;
        }
        return database_index_.get(name);
    }

private:
    using Node = QxSetMembers::Node;
    struct Level {
        QxSet* set = nullptr;
        const Node* indexed = nullptr;  // the last member indexed
        NameIndex index;
    };
    static void catch_up(Level& l) {
        const QxSetMembers* members = l.set->members();
        if (!members) return;
        const Node* n = l.indexed ? l.indexed->next.get() : members->head();
        for (; n; n = n->next.get()) {
            if (n->item.value && n->item.value->name().text()[0]) l.index.put(n->item.value->name(), n->item.value);
            l.indexed = n;
        }
    }

    std::array<Level, QxScope::kLevels> levels_;
    int depth_ = 0;
    QxSet* database_;
    NameIndex database_index_;
    bool database_indexed_ = false;
};

template <class Src>
class Reader {
public:
    Reader(Src& src, ReadScope& scope, QxTextThreadState& st) : src_(src), scope_(scope), st_(st) {}

    QxSet* read_top() {
        QxSet* set = nullptr;
        return read_value(set, false) == kOk ? set : nullptr;
    }

private:
    enum Result { kOk, kEnd, kSkip, kFail };

    void skip_space() {
        for (;;) {
            const int c = src_.peek();
            if (c == ' ' || c == '\t') {
                src_.advance();
            } else if (c == '\n') {
                ++st_.line_number;
                src_.advance();
            } else if (c == '#') {
                int d;
                do {
                    src_.advance();
                    d = src_.peek();
                } while (!(class_of(d) & kEndsComment));
                if (d == '\n') {
                    ++st_.line_number;
                    src_.advance();
                }
            } else {
                return;
            }
        }
    }

    // Reads a bare or quoted name into name_; false after reporting.
    bool read_name(bool required, size_t& len) {
        const int c = src_.peek();
        len = 0;
        if (c == kEof) {
            if (!required) return true;
            st_.error(kQxTextUnexpectedEof, "ERROR: Cannot get name");
            return false;
        }
        if (c == '"') {
            src_.advance();
            len = src_.scan(kEndsQuoted, name_, kQxTextMaxName);
            if (len <= kQxTextMaxName && src_.peek() == '"') src_.advance();
        } else {
            len = src_.scan(kEndsBare, name_, kQxTextMaxName);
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
        const QxAtom& name = atoms_.get(name_, len);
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
        const QxAtom& name = atoms_.get(name_, len);
        if (name.is_null()) return nullptr;
        SetGuard set(std::make_unique<QxSet>(name).release());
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
            const QxAtom& member_name = atoms_.get(name_, len);
            if (member_name.is_null()) return nullptr;
            QxSet* value = nullptr;
            const Result r = read_value(value, true);
            if (r == kFail) return nullptr;
            if (r != kOk) continue;
            if (set.get()->add_member(member_name, value) != 0) {
                if (value->refcount() == 0) QxSet_unref(value);
                st_.error(kQxTextCannotAdd, "ERROR: Cannot add  <%s> to <%s>", member_name.text(), name.text());
                return nullptr;
            }
        }
        // Defined at the parent's depth once appended there (ReadScope).
        scope_.pop();
        return set.release();
    }

    Src& src_;
    ReadScope& scope_;
    QxTextThreadState& st_;
    AtomCache atoms_;
    char name_[kQxTextMaxName + 2];
};

template <class Src>
QxSet* read_one(Src& src, QxSet* database) {
    QxTextThreadState& st = qxtext_state();
    st.clear_messages();
    st.last_error = 0;
    QxSet* result = nullptr;
    try {
        auto scope = std::make_unique<ReadScope>(database);
        auto reader = std::make_unique<Reader<Src>>(src, *scope, st);
        result = reader->read_top();
    } catch (const std::bad_alloc&) {
        result = nullptr;
    }
    src.finish();
    return result;
}

}  // namespace

QxSet* qxset_read_file(FILE* stream, QxSet* database) {
    if (!stream) return nullptr;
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

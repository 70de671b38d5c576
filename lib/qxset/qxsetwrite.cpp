// The set text writer, to a C stream, a caller's buffer or the thread's own
// growable buffer.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "lib/qxset/qxscope.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxset/qxtextstate.h"

namespace {

// Bytes that may stand in a bare name.
struct QuoteTable {
    bool bare[256];
    constexpr QuoteTable() : bare() {
        for (int c = 0; c < 256; ++c)
            bare[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-' || c == '@' || c == '!';
    }
};
constexpr QuoteTable kQuote;

// Where the text goes. A piece (one byte, or a name with its quotes) fits
// whole or fails; room for the NUL is always kept, and the text in memory is
// terminated where it ends: when finished, or when a piece did not fit.
class Sink {
public:
    enum class Mode { stream, caller, growable };

    Sink(FILE* f) : mode_(Mode::stream), f_(f) {}
    Sink(char* buf, size_t size) : mode_(Mode::caller), buf_(buf), cap_(size) {}
    explicit Sink(QxTextThreadState& st) : mode_(Mode::growable), st_(&st) {}

    bool begin() {
        if (mode_ == Mode::stream) {
            staging_.reset(new (std::nothrow) char[kStaging]);
            buf_ = staging_.get();
            cap_ = buf_ ? kStaging : 0;
        } else if (mode_ == Mode::growable) {
            if (!st_->out) st_->out.reset(new (std::nothrow) char[st_->out_size]);
            buf_ = st_->out.get();
            cap_ = buf_ ? st_->out_size : 0;
        }
        if (cap_ == 0) return false;
        buf_[0] = '\0';
        return true;
    }

    bool put(char c) {
        if (pos_ + 2 > cap_ && !room(1)) return false;
        buf_[pos_++] = c;
        return true;
    }
    bool put(const char* s, size_t n) {
        if (pos_ + n + 1 > cap_) {
            if (!room(n)) return false;
            // Longer than the whole staging buffer: straight to the stream.
            if (mode_ == Mode::stream && n + 1 > cap_) return std::fwrite(s, 1, n, f_) == n;
        }
        std::memcpy(buf_ + pos_, s, n);
        pos_ += n;
        return true;
    }
    bool tabs(int n) {
        const auto count = static_cast<size_t>(n);
        if (pos_ + count + 1 > cap_) {
            for (int i = 0; i < n; ++i)
                if (!put('\t')) return false;
            return true;
        }
        std::memset(buf_ + pos_, '\t', count);
        pos_ += count;
        return true;
    }
    // n bytes to fill at once where they fit without growing or flushing,
    // else null: the caller then writes piece by piece.
    char* claim(size_t n) {
        if (pos_ + n + 1 > cap_) return nullptr;
        char* p = buf_ + pos_;
        pos_ += n;
        return p;
    }
    // Ends the text in memory where it stands (also after a failure).
    void terminate() {
        if (mode_ != Mode::stream && cap_ > 0) buf_[pos_] = '\0';
    }
    // Streams: hands what is staged to the C library.
    bool finish() {
        terminate();
        return mode_ != Mode::stream || flush();
    }
    char* text() const { return buf_; }

private:
    static constexpr size_t kStaging = 64 * 1024;

    bool flush() {
        const size_t n = pos_;
        pos_ = 0;
        return n == 0 || std::fwrite(buf_, 1, n, f_) == n;
    }

    bool room(size_t n) {
        switch (mode_) {
        case Mode::stream:
            return flush();
        case Mode::caller:
            terminate();
            return false;
        case Mode::growable: {
            size_t size = st_->out_size;
            while (pos_ + n + 1 > size) {
                if (size > (SIZE_MAX >> 2)) return false;
                size *= 2;
            }
            std::unique_ptr<char[]> bigger(new (std::nothrow) char[size]);
            if (!bigger) return false;
            std::memcpy(bigger.get(), buf_, pos_);
            st_->out = std::move(bigger);
            st_->out_size = size;
            buf_ = st_->out.get();
            cap_ = size;
            return true;
        }
        }
        return false;
    }

    Mode mode_;
    FILE* f_ = nullptr;
    char* buf_ = nullptr;
    size_t cap_ = 0;
    size_t pos_ = 0;
    QxTextThreadState* st_ = nullptr;
    std::unique_ptr<char[]> staging_;
};

// Where a name stands decides which bare names read back whole.
enum class Place { set_name, member_name, reference };

struct NameInfo {
    size_t len = 0;
    bool plain = true;      // only bytes that may stand bare
    bool has_quote = false;
    bool ends_bare = false;  // holds a byte that ends a bare name
};

NameInfo name_info(const char* text) {
    NameInfo info;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    for (;;) {
        // NUL is not a bare byte: the run stops at the end.
        while (kQuote.bare[s[info.len]]) ++info.len;
        const unsigned char c = s[info.len];
        if (c == '\0') return info;
        info.plain = false;
        if (c == '"') info.has_quote = true;
        if (c == ' ' || c == '\t' || c == '\n' || c == ')') info.ends_bare = true;
        ++info.len;
    }
}

// A name holding '"' is written bare where a reader takes it back whole: it
// holds nothing that ends a bare name, and it cannot be taken for a quoted
// name, nor, as a value, for a comment or a set.
bool bare_reads_back(const char* text, const NameInfo& info, Place place) {
    if (info.plain) return true;
    if (!info.has_quote || info.ends_bare || text[0] == '"') return false;
    return place != Place::reference || (text[0] != '#' && text[0] != '(');
}

// The name's quoted form has no escape: a quote inside it can only become
// an apostrophe, and the name then reads back changed.
bool changes_on_write(const char* text, const NameInfo& info, Place place) {
    return info.has_quote && !bare_reads_back(text, info, place);
}

class Writer {
public:
    Writer(Sink& sink, QxScope& scope, QxTextThreadState& st, bool by_name)
        : sink_(sink), scope_(scope), st_(st), by_name_(by_name) {}

    bool write_set(const QxSet* set, int depth) {
        const QxAtom& name = set->name();
        const bool named = name.text()[0] != '\0';
        const NameInfo info = named ? name_info(name.text()) : NameInfo{};
        // The name a reader will define this set under: most often the name
        // itself, used as it stands without taking a reference.
        QxAtom changed;
        const QxAtom* read_back = &name;
        if (named) {
            if (changes_on_write(name.text(), info, Place::set_name)) {
                changed = QxAtom(apostrophes(name, info).c_str());
                if (changed.is_null()) return false;
                read_back = &changed;
            }
            // A reference only where a reader finds this very set under the
            // name (keyed by name: any set of that name).
            const QxSet* seen = scope_.lookup(QxScope::key(*read_back));
            if (seen && (by_name_ || seen == set) && !changes_on_write(name.text(), info, Place::reference))
                return write_name(name, info, Place::reference) && sink_.put('\n');
        }
        if (depth + 1 >= QxScope::kLevels) {
            st_.error(kQxTextSyntaxError, "ERROR: Too deep nesting at <%s>", name.text());
            return false;
        }
        const QxSetMembers* members = set->members();
        const bool open = members && members->count() > 0;
        if (!write_head(name, info, named, open)) return false;
        if (open) {
            scope_.push(const_cast<QxSet*>(set));
            for (auto* n = members->head(); n; n = n->next.get()) {
                const QxSetEntry& e = n->item;
                if (e.name.text()[0] == '_' || !e.value) continue;
                if (!write_member_name(e.name, depth + 1) || !write_set(e.value, depth + 1)) return false;
            }
            scope_.pop();
        }
        if (!write_tail(open ? depth : 0)) return false;
        if (named && !scope_.define(QxScope::key(*read_back), const_cast<QxSet*>(set))) {
            st_.error(kQxTextCannotAdd, "ERROR: Cannot define <%s::%s>", scope_.top()->name().text(), name.text());
            return false;
        }
        return true;
    }

private:
    // Most pieces are written where the sink has room for a whole line part
    // at once; near a full caller's buffer, or when the buffer must grow,
    // the same bytes go piece by piece, which fails where the text stops.

    // "(name", and the line end when members follow.
    [[gnu::always_inline]] bool write_head(const QxAtom& name, const NameInfo& info, bool named, bool open) {
        const bool bare = !named || bare_reads_back(name.text(), info, Place::set_name);
        if (char* p = bare ? sink_.claim(1 + info.len + (open ? 1 : 0)) : nullptr) {
            *p++ = '(';
            qxtext_copy(p, name.text(), info.len);
            if (open) p[info.len] = '\n';
            return true;
        }
        return sink_.put('(') && (!named || write_name(name, info, Place::set_name)) && (!open || sink_.put('\n'));
    }

    // The member's line up to its set: "\t...\t:name ".
    [[gnu::always_inline]] bool write_member_name(const QxAtom& name, int tabs) {
        const NameInfo info = name_info(name.text());
        const auto indent = static_cast<size_t>(tabs);
        if (char* p = bare_reads_back(name.text(), info, Place::member_name) ? sink_.claim(indent + info.len + 2)
                                                                              : nullptr) {
            std::memset(p, '\t', indent);
            p[indent] = ':';
            qxtext_copy(p + indent + 1, name.text(), info.len);
            p[indent + 1 + info.len] = ' ';
            return true;
        }
        return sink_.tabs(tabs) && sink_.put(':') && write_name(name, info, Place::member_name) && sink_.put(' ');
    }

    // The indentation of the closing parenthesis, it and the line end.
    [[gnu::always_inline]] bool write_tail(int tabs) {
        const auto indent = static_cast<size_t>(tabs);
        if (char* p = sink_.claim(indent + 2)) {
            std::memset(p, '\t', indent);
            p[indent] = ')';
            p[indent + 1] = '\n';
            return true;
        }
        return sink_.tabs(tabs) && sink_.put(')') && sink_.put('\n');
    }

    const std::string& apostrophes(const QxAtom& name, const NameInfo& info) {
        quoted_.assign(name.text(), info.len);
        for (char& c : quoted_)
            if (c == '"') c = '\'';
        return quoted_;
    }

    bool write_name(const QxAtom& name, const NameInfo& info, Place place) {
        if (bare_reads_back(name.text(), info, place)) return sink_.put(name.text(), info.len);
        apostrophes(name, info);
        quoted_.insert(quoted_.begin(), '"');
        quoted_ += '"';
        return sink_.put(quoted_.data(), quoted_.size());
    }

    Sink& sink_;
    QxScope& scope_;
    QxTextThreadState& st_;
    bool by_name_;
    std::string quoted_;
};

// The scope of a write without a database, kept per thread between writes:
// setting one up costs more than writing the short texts of messages. A
// write started while another runs on the thread gets one of its own.
class ScopeLease {
public:
    explicit ScopeLease(QxSet* database) {
        thread_local Kept kept;
        if (database || kept.busy) {
            own_ = std::make_unique<QxScope>(database, QxScope::Keying::by_name);
            scope_ = own_.get();
        } else {
            kept_ = &kept;
            kept.busy = true;
            scope_ = &kept.scope;
        }
    }
    ~ScopeLease() {
        if (!kept_) return;
        kept_->scope.clear();
        kept_->busy = false;
    }
    ScopeLease(const ScopeLease&) = delete;
    ScopeLease& operator=(const ScopeLease&) = delete;
    QxScope& scope() const { return *scope_; }

private:
    struct Kept {
        QxScope scope;
        bool busy = false;
    };
    std::unique_ptr<QxScope> own_;
    Kept* kept_ = nullptr;
    QxScope* scope_;
};

bool write_text(Sink& sink, const QxSet* set, QxSet* database, bool by_name) {
    QxTextThreadState& st = qxtext_state();
    try {
        if (!sink.begin()) return false;
        if (!set) return sink.finish();
        ScopeLease lease(database);
        if (!lease.scope().ok()) return false;
        Writer writer(sink, lease.scope(), st, by_name);
        const bool written = writer.write_set(set, 0);
        return sink.finish() && written;
    } catch (const std::bad_alloc&) {
        sink.terminate();
        return false;
    }
}

char* sprint(char* buffer, size_t size, const QxSet* set, QxSet* database, bool by_name) {
    if (buffer) {
        Sink sink(buffer, size);
        return write_text(sink, set, database, by_name) ? buffer : nullptr;
    }
    Sink sink(qxtext_state());
    return write_text(sink, set, database, by_name) ? sink.text() : nullptr;
}

}  // namespace

int qxset_fprint(FILE* stream, const QxSet* set, QxSet* database) {
    if (!stream) return -1;
    Sink sink(stream);
    return write_text(sink, set, database, false) ? 0 : -1;
}

int qxset_print(FILE* stream, const QxSet* set) { return qxset_fprint(stream ? stream : stdout, set, nullptr); }

int qxset_print_scope(FILE* stream, const QxSet* set, QxSet* database) {
    return qxset_fprint(stream ? stream : stdout, set, database);
}

char* qxset_sprint_scope(char* buffer, size_t size, const QxSet* set, QxSet* database) {
    return sprint(buffer, size, set, database, false);
}

char* qxset_sprint(char* buffer, size_t size, const QxSet* set) { return sprint(buffer, size, set, nullptr, false); }

char* qxset_to_text(char* buffer, size_t size, const QxSet* set) { return qxset_sprint(buffer, size, set); }

char* qxset_sprint_names(char* buffer, size_t size, const QxSet* set) {
    return sprint(buffer, size, set, nullptr, true);
}

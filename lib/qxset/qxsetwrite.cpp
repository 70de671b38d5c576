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

// Where the text goes. The text in memory stays NUL-terminated after every
// piece; a piece (one byte, or a name with its quotes) fits whole or fails.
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
        buf_[pos_] = '\0';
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
        buf_[pos_] = '\0';
        return true;
    }
    bool tabs(int n) {
        for (int i = 0; i < n; ++i)
            if (!put('\t')) return false;
        return true;
    }
    // Streams: hands what is staged to the C library.
    bool finish() { return mode_ != Mode::stream || flush(); }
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
            return false;
        case Mode::growable: {
            size_t size = st_->out_size;
            while (pos_ + n + 1 > size) {
                if (size > (SIZE_MAX >> 2)) return false;
                size *= 2;
            }
            std::unique_ptr<char[]> bigger(new (std::nothrow) char[size]);
            if (!bigger) return false;
            std::memcpy(bigger.get(), buf_, pos_ + 1);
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

// A name holding '"' can stand bare when nothing in it ends a bare name and
// it cannot be taken for a quote, a comment, a set or a member.
bool quote_safe_bare(const unsigned char* s, size_t n) {
    if (s[0] == '"' || s[0] == '#' || s[0] == '(' || s[0] == ':') return false;
    for (size_t i = 0; i < n; ++i)
        if (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == ')') return false;
    return true;
}

class Writer {
public:
    Writer(Sink& sink, QxScope& scope, QxTextThreadState& st, bool by_name)
        : sink_(sink), scope_(scope), st_(st), by_name_(by_name) {}

    bool write_set(const QxSet* set, int depth) {
        const QxAtom& name = set->name();
        const bool named = name.text()[0] != '\0';
        if (named) {
            // A reference only where a reader will find this very set under
            // the name (or, keyed by name, any set of that name).
            const QxSet* seen = scope_.lookup(QxScope::key(name));
            if (seen && (by_name_ || seen == set)) return write_name(name) && sink_.put('\n');
        }
        if (depth + 1 >= QxScope::kLevels) {
            st_.error(kQxTextSyntaxError, "ERROR: Too deep nesting at <%s>", name.text());
            return false;
        }
        if (!sink_.put('(') || !write_name(name)) return false;
        if (const QxSetMembers* members = set->members(); members && members->count() > 0) {
            if (!sink_.put('\n')) return false;
            scope_.push(const_cast<QxSet*>(set));
            for (auto* n = members->head(); n; n = n->next.get()) {
                const QxSetEntry& e = n->item;
                if (e.name.text()[0] == '_' || !e.value) continue;
                if (!sink_.tabs(depth + 1) || !sink_.put(':') || !write_name(e.name) || !sink_.put(' ') ||
                    !write_set(e.value, depth + 1))
                    return false;
            }
            scope_.pop();
            if (!sink_.tabs(depth)) return false;
        }
        if (!sink_.put(')') || !sink_.put('\n')) return false;
        if (named && !scope_.define(QxScope::key(name), const_cast<QxSet*>(set))) {
            st_.error(kQxTextCannotAdd, "ERROR: Cannot define <%s::%s>", scope_.top()->name().text(), name.text());
            return false;
        }
        return true;
    }

private:
    bool write_name(const QxAtom& name) {
        const auto* s = reinterpret_cast<const unsigned char*>(name.text());
        size_t n = 0;
        bool bare = true;
        bool has_quote = false;
        for (; s[n]; ++n) {
            if (!kQuote.bare[s[n]]) bare = false;
            if (s[n] == '"') has_quote = true;
        }
        if (bare || (has_quote && quote_safe_bare(s, n))) return sink_.put(name.text(), n);
        // No escape exists: a quote inside a quoted name becomes an apostrophe.
        quoted_.assign(1, '"');
        quoted_.append(name.text(), n);
        for (size_t i = 1; i <= n; ++i)
            if (quoted_[i] == '"') quoted_[i] = '\'';
        quoted_ += '"';
        return sink_.put(quoted_.data(), quoted_.size());
    }

    Sink& sink_;
    QxScope& scope_;
    QxTextThreadState& st_;
    bool by_name_;
    std::string quoted_;
};

bool write_text(Sink& sink, const QxSet* set, QxSet* database, bool by_name) {
    QxTextThreadState& st = qxtext_state();
    try {
        if (!sink.begin()) return false;
        if (!set) return sink.finish();
        QxScope scope(database, QxScope::Keying::by_name);
        if (!scope.ok()) return false;
        Writer writer(sink, scope, st, by_name);
        const bool written = writer.write_set(set, 0);
        return sink.finish() && written;
    } catch (const std::bad_alloc&) {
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

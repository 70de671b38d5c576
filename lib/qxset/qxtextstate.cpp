#include "lib/qxset/qxtextstate.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr size_t kMaxLine = 2048;
constexpr size_t kMaxMessage = 1848;

const char* const kKindTexts[] = {
    "", "Unexpected EOF", "Syntax Error", "Non List Definition", "Not in Scope", "Cannot Add Attribute", "Name Too Long",
};

}  // namespace

QxTextThreadState& qxtext_state() {
    thread_local QxTextThreadState state;
    return state;
}

void QxTextThreadState::append_line(std::string line) {
    if (line_count > kMaxLines) return;
    if (line_count == kMaxLines) line = "Too many errors...\n";
    lines[static_cast<size_t>(line_count)] = std::move(line);
    line_ptrs[static_cast<size_t>(line_count)] = lines[static_cast<size_t>(line_count)].c_str();
    ++line_count;
    line_ptrs[static_cast<size_t>(line_count)] = nullptr;
}

void QxTextThreadState::error(int kind, const char* fmt, ...) {
    if (kind > 0 && kind <= kQxTextNameTooLong) last_error = kind;
    if (line_count > kMaxLines) return;
    try {
        std::string line;
        if (has_source) {
            char prefix[kMaxLine];
            std::snprintf(prefix, sizeof prefix, "\"%s\", line %d: ", source.c_str(), line_number + 1);
            line = prefix;
        }
        char message[kMaxMessage + 1];
        const size_t room = line.size() < kMaxMessage ? kMaxMessage - line.size() : 0;
        va_list args;
        va_start(args, fmt);
        std::vsnprintf(message, room + 1, fmt, args);
        va_end(args);
        line += message;
        if (kind > 0 && kind <= kQxTextNameTooLong) {
            line += ": ";
            line += kKindTexts[kind];
        }
        line += '\n';
        if (line.size() > kMaxLine) {
            line.resize(kMaxLine - 1);
            line += '\n';
        }
        append_line(std::move(line));
    } catch (const std::bad_alloc&) {
    }
}

void QxTextThreadState::record_unresolved(const char* name) {
    const size_t len = std::strlen(name);
    for (int i = 0; i < line_count; ++i) {
        const std::string& l = lines[static_cast<size_t>(i)];
        if (l.size() == len + 1 && l.compare(0, len, name) == 0 && l[len] == '\n') return;
    }
    try {
        std::string line(name, len);
        line += '\n';
        append_line(std::move(line));
    } catch (const std::bad_alloc&) {
    }
}

void qxset_set_source(const char* name) {
    QxTextThreadState& st = qxtext_state();
    try {
        st.source = name ? name : "";
        st.has_source = name != nullptr;
    } catch (const std::bad_alloc&) {
        st.has_source = false;
    }
    st.line_number = 0;
}

const char* const* qxset_messages() {
    QxTextThreadState& st = qxtext_state();
    return st.line_count ? st.line_ptrs.data() : nullptr;
}

int qxset_last_error() { return qxtext_state().last_error; }

void qxset_collect_unresolved(int on) {
    QxTextThreadState& st = qxtext_state();
    if (on == 1) {
        st.source.clear();
        st.has_source = false;
        st.clear_messages();
        st.collect_unresolved = true;
    } else {
        st.collect_unresolved = false;
    }
}

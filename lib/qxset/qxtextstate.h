// Working state of the set text reader and writer, one per thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "lib/qxset/qxsettext.h"

struct QxTextThreadState {
    static constexpr int kMaxLines = 30;

    // The message lines, null terminated in line_ptrs.
    std::array<std::string, kMaxLines + 1> lines;
    std::array<const char*, kMaxLines + 2> line_ptrs{};
    int line_count = 0;
    int last_error = 0;

    std::string source;
    bool has_source = false;
    int line_number = 0;

    // References not in scope are recorded instead of failing the read.
    bool collect_unresolved = false;

    // The growable output buffer of memory writes without a caller's buffer.
    std::unique_ptr<char[]> out;
    size_t out_size = 1000;

    void clear_messages() {
        line_count = 0;
        line_ptrs[0] = nullptr;
    }
    // Appends a formatted message line ending in the kind's text.
    void error(int kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // Adds "name\n" unless a line already holds exactly that.
    void record_unresolved(const char* name);

private:
    void append_line(std::string line);
};

QxTextThreadState& qxtext_state();

// Copies n bytes, inline for the short names that most texts hold (with
// two overlapping moves that stay within the n bytes), else by memcpy.
inline void qxtext_copy(char* to, const char* from, size_t n) {
    if (n >= 8 && n <= 16) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n < 4) {
        for (size_t i = 0; i < n; ++i) to[i] = from[i];
    } else {
        std::memcpy(to, from, n);
    }
}

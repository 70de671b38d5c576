#include "qxauth/http_str.h"

#include <cstdlib>
#include <cstring>

#include "lib/qxu/qxprint.h"

namespace {

struct CharMaps {
    unsigned char m[4][256];
    CharMaps() {
        for (int map = 0; map < 4; ++map) {
            for (int c = 0; c < 256; ++c) {
                int v = c;
                if ((map & 1) && c >= 'A' && c <= 'Z') v = c - 'A' + 'a';
                if ((map & 2) && c == '\t') v = ' ';
                m[map][c] = static_cast<unsigned char>(v);
            }
        }
    }
};

const CharMaps& maps() {
    static const CharMaps m;
    return m;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Position of the terminator: the first CR LF pair or NUL, or NUL alone in
// NUL mode.
size_t term_pos(const char* t, int nul_mode) {
    if (nul_mode) return std::strlen(t);
    size_t i = 0;
    while (t[i] != '\0' && !(t[i] == '\r' && t[i + 1] == '\n')) ++i;
    return i;
}

size_t term_len(int nul_mode) { return nul_mode ? 1 : 2; }

void put_term(char* at, int nul_mode) {
    if (nul_mode) {
        at[0] = '\0';
    } else {
        at[0] = '\r';
        at[1] = '\n';
    }
}

// A copy of n bytes followed by the mode's terminator.
char* copy_with_term(const char* from, size_t n, int nul_mode) {
    char* out = static_cast<char*>(std::malloc(n + term_len(nul_mode)));
    if (!out) {
        qx_error_log(0, 0, "Memory allocation error");
        return nullptr;
    }
    std::memcpy(out, from, n);
    put_term(out + n, nul_mode);
    return out;
}

// Tries to match the needle at hay[start]. On success *end is the position
// after the match (blanks behind it skipped) and *last the position after
// the needle's last matched byte.
bool match_at(const char* hay, size_t limit, size_t start, const char* needle, size_t nlen,
              const unsigned char* map, int blank_mode, size_t* end, size_t* last) {
    const bool fold_blanks = blank_mode == 0 || blank_mode == 1;
    size_t i = 0, j = start, after = start;
    auto skip_blanks = [&] {
        while (i < nlen && is_blank(needle[i])) ++i;
        while (j < limit && is_blank(hay[j])) ++j;
    };
    while (i < nlen) {
        if (j < limit && map[static_cast<unsigned char>(hay[j])] == map[static_cast<unsigned char>(needle[i])]) {
            ++i;
            ++j;
            after = j;
            if (fold_blanks) skip_blanks();
            continue;
        }
        // A blank of the needle may stand for no blank at all.
        if (blank_mode == 0 && is_blank(needle[i])) {
            while (i < nlen && is_blank(needle[i])) ++i;
            continue;
        }
        return false;
    }
    *end = j;
    *last = after;
    return true;
}

size_t hay_limit(const char* hay, int hay_len, int nul_mode) {
    return hay_len < 0 ? term_pos(hay, nul_mode) : static_cast<size_t>(hay_len);
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

bool at_field_start(const char* text, size_t pos, int nul_mode) {
    if (pos == 0) return true;
    char prev = text[pos - 1];
    if (nul_mode) return prev == '&';
    return prev == '\n' || prev == ' ' || prev == '\t' || prev == ',' || prev == ';';
}

}  // namespace

int http_strlen(const char* text, int nul_mode) {
    return text ? static_cast<int>(term_pos(text, nul_mode)) : 0;
}

char* http_strdup(const char* text) {
    return copy_with_term(text, term_pos(text, 0), 0);
}

char* http_strcat(char* dst, const char* src) {
    size_t at = term_pos(dst, 0);
    size_t n = term_pos(src, 0);
    std::memmove(dst + at, src, n);
    put_term(dst + at + n, 0);
    return dst;
}

char* http_strcat_grow(char* buf, const char* src) {
    size_t a = term_pos(buf, 0), b = term_pos(src, 0);
    char* grown = static_cast<char*>(std::realloc(buf, a + b + 2));
    if (!grown) {
        qx_error_log(0, 0, "Memory allocation error");
        return nullptr;
    }
    return http_strcat(grown, src);
}

char* http_strterm(char* text) {
    text[term_pos(text, 0)] = '\0';
    return text;
}

const unsigned char* http_char_map(int fold_case, int tab_as_blank) {
    return maps().m[(fold_case ? 1 : 0) | (tab_as_blank ? 2 : 0)];
}

int http_strncmp(const char* a, const char* b, int fold_case, int count) {
    if (!a || !b) return a ? 1 : (b ? -1 : 0);
    const unsigned char* map = http_char_map(fold_case, 0);
    size_t la = term_pos(a, 0), lb = term_pos(b, 0);
    size_t n = la < lb ? la : lb;
    for (size_t k = 0; k < n; ++k) {
        int d = map[static_cast<unsigned char>(a[k])] - map[static_cast<unsigned char>(b[k])];
        if (d != 0) return d;
        if (count > 0 && k + 1 == static_cast<size_t>(count)) return 0;
    }
    return la > lb ? 1 : (la < lb ? -1 : 0);
}

int http_strncasecmp(const char* a, const char* b, int count) { return http_strncmp(a, b, 1, count); }

const char* http_strsearch(const char* haystack, const char* needle, int fold_case, int blank_mode,
                           int return_end, int hay_len, int nul_mode) {
    size_t nlen = term_pos(needle, nul_mode);
    if (nlen == 0) return haystack;
    if (hay_len == 0 || hay_len < -1) return nullptr;
    size_t limit = hay_limit(haystack, hay_len, nul_mode);
    const unsigned char* map = http_char_map(fold_case, 0);
    for (size_t s = 0; s < limit; ++s) {
        size_t end, last;
        if (match_at(haystack, limit, s, needle, nlen, map, blank_mode, &end, &last))
            return haystack + (return_end ? end : s);
    }
    return nullptr;
}

char* http_split_token(const char* text, const char* delims, const char* escape, const char** delim) {
    if (delim) *delim = nullptr;
    if (!text) return nullptr;
    size_t n = std::strlen(text);
    size_t esc = escape ? std::strlen(escape) : 0;
    size_t at = n;
    if (delims) {
        size_t k = 0;
        while (k < n) {
            k += std::strcspn(text + k, delims);
            if (k >= n) break;
            if (esc && std::strncmp(text + k, escape, esc) == 0) {
                k += esc;
                continue;
            }
            at = k;
            break;
        }
    }
    if (at < n && delim) *delim = text + at;
    return copy_with_term(text, at, 1);
}

void http_undouble_char(char* text, char c) {
    if (!text || c == '\0') return;
    char* w = text;
    for (const char* r = text; *r; ++r) {
        *w++ = *r;
        if (*r == c && r[1] == c) ++r;
    }
    *w = '\0';
}

void http_replace_char(char* text, char from, char to) {
    if (!text || from == '\0' || to == '\0') return;
    replace_char_all(text, from, to);
}

char* replace_char_all(char* text, char from, char to) {
    for (char* p = text; *p; ++p)
        if (*p == from) *p = to;
    return text;
}

char* http_get_field(const char* text, const char* name, const char* opening, const char* closing,
                     int len, int nul_mode) {
    if (!text || !name) return nullptr;
    size_t nlen = term_pos(name, nul_mode);
    if (nlen == 0 || len == 0 || len < -1) return nullptr;
    size_t limit = hay_limit(text, len, nul_mode);
    const unsigned char* map = http_char_map(1, 0);
    // A name ending in a letter or digit must not run on into a longer name.
    const bool word_end = is_name_char(name[nlen - 1]);
    for (size_t s = 0; s < limit; ++s) {
        size_t end, last;
        if (!at_field_start(text, s, nul_mode) ||
            !match_at(text, limit, s, name, nlen, map, 0, &end, &last))
            continue;
        if (word_end && last < limit && is_name_char(text[last])) continue;
        // The rest runs to the terminator (or the end of the given length).
        size_t stop = end;
        while (stop < limit && text[stop] != '\0' &&
               !(!nul_mode && text[stop] == '\r' && stop + 1 < limit && text[stop + 1] == '\n'))
            ++stop;
        const char* rest = text + end;
        size_t rlen = stop - end;
        if (!opening) return copy_with_term(rest, rlen, nul_mode);
        const char* open = rlen ? std::strchr(opening, rest[0]) : nullptr;
        if (!open || rest[0] == '\0') return nullptr;
        size_t idx = static_cast<size_t>(open - opening);
        const char* value = rest + 1;
        size_t vlen = rlen - 1;
        if (closing && idx < std::strlen(closing)) {
            const void* close = std::memchr(value, closing[idx], vlen);
            if (close) vlen = static_cast<size_t>(static_cast<const char*>(close) - value);
        }
        return copy_with_term(value, vlen, nul_mode);
    }
    return nullptr;
}

char* http_get_header_value(const char* text, const char* name, const char* opening,
                            const char* closing) {
    return http_get_field(text, name, opening, closing, -1, 0);
}

char* http_get_form_value(const char* text, const char* name, const char* opening,
                          const char* closing) {
    return http_get_field(text, name, opening, closing, -1, 1);
}

const char* http_header_value(const char* line, const char* name) {
    if (!line || !name) return nullptr;
    const unsigned char* map = http_char_map(1, 0);
    size_t k = 0;
    for (; name[k]; ++k)
        if (map[static_cast<unsigned char>(line[k])] != map[static_cast<unsigned char>(name[k])])
            return nullptr;
    const char* p = line + k;
    while (is_blank(*p)) ++p;
    if (*p != ':') return nullptr;
    ++p;
    while (is_blank(*p)) ++p;
    return p;
}

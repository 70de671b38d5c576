#include "lib/qxu/qxurl.h"

#include <cctype>
#include <cstring>
#include <string_view>
#include <strings.h>

namespace {

constexpr size_t kExemptWindow = 33;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The number of dots of a segment that holds only dots ("." or "%2e"),
// 0 for any other segment.
int dot_segment(std::string_view seg) {
    int dots = 0;
    size_t i = 0;
    while (i < seg.size()) {
        if (seg[i] == '.') {
            ++i;
        } else if (seg[i] == '%' && i + 2 < seg.size() && seg[i + 1] == '2' && (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
            i += 3;
        } else {
            return 0;
        }
        if (++dots > 2) return 0;
    }
    return dots;
}

bool exempt_before(const std::string& out, const char* const* exempt) {
    if (!exempt) return false;
    std::string_view tail(out);
    if (tail.size() > kExemptWindow) tail = tail.substr(tail.size() - kExemptWindow);
    for (const char* const* p = exempt; *p; ++p) {
        size_t n = std::strlen(*p);
        if (n > 0 && n <= tail.size() && ::strncasecmp(tail.data() + tail.size() - n, *p, n) == 0) return true;
    }
    return false;
}

}  // namespace

bool collapse_path(const char* path, const char* const* exempt, std::string* out) {
    if (!path || !*path || !out) return false;
    std::string_view in(path);
    std::string res;
    size_t i = 0;
    while (i < in.size()) {
        char c = in[i];
        if (c == '?') {
            res.append(in.substr(i));
            break;
        }
        if (c != '/') {
            res += c;
            ++i;
            continue;
        }
        if (i + 1 < in.size() && in[i + 1] == '/') {
            if (exempt_before(res, exempt)) res += '/';
            ++i;
            continue;
        }
        size_t end = in.find_first_of("/?", i + 1);
        if (end == std::string_view::npos) end = in.size();
        int dots = dot_segment(in.substr(i + 1, end - i - 1));
        if (dots == 0) {
            res += '/';
            ++i;
            continue;
        }
        if (dots == 2) {
            if (res.empty()) return false;
            size_t slash = res.rfind('/');
            res.erase(slash == std::string::npos ? 0 : slash);
        }
        i = end;
        // "/a/." and "/a/.." end in a directory.
        if (i == in.size() || in[i] == '?') res += '/';
    }
    if (res.empty()) return false;
    *out = std::move(res);
    return true;
}

bool url_unescape(const char* path, int lower, std::string* out) {
    if (!path || !out) return false;
    std::string res;
    bool dotted = false;
    for (size_t i = 0; path[i]; ++i) {
        char c = path[i];
        if (c == '%' && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0) {
            c = static_cast<char>(hex_value(path[i + 1]) << 4 | hex_value(path[i + 2]));
            i += 2;
        }
        if (c == '/' && !res.empty() && res.back() == '/') continue;
        if (lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        res += c;
    }
    // Only a text with a dot segment goes through collapse_path, so that an
    // unescaped NUL or "?" elsewhere stays as it was.
    for (size_t i = 0; i < res.size() && res[i] != '?'; ++i) {
        if (res[i] != '/') continue;
        size_t end = res.find_first_of("/?", i + 1);
        std::string_view seg = std::string_view(res).substr(i + 1, (end == std::string::npos ? res.size() : end) - i - 1);
        if (seg == "." || seg == "..") dotted = true;
    }
    if (dotted) {
        std::string collapsed;
        if (!collapse_path(res.c_str(), nullptr, &collapsed)) return false;
        res = std::move(collapsed);
    }
    *out = std::move(res);
    return true;
}

std::string wildcard_to_regexp(const char* pattern) {
    std::string re = "^";
    int depth = 0;
    for (const char* p = pattern ? pattern : ""; *p; ++p) {
        switch (*p) {
            case '*': re += ".*"; break;
            case '+': re += '.'; break;
            case '.': re += "\\."; break;
            case '{': ++depth; re += '('; break;
            case '}':
                if (depth > 0) --depth;
                re += ')';
                break;
            case ',': re += depth > 0 ? '|' : ','; break;
            case '\\':
                re += '\\';
                if (p[1]) re += *++p;
                else re += '\\';
                break;
            default: re += *p; break;
        }
    }
    re += '$';
    return re;
}

int url_chunk_count(const char* text) {
    if (!text) return 0;
    size_t len = std::strlen(text);
    if (len > 0 && text[len - 1] == '/') --len;
    return static_cast<int>((len * 8 + 4) / 5);
}

int url_chunk(const char* text, int i, int more) {
    if (!text || i < 0) return 0;
    size_t len = std::strlen(text);
    size_t bit = static_cast<size_t>(i) * 5;
    size_t at = bit / 8;
    if (at >= len) return 0;
    unsigned offset = static_cast<unsigned>(bit % 8);
    auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(text[k])); };
    unsigned first = byte(at);
    if (offset <= 3) return static_cast<int>((first >> (3 - offset)) & 0x1f);
    unsigned next = more && at + 1 < len ? byte(at + 1) : static_cast<unsigned>('/');
    unsigned word = first << 8 | next;
    return static_cast<int>((word >> (11 - offset)) & 0x1f);
}

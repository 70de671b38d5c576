#include "lib/qxskey/qxskeyfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/qxskey/qxskey.h"
#include "lib/qxu/qxfile.h"
#include "lib/qxu/qxprint.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Next field of a line: blanks and tabs separate.
const char* next_field(const char* p, char* out, size_t room) {
    while (is_blank(*p)) p++;
    size_t n = 0;
    while (*p && !is_blank(*p)) {
        if (n + 1 < room) out[n++] = *p;
        p++;
    }
    out[n] = '\0';
    return p;
}

// Reads one line of at most kLineMax - 1 characters into st->line; a longer
// one is passed over whole. 1 a line, 0 end of file.
int read_line(skey_state* st, bool* too_long) {
    *too_long = false;
    if (!std::fgets(st->line, sizeof st->line, st->file)) return 0;
    size_t len = std::strlen(st->line);
    if (len > 0 && st->line[len - 1] != '\n' && !std::feof(st->file)) {
        *too_long = true;
        int c;
        while ((c = std::fgetc(st->file)) != EOF && c != '\n') {}
    }
    return 1;
}

// Parses st->line: 1 with name, count, seed and key set; 0 for a comment, a
// short line or a count that is no number of four digits.
int parse_line(skey_state* st) {
    strip_cr(st->line);
    if (st->line[0] == '#') return 0;
    char count[skey_state::kLineMax];
    const char* p = next_field(st->line, st->name, sizeof st->name);
    p = next_field(p, count, sizeof count);
    p = next_field(p, st->seed, sizeof st->seed);
    next_field(p, st->key, sizeof st->key);
    if (!st->name[0] || !count[0] || !st->seed[0] || !st->key[0]) return 0;
    size_t n = std::strlen(count);
    if (n > 4) return 0;
    for (size_t i = 0; i < n; i++)
        if (!std::isdigit(static_cast<unsigned char>(count[i]))) return 0;
    st->count = std::atoi(count);
    return 1;
}

// Reads the line at recstart again: 1, or 0 when it is gone or unreadable.
int reread(skey_state* st) {
    if (std::fseek(st->file, st->recstart, SEEK_SET) != 0) return 0;
    bool too_long = false;
    if (!read_line(st, &too_long) || too_long) return 0;
    return parse_line(st);
}

void date_now(char* out, size_t room) {
    time_t now = std::time(nullptr);
    struct tm tmv {};
    localtime_r(&now, &tmv);
    if (std::strftime(out, room, " %b %d,%Y %T", &tmv) == 0) out[0] = '\0';
}

// Puts text in place of the line at recstart (reclen bytes), keeping every
// other byte of the file: 1, or 0 when the file could not be rewritten.
int replace_line(skey_state* st, const std::string& text) {
    FILE* f = st->file;
    if (std::fflush(f) != 0 || std::fseek(f, 0, SEEK_END) != 0) return 0;
    long size = std::ftell(f);
    if (size < st->recstart + st->reclen) return 0;
    std::string tail(static_cast<size_t>(size - st->recstart - st->reclen), '\0');
    if (std::fseek(f, st->recstart + st->reclen, SEEK_SET) != 0) return 0;
    if (!tail.empty() && std::fread(tail.data(), 1, tail.size(), f) != tail.size()) return 0;
    if (std::fseek(f, st->recstart, SEEK_SET) != 0) return 0;
    std::string out = text;
    if (static_cast<long>(text.size()) != st->reclen) out += tail;  // same length: the tail stays
    if (std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fflush(f) != 0) return 0;
    long end = st->recstart + static_cast<long>(text.size() + tail.size());
    if (end < size && ftruncate(fileno(f), end) != 0) return 0;
    st->reclen = static_cast<long>(text.size());
    return std::fseek(f, st->recstart, SEEK_SET) == 0;
}

// The line as written, or "" when it does not fit a line.
std::string format_line(const char* name, int count, const char* seed, const char* key) {
    char date[64];
    date_now(date, sizeof date);
    char buf[skey_state::kLineMax];
    int n = std::snprintf(buf, sizeof buf, "%s %04d %-16s %-16s %-21s\n", name, count, seed, key, date);
    if (n < 0 || n >= static_cast<int>(sizeof buf)) return "";
    return buf;
}

bool is_hex16(const char* s) {
    if (!s || std::strlen(s) != 16) return false;
    for (int i = 0; i < 16; i++)
        if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

bool is_field(const char* s) {
    if (!s || !*s) return false;
    for (; *s; s++)
        if (is_blank(*s) || *s == '\n' || *s == '\r') return false;
    return true;
}

}  // namespace

const char* skey_conf_dir() {
    static thread_local std::string dir;
    const char* base = std::getenv("AUTHKEYS_DIR");
    dir = base && *base ? std::string(base) + "/conf" : "conf";
    return dir.c_str();
}

const char* skey_keys_path() { return qx_dir_file_path(skey_conf_dir(), "qxauth.keys"); }

int skeylookup(const char* path, skey_state* st, const char* name) {
    if (!st || !name) return -1;
    std::string file = path ? path : (skey_keys_path() ? skey_keys_path() : "");
    if (qx_verbose)
        qx_debug_log(0, 0, "skeylookup: fname=%s, name=%s, len=%d", file.c_str(), name,
                     static_cast<int>(std::strlen(name)));
    if (st->file) skeyclose(st);
    struct stat sb {};
    const char* mode = "r+";
    if (stat(file.c_str(), &sb) != 0) {
        if (qx_verbose) qx_debug_log(0, 0, "skeylookup: stat(%s)", file.c_str());
        mode = "w+";
    }
    st->file = file.empty() ? nullptr : std::fopen(file.c_str(), mode);
    if (!st->file) return -1;
    for (;;) {
        long start = std::ftell(st->file);
        bool too_long = false;
        if (!read_line(st, &too_long)) break;
        long end = std::ftell(st->file);
        if (too_long || !parse_line(st)) continue;
        if (std::strcmp(st->name, name) == 0) {
            st->recstart = start;
            st->reclen = end - start;
            if (qx_verbose) {
                qx_debug_log(0, 0, "skeylookup: mp: logname=%s, n=%d, seed=%s", st->name, st->count, st->seed);
                qx_debug_log(0, 0, "skeylookup: mp: recstart=%ld", st->recstart);
            }
            std::fseek(st->file, st->recstart, SEEK_SET);
            return 0;
        }
    }
    if (qx_verbose) qx_debug_log(0, 0, "skeylookup: not found");
    st->name[0] = '\0';
    return 1;
}

int skeyverify(skey_state* st, const char* response, const char* algorithm) {
    if (!st) return -1;
    if (qx_verbose) {
        // The response and the keys are one-time secrets: only their sizes
        // reach the log.
        qx_debug_log(0, 0, "skeyverify: response of %d characters",
                     response ? static_cast<int>(std::strlen(response)) : 0);
        qx_debug_log(0, 0, "skeyverify: mp: logname=%s, n=%d, seed=%s", st->name, st->count, st->seed);
        qx_debug_log(0, 0, "skeyverify: mp: recstart=%ld", st->recstart);
    }
    if (!response || !st->file) {
        if (qx_verbose) qx_debug_log(0, 0, "skeyverify: no response");
        skeyclose(st);
        return -1;
    }
    char text[skey_state::kLineMax];
    std::snprintf(text, sizeof text, "%s", response);
    strip_cr(text);
    uint8_t x[kSkeyKeyBytes];
    if (skey_words_to_key(x, text) != 1 && skey_hex_to_key(x, text) != 0) {
        if (qx_verbose) qx_debug_log(0, 0, "skeyverify: illegal response");
        skeyclose(st);
        return -1;
    }
    uint8_t y1[kSkeyKeyBytes], y2[kSkeyKeyBytes];
    std::memcpy(y1, x, sizeof x);
    skey_f(y1);
    std::memcpy(y2, x, sizeof x);
    skey_hash_mode(1);
    skey_f(y2);
    skey_hash_mode(0);
    uint8_t stored[kSkeyKeyBytes];
    // A count of 0 has no step left to go down; a count of five digits was
    // refused when the line was read.
    if (!reread(st) || st->count < 1 || !is_hex16(st->key) || skey_hex_to_key(stored, st->key) != 0) {
        skeyclose(st);
        return -1;
    }
    if (qx_verbose) {
        qx_debug_log(0, 0, "skeyverify: other mp: logname=%s, n=%d, seed=%s", st->name, st->count, st->seed);
        qx_debug_log(0, 0, "skeyverify: other mp: recstart=%ld", st->recstart);
    }
    const uint8_t* y = algorithm && strcasecmp(algorithm, "MD5") == 0 ? y2 : y1;
    if (std::memcmp(stored, y, sizeof stored) != 0) {
        if (qx_verbose) qx_debug_log(0, 0, "skeyverify: bad response");
        skeyclose(st);
        return 1;
    }
    char hex[17];
    skey_key_to_hex_lower(hex, x);
    std::string line = format_line(st->name, st->count - 1, st->seed, hex);
    if (line.empty() || !replace_line(st, line)) {
        skeyclose(st);
        return -1;
    }
    st->count -= 1;
    std::snprintf(st->key, sizeof st->key, "%s", hex);
    return 0;
}

int skeynewchain(skey_state* st, const char* name, const char* key, int count, int seed_is_name) {
    if (qx_verbose)
        qx_debug_log(0, 0, "skeynewchain: name=%s, n=%d", name ? name : "", count);
    if (!st || !st->file) return 0;
    if (!is_field(name) || !is_hex16(key) || count < 1 || count > kSkeyMaxCount) return 0;
    const char* seed = seed_is_name ? name : st->seed;
    if (!is_field(seed)) return 0;
    std::string line = format_line(name, count, seed, key);
    if (line.empty() || !replace_line(st, line)) return 0;
    return 1;
}

int skeyclose(skey_state* st) {
    if (!st || !st->file) return 0;
    int rc = std::fclose(st->file);
    st->file = nullptr;
    return rc;
}

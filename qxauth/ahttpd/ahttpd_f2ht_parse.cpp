#include "qxauth/ahttpd/ahttpd_f2ht_parse.h"

#include <arpa/inet.h>

#include <cstring>

#include "lib/qxu/qxprint.h"

namespace {

struct Field {
    const char* p = nullptr;
    size_t n = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal value of an all-digit field; false for anything else or a value
// that would not fit.
bool number(Field f, long long* v) {
    if (f.n == 0 || f.n > 18) return false;
    long long r = 0;
    for (size_t i = 0; i < f.n; ++i) {
        if (!is_digit(f.p[i])) return false;
        r = r * 10 + (f.p[i] - '0');
    }
    *v = r;
    return true;
}

int month_of(Field f) {
    static const char* const names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
    if (f.n != 3) return 0;
    for (int m = 0; m < 12; ++m) {
        int ok = 1;
        for (int i = 0; i < 3; ++i)
            if ((f.p[i] | 0x20) != names[m][i]) ok = 0;
        if (ok) return m + 1;
    }
    return 0;
}

// Splits off the next blank-separated field at *pos.
Field next_field(const char* line, size_t len, size_t* pos) {
    size_t i = *pos;
    while (i < len && line[i] == ' ') ++i;
    size_t s = i;
    while (i < len && line[i] != ' ') ++i;
    *pos = i;
    return Field{line + s, i - s};
}

// "H:MM" or "HH:MM".
bool clock_time(Field f, int* hour, int* minute) {
    if (f.n < 4 || f.n > 5 || f.p[f.n - 3] != ':') return false;
    long long h, m;
    if (!number(Field{f.p, f.n - 3}, &h) || !number(Field{f.p + f.n - 2, 2}, &m)) return false;
    if (h > 23 || m > 59) return false;
    *hour = static_cast<int>(h);
    *minute = static_cast<int>(m);
    return true;
}

int parse_eplf(const char* line, size_t len, f2ht_dir_entry* e) {
    const char* tab = static_cast<const char*>(memchr(line, '\t', len));
    if (!tab) return -1;
    size_t i = 1;
    const size_t end = static_cast<size_t>(tab - line);
    while (i < end) {
        size_t s = i;
        while (i < end && line[i] != ',') ++i;
        Field f{line + s, i - s};
        ++i;
        if (f.n == 0) continue;
        long long v = 0;
        switch (f.p[0]) {
        case '/': e->dir = 1; break;
        case 'r': e->file = 1; break;
        case 's':
            if (!number(Field{f.p + 1, f.n - 1}, &v)) return -1;
            e->size = v;
            break;
        case 'm':
            if (!number(Field{f.p + 1, f.n - 1}, &v)) return -1;
            e->mtime = v;
            break;
        case 'i':
        case 'u': break;
        default: return -1;
        }
    }
    e->name = tab + 1;
    e->name_len = static_cast<int>(line + len - e->name);
    return e->name_len > 0 ? 0 : -1;
}

// "MM-DD-YY  HH:MMAM  <DIR>|size  name".
int parse_dos(const char* line, size_t len, f2ht_dir_entry* e) {
    size_t pos = 0;
    Field date = next_field(line, len, &pos);
    Field time = next_field(line, len, &pos);
    Field what = next_field(line, len, &pos);
    if (date.n < 8) return -1;
    long long mo, d, y;
    const char* dash1 = static_cast<const char*>(memchr(date.p, '-', date.n));
    if (!dash1) return -1;
    const char* dash2 = static_cast<const char*>(memchr(dash1 + 1, '-', static_cast<size_t>(date.p + date.n - dash1 - 1)));
    if (!dash2) return -1;
    if (!number(Field{date.p, static_cast<size_t>(dash1 - date.p)}, &mo) ||
        !number(Field{dash1 + 1, static_cast<size_t>(dash2 - dash1 - 1)}, &d) ||
        !number(Field{dash2 + 1, static_cast<size_t>(date.p + date.n - dash2 - 1)}, &y))
        return -1;
    if (mo < 1 || mo > 12 || d < 1 || d > 31) return -1;
    // The clock is 12-hour: 12 AM is midnight and 12 PM noon.
    if (time.n < 6) return -1;
    char half = static_cast<char>(time.p[time.n - 2] | 0x20);
    if ((half != 'a' && half != 'p') || (time.p[time.n - 1] | 0x20) != 'm') return -1;
    int hour, minute;
    if (!clock_time(Field{time.p, time.n - 2}, &hour, &minute) || hour < 1 || hour > 12) return -1;
    hour %= 12;
    if (half == 'p') hour += 12;
    if (what.n == 5 && !memcmp(what.p, "<DIR>", 5)) {
        e->dir = 1;
    } else {
        long long size;
        if (!number(what, &size)) return -1;
        e->file = 1;
        e->size = size;
    }
    e->month = static_cast<int>(mo);
    e->day = static_cast<int>(d);
    e->hour = hour;
    e->minute = minute;
    while (pos < len && line[pos] == ' ') ++pos;
    e->name = line + pos;
    e->name_len = static_cast<int>(len - pos);
    return e->name_len > 0 ? 0 : -1;
}

int parse_unix(const char* line, size_t len, f2ht_dir_entry* e) {
    // permissions, links, owner, group (some servers leave it out), size,
    // month, day, time or year, name.
    Field f[9];
    size_t after[9];
    size_t pos = 0;
    int count = 0;
    while (count < 9) {
        f[count] = next_field(line, len, &pos);
        after[count] = pos;
        if (f[count].n == 0) break;
        ++count;
    }
    int month_at = 0;
    long long size = 0;
    for (int m : {5, 4}) {
        if (m + 2 < count && month_of(f[m]) && number(f[m - 1], &size)) {
            month_at = m;
            break;
        }
    }
    if (!month_at) return -1;
    long long day;
    if (!number(f[month_at + 1], &day) || day < 1 || day > 31) return -1;
    Field when = f[month_at + 2];
    if (!clock_time(when, &e->hour, &e->minute)) {
        long long year;
        if (when.n < 4 || !number(when, &year)) return -1;
        e->year = static_cast<int>(year);
    }
    e->month = month_of(f[month_at]);
    e->day = static_cast<int>(day);
    e->size = size;
    // One blank separates the name; further blanks belong to it.
    size_t ns = after[month_at + 2];
    if (ns < len) ++ns;
    if (len - ns > 3 && !memcmp(line + ns, "   ", 3) && len > 1 && (line[1] == ' ' || line[1] == '['))
        ns += 3;
    if (ns >= len) return -1;
    e->name = line + ns;
    e->name_len = static_cast<int>(len - ns);
    return 0;
}

}  // namespace

int listparse(const char* line, size_t len, f2ht_dir_entry* entry) {
    *entry = f2ht_dir_entry{};
    if (!line || len == 0) return -1;
    int r = -1;
    switch (line[0]) {
    case '+': r = parse_eplf(line, len, entry); break;
    case 'd':
        r = parse_unix(line, len, entry);
        entry->dir = 1;
        break;
    case 'l':
        r = parse_unix(line, len, entry);
        entry->link = 1;
        if (r == 0) {
            std::string_view name(entry->name, static_cast<size_t>(entry->name_len));
            size_t arrow = name.find(" -> ");
            if (arrow != std::string_view::npos) entry->name_len = static_cast<int>(arrow);
        }
        break;
    case '-':
    case 'b':
    case 'c':
    case 'p':
    case 's':
        r = parse_unix(line, len, entry);
        entry->file = 1;
        break;
    default:
        if (is_digit(line[0])) r = parse_dos(line, len, entry);
    }
    if (r == 0 && entry->name_len <= 0) r = -1;
    if (r != 0) {
        if (qx_verbose) qx_debug_log(0, 0, "listparse: failed to parse input -> %.*s", static_cast<int>(len > 200 ? 200 : len), line);
        *entry = f2ht_dir_entry{};
    }
    return r;
}

std::string f2ht_reply::text() const {
    if (lines.empty()) return "";
    const std::string& l = lines.back();
    return l.size() > 4 ? l.substr(4) : "";
}

namespace {

// The code of a line that starts with three digits and a blank, a "-" or
// nothing; -1 otherwise. sep gets the character after the code.
int line_code(const std::string& l, char* sep) {
    if (l.size() < 3 || !is_digit(l[0]) || !is_digit(l[1]) || !is_digit(l[2])) return -1;
    *sep = l.size() > 3 ? l[3] : ' ';
    if (*sep != ' ' && *sep != '-') return -1;
    return (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
}

}  // namespace

int f2ht_reply_reader::take_line(std::vector<f2ht_reply>* out) {
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    cur_bytes_ += line_.size();
    if (cur_bytes_ > F2HT_MAX_REPLY) return -1;
    char sep = ' ';
    int code = line_code(line_, &sep);
    if (!in_multi_) {
        if (code < 100 || code > 599) return -1;
        cur_.code = code;
        cur_.lines.push_back(std::move(line_));
        if (sep == '-') {
            in_multi_ = 1;
        } else {
            out->push_back(std::move(cur_));
            cur_ = f2ht_reply{};
            cur_bytes_ = 0;
        }
    } else {
        // Inside a multi-line reply any text goes; the same code followed
        // by a blank ends it.
        const int last = code == cur_.code && sep == ' ';
        cur_.lines.push_back(std::move(line_));
        if (last) {
            in_multi_ = 0;
            out->push_back(std::move(cur_));
            cur_ = f2ht_reply{};
            cur_bytes_ = 0;
        }
    }
    line_.clear();
    return 0;
}

int f2ht_reply_reader::feed(const char* data, size_t n, std::vector<f2ht_reply>* out) {
    if (failed_) return -1;
    for (size_t i = 0; i < n;) {
        const char* lf = static_cast<const char*>(memchr(data + i, '\n', n - i));
        size_t take = lf ? static_cast<size_t>(lf - (data + i)) : n - i;
        if (line_.size() + take > F2HT_MAX_LINE) {
            failed_ = 1;
            return -1;
        }
        line_.append(data + i, take);
        i += take;
        if (!lf) break;
        ++i;
        if (take_line(out) != 0) {
            failed_ = 1;
            return -1;
        }
    }
    return 0;
}

int f2ht_parse_pasv(const std::string& text, uint32_t* addr, uint16_t* port) {
    size_t open = text.find('(');
    if (open == std::string::npos) return -1;
    size_t close = text.find(')', open);
    if (close == std::string::npos) return -1;
    long long v[6];
    size_t p = open + 1;
    for (int k = 0; k < 6; ++k) {
        size_t e = p;
        while (e < close && is_digit(text[e])) ++e;
        if (e == p || e - p > 3 || !number(Field{text.data() + p, e - p}, &v[k]) || v[k] > 255) return -1;
        if (k < 5) {
            if (e >= close || text[e] != ',') return -1;
            p = e + 1;
        } else if (e != close) {
            return -1;
        }
    }
    *addr = htonl(static_cast<uint32_t>((v[0] << 24) | (v[1] << 16) | (v[2] << 8) | v[3]));
    *port = htons(static_cast<uint16_t>(v[4] * 256 + v[5]));
    return 0;
}

#include "qxlog/qxlog_fmt.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxobj/qxobjpath.h"
#include "lib/qxu/qxnames.h"
#include "lib/qxu/qxdir.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsym.h"
#include "lib/qxu/qxtext.h"
#include "qxlog/qxlog.h"
#include "qxlog/qxlog_rec.h"

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A word, or a text in double quotes; leading white space skipped.
bool next_token(const char*& p, std::string& out) {
    while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
    if (*p == '\0') return false;
    out.clear();
    if (*p == '"') {
        ++p;
        while (*p && *p != '"') out += *p++;
        if (*p == '"') ++p;
        return true;
    }
    while (*p && *p != ' ' && *p != '\t' && *p != '\r') out += *p++;
    return true;
}

// "estring"/"emask" types carry their entries after the word and one
// separator, split by runs of newlines or semicolons.
void read_dictionary(QxLogField& f) {
    const char* word = f.type.rfind("estring", 0) == 0 ? "estring" : f.type.rfind("emask", 0) == 0 ? "emask" : nullptr;
    if (word == nullptr) return;
    size_t at = std::strlen(word);
    if (at >= f.type.size()) return;
    std::string rest = f.type.substr(at + 1);
    size_t i = 0;
    while (i < rest.size() && f.dict.size() < QXLOG_DICT_MAX) {
        while (i < rest.size() && (rest[i] == ';' || rest[i] == '\n')) ++i;
        if (i >= rest.size()) break;
        size_t j = rest.find_first_of(";\n", i);
        if (j == std::string::npos) j = rest.size();
        f.dict.push_back(rest.substr(i, j - i));
        i = j;
    }
}

// The key of an alert or action text: between its '[' and ']', lower case.
std::string alert_key(const char* text) {
    std::string_view s(text);
    size_t a = s.find('[');
    if (a != std::string_view::npos) {
        size_t b = s.find(']', a);
        s = s.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return lower(s);
}

}  // namespace

int QxLogFormats::number(const char* name) const {
    if (name == nullptr) return -1;
    std::string_view s(name);
    s = s.substr(0, std::min(s.find(']'), size_t{99}));
    std::string key = lower(s);
    for (int i = 0; i < QXLOG_FORMATS; ++i)
        if (!fmt[i].name.empty() && lower(fmt[i].name) == key) return i;
    return -1;
}

uint32_t QxLogFormats::alert(const char* name) const {
    if (name == nullptr) return QXLOG_NO_ALERT;
    std::string key = alert_key(name);
    if (key.empty()) return QXLOG_NO_ALERT;
    for (int i = 0; i < QXLOG_FORMATS; ++i)
        if (!actions[i].empty() && alert_key(actions[i].c_str()) == key) return static_cast<uint32_t>(i);
    return QXLOG_NO_ALERT;
}

int QxLogFormats::field(int fnum, const char* name) const {
    if (fnum < 0 || fnum >= QXLOG_FORMATS) return -1;
    const auto& fs = fmt[fnum].fields;
    for (size_t i = 0; i < fs.size(); ++i)
        if (strcasecmp(fs[i].name.c_str(), name) == 0) return static_cast<int>(i);
    return -1;
}

std::unique_ptr<QxLogFormats> log_parseformat(const char* text) {
    if (text == nullptr) return nullptr;
    auto t = std::make_unique<QxLogFormats>();
    QxLogFormat* cur = nullptr;
    int lineno = 0;
    const char* p = text;
    while (*p) {
        const char* nl = std::strchr(p, '\n');
        size_t n = nl ? static_cast<size_t>(nl - p) : std::strlen(p);
        std::string line(p, std::min<size_t>(n, 1023));
        p += n + (nl ? 1 : 0);
        ++lineno;
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '%') {
            size_t colon = line.find(':');
            if (colon == std::string::npos) {
                qx_error_log(0, 0, "logformat: line %d: Badly formed format line: %s", lineno, line.c_str());
                continue;
            }
            std::string word = line.size() >= 8 ? line.substr(2, 6) : std::string();
            const char* q = line.c_str() + colon + 1;
            std::string name, num;
            if (!next_token(q, name) || !next_token(q, num)) {
                qx_error_log(0, 0, "logformat: line %d: Badly formed format line: %s", lineno, line.c_str());
                continue;
            }
            char* end = nullptr;
            long v = std::strtol(num.c_str(), &end, 0);
            if (end == num.c_str() || *end != '\0' || v < 0 || v > 255) {
                qx_error_log(0, 0, "Bad format number %ld", v);
                v = 99;
            }
            if (word == "format") {
                cur = &t->fmt[v];
                cur->name = name;
                cur->fields.clear();
            } else if (word == "action") {
                t->actions[v] = name;
            }
            continue;
        }
        const char* q = line.c_str();
        QxLogField f;
        if (!next_token(q, f.name)) continue;  // a blank line
        if (cur == nullptr) {
            qx_error_log(0, 0, "logformat: line %d: Badly formed file", lineno);
            return nullptr;
        }
        while (*q == ' ' || *q == '\t') ++q;
        if (!next_token(q, f.type)) {
            qx_error_log(0, 0, "logformat: line %d: Badly formed format line: %s", lineno, line.c_str());
            continue;
        }
        read_dictionary(f);
        cur->fields.push_back(std::move(f));
    }
    t->fmt[QXLOG_COMPOUND] = QxLogFormat{"COMPOUND", {}};
    return t;
}

// --- the process's table ---

namespace {

// Field maps are looked up by format and name list as the caller passes
// them, so a record does not copy both texts only to find its map.
struct FieldMapLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return std::pair<std::string_view, std::string_view>(a.first, a.second) <
               std::pair<std::string_view, std::string_view>(b.first, b.second);
    }
};

struct FmtState {
    std::recursive_mutex mutex;
    std::unique_ptr<QxLogFormats> table;
    std::vector<uint8_t> qxid;
    uint8_t fid = 0;
    bool reading = false;
    std::map<std::pair<std::string, std::string>, std::pair<int, std::vector<int>>, FieldMapLess> field_maps;
    qxlog_message_hook hook = nullptr;
    int resolve = 0;
    qxlog_ufp_categories_fn ufp = nullptr;
};

FmtState& fs() {
    static FmtState s;
    return s;
}

bool read_state_file(const char* name, std::string& out, bool* missing) {
    std::string path;
    *missing = false;
    if (!objfile_path("state", name, path)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *missing = true;
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

uint8_t text_fid(const std::string& text) {
    return static_cast<uint8_t>(qx_byte_hash(text.data(), text.size()) & 0xff);
}

}  // namespace

std::vector<uint8_t> qxlog_get_logdom() {
    FmtState& s = fs();
    std::lock_guard lock(s.mutex);
    if (s.reading) return {};
    s.reading = true;
    std::string text;
    bool missing = false;
    if (!read_state_file("local.lg", text, &missing)) {
        if (missing) {
            if (qx_verbose) qx_debug_log(0, 0, "qxlog_get_logdom: no local.lg file");
        } else {
            std::string path = qx_install_dir() + "/state/local.lg";
            qx_error_log(0, -1, "Failed to open logformat file: %s", path.c_str());
        }
        s.reading = false;
        return {};
    }
    if (static_cast<int>(text.size()) > QXLOG_FORMATS_TEXT_MAX) {
        qx_error_log(0, 0, "qxlog_get_logdom: too many formats!");
        text.resize(QXLOG_FORMATS_TEXT_MAX);
    }
    // The identity: host name, own address 0 (the module itself) and the fid
    // of this formats text.
    std::vector<uint8_t> rec(QXLOG_INFO_FIXED, 0);
    const char* host = qx_my_hostname();
    if (host) std::memcpy(rec.data(), host, std::min<size_t>(std::strlen(host), 31));
    s.fid = text_fid(text);
    rec[36] = s.fid;
    uint32_t flen = static_cast<uint32_t>((text.size() + 1 + 3) & ~size_t{3});
    qxlog_put_word(rec.data(), 12, flen);
    qxlog_put_word(rec.data(), 13, 0);
    rec.resize(QXLOG_INFO_FIXED + flen, 0);
    std::memcpy(rec.data() + QXLOG_INFO_FIXED, text.data(), text.size());
    s.qxid.assign(rec.begin(), rec.begin() + QXLOG_QXID);
    s.reading = false;
    return rec;
}

int log_formats_read() {
    FmtState& s = fs();
    std::lock_guard lock(s.mutex);
    std::vector<uint8_t> info = qxlog_get_logdom();
    if (info.empty()) return -1;
    if (qx_verbose) qx_debug_log(0, 0, "log_formats_read: g_qxid = 0x%x,qx_fid=0x%x", qxlog_word(info.data(), 8), s.fid);
    auto t = log_parseformat(reinterpret_cast<const char*>(info.data() + QXLOG_INFO_FIXED));
    if (!t) {
        qx_error_log(0, 0, "log_formats_read: formats parse failed !\n");
        return -1;
    }
    s.table = std::move(t);
    s.field_maps.clear();
    return 0;
}

int log_formats_ensure(const char* who) {
    FmtState& s = fs();
    std::lock_guard lock(s.mutex);
    if (s.table) return 0;
    if (log_formats_read() != 0) {
        qx_error_log(0, 0, "INITFORMATS: log_formats_read failed (%s)", who);
        return -1;
    }
    return 0;
}

void log_formats_reset() {
    {
        FmtState& s = fs();
        std::lock_guard lock(s.mutex);
        s.table.reset();
        s.field_maps.clear();
    }
    qxlog_domain_reload();
}

const QxLogFormats* log_formats() {
    FmtState& s = fs();
    std::lock_guard lock(s.mutex);
    return s.table.get();
}

const std::vector<uint8_t>& qxlog_qxid() { return fs().qxid; }
uint8_t qxlog_fid() { return fs().fid; }

std::string qxlog_domain_text() {
    std::string text;
    bool missing;
    read_state_file("local.dm", text, &missing);
    return text;
}

const QxLogFormat* log_getformat(const char* name, int* number) {
    if (log_formats_ensure("log_getformat") != 0) return nullptr;
    FmtState& s = fs();
    std::lock_guard lock(s.mutex);
    int n = s.table->number(name);
    if (n < 0) {
        qx_error_log(0, 0, "Format '%s' not found", name ? name : "");
        return nullptr;
    }
    if (number) *number = n;
    return &s.table->fmt[n];
}

uint32_t log_getalert(const char* name) {
    if (name == nullptr) return QXLOG_NO_ALERT;
    if (log_formats_ensure("log_getalert") != 0) return QXLOG_NO_ALERT;
    FmtState& s = fs();
    std::lock_guard lock(s.mutex);
    return s.table->alert(name);
}

void qxlog_set_message_hook(qxlog_message_hook hook) {
    std::lock_guard lock(fs().mutex);
    fs().hook = hook;
}

int print_message(const char* format, const char* alert, int action, int vlog, const char* names,
                  std::initializer_list<QxLogValue> values) {
    return print_message_v(format, alert, action, vlog, names, values.begin(), static_cast<int>(values.size()));
}

int print_message_v(const char* format, const char* alert, int action, int vlog, const char* names,
                    const QxLogValue* values, int count) {
    if (format == nullptr || *format == '\0') return -1;
    FmtState& s = fs();
    std::unique_lock lock(s.mutex);
    if (vlog == 0 && s.hook) s.hook(format, action, names, values, count);
    if (log_formats_ensure("qxlog_add") != 0) return -1;
    const char* list = names ? names : "";
    auto it = s.field_maps.find(std::pair<std::string_view, std::string_view>(format, list));
    if (it == s.field_maps.end()) {
        int fnum = s.table->number(format);
        if (fnum < 0) {
            qx_error_log(0, 0, "Format '%s' not found", format);
            return -1;
        }
        std::vector<int> map;
        const char* p = list;
        while (*p) {
            while (*p == ' ' || *p == '\t') ++p;
            if (!*p) break;
            std::string name;
            if (*p == '\'') {
                ++p;
                while (*p && *p != '\'') name += *p++;
                if (*p) ++p;
            } else {
                while (*p && *p != ' ' && *p != '\t') name += *p++;
            }
            int idx = s.table->field(fnum, name.c_str());
            if (idx >= 0 && s.table->fmt[fnum].fields[idx].type.rfind("string", 0) == 0)
                idx |= static_cast<int>(0x80000000u);
            map.push_back(idx);
        }
        it = s.field_maps.emplace(std::make_pair(std::string(format), std::string(list)), std::make_pair(fnum, std::move(map)))
                 .first;
    }
    const int fnum = it->second.first;
    const std::vector<int>& map = it->second.second;
    const int nfields = static_cast<int>(s.table->fmt[fnum].fields.size());
    // Fixed words, inline strings, and the alert word: never past the
    // record's data limit.
    const int max_words = QXLOG_MAXDATA / 4 - 1;
    if (nfields > max_words) return -1;
    std::vector<uint32_t> w(nfields, 0);
    for (size_t i = 0; i < map.size() && static_cast<int>(i) < count; ++i) {
        int idx = map[i];
        if (idx == -1) continue;
        bool is_string = (static_cast<uint32_t>(idx) & 0x80000000u) != 0;
        idx &= 0x7fffffff;
        if (!is_string) {
            w[idx] = values[i].num;
            continue;
        }
        const char* text = values[i].text;
        if (text == nullptr) {
            w[idx] = 0;
            continue;
        }
        size_t len = std::strlen(text);
        int room = max_words - static_cast<int>(w.size());
        if (room <= 0) {
            qx_error_log(0, 0, "print_message: no room for field %d of '%s'", idx, format);
            w[idx] = 0;
            continue;
        }
        if (static_cast<int>((len + 4) / 4) > room) {
            qx_error_log(0, 0, "print_message: text of field %d of '%s' cut to %d bytes", idx, format, 4 * room - 1);
            len = static_cast<size_t>(4 * room - 1);
        }
        int nw = static_cast<int>((len + 4) / 4);
        uint32_t off = static_cast<uint32_t>(w.size());
        w.resize(w.size() + nw, 0);
        std::memcpy(w.data() + off, text, len);
        w[idx] = off << 16 | static_cast<uint32_t>(nw);
    }
    w.push_back(s.table->alert(alert ? alert : ""));
    if (alert == nullptr) w.back() = QXLOG_NO_ALERT;
    lock.unlock();
    return log_send_packet(w.data(), static_cast<int>(w.size() * 4), fnum, action, vlog);
}

// --- record to text ---

namespace {

struct Ctx {
    const QxLogFormats& table;
    int fnum;
    const uint32_t* words;
    int nwords;
};

using Formatter = int (*)(std::string& out, uint32_t v, const Ctx& c);

int append(std::string& out, const char* text) {
    out += text;
    return static_cast<int>(std::strlen(text));
}

int appendf_int(std::string& out, const char* spec, long long v) {
    char b[32];
    int n;
    if (spec[1] == 'u') n = std::snprintf(b, sizeof b, "%u", static_cast<unsigned>(v));
    else if (spec[1] == 'x') n = std::snprintf(b, sizeof b, "%x", static_cast<unsigned>(v));
    else n = std::snprintf(b, sizeof b, "%d", static_cast<int>(v));
    out += b;
    return n;
}

int f_int(std::string& o, uint32_t v, const Ctx&) { return appendf_int(o, "%d", static_cast<int32_t>(v)); }
int f_uint(std::string& o, uint32_t v, const Ctx&) { return appendf_int(o, "%u", v); }
int f_hex(std::string& o, uint32_t v, const Ctx&) { return appendf_int(o, "%x", v); }

int f_ipaddr(std::string& o, uint32_t v, const Ctx&) {
    if (v == 0) return 0;
    uint32_t net = htonl(v);
    if (fs().resolve) {
        if (const char* name = names_host_name_dns(net)) return append(o, name);
    }
    char b[20];
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&net);
    std::snprintf(b, sizeof b, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    return append(o, b);
}

int f_port(std::string& o, uint32_t v, const Ctx& c) {
    if (v == 0) return 0;
    if (v == 0xffffffffu) return append(o, "Unknown");
    int pf = c.table.field(c.fnum, "proto");
    if (pf >= 0 && pf < c.nwords) {
        if (const char* name = names_service_name_proto(static_cast<int>(v), static_cast<int>(c.words[pf])))
            return append(o, name);
    }
    return appendf_int(o, "%d", static_cast<int32_t>(v));
}

int f_proto(std::string& o, uint32_t v, const Ctx&) {
    if (const char* name = names_proto_name(static_cast<int>(v))) return append(o, name);
    return appendf_int(o, "%d", static_cast<int32_t>(v));
}

int f_string(std::string& o, uint32_t v, const Ctx& c) {
    uint32_t off = v >> 16, cnt = v & 0xffff;
    if (cnt >= 2048) {
        qx_error_log(0, 0, "fstring: log string length %d >= %d, truncated", static_cast<int>(cnt * 4), 8192);
        return append(o, "string error");
    }
    // The text must lie inside the record, before its alert word.
    if (cnt == 0 || off + cnt > static_cast<uint32_t>(c.nwords)) {
        qx_error_log(0, 0, "fstring: string outside the record (%u + %u > %d)", static_cast<unsigned>(off),
                     static_cast<unsigned>(cnt), c.nwords);
        return append(o, "string error");
    }
    const char* p = reinterpret_cast<const char*>(c.words + off);
    size_t len = strnlen(p, 4 * cnt);
    o.append(p, len);
    return static_cast<int>(len);
}

int f_estring(std::string& o, uint32_t v, const Ctx& c) {
    uint32_t idx = v >> 16, entry = v & 0xffff;
    const auto& fields = c.table.fmt[c.fnum].fields;
    if (idx >= fields.size() || entry == 0 || entry > fields[idx].dict.size()) {
        qx_error_log(0, 0, "fstring: illegal field index\n");
        return append(o, "string error");
    }
    return append(o, fields[idx].dict[entry - 1].c_str());
}

int f_xmethod(std::string& o, uint32_t v, const Ctx&) {
    switch (v) {
        case 0: return 0;
        case 1: return append(o, "Hide");
        case 2: return append(o, "Source");
        case 16: return append(o, "Backward");
        case 17: return append(o, "Previous");
        case 255: return append(o, "Multilple");
        case 258: return append(o, "SPort");
        case 514: return append(o, "Destination");
        case 770: case 2818: case 6914: return append(o, "DPort");
        default: return append(o, "Unknown");
    }
}

int f_time(std::string& o, uint32_t v, const Ctx&) {
    char b[40];
    int n = std::snprintf(b, sizeof b, "%d:%02d:%02d", static_cast<int>(v / 3600), static_cast<int>(v / 60 % 60),
                          static_cast<int>(v % 60));
    o += b;
    return n;
}

int f_timestmp(std::string& o, uint32_t v, const Ctx&) { return append(o, qx_time_str(static_cast<time_t>(v))); }

int f_rule(std::string& o, uint32_t v, const Ctx&) {
    if ((v >> 30) == 2) v &= 0x7fffffffu;
    int r = static_cast<int32_t>(v);
    if (r == -1 || r == -2) return append(o, "old");
    if (r == -3) return append(o, "sam");
    return appendf_int(o, "%d", r);
}

const char* const kReasons[] = {
    "tried to open tcp service port,", "tried to open udp service port,", "tried to open port < 1024,",
    "port belong to service in TCP Fast Mode,", "tried to open other host port",
    "local interface address spoofing", "violated unidirectional connection", "TCP packet too short",
    "UDP packet too short", "land attack", "ICMP packet too short", "unknown established TCP packet",
    "streaming violation has occurred",
};

int f_reasoncode(std::string& o, uint32_t v, const Ctx&) {
    int r = static_cast<int32_t>(v);
    if (r < 0) return append(o, "old");
    if (r >= 1 && r <= 13) return append(o, kReasons[r - 1]);
    char b[48];
    std::snprintf(b, sizeof b, "unknown reason code: %d", r);
    return append(o, b);
}

// Category names of a URL-filtering server from the objects database: the
// server object's "categories" members, each a "name" and the bit number
// "mask"; kept per server until the databases change.
std::mutex g_ufp_mutex;
std::map<std::string, std::vector<std::string>> g_ufp;
int g_ufp_generation = -1;

std::vector<std::string> db_categories(const char* server, bool* found) {
    std::lock_guard lock(g_ufp_mutex);
    if (g_ufp_generation != objfile_generation()) {
        if (!g_ufp.empty()) qx_error_log(0, 0, "f_ufp_mask: destroying ufp_hash due to policy/db install");
        g_ufp.clear();
        g_ufp_generation = objfile_generation();
    }
    auto it = g_ufp.find(server);
    if (it != g_ufp.end()) {
        *found = true;
        return it->second;
    }
    QxSet* cls = qxobj_db_class("servers");
    QxSet* obj = cls ? qxobj_find_in_db(cls, server) : nullptr;
    *found = obj != nullptr;
    if (!obj) return {};
    std::vector<std::string> names;
    QxSet* cats = qxobj_find_or_add(obj, "categories", 0);
    if (QxSet** list = cats ? qxobj_get_members(cats, nullptr) : nullptr) {
        for (QxSet** m = list; *m; ++m) {
            const char* name = qxobj_get_str(*m, "name");
            int bit = -1;
            if (name == nullptr || qxobj_get_int(*m, "mask", &bit) != 1 || bit < 0 || bit > 31) continue;
            if (names.size() <= static_cast<size_t>(bit)) names.resize(static_cast<size_t>(bit) + 1);
            names[static_cast<size_t>(bit)] = name;
        }
        std::free(list);
    }
    g_ufp.emplace(server, names);
    return names;
}

int f_ufp_mask(std::string& o, uint32_t v, const Ctx& c) {
    int sf = c.table.field(c.fnum, "cat_server");
    if (sf < 0 || sf >= c.nwords) {
        qx_error_log(0, 0, "ufp server not specified");
        return f_hex(o, v, c);
    }
    std::string server;
    if (f_string(server, c.words[sf], c) <= 0 || server == "string error") {
        qx_error_log(0, 0, "f_ufp_mask: ufp server name malformed");
        return f_hex(o, v, c);
    }
    bool found = false;
    std::vector<std::string> names;
    names = fs().ufp ? fs().ufp(server.c_str(), &found) : db_categories(server.c_str(), &found);
    if (!found) {
        qx_error_log(0, 0, "f_ufp_mask: '%s' not found", server.c_str());
        return f_hex(o, v, c);
    }
    std::vector<const char*> list;
    for (const auto& n : names) list.push_back(n.c_str());
    list.push_back(nullptr);
    char buf[1024];
    int n = qxlog_format_mask(buf, sizeof buf, v, list.data(), ",");
    if (n < 0) return f_hex(o, v, c);
    if (n == 0) return append(o, "<none>");
    return append(o, buf);
}

struct FormatterRow {
    const char* type;
    Formatter fn;
};
constexpr FormatterRow kFormatters[] = {
    {"int", f_int},       {"uint", f_uint},         {"hex", f_hex},           {"ipaddr", f_ipaddr},
    {"port", f_port},     {"service", f_port},      {"proto", f_proto},       {"string", f_string},
    {"estring", f_estring}, {"xmethod", f_xmethod}, {"time", f_time},         {"timestmp", f_timestmp},
    {"rule", f_rule},     {"reasoncode", f_reasoncode}, {"mask", f_ufp_mask},
};

Formatter formatter_of(const std::string& type) {
    // "estring" and "emask" types carry their dictionary after the word.
    std::string word = type.substr(0, type.find_first_of(":;, \t"));
    for (const FormatterRow& r : kFormatters)
        if (word == r.type) return r.fn;
    return nullptr;
}

// A printf format from a format file is used only when it holds exactly one
// integer conversion and nothing that reads memory: flags, a width and
// precision of at most two digits, an optional h or hh, then one of diouxXc.
bool single_int_conversion(const std::string& f, char* conv) {
    int convs = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') continue;
        if (i + 1 < f.size() && f[i + 1] == '%') {
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < f.size() && std::strchr("-+ #0", f[j])) ++j;
        size_t d = j;
        while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j]))) ++j;
        if (j - d > 2) return false;
        if (j < f.size() && f[j] == '.') {
            d = ++j;
            while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j]))) ++j;
            if (j - d > 2) return false;
        }
        while (j < f.size() && f[j] == 'h') ++j;
        if (j >= f.size() || !std::strchr("diouxXc", f[j])) return false;
        *conv = f[j];
        ++convs;
        i = j;
    }
    return convs == 1;
}

void format_field(std::string& out, const QxLogField& f, uint32_t v, const Ctx& c) {
    if (!f.type.empty() && f.type[0] == '%') {
        char conv = 0;
        out += f.name;
        out += ' ';
        if (!single_int_conversion(f.type, &conv)) {
            char b[16];
            std::snprintf(b, sizeof b, "%x", static_cast<unsigned>(v));
            out += b;
            return;
        }
        char b[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        if (conv == 'd' || conv == 'i' || conv == 'c')
            std::snprintf(b, sizeof b, f.type.c_str(), static_cast<int>(v));
        else
            std::snprintf(b, sizeof b, f.type.c_str(), static_cast<unsigned>(v));
#pragma GCC diagnostic pop
        out += b;
        return;
    }
    if (Formatter fn = formatter_of(f.type)) {
        std::string text;
        if (fn(text, v, c) > 0) {
            out += f.name;
            out += ' ';
            out += text;
        }
        return;
    }
    char b[16];
    std::snprintf(b, sizeof b, "%x", static_cast<unsigned>(v));
    out += f.name + " [" + f.type + "] " + b;
}

void fields_line(std::string& out, const QxLogFormats& t, int fnum, const uint32_t* w, int n) {
    const QxLogFormat& f = t.fmt[fnum];
    Ctx c{t, fnum, w, n};
    int count = std::min(static_cast<int>(f.fields.size()), n);
    bool first = true;
    for (int i = 0; i < count; ++i) {
        size_t before = out.size();
        if (!first) out += ' ';
        size_t mark = out.size();
        format_field(out, f.fields[i], w[i], c);
        if (out.size() == mark) out.resize(before);
        else first = false;
    }
}

void alert_prefix(std::string& out, const char* alert) {
    if (alert == nullptr) return;
    if (std::strncmp(alert, "![", 2) == 0) {
        const char* e = std::strchr(alert, ']');
        out.append(alert, e ? static_cast<size_t>(e - alert + 1) : std::strlen(alert));
    } else {
        out += alert;
    }
    out += ' ';
}

}  // namespace

size_t log_format_line(std::string& out, const QxLogFormats& table, int fnum, const char* alert,
                       const uint32_t* words, int nwords) {
    if (fnum < 0 || fnum >= QXLOG_FORMATS || words == nullptr || nwords < 0) return out.size();
    if (fnum != QXLOG_COMPOUND) {
        alert_prefix(out, alert);
        fields_line(out, table, fnum, words, nwords);
        return out.size();
    }
    int i = 0;
    bool first = true;
    while (i < nwords) {
        uint32_t w = words[i];
        uint32_t cnt = w >> 8;
        int sub = static_cast<int>(w & 0xff);
        if (w < 256 || cnt > static_cast<uint32_t>(nwords - i - 1) || table.fmt[sub].name.empty() ||
            sub == QXLOG_COMPOUND) {
            qx_error_log(0, 0, "compound_log_format: bad record!\n");
            break;
        }
        if (first) alert_prefix(out, alert);
        else out += ' ';
        first = false;
        fields_line(out, table, sub, words + i + 1, static_cast<int>(cnt));
        i += 1 + static_cast<int>(cnt);
    }
    return out.size();
}

int qxlog_format_mask(char* out, int size, uint32_t mask, const char* const* names, const char* separator) {
    if (out == nullptr || size <= 0) return -1;
    out[0] = '\0';
    if (mask == 0) return 0;
    int count = 0;
    while (names && names[count]) ++count;
    if (count < 32 && (mask >> count) != 0) {
        qx_error_log(0, 0, "qxlog_format_mask: mask bigger than dictionary");
        return -1;
    }
    std::string s;
    size_t sep = std::strlen(separator);
    for (int b = 0; b < 32 && b < count; ++b) {
        if (!(mask & (1u << b))) continue;
        if (s.size() + std::strlen(names[b]) + sep + 4 > static_cast<size_t>(size)) {
            if (qx_verbose) qx_debug_log(0, 0, "qxlog_format_mask: buf too short");
            s += "...";
            sep = 0;
            break;
        }
        s += names[b];
        s += separator;
    }
    if (sep > 0 && s.size() >= sep) s.resize(s.size() - sep);
    if (s.size() >= static_cast<size_t>(size)) s.resize(size - 1);
    std::memcpy(out, s.c_str(), s.size() + 1);
    return static_cast<int>(s.size());
}

void qxlog_set_resolve_names(int on) { fs().resolve = on; }
void qxlog_set_ufp_categories(qxlog_ufp_categories_fn fn) { fs().ufp = fn; }

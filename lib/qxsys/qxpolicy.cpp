/*
 * Reads a compiled policy's files into one QxLoadRecord and computes its identity and code
 * checksum. qx_policy_read drives the work: log formats, tables, filter code, optional images, and
 * last the identity and checksum, which read their files from disk again. CodeReader goes through
 * the code text once, collecting opcodes while option lines cut them into scopes and functions.
 * Both digests use the same MD4 helpers, which split a text into 64-byte blocks and a last piece.
 * A required file that cannot be read drops the whole record; a missing optional one leaves its
 * field empty.
 */
#include "lib/qxsys/qxpolicy.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "lib/qxcrypto/qxmd/qxmdbit.h"
#include "lib/qxu/qxfname.h"
#include "lib/qxu/qxprint.h"

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::vector<std::string> split_words(std::string_view s) {
    std::vector<std::string> out;
    for (;;) {
        s = trim(s);
        if (s.empty()) return out;
        size_t n = 0;
        while (n < s.size() && !std::isspace(static_cast<unsigned char>(s[n]))) ++n;
        out.emplace_back(s.substr(0, n));
        s.remove_prefix(n);
    }
}

// Hexadecimal digits up to the first other character, at most 8 of them
// (an optional "0x" first).
bool hex_prefix(std::string_view s, uint32_t* out) {
    // The prefix goes only when something follows it: a bare "0x" reads as the value 0, while
    // "0xg" has no digit left and fails.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    size_t n = 0;
    uint32_t v = 0;
    while (n < s.size() && std::isxdigit(static_cast<unsigned char>(s[n]))) {
        if (n == 8) return false;
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[n])));
        v = v << 4 | static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        ++n;
    }
    if (n == 0) return false;
    *out = v;
    return true;
}

// A whole hexadecimal value, white space around it allowed.
bool hex_value(std::string_view s, uint32_t* out) {
    s = trim(s);
    std::string_view t = s;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
    // hex_prefix stops quietly at the first other character, so the whole text is checked first
    // and "12z" is refused. After this only a ninth digit can make it fail.
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return false;
    return hex_prefix(s, out);
}

struct NameEntry {
    int type;  // 1 group, 2 single
    std::string name;
    std::vector<std::string> words;  // a group's
    uint32_t index = 0;              // a single entry's
};

// bad means a malformed line, failed a well-formed one that hit a limit, such as a full name table
// or groups that never settle. Both end the read; only the message differs.
enum class Opt { ok, bad, failed };

// Holds the state of one pass over one text. Options change cur_, the scope still open, and
// close_scope hands it to the record once it covers an opcode. Use a new reader for each text,
// since tables and counters are not reset. The shown name and the record must outlive it.
class CodeReader {
  public:
    CodeReader(const char* shown, QxLoadRecord* rec) : shown_(shown ? shown : ""), rec_(rec) {
        functions_.assign(QX_FUNCTIONS, QX_FUNCTION_NONE);
        cur_.hosts = std::make_shared<std::vector<QxScopeEntry>>();
        cur_.interfaces = std::make_shared<std::vector<QxScopeEntry>>();
        cur_.directions = std::make_shared<std::vector<QxScopeEntry>>();
    }

    int run(std::string_view text) {
        int line_no = 0;
        while (!text.empty()) {
            size_t nl = text.find('\n');
            std::string_view line = text.substr(0, nl);
            text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
            ++line_no;
            if (line.size() > QX_FC_LINE_MAX) {
                // Skipping it would drop what the line held from the code.
                qx_error_log(0, 0, "\"%s\", line %d: Line too long", shown_, line_no);
                return -1;
            }
            // A line that starts with white space is skipped whole, indented opcodes included.
            // This also covers the lone carriage return of a blank CRLF line.
            if (line.empty() || line[0] == '#' || std::isspace(static_cast<unsigned char>(line[0]))) continue;
            if (line[0] == '%') {
                std::string l(line);
                while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.pop_back();
                Opt r = option(l);
                if (r == Opt::failed) {
                    qx_error_log(0, 0, "\"%s\", line %d: '%s' Failed", shown_, line_no, l.c_str());
                    return -1;
                }
                if (r == Opt::bad) {
                    qx_error_log(0, 0, "\"%s\", line %d: Badly formed option line '%s'", shown_, line_no, l.c_str());
                    return -1;
                }
                continue;
            }
            uint32_t op;
            // Only the leading digits count, so "0000001f text" gives opcode 31.
            if (!hex_prefix(line, &op)) {
                qx_error_log(0, 0, "\"%s\", line %d: Illegal opcode", shown_, line_no);
                return -1;
            }
            if (rec_->code.size() >= QX_CODE_MAX) {
                qx_error_log(0, 0, "\"%s\", line %d: Too many opcodes %d", shown_, line_no, static_cast<int>(rec_->code.size()));
                errno = E2BIG;
                return -1;
            }
            rec_->code.push_back(op);
            // Function starts are measured in this count, which leaves out opcodes outside
            // functions. With 10 opcodes outside, then function 3 with 4 opcodes, then function 5,
            // the starts are 0 and 4.
            if (cur_.in_function) ++fn_count_;
        }
        close_scope();
        // Cut after the highest number begun: functions 3 and 5 give six entries, with 0, 1, 2 and
        // 4 left at QX_FUNCTION_NONE. With no function, highest_ + 1 is 0 and the list is empty.
        rec_->functions.assign(functions_.begin(), functions_.begin() + (highest_ + 1));
        return static_cast<int>(rec_->code.size());
    }

  private:
    uint32_t count() const { return static_cast<uint32_t>(rec_->code.size()); }

    void close_scope() {
        // Without an opcode since the last cut, cur_ stays open, so several option lines in a row
        // shape one scope instead of leaving empty ones.
        if (count() <= cur_.first) return;
        cur_.end = count();
        // maxdisp_ holds the largest value given during this stretch, -1 for none. It is reset so
        // that the next scope does not inherit it.
        cur_.maxdisp = maxdisp_;
        maxdisp_ = -1;
        rec_->scopes.push_back(cur_);
        // The next scope shares the list pointers; the vectors are not copied. After opcodes 0 to
        // 4 the closed scope has first 0 and end 5, and the next begins at 5.
        QxPolicyScope next;
        next.first = cur_.end;
        next.hosts = cur_.hosts;
        next.interfaces = cur_.interfaces;
        next.directions = cur_.directions;
        next.maxdisp = cur_.maxdisp;
        // Inside a function every stretch is function code.
        next.in_function = current_fn_ >= 0;
        cur_ = std::move(next);
    }

    std::vector<NameEntry>& table(bool host) { return host ? hostnames_ : ifnames_; }

    // The words with every group name replaced by its members, again and
    // again; none when the list grows too long or never settles (groups
    // that name each other).
    std::optional<std::vector<std::string>> expand(std::vector<std::string> words, bool host) {
        const std::vector<NameEntry>& t = table(host);
        // Nested groups settle within one pass per table entry, and one more pass sees no change.
        // If g holds a and h, and h holds b and c, then g becomes "a h", then "a b c", and the
        // third pass returns it. Groups in a cycle use up the passes.
        for (size_t pass = 0; pass <= t.size() + 1; ++pass) {
            std::vector<std::string> out;
            bool changed = false;
            for (const std::string& w : words) {
                auto g = std::find_if(t.begin(), t.end(), [&](const NameEntry& e) { return e.type == 1 && e.name == w; });
                if (g != t.end()) {
                    out.insert(out.end(), g->words.begin(), g->words.end());
                    changed = true;
                } else {
                    out.push_back(w);
                }
                if (out.size() > static_cast<size_t>(QX_EXPAND_WORDS)) return std::nullopt;
            }
            if (!changed) return out;
            words = std::move(out);
        }
        return std::nullopt;
    }

    Opt names_entry(const std::string& keyword, std::string_view rest, bool host) {
        std::vector<NameEntry>& t = table(host);
        NameEntry e;
        if (!rest.empty() && rest[0] == ':') {
            // "<hex index> <name>"
            std::vector<std::string> w = split_words(rest.substr(1));
            uint32_t index;
            if (w.size() != 2 || !hex_value(w[0], &index)) return Opt::bad;
            // At most 15 characters, which bounds the copy into the 16-byte name below and leaves
            // its last byte NUL.
            if (!host && w[1].size() >= sizeof(QxIfRecord::name)) return Opt::bad;
            e.type = 2;
            e.index = index;
            e.name = w[1];
        } else if (!rest.empty() && rest[0] == ' ') {
            // " <name>: <words>"
            std::string_view r = trim(rest);
            size_t colon = r.find(':');
            if (colon == std::string_view::npos || colon == 0) return Opt::bad;
            std::string_view name = r.substr(0, colon);
            if (std::any_of(name.begin(), name.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }))
                return Opt::bad;
            e.type = 1;
            e.name = std::string(name);
            e.words = split_words(r.substr(colon + 1));
        } else {
            return Opt::bad;
        }
        if (t.size() >= static_cast<size_t>(QX_NAME_TABLE_MAX)) {
            qx_error_log(0, 0, "cannot insert ifrec in %s table", keyword.c_str());
            return Opt::failed;
        }
        if (e.type == 2 && !host) {
            QxIfRecord r{};
            std::memcpy(r.name, e.name.data(), e.name.size());
            r.index = e.index;
            rec_->ifrecs.push_back(r);
        }
        t.push_back(std::move(e));
        return Opt::ok;
    }

    // Sets entry k of one list from the next opcode on; k = 0 starts a new list. Words are
    // expanded before the scope is closed, so a failed expansion leaves the scopes untouched.
    // Directions use the interface groups.
    Opt list_entry(const std::string& keyword, std::string_view value) {
        std::string v(trim(value));
        const char* p = v.c_str();
        if (!std::isdigit(static_cast<unsigned char>(*p))) return Opt::bad;
        char* end = nullptr;
        // strtoul reports overflow only through errno, so it is cleared first. Base 0 accepts
        // decimal, hexadecimal and octal: 16, 0x10 and 020 are the same entry.
        errno = 0;
        unsigned long k = std::strtoul(p, &end, 0);
        if (errno != 0 || end == p || k >= QX_SCOPE_ENTRIES || (*end && !std::isspace(static_cast<unsigned char>(*end))))
            return Opt::bad;
        bool host = keyword == "host";
        auto words = expand(split_words(end), host);
        if (!words) return Opt::failed;
        // Must come before the list is changed: opcodes read so far keep the old list, and the
        // closed scope becomes a second owner, which the use_count test below detects.
        close_scope();
        QxScopeList& list = host ? cur_.hosts : keyword == "interface" ? cur_.interfaces : cur_.directions;
        // The list may be shared with closed scopes: those keep theirs.
        if (k == 0) list = std::make_shared<std::vector<QxScopeEntry>>();
        else if (list.use_count() > 1) list = std::make_shared<std::vector<QxScopeEntry>>(*list);
        // Gaps get entries that hold only their number. Setting k = 3 in a list of one entry adds
        // 1, 2 and 3, then names 3.
        while (list->size() <= k) {
            QxScopeEntry e;
            e.number = static_cast<uint32_t>(list->size());
            list->push_back(std::move(e));
        }
        QxScopeEntry& e = (*list)[k];
        e.names = std::move(*words);
        e.number = static_cast<uint32_t>(k);
        return Opt::ok;
    }

    // Skips two characters, then reads the keyword; the value follows the line's first colon.
    // Keywords that can do without a colon are handled before the test that demands one, so the
    // order of these branches matters.
    Opt option(const std::string& line) {
        if (line.size() < 3) return Opt::bad;
        std::string_view body = std::string_view(line).substr(2);
        size_t n = 0;
        while (n < body.size() && (std::isalnum(static_cast<unsigned char>(body[n])) || body[n] == '_')) ++n;
        std::string keyword(body.substr(0, n));
        std::string_view rest = body.substr(n);
        size_t colon = line.find(':');
        std::string_view value = colon == std::string::npos ? std::string_view() : std::string_view(line).substr(colon + 1);
        if (keyword == "domain") {
            rec_->domains.push_back(line);
            return Opt::ok;
        }
        if (keyword == "ifname" || keyword == "hostname") return names_entry(keyword, rest, keyword == "hostname");
        if (keyword == "unresolved") return Opt::ok;
        if (colon == std::string::npos) return Opt::bad;
        if (keyword == "maxdisp") {
            uint32_t v;
            if (!hex_value(value, &v) || v > 0x7fffffff) return Opt::bad;
            maxdisp_ = std::max(maxdisp_, static_cast<int32_t>(v));
            return Opt::ok;
        }
        if (keyword == "function") {
            uint32_t f;
            if (!hex_value(value, &f) || f >= static_cast<uint32_t>(QX_FUNCTIONS)) return Opt::bad;
            if (functions_[f] != QX_FUNCTION_NONE || current_fn_ >= 0) return Opt::bad;
            functions_[f] = fn_count_;
            highest_ = std::max(highest_, static_cast<int>(f));
            // Set before close_scope, which reads it to mark the next scope. cur_.in_function
            // changes only afterwards, so the closed scope keeps its own flag and a scope that
            // stayed open is marked too.
            current_fn_ = static_cast<int>(f);
            close_scope();
            cur_.in_function = true;
            return Opt::ok;
        }
        if (keyword == "endfunc") {
            uint32_t f;
            if (!hex_value(value, &f) || current_fn_ < 0 || f != static_cast<uint32_t>(current_fn_)) return Opt::bad;
            current_fn_ = -1;
            // No opcode was counted since the function began, and an empty function is refused.
            if (fn_count_ == functions_[f]) {
                functions_[f] = QX_FUNCTION_NONE;
                return Opt::bad;
            }
            close_scope();
            cur_.in_function = false;
            return Opt::ok;
        }
        if (keyword == "host" || keyword == "interface" || keyword == "direction") return list_entry(keyword, value);
        return Opt::bad;
    }

    const char* shown_;
    QxLoadRecord* rec_;
    std::vector<NameEntry> ifnames_, hostnames_;
    std::vector<uint32_t> functions_;
    int highest_ = -1;
    int current_fn_ = -1;
    uint32_t fn_count_ = 0;
    int32_t maxdisp_ = -1;
    QxPolicyScope cur_;
};

// The text after the first line; none when there is no newline.
std::optional<std::string_view> after_first_line(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    size_t nl = text->find('\n');
    if (nl == std::string::npos) return std::nullopt;
    // The view points into the argument's string, which must stay alive. A text that ends at its
    // first newline gives an empty view, not none.
    return std::string_view(*text).substr(nl + 1);
}

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Feeds every whole 64-byte block but the last piece (1 to 64 bytes, empty
// for an empty text), which it returns.
std::string_view feed_blocks(MDstruct* md, std::string_view s) {
    // The test is > and not >=, so a text of 128 bytes feeds one block and returns the other 64
    // bytes as the last piece.
    while (s.size() > 64) {
        MD4_MDupdate(md, bytes(s), 512);
        s.remove_prefix(64);
    }
    return s;
}

// Feeds the last piece and finishes the digest.
void feed_last(MDstruct* md, std::string_view s) {
    // A full block leaves an MD4 digest open; only a shorter update ends it. A 64-byte piece is
    // therefore followed by an update of 0 bits.
    if (s.size() == 64) {
        MD4_MDupdate(md, bytes(s), 512);
        s.remove_prefix(64);
    }
    MD4_MDupdate(md, bytes(s), static_cast<unsigned>(s.size() * 8));
}

uint32_t fold(const MDstruct& md) { return md.buffer[0] ^ md.buffer[1] ^ md.buffer[2] ^ md.buffer[3]; }

std::string base_of(const char* name) { return qx_basename(name ? name : ""); }

std::atomic<int> g_table_trace{0};

}  // namespace

std::optional<std::string> qx_read_file(const char* base, const char* suffix, const char* dir, int report) {
    std::string path;
    FILE* f = qx_fcopen(&path, base, suffix, "rb", dir);
    if (!f) {
        if (report) qx_error_log(0, -1, "Cannot open \"%s\"", path.c_str());
        return std::nullopt;
    }
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // fread returns 0 both at the end and on an error. ferror tells them apart and must be asked
    // before fclose.
    bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) {
        if (report) qx_error_log(0, -1, "Cannot read \"%s\"", path.c_str());
        return std::nullopt;
    }
    if (qx_verbose) qx_debug_log(0, 0, "qx_read_file: file %s read %d bytes", path.c_str(), static_cast<int>(text.size()));
    return text;
}

std::optional<std::string> qx_read(const char* name, const char* dir) {
    auto text = qx_read_file(name, "lg", dir, 0);
    if (!text) {
        qx_error_log(0, 0, "Failed to open log format file '%s'", name ? name : "");
        return std::nullopt;
    }
    if (text->size() >= QX_LG_MAX) {
        qx_error_log(0, 0, "qx_read: formats too long!\n");
        return std::nullopt;
    }
    // Adds 1 to 4 NULs: 5 characters become (5 + 4) & ~3 = 8, and 4 also become 8, so even an
    // exact multiple of 4 gets its NUL.
    text->resize((text->size() + 4) & ~size_t{3}, '\0');
    return text;
}

uint32_t qx_code_checksum(const char* dir, const char* base) {
    const auto fc_text = qx_read_file(base, "fc", dir, 0);
    const auto ft_text = qx_read_file(base, "ft", dir, 0);
    auto fc = after_first_line(fc_text);
    auto ft = after_first_line(ft_text);
    if (!fc && !ft) return QX_NO_NEWLINE_CHECKSUM;
    MDstruct md;
    md_init(&md);
    // Whole blocks of both files go in before the two last pieces, which are then joined. With 100
    // bytes of fc and 70 of ft, one block of each is fed and the pieces of 36 and 6 bytes make 42.
    // Changing this order would change the checksum.
    std::string_view last_fc = fc ? feed_blocks(&md, *fc) : std::string_view();
    std::string_view last_ft = ft ? feed_blocks(&md, *ft) : std::string_view();
    std::string joined = std::string(last_fc) + std::string(last_ft);
    std::string_view j = joined;
    if (j.size() > 64) {
        MD4_MDupdate(&md, bytes(j), 512);
        j.remove_prefix(64);
    }
    feed_last(&md, j);
    return fold(md);
}

QxFilterId qx_filter_id_new(const char* dir, const char* base, int seed) {
    QxFilterId id{};
    std::string b = base_of(base);
    std::memcpy(id.name, b.data(), std::min(b.size(), sizeof id.name - 1));
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    id.time = now;
    // The time stays in place of the checksum unless seed is -1 and the lg file contains a
    // newline.
    id.lg_checksum = now;
    uint32_t count = 0;
    if (seed == -1) {
        auto lg = base && *base ? qx_read_file(base, "lg", dir, 0) : std::nullopt;
        if (auto rest = after_first_line(lg)) {
            MDstruct md;
            md_init(&md);
            feed_last(&md, feed_blocks(&md, *rest));
            id.lg_checksum = fold(md);
            count = static_cast<uint32_t>(rest->size());
        }
    }
    // The id is the XOR of the hashed length's low byte and bytes 40 to 47, which are zero2 and
    // lg_checksum. With length 0x105 and checksum bytes 11, 22, 33 and 44 in hexadecimal, x runs
    // 05, 14, 36, 05, 41. A result of 0 is replaced by 1.
    uint8_t x = static_cast<uint8_t>(count & 0xff);
    const auto* p = reinterpret_cast<const uint8_t*>(&id);
    for (size_t i = 40; i < 48; ++i) x ^= p[i];
    id.id = x == 0 ? 1 : x;
    return id;
}

// Opcodes are appended, so indices and the returned count start from zero only when the record
// holds no code yet.
int qx_code_read_text(const std::string& text, const char* shown_name, QxLoadRecord* rec) {
    if (!rec) return -1;
    CodeReader reader(shown_name, rec);
    int n = reader.run(text);
    if (n < 0) {
        rec->code.clear();
        rec->functions.clear();
        rec->scopes.clear();
    }
    return n;
}

std::unique_ptr<QxLoadRecord> qx_policy_read(const char* name, const char* dir) {
    auto rec = std::make_unique<QxLoadRecord>();
    if (!name) {
        rec->id = qx_filter_id_new(dir, nullptr, 0);
        // Wipes whatever base name the null name produced, so the identity stays nameless.
        std::memset(rec->id.name, 0, sizeof rec->id.name);
        return rec;
    }
    rec->name = base_of(name);
    if (rec->name.empty()) return nullptr;
    auto lg = qx_read(name, dir);
    if (!lg) return nullptr;
    rec->lg = std::move(*lg);

    std::string tab_path;
    qx_fcopen(&tab_path, name, "tab", "name", dir);
    if (tab_path.empty()) return nullptr;
    // Loaded once, so one read prints its trace lines consistently even if the flag changes
    // meanwhile.
    const bool trace = g_table_trace.load() != 0;
    if (trace) std::printf("Read tables '%s'\n", tab_path.c_str());
    auto tables = qx_tables_read(tab_path.c_str(), qx_dirname(tab_path).c_str());
    if (!tables) {
        if (trace) std::printf("Table read failed\n");
        qx_error_log(0, 0, "Table read failed");
        return nullptr;
    }
    if (trace) std::printf("Tables read successfully\n");
    if (trace) std::fflush(stdout);
    rec->tables = std::move(*tables);

    std::string fc_path;
    qx_fcopen(&fc_path, name, "fc", "name", dir);
    auto fc = qx_read_file(name, "fc", dir, 0);
    if (!fc) {
        qx_error_log(0, 0, "Cannot open \"%s\"", fc_path.c_str());
        return nullptr;
    }
    if (qx_verbose) qx_debug_log(0, 0, "Read code '%s'", fc_path.c_str());
    int n = qx_code_read_text(*fc, fc_path.c_str(), rec.get());
    if (qx_verbose) qx_debug_log(0, 0, "Ret %d", n);
    if (n < 0) return nullptr;

    rec->set_text = qx_read_file(name, "set", dir, 0);
    for (const char* suffix : {"db", "objects"}) {
        std::string path;
        // Opening first tells a missing image, skipped silently, from one that opens but cannot be
        // read, which is logged. Neither fails the policy.
        FILE* f = qx_fcopen(&path, name, suffix, "rb", dir);
        if (!f) continue;
        std::fclose(f);
        auto image = qx_read_file(name, suffix, dir, 0);
        if (!image) {
            qx_error_log(0, 0, "Failed to read %s.%s", rec->name.c_str(), suffix);
            continue;
        }
        (std::strcmp(suffix, "db") == 0 ? rec->db_image : rec->objects_image).assign(image->begin(), image->end());
    }
    // Seed -1 hashes the file on disk after its first line, not rec->lg, whose NUL padding would
    // change the digest.
    rec->id = qx_filter_id_new(dir, name, -1);
    rec->checksum = qx_code_checksum(dir, name);
    return rec;
}

int qx_policy_set_table_trace(int on) { return g_table_trace.exchange(on ? 1 : 0); }

void qxloadx_free(QxLoadxBuffers* set) {
    if (!set) return;
    const int n = std::clamp(set->count, 0, QX_LOADX_MAX);
    if (qx_verbose) qx_debug_log(0, 0, "qxloadx_free: freeing %d buffers of %x", n, static_cast<unsigned>(reinterpret_cast<uintptr_t>(set)));
    for (int i = 0; i < n; ++i) {
        std::free(set->pairs[i].first);
        std::free(set->pairs[i].second);
        // Nulls replace the freed pointers, so a repeated call frees nothing twice. The set itself
        // stays with the caller.
        set->pairs[i] = {};
    }
    set->count = 0;
}

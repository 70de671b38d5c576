#include "lib/qxsys/qxtabdef.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/qxu/qxfile.h"
#include "lib/qxu/qxprint.h"

namespace {

constexpr size_t kLineMax = 1024;

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::string_view next_word(std::string_view& s) {
    s = trim(s);
    size_t n = 0;
    while (n < s.size() && !std::isspace(static_cast<unsigned char>(s[n]))) ++n;
    std::string_view w = s.substr(0, n);
    s.remove_prefix(n);
    return w;
}

// One hexadecimal word (an optional "0x", at most 8 digits).
bool hex_word(std::string_view w, uint32_t* out) {
    if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) w.remove_prefix(2);
    if (w.empty() || w.size() > 8) return false;
    uint32_t v = 0;
    for (char c : w) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        v = v << 4 | static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    }
    *out = v;
    return true;
}

// A dotted address, in host order.
bool dotted(std::string_view w, uint32_t* out) {
    uint32_t v = 0;
    int parts = 0;
    while (parts < 4) {
        size_t n = 0;
        uint32_t p = 0;
        while (n < w.size() && n < 4 && std::isdigit(static_cast<unsigned char>(w[n]))) p = p * 10 + static_cast<uint32_t>(w[n++] - '0');
        if (n == 0 || n > 3 || p > 255) return false;
        v = v << 8 | p;
        w.remove_prefix(n);
        ++parts;
        if (parts < 4) {
            if (w.empty() || w[0] != '.') return false;
            w.remove_prefix(1);
        }
    }
    if (!w.empty()) return false;
    *out = v;
    return true;
}

class Reader {
  public:
    std::vector<QxTable> tables;

    bool read(const std::string& path, int depth) {
        if (depth > QX_TABLE_INCLUDE_DEPTH) return false;
        for (const std::string& open : chain_)
            if (open == path) return false;
        FILE* f = std::fopen(path.c_str(), "r");
        if (!f) {
            qx_error_log(0, -1, "Cannot open \"%s\"", path.c_str());
            return false;
        }
        chain_.push_back(path);
        bool ok = lines(f, path, depth);
        chain_.pop_back();
        std::fclose(f);
        return ok;
    }

    bool finish() {
        if (!open_) return true;
        open_ = false;
        QxTable& t = current_;
        size_t w = t.def.width;
        if (w > 0) {
            std::vector<std::vector<uint32_t>> rows;
            for (size_t i = 0; i < t.def.nrows; ++i) rows.emplace_back(t.rows.begin() + static_cast<long>(i * w), t.rows.begin() + static_cast<long>((i + 1) * w));
            std::sort(rows.begin(), rows.end());
            t.rows.clear();
            for (auto& r : rows) t.rows.insert(t.rows.end(), r.begin(), r.end());
        }
        tables.push_back(std::move(t));
        current_ = QxTable{};
        have_type_ = have_id_ = false;
        return true;
    }

    void set_base(const char* base) { base_ = base && *base ? base : "."; }

  private:
    bool fail(const std::string& path, int line, const char* msg) {
        qx_error_log(0, 0, "\"%s\", line %d: %s", path.c_str(), line, msg);
        return false;
    }

    bool lines(FILE* f, const std::string& path, int depth) {
        char buf[kLineMax + 2];
        int line = 0;
        while (std::fgets(buf, sizeof buf, f)) {
            ++line;
            size_t len = std::strlen(buf);
            if (len == 0 || buf[len - 1] != '\n') return fail(path, line, "Missing End-of-Line");
            std::string_view s = trim(std::string_view(buf, len));
            if (s.empty() || s[0] == '#') continue;
            if (s[0] == '<') {
                std::string_view name = trim(s.substr(1));
                if (name.empty()) return fail(path, line, "Empty filename");
                std::string n(name);
                const char* inc = n[0] == '/' || n[0] == '\\' ? nullptr : qx_dir_file_path(base_.c_str(), n.c_str());
                if (!inc) return fail(path, line, "Illegal include file name");
                std::string inc_path = inc;
                if (depth + 1 > QX_TABLE_INCLUDE_DEPTH) return fail(path, line, "Includes nested too deeply");
                if (std::find(chain_.begin(), chain_.end(), inc_path) != chain_.end())
                    return fail(path, line, "File includes itself");
                if (!read(inc_path, depth + 1)) return false;
                continue;
            }
            if (s[0] == '%') {
                if (const char* msg = attribute(s.substr(1))) return fail(path, line, msg);
                continue;
            }
            if (const char* msg = row(s)) return fail(path, line, msg);
        }
        if (std::ferror(f)) return fail(path, line, "Read error");
        return true;
    }

    const char* attribute(std::string_view s) {
        std::string_view key = next_word(s);
        std::string_view value = trim(s);
        QxTableDef& d = current_.def;
        if (key == "name") {
            if (value.empty()) return "Empty table name";
            if (value.size() > 31) return "Table name too long";
            finish();
            open_ = true;
            std::memcpy(d.name, value.data(), value.size());
            return nullptr;
        }
        if (!open_) return "Attribute before table name";
        if (key == "type") {
            if (have_type_) return "Multiple type for table are illegal";
            if (!hex_word(value, &d.kind)) return "Illegal table type";
            have_type_ = true;
            return nullptr;
        }
        if (key == "id") {
            if (have_id_) return "Multiple ids for table are illegal";
            if (!hex_word(value, &d.id)) return "Illegal table id";
            have_id_ = true;
            return nullptr;
        }
        if (key == "format") {
            if (value.empty()) return "Empty format name for table";
            if (value.size() >= sizeof d.format) return "Format name too long";
            std::memset(d.format, 0, sizeof d.format);
            std::memcpy(d.format, value.data(), value.size());
            return nullptr;
        }
        if (key == "attr") {
            if (d.nattrs >= QX_TABLE_ATTRS) return "Too many attributes";
            uint32_t v[3] = {0, 0, 0};
            int n = 0;
            for (std::string_view w = next_word(value); !w.empty(); w = next_word(value)) {
                if (n == 3 || !hex_word(w, &v[n])) return "Cannot get attribute values";
                ++n;
            }
            if (n == 0) return "Cannot get attribute values";
            std::memcpy(d.attrs[d.nattrs++], v, sizeof v);
            return nullptr;
        }
        return "Unknown attribute";
    }

    const char* row(std::string_view s) {
        if (!open_) return "Table row before table name";
        uint32_t words[QX_TABLE_ROW_MAX];
        int n = 0;
        for (std::string_view w = next_word(s); !w.empty(); w = next_word(s)) {
            if (n == QX_TABLE_ROW_MAX) return "Table row has too many elements";
            uint32_t v;
            if (!(w.find('.') != std::string_view::npos ? dotted(w, &v) : hex_word(w, &v))) return "Illegal table value";
            words[n++] = v;
        }
        return tab_add(&current_, words, n);
    }

    std::string base_ = ".";
    std::vector<std::string> chain_;
    QxTable current_;
    bool open_ = false;
    bool have_type_ = false;
    bool have_id_ = false;
};

}  // namespace

const char* tab_add(QxTable* table, const uint32_t* row, int width) {
    if (!table || width <= 0 || width > QX_TABLE_ROW_MAX) return "Memory allocation failure";
    QxTableDef& d = table->def;
    size_t old_w = d.width, n = d.nrows;
    size_t w = std::max(old_w, static_cast<size_t>(width));
    if (w != old_w && n > 0) {
        std::vector<uint32_t> wide(n * w, 0);
        for (size_t i = 0; i < n; ++i) std::copy_n(table->rows.begin() + static_cast<long>(i * old_w), old_w, wide.begin() + static_cast<long>(i * w));
        table->rows.swap(wide);
    }
    d.width = static_cast<uint32_t>(w);
    std::vector<uint32_t> r(w, 0);
    std::copy_n(row, width, r.begin());
    for (size_t i = 0; i < n; ++i)
        if (std::equal(r.begin(), r.end(), table->rows.begin() + static_cast<long>(i * w))) return nullptr;
    if (table->rows.capacity() == 0) table->rows.reserve(4 * w);
    table->rows.insert(table->rows.end(), r.begin(), r.end());
    d.nrows = static_cast<uint32_t>(n + 1);
    return nullptr;
}

std::optional<std::vector<QxTable>> qx_tables_read(const char* file, const char* base) {
    if (!file || !*file) return std::nullopt;
    Reader r;
    r.set_base(base);
    const char* p = qx_dir_file_path(base && *base ? base : ".", file);
    if (!p) return std::nullopt;
    std::string path = p;
    if (!r.read(path, 0)) return std::nullopt;
    r.finish();
    return std::move(r.tables);
}

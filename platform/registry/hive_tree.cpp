#include "platform/registry/hive_tree.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "platform/registry/registry.h"

namespace qxreg {

namespace {

constexpr std::string_view kHeader = "kestrevane-hive 1";

unsigned char upper(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

bool plain_byte(unsigned char c) { return c >= '!' && c <= '~' && c != '%'; }

void append_escaped(std::string& out, std::string_view field) {
    static const char hex[] = "0123456789ABCDEF";
    if (field.empty()) {
        out += '-';
        return;
    }
    if (field == "-") {
        out += "%2D";
        return;
    }
    for (unsigned char c : field) {
        if (plain_byte(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Undoes append_escaped; nothing when the field is not in its form or
// longer than limit once decoded.
std::optional<std::string> unescape(std::string_view field, std::size_t limit) {
    std::string out;
    if (field == "-") return out;
    if (field.empty()) return std::nullopt;
    for (std::size_t i = 0; i < field.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(field[i]);
        if (c == '%') {
            if (i + 2 >= field.size()) return std::nullopt;
            int hi = hex_digit(field[i + 1]);
            int lo = hex_digit(field[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (plain_byte(c)) {
            out += static_cast<char>(c);
        } else {
            return std::nullopt;
        }
        if (out.size() > limit) return std::nullopt;
    }
    return out;
}

std::optional<std::uint32_t> parse_number(std::string_view s, int base) {
    if (s.empty() || s.size() > 10) return std::nullopt;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Splits a line into exactly n blank-separated fields.
bool split_fields(std::string_view line, std::string_view* fields, std::size_t n) {
    std::size_t count = 0;
    while (count < n) {
        std::size_t blank = line.find(' ');
        if (count + 1 == n) {
            if (blank != std::string_view::npos) return false;
            fields[count++] = line;
            break;
        }
        if (blank == std::string_view::npos) return false;
        fields[count++] = line.substr(0, blank);
        line.remove_prefix(blank + 1);
    }
    return count == n;
}

void encode_values(std::string& out, const Key& key) {
    for (const Value& v : key.values) {
        out += "value ";
        append_escaped(out, v.name);
        out += ' ';
        out += std::to_string(v.type);
        out += ' ';
        append_escaped(out, std::string_view(reinterpret_cast<const char*>(v.data.data()),
                                              v.data.size()));
        out += '\n';
    }
}

void encode_subkeys(std::string& out, const Key& key, std::string& path) {
    for (const auto& sub : key.subkeys) {
        std::size_t keep = path.size();
        if (!path.empty()) path += '\\';
        path += sub->name;
        out += "key ";
        append_escaped(out, path);
        out += '\n';
        encode_values(out, *sub);
        encode_subkeys(out, *sub, path);
        path.resize(keep);
    }
}

// Two values of one key with the same name mark a damaged file.
bool values_unique(const Key& root) {
    std::vector<const Key*> stack{&root};
    std::vector<std::string_view> names;
    while (!stack.empty()) {
        const Key* k = stack.back();
        stack.pop_back();
        if (k->values.size() > 1) {
            names.clear();
            for (const Value& v : k->values) names.push_back(v.name);
            std::sort(names.begin(), names.end(), [](std::string_view a, std::string_view b) {
                return names_compare(a, b) < 0;
            });
            for (std::size_t i = 1; i < names.size(); ++i)
                if (names_equal(names[i - 1], names[i])) return false;
        }
        for (const auto& s : k->subkeys) stack.push_back(s.get());
    }
    return true;
}

}  // namespace

bool names_equal(std::string_view a, std::string_view b) { return names_compare(a, b) == 0; }

int names_compare(std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = upper(static_cast<unsigned char>(a[i]));
        unsigned char y = upper(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

Key* Key::find_subkey(std::string_view n) const {
    auto it = std::lower_bound(subkeys.begin(), subkeys.end(), n,
                               [](const std::unique_ptr<Key>& k, std::string_view x) {
                                   return names_compare(k->name, x) < 0;
                               });
    if (it != subkeys.end() && names_equal((*it)->name, n)) return it->get();
    return nullptr;
}

Key* Key::add_subkey(std::string_view n) {
    auto it = std::lower_bound(subkeys.begin(), subkeys.end(), n,
                               [](const std::unique_ptr<Key>& k, std::string_view x) {
                                   return names_compare(k->name, x) < 0;
                               });
    auto k = std::make_unique<Key>();
    k->name = std::string(n);
    return subkeys.insert(it, std::move(k))->get();
}

bool Key::remove_subkey(std::string_view n) {
    auto it = std::lower_bound(subkeys.begin(), subkeys.end(), n,
                               [](const std::unique_ptr<Key>& k, std::string_view x) {
                                   return names_compare(k->name, x) < 0;
                               });
    if (it == subkeys.end() || !names_equal((*it)->name, n)) return false;
    subkeys.erase(it);
    return true;
}

Value* Key::find_value(std::string_view n) {
    for (Value& v : values)
        if (names_equal(v.name, n)) return &v;
    return nullptr;
}

const Value* Key::find_value(std::string_view n) const {
    for (const Value& v : values)
        if (names_equal(v.name, n)) return &v;
    return nullptr;
}

std::string encode_hive(const Key& root) {
    std::string out(kHeader);
    out += '\n';
    encode_values(out, root);
    std::string path;
    encode_subkeys(out, root, path);
    std::size_t lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(out.data()),
                      static_cast<uInt>(out.size()));
    char tail[64];
    std::snprintf(tail, sizeof tail, "end %zu %08lx\n", lines, static_cast<unsigned long>(crc));
    out += tail;
    return out;
}

std::optional<Key> decode_hive(std::string_view text) {
    if (text.size() > kMaxHiveBytes || text.empty() || text.back() != '\n') return std::nullopt;
    // The closing record, then the check over everything before it.
    std::size_t end_start = text.rfind('\n', text.size() - 2);
    if (end_start == std::string_view::npos) return std::nullopt;
    ++end_start;
    std::string_view fields[3];
    if (!split_fields(text.substr(end_start, text.size() - end_start - 1), fields, 3) ||
        fields[0] != "end" || fields[2].size() != 8)
        return std::nullopt;
    std::string_view body = text.substr(0, end_start);
    auto crc_field = parse_number(fields[2], 16);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()),
                      static_cast<uInt>(body.size()));
    if (!crc_field || *crc_field != static_cast<std::uint32_t>(crc)) return std::nullopt;
    auto line_count = parse_number(fields[1], 10);
    if (!line_count ||
        *line_count != static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')))
        return std::nullopt;

    Key root;
    Key* current = &root;
    bool first = true;
    while (!body.empty()) {
        std::size_t nl = body.find('\n');
        std::string_view line = body.substr(0, nl);
        body.remove_prefix(nl + 1);
        if (first) {
            if (line != kHeader) return std::nullopt;
            first = false;
            continue;
        }
        if (line.starts_with("key ")) {
            auto path = unescape(line.substr(4), QX_REG_MAX_DEPTH * (QX_REG_MAX_KEY_NAME + 1));
            if (!path || path->empty()) return std::nullopt;
            Key* parent = &root;
            std::string_view rest = *path;
            std::size_t depth = 0;
            for (;;) {
                std::size_t sep = rest.find('\\');
                std::string_view part = rest.substr(0, sep);
                if (part.empty() || part.size() > QX_REG_MAX_KEY_NAME || ++depth > QX_REG_MAX_DEPTH)
                    return std::nullopt;
                if (sep == std::string_view::npos) {
                    // Keys are written in name order, so a new key always
                    // goes last among its siblings; anything else is damage.
                    if (!parent->subkeys.empty() &&
                        names_compare(parent->subkeys.back()->name, part) >= 0)
                        return std::nullopt;
                    auto k = std::make_unique<Key>();
                    k->name = std::string(part);
                    parent->subkeys.push_back(std::move(k));
                    current = parent->subkeys.back().get();
                    break;
                }
                // The parent is the last key written at its level.
                if (parent->subkeys.empty() || !names_equal(parent->subkeys.back()->name, part))
                    return std::nullopt;
                parent = parent->subkeys.back().get();
                rest.remove_prefix(sep + 1);
            }
        } else if (line.starts_with("value ")) {
            std::string_view vf[3];
            if (!split_fields(line.substr(6), vf, 3)) return std::nullopt;
            auto name = unescape(vf[0], QX_REG_MAX_VALUE_NAME);
            auto type = parse_number(vf[1], 10);
            auto data = unescape(vf[2], QX_REG_MAX_DATA);
            if (!name || !type || !data || vf[1].starts_with('+') ||
                (vf[1].size() > 1 && vf[1][0] == '0'))
                return std::nullopt;
            Value v;
            v.name = std::move(*name);
            v.type = *type;
            v.data.assign(data->begin(), data->end());
            current->values.push_back(std::move(v));
        } else {
            return std::nullopt;
        }
    }
    if (first || !values_unique(root)) return std::nullopt;
    return root;
}

}  // namespace qxreg

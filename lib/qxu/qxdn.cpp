#include "lib/qxu/qxdn.h"

#include <cctype>
#include <cstring>
#include <string_view>
#include <strings.h>
#include <vector>

#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"

namespace {

constexpr int kMaxAssertions = 64;

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\r'; }

char* fail(const char* message) {
    qx_error_log(0, 0, "%s", message);
    return nullptr;
}

void append_escaped(std::string* out, std::string_view value) {
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        bool special = std::strchr(",+;\"\\<>", c) != nullptr && c != '\0';
        if (special || (i == 0 && (c == '#' || c == ' ')) || (i + 1 == value.size() && c == ' ')) *out += '\\';
        *out += c;
    }
}

}  // namespace

char* dn_explode_prefix(char* dn, char** types, char** values, int* count) {
    if (!dn) return fail("dn_explode_prefix: NULL DN");
    int room = count ? *count : 0;
    int n = 0;
    char* p = dn;
    for (;;) {
        while (is_blank(*p)) ++p;
        if (!*p) {
            if (n > 0) return fail("DN ended abruptly");
            if (count) *count = 0;
            return p;
        }
        char* type = p;
        while (*p && *p != '=' && !is_blank(*p)) ++p;
        char* type_end = p;
        while (is_blank(*p)) ++p;
        if (!*p) return fail("DN ended abruptly");
        if (*p != '=') return fail("dn_explode_prefix: Type can not containe space");
        if (type_end == type || std::strpbrk(std::string(type, type_end).c_str(), ",+;\"\\") != nullptr)
            return fail("dn_explode_prefix: malformed type");
        *type_end = '\0';
        ++p;
        while (*p == ' ') ++p;
        char* value = p;
        char* w = p;
        char* keep = p;
        if (*p == '"') {
            ++p;
            while (*p && *p != '"') {
                if (*p == '\\' && p[1]) ++p;
                *w++ = *p++;
            }
            if (!*p) return fail("DN ended abruptly");
            ++p;
            keep = w;
            while (*p == ' ') ++p;
            if (*p && *p != ',' && *p != '+' && *p != ';') return fail("dn_explode_prefix: text after quoted value");
        } else {
            while (*p && *p != ',' && *p != '+' && *p != ';') {
                if (*p == '\\') {
                    if (!p[1]) return fail("DN ended abruptly");
                    ++p;
                    *w++ = *p++;
                    keep = w;
                } else {
                    char c = *p++;
                    *w++ = c;
                    if (c != ' ') keep = w;
                }
            }
        }
        char sep = *p;
        *keep = '\0';
        if (n >= room) return fail("Too many assertions in prefix");
        if (types) types[n] = type;
        if (values) values[n] = value;
        ++n;
        if (sep == '\0' || sep == ',') {
            if (count) *count = n;
            return sep == '\0' ? p : p + 1;
        }
        ++p;
    }
}

int dn_normalize(std::string* dn) {
    if (!dn) return -1;
    std::vector<char> buf(dn->begin(), dn->end());
    buf.push_back('\0');
    std::string out;
    char* rest = buf.data();
    char* end = buf.data() + dn->size();
    while (rest < end && *rest) {
        char* types[kMaxAssertions];
        char* values[kMaxAssertions];
        int n = kMaxAssertions;
        char* next = dn_explode_prefix(rest, types, values, &n);
        if (!next) return -1;
        if (n > 0 && !out.empty()) out += ',';
        for (int i = 0; i < n; ++i) {
            if (i > 0) out += '+';
            out += types[i];
            out += '=';
            append_escaped(&out, values[i]);
        }
        rest = next;
    }
    *dn = std::move(out);
    return 0;
}

int dn_canonical(std::string* dn) {
    if (dn_normalize(dn) != 0) return -1;
    for (char& c : *dn) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return 0;
}

int dn_is_under(const char* base, const char* dn) {
    if (!base || !*base || !dn || !*dn) return 0;
    std::string b = base, d = dn;
    if (dn_canonical(&b) != 0 || dn_canonical(&d) != 0 || b.empty() || d.size() < b.size()) return 0;
    size_t at = d.size() - b.size();
    if (d.compare(at, std::string::npos, b) != 0) return 0;
    if (at == 0) return 1;
    if (d[at - 1] != ',') return 0;
    // An escaped comma is part of a value.
    size_t backslashes = 0;
    for (size_t i = at - 1; i > 0 && d[i - 1] == '\\'; --i) ++backslashes;
    return backslashes % 2 == 0 ? 1 : 0;
}

int text_ends_with(const char* text, const char* suffix) {
    if (!text || !suffix) return 0;
    size_t t = std::strlen(text), s = std::strlen(suffix);
    return s <= t && ::strcasecmp(text + t - s, suffix) == 0 ? 1 : 0;
}

int dn_looks_like(const char* text) { return text && std::strchr(text, '=') ? 1 : 0; }

const char* dn_skip_rdns(const char* dn, int count) {
    if (!dn) return nullptr;
    bool quoted = false;
    for (const char* p = dn; count > 0; ++p) {
        if (!*p) return nullptr;
        if (*p == '\\' && p[1]) {
            ++p;
        } else if (*p == '"') {
            quoted = !quoted;
        } else if (*p == ',' && !quoted && --count == 0) {
            return p + 1;
        }
    }
    return dn;
}

std::string user_label(const QxSet* user, const char* def) {
    auto value = [user](const char* attr) -> const char* {
        const QxSet* member = user ? user->find_member(QxAtom(attr)) : nullptr;
        return member && !member->name().is_null() ? member->name().text() : "";
    };
    if (user) {
        const char* au = value("_au");
        const char* dn = value("_dn");
        if (*au && *dn) return std::string(au) + ":" + dn;
    }
    return def ? def : "";
}

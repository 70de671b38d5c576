#include "qxauth/au/au_skey.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxskey/qxskey.h"
#include "lib/qxskey/qxskeyfile.h"
#include "lib/qxu/qxfile.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/au/au.h"
#include "qxauth/qxadb.h"

namespace {

bool is_field(const char* s) {
    if (!s || !*s) return false;
    for (; *s; ++s)
        if (std::isspace(static_cast<unsigned char>(*s))) return false;
    return true;
}

// The member's text, or null when it is absent or empty.
const char* member_text(const QxSet* obj, const char* attr) {
    const char* v = qxobj_get_str(obj, attr);
    return *v ? v : nullptr;
}

std::string first_field(const std::string& line) {
    size_t end = line.find_first_of(" \t");
    return line.substr(0, end);
}

bool read_lines(const std::string& path, std::vector<std::string>* lines) {
    std::ifstream in(path);
    if (!in) return true;  // a file not made yet holds nothing
    std::string line;
    while (std::getline(in, line)) lines->push_back(line);
    return !in.bad();
}

// The line for name, or "".
std::string find_line(const std::vector<std::string>& lines, const std::string& name) {
    for (const auto& l : lines)
        if (first_field(l) == name) return l;
    return "";
}

// Puts line in place of name's line (or appends it) and writes the file
// through a temporary one, so a failed write leaves the old file whole.
bool replace_line(const std::string& path, const std::string& name, const std::string& line) {
    std::vector<std::string> lines;
    if (!read_lines(path, &lines)) return false;
    bool done = false;
    for (auto& l : lines)
        if (!done && first_field(l) == name) {
            l = line;
            done = true;
        }
    if (!done) lines.push_back(line);
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (const auto& l : lines) out << l << '\n';
        out.flush();
        if (!out) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

std::string db_file(const char* name) {
    const char* path = qx_dir_file_path(kQxaDbDir, name);
    return path ? path : name;
}

}  // namespace

std::string au_skey_user_path() {
    const char* path = qx_dir_file_path(skey_conf_dir(), "qxuserauth.keys");
    return path ? path : "qxuserauth.keys";
}
std::string au_skey_ldap_path() { return db_file("qxldap.keys"); }
std::string au_skey_shadow_path() { return db_file("qxldap_i.keys"); }

std::string au_skey_record_name(const std::string& user) {
    std::string name = user;
    for (char& c : name)
        if (c == ' ' || c == '\t') c = '_';
    return name;
}

int au_skey_get_user(au_session* s) {
    const QxSet* user = s->user_obj;
    const char* seed = member_text(user, "SKEY_seed");
    const char* number = member_text(user, "SKEY_number");
    const char* key = member_text(user, "SKEY_passwd");
    const char* gateway = member_text(user, "SKEY_gateway");
    if (!seed && !number && !key) return 0;
    char* end = nullptr;
    const long count = number ? std::strtol(number, &end, 10) : 0;
    if (!is_field(seed) || !number || *end || count < 1 || count > kSkeyMaxCount || !skey_is_hex_key(key) ||
        (gateway && *gateway && !is_field(gateway))) {
        qx_error_log(0, 0, "au_skey_get_user: damaged S/Key members of user %.64s", s->user.c_str());
        return -1;
    }
    const std::string name = au_skey_record_name(s->user);
    char state[skey_state::kLineMax];
    std::snprintf(state, sizeof state, "%s %04ld %s %s %s", name.c_str(), count, seed, key,
                  gateway && *gateway ? gateway : "-");
    std::vector<std::string> shadow;
    if (!read_lines(au_skey_shadow_path(), &shadow)) return -1;
    if (find_line(shadow, name) == state) return 0;
    char line[skey_state::kLineMax];
    int n = std::snprintf(line, sizeof line, "%s %04ld %-16s %-16s %-21s", name.c_str(), count, seed, key, "");
    if (n < 0 || n >= static_cast<int>(sizeof line)) return -1;
    if (!replace_line(au_skey_ldap_path(), name, line)) return -1;
    return replace_line(au_skey_shadow_path(), name, state) ? 0 : -1;
}

int skey_write_new_chain(skey_state* st, const std::string& user, int length, const char* last) {
    if (length <= 0 || length > kSkeyMaxCount) return -3;
    uint8_t key[kSkeyKeyBytes];
    if (!last || (skey_words_to_key(key, last) != 1 && skey_hex_to_key(key, last) != 0)) return -2;
    char hex[17];
    skey_key_to_hex_lower(hex, key);
    return skeynewchain(st, au_skey_record_name(user).c_str(), hex, length, 0) == 1 ? 0 : -2;
}

#include "lib/qxsys/qxinstall.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxsys/qxdownload.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxsys/qxlocal.h"
#include "lib/qxu/qxfile.h"
#include "lib/qxu/qxprint.h"

namespace {

constexpr size_t kUnloadName = 20;
constexpr const char* kArp = "qx_arp_download";

void banner(const QxLoadRecord* rec, const char* const* targets) {
    std::string line = rec && !rec->name.empty() ? "\nInstalling Security Policy " + rec->name + " on"
                                                 : std::string("\nUninstalling Security Policy from");
    size_t n = 0;
    while (targets && targets[n]) ++n;
    if (n <= 1) {
        std::printf("%s %s@%s\n", line.c_str(), n ? targets[0] : "all", qx_local_host_name());
    } else {
        std::printf("%s {", line.c_str());
        for (size_t i = 0; i < n; ++i) std::printf("%s%s", i ? "," : "", targets[i]);
        std::printf(" }@%s\n", qx_local_host_name());
    }
    std::fflush(stdout);
}

// The included rules into "rules.C" of "database"; conf_params (copied)
// to *params. false when they do not parse or cannot be written.
bool included_rules(const QxLoadRecord& rec, std::unique_ptr<QxSet, void (*)(QxSet*)>* params) {
    if (!rec.set_text) return true;
    QxSet* db = objfile_current_database();
    qxset_set_source("Included Rules");
    QxSet* set = qxset_read_text_scope(rec.set_text->c_str(), db);
    qxset_set_source(nullptr);
    if (!set) {
        if (const char* const* msgs = qxset_messages())
            for (; *msgs; ++msgs) qx_error_log(0, 0, "%s", *msgs);
        qx_error_log(0, 0, "Failed to parse the included rules");
        return false;
    }
    std::unique_ptr<QxSet, void (*)(QxSet*)> owned(set, qxset_free);
    if (qxobj_write_file(set, "rules.C", "database", db) != 0) {
        qx_error_log(0, 0, "Unable to write rules.C");
        return false;
    }
    const std::string from = qx_rules_tmp_path();
    const char* to = qx_dir_file_path("database", "rules.C");
    if (from.empty() || !to || qx_rename(from.c_str(), to, 1) != 0) return false;
    if (QxSet* p = qxobj_find_or_add(set, "conf_params", 0)) params->reset(qxobj_copy(p));
    return true;
}

// "a.b.c.d" in host order.
bool dotted(const std::string& s, uint32_t* out) {
    unsigned a, b, c, d;
    char end;
    if (std::sscanf(s.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &end) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
        return false;
    for (char ch : s)
        if (!std::isdigit(static_cast<unsigned char>(ch)) && ch != '.') return false;
    *out = a << 24 | b << 16 | c << 8 | d;
    return true;
}

// Six bytes of two hexadecimal digits, joined by '-' or ':'.
bool ether(const std::string& s, uint8_t out[6]) {
    if (s.size() != 17) return false;
    for (int i = 0; i < 6; ++i) {
        const char* p = s.c_str() + i * 3;
        if (!std::isxdigit(static_cast<unsigned char>(p[0])) || !std::isxdigit(static_cast<unsigned char>(p[1]))) return false;
        if (i < 5 && p[2] != '-' && p[2] != ':') return false;
        out[i] = static_cast<uint8_t>(std::stoul(std::string(p, 2), nullptr, 16));
    }
    return true;
}

void arp_line(const std::string& line) {
    std::vector<std::string> f;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        size_t j = i;
        while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
        if (j > i) f.push_back(line.substr(i, j - i));
        i = j;
    }
    if (f.empty()) return;
    if (qx_verbose) qx_debug_log(0, 0, "%s: '%s'", kArp, line.c_str());
    uint32_t inet, ifaddr = 0;
    uint8_t eth[6];
    if (!dotted(f[0], &inet)) {
        if (qx_verbose) qx_debug_log(0, 0, "%s: malformed inet-addr (%s)", kArp, f[0].c_str());
        return;
    }
    if (f.size() < 2) {
        if (qx_verbose) qx_debug_log(0, 0, "%s: no eth-addr\n", kArp);
        return;
    }
    if (!ether(f[1], eth)) {
        if (qx_verbose) qx_debug_log(0, 0, "%s: malformed eth-addr (%s)", kArp, f[1].c_str());
        return;
    }
    if (f.size() >= 3 && f[2] != "0" && !dotted(f[2], &ifaddr)) {
        if (qx_verbose) qx_debug_log(0, 0, "%s: malformed if-addr (%s)", kArp, f[2].c_str());
        return;
    }
    if (f.size() >= 4 && f[3][0] != '#') {
        if (qx_verbose) qx_debug_log(0, 0, "%s: extra stuff on line (%s ...)", kArp, f[3].c_str());
        return;
    }
    uint32_t hi = static_cast<uint32_t>(eth[0]) << 24 | eth[1] << 16 | eth[2] << 8 | eth[3];
    uint32_t lo = static_cast<uint32_t>(eth[4]) << 8 | eth[5];
    if (qx_verbose) qx_debug_log(0, 0, "%s: inet-addr=%08x, eth-addr=%08x%04x, if-addr=%08x", kArp, inet, hi, lo, ifaddr);
    if (qx_dtab_exists("arp_table", &inet, 1) == 1)
        qx_error_log(0, 0, "%s: %08x is already in arp_table last entry counts", kArp, inet);
    const uint32_t words[] = {inet, inet, hi, lo, ifaddr};
    if (qx_dtab_set("arp_table", words, 1, 5) != 0 && qx_verbose) qx_debug_log(0, 0, "%s: qx_dtab_set failed", kArp);
}

}  // namespace

std::string qx_database_tmp_path(const char* name) {
    if (!name || !*name) return {};
    const char* p = qx_dir_file_path("database", (std::string(name) + ".tmp").c_str());
    return p ? p : "";
}

std::string qx_rules_tmp_path() { return qx_database_tmp_path("rules.C"); }

int qx_arp_download() {
    const std::string path = qx_state_dir() + "/local.arp";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        if (qx_verbose) qx_debug_log(0, 0, "%s: local.arp open failed", kArp);
        return 0;
    }
    char buf[1025];
    while (std::fgets(buf, sizeof buf, f)) {
        size_t len = std::strlen(buf);
        if (len > 0 && buf[len - 1] != '\n' && !std::feof(f)) {
            // Longer than a line may be: skipped to its end.
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {}
            continue;
        }
        if (buf[0] == '#') continue;
        std::string line(buf, len);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        arp_line(line);
    }
    std::fclose(f);
    return 0;
}

int qx_policy_unload(const char* target) {
    uint8_t block[84] = {};
    int32_t dir = -1;
    std::string name;
    if (target && std::strcmp(target, "all") != 0) {
        name = target;
        size_t dot = name.rfind('.');
        if (dot != std::string::npos && name.substr(dot + 1) == "in") dir = 0, name.resize(dot);
        else if (dot != std::string::npos && name.substr(dot + 1) == "out") dir = 1, name.resize(dot);
        if (name == "all") name.clear();
    }
    if (name.size() >= kUnloadName || name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
        qx_error_log(0, 0, "qx_policy_unload: illegal target '%s'", target);
        return -1;
    }
    std::memcpy(block + 48, name.data(), name.size());
    std::memcpy(block + 68, &dir, 4);
    return qx_kernel_ioctl(QX_IOCTL_UNLOAD_FILTER, block);
}

int qx_policy_install(const QxLoadRecord* rec, const char* host, const char* const* targets) {
    if (!rec || rec->mode == 0) banner(rec, targets);
    if (!rec || rec->code.empty()) {
        if (!targets) return qx_policy_unload(nullptr) == 0 ? 0 : 1;
        for (size_t i = 0; targets[i]; ++i)
            if (qx_policy_unload(targets[i]) != 0) return 1;
        return 0;
    }
    std::unique_ptr<QxSet, void (*)(QxSet*)> params(nullptr, qxset_free);
    if (rec->mode == 0 && !included_rules(*rec, &params)) return 1;
    if (qx_atomic_download(*rec, host, targets, params.get()) != 0) return 1;
    if (rec->mode == 0) qx_arp_download();
    return 0;
}

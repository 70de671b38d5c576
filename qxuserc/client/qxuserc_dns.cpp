#include "qxuserc/client/qxuserc_dns.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxkbuf.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxfile.h"
#include "lib/qxu/qxprint.h"
#include "platform/win/osinfo.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_dns_internal.h"
#include "qxuserc/client/qxuserc_engine_hooks.h"
#include "qxuserc/client/qxuserc_report.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "qxuserc/client/qxuserc_topo.h"

#define VLOG(...) \
    do { \
        if (qx_verbose) qx_debug_log(0, 0, __VA_ARGS__); \
    } while (0)

namespace qxuserc_dns {

bool is_marked(const char* line) {
    const char* end = line + std::strlen(line);
    while (end > line && std::strchr(" \t\r\n", end[-1])) --end;
    const size_t n = std::strlen(kMarker);
    if (static_cast<size_t>(end - line) < n || std::strncmp(end - n, kMarker, n) != 0) return false;
    const char* start = end - n;
    return start == line || start[-1] == ' ' || start[-1] == '\t';
}

int remove_marked(const char* who, const char* file, const char* work) {
    const std::string dir = qxuserc_dns_dir();
    if (dir.empty()) {
        VLOG("%s: Could not get dns dir", who);
        return -1;
    }
    VLOG("%s: DNS dir is %s", who, dir.c_str());
    if (!qx_exists_in_dir(dir.c_str(), file, "")) {
        VLOG("%s: No %s file. Nothing to delete", who, file);
        return 0;
    }
    const std::string path = dir + file, work_path = dir + work;
    FILE* in = std::fopen(path.c_str(), "r");
    if (!in) {
        VLOG("%s: Could not read %s file.", who, file);
        return -1;
    }
    FILE* out = std::fopen(work_path.c_str(), "w");
    if (!out) {
        VLOG("%s: Could not open %s file.", who, work);
        std::fclose(in);
        return -2;
    }
    // Whole lines, however long: a long line of the user's is copied as it
    // is, never split into pieces that are judged apart.
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    bool ok = true;
    while ((n = getline(&line, &cap, in)) > 0) {
        if (is_marked(line)) {
            VLOG("%s: Removing entry %s.", who, line);
            continue;
        }
        if (std::fwrite(line, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) ok = false;
    }
    std::free(line);
    if (std::ferror(in)) ok = false;
    std::fclose(in);
    if (std::fclose(out) != 0) ok = false;
    // A copy that lost something must not replace the file.
    if (!ok || qx_rename(work_path.c_str(), path.c_str(), 0) != 0) {
        VLOG("%s: Failed to rename file.", who);
        std::remove(work_path.c_str());
        return -2;
    }
    return 0;
}

FILE* open_append(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "a+");
    if (!f) return nullptr;
    if (std::fseek(f, -1, SEEK_END) == 0) {
        const int last = std::fgetc(f);
        std::fseek(f, 0, SEEK_END);
        if (last != '\n' && last != EOF) std::fputc('\n', f);
    }
    return f;
}

bool is_ipv4(const char* text) {
    in_addr a;
    return text && std::strlen(text) <= 15 && inet_pton(AF_INET, text, &a) == 1;
}

bool is_line_word(const char* text, size_t max) {
    if (!text || !*text) return false;
    size_t n = 0;
    for (const char* p = text; *p; ++p, ++n) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (n >= max || c <= ' ' || c >= 0x7f || c == '#' || c == '"' || c == '\\') return false;
    }
    return true;
}

}  // namespace qxuserc_dns

using namespace qxuserc_dns;

namespace {

constexpr size_t kNameMax = 50;

void post_no_rights() { qxuserc_post_to_gui(5, qxuserc_error_new(1049), nullptr); }

const QxSet* member(const QxSet* set, const char* name) { return set ? set->find_member(QxAtom(name)) : nullptr; }

}  // namespace

std::string qxuserc_dns_dir() {
    char buf[260];
    const DWORD n = GetSystemDirectory(buf, sizeof buf);
    if (n == 0 || n > 258) return {};
    return std::string(buf, n) + "/drivers/etc/";
}

int qxuserc_dns_delete() { return remove_marked("qxuserc_dns_delete", "hosts", "Qxenchosts"); }

int qxuserc_dns_write(const QxSet* dnsinfo, FILE* file) {
    if (!dnsinfo || !file) return -1;
    const int n = qxset_member_count(dnsinfo);
    for (int i = 0; i < n; ++i) {
        const QxSet* m = qxobj_member_at(dnsinfo, i);
        const char* addr = qxobj_get_str(m, "ipaddr");
        const char* name = qxobj_get_str(m, "name");
        if (!*addr || !*name) continue;
        // A name with a new-line or a '#' would put text of the site's
        // choosing into lines of their own or hide the marker.
        if (!is_ipv4(addr) || !is_line_word(name, kNameMax)) {
            qx_error_log(0, 0, "qxuserc_dns_write: skipping malformed entry.");
            continue;
        }
        VLOG("qxuserc_dns_write: Appending entry %s\t%s", addr, name);
        if (std::fprintf(file, "%s\t%s\t%s\n", addr, name, kMarker) < 0) return -1;
    }
    return 0;
}

int qxuserc_dns_hosts_lines_exists() {
    const std::string dir = qxuserc_dns_dir();
    if (dir.empty()) return 0;
    FILE* f = std::fopen((dir + "hosts").c_str(), "r");
    if (!f) return 0;
    char* line = nullptr;
    size_t cap = 0;
    int found = 0;
    while (!found && getline(&line, &cap, f) > 0) found = is_marked(line);
    std::free(line);
    std::fclose(f);
    return found;
}

int qxuserc_dnsinfo_exists() {
    QxusercDbLock lock;
    if (!lock.held()) return 0;
    const QxSet* managers = qxuserc_db_get_managers();
    for (int i = 0; i < qxset_member_count(managers); ++i)
        if (qxset_member_count(member(qxobj_member_at(managers, i), "dnsinfo")) > 0) return 1;
    return 0;
}

int qxuserc_dns_refresh() {
    const std::string dir = qxuserc_dns_dir();
    if (dir.empty()) {
        VLOG("qxuserc_dns_refresh: No dns directory.");
        return -1;
    }
    const int d = qxuserc_dns_delete();
    if (d == -2) post_no_rights();
    if (d != 0) return -1;
    QxusercDbLock lock;
    if (!lock.held()) return -1;
    const QxSet* managers = qxuserc_db_get_managers();
    if (!managers) {
        VLOG("qxuserc_dns_refresh: No managers Found");
        return 0;
    }
    FILE* f = open_append(dir + "hosts");
    if (!f) {
        VLOG("qxuserc_dns_refresh: Could not open hosts file");
        post_no_rights();
        return -1;
    }
    int r = 0;
    for (int i = 0; i < qxset_member_count(managers) && r == 0; ++i) {
        const QxSet* info = member(qxobj_member_at(managers, i), "dnsinfo");
        if (info) r = qxuserc_dns_write(info, f);
    }
    if (std::fclose(f) != 0) r = -1;
    return r;
}

namespace {

int dtab_failed(const char* table) {
    VLOG("qxuserc_dns_refresh_dns_xlate: qx_dtab_set(%s) failed", table);
    return -1;
}

// The server's entries in both tables.
int load_server(const QxSet* srv) {
    uint32_t addr;
    if (getgwip(srv, &addr) != 0) {
        VLOG("qxuserc_dns_refresh_dns_xlate: Cant get srv ip.");
        return -1;
    }
    std::vector<std::pair<uint32_t, uint32_t>> nets;
    if (!qxuserc_getdomain(srv, &nets)) {
        VLOG("qxuserc_dns_refresh_dns_xlate: Cant get domain");
        return -1;
    }
    for (const auto& [net, mask] : nets) {
        const uint32_t key[] = {net, mask, addr};
        VLOG("Loading <%08x,%08x,%08x> to userc_DNS_PTR", net, mask, addr);
        if (qx_dtab_set("userc_DNS_PTR", key, 3, 3) != 0) return dtab_failed("userc_DNS_PTR");
    }
    const QxSet* domains = member(srv, "domain");
    for (int p = 0; p < qxset_member_count(domains); ++p) {
        const QxSet* d = qxobj_member_at(domains, p);
        int labels;
        if (!qxobj_get_int(d, "dns_label_count", &labels)) {
            VLOG("qxuserc_dns_refresh_dns_xlate:\tMissing No dns_label_count");
            labels = 8;
        }
        const char* text = qxobj_get_str(d, "domain");
        if (!text || text[0] != '.') {
            VLOG("qxuserc_dns_refresh_dns_xlate:\tdomain malformed");
            return -1;
        }
        const uint32_t kbuf = qx_kbuf_create(text, std::strlen(text) + 1);
        if (kbuf == 0) {
            VLOG("qxuserc_dns_refresh_dns_xlate: could not create kbuf");
            return -1;
        }
        const uint32_t words[] = {static_cast<uint32_t>(p), addr, static_cast<uint32_t>(labels), kbuf};
        VLOG("Loading <%08x,%08x,%08x;%08x(%.20s)> to userc_DNS_A", words[0], words[1], words[2], kbuf, text);
        if (qx_dtab_set("userc_DNS_A", words, 3, 4) != 0) {
            // Only an entered buffer is the driver's.
            qx_kbuf_free(kbuf, __FILE__, __LINE__);
            return dtab_failed("userc_DNS_A");
        }
    }
    return 0;
}

}  // namespace

int qxuserc_dns_refresh_dns_xlate() {
    qxuserc_cleardnstables();
    if (!qxuserc_db_get_dns_xlate()) return 0;
    {
        QxusercDbLock lock;
        if (!lock.held()) return -1;
        const QxSet* managers = qxuserc_db_get_managers();
        if (!managers) {
            VLOG("qxuserc_dns_refresh_dns_xlate: No managers found");
            return -1;
        }
        for (int i = 0; i < qxset_member_count(managers); ++i) {
            const QxSet* servers = member(member(qxobj_member_at(managers, i), "dnsinfo"), "dns_servers");
            for (int j = 0; j < qxset_member_count(servers); ++j)
                if (load_server(qxobj_member_at(servers, j)) != 0) return -1;
        }
    }
    return qx_kernel_ioctl(QX_IOCTL_DNS_START, nullptr);
}

int qxuserc_cleardnstables() {
    if (qxuserc_cleartable("userc_DNS_A", 0, 1) != 0) {
        VLOG("qxuserc_cleardnstables: failed to clean userc_DNS_A");
        return -1;
    }
    if (qxuserc_cleartable("userc_DNS_PTR", 0, 1) != 0) VLOG("qxuserc_cleardnstables: failed to clean userc_DNS_PTR");
    return 0;
}

int qxuserc_dns_disable_dns_xlate() { return qx_kernel_ioctl(QX_IOCTL_DNS_STOP, nullptr); }

void qxuserc_dns_install() {
    QxusercLoadHooks load = qxuserc_load_hooks();
    load.lm_refresh = qxuserc_lm_refresh;
    load.dnsinfo_exists = qxuserc_dnsinfo_exists;
    load.dns_hosts_lines_exists = qxuserc_dns_hosts_lines_exists;
    load.dns_refresh = qxuserc_dns_refresh;
    load.dns_refresh_dns_xlate = qxuserc_dns_refresh_dns_xlate;
    qxuserc_set_load_hooks(load);
    QxusercEngineHooks engine = qxuserc_engine_hooks();
    engine.dns_disable_xlate = qxuserc_dns_disable_dns_xlate;
    engine.dns_delete = qxuserc_dns_delete;
    qxuserc_set_engine_hooks(engine);
    QxusercTopoHooks topo = qxuserc_topo_hooks();
    topo.clear_dns_tables = qxuserc_cleardnstables;
    qxuserc_set_topo_hooks(topo);
}

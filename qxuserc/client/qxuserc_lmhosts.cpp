// The LMhosts lines of the sites' NetBIOS names and the reload of the
// NetBIOS name cache.
#include <sys/wait.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"
#include "platform/win/osinfo.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_dns.h"
#include "qxuserc/client/qxuserc_dns_internal.h"
#include "qxuserc/client/qxuserc_spawn.h"

using namespace qxuserc_dns;

namespace {

constexpr size_t kWordMax = 50;
// A NetBIOS name is 15 characters and the type byte.
constexpr size_t kNetbiosMax = 15;

void verbose(const char* fmt, const char* arg) {
    if (qx_verbose) qx_debug_log(0, 0, fmt, arg);
}

// The programs started here, which nothing waits for: each is reaped at a
// later start once it has ended (only these, never another child).
std::mutex g_mutex;
std::vector<pid_t> g_started;

void reap_ended() {
    std::lock_guard lock(g_mutex);
    std::erase_if(g_started, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

}  // namespace

int qxuserc_lm_delete() { return remove_marked("qxuserc_lm_delete", "LMhosts", "QxencLMhosts") == 0 ? 0 : -1; }

int qxuserc_lm_write(const QxSet* dnsinfo, FILE* file) {
    if (!dnsinfo || !file) return -1;
    const QxSet* data = dnsinfo->find_member(QxAtom("LMdata"));
    if (!data) return -1;
    for (int i = 0; i < qxset_member_count(data); ++i) {
        const QxSet* m = qxobj_member_at(data, i);
        const char* addr = qxobj_get_str(m, "ipaddr");
        const char* name = qxobj_get_str(m, "name");
        // An empty domain picks the short form; a missing one skips the member.
        if (!m || !m->find_member(QxAtom("domain"))) continue;
        const char* domain = qxobj_get_str(m, "domain");
        // The short form pads the name to 15 characters before the type
        // byte: a longer name would shift it.
        if (!is_ipv4(addr) || !is_line_word(name, *domain ? kWordMax : kNetbiosMax) ||
            (*domain && !is_line_word(domain, kWordMax))) {
            qx_error_log(0, 0, "qxuserc_lm_write: skipping malformed entry.");
            continue;
        }
        verbose("qxuserc_lm_write: Appending entry %s", name);
        const int r = *domain ? std::fprintf(file, "%s\t%s\t#PRE #DOM:%s\t%s\n", addr, name, domain, kMarker)
                              : std::fprintf(file, "%s\t\"%-15s\\0x1b\"\t#PRE %s\n", addr, name, kMarker);
        if (r < 0) return -1;
    }
    return 0;
}

int qxuserc_lm_refresh() {
    const std::string dir = qxuserc_dns_dir();
    if (dir.empty()) {
        verbose("%s", "qxuserc_lm_refresh: No dns directory.");
        return -1;
    }
    if (qxuserc_lm_delete() != 0) return -1;
    FILE* f = nullptr;
    int r = 0;
    {
        QxusercDbLock lock;
        if (!lock.held()) return -1;
        const QxSet* managers = qxuserc_db_get_managers();
        if (!managers) {
            verbose("%s", "qxuserc_lm_refresh: No managers Found");
            return 0;
        }
        for (int i = 0; i < qxset_member_count(managers) && r == 0; ++i) {
            const QxSet* info = qxobj_member_at(managers, i)->find_member(QxAtom("dnsinfo"));
            if (!info || !info->find_member(QxAtom("LMdata"))) continue;
            if (!f && !(f = open_append(dir + "LMhosts"))) {
                verbose("%s", "qxuserc_lm_refresh: Could not open LMhosts file");
                return -1;
            }
            r = qxuserc_lm_write(info, f);
        }
    }
    if (!f) return r;
    if (std::fclose(f) != 0) r = -1;
    load_lmhost_data();
    return r;
}

int load_lmhost_data() {
    reap_ended();
    std::string program = qxuserc_db_get_nbtstat_path();
    if (program.empty()) {
        char buf[260];
        const DWORD n = GetSystemDirectory(buf, sizeof buf);
        if (n == 0 || n >= sizeof buf) {
            qx_error_log(0, 0, "load_lmhost_data: no system directory.");
            return -1;
        }
        program = std::string(buf, n) + "/nbtstat.exe";
    }
    // By its full path, so that no nbtstat of the search path runs in its
    // place, and with no descriptor of ours open in it.
    pid_t pid;
    const int err = qxuserc_spawn(program, {"nbtstat", "-R"}, &pid);
    if (err != 0) {
        qx_error_log(0, 0, "load_lmhost_data: failed to execute 'nbtstat -R' command error=%d ", err);
        return -1;
    }
    std::lock_guard lock(g_mutex);
    g_started.push_back(pid);
    return 0;
}

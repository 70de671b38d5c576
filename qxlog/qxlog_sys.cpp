#include "qxlog/qxlog_sys.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>
#include <cerrno>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxobj/qxobjpath.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxos.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsym.h"
#include "lib/qxu/qxtext.h"
#include "lib/qxu/qxtrack.h"
#include "platform/win/process.h"
#include "qxlog/qxlog.h"
#include "qxlog/qxlog_file.h"
#include "qxlog/qxlog_fmt.h"
#include "qxlog/qxlog_trap.h"

extern char** environ;

namespace {

std::mutex g_hooks_mutex;
QxLogSysHooks g_hooks;
qxacct_user_fn g_acct_user = nullptr;

// The print texts of the system codes; null: no entry.
const char* sys_format(uint32_t code) {
    switch (code) {
        case 0: return "started logging %s";
        case 1: return "stopped logging %s";
        case 3: return "started sending log to %s";
        case 4: return "installed %s";
        case 5: return "security policy uninstalled";
        case 7: return "WAN line is up";
        case 8: return "WAN line is down";
        case 9: return "new connections table created";
        case 10: return "too many logs, lost some";
        case 11: return "log server %s went down";
        case 12: return "new interface %s";
        case 13: return "router log: %s";
        case 14: return "unknown interface %s is being configured";
        case 16: return "%s";
        default: return nullptr;
    }
}

// The text of a record from byte off, bounded by the record.
std::string record_text(const uint8_t* rec, int len, int off) {
    if (len <= off) return {};
    return std::string(reinterpret_cast<const char*>(rec + off), strnlen(reinterpret_cast<const char*>(rec + off), len - off));
}

}  // namespace

void qxlog_set_sys_hooks(const QxLogSysHooks& hooks) {
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = hooks;
}

std::string logsys_text(const uint8_t* record, int len) {
    if (record == nullptr || len < 4) return {};
    uint32_t code = qxlog_word(record, 0);
    const char* f = sys_format(code);
    if (f == nullptr) return "unknown LOG_SYS code " + std::to_string(code);
    std::string arg = code == 12 ? record_text(record, len, 12) : record_text(record, len, 4);
    std::string out;
    // The print texts hold at most one "%s": put the record's text there.
    const char* s = std::strstr(f, "%s");
    if (s == nullptr) return f;
    out.assign(f, s - f);
    out += arg;
    out += s + 2;
    return out;
}

int logsys_parse(const QxLogHdr*, const uint8_t* record, int len, int act) {
    if (record == nullptr || len < 4) return 0;
    uint32_t code = qxlog_word(record, 0);
    QxLogSysHooks h;
    {
        std::lock_guard lock(g_hooks_mutex);
        h = g_hooks;
    }
    switch (code) {
        case 0: case 1: case 3:
            return 0;
        case 4:
            if (act && h.filter_installed) h.filter_installed();
            return 1;
        case 5:
            if (act && h.filter_uninstalled) h.filter_uninstalled();
            return 1;
        case 7: case 8:
            return 1;
        case 12: {
            if (act) {
                int ifn = len >= 8 ? static_cast<int>(qxlog_word(record, 1)) : -1;
                bool reload = len >= 12 && qxlog_word(record, 2) != 0;
                std::string name = record_text(record, len, 12);
                qx_error_log(0, 0, "new interface was installed: %s (ifn=%d)%s", name.c_str(), ifn,
                             reload ? " reloading" : "");
                if (os_is_nt5_or_later() && h.reload_policy_on_ifchange) h.reload_policy_on_ifchange();
            }
            return 1;
        }
        case 10: case 11: case 13: case 14: case 16:
            return 1;
        default:
            if (qx_verbose) qx_debug_log(0, 0, "logsys_parse: Unknown LOG_SYS code %u", static_cast<unsigned>(code));
            return 0;
    }
}

// --- print lines ---

namespace {
thread_local int t_last_yday = -1;
thread_local int t_last_year = -1;
int g_full_date = 0;
}  // namespace

void log_time_full_date(int on) { g_full_date = on; }

const char* log_time_text(uint32_t t) {
    thread_local char buf[80];
    time_t tt = t ? static_cast<time_t>(t) : ::time(nullptr);
    struct tm tmv;
    if (localtime_r(&tt, &tmv) == nullptr) return "unknown time";
    const char* mon = qx_month_names[tmv.tm_mon];
    if (g_full_date) {
        std::snprintf(buf, sizeof buf, "%2d%s%d %2d:%02d:%02d", tmv.tm_mday, mon, tmv.tm_year + 1900, tmv.tm_hour,
                      tmv.tm_min, tmv.tm_sec);
    } else if (tmv.tm_yday == t_last_yday && tmv.tm_year == t_last_year) {
        std::snprintf(buf, sizeof buf, "%2d:%02d:%02d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    } else {
        std::snprintf(buf, sizeof buf, "Date: %s %d, %d\n%2d:%02d:%02d", mon, tmv.tm_mday, tmv.tm_year + 1900,
                      tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    }
    t_last_yday = tmv.tm_yday;
    t_last_year = tmv.tm_year;
    return buf;
}

std::string log_line_text(const QxLogHdr* hdr, const char* text, const char* given_ifname) {
    if (hdr == nullptr) return text ? text : "";
    std::string host;
    if (hdr->origin == 0) {
        const char* me = qx_my_hostname();
        host = me ? me : "localhost";
    } else {
        const auto* a = reinterpret_cast<const uint8_t*>(&hdr->origin);
        char b[20];
        std::snprintf(b, sizeof b, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        host = b;
    }
    int ifn = qxlog_ifnum(*hdr);
    char ifname[24];
    if (given_ifname) std::snprintf(ifname, sizeof ifname, "%s", given_ifname);
    else if (ifn == QXLOG_IF_DAEMON) std::snprintf(ifname, sizeof ifname, "daemon");
    else std::snprintf(ifname, sizeof ifname, "if%d", ifn);
    char b[512];
    std::snprintf(b, sizeof b, "%s %-6s %-10s %c%-3s ", log_time_text(hdr->time),
                  qxlog_action_name(qxlog_action(*hdr), hdr->kind), host.c_str(),
                  qx_direction_char(qxlog_direction(*hdr)), ifname);
    return std::string(b) + (text ? text : "");
}

void log_print_line(FILE* out, const QxLogHdr* hdr, const char* text) {
    if (out == nullptr) return;
    std::string line = log_line_text(hdr, text);
    std::fputs(line.c_str(), out);
    std::fputc('\n', out);
}

// --- alerts ---

namespace {

struct AlertState {
    std::mutex mutex;
    struct stat seen {};
    bool loaded = false;
    QxSet* objects = nullptr;
    int running = 0;
    void (*resume)() = nullptr;
};

AlertState& as() {
    static AlertState s;
    return s;
}

// The trimmed word between the alert's brackets; empty with the message.
std::string alert_word(const char* alert) {
    const char* a = alert ? std::strchr(alert, '[') : nullptr;
    if (a == nullptr) {
        qx_error_log(0, 0, "alertd: Action hasn't got a name (no '[')");
        return {};
    }
    const char* b = std::strchr(a, ']');
    if (b == nullptr) {
        qx_error_log(0, 0, "alertd: Action name malformed (no ']')");
        return {};
    }
    std::string w(a + 1, b);
    size_t i = w.find_first_not_of(" \t");
    size_t j = w.find_last_not_of(" \t");
    if (i == std::string::npos) {
        qx_error_log(0, 0, "alertd: Action hasn't got a name");
        return {};
    }
    return w.substr(i, j - i + 1);
}

// The alert's command from the "props" object of conf/objects.C, read again
// when the file's size or time changed.
std::string alert_command(const char* alert, const char* who) {
    std::string word = alert_word(alert);
    if (word.empty()) return {};
    AlertState& s = as();
    std::lock_guard lock(s.mutex);
    std::string path;
    objfile_path("conf", "objects.C", path);
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0) {
        qx_error_log(0, -1, "log_action: cannot stat '%s' (thus no configuration update)", path.c_str());
    } else if (!s.loaded || now.st_size != s.seen.st_size || now.st_mtim.tv_sec != s.seen.st_mtim.tv_sec ||
               now.st_mtim.tv_nsec != s.seen.st_mtim.tv_nsec || now.st_ino != s.seen.st_ino) {
        if (s.objects) qxset_free(s.objects);
        s.objects = objfile_load("objects.C", "conf", nullptr, 0);
        s.seen = now;
        s.loaded = true;
        if (s.objects == nullptr || qxset_member_count(s.objects) == 0)
            qx_error_log(0, 0, "cannot read '%s' (thus no alerts will be executed)", path.c_str());
    }
    QxSet* props = s.objects ? qxobj_find_or_add(s.objects, "props", 0) : nullptr;
    if (props == nullptr) {
        qx_error_log(0, 0, "alertd: properties object NULL");
        return {};
    }
    const char* cmd = qxobj_get_str(props, (word + "cmd").c_str());
    if (cmd == nullptr || *cmd == '\0') {
        qx_error_log(0, 0, "%s '%s' not found", who, alert);
        return {};
    }
    return cmd;
}

// Starts argv with stdin from the file; the pid, or -1.
pid_t spawn_with_input(const std::vector<std::string>& args, const char* input_path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, input_path, O_RDONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int r = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return r == 0 ? pid : -1;
}

struct AlertChild {
    pid_t pid;
    HANDLE done;
};

void act_chld(void* opaque) {
    auto* c = static_cast<AlertChild*>(opaque);
    CloseHandle(c->done);
    delete c;
    void (*resume)() = nullptr;
    {
        AlertState& s = as();
        std::lock_guard lock(s.mutex);
        if (s.running > 0) --s.running;
        if (s.running == 0) resume = s.resume;
    }
    if (qx_verbose) qx_debug_log(0, 0, "in act_chld");
    if (resume) resume();
}


}  // namespace

int log_sys(const char* alert, const char* text) {
    std::string cmd = alert_command(alert, "log_sys: action");
    if (cmd.empty()) return -1;
    // The command is the configuration's own text, run by the shell with the
    // alert's text on its input; nothing of the record reaches its words.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    pid_t pid = -1;
    int r = posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    if (r != 0) {
        ::close(fds[1]);
        qx_error_log(0, 0, "Failed to execute '%s'(%s)", cmd.c_str(), std::strerror(r));
        return -1;
    }
    const char* p = text ? text : "";
    size_t left = std::strlen(p);
    while (left > 0) {
        ssize_t n = ::write(fds[1], p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fds[1]);
    int status;
    ::waitpid(pid, &status, 0);
    return 0;
}

int log_action(const QxLogHdr*, const uint32_t*, int, const char* alert, const char* line) {
    std::string cmd = alert_command(alert, "alertd: action");
    if (cmd.empty()) return -1;
    std::string action_log, program;
    objfile_path("tmp", "action.log", action_log);
    objfile_path("bin", "qx.exe", program);
    {
        std::ofstream out(action_log, std::ios::trunc);
        out << (line ? line : "") << '\n';
        if (!out) {
            qx_error_log(0, -1, "log_action: cannot write '%s'", action_log.c_str());
            return -1;
        }
    }
    // One argument each: the alert name and the command reach the program
    // as they are, whatever quotes or blanks they hold.
    pid_t pid = spawn_with_input({program, "alert_action", alert, cmd}, action_log.c_str());
    if (pid < 0) {
        qx_error_log(0, -1, "log_action: Create Process failed");
        return -1;
    }
    AlertState& s = as();
    {
        std::lock_guard lock(s.mutex);
        ++s.running;
    }
    // A waiter reaps the child and signals the loop, which counts it out.
    HANDLE done = CreateEvent(1, 0, nullptr);
    auto* child = done ? new AlertChild{pid, done} : nullptr;
    if (child == nullptr || T_event_NT_add_object(done, act_chld, child, 1) != 0) {
        delete child;
        if (done) CloseHandle(done);
        int status;
        ::waitpid(pid, &status, 0);
        std::lock_guard lock(s.mutex);
        --s.running;
        return 0;
    }
    std::thread([pid, done] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        SetEvent(done);
    }).detach();
    return 0;
}

int log_action_running() {
    std::lock_guard lock(as().mutex);
    return as().running;
}

void log_action_set_resume(void (*resume)()) {
    std::lock_guard lock(as().mutex);
    as().resume = resume;
}

// --- the plain reader ---

namespace {

const char* type_name(uint16_t t, char* b, size_t n) {
    if (t == 1) return "log";
    if (t == 2) return "ifname";
    std::snprintf(b, n, "type-%x", t);
    return b;
}

const char* kind_name(uint8_t k, char* b, size_t n) {
    switch (k) {
        case QXLOG_KIND_SYSTEM: return "log-system";
        case QXLOG_KIND_INFO: return "log-info";
        case QXLOG_KIND_RESET: return "filter-reset";
        case QXLOG_KIND_DOMAIN: return "domain";
        default:
            std::snprintf(b, n, "form-%x", k);
            return b;
    }
}

}  // namespace

int log_read_and_print(QxLogReader* r) {
    if (r == nullptr || r->file == nullptr) return -1;
    if (r->from) lvfile_seek_time(r->file, r->from);
    std::vector<uint8_t> data(QXLV_MAX_RECORD);
    int printed = 0;
    while (!r->paused) {
        QxLogHdr h;
        uint32_t pos = 0;
        long before = lvfile_index(r->file);
        if (before >= lvfile_count(r->file)) break;
        int n = lvfile_read(r->file, &h, data.data(), static_cast<int>(data.size()), &pos);
        if (n < 0) continue;
        if (h.type != QXLOG_TYPE_LOG) continue;
        if (r->key && h.origin != r->key) continue;
        if (h.kind == QXLOG_KIND_RESET || h.kind == QXLOG_KIND_INFO) continue;
        if ((r->from && h.time < r->from) || (r->to && h.time > r->to)) continue;
        if (h.kind == QXLOG_KIND_SYSTEM) {
            if (r->print) {
                std::string text = logsys_text(data.data(), n);
                std::string ifname = lvfile_ifname(r->file, h.origin, qxlog_ifnum(h));
                std::string line = log_line_text(&h, text.c_str(), ifname.c_str());
                if (r->out) {
                    std::fputs(line.c_str(), r->out);
                    std::fputc('\n', r->out);
                }
                ++printed;
            }
            continue;
        }
        int action = qxlog_action(h);
        if (r->action_mask && !(r->action_mask & (1u << action))) continue;
        const QxLogFormats* t = lvfile(r->file, h, pos);
        if (t == nullptr || t->fmt[h.kind].name.empty()) {
            char tb[16], kb[16];
            char origin[20];
            const auto* a = reinterpret_cast<const uint8_t*>(&h.origin);
            std::snprintf(origin, sizeof origin, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
            if (r->unknown_reported++ == 0)
                qx_error_log(0, 0, "%s %s %s %s %s fid %x len %d (%d)", log_time_text(h.time), origin, "Unknown format",
                             type_name(h.type, tb, sizeof tb), kind_name(h.kind, kb, sizeof kb), h.fid, n,
                             static_cast<int>(pos));
            else if (r->out)
                std::fprintf(r->out, "%s %s %s %s %s fid %x len %d (%d)\n", log_time_text(h.time), origin,
                             "Unknown format", type_name(h.type, tb, sizeof tb), kind_name(h.kind, kb, sizeof kb), h.fid,
                             n, static_cast<int>(pos));
            continue;
        }
        const int nwords = n / 4;
        const auto* words = reinterpret_cast<const uint32_t*>(data.data());
        std::string alert;
        if (nwords > 0) {
            uint32_t a = words[nwords - 1];
            if (a != QXLOG_NO_ALERT) {
                if (a < QXLOG_FORMATS && !t->actions[a].empty()) alert = t->actions[a];
                else alert = "action" + std::to_string(a);
            }
        }
        bool bang = !alert.empty() && alert[0] == '!';
        if (!(bang || r->print)) continue;
        if (!r->alert_filter.empty() && alert.find(r->alert_filter) == std::string::npos) continue;
        std::string text;
        log_format_line(text, *t, h.kind, alert.empty() ? nullptr : alert.c_str(), words, nwords);
        std::string ifname = lvfile_ifname(r->file, h.origin, qxlog_ifnum(h));
        std::string line = log_line_text(&h, text.c_str(), ifname.c_str());
        if (r->print && r->out) {
            std::fputs(line.c_str(), r->out);
            std::fputc('\n', r->out);
            ++printed;
        }
        if (bang && r->alerts) {
            log_action(&h, words, nwords, alert.c_str(), line.c_str());
            // One alert process at a time: reading waits for it.
            if (log_action_running() > 0) r->paused = true;
        }
    }
    if (r->out) std::fflush(r->out);
    return printed;
}

// --- trap writers ---

void qxsynatk_write_log(uint32_t src, uint32_t sport, uint32_t dst, uint32_t service, uint32_t proto,
                        uint32_t state, uint32_t method) {
    const char* text = nullptr;
    if ((method == 1 && state == 2) || (method >= 1 && method <= 3 && state == 18))
        text = "Quellbar warning: SYN -> SYN-ACK -> Timeout";
    else if (method >= 1 && method <= 3 && state == 4)
        text = "Quellbar warning: SYN -> SYN-ACK -> RST";
    if (text == nullptr) return;
    if (print_message("synatk", nullptr, 1, 0, "src s_port dst service proto rule message",
                      {src, sport, dst, service, proto, 0u, text}) != 0)
        qx_error_log(0, 0, "Warning: %s", text);
}

void qxlog_set_acct_user_lookup(qxacct_user_fn fn) {
    std::lock_guard lock(g_hooks_mutex);
    g_acct_user = fn;
}

bool qxacct_tracked_user(const uint32_t* conn, QxAcctUser* out) {
    if (conn == nullptr || out == nullptr) return false;
    QxTrackedUser t;
    if (qxd_tracked_user_take(QxTrackKey{conn[0], conn[1], conn[2], conn[3], conn[4]}, &t) != 1) return false;
    out->user = t.user;
    out->resource = t.resource;
    out->res_action = t.action;
    out->reason = t.reason;
    out->category = t.category;
    out->cat_server = t.server;
    out->from = t.map_addr;
    out->to = t.map_port;
    out->mapped = t.mapped == kQxMapSource ? 1 : t.mapped == kQxMapDestination ? 2 : 0;
    return true;
}

void qxacct_write_log(const uint32_t* w) {
    if (w == nullptr) return;
    uint32_t src = w[0], sport = w[1], dst = w[2], dport = w[3];
    QxAcctUser u;
    bool found = false;
    qxacct_user_fn lookup;
    {
        std::lock_guard lock(g_hooks_mutex);
        lookup = g_acct_user;
    }
    if (lookup) found = lookup(w, &u);
    if (found && u.mapped == 1) {
        src = u.from;
        sport = u.to;
    } else if (found && u.mapped == 2) {
        dst = u.from;
        dport = u.to;
    }
    const char* user = found ? u.user.c_str() : nullptr;
    const char* ra = found ? u.res_action.c_str() : nullptr;
    const char* rs = found ? u.reason.c_str() : nullptr;
    const char* cat = found ? u.category.c_str() : nullptr;
    const char* cs = found ? u.cat_server.c_str() : nullptr;
    const char* res = found ? u.resource.c_str() : nullptr;
    bool xlate = w[10] || w[11] || w[12] || w[13];
    const char* names = xlate
        ? "src s_port dst service proto rule elapsed bytes packets user res_action reason category cat_server "
          "resource from to start_time xlatesrc xlatedst xlatesport xlatedport"
        : "src s_port dst service proto rule elapsed bytes packets user res_action reason category cat_server "
          "resource from to start_time";
    std::vector<QxLogValue> v = {src,  sport, dst, dport, w[4], w[5], w[6], w[7], w[8], user, ra,
                                 rs,   cat,   cs,  res,   found ? u.from : 0u, found ? u.to : 0u, w[9]};
    if (xlate) {
        v.emplace_back(w[10]);
        v.emplace_back(w[11]);
        v.emplace_back(w[12]);
        v.emplace_back(w[13]);
    }
    print_message_v("account", nullptr, 2, 0, names, v.data(), static_cast<int>(v.size()));
}

namespace {

void trap_synatk(const uint32_t* a, int, const uint8_t*, int) {
    qxsynatk_write_log(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
}
void trap_acct(const uint32_t* a, int, const uint8_t*, int) { qxacct_write_log(a); }

}  // namespace

void qx_checkpmap(uint32_t addr, uint32_t packet_id);

namespace {
void trap_pmap(const uint32_t* a, int, const uint8_t*, int) { qx_checkpmap(a[0], a[1]); }
}  // namespace

void qxlog_register_traps() {
    qxlog_trap_register(0x180, trap_synatk);
    qxlog_trap_register(0x200, trap_acct);
    qxlog_trap_register(0x110, trap_pmap);
}

#include "lib/qxu/qxos.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxevent.h"
#include "platform/win/osinfo.h"
#include "lib/qxu/qxsock.h"

namespace {

constexpr int kSigTerm = 15;
constexpr int kReapWaitMs = 3000;

std::mutex g_kill_mutex;
int g_kill_grace_ms = 30000;

// A descriptor that follows one process, whatever its parent.
int pidfd_open(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_kill(int fd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0)); }

// 1 when the process behind fd has ended within ms, 0 when not, -1 on error.
int wait_ended(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int rc = ::poll(&p, 1, ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        return rc > 0 ? 1 : 0;
    }
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::mutex g_topic_mutex;
bool g_topic_all = false;
std::vector<std::string> g_topics;

std::mutex g_tz_mutex;
bool g_tz_known = false;
long g_tz_offset = 0;

}  // namespace

void os_bzero(void* p, size_t n) {
    if (n) std::memset(p, 0, n);
}

void os_bcopy(const void* src, void* dst, size_t n) {
    if (n) std::memmove(dst, src, n);
}

int os_strcasecmp(const char* a, const char* b) { return ::strcasecmp(a, b); }

int os_strncasecmp(const char* a, const char* b, size_t n) { return ::strncasecmp(a, b, n); }

void os_sleep(unsigned seconds) {
    timespec ts{static_cast<time_t>(seconds), 0};
    while (::nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

void os_set_spawned_parent_pid() {
    char pid[24];
    std::snprintf(pid, sizeof pid, "%d", static_cast<int>(::getpid()));
    ::setenv("SPAWNED_PARENT_PID", pid, 1);
}

int os_gettimeofday(struct timeval* tv, void*) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    return 0;
}

int os_is_nt5_or_later() {
    OSVERSIONINFO info;
    if (!GetVersionEx(&info)) return 0;
    return info.dwMajorVersion > 4;
}

int os_kill_set_grace_ms(int ms) {
    std::lock_guard<std::mutex> lock(g_kill_mutex);
    int old = g_kill_grace_ms;
    g_kill_grace_ms = ms;
    return old;
}

int os_kill(int pid, int sig) {
    if (sig != kSigTerm) return NT_kill(pid, sig);
    int signalled = NT_kill(pid, sig);
    Fd proc{pidfd_open(pid)};
    if (proc.fd < 0) return signalled < 0 ? -1 : 0;
    int grace;
    {
        std::lock_guard<std::mutex> lock(g_kill_mutex);
        grace = g_kill_grace_ms;
    }
    int ended = wait_ended(proc.fd, 0);
    if (ended == 0) ended = wait_ended(proc.fd, grace);
    if (ended == 1) return 0;
    // Still running after the grace time (or its state is unknown): end it.
    if (pidfd_kill(proc.fd) < 0) {
        // It may have ended between the wait and the kill.
        return wait_ended(proc.fd, 0) == 1 ? 0 : -1;
    }
    wait_ended(proc.fd, kReapWaitMs);
    return 0;
}

char* qx_convert_path(char* path) {
    if (!path) return path;
    for (char* p = path; *p; ++p)
        if (*p == '\\') *p = '/';
    if (qx_verbose) qx_debug_log(0, 0, "qx_convert_path: %s", path);
    return path;
}

long qx_tz_offset(int recompute) {
    std::lock_guard<std::mutex> lock(g_tz_mutex);
    if (!g_tz_known || recompute) {
        time_t now = ::time(nullptr);
        struct tm local{};
        ::localtime_r(&now, &local);
        // tm_gmtoff already holds the daylight-saving hour while it applies.
        g_tz_offset = local.tm_gmtoff;
        g_tz_known = true;
    }
    return g_tz_offset;
}

void qx_vherror(int status, const char* fmt, va_list ap) {
    char host[256] = "";
    if (::gethostname(host, sizeof host - 1) < 0) host[0] = '\0';
    char who[64];
    const char* prog = program_invocation_short_name;
    if (prog && *prog)
        std::snprintf(who, sizeof who, "%s", prog);
    else
        std::snprintf(who, sizeof who, "%d", static_cast<int>(::getpid()));
    std::fprintf(stderr, "[%s@%s] ", who, host);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    if (status != 0) std::exit(status);
}

namespace {

void vherror_line(int status, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void vherror_line(int status, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    qx_vherror(status, fmt, ap);
    va_end(ap);
}

}  // namespace

void qx_topic_debug(const char* topic, int status, int kind, const char* fmt, ...) {
    int saved_errno = errno;
    {
        std::lock_guard<std::mutex> lock(g_topic_mutex);
        bool on = g_topic_all;
        if (!on && topic) {
            for (const auto& t : g_topics)
                if (std::strstr(topic, t.c_str())) {
                    on = true;
                    break;
                }
        }
        if (!on) return;
    }
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (kind == -1)
        vherror_line(status, "%s: %s", text, std::strerror(saved_errno));
    else if (kind == -2)
        vherror_line(status, "%s: %s", text, os_sock_strerror(qx_wsa_from_errno(saved_errno)));
    else
        vherror_line(status, "%s", text);
}

void qx_topic_debug_enable(const char* topic) {
    if (!topic || !*topic) return;
    std::lock_guard<std::mutex> lock(g_topic_mutex);
    g_topics.emplace_back(topic);
}

void qx_topic_debug_enable_all(int on) {
    std::lock_guard<std::mutex> lock(g_topic_mutex);
    g_topic_all = on != 0;
}

#include "lib/qxu/qxprint.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

int qx_verbose = 0;

const char* const qx_month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

constexpr size_t kLineMax = 8192;

// One lock for the target and the line buffer, so that lines from several
// threads never interleave.
std::mutex g_log_mutex;
int g_log_fd = -1;
char g_line[kLineMax + 1];

void close_locked() {
    if (g_log_fd >= 0) ::close(g_log_fd);
    g_log_fd = -1;
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void vprint(const char* fmt, va_list ap) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_log_fd < 0) return;
    int n = std::vsnprintf(g_line, kLineMax, fmt, ap);
    if (n < 0) return;
    size_t len = static_cast<size_t>(n) < kLineMax ? static_cast<size_t>(n) : kLineMax - 1;
    g_line[len++] = '\n';
    if (!write_all(g_log_fd, g_line, len)) close_locked();
}

thread_local qx_error_printer t_error_printer{nullptr, nullptr};
thread_local bool t_in_error_printer = false;

}  // namespace

int qx_log_open(const char* path, int append) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0640);
    if (fd < 0) return -1;
    qx_log_attach_fd(fd);
    return 0;
}

void qx_log_attach_fd(int fd) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    close_locked();
    g_log_fd = fd;
}

void qx_log_close() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    close_locked();
}

int qx_log_is_open() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_log_fd >= 0;
}

void qx_error_log(int, int, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (t_error_printer.print && !t_in_error_printer) {
        char message[kLineMax];
        std::vsnprintf(message, sizeof message, fmt, ap);
        t_in_error_printer = true;
        t_error_printer.print(message, t_error_printer.opaque);
        t_in_error_printer = false;
    } else {
        vprint(fmt, ap);
    }
    va_end(ap);
}

qx_error_printer qx_set_error_printer(qx_error_printer printer) {
    qx_error_printer old = t_error_printer;
    t_error_printer = printer;
    return old;
}

void qx_debug_log(int, int, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprint(fmt, ap);
    va_end(ap);
}

int qx_hex_dump(const void* bytes, int length) {
    if (!qx_verbose || !bytes || length <= 0) return 0;
    const auto* p = static_cast<const unsigned char*>(bytes);
    int n = length < 400 ? length : 400;
    char line[20 * 3 + 1];
    size_t used = 0;
    for (int i = 0; i < n; ++i) {
        std::snprintf(line + used, sizeof line - used, "%02x ", p[i]);
        used += 3;
        if (used == 60) {
            qx_debug_log(0, 0, "%s", line);
            used = 0;
        }
    }
    if (used) qx_debug_log(0, 0, "%s", line);
    return n;
}

int is_ip_text(const char* text, int out[4]) {
    if (!text) return 0;
    int parts[4];
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != '.') return 0;
            ++p;
        }
        if (*p < '0' || *p > '9') return 0;
        int v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (*p - '0');
            if (v > 255) return 0;
            ++p;
        }
        parts[i] = v;
    }
    if (*p != '\0') return 0;
    if (out) std::memcpy(out, parts, sizeof parts);
    return 1;
}

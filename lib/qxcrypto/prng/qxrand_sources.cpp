#include "lib/qxcrypto/prng/qxrand_sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Appends at most limit bytes of the file; false when the buffer is full.
bool append_file(const char* path, uint8_t* buffer, size_t capacity, size_t& used, size_t limit) {
    if (used >= capacity) return false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    size_t room = capacity - used;
    if (room > limit) room = limit;
    while (room > 0) {
        ssize_t n = read(fd, buffer + used, room);
        if (n <= 0) break;
        used += static_cast<size_t>(n);
        room -= static_cast<size_t>(n);
    }
    close(fd);
    return used < capacity;
}

std::vector<std::string> numeric_entries(const char* dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir);
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        out.emplace_back(e->d_name);
        if (out.size() >= 4096) break;
    }
    closedir(d);
    return out;
}

}  // namespace

size_t qxrand_performance_data(uint8_t* buffer, size_t capacity) {
    static const char* const kFiles[] = {"/proc/stat",       "/proc/meminfo",    "/proc/vmstat",
                                         "/proc/diskstats",  "/proc/net/dev",    "/proc/interrupts",
                                         "/proc/loadavg",    "/proc/uptime",     "/proc/self/stat"};
    size_t used = 0;
    for (const char* f : kFiles)
        if (!append_file(f, buffer, capacity, used, capacity)) break;
    return used;
}

size_t qxrand_process_walk(uint8_t* buffer, size_t capacity) {
    size_t used = 0;
    const std::vector<std::string> pids = numeric_entries("/proc");
    char path[64];
    for (const auto& pid : pids) {
        std::snprintf(path, sizeof path, "/proc/%s/stat", pid.c_str());
        if (!append_file(path, buffer, capacity, used, 1024)) return used;
        std::snprintf(path, sizeof path, "/proc/%s/statm", pid.c_str());
        if (!append_file(path, buffer, capacity, used, 256)) return used;
        std::snprintf(path, sizeof path, "/proc/%s/maps", pid.c_str());
        if (!append_file(path, buffer, capacity, used, 512)) return used;
    }
    for (const auto& pid : pids) {
        std::snprintf(path, sizeof path, "/proc/%s/task", pid.c_str());
        for (const auto& tid : numeric_entries(path)) {
            std::snprintf(path, sizeof path, "/proc/%s/task/%s/stat", pid.c_str(), tid.c_str());
            if (!append_file(path, buffer, capacity, used, 1024)) return used;
        }
    }
    return used;
}

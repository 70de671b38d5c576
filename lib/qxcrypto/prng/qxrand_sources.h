// The system data the random generator samples on Linux, in place of the
// registry's performance data and the Toolhelp walk: bounded reads of /proc
// into the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

// System-wide counters (/proc/stat, meminfo, vmstat, diskstats, net/dev,
// interrupts, loadavg, uptime) one after the other: the bytes placed, at
// most capacity.
size_t qxrand_performance_data(uint8_t* buffer, size_t capacity);
// Every process's stat, statm and first maps bytes, then every thread's
// stat, while they fit: the bytes placed, at most capacity.
size_t qxrand_process_walk(uint8_t* buffer, size_t capacity);

#include "lib/qxu/qxsignal.h"

#include <csignal>
#include <sys/types.h>

// Plain kill(2) until the event loop delivers the emulated signals.
int NT_kill(int pid, int sig) { return ::kill(static_cast<pid_t>(pid), sig) == 0 ? 0 : -1; }

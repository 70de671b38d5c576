// Emulated signals between the system's processes.
#pragma once

// Raises signal sig in process pid; 0 on success, -1 on failure.
int NT_kill(int pid, int sig);

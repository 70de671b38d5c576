// Starting a helper program of the engine: by the path given (never looked
// up in the search path), with standard input and output on /dev/null and
// no other descriptor of this process open in it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// args[0] is the program's own name. 0 and *pid, or the spawn error.
int qxuserc_spawn(const std::string& program, const std::vector<std::string>& args, pid_t* pid);

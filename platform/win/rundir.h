// The run directory that holds the files through which named objects reach
// other processes: $QX_RUNDIR, else /run/kestrevane for root and
// /tmp/kestrevane-<uid> for anyone else.
#pragma once

#include <string>

// The directory, created (mode 0700) when missing; empty when it cannot be made.
std::string qx_rundir();
// The file of a named object, "<rundir>/<name><suffix>"; empty when the name
// is empty, too long or could leave the directory (holds '/', or is "." or "..").
std::string qx_rundir_path(const char* name, const char* suffix);

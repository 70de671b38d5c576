// Paths of the files in the installation's directories ("conf", "lib", ...).
#pragma once

#include <string>

// The installation directory: $QXDIR, else the current directory.
std::string objfile_install_dir();

// The path of a file in a directory. A relative directory lies inside the
// installation directory. False, leaving out untouched, for a name that is
// empty or absolute or holds a ".." component: names never leave their
// directory.
bool objfile_path(const char* directory, const char* name, std::string& out);

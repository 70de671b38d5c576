/*
 * Builds the paths under which processes of one user meet: the directory is chosen, created and
 * checked anew on each call, and any failure comes back as an empty string.
 */
#include "platform/win/rundir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

std::string qx_rundir() {
    std::string dir;
    if (const char* env = std::getenv("QX_RUNDIR"); env && *env) {
        dir = env;
    } else if (geteuid() == 0) {
        dir = "/run/kestrevane";
    } else {
        dir = "/tmp/kestrevane-" + std::to_string(geteuid());
    }
    // EEXIST is the normal case after the first call; the lstat below then decides whether the
    // directory is usable.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    struct stat st {};
    // A directory that someone else owns could be used to redirect our files.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return {};
    return dir;
}

std::string qx_rundir_path(const char* name, const char* suffix) {
    if (!name || !*name) return {};
    size_t len = std::strlen(name);
    if (len > 200 || std::strchr(name, '/') || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return {};
    std::string dir = qx_rundir();
    if (dir.empty()) return {};
    return dir + "/" + name + (suffix ? suffix : "");
}

/*
 * Starts a program through posix_spawn with its three standard descriptors on /dev/null, and hands
 * spawn's error number back as the return value, not through errno.
 */
#include "qxuserc/client/qxuserc_spawn.h"

#include <fcntl.h>
#include <spawn.h>

extern char** environ;

int qxuserc_spawn(const std::string& program, const std::vector<std::string>& args, pid_t* pid) {
    posix_spawn_file_actions_t actions;
    if (int e = posix_spawn_file_actions_init(&actions)) return e;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // posix_spawn wants writable char pointers and a closing null, so argv points into this copy.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int err = posix_spawn(pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return err;
}

#include "platform/win/process.h"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/win/object.h"
#include "platform/win/process_object.h"
#include "platform/win/thread.h"

extern char** environ;

namespace qxwin {

namespace {

constexpr size_t kMaxRecords = 256;

struct Records {
    std::mutex mutex;
    std::deque<qx_process_record> list;
};

Records& records() {
    static Records r;
    return r;
}

// Children whose handles are all closed but which have not been reaped yet.
struct Orphans {
    std::mutex mutex;
    std::vector<int> pidfds;
};

Orphans& orphans() {
    static Orphans o;
    return o;
}

// True when the child of pidfd is gone from the table (reaped now, or not
// ours to reap).
bool reap(int pidfd) {
    siginfo_t info{};
    if (waitid(static_cast<idtype_t>(3 /* P_PIDFD */), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0)
        return errno != EINTR;
    return info.si_pid != 0;
}

void sweep_orphans() {
    Orphans& o = orphans();
    std::lock_guard lock(o.mutex);
    std::erase_if(o.pidfds, [](int fd) {
        if (!reap(fd)) return false;
        close(fd);
        return true;
    });
}

}  // namespace

Process::Process(int pidfd, int pid, bool child) : pidfd_(pidfd), pid_(pid), child_(child), owner_(getpid()) {}

Process::~Process() {
    if (child_ && getpid() == owner_)
        adopt_child(pidfd_);
    else
        close(pidfd_);
}

void adopt_child(int pidfd) {
    if (reap(pidfd)) {
        close(pidfd);
    } else {
        Orphans& o = orphans();
        std::lock_guard lock(o.mutex);
        o.pidfds.push_back(pidfd);
    }
    sweep_orphans();
}

}  // namespace qxwin

using namespace qxwin;

std::vector<std::string> qx_split_command_line(std::string_view line) {
    std::vector<std::string> words;
    size_t i = 0;
    const size_t n = line.size();
    for (;;) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= n) break;
        std::string word;
        bool quoted = false;
        while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            if (line[i] == '\\') {
                size_t slashes = 0;
                while (i < n && line[i] == '\\') ++slashes, ++i;
                if (i < n && line[i] == '"') {
                    word.append(slashes / 2, '\\');
                    if (slashes % 2) {
                        word += '"';
                        ++i;
                    }
                } else {
                    word.append(slashes, '\\');
                }
            } else if (line[i] == '"') {
                quoted = !quoted;
                ++i;
            } else {
                word += line[i++];
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

namespace {

uint32_t error_from_errno(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOEXEC:
        return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
    case EAGAIN:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

std::string native_path(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

// The user name of a process's real user id, from /proc.
std::string process_user(int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* f = std::fopen(path, "re");
    if (!f) return {};
    char line[256];
    long uid = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "Uid: %ld", &uid) == 1) break;
    std::fclose(f);
    if (uid < 0) return {};
    passwd pw{}, *found = nullptr;
    char buf[1024];
    if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &found) == 0 && found) return pw.pw_name;
    return std::to_string(uid);
}

class SpawnAttr {
public:
    SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0 && posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnAttr() {
        posix_spawnattr_destroy(&attr_);
        posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* attr() { return &attr_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }

private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
    bool ok_;
};

int start(const std::string& user, const char* application, const char* command_line, DWORD flags,
          const STARTUPINFO* startup, const char* directory, PROCESS_INFORMATION* pi) {
    if (!pi || ((!application || !*application) && (!command_line || !*command_line))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    sweep_orphans();
    std::vector<std::string> args;
    if (command_line) args = qx_split_command_line(command_line);
    std::string program;
    if (application && *application) {
        program = native_path(application);
        if (args.empty()) args.push_back(program);
    } else {
        if (args.empty()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        program = native_path(args[0]);
        args[0] = program;
    }
    if (directory && *directory && access(native_path(directory).c_str(), X_OK) != 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }

    SpawnAttr spawn;
    if (!spawn.ok()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    short attr_flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (flags & CREATE_NEW_CONSOLE) {
        attr_flags |= POSIX_SPAWN_SETSID;
    } else if (flags & CREATE_NEW_PROCESS_GROUP) {
        attr_flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(spawn.attr(), 0);
    }
    // The child starts with no blocked signals and default dispositions,
    // whatever this process does with its own.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(spawn.attr(), &none);
    posix_spawnattr_setsigdefault(spawn.attr(), &all);
    posix_spawnattr_setflags(spawn.attr(), attr_flags);
    std::string dir = directory && *directory ? native_path(directory) : std::string();
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(spawn.actions(), dir.c_str());

    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int err = program.find('/') == std::string::npos
                  ? posix_spawnp(&pid, program.c_str(), spawn.actions(), spawn.attr(), argv.data(), environ)
                  : posix_spawn(&pid, program.c_str(), spawn.actions(), spawn.attr(), argv.data(), environ);
    if (err != 0) {
        SetLastError(error_from_errno(err));
        return 0;
    }
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        // Without a pidfd the child cannot be watched: end it rather than
        // leave a process nobody can wait for.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    auto proc = std::make_shared<Process>(fd, pid, true);
    HANDLE h = make_handle(proc);
    HANDLE t = h ? make_handle(proc) : nullptr;
    if (!t) {
        if (h) CloseHandle(h);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    pi->hProcess = h;
    pi->hThread = t;
    pi->dwProcessId = static_cast<DWORD>(pid);
    pi->dwThreadId = static_cast<DWORD>(pid);  // the main thread's id is the process id

    qx_process_record rec;
    rec.program = program;
    rec.command_line = command_line ? command_line : program;
    rec.flags = flags;
    if (startup) {
        if (startup->dwFlags & STARTF_USESHOWWINDOW) rec.show_window = startup->wShowWindow;
        if (startup->lpDesktop) rec.desktop = startup->lpDesktop;
    }
    rec.directory = dir;
    rec.user = user;
    rec.pid = static_cast<uint32_t>(pid);
    Records& r = records();
    std::lock_guard lock(r.mutex);
    r.list.push_back(std::move(rec));
    if (r.list.size() > kMaxRecords) r.list.pop_front();
    SetLastError(ERROR_SUCCESS);
    return 1;
}

}  // namespace

int CreateProcess(const char* application, const char* command_line, DWORD flags, const STARTUPINFO* startup,
                  const char* directory, PROCESS_INFORMATION* pi) {
    return start(std::string(), application, command_line, flags, startup, directory, pi);
}

int CreateProcessAsUser(HANDLE user_process, const char* application, const char* command_line, DWORD flags,
                        const STARTUPINFO* startup, const char* directory, PROCESS_INFORMATION* pi) {
    auto shell = lookup_as<Process>(user_process);
    if (!shell) return 0;
    std::string user = process_user(shell->pid());
    if (user.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    return start(user, application, command_line, flags, startup, directory, pi);
}

uint32_t qx_process_wait(HANDLE process, uint32_t ms, uint32_t kill_code, uint32_t* exit_code) {
    if (!exit_code || !lookup_as<Process>(process)) {
        if (!exit_code) SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    uint32_t r = WaitForSingleObject(process, ms);
    if (r == WAIT_FAILED) return WAIT_FAILED;
    if (r == WAIT_TIMEOUT) {
        if (!TerminateProcess(process, kill_code)) return WAIT_FAILED;
        // SIGKILL cannot be caught; the wait is bounded in practice.
        if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return WAIT_FAILED;
    }
    if (!GetExitCodeProcess(process, exit_code)) return WAIT_FAILED;
    return r == WAIT_TIMEOUT ? WAIT_TIMEOUT : WAIT_OBJECT_0;
}

namespace {

std::string_view base_name(std::string_view path) {
    size_t cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

int qx_find_process(const char* file_name, uint32_t* pid) {
    if (!file_name || !*file_name || !pid) return 0;
    std::string_view want = base_name(file_name);
    if (want.empty()) return 0;
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    int found = 0;
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long id = std::strtol(e->d_name, &end, 10);
        if (id <= 0 || *end) continue;
        char link[64], target[4096];
        std::snprintf(link, sizeof link, "/proc/%ld/exe", id);
        ssize_t len = readlink(link, target, sizeof target - 1);
        if (len <= 0) continue;
        std::string_view exe(target, static_cast<size_t>(len));
        // A program file replaced or removed while it runs.
        constexpr std::string_view deleted = " (deleted)";
        if (exe.ends_with(deleted)) exe.remove_suffix(deleted.size());
        if (same_name(base_name(exe), want)) {
            *pid = static_cast<uint32_t>(id);
            found = 1;
            break;
        }
    }
    closedir(proc);
    return found;
}

std::vector<qx_process_record> qx_process_records() {
    Records& r = records();
    std::lock_guard lock(r.mutex);
    return {r.list.begin(), r.list.end()};
}

void qx_process_records_clear() {
    Records& r = records();
    std::lock_guard lock(r.mutex);
    r.list.clear();
}

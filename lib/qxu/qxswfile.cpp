#include "lib/qxu/qxswfile.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "lib/qxu/qxfile.h"
#include "lib/qxu/qxprint.h"

namespace {

constexpr std::string_view kLinkTag = "__QXNTLINK";
// A shorter file without the tag cannot be a version's data of its own.
constexpr size_t kMinPlainSize = 21;

std::string version_path(const std::string& base, int version) { return base + std::to_string(version); }

int next_version(int version) { return version >= kSwMaxVersion ? 0 : version + 1; }

bool mode_writes(const std::string& mode) { return mode.find_first_not_of("rb") != std::string::npos; }

enum class Link { kVersion, kPlain, kBad, kMissing, kUnreadable };

// Reads base without changing anything. kPlain carries the bytes read.
Link read_link(const std::string& base, int* version, size_t* plain_size) {
    int fd = ::open(base.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Link::kMissing : Link::kUnreadable;
    char buf[100];
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    std::string_view text(buf, got);
    if (text.substr(0, kLinkTag.size()) != kLinkTag) {
        *plain_size = got;
        return Link::kPlain;
    }
    text.remove_prefix(kLinkTag.size());
    int v = 0;
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 5)
        v = v * 10 + (text[digits++] - '0');
    if (digits == 0 || v > kSwMaxVersion) return Link::kBad;
    *version = v;
    return Link::kVersion;
}

// The link is written beside the base path and renamed over it, so that a
// reader, or a writer killed halfway, never leaves a short link behind.
int write_link(const std::string& base, int version, int report) {
    static std::atomic<unsigned> serial{0};
    std::string text = std::string(kLinkTag) + std::to_string(version) + "\n";
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string tmp = base + ".lnk" + std::to_string(::getpid()) + "_" + std::to_string(serial++);
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            break;
        }
        bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
        ok = ::close(fd) == 0 && ok;
        if (ok && ::rename(tmp.c_str(), base.c_str()) == 0) return 0;
        ::unlink(tmp.c_str());
        break;
    }
    if (report) qx_error_log(0, 0, "writever: Failed to write '%s'", base.c_str());
    return -1;
}

// Lists a path that a reader may still hold, for removal later.
void list_for_removal(const std::string& path, int report) {
    const char* list = qx_dir_file_path("tmp", "toberemoved");
    int fd = list ? ::open(list, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666) : -1;
    std::string line = path + "\n";
    bool ok = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    if (!ok && report) qx_error_log(0, 0, "failed to list %s for removal", path.c_str());
}

// The current version of base; a plain file of its own becomes version 0,
// and for writing a missing base starts at version 0.
int current_version(const std::string& base, bool writing, int report, int* version) {
    size_t plain = 0;
    switch (read_link(base, version, &plain)) {
        case Link::kVersion:
            return 0;
        case Link::kMissing:
            if (writing) {
                *version = 0;
                return write_link(base, 0, report);
            }
            break;
        case Link::kPlain:
            if (plain >= kMinPlainSize) {
                // The data gets its version name before the link replaces
                // it, so that base names a readable file at every moment.
                std::string first = version_path(base, 0);
                ::unlink(first.c_str());
                bool named = ::link(base.c_str(), first.c_str()) == 0 ||
                             qx_copy(base.c_str(), first.c_str(), report) == 0;
                if (named && write_link(base, 0, report) == 0) {
                    *version = 0;
                    return 0;
                }
                return -1;
            }
            if (report) qx_error_log(0, 0, "SwOpen: failed to read version of '%s'", base.c_str());
            return -1;
        case Link::kBad:
            if (report) qx_error_log(0, 0, "SwOpen: failed to read version of '%s'", base.c_str());
            return -1;
        case Link::kUnreadable:
            break;
    }
    if (report) qx_error_log(0, 0, "SwOpen: failed to open %s", base.c_str());
    return -1;
}

FILE* open_version(const std::string& path, const std::string& mode, int report) {
    FILE* fp = std::fopen(path.c_str(), mode.c_str());
    if (!fp) {
        if (report) qx_error_log(0, 0, "SwOpen: failed to open %s", path.c_str());
        return nullptr;
    }
    if (::fcntl(fileno(fp), F_SETFD, FD_CLOEXEC) != 0 && report)
        qx_error_log(0, 0, "logfh is inheritable %d", errno);
    return fp;
}

// Makes new_file the version after current of base; gives it, or -1.
int commit_as_next(const char* new_file, const std::string& base, int current, int report) {
    int next = next_version(current);
    if (qx_rename(new_file, version_path(base, next).c_str(), report) != 0) return -1;
    if (write_link(base, next, report) != 0) return -1;
    list_for_removal(version_path(base, current), report);
    return next;
}

}  // namespace

SwFile::~SwFile() {
    if (fp) std::fclose(fp);
}

std::unique_ptr<SwFile> SwOpen(const char* base, const char* mode, int report) {
    if (!base || !*base) return nullptr;
    auto sw = std::make_unique<SwFile>();
    sw->base = base;
    sw->mode = mode && *mode ? mode : "r";
    if (current_version(sw->base, mode_writes(sw->mode), report, &sw->version) != 0) return nullptr;
    sw->fp = open_version(version_path(sw->base, sw->version), sw->mode, report);
    if (!sw->fp) return nullptr;
    return sw;
}

int SwChanged(const SwFile* sw) {
    if (!sw) return 0;
    int version = 0;
    size_t plain = 0;
    if (read_link(sw->base, &version, &plain) != Link::kVersion || version == sw->version) return 0;
    return ::access(version_path(sw->base, version).c_str(), F_OK) == 0 ? 1 : 0;
}

int SwCommit(const char* new_file, SwFile* sw, int report) {
    if (!new_file || !sw) return -1;
    int next = commit_as_next(new_file, sw->base, sw->version, report);
    if (next < 0) return -1;
    if (sw->fp) std::fclose(sw->fp);
    sw->fp = nullptr;
    sw->version = next;
    std::string mode = sw->mode;
    for (char& c : mode)
        if (c == 'w') c = 'a';
    sw->fp = open_version(version_path(sw->base, next), mode, report);
    return sw->fp ? 0 : -1;
}

int SwRemove(std::unique_ptr<SwFile> sw, const char* copy_to, int report) {
    if (!sw) return -1;
    std::string path = version_path(sw->base, sw->version);
    // The current version is kept when it could not be saved first.
    if (copy_to && qx_copy(path.c_str(), copy_to, report) != 0) return -1;
    if (sw->fp) std::fclose(sw->fp);
    sw->fp = nullptr;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) list_for_removal(path, report);
    return write_link(sw->base, next_version(sw->version), report);
}

int SwDelete(const char* base, int report) {
    if (!base || !*base) return -1;
    std::string b = base;
    int version = 0;
    size_t plain = 0;
    switch (read_link(b, &version, &plain)) {
        case Link::kMissing:
            return 0;
        case Link::kVersion: {
            std::string path = version_path(b, version);
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                if (report) qx_error_log(0, 0, "qx : failed to unlink %s", path.c_str());
                return -1;
            }
            break;
        }
        default:
            break;
    }
    if (::unlink(base) != 0 && errno != ENOENT) {
        if (report) qx_error_log(0, 0, "qx : failed to unlink %s", base);
        return -1;
    }
    return 0;
}

int SwMove(const char* base, const char* target, int report) {
    if (!base || !target) return -1;
    std::string from = base, to = target;
    int version = 0, target_version = 0;
    if (current_version(from, false, report, &version) != 0) return -1;
    if (current_version(to, true, report, &target_version) != 0) return -1;
    if (commit_as_next(version_path(from, version).c_str(), to, target_version, report) < 0) return -1;
    if (::unlink(base) != 0 && errno != ENOENT) {
        if (report) qx_error_log(0, 0, "qx : failed to unlink %s", base);
        return -1;
    }
    return 0;
}

int SwVersionPath(const char* base, std::string* out, int for_writing) {
    if (!base || !*base || !out) return -1;
    int version = 0;
    if (current_version(base, for_writing != 0, 0, &version) != 0) return -1;
    *out = version_path(base, version);
    return 0;
}

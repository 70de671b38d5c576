#include "lib/qxu/qxfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/qxu/qxdir.h"
#include "lib/qxu/qxprint.h"

namespace {

constexpr long kMaxCopyBlock = 65536;

std::string native(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

// A relative name with a ".." component would reach outside its directory.
bool leaves_folder(const std::string& name) {
    if (!name.empty() && name[0] == '/') return false;
    // A drive letter does not anchor the name on this system.
    size_t start = name.size() >= 2 && name[1] == ':' ? 2 : 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

std::string joined(const char* dir, const char* name, const char* suffix) {
    std::string file(name ? name : "");
    if (suffix) file += suffix;
    const char* path = qx_dir_file_path(dir, file.c_str());
    return path ? std::string(path) : std::string();
}

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Copies src into a new file beside dst and renames it over dst, so that
// dst holds either its old or its complete new content.
bool copy_over(const char* src, const char* dst, int report) {
    FilePtr in(std::fopen(src, "rb"));
    if (!in) return false;
    std::string tmp = std::string(dst) + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return false;
    struct stat st{};
    if (::fstat(fileno(in.get()), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
    FilePtr out(::fdopen(fd, "wb"));
    if (!out) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    bool ok = qx_copyfp(in.get(), out.get(), report) == 0;
    ok = (std::fclose(out.release()) == 0) && ok;
    if (ok && ::rename(tmp.c_str(), dst) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

}  // namespace

int qx_name_is_absolute(const char* name) {
    if (!name || !*name) return 0;
    auto sep = [](char c) { return c == '/' || c == '\\'; };
    if (sep(name[0])) return 1;
    if (name[0] == '.' && sep(name[1])) return 1;
    if (name[0] == '.' && name[1] == '.' && sep(name[2])) return 1;
    return name[1] == ':';
}

const char* qx_dir_file_path(const char* dir, const char* name) {
    thread_local std::string path;
    if (!name || !*name) return nullptr;
    std::string file = native(name);
    if (leaves_folder(file)) {
        if (qx_verbose) qx_debug_log(0, 0, "qx_dir_file_path: refused '%s': it leaves its folder", name);
        return nullptr;
    }
    if (qx_name_is_absolute(name) || !dir || std::strcmp(dir, ".") == 0) {
        path = std::move(file);
        return path.c_str();
    }
    std::string folder = native(dir);
    path.clear();
    if (!qx_name_is_absolute(dir)) {
        path = qx_install_dir();
        if (path.empty() || path.back() != '/') path += '/';
    }
    path += folder;
    if (!folder.empty() && path.back() != '/') path += '/';
    path += file;
    return path.c_str();
}

FILE* qx_fopen(const char* file, const char* dir, const char* mode, int report) {
    std::string how = mode ? mode : "r";
    if (!how.empty() && how.back() == 's') how.pop_back();
    const char* path = qx_dir_file_path(dir, file);
    FILE* f = path ? std::fopen(path, how.c_str()) : nullptr;
    if (!path) errno = EINVAL;
    if (!f && report) qx_error_log(0, 0, "Failed to open file '%s'", path ? path : (file ? file : ""));
    return f;
}

int qx_copyfp(FILE* src, FILE* dst, int report) {
    if (!src || !dst) return -1;
    long block = kMaxCopyBlock;
    struct stat st{};
    if (::fstat(fileno(src), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < block)
        block = st.st_size > 0 ? static_cast<long>(st.st_size) : 1;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[static_cast<size_t>(block)]);
    if (!buf) {
        if (report) qx_error_log(0, 0, "cannot malloc %d bytes in qx_copyfp", static_cast<int>(block));
        return -1;
    }
    for (;;) {
        size_t n = std::fread(buf.get(), 1, static_cast<size_t>(block), src);
        if (n > 0 && std::fwrite(buf.get(), 1, n, dst) != n) {
            if (report) qx_error_log(0, 0, "Error occured while writing to target file in qx_copyfp\n");
            return -1;
        }
        if (n < static_cast<size_t>(block)) {
            if (std::ferror(src)) {
                if (report) qx_error_log(0, 0, "Error occured while reading from source file in qx_copyfp\n");
                return -1;
            }
            break;
        }
    }
    if (std::fflush(dst) != 0) {
        if (report) qx_error_log(0, 0, "Error occured while writing to target file in qx_copyfp\n");
        return -1;
    }
    return 0;
}

int qx_copy(const char* src, const char* dst, int report) {
    if (!src || !dst) return -1;
    FilePtr in(std::fopen(src, "rb"));
    if (!in) {
        if (report) qx_error_log(0, 0, "qx_copy: failed to open %s", src);
        return -1;
    }
    FilePtr out(std::fopen(dst, "wb"));
    if (!out) {
        if (report) qx_error_log(0, 0, "qx_copy: failed to open %s for write", dst);
        return -1;
    }
    bool ok = qx_copyfp(in.get(), out.get(), report) == 0;
    ok = (std::fclose(out.release()) == 0) && ok;
    if (!ok) {
        ::unlink(dst);
        return -1;
    }
    return 0;
}

int qx_rename(const char* src, const char* dst, int report) {
    if (!src || !dst) return -1;
    // rename(2) replaces the target in one step; nothing is deleted first.
    if (::rename(src, dst) == 0) return 0;
    if (!copy_over(src, dst, report)) {
        if (report) qx_error_log(0, 0, "qx_rename : failed to move %s to %s", src, dst);
        return -1;
    }
    if (::unlink(src) != 0) {
        if (report) qx_error_log(0, 0, "qx_rename : failed to unlink %s", src);
        return -1;
    }
    return 0;
}

int qx_keep_backup(const char* path, const char* bak) {
    if (!path || !bak) return -1;
    if (::unlink(bak) != 0 && errno != ENOENT) return -1;
    if (::link(path, bak) == 0) return 0;
    return qx_copy(path, bak, 0);
}

int qx_copy_in_dir(const char* dir, const char* name, const char* from, const char* to, int report) {
    std::string a = joined(dir, name, from), b = joined(dir, name, to);
    if (a.empty() || b.empty()) return -1;
    return qx_copy(a.c_str(), b.c_str(), report);
}

int qx_rename_in_dir(const char* dir, const char* name, const char* from, const char* to, int report) {
    std::string a = joined(dir, name, from), b = joined(dir, name, to);
    if (a.empty() || b.empty()) return -1;
    return qx_rename(a.c_str(), b.c_str(), report);
}

int qx_unlink_in_dir(const char* dir, const char* name, const char* suffix, int report) {
    std::string path = joined(dir, name, suffix);
    if (path.empty()) return -1;
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
    if (report) qx_error_log(0, 0, "qx : failed to unlink %s", path.c_str());
    return -1;
}

int qx_exists_in_dir(const char* dir, const char* name, const char* suffix) {
    std::string path = joined(dir, name, suffix);
    return !path.empty() && ::access(path.c_str(), F_OK) == 0 ? 1 : 0;
}

std::string qx_program_command(const char* var, const char* program) {
    const char* value = var ? std::getenv(var) : nullptr;
    if (value && *value) {
        if (const char* path = qx_dir_file_path("bin", value)) return path;
    }
    if (program && *program) {
        const char* path = qx_dir_file_path("bin", program);
        if (path && ::access(path, X_OK) == 0) return path;
    }
    std::string command = joined("bin", "qx", nullptr);
    command += ' ';
    command += program ? program : "";
    return command;
}

time_t qx_time() { return std::time(nullptr); }

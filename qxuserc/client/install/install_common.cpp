#include "qxuserc/client/install/install_common.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/win/osinfo.h"

namespace {

std::mutex g_mu;
std::function<void(DWORD)>& clock_fn() {
    static auto* f = new std::function<void(DWORD)>;
    return *f;
}

}  // namespace

void qxinst_sleep(DWORD ms) {
    std::function<void(DWORD)> f;
    {
        std::lock_guard lock(g_mu);
        f = clock_fn();
    }
    if (f) f(ms);
    else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void qxinst_set_sleep(std::function<void(DWORD)> sleep) {
    std::lock_guard lock(g_mu);
    clock_fn() = std::move(sleep);
}

bool QxinstLog::open(const std::string& windows_path, bool truncate, long limit) {
    close();
    std::string path = qx_os_drive_path(windows_path.c_str());
    if (path.empty() || access(path.c_str(), F_OK) != 0) return false;
    file_ = std::fopen(path.c_str(), truncate ? "w" : "r+");
    if (!file_) return false;
    std::fseek(file_, 0, SEEK_END);
    if (limit > 0 && std::ftell(file_) > limit) std::fseek(file_, 0, SEEK_SET);
    return true;
}

void QxinstLog::write(const std::string& line) {
    if (!file_) return;
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

void QxinstLog::close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

namespace {

struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h) RegCloseKey(h);
    }
};

}  // namespace

QxinstRead qxinst_read_dword(HKEY root, const char* path, const char* name, DWORD* out) {
    Key k;
    if (RegOpenKeyEx(root, path, 0, KEY_QUERY_VALUE, &k.h) != ERROR_SUCCESS) return QxinstRead::no_key;
    DWORD type = 0, value = 0, size = sizeof value;
    if (RegQueryValueEx(k.h, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value)
        return QxinstRead::no_value;
    *out = value;
    return QxinstRead::ok;
}

QxinstRead qxinst_read_text(HKEY root, const char* path, const char* name, size_t max, std::string* out) {
    Key k;
    if (RegOpenKeyEx(root, path, 0, KEY_QUERY_VALUE, &k.h) != ERROR_SUCCESS) return QxinstRead::no_key;
    std::string buf(max, '\0');
    DWORD type = 0, size = static_cast<DWORD>(max);
    if (RegQueryValueEx(k.h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return QxinstRead::no_value;
    buf.resize(size);
    *out = buf.substr(0, buf.find('\0'));
    return QxinstRead::ok;
}

bool qxinst_value_present(HKEY root, const char* path, const char* name) {
    Key k;
    if (RegOpenKeyEx(root, path, 0, KEY_QUERY_VALUE, &k.h) != ERROR_SUCCESS) return false;
    DWORD size = 0;
    return RegQueryValueEx(k.h, name, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
}

std::string qxinst_command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& arg : argv) {
        if (!line.empty()) line += ' ';
        line += '"';
        size_t slashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++slashes;
                continue;
            }
            // Backslashes before a quote are doubled, and the quote escaped.
            line.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
            slashes = 0;
            line += c;
        }
        // Those before the closing quote are doubled too.
        line.append(2 * slashes, '\\');
        line += '"';
    }
    return line;
}

bool qxinst_install_dir(std::string* dir) {
    if (qxinst_read_text(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marvisk\\QX9", "QXDIR", 255, dir) != QxinstRead::ok)
        return false;
    for (char& c : *dir)
        if (c == '\\') c = '/';
    if (dir->empty() || (*dir)[0] != '/' || dir->find('"') != std::string::npos) return false;
    std::string padded = "/" + *dir + "/";
    return padded.find("/../") == std::string::npos;
}

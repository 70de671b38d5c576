#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <openssl/crypto.h>

#include "platform/entrust/kmp_internal.h"

namespace kmp {

ReadResult read_file(const std::string& path, std::vector<uint8_t>* out) {
    out->clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ReadResult::missing;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return ReadResult::missing;
    }
    uint8_t chunk[8192];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            close(fd);
            out->clear();
            return ReadResult::missing;
        }
        if (n == 0) break;
        if (out->size() + static_cast<size_t>(n) > IKMP_INPUT_MAX) {
            close(fd);
            out->clear();
            return ReadResult::too_large;
        }
        out->insert(out->end(), chunk, chunk + n);
    }
    close(fd);
    return ReadResult::ok;
}

bool file_exists(const char* path) {
    struct stat st {};
    return path && *path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

std::string trimmed(const std::string& s) {
    const char* ws = " \t\r\n";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::optional<IniEntries> ini_section(const char* path, const char* section) {
    if (!path || !*path) return std::nullopt;
    std::vector<uint8_t> bytes;
    if (read_file(path, &bytes) != ReadResult::ok) return std::nullopt;
    const std::string text(bytes.begin(), bytes.end());
    IniEntries entries;
    bool inside = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = trimmed(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            inside = close != std::string::npos &&
                     strcasecmp(trimmed(line.substr(1, close - 1)).c_str(), section) == 0;
            continue;
        }
        const size_t eq = line.find('=');
        if (!inside || eq == std::string::npos) continue;
        entries.emplace_back(trimmed(line.substr(0, eq)), trimmed(line.substr(eq + 1)));
    }
    return entries;
}

std::string profile_key(const std::string& path) {
    char real[PATH_MAX];
    return realpath(path.c_str(), real) ? std::string(real) : path;
}

namespace {

std::mutex g_active_mutex;
std::map<std::string, int>& active_map() {
    static std::map<std::string, int> m;
    return m;
}

}  // namespace

ActiveProfiles::ActiveProfiles() { g_active_mutex.lock(); }
ActiveProfiles::~ActiveProfiles() { g_active_mutex.unlock(); }

bool ActiveProfiles::active(const std::string& key) const { return active_map().count(key) != 0; }

void ActiveProfiles::add(const std::string& key) { ++active_map()[key]; }

void ActiveProfiles::remove(const std::string& key) {
    auto it = active_map().find(key);
    if (it != active_map().end() && --it->second <= 0) active_map().erase(it);
}

IKMPStatus fill(IKMPBinaryData* out, const uint8_t* bytes, size_t length) {
    if (!out) return IKMP_ERR_INVALID_ARGUMENT;
    if (length > UINT32_MAX) return IKMP_ERR_BUFFER_TOO_SMALL;
    IKMPReleaseBuffer(out);
    if (length == 0) return IKMP_OK;
    out->data = static_cast<uint8_t*>(OPENSSL_malloc(length));
    if (!out->data) return IKMP_ERR_NO_MEMORY;
    std::memcpy(out->data, bytes, length);
    out->length = static_cast<uint32_t>(length);
    return IKMP_OK;
}

IKMPStatus fill_der(IKMPBinaryData* out, X509* cert) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    if (n <= 0) return IKMP_ERR_BAD_CERTIFICATE;
    const IKMPStatus s = fill(out, der, static_cast<size_t>(n));
    OPENSSL_free(der);
    return s;
}

IKMPStatus copy_text(const std::string& text, char* out, size_t size) {
    if (!out) return IKMP_ERR_INVALID_ARGUMENT;
    if (text.size() + 1 > size) return IKMP_ERR_BUFFER_TOO_SMALL;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return IKMP_OK;
}

}  // namespace kmp

IKMPStatus IKMPAllocateBuffer(IKMPBinaryData* buffer) {
    if (!buffer) return IKMP_ERR_INVALID_ARGUMENT;
    *buffer = IKMPBinaryData{};
    return IKMP_OK;
}

void IKMPReleaseBuffer(IKMPBinaryData* buffer) {
    if (!buffer) return;
    OPENSSL_clear_free(buffer->data, buffer->length);
    *buffer = IKMPBinaryData{};
}

#include "platform/mkprod/mkprod.h"

#include <cstring>
#include <vector>

#include "platform/registry/registry.h"

namespace {

constexpr const char* kProductKey = "SOFTWARE\\Marvisk\\Kestrevane";

// A text value of the product key (or of one of its subkeys): the text up to
// its first zero, or nothing when the key, the value or its text is missing.
std::optional<std::string> product_text(const std::string& key_path, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return std::nullopt;
    std::optional<std::string> result;
    DWORD type = 0, size = 0;
    // The value may change between the two calls; a grown one is read again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (RegQueryValueEx(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
        if (type != REG_SZ && type != REG_EXPAND_SZ) break;
        std::vector<BYTE> data(size);
        LONG rc = RegQueryValueEx(key, name, nullptr, &type, data.data(), &size);
        if (rc == ERROR_MORE_DATA) continue;
        if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) break;
        const char* text = reinterpret_cast<const char*>(data.data());
        std::size_t len = strnlen(text, size);
        if (len > 0) result.emplace(text, len);
        break;
    }
    RegCloseKey(key);
    return result;
}

}  // namespace

std::optional<std::string> GetQxdirFromRegistry() {
    return product_text(kProductKey, "InstallDir");
}

std::optional<std::string> GetVersionQxdirFromRegistry(const char* version) {
    // A version is one level below the product key, never a path to another.
    if (!version || !*version || std::strchr(version, '\\')) return std::nullopt;
    return product_text(std::string(kProductKey) + "\\" + version, "InstallDir");
}

std::optional<std::string> QxGetEventLogServer() {
    return product_text(kProductKey, "EventLogServer");
}

std::optional<std::string> GetQxlogdirFromRegistry() { return product_text(kProductKey, "LogDir"); }

std::optional<std::string> GetKestrevaneLanguageDLL() {
    return product_text(kProductKey, "LanguageDLL");
}

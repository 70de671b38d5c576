#include "lib/qxu/qxapppath.h"

#include <cstring>
#include <vector>

namespace {

const char* const kAppPathLevels[] = {"Software", "Microsoft", "Windows", "CurrentVersion",
                                      "App Paths"};

// An application name is one level; a '\\' would reach into other keys.
bool valid_app_name(const char* app_name) {
    return app_name && *app_name && !std::strchr(app_name, '\\');
}

}  // namespace

HKEY app_path_key(const char* app_name) {
    if (!valid_app_name(app_name)) return nullptr;
    constexpr REGSAM kRights = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;
    HKEY key = HKEY_LOCAL_MACHINE;
    std::vector<const char*> levels(std::begin(kAppPathLevels), std::end(kAppPathLevels));
    levels.push_back(app_name);
    for (const char* level : levels) {
        HKEY next = nullptr;
        LONG rc = RegCreateKeyEx(key, level, 0, nullptr, REG_OPTION_NON_VOLATILE, kRights,
                                 nullptr, &next, nullptr);
        if (key != HKEY_LOCAL_MACHINE) RegCloseKey(key);
        if (rc != ERROR_SUCCESS) return nullptr;
        key = next;
    }
    return key;
}

std::string app_path_get(const char* app_name) {
    if (!valid_app_name(app_name)) return {};
    std::string path;
    for (const char* level : kAppPathLevels) {
        path += level;
        path += '\\';
    }
    path += app_name;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return {};
    std::string result;
    DWORD type = 0, size = 0;
    if (RegQueryValueEx(key, "Path", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        std::vector<BYTE> data(size);
        if (RegQueryValueEx(key, "Path", nullptr, &type, data.data(), &size) == ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ)) {
            const char* text = reinterpret_cast<const char*>(data.data());
            result.assign(text, strnlen(text, size));
        }
    }
    RegCloseKey(key);
    return result;
}

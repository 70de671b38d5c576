/*
 * Keeps strings and image names in process-wide maps keyed by number, with one mutex guarding both
 * and the version text. Lookups return copies, so replacing the table later leaves text already
 * handed out intact.
 */
#include "platform/ui/resource.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

struct Resources {
    std::mutex mu;
    std::map<UINT, std::string> strings;
    std::string version;
    std::map<int, std::string> images;
};

// Never deleted, so it stays usable while other static objects are destroyed at exit.
Resources& res() {
    static auto* r = new Resources;
    return *r;
}

}  // namespace

void qx_ui_add_string(UINT id, const char* text) {
    std::lock_guard lock(res().mu);
    res().strings[id] = text ? text : "";
}

void qx_ui_set_strings(const std::map<UINT, std::string>& table, const char* version) {
    std::lock_guard lock(res().mu);
    // Drops strings added earlier one by one; the version changes under the same lock.
    res().strings = table;
    res().version = version ? version : "";
}

std::string qx_ui_strings_version() {
    std::lock_guard lock(res().mu);
    return res().version;
}

std::string qx_ui_string(UINT id, bool* found) {
    std::lock_guard lock(res().mu);
    auto it = res().strings.find(id);
    if (found) *found = it != res().strings.end();
    return it == res().strings.end() ? std::string() : it->second;
}

int LoadString(UINT id, char* buf, int size) {
    bool found = false;
    std::string s = qx_ui_string(id, &found);
    if (!found || !buf || size <= 0) return 0;
    // Leaves room for the terminator: "Hello" with size 4 stores "Hel" and returns 3.
    size_t n = std::min(s.size(), static_cast<size_t>(size - 1));
    std::memcpy(buf, s.data(), n);
    buf[n] = 0;
    return static_cast<int>(n);
}

void qx_ui_add_image(int id, const char* name) {
    std::lock_guard lock(res().mu);
    res().images[id] = name ? name : "";
}

std::string qx_ui_image(int id) {
    std::lock_guard lock(res().mu);
    auto it = res().images.find(id);
    // An unknown id and one added with a null name both give empty.
    return it == res().images.end() ? std::string() : it->second;
}

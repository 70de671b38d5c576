#include "lib/qxsys/qxiflist.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxprint.h"

namespace {

constexpr int kPerAnswer = 12;

struct IfBlock {
    uint32_t count;  // in: names held already; out: names in this answer
    char names[kPerAnswer][QX_IFNAME_BYTES];
};
static_assert(sizeof(IfBlock) == 244);

std::mutex g_mutex;
char g_names[QX_IFLIST_MAX][QX_IFNAME_BYTES];
int g_count = 0;

int read_list_locked() {
    g_count = 0;
    while (g_count < QX_IFLIST_MAX) {
        IfBlock b{};
        b.count = static_cast<uint32_t>(g_count);
        if (qx_kernel_ioctl(QX_IOCTL_IFLIST, &b) != 0) {
            qx_error_log(0, -1, "Failed to get interface list");
            return -1;
        }
        // The answer's count is the driver's word: no more than the block
        // carries, nor than the table has room for.
        int n = static_cast<int>(std::min<uint32_t>(b.count, kPerAnswer));
        n = std::min(n, QX_IFLIST_MAX - g_count);
        if (n == 0) break;
        std::memcpy(g_names[g_count], b.names, static_cast<size_t>(n) * QX_IFNAME_BYTES);
        g_count += n;
    }
    return g_count;
}

}  // namespace

int qx_get_interface_list() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return read_list_locked();
}

std::optional<std::vector<std::string>> qx_getiflist() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (read_list_locked() < 0) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(g_count));
    for (int i = 0; i < g_count; ++i)
        names.emplace_back(g_names[i], strnlen(g_names[i], QX_IFNAME_BYTES));
    qx_debug_log(0, 0, "qx_getiflist: %d interfaces found", g_count);
    if (qx_verbose)
        for (int i = 0; i < g_count; ++i)
            qx_debug_log(0, 0, "Interface[%d]: %s", i, names[static_cast<size_t>(i)].c_str());
    return names;
}

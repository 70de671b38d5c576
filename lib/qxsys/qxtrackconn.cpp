#include "lib/qxsys/qxtrackconn.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>

#include "lib/qxsys/qxdtab.h"

int qx_dtab_track_conn(const uint32_t* key, int count) {
    if (!key || count < 1 || count > QX_TRACK_KEY_WORDS) {
        errno = EINVAL;
        return -1;
    }
    uint32_t block[1 + QX_TRACK_KEY_WORDS] = {};
    block[0] = static_cast<uint32_t>(count);
    std::memcpy(block + 1, key, 4 * static_cast<size_t>(count));
    return qx_kernel_ioctl(QX_IOCTL_TRACK, block) == 0 ? 0 : -1;
}

int get_from_qxx_auth_tbl(const uint32_t* key, int count, std::vector<uint32_t>* entry, int* n) {
    int got = 0;
    if (qx_dtab_get(QX_AUTH_TABLE, key, count, entry, &got) < 0) return errno == 12 ? 0 : -1;
    if (n) *n = got;
    return 1;
}

int is_newly_folded_connection(uint32_t src, uint32_t sport, uint32_t dst, uint32_t dport, uint32_t proto) {
    const uint32_t key[5] = {ntohl(src), ntohs(static_cast<uint16_t>(sport)), ntohs(static_cast<uint16_t>(dport)), proto, 0};
    std::vector<uint32_t> entry;
    if (get_from_qxx_auth_tbl(key, 5, &entry, nullptr) != 1 || entry.size() < 2) return 0;
    return entry[0] == ntohl(dst) && entry[1] == ntohs(static_cast<uint16_t>(dport)) ? 1 : 0;
}

namespace {

// The 5-tuple the table holds for the key, in place.
int translate(const char* table, uint32_t* tuple, const uint32_t* key, int key_words) {
    if (!tuple) return 0;
    std::vector<uint32_t> value;
    int got = 0;
    if (qx_dtab_get(table, key, key_words, &value, &got) < 0 || value.size() < 5) return 0;
    std::memcpy(tuple, value.data(), 5 * sizeof *tuple);
    return 1;
}

}  // namespace

int proxied_xlate(uint32_t* tuple, int direction) {
    if (!tuple) return 0;
    uint32_t key[6];
    std::memcpy(key, tuple, 5 * sizeof *key);
    key[5] = direction ? 1 : 0;
    return translate(QX_PROXIED_TABLE, tuple, key, 6);
}

int proxied_rev_xlate(uint32_t* tuple, int) {
    if (!tuple) return 0;
    uint32_t key[5];
    std::memcpy(key, tuple, sizeof key);
    return translate(QX_PROXIED_BACK_TABLE, tuple, key, 5);
}

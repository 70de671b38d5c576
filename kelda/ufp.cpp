#include "kelda/ufp.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "lib/qxu/qxprint.h"

namespace {

const int kClientAttrs[] = {UFP_ATTR_DESC_HANDLER, UFP_ATTR_DICT_HANDLER, UFP_ATTR_CAT_HANDLER, -1};
const int kServerAttrs[] = {UFP_ATTR_DESC_RQST, UFP_ATTR_DICT_RQST, UFP_ATTR_CAT_RQST, -1};

template <class Fn>
Fn handler(kelda_session* s, int id) {
    return reinterpret_cast<Fn>(kelda_entity_attr(kelda_session_entity(s), id));
}

int left(const kelda_dg* dg) { return dg->length - dg->scan_at; }

// A mask as sent: missing or empty reads as one zero byte.
std::vector<unsigned char> read_mask(kelda_dg* dg, bool* ok) {
    const void* b = nullptr;
    int n = 0;
    *ok = dg_scanf(dg, "+b", &b, &n) == 1;
    if (!*ok || !b || n <= 0) return std::vector<unsigned char>(1, 0);
    auto* p = static_cast<const unsigned char*>(b);
    return std::vector<unsigned char>(p, p + n);
}

int send_request(kelda_session* s, int kind) {
    kelda_dg dg(UFP_DG_REQUEST, 4);
    dg_printf(&dg, "d", kind);
    return kelda_send(s, &dg) < 0 ? -1 : 0;
}

// Cache information from the rest of a CAT reply, or null when it has none
// or an entry is bad.
ufp_cache_info* cache_info_from_dg(kelda_dg* dg) {
    int32_t number = 0, count = 0;
    if (dg_scanf(dg, "+d", &number) != 1) return nullptr;
    if (dg_scanf(dg, "+d", &count) != 1) return nullptr;
    // Each entry takes at least 18 bytes: the count is judged by what is
    // left before anything is made for it.
    if (count < 0 || count > left(dg) / 18) {
        qx_error_log(0, 0, "ufp_create_cache_info_from_dg: %d entries cannot fit in %d bytes", count, left(dg));
        return nullptr;
    }
    ufp_cache_info* ci = ufp_cache_info_new(number);
    for (int32_t i = 0; i < count; ++i) {
        const char* loc = nullptr;
        uint32_t addr = 0;
        uint16_t attr = 0;
        int32_t type = 0;
        bool ok = dg_scanf(dg, "+sap", &loc, &addr, &attr) == 3;
        std::vector<unsigned char> mask;
        if (ok) mask = read_mask(dg, &ok);
        ok = ok && dg_scanf(dg, "+d", &type) == 1;
        char ip[INET_ADDRSTRLEN] = "";
        // The address is four bytes in network order, as "a" carries it.
        if (ok && addr) inet_ntop(AF_INET, &addr, ip, sizeof ip);
        if (!ok || ufp_add_to_cache_info(ci, loc, addr ? ip : nullptr, attr, mask.data(),
                                         static_cast<int>(mask.size()) * 8, type) < 0) {
            qx_error_log(0, 0, "ufp_create_cache_info_from_dg: error while adding entry");
            qx_error_log(0, 0, "ufp_client_demultiplex_datagram: error while creating cache_info");
            ufp_free_cache_info(ci);
            return nullptr;
        }
    }
    return ci;
}

}  // namespace

const kelda_entity_type ufp_client_type{UFP_CLIENT_TYPE, nullptr, nullptr, nullptr, ufp_client_demultiplex_datagram,
                                        kClientAttrs, false};
const kelda_entity_type ufp_server_type{UFP_SERVER_TYPE, nullptr, nullptr, nullptr, ufp_server_demultiplex_datagram,
                                        kServerAttrs, false};

kelda_session* ufp_client_new_session(kelda_entity* client, kelda_entity* server) {
    return kelda_session_new(client, server, -1);
}
void ufp_client_end_session(kelda_session* s) { kelda_end_session(s); }
int ufp_client_make_desc_rqst(kelda_session* s) { return send_request(s, UFP_DESC); }
int ufp_client_make_dict_rqst(kelda_session* s) { return send_request(s, UFP_DICT); }

int ufp_client_make_cat_rqst(kelda_session* s, const char* url, int32_t id, const kelda_info* info) {
    kelda_dg dg(UFP_DG_REQUEST, 4096);
    if (dg_printf(&dg, "ddsi", UFP_CAT, id, url, info) < 0 || kelda_send(s, &dg) < 0) {
        qx_error_log(0, 0, "ufp_client_make_cat_rqst : can't send datagram");
        return -1;
    }
    return 0;
}

int ufp_client_demultiplex_datagram(kelda_session* s, kelda_dg* dg) {
    if (dg->type != UFP_DG_REPLY) {
        qx_error_log(0, 0, "ufp_client_demultiplex_datagram received a datagram of unsupported type");
        return -1;
    }
    int32_t kind = 0, id = 0;
    if (dg_scanf(dg, "dd", &kind, &id) != 2) return -2;
    switch (kind) {
    case UFP_DESC: {
        if (qx_verbose) qx_debug_log(0, 0, "ufp_client_demultiplex_datagram: DESC");
        const char* text = nullptr;
        if (dg_scanf(dg, "+s", &text) != 1) return -2;
        if (auto fn = handler<ufp_desc_fn>(s, UFP_ATTR_DESC_HANDLER)) fn(s, text, id);
        return 0;
    }
    case UFP_DICT: {
        if (qx_verbose) qx_debug_log(0, 0, "ufp_client_demultiplex_datagram: DICT");
        int32_t value = 0, count = 0, further = 0;
        if (dg_scanf(dg, "+ddd", &value, &count, &further) != 3) return -2;
        // Every name takes at least its 4-byte length.
        if (count < 0 || count > left(dg) / 4) {
            qx_error_log(0, 0, "ufp_client_demultiplex_datagram: %d categories cannot fit in %d bytes", count,
                         left(dg));
            return -2;
        }
        char** names = static_cast<char**>(std::calloc(static_cast<size_t>(count) + 1, sizeof(char*)));
        if (!names) return -2;
        for (int32_t i = 0; i < count; ++i) {
            const char* n = nullptr;
            if (dg_scanf(dg, "+s", &n) != 1 || !(names[i] = strdup(n))) {
                for (int32_t k = 0; k < i; ++k) std::free(names[k]);
                std::free(names);
                return -2;
            }
        }
        if (auto fn = handler<ufp_dict_fn>(s, UFP_ATTR_DICT_HANDLER)) {
            fn(s, value, names, count, further, id);
        } else {
            for (int32_t k = 0; k < count; ++k) std::free(names[k]);
            std::free(names);
        }
        return 0;
    }
    case UFP_CAT: {
        if (qx_verbose) qx_debug_log(0, 0, "ufp_client_demultiplex_datagram: CAT");
        bool ok = false;
        std::vector<unsigned char> mask = read_mask(dg, &ok);
        ufp_cache_info* ci = ok ? cache_info_from_dg(dg) : nullptr;
        if (auto fn = handler<ufp_cat_fn>(s, UFP_ATTR_CAT_HANDLER)) fn(s, static_cast<int>(mask.size()) * 8, mask.data(), id, ci);
        else ufp_free_cache_info(ci);
        return 0;
    }
    default:
        qx_error_log(0, 0, "ufp_client_demultiplex_datagram: Bad datagram RQST type %d\n", kind);
        return -2;
    }
}

int ufp_server_demultiplex_datagram(kelda_session* s, kelda_dg* dg) {
    if (dg->type != UFP_DG_REQUEST) {
        qx_error_log(0, 0, "ufp_server_demultiplex_datagram received a datagram of unsupported type");
        return -2;
    }
    int32_t kind = 0;
    if (dg_scanf(dg, "d", &kind) != 1) return -2;
    switch (kind) {
    case UFP_DESC:
    case UFP_DICT: {
        if (qx_verbose)
            qx_debug_log(0, 0, "ufp_server_demultiplex_datagram: %s", kind == UFP_DESC ? "DESC" : "DICT");
        auto fn = handler<ufp_srv_rqst_fn>(s, kind == UFP_DESC ? UFP_ATTR_DESC_RQST : UFP_ATTR_DICT_RQST);
        return fn ? fn(s) : 0;
    }
    case UFP_CAT: {
        if (qx_verbose) qx_debug_log(0, 0, "ufp_server_demultiplex_datagram: CAT");
        int32_t id = 0;
        const char* url = nullptr;
        kelda_info* info = kelda_info_init();
        int rc = -2;
        if (dg_scanf(dg, "+dsi", &id, &url, info) == 3) {
            auto fn = handler<ufp_srv_cat_fn>(s, UFP_ATTR_CAT_RQST);
            rc = fn ? fn(s, url, id, info) : 0;
        }
        kelda_info_destroy(info);
        return rc;
    }
    default:
        qx_error_log(0, 0, "ufp_server_demultiplex_datagram: Bad request type %d\n", kind);
        return -2;
    }
}

ufp_cache_info* ufp_cache_info_new(int32_t number) {
    auto* ci = new ufp_cache_info;
    ci->number = number;
    return ci;
}

int ufp_add_to_cache_info(ufp_cache_info* ci, const char* locator, const char* ip, uint16_t attr,
                          const unsigned char* mask, int bits, int type) {
    if (!ci) {
        qx_error_log(0, 0, "ufp_add_to_cache_info: Cache Info not initiated");
        return -1;
    }
    if (!mask || bits <= 0) {
        qx_error_log(0, 0, "ufp_add_to_cache_info: Invalid mask length ... returning");
        return -1;
    }
    if (type != 0 && type != 1) {
        qx_error_log(0, 0, "ufp_add_to_cache_info: Unknown mask type...returning");
        return -1;
    }
    ufp_cache_entry e;
    if (!locator) qx_error_log(0, 0, "ufp_add_to_cache_info: NULL locator received, not added");
    else if (!(e.locator = strdup(locator))) {
        qx_error_log(0, 0, "ufp_add_to_cache_info: strdup failed . . . returning");
        return -1;
    }
    if (ip) {
        in_addr a{};
        if (inet_pton(AF_INET, ip, &a) == 1) e.addr = a.s_addr;
        else qx_error_log(0, 0, "ufp_add_to_cache_info: invalid ip data");
    }
    e.attr = attr;
    e.mask.assign(mask, mask + (bits + 7) / 8);
    e.bits = bits;
    e.type = type;
    ci->entries.push_back(std::move(e));
    return 0;
}

int ufp_cache_info_count(const ufp_cache_info* ci) { return ci ? ci->number : -1; }

ufp_cache_entry* ufp_get_first_cache_entry(ufp_cache_info* ci) {
    if (!ci || ci->entries.empty()) {
        qx_error_log(0, 0, "ufp_get_first_cache_entry: Cache info is empty");
        return nullptr;
    }
    ci->pos = 0;
    return &ci->entries[0];
}

ufp_cache_entry* ufp_get_next_cache_entry(ufp_cache_info* ci) {
    if (!ci || ci->pos + 1 >= ci->entries.size()) {
        if (ci) ci->pos = ci->entries.size();
        qx_error_log(0, 0, "ufp_get_first_cache_entry: End of Cache info");
        return nullptr;
    }
    return &ci->entries[++ci->pos];
}

int ufp_get_entry_info(const ufp_cache_entry* e, const char** locator, uint16_t* attr) {
    if (!e) return 3;
    if (locator) *locator = e->locator;
    if (attr) *attr = e->attr;
    return 0;
}

int ufp_get_entry_mask(const ufp_cache_entry* e, unsigned char* buf, int* size, int* bits, int* type) {
    if (!e || !size) return 3;
    int need = (e->bits + 7) / 8;
    if (!buf || *size < need) {
        qx_error_log(0, 0, "ufp_get_entry_mask: Mask buffer is too small...should be %d", e->bits);
        *size = need;
        return 1;
    }
    std::memcpy(buf, e->mask.data(), static_cast<size_t>(need));
    *size = need;
    if (bits) *bits = e->bits;
    if (type) *type = e->type;
    return 0;
}

void ufp_free_cache_info(ufp_cache_info* ci) {
    if (!ci) return;
    for (auto& e : ci->entries) std::free(e.locator);
    delete ci;
}

unsigned char* bitstring_alloc(int n) {
    if (n <= 0) return nullptr;
    return static_cast<unsigned char*>(std::calloc(static_cast<size_t>(n + 7) / 8, 1));
}

namespace {
unsigned char* bit_byte(const unsigned char* b, int n, int i) {
    if (!b || i < 0 || i >= n) return nullptr;
    return const_cast<unsigned char*>(b) + (n + 7) / 8 - i / 8 - 1;
}
}  // namespace

void bitstring_set_bit(unsigned char* b, int n, int i) {
    if (auto* p = bit_byte(b, n, i)) *p = static_cast<unsigned char>(*p | 1u << (i % 8));
}
void bitstring_clear_bit(unsigned char* b, int n, int i) {
    if (auto* p = bit_byte(b, n, i)) *p = static_cast<unsigned char>(*p & ~(1u << (i % 8)));
}
int bitstring_test_bit(const unsigned char* b, int n, int i) {
    const unsigned char* p = bit_byte(b, n, i);
    return p && (*p >> (i % 8) & 1);
}

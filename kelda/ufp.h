// The URL filtering protocol: a client (type 8) asks a server (type 9) for
// its description, its category dictionary, or the categories of a URL; the
// answer to a URL is a category mask and optional cache information.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelda/kelda.h"

enum { UFP_CLIENT_TYPE = 8, UFP_SERVER_TYPE = 9 };
enum { UFP_DG_REQUEST = 2305, UFP_DG_REPLY = 2306 };
enum { UFP_DESC = 0, UFP_DICT = 1, UFP_CAT = 2 };

struct ufp_cache_info;

// Handler attributes of the client entity.
using ufp_desc_fn = void (*)(kelda_session* s, const char* text, int32_t id);
// names: an array of count texts, each and the array owned by the handler
// (free()).
using ufp_dict_fn = void (*)(kelda_session* s, int32_t value, char** names, int32_t count, int32_t further,
                             int32_t id);
// The mask is freed when the handler returns; the cache information (or
// null) belongs to the handler.
using ufp_cat_fn = void (*)(kelda_session* s, int bits, const unsigned char* mask, int32_t id, ufp_cache_info* ci);
enum { UFP_ATTR_DESC_HANDLER = 1, UFP_ATTR_DICT_HANDLER = 2, UFP_ATTR_CAT_HANDLER = 3 };

// Handler attributes of the server entity; each answers like a demultiplexer.
using ufp_srv_rqst_fn = int (*)(kelda_session* s);
using ufp_srv_cat_fn = int (*)(kelda_session* s, const char* url, int32_t id, kelda_info* info);
enum { UFP_ATTR_DESC_RQST = 1, UFP_ATTR_DICT_RQST = 2, UFP_ATTR_CAT_RQST = 3 };

extern const kelda_entity_type ufp_client_type;
extern const kelda_entity_type ufp_server_type;

kelda_session* ufp_client_new_session(kelda_entity* client, kelda_entity* server);
void ufp_client_end_session(kelda_session* s);
int ufp_client_make_desc_rqst(kelda_session* s);
int ufp_client_make_dict_rqst(kelda_session* s);
// Built in a 4096-byte datagram: a longer URL fails with -1.
int ufp_client_make_cat_rqst(kelda_session* s, const char* url, int32_t id, const kelda_info* info);
int ufp_client_demultiplex_datagram(kelda_session* s, kelda_dg* dg);
int ufp_server_demultiplex_datagram(kelda_session* s, kelda_dg* dg);

struct ufp_cache_entry {
    char* locator = nullptr;
    uint32_t addr = 0;  // network order
    uint16_t attr = 0;
    std::vector<unsigned char> mask;
    int bits = 0;
    int type = -1;
};
struct ufp_cache_info {
    std::vector<ufp_cache_entry> entries;
    size_t pos = 0;
    int32_t number = -1;
};

ufp_cache_info* ufp_cache_info_new(int32_t number);
int ufp_add_to_cache_info(ufp_cache_info* ci, const char* locator, const char* ip, uint16_t attr,
                          const unsigned char* mask, int bits, int type);
int ufp_cache_info_count(const ufp_cache_info* ci);
ufp_cache_entry* ufp_get_first_cache_entry(ufp_cache_info* ci);
ufp_cache_entry* ufp_get_next_cache_entry(ufp_cache_info* ci);
int ufp_get_entry_info(const ufp_cache_entry* e, const char** locator, uint16_t* attr);
int ufp_get_entry_mask(const ufp_cache_entry* e, unsigned char* buf, int* size, int* bits, int* type);
void ufp_free_cache_info(ufp_cache_info* ci);

// Bit strings of n bits: bit i lies in byte (n + 7) / 8 - i / 8 - 1, at bit
// i % 8. Bits outside 0..n-1 are neither set nor found.
unsigned char* bitstring_alloc(int n);
void bitstring_set_bit(unsigned char* b, int n, int i);
void bitstring_clear_bit(unsigned char* b, int n, int i);
int bitstring_test_bit(const unsigned char* b, int n, int i);

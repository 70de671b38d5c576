#include "qxd/qxargs.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/qxcrypto/qxenc/qxcomm.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsock.h"
#include "lib/qxu/qxsym.h"
#include "platform/win/token.h"
#include "qxd/qxconnect.h"
#include "qxd/qxssllogin.h"

thread_local int qxd_errno = 0;

namespace {

std::atomic<int> g_max_list{65536};
std::atomic<int> g_max_wait_rounds{3600};

int default_negotiate(int, const char* service, const char* type) {
    if (type && strcasecmp(type, "none") == 0) return 0;
    qx_error_log(0, 0, "al_call: no client routine for %s authentication of %s", type ? type : "?", service);
    return -1;
}
std::atomic<al_negotiate_fn> g_negotiate{default_negotiate};

std::atomic<al_ssl_connect_fn> g_ssl_login{qxd_ssl_login};

constexpr int kMaxPassword = 248;
constexpr int kMaxRootCAsText = 4096;

const al_service kServices[] = {
    {0xd8306402, "stat"},        {0xe2414304, "tab_stat"},    {0x2106405, "get_tab_name"},
    {0x8a407, "get_logdom"},     {0x10640c, "unload"},        {0x9020e, "bload"},
    {0xf, "bloadme"},            {0x11, "dbs"},               {0x2468509, "db_download"},
    {0x246c531, "db_download"},  {0x399060b, "fetch"},        {0x190640a, "load"},
    {0x240d, "refresh"},         {0x2412, "fetch_start"},     {0x90510, "logswitch"},
    {0x20, "getkey"},            {0x2590521, "gettopo"},      {0x2590524, "gettopossl"},
    {0x33, "certreq"},           {0x2290222, "rop"},          {0x30, "sync"},
    {0x8a434, "getver"},         {0x32, "qxn1_kelda"},        {0x38, "ssl_kelda"},
    {0x3a, "ssl_clear_kelda"},   {0xf0306435, "getifs"},      {0x90336, "init_actlog"},
    {0x7f, "qxdtunnel"},         {0x27, "rconfig"},           {0x26, "commit"},
    {0x37, "testike"},           {0xf4306440, "hastat"},      {0x41, "del_ipsec_sas"},
};

uint32_t conn_version(int fd) { return qxcomm_getversion(fd); }

// A count announced by the peer for a list.
int read_count(int fd, const char* who) {
    int32_t n = ReadInt(fd);
    if (QxCommFailure::pending()) return -1;
    if (n < 0 || n > g_max_list.load()) {
        qx_error_log(0, 0, "%s: bad list count %d", who, n);
        QxCommFailure::raise(who);
        return -1;
    }
    return n;
}

template <typename T>
T* alloc_array(size_t n, const char* who) {
    auto* p = static_cast<T*>(std::calloc(n, sizeof(T)));
    if (!p) {
        if (qx_verbose) qx_debug_log(0, 0, "%s: calloc(%d, %d) failed", who, static_cast<int>(n), static_cast<int>(sizeof(T)));
        QxCommFailure::raise(who);
    }
    return p;
}

void swap32_at(uint8_t* rec, int offset) {
    uint32_t w;
    std::memcpy(&w, rec + offset, 4);
    w = htonl(w);  // its own inverse
    std::memcpy(rec + offset, &w, 4);
}

void conv_qxid(uint8_t* r) {
    swap32_at(r, 32);
    swap32_at(r, 40);
    swap32_at(r, 44);
}
void conv_qxinfo(uint8_t* r) {
    for (int off : {16, 52, 60, 64, 68, 72, 76, 80, 84}) swap32_at(r, off);
}
void conv_qxifs(uint8_t* r) {
    swap32_at(r, 16);
    swap32_at(r, 20);
}

// ---- strings and lists of strings -------------------------------------

void free_strings(char** list) {
    if (!list) return;
    for (char** p = list; *p; p++) std::free(*p);
    std::free(list);
}

int count_list(void* const* list) {
    int n = 0;
    while (list && list[n]) n++;
    return n;
}

// A string that is always allocated ("" for an empty item).
char* get_owned_string(int fd) {
    char* s = nullptr;
    ReadString(fd, &s, 0);
    if (QxCommFailure::pending()) {
        std::free(s);
        return nullptr;
    }
    if (!s) s = alloc_array<char>(1, "al_get_string");
    return s;
}

void put_strings(int fd, char* const* list) {
    int n = count_list(reinterpret_cast<void* const*>(list));
    WriteInt(fd, n);
    for (int i = 0; i < n; i++) WriteString(fd, list[i]);
}

char** get_strings(int fd, const char* who) {
    int n = read_count(fd, who);
    if (n < 0) return nullptr;
    char** list = alloc_array<char*>(static_cast<size_t>(n) + 1, who);
    if (!list) return nullptr;
    for (int i = 0; i < n; i++) {
        list[i] = get_owned_string(fd);
        if (!list[i]) {
            free_strings(list);
            return nullptr;
        }
    }
    return list;
}

// ---- tables --------------------------------------------------------------

int table_version(int fd) { return conn_version(fd) <= 0x30000004u ? 1 : 0; }

void free_table(qxtab_t* t) {
    if (!t) return;
    std::free(t->entries);
    std::free(t);
}

void put_table(int fd, const qxtab_t* t) {
    uint8_t net[92 + 12 * kQxTabMaxAttrs];
    int n = qxt_tonet(t, net, sizeof net, table_version(fd));
    if (n < 0) {
        QxCommFailure::raise("PutTable");
        return;
    }
    WriteBuf(fd, net, n);
    int words = t->entries && t->nentries > 0 ? t->nentries * (kQxTabEntryBytes / 4) : 0;
    WriteIntArray(fd, t->entries, words);
}

qxtab_t* get_table(int fd) {
    uint8_t net[92 + 12 * kQxTabMaxAttrs];
    char* b = reinterpret_cast<char*>(net);
    int len = sizeof net;
    if (ReadBuf(fd, &b, &len) <= 0 || QxCommFailure::pending()) return nullptr;
    qxtab_t* t = alloc_array<qxtab_t>(1, "GetTable");
    if (!t) return nullptr;
    if (qxt_fromnet(t, net, len, table_version(fd)) < 0) {
        std::free(t);
        QxCommFailure::raise("GetTable");
        return nullptr;
    }
    int32_t* entries = nullptr;
    int words = 0;
    ReadIntArray(fd, &entries, &words);
    if (QxCommFailure::pending()) {
        std::free(entries);
        std::free(t);
        return nullptr;
    }
    t->entries = entries;
    // The entries present are the ones counted, whatever the descriptor says.
    t->nentries = words / (kQxTabEntryBytes / 4);
    return t;
}

void put_tables(int fd, qxtab_t* const* list) {
    int n = count_list(reinterpret_cast<void* const*>(list));
    WriteInt(fd, n);
    for (int i = 0; i < n; i++) put_table(fd, list[i]);
}

void free_tables(qxtab_t** list) {
    if (!list) return;
    for (qxtab_t** p = list; *p; p++) free_table(*p);
    std::free(list);
}

qxtab_t** get_tables(int fd) {
    int n = read_count(fd, "GetTables");
    if (n < 0) return nullptr;
    auto** list = alloc_array<qxtab_t*>(static_cast<size_t>(n) + 1, "GetTables");
    for (int i = 0; list && i < n; i++) {
        list[i] = get_table(fd);
        if (!list[i]) {
            free_tables(list);
            return nullptr;
        }
    }
    return list;
}

// ---- scopes ----------------------------------------------------------------

void free_lists(char*** lists) {
    if (!lists) return;
    for (char*** p = lists; *p; p++) free_strings(*p);
    std::free(lists);
}

void free_scope(qxscope_t* s) {
    if (!s) return;
    free_lists(s->hosts);
    free_lists(s->interfaces);
    free_lists(s->directions);
    std::free(s);
}

void free_scopes(qxscope_t** list) {
    if (!list) return;
    for (qxscope_t** p = list; *p; p++) free_scope(*p);
    std::free(list);
}

char* const kNoStrings[] = {nullptr};

void put_scope(int fd, const qxscope_t* s) {
    int n = count_list(reinterpret_cast<void* const*>(s->hosts));
    WriteInt(fd, s->from);
    WriteInt(fd, s->to);
    WriteInt(fd, s->max_display);
    WriteInt(fd, n);
    for (int i = 0; i < n; i++) {
        put_strings(fd, s->hosts[i]);
        put_strings(fd, s->interfaces && s->interfaces[i] ? s->interfaces[i] : kNoStrings);
        put_strings(fd, s->directions && s->directions[i] ? s->directions[i] : kNoStrings);
    }
}

qxscope_t* get_scope(int fd) {
    qxscope_t* s = alloc_array<qxscope_t>(1, "GetScope");
    if (!s) return nullptr;
    s->from = ReadInt(fd);
    s->to = ReadInt(fd);
    s->max_display = ReadInt(fd);
    int n = read_count(fd, "GetScope");
    if (n < 0) {
        std::free(s);
        return nullptr;
    }
    s->hosts = alloc_array<char**>(static_cast<size_t>(n) + 1, "GetScope");
    s->interfaces = alloc_array<char**>(static_cast<size_t>(n) + 1, "GetScope");
    s->directions = alloc_array<char**>(static_cast<size_t>(n) + 1, "GetScope");
    if (!s->hosts || !s->interfaces || !s->directions) {
        free_scope(s);
        return nullptr;
    }
    for (int i = 0; i < n; i++) {
        char** h = get_strings(fd, "GetScope");
        char** f = h ? get_strings(fd, "GetScope") : nullptr;
        char** d = f ? get_strings(fd, "GetScope") : nullptr;
        if (!d) {
            free_strings(h);
            free_strings(f);
            free_scope(s);
            return nullptr;
        }
        s->hosts[i] = h;
        s->interfaces[i] = f;
        s->directions[i] = d;
    }
    return s;
}

void put_scopes(int fd, qxscope_t* const* list) {
    int n = count_list(reinterpret_cast<void* const*>(list));
    WriteInt(fd, n);
    for (int i = 0; i < n; i++) put_scope(fd, list[i]);
}

qxscope_t** get_scopes(int fd) {
    int n = read_count(fd, "GetScopes");
    if (n < 0) return nullptr;
    auto** list = alloc_array<qxscope_t*>(static_cast<size_t>(n) + 1, "GetScopes");
    for (int i = 0; list && i < n; i++) {
        list[i] = get_scope(fd);
        if (!list[i]) {
            free_scopes(list);
            return nullptr;
        }
    }
    return list;
}

// ---- fixed records ---------------------------------------------------------

template <typename Rec>
void put_records(int fd, const Rec* recs, int count, void (*conv)(uint8_t*), const char* who) {
    if (count <= 0 || !recs) {
        WriteBuf(fd, nullptr, 0);
        return;
    }
    Rec* copy = alloc_array<Rec>(static_cast<size_t>(count), who);
    if (!copy) return;
    std::memcpy(copy, recs, sizeof(Rec) * static_cast<size_t>(count));
    for (int i = 0; i < count; i++) conv(copy[i].bytes);
    WriteBuf(fd, copy, static_cast<int>(sizeof(Rec)) * count);
    std::free(copy);
}

template <typename Rec>
Rec* get_records(int fd, int* count, void (*conv)(uint8_t*)) {
    char* b = nullptr;
    int len = 0;
    *count = 0;
    if (ReadBuf(fd, &b, &len) <= 0 || QxCommFailure::pending()) {
        std::free(b);
        return nullptr;
    }
    int n = len / static_cast<int>(sizeof(Rec));
    auto* recs = reinterpret_cast<Rec*>(b);
    for (int i = 0; i < n; i++) conv(recs[i].bytes);
    if (n == 0) {
        std::free(b);
        recs = nullptr;
    }
    *count = n;
    return recs;
}

void put_qxid(int fd, const qxid_t* id) {
    if (!id) {
        WriteBuf(fd, nullptr, 0);
        return;
    }
    qxid_t copy = *id;
    conv_qxid(copy.bytes);
    WriteBuf(fd, &copy, sizeof copy);
}

qxid_t* get_qxid(int fd) {
    char* b = nullptr;
    int len = 0;
    if (ReadBuf(fd, &b, &len) <= 0 || QxCommFailure::pending() || len == 0) {
        std::free(b);
        return nullptr;
    }
    if (len != static_cast<int>(sizeof(qxid_t))) {
        std::free(b);
        qx_error_log(0, 0, "al_get_qxid: bad record length %d", len);
        QxCommFailure::raise("al_get_qxid");
        return nullptr;
    }
    auto* id = reinterpret_cast<qxid_t*>(b);
    conv_qxid(id->bytes);
    return id;
}

void free_ifaces(qxiface_t** list) {
    if (!list) return;
    for (qxiface_t** p = list; *p; p++) std::free(*p);
    std::free(list);
}

void put_ifaces(int fd, qxiface_t* const* list) {
    int n = count_list(reinterpret_cast<void* const*>(list));
    WriteInt(fd, n);
    for (int i = 0; i < n; i++) {
        qxiface_t copy = *list[i];
        swap32_at(copy.bytes, 16);
        WriteBuf(fd, &copy, sizeof copy);
    }
}

qxiface_t** get_ifaces(int fd) {
    int n = read_count(fd, "al_get_ifaces");
    if (n < 0) return nullptr;
    auto** list = alloc_array<qxiface_t*>(static_cast<size_t>(n) + 1, "al_get_ifaces");
    for (int i = 0; list && i < n; i++) {
        qxiface_t* r = alloc_array<qxiface_t>(1, "al_get_ifaces");
        char* b = reinterpret_cast<char*>(r);
        int len = sizeof(qxiface_t);
        if (!r || ReadBuf(fd, &b, &len) <= 0 || QxCommFailure::pending() || len != static_cast<int>(sizeof(qxiface_t))) {
            std::free(r);
            if (!QxCommFailure::pending()) QxCommFailure::raise("al_get_ifaces");
            free_ifaces(list);
            return nullptr;
        }
        swap32_at(r->bytes, 16);
        list[i] = r;
    }
    return list;
}

// ---- load records ------------------------------------------------------------

bool version_can_load(int fd) {
    uint32_t v = conn_version(fd);
    const char* why = nullptr;
    if (v <= 0x2fffffffu) why = "Ironmoss target is too old (prior to 3.0)";
    else if (v == 0x30000000u) why = "Can't load non-3.0x data on a version 3.0x target";
    else if (v == 0x31000000u) why = "Can't load non-4.0 data on a version 4.0 target";
    if (!why) return true;
    qx_error_log(0, 0, "%s", why);
    qx_error_log(0, 0, "Check the Ironmoss version defined for this target");
    QxCommFailure::raise("al_put");
    return false;
}

void free_qxload(qxload_t* l) {
    if (!l) return;
    std::free(l->ints);
    std::free(l->buf1);
    std::free(l->buf2);
    std::free(l->id);
    free_scopes(l->scopes);
    free_tables(l->tables);
    free_strings(l->domains);
    free_ifaces(l->interfaces);
    std::free(l);
}

void put_qxload(int fd, const qxload_t* l) {
    WriteIntArray(fd, l->ints, l->nints);
    WriteBuf(fd, l->buf1, l->buf1_len);
    if (conn_version(fd) >= 0x10300000u) WriteBuf(fd, l->buf2, l->buf2_len);
    put_qxid(fd, l->id);
    put_scopes(fd, l->scopes);
    put_tables(fd, l->tables);
    put_strings(fd, l->domains ? l->domains : kNoStrings);
    put_ifaces(fd, l->interfaces);
}

qxload_t* get_qxload(int fd) {
    qxload_t* l = alloc_array<qxload_t>(1, "al_get_qxload");
    if (!l) return nullptr;
    ReadIntArray(fd, &l->ints, &l->nints);
    ReadBuf(fd, &l->buf1, &l->buf1_len);
    if (conn_version(fd) >= 0x10300000u) ReadBuf(fd, &l->buf2, &l->buf2_len);
    if (!QxCommFailure::pending()) l->id = get_qxid(fd);
    if (!QxCommFailure::pending()) l->scopes = get_scopes(fd);
    if (!QxCommFailure::pending()) l->tables = get_tables(fd);
    if (!QxCommFailure::pending()) l->domains = get_strings(fd, "al_get_qxlist");
    if (!QxCommFailure::pending()) l->interfaces = get_ifaces(fd);
    if (QxCommFailure::pending()) {
        free_qxload(l);
        return nullptr;
    }
    return l;
}

void free_qxloadx(qxloadx_t* x) {
    if (!x) return;
    for (int i = 0; i < x->count && i < kQxLoadxMax; i++) {
        std::free(x->entry[i].name);
        std::free(x->entry[i].buf);
    }
    std::free(x);
}

void put_qxloadx(int fd, const qxloadx_t* x) {
    if (!version_can_load(fd)) return;
    int n = x->count < 0 ? 0 : (x->count > kQxLoadxMax ? kQxLoadxMax : x->count);
    WriteInt(fd, n);
    if (conn_version(fd) >= 0x41000000u) WriteInt(fd, 0);
    for (int i = 0; i < n; i++) {
        WriteString(fd, x->entry[i].name);
        WriteBuf(fd, x->entry[i].buf, x->entry[i].len);
    }
}

// A received file name with '/' as the separator; refused when it would
// leave the folder it is written to.
bool convert_name(char* name) {
    for (char* p = name; *p; p++)
        if (*p == '\\') *p = '/';
    if (name[0] == '/' || (name[0] && name[1] == ':')) return false;
    for (const char* p = name; *p;) {
        const char* e = std::strchr(p, '/');
        size_t n = e ? static_cast<size_t>(e - p) : std::strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') return false;
        if (!e) break;
        p = e + 1;
    }
    return true;
}

qxloadx_t* get_qxloadx(int fd) {
    int32_t n = ReadInt(fd);
    // Our own writer sends an extra word to peers from 0x41000000 on.
    if (conn_version(fd) >= 0x41000000u) ReadInt(fd);
    if (QxCommFailure::pending() || n < 0) return nullptr;
    if (n > kQxLoadxMax) {
        qx_error_log(0, 0, "al_get_qxloadx: bad list count %d", n);
        QxCommFailure::raise("al_get_qxloadx");
        return nullptr;
    }
    qxloadx_t* x = alloc_array<qxloadx_t>(1, "al_get_qxloadx");
    if (!x) return nullptr;
    for (int i = 0; i < n; i++) {
        x->entry[i].name = get_owned_string(fd);
        x->count = i + 1;
        if (!x->entry[i].name) break;
        if (!convert_name(x->entry[i].name)) {
            qx_error_log(0, 0, "al_get_qxloadx: file name leaves its folder");
            QxCommFailure::raise("al_get_qxloadx");
            break;
        }
        ReadBuf(fd, &x->entry[i].buf, &x->entry[i].len);
        if (QxCommFailure::pending()) break;
    }
    if (QxCommFailure::pending()) {
        free_qxloadx(x);
        return nullptr;
    }
    return x;
}

void free_qxloaddb(qxloaddb_t* d) {
    if (!d) return;
    std::free(d->db);
    std::free(d->objects);
    std::free(d);
}

void free_qxloaddb3(qxloaddb3_t* d) {
    if (!d) return;
    for (char* b : d->buf) std::free(b);
    std::free(d);
}

// ---- the four walkers ------------------------------------------------------

void put_arg(int fd, int type, va_list* ap) {
    switch (type) {
    case AL_STRINGS: {
        char** list = va_arg(*ap, char**);
        put_strings(fd, list ? list : kNoStrings);
        return;
    }
    case AL_BUFFER: {
        const void* b = va_arg(*ap, const void*);
        int len = va_arg(*ap, int);
        WriteBuf(fd, b, b ? len : 0);
        return;
    }
    case AL_INT:
        WriteInt(fd, va_arg(*ap, int));
        return;
    case AL_RC:
        al_put_return_code(fd, va_arg(*ap, int));
        return;
    case AL_STRING:
        WriteString(fd, va_arg(*ap, const char*));
        return;
    case AL_INT_ARRAY: {
        const int32_t* a = va_arg(*ap, const int32_t*);
        int n = va_arg(*ap, int);
        WriteIntArray(fd, a, a ? n : 0);
        return;
    }
    case AL_QXID:
        put_qxid(fd, va_arg(*ap, const qxid_t*));
        return;
    case AL_QXLOAD:
        put_qxload(fd, va_arg(*ap, const qxload_t*));
        return;
    case AL_SCOPES:
        put_scopes(fd, va_arg(*ap, qxscope_t**));
        return;
    case AL_TABLES:
        put_tables(fd, va_arg(*ap, qxtab_t**));
        return;
    case AL_DOMAINS: {
        char** list = va_arg(*ap, char**);
        put_strings(fd, list ? list : kNoStrings);
        return;
    }
    case AL_IFACES:
        put_ifaces(fd, va_arg(*ap, qxiface_t**));
        return;
    case AL_QXINFO: {
        const qxinfo_t* r = va_arg(*ap, const qxinfo_t*);
        int n = va_arg(*ap, int);
        put_records(fd, r, n, conv_qxinfo, "al_put_qxinfo");
        return;
    }
    case AL_QXTAB:
        put_table(fd, va_arg(*ap, const qxtab_t*));
        return;
    case AL_QXLOADX:
        put_qxloadx(fd, va_arg(*ap, const qxloadx_t*));
        return;
    case AL_QXLOADDB: {
        const qxloaddb_t* d = va_arg(*ap, const qxloaddb_t*);
        if (!version_can_load(fd)) return;
        WriteBuf(fd, d->db, d->db_len);
        WriteBuf(fd, d->objects, d->objects_len);
        return;
    }
    case AL_QXLOADDB3: {
        const qxloaddb3_t* d = va_arg(*ap, const qxloaddb3_t*);
        if (!version_can_load(fd)) return;
        for (int i = 0; i < 3; i++) WriteBuf(fd, d->buf[i], d->len[i]);
        return;
    }
    case AL_QXIFS: {
        const qxifs_t* r = va_arg(*ap, const qxifs_t*);
        int n = va_arg(*ap, int);
        put_records(fd, r, n, conv_qxifs, "al_put_qxifs");
        return;
    }
    case AL_QXHAINFO: {
        qxhainfo_t h = *va_arg(*ap, const qxhainfo_t*);
        for (int i : {1, 2, 4, 5, 6}) h.field[i] = htons(h.field[i]);
        WriteBuf(fd, &h, sizeof h);
        return;
    }
    default:
        if (qx_verbose) qx_debug_log(0, 0, "unknown argument type %d", type);
        QxCommFailure::raise("al_put");
    }
}

void get_arg(int fd, int type, va_list* ap) {
    switch (type) {
    case AL_STRINGS:
        *va_arg(*ap, char***) = get_strings(fd, "al_get_strings_list");
        return;
    case AL_BUFFER: {
        char** b = va_arg(*ap, char**);
        int* len = va_arg(*ap, int*);
        *b = nullptr;
        *len = 0;
        ReadBuf(fd, b, len);
        return;
    }
    case AL_INT:
        *va_arg(*ap, int32_t*) = ReadInt(fd);
        return;
    case AL_RC:
        al_get_return_code(fd, va_arg(*ap, int*));
        return;
    case AL_STRING: {
        char** s = va_arg(*ap, char**);
        if (*s && qx_verbose) qx_debug_log(0, 0, "al_get_string: WARNING: overiding given buffer");
        *s = nullptr;
        ReadString(fd, s, 0);
        return;
    }
    case AL_INT_ARRAY: {
        int32_t** a = va_arg(*ap, int32_t**);
        int* n = va_arg(*ap, int*);
        *a = nullptr;
        *n = 0;
        ReadIntArray(fd, a, n);
        return;
    }
    case AL_QXID:
        *va_arg(*ap, qxid_t**) = get_qxid(fd);
        return;
    case AL_QXLOAD:
        *va_arg(*ap, qxload_t**) = get_qxload(fd);
        return;
    case AL_SCOPES:
        *va_arg(*ap, qxscope_t***) = get_scopes(fd);
        return;
    case AL_TABLES:
        *va_arg(*ap, qxtab_t***) = get_tables(fd);
        return;
    case AL_DOMAINS:
        *va_arg(*ap, char***) = get_strings(fd, "al_get_qxlist");
        return;
    case AL_IFACES:
        *va_arg(*ap, qxiface_t***) = get_ifaces(fd);
        return;
    case AL_QXINFO: {
        qxinfo_t** r = va_arg(*ap, qxinfo_t**);
        *r = get_records<qxinfo_t>(fd, va_arg(*ap, int*), conv_qxinfo);
        return;
    }
    case AL_QXTAB:
        *va_arg(*ap, qxtab_t**) = get_table(fd);
        return;
    case AL_QXLOADX:
        *va_arg(*ap, qxloadx_t**) = get_qxloadx(fd);
        return;
    case AL_QXLOADDB: {
        qxloaddb_t** out = va_arg(*ap, qxloaddb_t**);
        *out = nullptr;
        qxloaddb_t* d = alloc_array<qxloaddb_t>(1, "al_get_qxloaddb");
        if (!d) return;
        ReadBuf(fd, &d->db, &d->db_len);
        ReadBuf(fd, &d->objects, &d->objects_len);
        if (QxCommFailure::pending()) free_qxloaddb(d);
        else *out = d;
        return;
    }
    case AL_QXLOADDB3: {
        // Read so that the stream stays in step with the writer's three
        // buffers.
        qxloaddb3_t** out = va_arg(*ap, qxloaddb3_t**);
        qxloaddb3_t* d = alloc_array<qxloaddb3_t>(1, "al_get_qxloaddb3");
        if (!d) return;
        for (int i = 0; i < 3; i++) ReadBuf(fd, &d->buf[i], &d->len[i]);
        if (QxCommFailure::pending() || !out) free_qxloaddb3(d);
        else *out = d;
        return;
    }
    case AL_QXIFS: {
        qxifs_t** r = va_arg(*ap, qxifs_t**);
        *r = get_records<qxifs_t>(fd, va_arg(*ap, int*), conv_qxifs);
        return;
    }
    case AL_QXHAINFO: {
        qxhainfo_t* h = va_arg(*ap, qxhainfo_t*);
        qxhainfo_t got{};
        char* b = reinterpret_cast<char*>(&got);
        int len = sizeof got;
        if (ReadBuf(fd, &b, &len) <= 0 || QxCommFailure::pending()) return;
        if (len != static_cast<int>(sizeof got)) {
            QxCommFailure::raise("al_get_qxhainfo");
            return;
        }
        for (int i : {0, 1, 2, 4, 5, 6}) got.field[i] = ntohs(got.field[i]);
        *h = got;
        return;
    }
    default:
        if (qx_verbose) qx_debug_log(0, 0, "unknown argument type %d", type);
        QxCommFailure::raise("al_get");
    }
}

// Walks the codes of one direction; puts (values) or gets (pointers).
void walk(int fd, uint32_t word, bool out_args, bool put, va_list* ap) {
    for (int shift = 8; shift <= 26; shift += 6) {
        int code = static_cast<int>((word >> shift) & 0x3f);
        if (code == 0) break;
        if (((code & AL_OUT) != 0) != out_args) continue;
        if (QxCommFailure::pending()) return;
        if (put) put_arg(fd, code & 0x1f, ap);
        else get_arg(fd, code & 0x1f, ap);
    }
}

// Every failure closes the descriptor, so a caller never has to guess.
int end_call(int fd, int rc) {
    qxwire_close(fd);
    return rc;
}

}  // namespace

void al_set_max_list(int count) { g_max_list.store(count < 0 ? 0 : count); }
void al_set_max_wait_rounds(int rounds) { g_max_wait_rounds.store(rounds < 1 ? 1 : rounds); }
void al_set_negotiate(al_negotiate_fn fn) { g_negotiate.store(fn ? fn : default_negotiate); }
void al_set_ssl_login(al_ssl_connect_fn fn) { g_ssl_login.store(fn ? fn : qxd_ssl_login); }

int al_ssl_login_prepare(int fd, QxSet* request, al_ssl_login* login) {
    *login = al_ssl_login{};
    login->request = request;
    if (!request) {
        qx_error_log(0, 0, "al_call: no login request");
        return 1024;
    }
    login->certfile = std::strcmp(qxobj_get_str(request, "auth_type"), "certfile") == 0;
    if (login->certfile) {
        // Numbers from a set are tokens of the handle table: one that was
        // never handed out resolves to nothing and is refused.
        login->key = qx_token_get(static_cast<uint32_t>(qxobj_get_ulong(request, "RsaKey")));
        login->store = qx_token_get(static_cast<uint32_t>(qxobj_get_ulong(request, "EntrustCtx")));
        login->cert_len = qxobj_get_hex(request, "MyCert", login->cert, sizeof login->cert);
        if (!login->key || !login->store) {
            qx_error_log(0, 0, "al_call: the key or certificate store of the login is not known");
            return 1028;
        }
        if (login->cert_len < 0) {
            qx_error_log(0, 0, "No certificate?");
            return 1028;
        }
    } else if (std::strlen(qxobj_get_str(request, "password")) > kMaxPassword) {
        qx_error_log(0, 0, "Secret too long");
        return 1031;
    }
    if (conn_version(fd) > 0x40ffffffu) {
        QxSet* roots = qxobj_find_or_add(request, "RootCAs", 0);
        QxSet* empty = roots ? nullptr : qxset_new("");
        char text[kMaxRootCAsText + 1];
        const char* t = qxset_to_text(text, sizeof text, roots ? roots : empty);
        if (empty) qxset_free(empty);
        if (!t) {
            qx_error_log(0, 0, "al_call: root CAs longer than %d characters", kMaxRootCAsText);
            return 1031;
        }
        QxCommFailure scope;
        WriteString(fd, t);
        if (scope.failed()) return 1004;
    }
    return 0;
}

const al_service* al_find_service(uint32_t word) {
    for (const al_service& s : kServices)
        if ((s.word & 0xff) == (word & 0xff)) return &s;
    return nullptr;
}

const char* al_service_name(uint32_t word) {
    const al_service* s = al_find_service(word);
    return s ? s->name : "unknown";
}

int qxd_check_local_command(uint32_t word, uint32_t peer_addr) {
    uint32_t self = qxvip_someip_configured() ? qxvip_get_someip_addr() : htonl(INADDR_LOOPBACK);
    if (peer_addr == self) return 1;
    switch (word & 0xff) {
    case 13:
    case 18:
    case 34:
    case 54:
        qx_error_log(0, 0, "qxd: Local command %s recieved from remote peer", al_service_name(word));
        return -1;
    default:
        return 0;
    }
}

void al_put_return_code(int fd, int rc) {
    WriteInt(fd, rc);
    if (rc < 0) WriteInt(fd, qxd_errno);
}

int al_get_return_code(int fd, int* rc) {
    QxCommFailure scope;
    int rounds = 0;
    for (;;) {
        int32_t v = ReadInt(fd);
        if (scope.failed()) return -1;
        if (v >= 0) {
            *rc = v;
            qxd_errno = 0;
            return 0;
        }
        int32_t err = ReadInt(fd);
        // A code cut before its error word is no code.
        if (scope.failed()) return -1;
        qxd_errno = err;
        if (err != AL_STILL_RUNNING) {
            *rc = v;
            if (err >= 0) os_set_sock_errno(err);
            return 0;
        }
        if (qx_verbose) qx_debug_log(0, 0, "al_get_return_code: server is still running");
        std::fputs(rounds == 0 ? "Please wait..." : "...", stdout);
        std::fflush(stdout);
        if (++rounds >= g_max_wait_rounds.load()) {
            qx_error_log(0, 0, "al_get_return_code: server still running after %d rounds: giving up", rounds);
            QxCommFailure::raise("al_get_return_code");
            return -1;
        }
    }
}

int al_putin(int fd, uint32_t word, ...) {
    QxCommFailure scope;
    va_list ap;
    va_start(ap, word);
    walk(fd, word, false, true, &ap);
    va_end(ap);
    return scope.failed() ? -1 : 0;
}

int al_getout(int fd, uint32_t word, ...) {
    QxCommFailure scope;
    va_list ap;
    va_start(ap, word);
    walk(fd, word, true, false, &ap);
    va_end(ap);
    return scope.failed() ? -1 : 0;
}

int al_getin(int fd, uint32_t word, ...) {
    QxCommFailure scope;
    va_list ap;
    va_start(ap, word);
    walk(fd, word, false, false, &ap);
    va_end(ap);
    return scope.failed() ? -1 : 0;
}

int al_call(int fd, uint32_t word, ...) {
    QxCommFailure scope;
    WriteInt(fd, static_cast<int32_t>(word));
    if (scope.failed()) return end_call(fd, -1);
    if (word == 0) return 0;
    const al_service* service = al_find_service(word);
    if (!service) {
        if (qx_verbose) qx_debug_log(0, 0, "al_call: cmnd %x not found\n", word);
        return end_call(fd, -1);
    }
    int local = qxd_check_local_command(word, qx_peer_address(fd));
    if (local < 0) return end_call(fd, -1);

    int32_t peer_version = ReadInt(fd);
    if (scope.failed()) return end_call(fd, -1);
    if (peer_version == -1) {
        qxd_errno = -1;
        return end_call(fd, -1);
    }
    uint32_t v = static_cast<uint32_t>(peer_version);
    if (v >= 0x41000000u) v = 0x41000000u;
    else if (v == 0) v = 0x12000000u;
    qxcomm_setversion_fd(fd, v);

    if (local) {
        ReadInt(fd);
    } else {
        if (qxd_exchange_ips(fd) < 0) return -1;  // closed there
        char type[30] = "";
        char* t = type;
        if (ReadString(fd, &t, sizeof type) <= 0 || scope.failed()) {
            if (qx_verbose) qx_debug_log(0, 0, "al_call: peer failed to specify authentication type");
            return end_call(fd, -1);
        }
        if (g_negotiate.load()(fd, service->name, type) < 0) {
            qx_error_log(0, 0, "Authentication for command %s failed", service->name);
            qxd_errno = -5;
            return end_call(fd, -1);
        }
    }
    if (scope.failed()) return end_call(fd, -1);

    if ((word & 0xff) == (AL_GETTOPO & 0xff) && v >= 0x31000000u) {
        int32_t status = ReadInt(fd);
        if (scope.failed()) return end_call(fd, -1);
        if (status == AL_TOPO_REFUSED) {
            qx_error_log(0, 0, "gettopo: the server may not serve the topology request");
            return end_call(fd, AL_TOPO_REFUSED);
        }
        if (status == AL_TOPO_NEEDS_SSL) {
            qx_error_log(0, 0, "Cannot do gettopo, must use SSL");
            return end_call(fd, AL_TOPO_NEEDS_SSL);
        }
        if (status != 0) {
            qx_error_log(0, 0, "Unexpected response");
            return end_call(fd, -1);
        }
    }

    va_list ap;
    va_start(ap, word);
    if ((word & 0xff) == (AL_GETTOPOSSL & 0xff)) {
        QxSet* request = va_arg(ap, QxSet*);
        auto login = std::make_unique<al_ssl_login>();
        int rc = al_ssl_login_prepare(fd, request, login.get());
        if (rc == 0) rc = g_ssl_login.load()(fd, login.get());
        if (rc != 0) {
            va_end(ap);
            return login->fd_closed ? rc : end_call(fd, rc);
        }
    }
    walk(fd, word, false, true, &ap);
    va_end(ap);
    return scope.failed() ? end_call(fd, -1) : 0;
}

void al_free_value(int type, void* value) {
    switch (type) {
    case AL_STRINGS:
    case AL_DOMAINS:
        free_strings(static_cast<char**>(value));
        return;
    case AL_SCOPES:
        free_scopes(static_cast<qxscope_t**>(value));
        return;
    case AL_TABLES:
        free_tables(static_cast<qxtab_t**>(value));
        return;
    case AL_IFACES:
        free_ifaces(static_cast<qxiface_t**>(value));
        return;
    case AL_QXTAB:
        free_table(static_cast<qxtab_t*>(value));
        return;
    case AL_QXLOAD:
        free_qxload(static_cast<qxload_t*>(value));
        return;
    case AL_QXLOADX:
        free_qxloadx(static_cast<qxloadx_t*>(value));
        return;
    case AL_QXLOADDB:
        free_qxloaddb(static_cast<qxloaddb_t*>(value));
        return;
    case AL_QXLOADDB3:
        free_qxloaddb3(static_cast<qxloaddb3_t*>(value));
        return;
    default:
        std::free(value);
    }
}

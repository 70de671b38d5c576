// The kernel's request for the key of an arriving SKIP packet: the trap's
// name spaces, addresses and the bytes of its two master-key-id buffers.
// Whatever they hold, the held packet gets one verdict, the pending request
// and both id buffers are gone, and only an installed key keeps a buffer.
//
// Option byte: bits 0-1 and 2-3 pick the source and destination name
// spaces (0, 1, 8, or the payload's next byte); bit 4 / bit 5 send no
// source / destination buffer; bit 6 packet id 0; bit 7 takes both
// addresses from the payload. Payload: [addresses], the source buffer's
// length byte, its bytes, the destination buffer's bytes.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "lib/qxcrypto/qxkey/qxdhkey.h"
#include "lib/qxcrypto/qxkey/qxobjkey.h"
#include "lib/qxcrypto/schemes/qxskip.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxsys/qxkernel.h"
#include "platform/driver/qxdriver.h"
#include "qxauth/qxadb.h"

namespace {

constexpr uint32_t kSrc = 0x0a010001, kDst = 0x0a020001;

// Two SKIP gateways with keys of one group, so that the id checks and the
// key computation are reached.
void install() {
    const std::string dir = fuzz::install_dir().path();
    for (const char* d : {"conf", "lib", "database", "state"}) std::filesystem::create_directories(dir + "/" + d);
    std::ofstream(dir + "/conf/objects.C") << "(objects :netobj (netobj"
                                              " : (gwA :type (gateway) :ipaddr (10.1.0.1) :firewall (installed))"
                                              " : (gwB :type (gateway) :ipaddr (10.2.0.1) :firewall (installed))))\n";
    std::ofstream(dir + "/lib/setup.C") << "(setup)\n";
    if (objfile_load_databases(nullptr) != 0) std::abort();
    objfile_netobj_props(0);
    if (qxa_db_init(0) != 0) std::abort();
    QxSet* groups = qxset_new("objects");
    QxSet_ref(groups);
    QxSet* list = qxset_new("");
    qxobj_set_member(list, "skip1024", dhgroup_named_object("dh_1024_160", "skip1024"));
    qxobj_set_member(groups, "dhparams_list", list);
    dhgroup_set_database(groups);
    for (const char* name : {"gwA", "gwB"}) {
        QxSet* key = dhkey_from_text("skip1024", 256, "skip");
        if (!key) {
            std::fprintf(stderr, "skiptrap: no key of group skip1024\n");
            std::abort();
        }
        const long now = static_cast<long>(std::time(nullptr));
        qxobj_set_str(key, "date", std::to_string(now - 3600).c_str());
        qxobj_set_str(key, "after_date", std::to_string(now + 86400 * 365).c_str());
        QxSet* obj = qxobj_find_by_name(qxobj_db_class("netobj"), name);
        if (!obj) {
            std::fprintf(stderr, "skiptrap: no object %s\n", name);
            std::abort();
        }
        if (objkey_store_key(key, "skip", obj, 0, 1) != 0) {
            std::fprintf(stderr, "skiptrap: key of %s not stored\n", name);
            std::abort();
        }
        qxset_free(key);
    }
}

uint32_t word_at(std::string_view& p) {
    uint32_t w = 0;
    for (int i = 0; i < 4 && !p.empty(); ++i) {
        w = w << 8 | static_cast<uint8_t>(p[0]);
        p.remove_prefix(1);
    }
    return w;
}

uint32_t nsid(int pick, std::string_view& p) {
    static const uint32_t fixed[3] = {0, 1, 8};
    if (pick < 3) return fixed[pick];
    const uint32_t v = p.empty() ? 0 : static_cast<uint8_t>(p[0]);
    if (!p.empty()) p.remove_prefix(1);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::shared_ptr<QxDriver> driver = [] {
        std::shared_ptr<QxDriver> d = qxdrv_load(QX_KERNEL_DEVICE);
        if (!d || qx_kernel_open() != 0) std::abort();
        install();
        return d;
    }();
    driver->reset();
    fuzz::Input in = fuzz::split_options(data, size);
    std::string_view p = in.payload;
    const uint32_t src_nsid = nsid(in.options & 3, p);
    const uint32_t dst_nsid = nsid(in.options >> 2 & 3, p);
    uint32_t src = kSrc, dst = kDst;
    if (in.options & 0x80) {
        src = word_at(p);
        dst = word_at(p);
    }
    size_t src_len = p.empty() ? 0 : static_cast<uint8_t>(p[0]);
    if (!p.empty()) p.remove_prefix(1);
    if (src_len > p.size()) src_len = p.size();
    const std::vector<uint8_t> src_id(p.begin(), p.begin() + static_cast<long>(src_len));
    const std::vector<uint8_t> dst_id(p.begin() + static_cast<long>(src_len), p.end());
    const uint32_t sb = in.options & 0x10 || src_id.empty() ? 0 : driver->kbuf_create(src_id);
    const uint32_t db = in.options & 0x20 || dst_id.empty() ? 0 : driver->kbuf_create(dst_id);
    const std::vector<uint32_t> pending{dst_nsid, dst, src_nsid, src};
    driver->table_put("skip_key_requests", pending, {});
    driver->table_put("accepted", {dst, 80, src, 1025, 6}, {});
    const uint32_t held = driver->hold_packet({dst, 80, src, 1025, 6});
    const uint32_t w[7] = {src, dst, src_nsid, dst_nsid, sb, db, in.options & 0x40 ? 0 : held};
    const int r = qxskip_decrypt_invoke(w, 7);
    if (r != 1 && r != -1) std::abort();
    if (driver->table_get("skip_key_requests", pending)) std::abort();
    if (!(in.options & 0x40) && !driver->unanswered().empty()) std::abort();
    if (!driver->faults().empty()) std::abort();
    if ((sb && driver->kbuf_kept(sb)) || (db && driver->kbuf_kept(db))) std::abort();
    const bool keyed = driver->table_get("skip_table", pending).has_value();
    if (keyed != (r == 1) || driver->kbuf_live() != (keyed ? 1u : 0u)) std::abort();
    return 0;
}

/*
 * Translates between policy numbers and the driver's mode word, and reports policy changes and
 * blocked connections to the user interface. A load reads the mode in force, writes the driver
 * table, then the stored option, then posts a type 20 report; a step that fails ends the load
 * before the later ones. Blocked connections take a separate path, from the driver trap through
 * qxuserc_log to a type 21 report. qxuserc_policy_install connects the load hook, the topology
 * hook and the trap to these functions.
 */
#include "qxuserc/client/qxuserc_policy.h"

#include <arpa/inet.h>

#include <cstdio>

#include "lib/qxobj/qxobj.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxu/qxprint.h"
#include "qxlog/qxlog_trap.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_report.h"
#include "qxuserc/client/qxuserc_topo.h"

namespace {

// Indexed by policy number, so the order matters: policy 2 is written as 0x00021111, and reading
// that word back gives 2 again.
constexpr uint32_t kModes[] = {0x0000ffff, 0x00021211, 0x00021111, 0x00020201, 0x00020000};
constexpr int kNoPolicy = -2;

// One key word out of two words in all, so the second word is the value. qxuserc_getmode looks for
// the same shape under key 0.
int set_mode(uint32_t key, uint32_t value) {
    const uint32_t words[] = {key, value};
    return qx_dtab_set("userc_mode", words, 1, 2);
}

void post_failed() { qxuserc_post_to_gui(20, qxuserc_error_new(1040), nullptr); }

// The policy the driver holds for the purpose of a load: a policy, -1 on
// failure, or kNoPolicy while it holds the boot word (a restarted engine
// finds it there and must replace it).
int current_for_load() {
    // The boot word is tested first because it is not in kModes: qxuserc_getpolicy would give -1
    // for it, and the load would end as failed.
    uint32_t mode;
    const int r = qxuserc_getmode(&mode);
    if (r == 0 && mode == QXUSERC_BOOT_MODE) return kNoPolicy;
    return qxuserc_getpolicy();
}

void trap_blocked(const uint32_t* a, int nargs, const uint8_t*, int) {
    // A shorter trap is ignored, since a[0] to a[7] are all read.
    if (nargs >= 8) qxuserc_log(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
}

int load_policy_hook(int policy) { return qxuserc_loadpolicy(static_cast<unsigned>(policy)); }

}  // namespace

int qxuserc_getmode(uint32_t* mode) {
    if (!mode) return -1;
    QxStatTab st;
    if (qx_stat_tab("userc_mode", &st, 0, 0) != 0 || st.status.id == -1) {
        qx_error_log(0, 0, "qxuserc_getmode: failed to stat tab %s.", "userc_mode");
        return -1;
    }
    for (const QxDtabRow& row : st.rows) {
        const uint32_t* w = row.words;
        // The first word packs two counts: key words in the low 16 bits, value words in the high
        // 16. For a row 0x00010001, 0, 0x00021111 this gives k = 1 and n = 1, the key is w[1] = 0,
        // and the mode is w[2].
        const uint32_t k = w[0] & 0xffff, n = w[0] >> 16;
        if (k == 0 || k > QX_DTAB_WORDS || w[1] != 0) continue;
        // Keeps w[1 + k] inside the row; an entry without a value counts as no mode.
        if (n == 0 || k + n > QX_DTAB_WORDS) return 1;
        *mode = w[1 + k];
        return 0;
    }
    return 1;
}

int qxuserc_getpolicy() {
    uint32_t mode;
    const int r = qxuserc_getmode(&mode);
    if (r < 0) return -1;
    // No mode in the driver means policy 0, so loading policy 0 then writes nothing and only
    // reports.
    if (r == 1) return 0;
    for (int p = 0; p < 5; ++p)
        if (kModes[p] == mode) return p;
    if (qx_verbose) qx_debug_log(0, 0, "qxuserc_getpolicy: Unknown mode %d", static_cast<int>(mode));
    return -1;
}

int qxuserc_loadpolicy(unsigned id) {
    if (!qxuserc_db_zlan_enabled()) {
        qx_error_log(0, 0, "qxuserc_loadpolicy: zlan features not enabled.");
        return -1;
    }
    const int current = current_for_load();
    if (current == -1) {
        post_failed();
        return -1;
    }
    // A policy already in force is not written again, only reported. kNoPolicy is -2 and so
    // differs from 0 to 4, which makes a valid id replace the boot word.
    if (static_cast<int>(id) != current) {
        if (id > 4) {
            if (qx_verbose) qx_debug_log(0, 0, "qxuserc_loadpolicy: Unknown policy ID %d", static_cast<int>(id));
            qxuserc_post_to_gui(20, nullptr, nullptr, QXUSERC_ERROR_MARKER);
            return -1;
        }
        if (qx_verbose) qx_debug_log(0, 0, "Loading <%08x; %08x>", 0u, kModes[id]);
        // The driver goes first: if it refuses the word, the stored option keeps the old policy.
        if (set_mode(0, kModes[id]) != 0) {
            qx_error_log(0, 0, "qxuserc_loadpolicy: qx_dtab_set(%s) failed", "userc_mode");
            post_failed();
            return -1;
        }
        qxuserc_db_set_policy(static_cast<int>(id));
    }
    if (qxuserc_policy_notify(static_cast<int>(id)) != 0) {
        qx_error_log(0, 0, "qxuserc_loadpolicy: failed to check on policy change.");
        return -1;
    }
    return 0;
}

int qxuserc_policy_notify(int id) {
    QxSet* set = qxset_new("");
    // Until it is posted the set belongs to this function, which frees it when the member cannot
    // be stored.
    if (set && qxobj_set_int(set, "policy", id) != 0) {
        qxset_free(set);
        set = nullptr;
    }
    // A post that fails frees the set itself.
    if (!set || qxuserc_post_to_gui(20, nullptr, set) != 0) {
        qx_error_log(0, 0, "qxuserc_policy_notify: failed to post policy change.");
        return -1;
    }
    return 0;
}

int qxuserc_setbootpolicy() { return set_mode(0, QXUSERC_BOOT_MODE); }

int qxuserc_set_verification_mode(uint32_t value) { return set_mode(1, value); }

int qxuserc_log(uint32_t src, uint32_t s_port, uint32_t dst, uint32_t d_port, uint32_t proto, uint32_t direction,
                uint32_t ifid, uint32_t ifaddr) {
    QxSet* set = qxset_new("");
    if (!set) return -1;
    const std::pair<const char*, uint32_t> words[] = {{"src", src},       {"s_port", s_port},       {"dst", dst},
                                                      {"d_port", d_port}, {"proto", proto},         {"direction", direction},
                                                      {"ifid", ifid},     {"ifaddr", ifaddr}};
    for (const auto& [name, value] : words) {
        // Unsigned, so that an address above 2^31 reads back as the same word.
        char text[16];
        // A 32-bit value has at most ten digits, so 16 bytes hold it with its ending zero.
        std::snprintf(text, sizeof text, "%u", value);
        qxobj_set_str(set, name, text);
    }
    if (qx_verbose) {
        char s[INET_ADDRSTRLEN], d[INET_ADDRSTRLEN], i[INET_ADDRSTRLEN];
        // inet_ntop expects network order, which is how the addresses arrive, so nothing is
        // swapped.
        const auto dotted = [](uint32_t net, char* out) {
            in_addr a;
            a.s_addr = net;
            inet_ntop(AF_INET, &a, out, INET_ADDRSTRLEN);
        };
        dotted(src, s);
        dotted(dst, d);
        dotted(ifaddr, i);
        qx_debug_log(0, 0, "%s:%d -> %s:%d %d %d:%d(%s)", s, static_cast<int>(s_port), d, static_cast<int>(d_port),
                     static_cast<int>(proto), static_cast<int>(direction), static_cast<int>(ifid), i);
    }
    if (qxuserc_post_to_gui(21, nullptr, set) != 0) {
        qx_error_log(0, 0, "qxuserc_log: failed to pass log message.");
        return -1;
    }
    return 0;
}

void qxuserc_policy_install() {
    // The installed hooks are read, one field is replaced and the whole is written back, so hooks
    // set by others stay in place.
    QxusercLoadHooks load = qxuserc_load_hooks();
    load.load_policy = load_policy_hook;
    qxuserc_set_load_hooks(load);
    QxusercTopoHooks topo = qxuserc_topo_hooks();
    topo.set_boot_policy = qxuserc_setbootpolicy;
    qxuserc_set_topo_hooks(topo);
    qxlog_trap_register(0x12e, trap_blocked);
}

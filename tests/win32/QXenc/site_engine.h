// An engine stand-in for the site dialog: commands 1 and 2 are answered at
// once with the records a management station would give, an error, or the
// login marker, one scripted reply per fetch.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "qxuserc/client/qxuserc_error.h"
#include "qxuserc/client/qxuserc_report.h"
#include "win32/QXenc/qxenc_sitedlg.h"

namespace site_engine {

struct Sent {
    int command;
    std::string name;
    std::string text;
};

// What the engine stand-in answers a fetch with.
struct Reply {
    enum Kind { kSite, kError, kLogin, kNoMobj, kNoTopo, kNoChecked } kind = kSite;
    int checked = 0;
    std::string key = ":key (\n\t\t:keyid (a1b2c3d4)\n\t)";
};

inline std::vector<Sent> g_sent;
inline std::vector<Reply> g_replies;  // one per fetch, in order

// The records a management station gives for a site on that address; its
// encryption domain 10.<last byte of the address>.0.0/16 keeps sites apart.
inline QxSet* site_answer(const std::string& name, const std::string& address, const Reply& r) {
    std::string text = "(\"" + name + "\"\n";
    if (r.kind != Reply::kNoMobj)
        text += "\t:mobj (\"" + name + "\"\n\t\t:obj (\n\t\t\t:type (node)\n\t\t\t: (" + address +
                ")\n\t\t)\n\t\t:date (1700000000)\n\t\t" + r.key + "\n\t)\n";
    if (r.kind != Reply::kNoTopo)
        text += "\t:topo (topo\n\t\t: (gw1 :ipaddr (" + address + ") :keymanager ( :type (refobj) :refname (\"#_" +
                name + "\")) :qxver (4.1) :is_isakmp (true) :topology ( : (net0 :ipaddr (10." +
                address.substr(address.rfind('.') + 1) + ".0.0) :ipmask (255.255.0.0))))\n\t)\n";
    if (r.kind != Reply::kNoChecked) text += "\t:checked (" + std::to_string(r.checked) + ")\n";
    QxSet* set = qxset_read_text((text + ")").c_str());
    EXPECT_NE(set, nullptr) << text;
    return set;
}

inline int engine(int command, QxSet* set) {
    const char* t = set ? qxset_sprint(nullptr, 0, set) : nullptr;
    const std::string name = set && qxset_name(set) ? qxset_name(set) : "";
    g_sent.push_back({command, name, t ? t : ""});
    if ((command == 1 || command == 2) && !g_replies.empty()) {
        const Reply r = g_replies.front();
        g_replies.erase(g_replies.begin());
        const std::string address = qxobj_get_str(set, "obj");
        std::unique_ptr<QxusercReport> report;
        if (r.kind == Reply::kLogin)
            report = std::make_unique<QxusercReport>(command, QXUSERC_AUTH_MARKER, nullptr, nullptr);
        else if (r.kind == Reply::kError)
            report = std::make_unique<QxusercReport>(command, 0, qxuserc_error_new(1004, name.c_str()), nullptr);
        else
            report = std::make_unique<QxusercReport>(command, 0, nullptr, site_answer(name, address, r));
        qxenc_site_dialog_answer(std::move(report));
    }
    if (set) qxset_free(set);
    return 0;
}

inline std::vector<int> commands() {
    std::vector<int> out;
    for (const Sent& s : g_sent) out.push_back(s.command);
    return out;
}

}  // namespace site_engine

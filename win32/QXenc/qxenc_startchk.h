// The checks once the windows exist: a damaged site database, the default
// policy server, IP forwarding against desktop security, the notice of a
// loaded policy, the sites whose topology is due for update and a newer
// build announced by a site.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/uitypes.h"

class QxSet;

constexpr int QXENC_IDD_TOPOLOGY_UPDATE = 242;
constexpr int QXENC_TOPOUPD_LIST = 1150;
constexpr int QXENC_TOPOUPD_LABEL = 1151;
// At most this many sites are updated by one check.
constexpr size_t QXENC_MAX_DUE_SITES = 100;

struct QxencStartChecks {
    bool background = false;  // -b
    bool restart = false;     // -r
    int zlan = 2;             // the ZLan state
    HWND frame = 0;           // the owner of the dialogs and of message 1040
    // null: the driver's parameters, the application's Kill, the clock
    int (*ip_routing)() = nullptr;
    void (*kill)() = nullptr;
    int64_t (*now)() = nullptr;
};

// The five steps in order.
void qxenc_startup_checks(const QxencStartChecks& checks);

// Whether the site is due for a topology update at now (seconds).
bool qxenc_topology_due(const QxSet* manager, int64_t now, bool restart);
// The names of the due sites (at most QXENC_MAX_DUE_SITES), their number;
// 0 on any error.
int CheckTopoExpiration(std::vector<std::string>* names, int64_t now, bool restart);
// Asks about the due sites (dialog 242) and updates each with the site
// dialog in its automatic mode. The number of sites updated.
int CheckTopology(HWND frame, int64_t now, bool restart);

#include "platform/driver/qxdrv_ledger.h"

#include <cerrno>
#include <cstdio>

uint32_t QxDrvLedger::hold(const QxDrvTuple& t) {
    uint32_t id = next_id_++;
    holds_[id] = QxDrvHold{t, QxDrvPacket::held, 0};
    return id;
}

QxDrvHold* QxDrvLedger::find(uint32_t id) {
    auto it = holds_.find(id);
    return it == holds_.end() ? nullptr : &it->second;
}

const QxDrvHold* QxDrvLedger::find(uint32_t id) const {
    auto it = holds_.find(id);
    return it == holds_.end() ? nullptr : &it->second;
}

int QxDrvLedger::fault(uint32_t id, const char* request) {
    char line[96];
    const QxDrvHold* h = find(id);
    std::snprintf(line, sizeof line, "%s %#x: %s", request, id,
                  h == nullptr ? "unknown packet id" : "packet already answered");
    faults_.emplace_back(line);
    return h == nullptr ? ENOENT : EALREADY;
}

std::vector<uint32_t> QxDrvLedger::unanswered() const {
    std::vector<uint32_t> ids;
    for (const auto& [id, h] : holds_)
        if (h.state == QxDrvPacket::held) ids.push_back(id);
    return ids;
}

void QxDrvLedger::clear() {
    holds_.clear();
    faults_.clear();
}

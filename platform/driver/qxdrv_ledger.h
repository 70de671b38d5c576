// Packets the driver holds until the engine answers: a ledger of hold ids
// with their 5-tuples and verdicts, and of every fault in answering them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct QxDrvTuple {
    uint32_t src = 0;
    uint32_t sport = 0;
    uint32_t dst = 0;
    uint32_t dport = 0;
    uint32_t proto = 0;
};

enum class QxDrvPacket { unknown, held, passed, refused, discarded };

struct QxDrvHold {
    QxDrvTuple tuple;
    QxDrvPacket state = QxDrvPacket::held;
    int releases = 0;  // QXSENDHOLD calls that found the packet still held
};

class QxDrvLedger {
  public:
    uint32_t hold(const QxDrvTuple& t);
    QxDrvHold* find(uint32_t id);
    const QxDrvHold* find(uint32_t id) const;
    // A verdict for an id that is unknown or already answered: recorded and
    // answered with a status (ENOENT, EALREADY).
    int fault(uint32_t id, const char* request);
    std::vector<uint32_t> unanswered() const;
    const std::vector<std::string>& faults() const { return faults_; }
    void clear();

  private:
    std::map<uint32_t, QxDrvHold> holds_;
    std::vector<std::string> faults_;
    uint32_t next_id_ = 0x100;
};

// Kernel buffers: byte blocks the driver owns, named by non-zero handles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

constexpr size_t QXDRV_KBUF_MAX = 1u << 20;

struct QxDrvKbuf {
    std::vector<uint8_t> bytes;
    bool kept = false;
};

class QxDrvKbufs {
  public:
    uint32_t allocate(size_t length);  // 0 when the length is 0 or too large
    QxDrvKbuf* find(uint32_t handle);
    const QxDrvKbuf* find(uint32_t handle) const;
    bool free(uint32_t handle);
    size_t live() const { return bufs_.size(); }
    void clear() { bufs_.clear(); }

  private:
    std::map<uint32_t, QxDrvKbuf> bufs_;
    uint32_t next_ = 0x1000;
};

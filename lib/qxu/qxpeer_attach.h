// Hands a peer record to the communication descriptor it belongs to.
#pragma once

#include <memory>

#include "lib/qxu/qxnames.h"

// The descriptor owns the record from then on; gives it, or null (and the
// record freed) when fd has no descriptor.
QxPeer* qxpeer_attach(int fd, std::unique_ptr<QxPeer> peer);

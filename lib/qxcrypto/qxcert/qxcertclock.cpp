#include "lib/qxcrypto/qxcert/qxcertclock.h"

#include <atomic>
#include <ctime>

namespace {

int64_t system_now() { return static_cast<int64_t>(std::time(nullptr)); }

std::atomic<qxCertClockFn> g_clock{nullptr};

}  // namespace

void qxCert_set_clock(qxCertClockFn clock) { g_clock.store(clock); }

qxCertClockFn qxCert_clock() {
    qxCertClockFn c = g_clock.load();
    return c ? c : system_now;
}

int64_t qxCert_now() { return qxCert_clock()(); }

// The one clock of validation and the revocation-list caches, in seconds
// since 1970; tests replace it.
#pragma once

#include <cstdint>

using qxCertClockFn = int64_t (*)();

// Null restores the system clock.
void qxCert_set_clock(qxCertClockFn clock);
int64_t qxCert_now();
qxCertClockFn qxCert_clock();

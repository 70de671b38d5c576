#include "lib/qxcrypto/qxcert/qxcert_toolkit.h"

#include <atomic>

namespace {
std::atomic<const qxCertToolkit*> g_toolkit{nullptr};
}

void qxCert_set_toolkit(const qxCertToolkit* toolkit) { g_toolkit.store(toolkit); }

const qxCertToolkit* qxCert_toolkit() { return g_toolkit.load(); }

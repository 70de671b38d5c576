// A connection's key record as the kernel keeps it, turned into method
// names (option bit 0 clear), and the data of an intercepted key-exchange
// datagram as trap 0x121 hands it up (bit 0 set), whose held packet must
// get exactly one verdict whatever the bytes.
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "lib/qxcrypto/schemes/qxcrypt_match.h"
#include "lib/qxcrypto/schemes/qxz.h"
#include "lib/qxsys/qxkernel.h"
#include "platform/driver/qxdriver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in = fuzz::split_options(data, size);
    static const std::shared_ptr<QxDriver> driver = qxdrv_load(QX_KERNEL_DEVICE);
    if (!driver || qx_kernel_open() != 0) std::abort();
    driver->reset();
    std::vector<uint8_t> bytes(in.payload.begin(), in.payload.end());
    if (in.options & 1) {
        const uint32_t id = driver->hold_packet(QxDrvTuple{0x7f000002, 259, 0x7f000001, 259, 17});
        const uint32_t w[6] = {0x7f000002, 259, 0x7f000001, 259, 17, id};
        qx_encrypt_intrcpt(w, 6, bytes.empty() ? nullptr : bytes.data(), static_cast<int>(bytes.size()));
        if (!driver->unanswered().empty() || !driver->faults().empty()) std::abort();
    } else {
        QxKeyMethods m;
        if (qxcrypt_key2methods(bytes.data(), bytes.size(), &m) == 0 && m.scheme < 0) std::abort();
    }
    return 0;
}

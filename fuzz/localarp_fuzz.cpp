// "local.arp" of the state folder, read into the driver's "arp_table".
#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "lib/qxsys/qxinstall.h"
#include "lib/qxsys/qxkernel.h"
#include "platform/driver/qxdriver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    static std::shared_ptr<QxDriver> drv = [] {
        auto d = qxdrv_load(QX_KERNEL_DEVICE);
        if (!d || qx_kernel_open() != 0) std::abort();
        return d;
    }();
    drv->reset();
    const fuzz::TempDir& top = fuzz::install_dir();
    top.clear();
    top.write_dir("state");
    top.write("state/local.arp", in.payload);
    if (qx_arp_download() != 0) std::abort();
    for (const QxDrvEntry& e : drv->table_rows("arp_table"))
        if (e.key.size() != 1 || e.value.size() != 4 || e.value[0] != e.key[0] || e.value[2] > 0xffff) std::abort();
    return 0;
}

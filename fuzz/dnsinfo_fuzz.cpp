// A site's DNS information as the topology download stores it, and the hosts
// or LMhosts file it meets on this machine: the refresh that takes out the
// program's old lines and writes the site's, and the translation tables the
// same text fills in the in-process driver. The payload is the file, a NUL,
// then the text of the dnsinfo set.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "lib/qxsys/qxkernel.h"
#include "platform/driver/qxdriver.h"
#include "platform/registry/registry.h"
#include "platform/win/osinfo.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    static const std::shared_ptr<QxDriver> drv = qxdrv_load(QX_KERNEL_DEVICE);
    const fuzz::TempDir& dir = fuzz::install_dir();
    dir.clear();
    dir.write_dir("database");
    dir.write_dir("registry");
    dir.write_dir("sys");
    qx_registry_set_dir(dir.file("registry").c_str());
    qx_os_set_system_root(dir.file("sys").c_str());
    const std::string etc = qxuserc_dns_dir();
    if (etc.empty()) std::abort();
    for (const char* sub : {"/windows", "/windows/system32", "/windows/system32/drivers",
                            "/windows/system32/drivers/etc"})
        dir.write_dir((std::string("sys") + sub).c_str());

    const size_t cut = in.payload.find('\0');
    const std::string_view file = in.payload.substr(0, cut);
    const std::string_view info = cut == std::string_view::npos ? std::string_view() : in.payload.substr(cut + 1);
    const bool lm = in.options & 1;
    const std::string rel = std::string("sys") + etc.substr(dir.file("sys").size()) + (lm ? "LMhosts" : "hosts");
    dir.write(rel.c_str(), file);
    // No reload program: a start that fails is all the fuzzer needs.
    dir.write("database/userc.C", "(database\n\t:gws ()\n\t:managers (\n\t\t: (site\n\t\t\t:dnsinfo " + std::string(info) +
                                      "\n\t\t)\n\t)\n\t:policy_servers ()\n\t:options (\n\t\t:nbtstat_path (\"" +
                                      dir.file("none") + "\")\n\t)\n)\n");
    if (qxuserc_db_open() != 0) std::abort();
    if (lm) qxuserc_lm_refresh();
    else qxuserc_dns_refresh();
    if (in.options & 2) {
        drv->reset();
        for (const char* t : {"userc_DNS_PTR", "userc_DNS_A"}) drv->define_table(t, {{256, 5, 0}});
        qxuserc_dns_refresh_dns_xlate();
        drv->reset();
    }
    qxuserc_db_close();
    qx_os_set_system_root("");
    qx_registry_set_dir(nullptr);
    return 0;
}

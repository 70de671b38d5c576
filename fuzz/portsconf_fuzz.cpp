// "ports.conf" of the installation, as the server-port reader reads it.
#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "lib/qxsys/qxlocal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    const fuzz::TempDir& top = fuzz::install_dir();
    top.clear();
    top.write_dir("conf");
    top.write("conf/ports.conf", in.payload);
    const char* service = (in.options & 1) ? "fwm" : "qxd";
    const int port = qx_get_server_port(service, 256);
    if (port != 256 && (port <= 0 || port > 65535)) std::abort();
    return 0;
}

// entrust.ini as any program may leave it: the servers read, written back
// and read again; what was written reads back the same.
#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "win32/QXenc/qxenc_certini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in = fuzz::split_options(data, size);
    const std::string text(in.payload);
    QxencEntrustServers s = qxenc_entrust_servers_read(text);
    if (in.options & 1) s.manager_port = "829";
    const std::string out = qxenc_entrust_servers_write(text, s);
    QxencEntrustServers back = qxenc_entrust_servers_read(out);
    // Hosts with "+" or line breaks cannot be stored as host+port.
    const bool plain = s.manager_host.find_first_of("+\n\r") == std::string::npos &&
                       s.server_host.find_first_of("+\n\r") == std::string::npos;
    if (plain && (back.manager_host != s.manager_host.substr(0, 128) || back.server_host != s.server_host.substr(0, 128)))
        std::abort();
    return 0;
}

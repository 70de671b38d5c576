// Loader of the SecurID client library, loaded at run time on first need.
#include <dlfcn.h>

#include <cerrno>
#include <mutex>

#include "qxauth/qxfc.h"

namespace {

std::mutex g_mu;
void* g_library = nullptr;
int g_last_error = 0;
bool g_loaded = false;

void try_load() {
    if (g_loaded) return;
    void* lib = dlopen("aceclnt.dll", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        g_last_error = ENOENT;
        return;
    }
    for (const char* entry : {"sd_init", "sd_check", "sd_pin", "sd_next", "sd_close"})
        if (!dlsym(lib, entry)) {
            g_last_error = ENOENT;
            dlclose(lib);
            return;
        }
    g_library = lib;
    g_loaded = true;
}

}  // namespace

int securid_aceclnt_loaded() {
    std::lock_guard<std::mutex> l(g_mu);
    try_load();
    return g_loaded ? 1 : 0;
}

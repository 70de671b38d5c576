// Loader of the SecurID client library, loaded at run time on first need.
// The library's path is the setting QX_ACECLNT, else bin/aceclnt.so of the
// installation.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "lib/qxu/qxdir.h"
#include "qxauth/qxfc.h"
#include "qxauth/qxsecurid.h"

namespace {

std::mutex g_mu;
void* g_library = nullptr;
int g_last_error = 0;
bool g_loaded = false;
ace_entry_points g_entries;

std::string library_path() {
    if (const char* env = std::getenv("QX_ACECLNT"); env && *env) return env;
    return qx_install_dir() + "/bin/aceclnt.so";
}

void try_load() {
    if (g_loaded) return;
    std::string path = library_path();
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        g_last_error = ENOENT;
        return;
    }
    ace_entry_points e;
    e.sd_init = reinterpret_cast<ace_sd_init_fn>(dlsym(lib, "sd_init"));
    e.sd_check = reinterpret_cast<ace_sd_check_fn>(dlsym(lib, "sd_check"));
    e.sd_pin = reinterpret_cast<ace_sd_pin_fn>(dlsym(lib, "sd_pin"));
    e.sd_next = reinterpret_cast<ace_sd_next_fn>(dlsym(lib, "sd_next"));
    e.sd_close = reinterpret_cast<ace_sd_close_fn>(dlsym(lib, "sd_close"));
    if (!e.sd_init || !e.sd_check || !e.sd_pin || !e.sd_next || !e.sd_close) {
        g_last_error = ENOENT;
        dlclose(lib);
        return;
    }
    g_entries = e;
    g_library = lib;
    g_loaded = true;
}

}  // namespace

int securid_aceclnt_loaded() {
    std::lock_guard<std::mutex> l(g_mu);
    try_load();
    return g_loaded ? 1 : 0;
}

const ace_entry_points* securid_aceclnt() { return securid_aceclnt_loaded() ? &g_entries : nullptr; }

#include "qxauth/http_support.h"

#include <dlfcn.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <new>

#include "lib/qxsys/qxlocal.h"
#include "qxlog/qxlog_fmt.h"

struct dll_handle {
    void* lib = nullptr;
};

std::string http_sendlog_format(const char* track) {
    static std::once_flag loaded;
    std::call_once(loaded, [] { load_control_version("state"); });
    if (!track) return "";
    if (strcasecmp(track, "account") == 0 || strcasecmp(track, "auth") == 0) return "web_long";
    std::string name = "web_";
    for (const char* p = track; *p; ++p) name += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    int number = 0;
    if (log_getformat(name.c_str(), &number)) return name;
    return track;
}

dll_handle* dll_open(const char* file) {
    // dlopen would take an empty name for the program itself.
    if (!file || !*file) return nullptr;
    dll_handle* h = new (std::nothrow) dll_handle;
    if (!h) return nullptr;
    h->lib = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!h->lib) {
        delete h;
        return nullptr;
    }
    return h;
}

void* dll_sym(dll_handle* h, const char* symbol) {
    if (!h || !h->lib || !symbol) return nullptr;
    return ::dlsym(h->lib, symbol);
}

int dll_close(dll_handle* h) {
    if (!h) return -1;
    int rc = h->lib && ::dlclose(h->lib) == 0 ? 0 : -1;
    delete h;
    return rc;
}

int ndb_exists(const char* name) {
    if (!name || !*name) return 0;
    std::string path = std::string(name) + ".NDB";
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0 ? 1 : 0;
}

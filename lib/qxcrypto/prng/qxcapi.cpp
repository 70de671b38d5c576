#include "lib/qxcrypto/prng/qxcapi.h"

#include <strings.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

struct Library {
    const char* name;
    std::atomic<bool> available;
};
Library g_libraries[] = {{"Advapi32.dll", true}, {"kernel32.dll", true}};
std::atomic<bool> g_hardware{false};
std::atomic<size_t (*)(uint8_t*, size_t)> g_random{nullptr};

const char* const kToolhelpNames[] = {"CreateToolhelp32Snapshot", "Process32First", "Process32Next",
                                      "Heap32ListFirst", "Heap32ListNext", "Module32First",
                                      "Module32Next", "Thread32First", "Thread32Next"};

// Provider handles: 1 the default provider, 2 the hardware one.
constexpr HCRYPTPROV kDefault = 1, kHardware = 2;

size_t getrandom_fill(uint8_t* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = getrandom(buffer + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

QXCAPI_BOOL acquire(HCRYPTPROV* prov, const char*, const char* provider, uint32_t type, uint32_t flags) {
    if (!prov) return 0;
    if (provider && std::strcmp(provider, QXCAPI_HW_PROVIDER) == 0) {
        if (type != PROV_INTEL_SEC || !g_hardware) return 0;
        *prov = kHardware;
        return 1;
    }
    if (provider || type != PROV_RSA_FULL || !(flags & CRYPT_VERIFYCONTEXT)) return 0;
    *prov = kDefault;
    return 1;
}

QXCAPI_BOOL gen_random(HCRYPTPROV prov, uint32_t length, uint8_t* buffer) {
    if ((prov != kDefault && prov != kHardware) || !buffer) return 0;
    auto fill = g_random.load();
    return (fill ? fill : getrandom_fill)(buffer, length) == length ? 1 : 0;
}

QXCAPI_BOOL get_param(HCRYPTPROV prov, uint32_t param, uint8_t* data, uint32_t* length, uint32_t) {
    if ((prov != kDefault && prov != kHardware) || !data || !length) return 0;
    const char* name = prov == kHardware ? QXCAPI_HW_PROVIDER : "Kernel random generator (getrandom)";
    uint32_t value;
    switch (param) {
        case PP_NAME: {
            const uint32_t n = static_cast<uint32_t>(std::strlen(name) + 1);
            if (*length < n) return 0;
            std::memcpy(data, name, n);
            *length = n;
            return 1;
        }
        case PP_IMPTYPE:
            value = prov == kHardware ? CRYPT_IMPL_HARDWARE : CRYPT_IMPL_SOFTWARE;
            break;
        case PP_VERSION:
            value = 0x0200;  // 2.0
            break;
        default:
            return 0;
    }
    if (*length < 4) return 0;
    std::memcpy(data, &value, 4);
    *length = 4;
    return 1;
}

QXCAPI_BOOL release(HCRYPTPROV prov, uint32_t) { return prov == kDefault || prov == kHardware ? 1 : 0; }

Library* find(const char* name) {
    if (!name) return nullptr;
    for (auto& lib : g_libraries)
        if (strcasecmp(lib.name, name) == 0) return &lib;
    return nullptr;
}

}  // namespace

void* qxcapi_load_library(const char* name) {
    Library* lib = find(name);
    return lib && lib->available ? lib : nullptr;
}

void* qxcapi_get_proc(void* library, const char* name) {
    if (!library || !name) return nullptr;
    if (library == &g_libraries[0]) {
        if (std::strcmp(name, "CryptAcquireContextA") == 0) return reinterpret_cast<void*>(acquire);
        if (std::strcmp(name, "CryptGenRandom") == 0) return reinterpret_cast<void*>(gen_random);
        if (std::strcmp(name, "CryptGetProvParam") == 0) return reinterpret_cast<void*>(get_param);
        if (std::strcmp(name, "CryptReleaseContext") == 0) return reinterpret_cast<void*>(release);
        return nullptr;
    }
    // The Toolhelp entry points exist; the walk behind them reads /proc.
    for (const char* t : kToolhelpNames)
        if (std::strcmp(name, t) == 0) return library;
    return nullptr;
}

void qxcapi_free_library(void*) {}

void qxcapi_set_library_available(const char* name, bool available) {
    if (Library* lib = find(name)) lib->available = available;
}

void qxcapi_set_hardware_provider(bool present) { g_hardware = present; }

void qxcapi_set_random_source(size_t (*fill)(uint8_t*, size_t)) { g_random = fill; }

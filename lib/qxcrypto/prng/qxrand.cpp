#include "lib/qxcrypto/prng/qxrand.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

#include "lib/qxcrypto/prng/qxcapi.h"
#include "lib/qxcrypto/prng/qxrand_sources.h"
#include "lib/qxcrypto/prng/qxyarrow.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxprint.h"
#include "platform/registry/registry.h"
#include "platform/win/token.h"

namespace {

constexpr size_t kPollBuffer = 65536;
constexpr size_t kMaxSeed = 1024;
constexpr int64_t kPollInterval = 3600;
constexpr size_t kCapiBytes = 100;
constexpr size_t kKernelBytes = 40;
constexpr uint32_t kIoctlRandom = 0x50080dc0;  // the driver's random exchange

enum : int { kSourceSeed = 0, kSourceKernel = 3, kSourceSystem = 4, kSourceCapi = 7 };

// Obfuscates the stored seed; the same in every build so that every program
// of the installation reads it.
const uint8_t kSeedMask[25] = {0x6a, 0x09, 0xe6, 0x67, 0xbb, 0x67, 0xae, 0x85, 0x3c, 0x6e, 0xf3, 0x72, 0xa5,
                               0x4f, 0xf5, 0x3a, 0x51, 0x0e, 0x52, 0x7f, 0x9b, 0x05, 0x68, 0x8c, 0x1f};

// The driver's random exchange: {buffer, length} with the buffer passed as a
// token; the driver answers in the length word how many bytes it wrote. No
// driver, or a failed request, gives no bytes.
size_t driver_exchange_kernel(uint8_t* buffer, size_t length) {
    static_assert(kIoctlRandom == QX_IOCTL_RANDOM);
    uint32_t token = qx_token_put(buffer);
    uint32_t block[2] = {token, static_cast<uint32_t>(length)};
    int rc = qx_kernel_ioctl(QX_IOCTL_RANDOM, block);
    qx_token_take(token);
    if (rc != 0) return 0;
    return std::min<size_t>(block[1], length);
}

int64_t system_now() { return static_cast<int64_t>(std::time(nullptr)); }

QxSet* thread_objects() { return qxobj_db_setup(); }

struct Loader {
    bool tried = false;
    bool loaded = false;
};

struct CapiProcs {
    CryptAcquireContextA_fn acquire = nullptr;
    CryptGenRandom_fn gen_random = nullptr;
    CryptGetProvParam_fn get_param = nullptr;
    CryptReleaseContext_fn release = nullptr;
};

struct Module {
    std::mutex lock;
    qxyarrow_ctx yarrow;
    bool started = false;
    pid_t pid = 0;
    unsigned forks_seen = 0;  // g_forks when pid was last taken
    int64_t last_poll = 0;
    bool perf_disabled = false;
    bool walk_disabled = false;
    Loader toolhelp;
    Loader capi;
    CapiProcs procs;
    qxrand_sources sources{system_now, qxrand_performance_data, qxrand_process_walk, driver_exchange_kernel,
                           thread_objects};
};

Module& module() {
    static Module m;
    return m;
}

// Raised in every child that fork() makes, so that a call asks for the
// process id (a system call) only when a fork may have happened since.
std::atomic<unsigned> g_forks{0};

void count_fork() { g_forks.fetch_add(1, std::memory_order_relaxed); }

// ---- the stored seed --------------------------------------------------------

HKEY open_seed_key() {
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, QXRAND_SEED_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                       nullptr, &key, nullptr) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

// The stored seed's bytes (at most 1024); empty when missing, unreadable or
// not binary.
std::vector<uint8_t> read_seed() {
    std::vector<uint8_t> seed(kMaxSeed);
    HKEY key = open_seed_key();
    if (!key) return {};
    DWORD type = 0, size = static_cast<DWORD>(seed.size());
    LONG rc = RegQueryValueEx(key, QXRAND_SEED_VALUE, nullptr, &type, seed.data(), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_BINARY) size = 0;
    seed.resize(std::min<size_t>(size, kMaxSeed));
    return seed;
}

bool write_seed(const uint8_t* bytes, size_t length) {
    HKEY key = open_seed_key();
    if (!key) return false;
    bool ok = RegSetValueEx(key, QXRAND_SEED_VALUE, 0, REG_BINARY, bytes, static_cast<DWORD>(length)) ==
              ERROR_SUCCESS;
    ok = RegFlushKey(key) == ERROR_SUCCESS && ok;
    RegCloseKey(key);
    return ok;
}

// ---- system entry points ------------------------------------------------------

bool load_toolhelp(Module& m) {
    static const char* const kProcs[] = {"CreateToolhelp32Snapshot", "Process32First", "Process32Next",
                                         "Heap32ListFirst", "Heap32ListNext", "Module32First",
                                         "Module32Next", "Thread32First", "Thread32Next"};
    if (m.toolhelp.tried) return m.toolhelp.loaded;
    m.toolhelp.tried = true;
    const char* who = "prngwin32_LoadToolHelp";
    void* lib = qxcapi_load_library("kernel32.dll");
    if (!lib) {
        qx_error_log(0, 0, "%s: Failed to load library %s", who, "kernel32.dll");
        return false;
    }
    for (const char* p : kProcs)
        if (!qxcapi_get_proc(lib, p)) {
            qx_error_log(0, 0, "%s: Failed to load procedure", who);
            qxcapi_free_library(lib);
            return false;
        }
    if (qx_verbose) qx_debug_log(0, 0, "%s: %s Succesfully loaded", who, "kernel32.dll");
    m.toolhelp.loaded = true;
    return true;
}

bool load_capi(Module& m) {
    if (m.capi.tried) return m.capi.loaded;
    m.capi.tried = true;
    const char* who = "prngwin32_LoadCAPI";
    void* lib = qxcapi_load_library("Advapi32.dll");
    if (!lib) {
        qx_error_log(0, 0, "%s: Failed to load library %s", who, "Advapi32.dll");
        return false;
    }
    CapiProcs p;
    p.get_param = reinterpret_cast<CryptGetProvParam_fn>(qxcapi_get_proc(lib, "CryptGetProvParam"));
    p.acquire = reinterpret_cast<CryptAcquireContextA_fn>(qxcapi_get_proc(lib, "CryptAcquireContextA"));
    p.gen_random = reinterpret_cast<CryptGenRandom_fn>(qxcapi_get_proc(lib, "CryptGenRandom"));
    p.release = reinterpret_cast<CryptReleaseContext_fn>(qxcapi_get_proc(lib, "CryptReleaseContext"));
    if (!p.get_param || !p.acquire || !p.gen_random || !p.release) {
        qx_error_log(0, 0, "%s: Failed to load procedure", who);
        qxcapi_free_library(lib);
        return false;
    }
    if (qx_verbose) qx_debug_log(0, 0, "%s: %s Succesfully loaded", who, "Advapi32.dll");
    m.procs = p;
    m.capi.loaded = true;
    return true;
}

void describe_provider(const Module& m, HCRYPTPROV prov) {
    if (!qx_verbose) return;
    char name[256] = {};
    uint32_t length = sizeof name - 1;
    if (!m.procs.get_param(prov, PP_NAME, reinterpret_cast<uint8_t*>(name), &length, 0)) name[0] = 0;
    uint32_t impl = 0, version = 0;
    length = 4;
    m.procs.get_param(prov, PP_IMPTYPE, reinterpret_cast<uint8_t*>(&impl), &length, 0);
    length = 4;
    m.procs.get_param(prov, PP_VERSION, reinterpret_cast<uint8_t*>(&version), &length, 0);
    static const char* const kImpl[] = {"Unknown", "Hardware", "Software", "Hardware & Software", "Unknown"};
    qx_debug_log(0, 0, "CAPI service provider:");
    qx_debug_log(0, 0, "======================");
    qx_debug_log(0, 0, "%s", "");
    qx_debug_log(0, 0, "Name:           %s", name);
    qx_debug_log(0, 0, "Implementation: %s", kImpl[impl <= 4 ? impl : 4]);
    qx_debug_log(0, 0, "Version:        %u.%u", (version >> 8) & 0xff, version & 0xff);
}

// 100 bytes of the provider's random generator into source 7.
void poll_capi(Module& m) {
    if (!load_capi(m)) return;
    HCRYPTPROV prov = 0;
    if (!m.procs.acquire(&prov, nullptr, QXCAPI_HW_PROVIDER, PROV_INTEL_SEC, 0) &&
        !m.procs.acquire(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return;
    describe_provider(m, prov);
    uint8_t bytes[kCapiBytes];
    const bool ok = m.procs.gen_random(prov, sizeof bytes, bytes) != 0;
    m.procs.release(prov, 0);
    if (ok) qxyarrow_add_sample(&m.yarrow, kSourceCapi, bytes, sizeof bytes, 500 * sizeof bytes);
    OPENSSL_cleanse(bytes, sizeof bytes);
}

// One system source into the poll buffer and source 4. A source that throws
// adds nothing and is disabled for the rest of the run, so that no later
// call meets it again.
void poll_system(Module& m, size_t (*source)(uint8_t*, size_t), std::vector<uint8_t>& buffer, bool& disabled) {
    if (disabled) return;
    try {
        const size_t n = std::min(source(buffer.data(), buffer.size()), buffer.size());
        qxyarrow_add_sample(&m.yarrow, kSourceSystem, buffer.data(), n, static_cast<uint32_t>(20 * n));
    } catch (...) {
        qx_error_log(0, 0, "prng_slow_poll: Execption called!");
        disabled = true;
    }
}

// Records the poll time whatever the sources did: a failing source must not
// make every later call poll again.
void slow_poll(Module& m) {
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(kPollBuffer);
    } catch (const std::bad_alloc&) {
        qx_error_log(0, 0, "prng_slow_poll: out of memory for the system sources");
    }
    if (!buffer.empty()) {
        poll_system(m, m.sources.performance_data, buffer, m.perf_disabled);
        if (load_toolhelp(m)) poll_system(m, m.sources.process_walk, buffer, m.walk_disabled);
        OPENSSL_cleanse(buffer.data(), buffer.size());
    }
    poll_capi(m);
    m.last_poll = m.sources.now();
}

void add_object_seeds(Module& m) {
    const QxSet* objects = m.sources.objects();
    if (!objects) return;
    const char* seed1 = qxobj_get_str(objects, "qxrand_seed1");
    if (!seed1 || !*seed1) return;
    uint8_t words[12] = {};
    const char* at = seed1;
    for (int i = 0; i < 3; ++i) {
        char* end = nullptr;
        const uint32_t w = static_cast<uint32_t>(std::strtoul(at, &end, 16));
        std::memcpy(words + 4 * i, &w, 4);
        at = end;
    }
    uint8_t block[16] = {};
    qxobj_get_hex(objects, "qxrand_seed2", block, sizeof block);
    qxyarrow_add_sample(&m.yarrow, kSourceSeed, words, sizeof words, 0);
    qxyarrow_add_sample(&m.yarrow, kSourceSeed, block, sizeof block, 0);
    OPENSSL_cleanse(words, sizeof words);
    OPENSSL_cleanse(block, sizeof block);
}

void start(Module& m) {
    qxyarrow_init(&m.yarrow, qxrand_write_seed);
    add_object_seeds(m);
    std::vector<uint8_t> seed = read_seed();
    if (!seed.empty()) {
        qxrand_mask_seed(seed.data(), seed.size());
        qxyarrow_add_sample(&m.yarrow, kSourceSeed, seed.data(), seed.size(),
                            static_cast<uint32_t>(500 * seed.size()));
        qxyarrow_whiten(seed.data(), seed.size());
        write_seed(seed.data(), seed.size());
        OPENSSL_cleanse(seed.data(), seed.size());
    }
    slow_poll(m);
    qxyarrow_reseed(&m.yarrow, 1);
    static const bool counting = pthread_atfork(nullptr, nullptr, count_fork) == 0;
    // Read before the process id: a fork after this is still seen.
    m.forks_seen = counting ? g_forks.load(std::memory_order_relaxed) : ~0u;
    m.pid = getpid();
    m.started = true;
}

// A child of fork holds its parent's state: mix in what tells them apart and
// fresh provider bytes, and reseed before handing anything out.
void after_fork(Module& m) {
    const unsigned forks = g_forks.load(std::memory_order_relaxed);
    if (forks == m.forks_seen) return;
    // Without the fork count (registration failed) every call asks.
    if (m.forks_seen != ~0u) m.forks_seen = forks;
    const pid_t pid = getpid();
    if (pid == m.pid) return;
    const int64_t ids[2] = {static_cast<int64_t>(pid), static_cast<int64_t>(getppid())};
    qxyarrow_add_sample(&m.yarrow, kSourceSeed, reinterpret_cast<const uint8_t*>(ids), sizeof ids, 0);
    poll_capi(m);
    qxyarrow_reseed(&m.yarrow, 1);
    m.pid = pid;
}

void ensure_started(Module& m) {
    if (!m.started)
        start(m);
    else
        after_fork(m);
}

}  // namespace

void qxrand_mask_seed(uint8_t* seed, size_t length) {
    for (size_t i = 0; i < length && i < sizeof kSeedMask; ++i) seed[i] ^= kSeedMask[i];
}

int qxrand_bytes(uint8_t* buffer, size_t length) {
    Module& m = module();
    std::lock_guard<std::mutex> hold(m.lock);
    try {
        ensure_started(m);
        if (m.sources.now() > m.last_poll + kPollInterval) slow_poll(m);
        qxyarrow_read(&m.yarrow, buffer, length);
        return 0;
    } catch (...) {
        // The sources are guarded one by one; this is what is left (memory
        // running out while the seed is read or written).
        qx_error_log(0, 0, "qxrand_bytes: the generator failed, no random bytes");
        return -1;
    }
}

int qxrand_kernel_exchange() {
    Module& m = module();
    std::lock_guard<std::mutex> hold(m.lock);
    try {
        ensure_started(m);
    } catch (...) {
        qx_error_log(0, 0, "qxrand_kernel_exchange: the generator failed");
        return -1;
    }
    uint8_t buffer[kKernelBytes], sent[kKernelBytes];
    qxyarrow_read(&m.yarrow, buffer, sizeof buffer);
    std::memcpy(sent, buffer, sizeof sent);
    size_t n = 0;
    try {
        n = std::min(m.sources.driver_exchange(buffer, sizeof buffer), sizeof buffer);
    } catch (...) {
        qx_error_log(0, 0, "qxrand_kernel_exchange: the driver exchange failed");
    }
    // Bytes the driver left as they were are our own output: mixed in, never
    // credited. Only the bytes it changed earn credit.
    size_t fresh = 0;
    for (size_t i = 0; i < n; ++i) fresh += buffer[i] != sent[i];
    const int r = qxyarrow_add_sample(&m.yarrow, kSourceKernel, buffer, n, static_cast<uint32_t>(500 * fresh));
    OPENSSL_cleanse(buffer, sizeof buffer);
    OPENSSL_cleanse(sent, sizeof sent);
    return r;
}

int hw_rng_present() {
    Module& m = module();
    std::lock_guard<std::mutex> hold(m.lock);
    if (!load_capi(m)) return 0;
    HCRYPTPROV prov = 0;
    if (!m.procs.acquire(&prov, nullptr, QXCAPI_HW_PROVIDER, PROV_INTEL_SEC, 0)) return 0;
    uint8_t byte = 0;
    const bool ok = m.procs.gen_random(prov, 1, &byte) != 0;
    m.procs.release(prov, 0);
    return ok ? 1 : 0;
}

void qxrand_slow_poll() {
    Module& m = module();
    std::lock_guard<std::mutex> hold(m.lock);
    slow_poll(m);
}

namespace {

void write_new_seed(const uint8_t* bytes, size_t length) {
    std::vector<uint8_t> seed(bytes, bytes + length);
    std::vector<uint8_t> stored = read_seed();
    if (!stored.empty()) {
        qxyarrow_whiten(stored.data(), stored.size());
        for (size_t i = 0; i < std::min(length, stored.size()); ++i) seed[i] ^= stored[i];
        OPENSSL_cleanse(stored.data(), stored.size());
    } else if (qx_verbose) {
        qx_debug_log(0, 0, "%s: Failed to read seed", "qxrand_write_seed");
    }
    if (!write_seed(seed.data(), seed.size()) && qx_verbose)
        qx_debug_log(0, 0, "%s: Failed to write seed", "qxrand_write_seed");
    OPENSSL_cleanse(seed.data(), seed.size());
}

}  // namespace

void qxrand_write_seed(const uint8_t* bytes, size_t length) {
    // Called from inside a reseed: a seed that cannot be kept is logged and
    // generation goes on.
    try {
        write_new_seed(bytes, length);
    } catch (const std::bad_alloc&) {
        qx_error_log(0, 0, "%s: out of memory", "qxrand_write_seed");
    }
}

void qxrand_set_sources(const qxrand_sources* sources) {
    Module& m = module();
    std::lock_guard<std::mutex> hold(m.lock);
    m.sources = qxrand_sources{system_now, qxrand_performance_data, qxrand_process_walk,
                               driver_exchange_kernel, thread_objects};
    if (sources) {
        if (sources->now) m.sources.now = sources->now;
        if (sources->performance_data) m.sources.performance_data = sources->performance_data;
        if (sources->process_walk) m.sources.process_walk = sources->process_walk;
        if (sources->driver_exchange) m.sources.driver_exchange = sources->driver_exchange;
        if (sources->objects) m.sources.objects = sources->objects;
    }
    OPENSSL_cleanse(&m.yarrow, sizeof m.yarrow);
    m.started = false;
    m.pid = 0;
    m.last_poll = 0;
    m.perf_disabled = false;
    m.walk_disabled = false;
    m.toolhelp = Loader{};
    m.capi = Loader{};
    m.procs = CapiProcs{};
}

uint32_t qxrand_estimate(int source) {
    Module& m = module();
    std::lock_guard<std::mutex> hold(m.lock);
    if (!m.started || source < 0 || source >= QXYARROW_SOURCES) return 0;
    return m.yarrow.estimates[source];
}

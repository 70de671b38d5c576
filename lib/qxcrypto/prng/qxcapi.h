// A stand-in for the two system libraries the random generator binds by
// name: the CryptoAPI of "Advapi32.dll" (a default full RSA provider whose
// random generator is the kernel's getrandom; the hardware provider of type
// 22 is absent unless switched on) and the Toolhelp functions of
// "kernel32.dll" (present; the walk itself reads /proc, see qxrand_sources).
// Libraries can be made unavailable, to run the generator without them.
#pragma once

#include <cstddef>
#include <cstdint>

using HCRYPTPROV = uintptr_t;
using QXCAPI_BOOL = int;

#define PROV_RSA_FULL 1u
#define PROV_INTEL_SEC 22u
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define PP_IMPTYPE 3u
#define PP_NAME 4u
#define PP_VERSION 5u
#define CRYPT_IMPL_HARDWARE 1u
#define CRYPT_IMPL_SOFTWARE 2u

inline constexpr const char* QXCAPI_HW_PROVIDER = "Intel Hardware Cryptographic Service Provider";

using CryptAcquireContextA_fn = QXCAPI_BOOL (*)(HCRYPTPROV* prov, const char* container, const char* provider,
                                                 uint32_t type, uint32_t flags);
using CryptGenRandom_fn = QXCAPI_BOOL (*)(HCRYPTPROV prov, uint32_t length, uint8_t* buffer);
using CryptGetProvParam_fn = QXCAPI_BOOL (*)(HCRYPTPROV prov, uint32_t param, uint8_t* data, uint32_t* length,
                                              uint32_t flags);
using CryptReleaseContext_fn = QXCAPI_BOOL (*)(HCRYPTPROV prov, uint32_t flags);

// A library by its name ("Advapi32.dll", "kernel32.dll", any case), or null
// when it is not available.
void* qxcapi_load_library(const char* name);
// A procedure of a loaded library by name, or null.
void* qxcapi_get_proc(void* library, const char* name);
void qxcapi_free_library(void* library);

// Switches for tests: whether a library can be loaded; whether the hardware
// provider exists; the random source behind both providers (null: getrandom;
// it returns the number of bytes it filled).
void qxcapi_set_library_available(const char* name, bool available);
void qxcapi_set_hardware_provider(bool present);
void qxcapi_set_random_source(size_t (*fill)(uint8_t* buffer, size_t length));

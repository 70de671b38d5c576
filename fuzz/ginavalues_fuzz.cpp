// The stored single-sign-on values the logon module reads for a Windows
// user: any bytes of any size and type for KVDefaultPass, KVDefaultName and
// Strength, unsealed with a typed password. The option byte picks the three
// value types; the payload is cut into the three values.
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/registry/registry.h"
#include "platform/win/osinfo.h"
#include "qxuserc/client/install/mvkgina.h"

namespace {

void setup() {
    static bool done = [] {
        static fuzz::TempDir dir;
        qx_registry_set_dir(dir.path().c_str());
        qx_os_set_system_root((dir.path() + "/root").c_str());
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setup();
    fuzz::Input in = fuzz::split_options(data, size);
    const DWORD types[4] = {REG_BINARY, REG_DWORD, REG_SZ, REG_NONE};
    std::string_view p = in.payload;
    size_t a = p.size() / 3, b = 2 * p.size() / 3;
    std::string_view parts[3] = {p.substr(0, a), p.substr(a, b - a), p.substr(b)};
    const char* names[3] = {"KVDefaultPass", "KVDefaultName", "Strength"};
    HKEY k = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marvisk\\Kestrevane\\Credentials\\u", 0, nullptr, 0,
                       KEY_ALL_ACCESS, nullptr, &k, nullptr) != 0)
        return 0;
    for (int i = 0; i < 3; ++i)
        RegSetValueEx(k, names[i], 0, types[(in.options >> (2 * i)) & 3], reinterpret_cast<const BYTE*>(parts[i].data()),
                      static_cast<DWORD>(parts[i].size()));
    RegCloseKey(k);
    int r = HandleUserAndPassword("u", "typed password", "DOMAIN");
    std::string name, password;
    int strength = -1;
    if (r != (mvkgina_unsealed(&name, &password, &strength) ? 1 : 0)) __builtin_trap();
    if (r == 1 && (strength < 0 || strength > 2 || name.size() > 255 || password.size() > 255)) __builtin_trap();
    mvkgina_reset();
    return 0;
}

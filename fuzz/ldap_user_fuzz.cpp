// Directory entries into user objects: the payload is one or two entries
// (the user, then after a blank line a template), each a DN line followed by
// "attribute: value" lines, turned into user objects by the attribute map,
// the template applied and the defaults filled as a user fetch does. Bit 0
// of the option byte marks the unit as an Active Directory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "lib/qxset/qxset.h"
#include "lib/qxobj/qxobj.h"
#include "qxauth/au/qxldap.h"

namespace {

struct FuzzEntry {
    std::string dn;
    std::vector<qxldap_attr> attrs;
};

std::vector<FuzzEntry> parse(std::string_view text) {
    std::vector<FuzzEntry> out(1);
    bool have_dn = false;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty()) {
            if (have_dn && out.size() < 2) {
                out.emplace_back();
                have_dn = false;
            }
            continue;
        }
        if (!have_dn) {
            out.back().dn.assign(line);
            have_dn = true;
            continue;
        }
        const size_t colon = line.find(": ");
        std::string name(line.substr(0, colon));
        std::string value = colon == std::string_view::npos ? "" : std::string(line.substr(colon + 2));
        auto& attrs = out.back().attrs;
        if (!attrs.empty() && attrs.back().name == name) attrs.back().values.push_back(value);
        else attrs.push_back({name, {value}});
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    const int ad = in.options & 1;
    const auto entries = parse(in.payload);
    QxSet* user = qxldap_entry_to_user(entries[0].dn.c_str(), entries[0].attrs, ad);
    if (!user) return 0;
    if (entries.size() > 1) {
        QxSet* tmpl = qxldap_entry_to_user(entries[1].dn.c_str(), entries[1].attrs, ad);
        qxldap_apply_template(user, tmpl);
        qxset_free(tmpl);
    }
    qxldap_apply_defaults(user);
    qxset_free(user);
    return 0;
}

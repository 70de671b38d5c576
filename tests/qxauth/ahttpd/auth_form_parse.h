// The forms of an HTML page as a browser would post them: each form's
// method, action and named inputs (with their values), read by a small
// scanner over the tags.
#pragma once

#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace auth_pages_test {

struct Form {
    std::string method, action;
    std::vector<std::string> names;  // in page order
    std::map<std::string, std::string> values;
};

// The attribute of a tag text ("<INPUT TYPE=... NAME=\"x\">"), or "-".
inline std::string attribute(const std::string& tag, const std::string& name) {
    std::string upper;
    for (char c : tag) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const size_t at = upper.find(" " + name + "=");
    if (at == std::string::npos) return "-";
    size_t p = at + name.size() + 2;
    if (p < tag.size() && tag[p] == '"') {
        const size_t end = tag.find('"', p + 1);
        return tag.substr(p + 1, end == std::string::npos ? std::string::npos : end - p - 1);
    }
    const size_t end = tag.find_first_of(" >", p);
    return tag.substr(p, end - p);
}

inline std::vector<Form> forms_of(const std::string& page) {
    std::vector<Form> forms;
    Form* cur = nullptr;
    for (size_t p = page.find('<'); p != std::string::npos; p = page.find('<', p + 1)) {
        const size_t end = page.find('>', p);
        if (end == std::string::npos) break;
        const std::string tag = page.substr(p, end - p + 1);
        std::string word;
        for (size_t i = 1; i < tag.size() && std::isalpha(static_cast<unsigned char>(tag[i])); ++i)
            word += static_cast<char>(std::toupper(static_cast<unsigned char>(tag[i])));
        if (word == "FORM") {
            forms.push_back({attribute(tag, "METHOD"), attribute(tag, "ACTION"), {}, {}});
            cur = &forms.back();
        } else if (tag.compare(0, 6, "</FORM") == 0 || tag.compare(0, 6, "</form") == 0) {
            cur = nullptr;
        } else if (word == "INPUT" && cur) {
            const std::string name = attribute(tag, "NAME");
            cur->names.push_back(name);
            const std::string value = attribute(tag, "VALUE");
            cur->values[name] = value == "-" ? "" : value;
        }
    }
    return forms;
}

}  // namespace auth_pages_test

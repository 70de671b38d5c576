// Reader of the known-answer files under tests/data/<family>/.
//
// A file is a list of records. "[name]" starts a section that applies to the
// records after it; "field = value" lines ("field =" for an empty value)
// form a record; a blank line ends it; "#" starts a comment line. Values are
// hex unless a test reads them as text.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

struct VectorRecord {
    std::string section;
    int line = 0;  // first line of the record, for failure messages
    std::map<std::string, std::string> fields;

    bool has(const std::string& name) const { return fields.count(name) != 0; }
    const std::string& text(const std::string& name) const {
        auto it = fields.find(name);
        if (it == fields.end()) throw std::runtime_error("missing field " + name);
        return it->second;
    }
    std::vector<uint8_t> hex(const std::string& name) const;
    long number(const std::string& name) const { return std::stol(text(name), nullptr, 0); }
    std::string where() const { return "[" + section + "] at line " + std::to_string(line); }
};

inline std::vector<uint8_t> vector_hex(const std::string& text) {
    std::vector<uint8_t> out;
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c == ' ' || c == ':') continue;
        else throw std::runtime_error("bad hex digit in " + text);
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<uint8_t>(nibble << 4 | v));
            nibble = -1;
        }
    }
    if (nibble >= 0) throw std::runtime_error("odd number of hex digits in " + text);
    return out;
}

inline std::vector<uint8_t> VectorRecord::hex(const std::string& name) const {
    return vector_hex(text(name));
}

inline std::vector<VectorRecord> read_vector_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<VectorRecord> records;
    std::string section;
    VectorRecord current;
    auto flush = [&] {
        if (!current.fields.empty()) records.push_back(current);
        current = VectorRecord{};
    };
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '#') continue;
        if (line[0] == '[') {
            flush();
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        auto eq = line.find(" =");
        if (eq == std::string::npos) throw std::runtime_error(path + ": bad line " + std::to_string(number));
        if (current.fields.empty()) {
            current.section = section;
            current.line = number;
        }
        // "name =" alone gives an empty value.
        current.fields[line.substr(0, eq)] = eq + 3 <= line.size() ? line.substr(eq + 3) : "";
    }
    flush();
    if (records.empty()) throw std::runtime_error(path + ": no records");
    return records;
}

// The in-memory form of one hive and its file format. Internal to the
// registry library.
//
// File format, text, one record a line, fields separated by one blank:
//   kestrevane-hive 1
//   value <name> <type> <data>        values of the hive's root
//   key <path>                        a key; its parent came before it
//   value <name> <type> <data>        values of the key above
//   end <line count> <crc32>
// Names, paths and data are escaped: bytes outside '!'..'~' and '%' itself
// become %XX, an empty field is "-" and a field that is "-" is "%2D". The
// line count counts every line before "end"; the CRC-32 covers those lines.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qxreg {

struct Value {
    std::string name;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

struct Key {
    std::string name;
    std::vector<Value> values;                 // in creation order
    std::vector<std::unique_ptr<Key>> subkeys;  // in name order

    Key* find_subkey(std::string_view n) const;
    // Adds a subkey in its place in the name order; the name must be new.
    Key* add_subkey(std::string_view n);
    // Removes a subkey with everything below it; false when absent.
    bool remove_subkey(std::string_view n);
    Value* find_value(std::string_view n);
    const Value* find_value(std::string_view n) const;
};

bool names_equal(std::string_view a, std::string_view b);
// <0, 0, >0 in the registry's name order (compared as upper case).
int names_compare(std::string_view a, std::string_view b);

std::string encode_hive(const Key& root);
// The tree, or nothing when the text is not a whole, sound hive.
std::optional<Key> decode_hive(std::string_view text);

// Largest hive file read.
constexpr std::size_t kMaxHiveBytes = 64u << 20;

}  // namespace qxreg

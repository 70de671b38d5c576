// What the driver makes of an atomic filter download: the 124-byte
// descriptor with its token words resolved and every array it names copied
// out, so that tests see what the kernel was given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct QxDrvFilterRec {
    std::vector<uint8_t> header;  // 48 bytes
    std::string ifname;
    uint32_t direction = 0;
    std::vector<uint32_t> code;
    uint32_t highest_scope = 0;
};

struct QxDrvTableDef {
    std::vector<uint8_t> def;  // 216 bytes as sent (the row token in word 52)
    std::string name;
    uint32_t id = 0, nrows = 0, width = 0;
    std::vector<uint32_t> rows;
};

struct QxDrvNamedObject {
    std::string name, second;
    uint32_t kind = 0;
};

struct QxDrvDownload {
    std::vector<uint8_t> header;  // bytes 8-55
    std::vector<QxDrvFilterRec> filters;
    uint32_t first_string_len = 0, further_string_len = 0;
    std::vector<uint8_t> strings;
    std::vector<uint32_t> code, extra;
    std::vector<QxDrvTableDef> tables;
    std::vector<std::vector<uint8_t>> scopes;  // 20 bytes each
    uint32_t localhost = 0, time = 0, table_mode = 0, value = 0;
    std::vector<QxDrvNamedObject> objects;
};

// Resolves the descriptor's tokens; none when a token does not resolve or a
// count is beyond what any policy holds.
std::optional<QxDrvDownload> qxdrv_decode_download(const uint8_t* block);

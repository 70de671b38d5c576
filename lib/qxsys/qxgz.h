// zlib compression of policy files in place and of buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Compresses the file at level 5 and rewrites it; 0 or -1.
int gz_file_compress(const char* path);
// Uncompresses the file and rewrites it; 0 or -1. A failure leaves the file
// as it was.
int gz_file_uncompress(const char* path);
// The uncompressed bytes, or none (cut, damaged or over-large stream). The
// output buffer starts at twice the input plus 12 bytes and doubles when full.
std::optional<std::vector<uint8_t>> gz_buf_uncompress(std::span<const uint8_t> bytes);
// Level-5 stream of the bytes, or none.
std::optional<std::vector<uint8_t>> gz_buf_compress(std::span<const uint8_t> bytes);

// The most bytes an uncompression may produce (a stream that would grow
// beyond it is refused); the default is 64 MiB. Returns the previous limit.
size_t gz_set_output_limit(size_t bytes);

#include "lib/qxsys/qxgz.h"

#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/qxu/qxprint.h"

namespace {

constexpr int kLevel = 5;
std::atomic<size_t> g_limit{size_t{64} << 20};

// Policy files whose bytes are not text.
bool binary_name(std::string_view path) {
    return path.ends_with(".objects") || path.ends_with(".db") || path.find(".gz") != std::string_view::npos;
}

std::optional<std::vector<uint8_t>> read_whole(const char* path, const char* mode, const char* who) {
    FILE* f = std::fopen(path, mode);
    if (!f) {
        if (std::strcmp(who, "gz_file_compress") == 0) qx_error_log(0, -1, "gz_file_compress: fopen failed for %s", path);
        else qx_error_log(0, -1, "gz_file_uncompress: fopen failed");
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) {
        qx_error_log(0, -1, "%s: read failed", who);
        return std::nullopt;
    }
    return bytes;
}

// The new content goes to a temporary name first, so a failed write leaves
// the file whole.
int write_whole(const char* path, const std::vector<uint8_t>& bytes, const char* mode, const char* who) {
    std::string tmp = std::string(path) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), mode);
    if (!f) {
        qx_error_log(0, -1, "%s: fopen failed", who);
        return -1;
    }
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path) != 0) {
        qx_error_log(0, -1, "%s: fwrite failed", who);
        std::remove(tmp.c_str());
        return -1;
    }
    return 0;
}

}  // namespace

size_t gz_set_output_limit(size_t bytes) { return g_limit.exchange(bytes); }

std::optional<std::vector<uint8_t>> gz_buf_compress(std::span<const uint8_t> bytes) {
    z_stream z{};
    if (deflateInit(&z, kLevel) != Z_OK) {
        qx_error_log(0, -1, "gz_buf_uncompress: defalteInit failed %s", z.msg ? z.msg : "");
        return std::nullopt;
    }
    std::vector<uint8_t> out(deflateBound(&z, bytes.size()));
    z.next_in = const_cast<Bytef*>(bytes.data());
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    if (rc != Z_STREAM_END) {
        qx_error_log(0, -1, "gz_buf_uncompress: defalte failed %s", z.msg ? z.msg : "");
        deflateEnd(&z);
        return std::nullopt;
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::optional<std::vector<uint8_t>> gz_buf_uncompress(std::span<const uint8_t> bytes) {
    const size_t limit = g_limit.load();
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        qx_error_log(0, -1, "gz_buf_uncompress: inflateInit failed %s", z.msg ? z.msg : "");
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    size_t room = std::min(2 * bytes.size() + 12, limit);
    out.resize(room);
    z.next_in = const_cast<Bytef*>(bytes.data());
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    for (;;) {
        int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) break;
        if (rc == Z_BUF_ERROR && z.avail_out != 0) rc = Z_DATA_ERROR;  // the input ended early
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            qx_error_log(0, -1, "gz_buf_uncompress: inflate failed %s", z.msg ? z.msg : "truncated stream");
            inflateEnd(&z);
            return std::nullopt;
        }
        if (z.avail_out == 0) {
            if (out.size() >= limit) {
                qx_error_log(0, -1, "gz_buf_uncompress: inflate failed %s", "output over the limit");
                inflateEnd(&z);
                return std::nullopt;
            }
            size_t used = z.total_out;
            out.resize(std::min(out.size() * 2, limit));
            z.next_out = out.data() + used;
            z.avail_out = static_cast<uInt>(out.size() - used);
        }
    }
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

int gz_file_compress(const char* path) {
    if (!path) return -1;
    const bool bin = binary_name(path);
    auto in = read_whole(path, bin ? "rb" : "r", "gz_file_compress");
    if (!in) return -1;
    auto out = gz_buf_compress(*in);
    if (!out) return -1;
    return write_whole(path, *out, "wb", "gz_file_compress");
}

int gz_file_uncompress(const char* path) {
    if (!path) return -1;
    auto in = read_whole(path, "rb", "gz_file_uncompress");
    if (!in) return -1;
    auto out = gz_buf_uncompress(*in);
    if (!out) {
        qx_error_log(0, -1, "gs_file_uncompress: buffer uncompression failed");
        return -1;
    }
    return write_whole(path, *out, binary_name(path) ? "wb" : "w", "gz_file_uncompress");
}

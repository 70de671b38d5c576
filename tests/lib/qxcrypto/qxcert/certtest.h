// Helpers of the certificate tests: hex texts, fixture files and running
// the openssl tool.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/qxcrypto/qxcert/qxasn.h"
#include "lib/qxu/qxprint.h"

namespace certtest {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string& text) {
    Bytes out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline std::string to_hex(const uint8_t* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

inline std::string fixture_path(const std::string& name) { return std::string(QX_TEST_DATA_DIR) + "/pki/" + name; }

inline Bytes fixture(const std::string& name) {
    std::ifstream in(fixture_path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string printed(const AsnBase& v) {
    std::ostringstream os;
    v.Print(os);
    return os.str();
}

// Decodes bytes into v; the error number (0 on success).
inline int decode(AsnBase& v, const Bytes& bytes) {
    AsnDecBuf b(bytes.data(), bytes.size());
    AsnEnv env;
    AsnLen counter = 0;
    v.BDec(b, counter, env);
    return env.err;
}

inline Bytes encode(const AsnBase& v, bool der = true, size_t room = 1 << 16) {
    AsnEncBuf b(room, der);
    v.BEnc(b);
    if (b.WriteError()) return {};
    return Bytes(b.Data(), b.Data() + b.Length());
}

// Runs a shell command; its standard output, and the exit status in *status.
std::string run(const std::string& command, int* status);

// A file under a fresh temporary folder, removed with the folder.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string write(const std::string& name, const Bytes& bytes) const;

private:
    std::string dir_;
};

// The log lines written while it is started (verbose on, times in UTC).
struct Captured {
    Captured() {
        if (const char* tz = std::getenv("TZ")) saved_tz = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~Captured() {
        if (saved_tz.empty())
            unsetenv("TZ");
        else
            setenv("TZ", saved_tz.c_str(), 1);
        tzset();
        qx_log_close();
        qx_verbose = 0;
        if (!path.empty()) unlink(path.c_str());
    }
    void start_log() {
        char tmpl[] = "/tmp/qxcertlogXXXXXX";
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
        ASSERT_EQ(qx_log_open(path.c_str(), 0), 0);
        qx_verbose = 1;
    }
    std::string log() {
        qx_log_close();
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string path;
    std::string saved_tz;
};

// What f prints into a FILE*.
template <class F>
std::string print_to_text(F f) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    f(out);
    std::fclose(out);
    std::string s(text, size);
    std::free(text);
    return s;
}

}  // namespace certtest

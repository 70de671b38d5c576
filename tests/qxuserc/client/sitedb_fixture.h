// A site database in a temporary installation directory, with the
// stored-secret scrambler, a scripted user and a recording table loader.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "platform/registry/registry.h"
#include "qxuserc/client/qxuserc_ask.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_scramble.h"
#include "qxuserc/client/qxuserc_sites.h"

namespace sitedb_test {

// The key library's stored-secret scrambler, as the key library defines it;
// it stands in here until that library installs its own.
inline int test_scramble(const uint8_t v[6], uint8_t* buf, size_t n, int direction) {
    uint8_t w[16], t[256], u[256];
    for (int i = 0; i < 16; ++i) w[i] = v[i % 6];
    for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
    int k = 0, m = 256;
    for (int i = 0; i < 255; ++i) {
        uint8_t a = static_cast<uint8_t>(w[k] + t[w[(k + 7) % 16]]);
        w[k] = a;
        std::swap(t[i], t[255 - (a % m)]);
        --m;
        k = (k + 1) % 16;
    }
    for (int j = 0; j < 256; ++j) u[t[j]] = static_cast<uint8_t>(j);
    uint8_t r = 0;
    for (size_t i = 0; i < n; ++i) {
        if (direction == 0) {
            r = static_cast<uint8_t>(r + buf[i]);
            buf[i] = t[r];
        } else {
            uint8_t x = u[buf[i]];
            buf[i] = static_cast<uint8_t>(x - r);
            r = x;
        }
    }
    return r;
}

class ScriptedAsk : public QxusercAsk {
public:
    std::vector<int> answers;  // taken in order; Cancel when they run out
    std::vector<std::string> questions;
    std::vector<std::string> notices;
    int ok_cancel(const char* caption, const char* text) override {
        questions.push_back(std::string(caption) + ": " + text);
        if (answers.empty()) return 0;
        int a = answers.front();
        answers.erase(answers.begin());
        return a;
    }
    void notice(const char* caption, const char* text) override {
        notices.push_back(std::string(caption) + ": " + text);
    }
};

inline int g_loads = 0;
inline int count_loads() {
    ++g_loads;
    return 0;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string data_file(const char* name) { return std::string(QX_TEST_DATA_DIR) + "/userc/" + name; }

// The text of a set as the writer gives it.
inline std::string text_of(const QxSet* set) {
    const char* t = qxset_sprint(nullptr, 0, set);
    return t ? t : "";
}

class SiteDb : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qxsitedb-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::create_directories(dir_ + "/database");
        std::filesystem::create_directories(dir_ + "/registry");
        setenv("QXDIR", dir_.c_str(), 1);
        qx_registry_set_dir((dir_ + "/registry").c_str());
        qxuserc_set_secret_scrambler(test_scramble);
        qxuserc_set_ask(&ask_);
        qxuserc_set_topology_loader(count_loads);
        g_loads = 0;
    }
    void TearDown() override {
        if (qxuserc_db_is_open()) qxuserc_db_close();
        qxuserc_set_ask(nullptr);
        qxuserc_set_topology_loader(nullptr);
        qxuserc_set_secret_scrambler(nullptr);
        qx_registry_set_dir(nullptr);
        std::filesystem::remove_all(dir_);
    }

    std::string path() const { return dir_ + "/database/userc.C"; }
    void install(const std::string& text) { write_text(path(), text); }
    void install_hand_file() { install(read_text(data_file("userc.C"))); }

    // A database of the given sets' texts, opened.
    void open_with(const std::string& text) {
        install(text);
        ASSERT_EQ(qxuserc_db_open(), 0);
    }

    std::string dir_;
    ScriptedAsk ask_;
};

// The member set of a top-level member of userc.C as it is now on disk,
// unscrambled when it is stored scrambled; null when it does not read.
inline QxSet* stored_member(const std::string& path, const char* name, int* scrambled = nullptr) {
    QxSet* root = qxset_read_text(read_text(path).c_str());
    if (!root) return nullptr;
    const QxSet* m = root->find_member(QxAtom(name));
    int found = 0;
    QxSet* plain = m ? decrypt_obj(m, &found) : nullptr;
    if (scrambled) *scrambled = found;
    qxset_free(root);
    return plain;
}

}  // namespace sitedb_test

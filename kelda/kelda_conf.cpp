/*
 * Keeps configuration as a tree of object sets, where each word of a path picks a member and the
 * value is the name of the set reached at the end. Config file lines, "-v" arguments and direct
 * setter calls all go through kelda_info_setv, and both getters go through value_at. kelda_init
 * builds an environment around one such info, applies its attributes in the order given and then
 * reads the debug level, which the whole process shares.
 */
#include "kelda/kelda_conf.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kelda/datagram.h"
#include "kelda/kelda_int.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxprint.h"

namespace {

constexpr int kMaxWords = 100;
int g_debug_level = 0;

// Stops one word past the limit, so a list of 101 or more words comes back with 101 and the
// callers' size checks turn it down. The list must end in a null pointer.
std::vector<const char*> collect(va_list ap) {
    std::vector<const char*> words;
    while (const char* w = va_arg(ap, const char*)) {
        words.push_back(w);
        if (words.size() > kMaxWords) break;
    }
    return words;
}

// With no names this yields the starting set itself; a missing member ends the walk with null.
const QxSet* walk(const QxSet* set, const char* const* names, size_t n) {
    for (size_t i = 0; set && i < n; ++i) set = set->find_member(QxAtom(names[i]));
    return set;
}

const char* value_at(const kelda_info* info, const std::vector<const char*>& names) {
    if (!info || !info->set || names.size() > kMaxWords) return nullptr;
    const QxSet* s = walk(info->set, names.data(), names.size());
    return s && s->name().has_text() ? s->name().text() : nullptr;
}

}  // namespace

kelda_info* kelda_info_init() { return new kelda_info; }

// Drops the one reference that kelda_info_setv or kelda_info_parse took. The info stays usable,
// since the next set creates a new tree.
void kelda_info_clear(kelda_info* info) {
    if (info && info->set) {
        QxSet_unref(info->set);
        info->set = nullptr;
    }
}

void kelda_info_destroy(kelda_info* info) {
    kelda_info_clear(info);
    delete info;
}

bool kelda_info_empty(const kelda_info* info) {
    return !info || !info->set || (info->set->member_count() == 0 && !info->set->name().has_text());
}

const char* kelda_info_get(const kelda_info* info, ...) {
    va_list ap;
    va_start(ap, info);
    auto names = collect(ap);
    va_end(ap);
    return value_at(info, names);
}

int kelda_info_setv(kelda_info* info, const char* const* words, int count) {
    if (!info || count < 1 || info->type != KELDA_INFO_SET) {
        kelda_set_errno(KELDA_E_ARG);
        return -1;
    }
    if (count > kMaxWords) {
        kelda_set_errno(KELDA_E_BAD_ATTR);
        return -1;
    }
    if (!info->set) {
        info->set = qxset_new("");
        QxSet_ref(info->set);
    }
    // For the words a, b, 5 the loop goes through members a and b, creating those that are
    // missing, and 5 becomes the name of b. A single word names the root.
    QxSet* at = info->set;
    for (int i = 0; i + 1 < count; ++i) {
        QxSet* next = at->find_member(QxAtom(words[i]));
        if (!next) {
            next = qxset_new("");
            at->set_member(QxAtom(words[i]), next);
        }
        at = next;
    }
    // Only the name is replaced, so members below stay: a path can hold a value and also lead to
    // longer paths.
    at->set_name(QxAtom(words[count - 1]));
    return 0;
}

int kelda_info_set(kelda_info* info, ...) {
    va_list ap;
    va_start(ap, info);
    auto words = collect(ap);
    va_end(ap);
    return kelda_info_setv(info, words.data(), static_cast<int>(words.size()));
}

std::string kelda_info_text(const kelda_info* info) {
    if (kelda_info_empty(info)) return {};
    const char* t = qxset_sprint(nullptr, 0, info->set);
    return t ? t : "";
}

int kelda_info_parse(kelda_info* info, const char* text) {
    if (!info || !text) return -1;
    // Parsed before the old set is released, so a failed parse leaves the info as it was.
    QxSet* set = qxset_read_text(text);
    if (!set) return -1;
    QxSet_ref(set);
    kelda_info_clear(info);
    info->set = set;
    return 0;
}

int kelda_file2info(kelda_info* info, const char* path) {
    if (!info || info->type != KELDA_INFO_SET) {
        qx_error_log(0, 0, "kelda_file2info: bad info (or info type)");
        kelda_set_errno(KELDA_E_ARG);
        return -1;
    }
    FILE* f = path ? std::fopen(path, "r") : nullptr;
    if (!f) {
        qx_error_log(0, 0, "Unable to open %s", path ? path : "(null)");
        kelda_set_errno(KELDA_E_OPEN);
        return -1;
    }
    // All lines are read before any is set, so a refused file sets nothing.
    std::vector<std::vector<std::string>> lines;
    // Room for 1024 characters, the newline and the terminator. A line of 1025 characters fills
    // the buffer without its newline, so content is 1025 and the check below refuses it.
    char buf[KELDA_CONF_LINE_MAX + 2];
    int lineno = 0;
    bool bad = false;
    while (std::fgets(buf, sizeof buf, f)) {
        ++lineno;
        size_t n = std::strlen(buf);
        size_t content = n - (n > 0 && buf[n - 1] == '\n');
        if (content > KELDA_CONF_LINE_MAX) {
            qx_error_log(0, 0, "kelda_file2info: line %d of %s is longer than %d characters", lineno, path,
                         KELDA_CONF_LINE_MAX);
            bad = true;
            break;
        }
        // Only a # in the first column marks a comment. The length check has already run, so an
        // overlong comment line refuses the file too.
        if (buf[0] == '#') continue;
        std::vector<std::string> words;
        for (char* w = std::strtok(buf, " \t\n\r"); w; w = std::strtok(nullptr, " \t\n\r")) words.emplace_back(w);
        if (words.size() > kMaxWords) {
            qx_error_log(0, 0, "kelda_file2info: line %d of %s has more than %d words", lineno, path, kMaxWords);
            bad = true;
            break;
        }
        if (!words.empty()) lines.push_back(std::move(words));
    }
    std::fclose(f);
    if (bad) {
        kelda_set_errno(KELDA_E_INFO);
        return -1;
    }
    for (auto& words : lines) {
        std::vector<const char*> p;
        for (auto& w : words) p.push_back(w.c_str());
        // The result needs no check: the info type was tested at the top, and each kept line has 1
        // to 100 words.
        kelda_info_setv(info, p.data(), static_cast<int>(p.size()));
    }
    return 0;
}

int kelda_debug_level() { return g_debug_level; }

// Text beyond 2047 bytes is cut off.
void kelda_debug_printf(const char* fmt, ...) {
    if (g_debug_level < 1) return;
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "[KeldaDebug]%s\n", line);
}

kelda_env* kelda_init(int attr, ...) {
    auto env = std::make_unique<kelda_env>();
    env->conf = kelda_info_init();
    va_list ap;
    va_start(ap, attr);
    bool ok = true;
    // Each attribute's value is read with its own type, so an unknown attribute has to end the
    // loop: the size of what follows it isn't known. For a path set twice, the later attribute
    // wins.
    for (int a = attr; ok && a != 0; a = va_arg(ap, int)) {
        if (a == KELDA_INIT_CONF_FILE) {
            ok = kelda_file2info(env->conf, va_arg(ap, const char*)) == 0;
        } else if (a == KELDA_INIT_ARGS) {
            int* argc = va_arg(ap, int*);
            char** argv = va_arg(ap, char**);
            if (!argc || !argv) {
                kelda_set_errno(KELDA_E_ARG);
                ok = false;
                break;
            }
            // "-v" takes the words up to the next option or the end.
            int out = 0;
            // Kept arguments are moved down over the removed ones: "prog -v a b 5 -x" stores 5 at
            // path a, b and leaves "prog -x" with a count of 2.
            for (int i = 0; i < *argc; ++i) {
                if (std::strcmp(argv[i], "-v") != 0) {
                    argv[out++] = argv[i];
                    continue;
                }
                std::vector<const char*> words;
                while (i + 1 < *argc && argv[i + 1][0] != '-') words.push_back(argv[++i]);
                if (!words.empty() && kelda_info_setv(env->conf, words.data(), static_cast<int>(words.size())) < 0)
                    ok = false;
            }
            *argc = out;
            // When nothing was removed this writes at the original count, so argv needs the
            // closing null slot that main's argv has.
            if (out >= 0) argv[out] = nullptr;
        } else {
            qx_error_log(0, 0, "BAD attr (%d) in kelda_init", a);
            kelda_set_errno(KELDA_E_BAD_ATTR);
            ok = false;
        }
    }
    va_end(ap);
    if (!ok) {
        // Released to kelda_env_destroy because conf is a raw pointer that is freed there.
        kelda_env_destroy(env.release());
        return nullptr;
    }
    const char* level = std::getenv("KELDA_DEBUG_LEVEL");
    // Unset or non-numeric text gives level 0. A later successful kelda_init replaces the level
    // for all environments.
    g_debug_level = level ? std::atoi(level) : 0;
    if (g_debug_level >= 3) qx_verbose = 1;
    if (g_debug_level >= 2)
        kelda_debug_printf("Env Configuration:\n%s", kelda_info_text(env->conf).c_str());
    return env.release();
}

// Entities go before the configuration. The loop relies on kelda_destroy_entity taking the entity
// out of the list.
void kelda_env_destroy(kelda_env* env) {
    if (!env) return;
    while (!env->entities.empty()) kelda_destroy_entity(env->entities.back());
    kelda_info_destroy(env->conf);
    delete env;
}

// Hands out the environment's own info, not a copy, so changes to it show up in
// kelda_env_get_info.
kelda_info* kelda_env_info(kelda_env* env) { return env ? env->conf : nullptr; }

const char* kelda_env_get_info(const kelda_env* env, ...) {
    va_list ap;
    va_start(ap, env);
    auto names = collect(ap);
    va_end(ap);
    return env ? value_at(env->conf, names) : nullptr;
}

#include "lib/qxu/qxstrutil.h"

#include <cctype>

namespace {

struct ThreadCtx {
    void* first = nullptr;
    void* second = nullptr;
};
thread_local ThreadCtx t_ctx;

}  // namespace

int ip_dot_count(const char* text) {
    if (!text || !*text) return 0;
    int dots = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == '.') {
            if (++dots > 3) return 0;
        } else if (*p < '0' || *p > '9') {
            return 0;
        }
    }
    return dots;
}

void str_lower(char* text) {
    if (!text) return;
    for (char* p = text; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
}

std::string int_to_text(long n) { return std::to_string(n); }

int text_is_true(const char* text) { return text && text[0] == 't' ? 1 : 0; }

void thread_ctx_set(void* first, void* second) { t_ctx = ThreadCtx{first, second}; }

void thread_ctx_get(void** first, void** second) {
    if (first) *first = t_ctx.first;
    if (second) *second = t_ctx.second;
}

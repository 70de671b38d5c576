// The Defender agent's record reader and dispatcher, fed the server's side
// of a socketpair in pieces. Option bits 0-2: how many sessions are open
// before the input arrives; bit 3: the answer callback answers at once;
// bit 4: the text callback refuses.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "qxauth/au/dsa.h"

namespace {

uint8_t g_options = 0;

int on_text(int, const char* text, int length, void*) {
    if (length < 0 || std::strlen(text) != static_cast<size_t>(length)) std::abort();
    return (g_options & 16) ? -1 : 1;
}
int on_answer(int, char* answer, int length, int, int, void*) {
    if (length != DSA_ANSWER_SIZE) std::abort();
    if (g_options & 8) {
        std::snprintf(answer, static_cast<size_t>(length), "answer");
        dsa_reply(answer, length);
    }
    return 1;
}
int on_result(int id, int, int32_t number, const char*, void*) {
    // A session that the server ended is ended here too.
    if (id > 0) dsa_end("u", number);
    return 1;
}
int on_error(int, int, void*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    g_options = in.options;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) return 0;
    dsa_config config;
    dsa_adopt_socket(sv[0], 0x0100007f, 0x520a, config);
    dsa_set_next_id(1);
    dsa_callbacks cb;
    cb.answer = on_answer;
    cb.text = on_text;
    cb.result = on_result;
    cb.error = on_error;
    for (int i = 0; i < (in.options & 7); ++i) dsa_start(i & 1 ? nullptr : "user", cb, nullptr);
    // Drains what the agent wrote, so that its writes never fill the pair.
    auto drain = [&] {
        char sink[4096];
        while (recv(sv[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    };
    fuzz::Pieces pieces(in.payload, in.options);
    while (!pieces.done() && dsa_socket() >= 0) {
        const std::string_view piece = pieces.next();
        if (send(sv[1], piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
        void* ud;
        for (int i = 0; i < 8 && dsa_socket() >= 0; ++i) dsa_dispatch(&ud);
        drain();
    }
    // The server hangs up: every session ends.
    close(sv[1]);
    void* ud;
    if (dsa_socket() >= 0) dsa_dispatch(&ud);
    if (dsa_socket() >= 0) std::abort();
    dsa_shutdown();
    return 0;
}

// The reply checks over arbitrary bodies in arbitrary pieces, under fixed
// settings that switch every check on (the option byte picks the settings).
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/web_content.h"

namespace {
const char* const kSettings[] = {
    "(response :strip_java (true) :strip_applet_tags (true) :strip_script_tags (true) :strip_active_tags (true))",
    "(response :resp_type (\"text/\") :resp_subtype (\"{html,plain}\") :resp_magic (\"504b*\"))",
    "(response :strip_java (true) :av_setting (none))",
    "(response :strip_script_tags (true))",
};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    http_sn* sn = make_session();
    sn->response = qxset_read_text(kSettings[in.options % 4]);
    if (!sn->response) std::abort();
    QxSet_ref(sn->response);
    std::string body(in.payload);
    fuzz::Pieces pieces(body, in.options);
    std::string first;
    bool started = false;
    while (!pieces.done()) {
        std::string piece(pieces.next());
        // The server calls once four bytes are in.
        if (!started) {
            first += piece;
            if (first.size() < 4) continue;
            piece.swap(first);
            started = true;
        }
        int r = should_alter_http_response(sn, "text/html\r\n", reinterpret_cast<unsigned char*>(piece.data()),
                                           piece.size());
        if (r != 0 && r != 1 && r != 2) std::abort();
        if (r == 1) break;
    }
    end_session(sn, 0);
    return 0;
}

// Authentication form posts: the body a browser posts back is read field
// by field, and the fields the exchanges look for are taken from it. Option
// bit 0 instead puts the payload into a page as the requested URL, as the
// page builders' URL filling does for "%ou".
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "qxauth/ahttpd/ahttpd_auth_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    const std::string payload(in.payload);
    if (in.options & 1) {
        http_auth_page_ctx ctx;
        ctx.user = payload;
        ctx.text = payload;
        std::string page;
        if (http_make_auth_html(ctx, 6422816, &page) != HTTP_PAGE_MADE_FINAL) std::abort();
        const std::string before = page;
        const int r = set_html_redirect_uri(&page, "/qxauthredirect127.0.0.1id0123456789", payload);
        if (r != 0 && (r != -1 || page != before)) std::abort();
        if (r == 0 && page.size() >= kHttpAuthPageLimit) std::abort();
        return 0;
    }
    http_form_data form;
    const int r = http_parse_form(payload, &form);
    if (r != 0 && r != -1) std::abort();
    if (r == -1 && !form.empty()) std::abort();
    size_t total = 0;
    for (const auto& [name, value] : form) {
        total += name.size() + value.size();
        if (http_form_value(form, name) != &value) std::abort();  // each name once
    }
    if (total > payload.size()) std::abort();
    for (const char* field : {"1441858", "1245253", "3604533", "3735603", "user"}) (void)http_form_value(form, field);
    return 0;
}

// The authentication pages: the forms and final pages shown when a user's
// scheme asks more than the Basic credentials can answer (a new SecurID PIN,
// an S/Key chain, a new internal password), the reply pages after the form
// posts, and the reader of the posted fields. A form's fields are named by
// the decimal codes of the engine questions they answer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// What a page shows besides its fixed text.
struct http_auth_page_ctx {
    std::string user;     // written escaped into the hidden field "user"
    std::string text;     // the engine's text for messages and final pages
    int has_pin_info = 0;  // the SecurID exchange named its PIN properties
    int user_selectable = 0;
    int alphanumeric = 0;
    int min_pin_len = 1;
    int max_pin_len = 20;
    int next_passcode = 0;  // the engine asks for the next passcode too
    int skey_left = -1;     // one-time passwords left in the old chain
    int redirect = 0;       // the user answers through a form (final pages are shown)
};

enum : int {
    HTTP_PAGE_MADE_FORM = 0,
    HTTP_PAGE_NONE = 1,  // no page: the engine goes on
    HTTP_PAGE_MADE_FINAL = 2,
    HTTP_PAGE_ERROR = -1,
};

// The page for the engine question code (its success bit ignored), by the
// code's scheme group: 0x20 internal password, 0x30 S/Key, 0x40 SecurID.
// The page's form posts to "%ru"; its links use "%ru" and "%ou". Without a
// page (HTTP_PAGE_NONE) *answer, when given, may get the answer the engine
// is to take.
int http_make_auth_html(const http_auth_page_ctx& ctx, uint32_t code, std::string* page,
                        std::string* answer = nullptr);
// Replaces every "%ru" by redirect_url and every "%ou" by relative_url. 0, or
// -1 (logged, page unchanged) when a URL is missing or the page would reach
// the page limit.
int set_html_redirect_uri(std::string* page, const std::string& redirect_url, const std::string& relative_url);
constexpr size_t kHttpAuthPageLimit = 4000;

// ---- Reply pages after the posts of their own forms --------------------------------

// Once the engine's exchange is over, a new PIN or a new chain is set by the
// server itself: its pages' forms carry their page id in the hidden field
// "page" and post "password" and "PIN" (SecurID), or "password", "length"
// and "new_chain" (S/Key).
enum : int {
    HTTP_REPLY_FINAL = 0,  // the final page with a "continue" link to "%ru"
    HTTP_REPLY_FORM = 1,   // the form again, for another try
};
// "MESSAGE" becomes message (HTML, seven blanks when empty) and "$$$" the
// PIN rule of ctx.
std::string securid_page_text(int kind, const std::string& message, const http_auth_page_ctx& ctx);
// "MESSAGE" becomes message (HTML), "$$$" and "***" the count left.
std::string skey_page_text(int kind, const std::string& message, int left);

// (scheme number, stored engine kind) pairs that belong together.
int au_kind_matches_scheme(int scheme, int kind);
// The engine kind stored for a scheme number.
int http_engine_kind_of_scheme(int scheme);

// ---- Posted forms -----------------------------------------------------------------

// The fields of an application/x-www-form-urlencoded body, in order, with
// '+' and %XX decoded.
using http_form_data = std::vector<std::pair<std::string, std::string>>;
// The most a form post may carry.
constexpr size_t kHttpFormBodyLimit = 8192;
// 0, or -1 for a body past the limit, a bad escape, or a field given twice
// (which of two answers counts would be a guess).
int http_parse_form(const std::string& body, http_form_data* out);
// The value of the field named exactly name, or null.
const std::string* http_form_value(const http_form_data& form, const std::string& name);


// The authentication pages and the reader of their posts.
#include "qxauth/ahttpd/ahttpd_auth_pages.h"

#include <cstdio>
#include <cstring>

#include "lib/qxu/qxprint.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/au/au.h"

namespace {

// The engine's question codes the pages name.
enum : uint32_t {
    // These codes serve twice: the engine's question picks the page, and field() and hidden()
    // write the same number in decimal as the input's name. Bits 4 to 7 name the method for
    // http_make_auth_html, so 1114181, which is 0x110045, belongs to SecurID through its digit 4.
    kSidContinue = 1114181,  // "Yes": go on with a new PIN
    kSidGenerate = 1179717,  // "Yes": the system makes the PIN, "No": the user gives it
    kSidNewPin = 1245253,
    kSidKnown = 1376581,
    kSidPasscode = 1441858,
    kSidNextPasscode = 1507395,
    kSidDenied = 1770048,
    kSidBadPin = 1835584,
    kSkeyOldPassword = 3276850,
    kSkeyNotice = 3342390,
    kSkeyOffer = 3473461,
    kSkeyCancelled = 3538998,
    kSkeyLength = 3604533,
    kSkeyBadLength = 3670070,
    kSkeyNewPassword = 3735603,
    kSkeyBadPassword = 3801142,
    kSkeyAccepted = 3866678,
    kSkeyDenied = 4194864,
    kPwCurrent = 6357026,
    kPwFinal = 6422816,
    kPwNew = 7077925,
    kPwRetype = 7143461,
};
// Tested only for S/Key codes that the switch in make_skey_html does not list; the SecurID and
// password makers match whole codes instead.
constexpr uint32_t kFinalBit = 0x200;
// Counted in bytes of the raw text, before escaping makes it longer.
constexpr size_t kTextMax = 998;

std::string num(uint32_t code) { return std::to_string(code); }

// Engine texts go into the page as text: escaped, cut, line ends kept.
std::string shown(const std::string& text) {
    // The cut comes before the escaping, so it cannot split an entity such as &amp; in half. The
    // result can therefore be longer than kTextMax.
    return html_escape(text.size() > kTextMax ? text.substr(0, kTextMax) : text);
}

// An empty message gives no markup at all, so a first question shows no blank bold line. The
// message is escaped here, so callers pass it raw.
std::string bold(const std::string& message) {
    return message.empty() ? std::string() : "<STRONG>" + shown(message) + "</STRONG><BR><BR>\n";
}

// Title and heading go in without escaping, so they must be fixed texts, as all the callers here
// pass.
std::string head(const char* title, const char* heading) {
    return std::string("<HTML><HEAD><TITLE>") + title + "</TITLE></HEAD>\n<BODY>\n<H1>" + heading + "</H1>\n";
}

const char* const kTail = "</BODY></HTML>\r\n";

// Only the value is escaped. The name must be a plain word or a decimal question code.
std::string hidden(const std::string& name, const std::string& value) {
    return "<INPUT TYPE=\"hidden\" NAME=\"" + name + "\" VALUE=\"" + html_escape(value) + "\">\n";
}

// The input's name is the question code in decimal, so the passcode field is posted as 1441858=...
// and an answer can be looked up by its question.
std::string field(const char* type, int size, uint32_t code) {
    return std::string("<INPUT TYPE=\"") + type + "\" SIZE=" + std::to_string(size) + " NAME=\"" + num(code) +
           "\">\n";
}

std::string submit(const char* label) {
    return std::string("<INPUT TYPE=\"submit\" NAME=\"action\" VALUE=\"") + label + "\">\n";
}

// The %ru stays in the page until set_html_redirect_uri puts the redirect URL in its place. A page
// made here is not ready to send before that step.
const char* const kFormStart = "<FORM METHOD=\"POST\" ACTION=\"%ru\">\n";

// The callers pass a placeholder, %ru or %ou, not a real URL; set_html_redirect_uri fills it in
// later.
std::string continue_link(const char* url) {
    return std::string("To connect to the original page, press <A HREF=\"") + url + "\">continue</A>.\n";
}

// ---- SecurID ------------------------------------------------------------------

const char* const kSidTitle = " New SecurID PIN ";

// With next set, the form asks for two passcodes at once, each under its own question code.
std::string passcode_fields(int next) {
    std::string f = field("text", 10, kSidPasscode);
    if (next) f += " and Next SecurID Passcode " + field("text", 10, kSidNextPasscode);
    return f;
}

// For a user who may not choose the PIN. The hidden "Yes" answers kSidContinue in the same post as
// the passcode, so that question needs no page of its own.
std::string securid_generate(const http_auth_page_ctx& c, const std::string& message, int next) {
    return head(kSidTitle, kSidTitle) + bold(message) + kFormStart +
           "A new PIN is required. To generate a new PIN, enter the following:\n" + hidden("user", c.user) +
           "<UL>\n<LI>SecurID Passcode " + passcode_fields(next) + "<LI>Press " + hidden(num(kSidContinue), "Yes") +
           submit("Generate New PIN") + "</UL>\n</FORM>\n" + kTail;
}

// Gives the bare form without head or tail, so that securid_choice can set it beside a second form
// and securid_enter can use it alone. The rule is escaped here and must arrive raw. The hidden
// "No" to kSidGenerate says that the user types the PIN.
std::string securid_enter_form(const http_auth_page_ctx& c, const char* lead, const std::string& rule, int next) {
    return std::string(kFormStart) + lead + "\n" + hidden("user", c.user) + "<UL>\n<LI>Enter SecurID Passcode " +
           passcode_fields(next) + "<LI>Enter a new PIN containing " + html_escape(rule) + " " +
           field("password", 10, kSidNewPin) + hidden(num(kSidContinue), "Yes") + hidden(num(kSidGenerate), "No") +
           "<LI>And press " + submit("Create New PIN") + "</UL>\n</FORM>\n";
}

// Two separate forms, because a browser posts only the fields of the form whose button was
// pressed. Each one therefore repeats the user and the passcode fields, and the hidden
// kSidGenerate answer, "No" in the first and "Yes" in the second, tells them apart.
std::string securid_choice(const http_auth_page_ctx& c, const std::string& message, const std::string& rule,
                           int next) {
    return head(kSidTitle, kSidTitle) + bold(message) + "A new PIN is required. <HR WIDTH=\"100%\">\n" +
           securid_enter_form(c, "If you want to enter a new PIN:", rule, next) + "<HR WIDTH=\"100%\">\n" +
           kFormStart + "If you want to generate a new PIN automatically:\n" + hidden("user", c.user) +
           "<UL>\n<LI>Enter SecurID Passcode " + passcode_fields(next) + hidden(num(kSidContinue), "Yes") +
           hidden(num(kSidGenerate), "Yes") + "<LI>And press " + submit("Generate New PIN") + "</UL>\n</FORM>\n" +
           kTail;
}

std::string securid_enter(const http_auth_page_ctx& c, const std::string& message, const std::string& rule,
                          int next) {
    return head(kSidTitle, kSidTitle) + bold(message) + "A new PIN is required. \n" +
           securid_enter_form(c, "Enter new PIN:", rule, next) + kTail;
}

std::string securid_final(const std::string& text) {
    return head(kSidTitle, kSidTitle) + bold(text) + continue_link("%ru") + kTail;
}

// Works in two steps: the code first settles the message or ends the matter, then user_selectable
// picks the form. Final codes and kSidKnown return from the switch, so they need no PIN data.
int make_securid_html(const http_auth_page_ctx& c, uint32_t code, std::string* page) {
    std::string message;
    int next = 0;
    switch (code) {
    case kSidContinue:
    case kSidGenerate:
    case kSidNewPin: break;
    // No page is made, and *page stays empty as http_make_auth_html left it.
    case kSidKnown: return HTTP_PAGE_NONE;
    case kSidNextPasscode:
        message = "Passcode not authorized by SecurID. Please reenter.";
        next = 1;
        break;
    case 1572934:
    case 1638976:
    case 1704512:
    case 1901120: *page = securid_final(c.text); return HTTP_PAGE_MADE_FINAL;
    case kSidDenied: message = "Passcode not authorized by SecurID. Please reenter."; break;
    case kSidBadPin: message = "Illegal new PIN. Please reenter."; break;
    default: qx_error_log(0, 0, "http_make_securid_html : unknown io code (%x)", code); return HTTP_PAGE_ERROR;
    }
    // Every form below depends on the PIN data, for the choice of form or for the rule it states,
    // so without it the defaults would be shown as if they were the user's own.
    if (!c.has_pin_info) {
        qx_error_log(0, 0, "http_make_securid_html : secuird new pin data is missing");
        return HTTP_PAGE_ERROR;
    }
    // The second passcode is asked for when this code demands it or when the context already says
    // so, so a later page such as "Illegal new PIN" keeps the field.
    next = next || c.next_passcode;
    const std::string rule = securid_pin_rule_text(c.min_pin_len, c.max_pin_len, c.alphanumeric);
    // 0 offers only a generated PIN, 1 offers both ways, and any other value offers only a typed
    // PIN.
    if (c.user_selectable == 0) *page = securid_generate(c, message, next);
    else if (c.user_selectable == 1) *page = securid_choice(c, message, rule, next);
    else *page = securid_enter(c, message, rule, next);
    return HTTP_PAGE_MADE_FORM;
}

// ---- S/Key --------------------------------------------------------------------

std::string skey_final(const std::string& text) {
    return head(" new s/key chain ", " New S/key Chain ") + bold(text) + continue_link("%ru") + kTail;
}

// One form collects the old password, the new length and the new chain's last password, together
// with the "Yes" to the offer. The number left is also the number of the old password asked for:
// with 7 left, the user is asked for password no. 7.
std::string skey_chain_form(const http_auth_page_ctx& c, const std::string& message) {
    const std::string left = std::to_string(c.skey_left);
    return head(" new s/key chain ", " New S/key Chain ") + bold(message) + kFormStart + "You have only " + left +
           " one time passwords left.<BR>\n" +
           "If you want to enter a new chain, you can do so now. Enter the following:\n" + hidden("user", c.user) +
           "<UL>\n<LI>Password no. " + left + " from your <STRONG>old</STRONG> S/key chain " +
           field("text", 30, kSkeyOldPassword) + "<LI><STRONG>New</STRONG> chain length " +
           field("text", 5, kSkeyLength) + "<LI>Last password in the <STRONG>new</STRONG> chain " +
           field("text", 30, kSkeyNewPassword) + "<LI>Press " + hidden(num(kSkeyOffer), "Yes") +
           submit("Create New Chain") + "</UL>\n</FORM>\n" +
           "If you DO NOT wish to enter a new chain press <A HREF=\"%ru\">continue</A>.\n" + kTail;
}

// The page depends on the code, on skey_left for the offer, and on redirect for the closing pages.
// answer may be null, and it is written only when the offer is declined on the user's behalf.
int make_skey_html(const http_auth_page_ctx& c, uint32_t code, std::string* page, std::string* answer) {
    switch (code) {
    case kSkeyNotice: return HTTP_PAGE_NONE;
    case kSkeyOffer:
        // A negative count means that the number left is not known, so no offer can be worded.
        if (c.skey_left < 0) return HTTP_PAGE_ERROR;
        // By count: 0 answers "no" without a page, 1 shows a closing page, and 2 or more shows the
        // form for a new chain.
        if (c.skey_left == 0) {
            if (answer) *answer = "no";
            return HTTP_PAGE_NONE;
        }
        if (c.skey_left == 1) {
            *page = skey_final("You have no more passwords left in the old chain.\n\nNew S/Key chain protocol aborted.");
            return HTTP_PAGE_MADE_FINAL;
        }
        *page = skey_chain_form(c, "");
        return HTTP_PAGE_MADE_FORM;
    case kSkeyCancelled:
    case kSkeyAccepted:
        // Without a redirect the result passes without a page of its own.
        if (!c.redirect) return HTTP_PAGE_NONE;
        *page = skey_final(c.text);
        return HTTP_PAGE_MADE_FINAL;
    // Both questions bring up the same form, since it has fields for both answers.
    case kSkeyLength:
    case kSkeyNewPassword: *page = skey_chain_form(c, ""); return HTTP_PAGE_MADE_FORM;
    case kSkeyBadLength:
    case kSkeyBadPassword: *page = skey_chain_form(c, c.text); return HTTP_PAGE_MADE_FORM;
    // This code is 0x400230 and so carries kFinalBit. It has to be caught in the switch, or the
    // test below would close the exchange instead of showing the form again.
    case kSkeyDenied:
        *page = skey_chain_form(c, "S/key password not authorized. Please reenter.");
        return HTTP_PAGE_MADE_FORM;
    default: break;
    }
    // Reached only by codes not listed above; those with the bit are treated like kSkeyAccepted,
    // and the rest are errors.
    if (code & kFinalBit) {
        if (!c.redirect) return HTTP_PAGE_NONE;
        *page = skey_final(c.text);
        return HTTP_PAGE_MADE_FINAL;
    }
    qx_error_log(0, 0, "http_make_skey_html : unknown io code (%x)", code);
    return HTTP_PAGE_ERROR;
}

// ---- Internal password ------------------------------------------------------------

std::string password_form(const http_auth_page_ctx& c, const char* message) {
    return head(" Update Password Form", "Update Password form") + bold(message) + kFormStart +
           hidden("user", c.user) + "<HR WIDTH=\"100%\">\n<TABLE>\n" +
           "<TR><TD>Enter Password:</TD><TD>" + field("password", 20, kPwCurrent) + "</TD></TR>\n" +
           "<TR><TD>Enter New Password:</TD><TD>" + field("password", 20, kPwNew) + "</TD></TR>\n" +
           "<TR><TD>Re-enter New Password:</TD><TD>" + field("password", 20, kPwRetype) + "</TD></TR>\n" +
           "</TABLE>\n<HR WIDTH=\"100%\">\nAnd Press " + submit("Update") + "</FORM>\n" + kTail;
}

// kPwFinal closes the exchange; any other code must have a row in the table, whose message then
// heads the same update form. A new engine code needs a row here, or it ends as HTTP_PAGE_ERROR.
int make_internal_html(const http_auth_page_ctx& c, uint32_t code, std::string* page) {
    static const std::pair<uint32_t, const char*> messages[] = {
        {6488608, "User unknown. Please try again."},
        {6554144, "The new password is malformed. Please enter a different one."},
        {6619680, "Failed to authenticate user. Please try again."},
        {6685216, "Error authenticating user. Please try again."},
        {6750752, "New password not specified. Please try again."},
        {6816288, "The new password is the same as the old one. Please enter a different one."},
        {6881824, "The new password is too weak. Please enter a different one."},
        {6947360, "You failed to verify the password. Please try again."},
        {kPwRetype, "You failed to verify the password. Please try again."},
        {7012896, "Error updating password. Please try again."},
        {kPwNew, "Your password has expired. Please enter a new one."},
    };
    // The link here is %ou, the relative URL, where the SecurID and S/Key closing pages use %ru.
    if (code == kPwFinal) {
        *page = head(" New Internal Password ", " New Internal Password ") + bold(c.text) + continue_link("%ou") +
                kTail;
        return HTTP_PAGE_MADE_FINAL;
    }
    for (const auto& [c_code, message] : messages) {
        if (c_code != code) continue;
        *page = password_form(c, message);
        return HTTP_PAGE_MADE_FORM;
    }
    qx_error_log(0, 0, "http_make_internal_html : unknown io code (%x)", code);
    return HTTP_PAGE_ERROR;
}

// ---- Reply pages after their own posts ---------------------------------------------

const char* const kSidReplyFinal =
    "<HTML><HEAD><TITLE> New SecurID PIN </TITLE></HEAD>\n<BODY>\n<H1> New SecurID PIN </H1>\nMESSAGE\n"
    "To connect to the original page, press <A HREF=\"%ru\">continue</A>.\n</BODY></HTML>\r\n";
// The reply forms use plain field names, and the hidden "page" value tells which form was posted.
// "$$$" stands for the PIN rule.
const char* const kSidReplyEnter =
    "<FORM METHOD=\"POST\" ACTION=\"%ru\">\n<INPUT TYPE=\"hidden\" NAME=\"page\" VALUE=\"new_securid_pin\">\n"
    "If you want to enter a new PIN:\n<UL>\n<LI>Enter SecurID Passcode <INPUT TYPE=\"text\" SIZE=10 NAME=\"password\">\n"
    "<LI>Enter a new PIN containing $$$ <INPUT TYPE=\"password\" SIZE=10 NAME=\"PIN\">\n"
    "<LI>And press <INPUT TYPE=\"submit\" NAME=\"action\" VALUE=\"Create New PIN\">\n</UL>\n</FORM>\n";
const char* const kSidReplyGenerate =
    "<FORM METHOD=\"POST\" ACTION=\"%ru\">\n<INPUT TYPE=\"hidden\" NAME=\"page\" VALUE=\"gen_new_securid_pin\">\n"
    "If you want to generate a new PIN automatically:\n<UL>\n"
    "<LI>Enter SecurID Passcode <INPUT TYPE=\"text\" SIZE=10 NAME=\"password\">\n"
    "<LI>And press <INPUT TYPE=\"submit\" NAME=\"action\" VALUE=\"Generate New PIN\">\n</UL>\n</FORM>\n";
// Here "$$$" and "***" both stand for the number of passwords left, and MESSAGE for the text shown
// on top.
const char* const kSkeyReplyForm =
    "<HTML><HEAD><TITLE> new s/key chain </TITLE></HEAD>\n<BODY>\n<H1> New S/key Chain </H1>\nMESSAGE\n"
    "<FORM METHOD=\"POST\" ACTION=\"%ru\">\n<INPUT TYPE=\"hidden\" NAME=\"page\" VALUE=\"new_skey_chain\">\n"
    "You have only *** one time passwords left.<BR>\n"
    "If you want to enter a new chain, you can do so now. Enter the following:\n<UL>\n"
    "<LI>Password no. $$$ from your <STRONG>old</STRONG> S/key chain <INPUT TYPE=\"text\" SIZE=30 NAME=\"password\">\n"
    "<LI><STRONG>New</STRONG> chain length <INPUT TYPE=\"text\" SIZE=5 NAME=\"length\">\n"
    "<LI>Last password in the <STRONG>new</STRONG> chain <INPUT TYPE=\"text\" SIZE=30 NAME=\"new_chain\">\n"
    "<LI>Press <INPUT TYPE=\"submit\" NAME=\"action\" VALUE=\"Create New Chain\">\n</UL>\n</FORM>\n"
    "If you DO NOT wish to enter a new chain press <A HREF=\"%ru\">continue</A>.\n</BODY></HTML>\r\n";
const char* const kSkeyReplyFinal =
    "<HTML><HEAD><TITLE> new s/key chain </TITLE></HEAD>\n<BODY>\n<H1> New S/key Chain </H1>\nMESSAGE\n"
    "To connect to the original page, press <A HREF=\"%ru\">continue</A>.\n</BODY></HTML>\r\n";

// The word must not be empty: find would match at every position and the loop would not end.
std::string replace_word(std::string text, const std::string& word, const std::string& by) {
    // The search goes on behind the inserted text, so a replacement that contains the word is not
    // replaced again.
    for (size_t at = 0; (at = text.find(word, at)) != std::string::npos; at += by.size()) text.replace(at, word.size(), by);
    return text;
}

// The message goes in first: the words it may hold are not the template's.
std::string fill_reply(const std::string& tpl, const std::string& message,
                       const std::vector<std::pair<std::string, std::string>>& words) {
    std::string page = tpl;
    // The words are replaced while the message is still outside the page, so a "$$$" within the
    // message stays as it is.
    for (const auto& [word, by] : words) page = replace_word(page, word, by);
    const size_t at = page.find("MESSAGE");
    // Only the first MESSAGE is replaced, and an empty message leaves seven blanks in its place.
    if (at != std::string::npos) page.replace(at, 7, message.empty() ? std::string(7, ' ') : message);
    return page;
}

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// '+' and %XX decoded: 0, or -1 for an escape that is not two hex digits.
int url_decode(const std::string& in, std::string* out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '+') {
            *out += ' ';
        } else if (in[i] == '%') {
            // The bounds checks turn an escape cut off by the end of the text into -1: "%4" has no
            // second digit and fails, while "%41" gives 4 and 1, hence 0x41, the letter A.
            const int hi = i + 1 < in.size() ? hex_value(in[i + 1]) : -1;
            const int lo = i + 2 < in.size() ? hex_value(in[i + 2]) : -1;
            // On failure *out keeps what was decoded so far, so the caller has to discard it, as
            // http_parse_form does.
            if (hi < 0 || lo < 0) return -1;
            *out += static_cast<char>(hi << 4 | lo);
            // Skips the two digits; the loop's own step takes the percent sign.
            i += 2;
        } else {
            *out += in[i];
        }
    }
    return 0;
}

}  // namespace

// Chooses the maker by the code's method digit. For example, 6357026 is 0x610022 and gives 2, the
// internal password, and 3276850 is 0x320032 and gives 3, S/Key.
int http_make_auth_html(const http_auth_page_ctx& ctx, uint32_t code, std::string* page, std::string* answer) {
    // Cleared first, so that HTTP_PAGE_NONE and the errors leave an empty page, which
    // set_html_redirect_uri refuses.
    page->clear();
    switch ((code >> 4) & 0xf) {
    case 2: return make_internal_html(ctx, code, page);
    case 3: return make_skey_html(ctx, code, page, answer);
    case 4: return make_securid_html(ctx, code, page);
    default: qx_error_log(0, 0, "http_make_auth_html : unsupported auth method: %x", code); return HTTP_PAGE_ERROR;
    }
}

// Builds the page from the reply templates: user_selectable 0 gets the generate form, 1 both forms
// with a rule between them, and 2 the enter form. The URL placeholders are still in the result.
std::string securid_page_text(int kind, const std::string& message, const http_auth_page_ctx& ctx) {
    if (kind == HTTP_REPLY_FINAL) return fill_reply(kSidReplyFinal, message, {});
    std::string tpl = std::string("<HTML><HEAD><TITLE> New SecurID PIN </TITLE></HEAD>\n<BODY>\n<H1> New SecurID PIN ") +
                      "</H1>\nMESSAGE\nA new PIN is required. <HR WIDTH=\"100%\">\n";
    // The PIN the user may not choose is made; one the user must choose is typed.
    if (ctx.user_selectable != 0) tpl += kSidReplyEnter;
    if (ctx.user_selectable == 1) tpl += "<HR WIDTH=\"100%\">\n";
    if (ctx.user_selectable != 2) tpl += kSidReplyGenerate;
    tpl += kTail;
    return fill_reply(tpl, message,
                      {{"$$$", html_escape(securid_pin_rule_text(ctx.min_pin_len, ctx.max_pin_len, ctx.alphanumeric))}});
}

std::string skey_page_text(int kind, const std::string& message, int left) {
    if (kind == HTTP_REPLY_FINAL) return fill_reply(kSkeyReplyFinal, message, {});
    char count[16];
    // Padded to the three characters of the mark it replaces, so 5 becomes two blanks and a 5.
    snprintf(count, sizeof count, "%3d", left);
    return fill_reply(kSkeyReplyForm, message, {{"$$$", count}, {"***", count}});
}

// The last step for a page: it puts the real URLs in place of %ru and %ou. Both URLs are required
// even if the page uses only one. On -1 the page is left unchanged.
int set_html_redirect_uri(std::string* page, const std::string& redirect_url, const std::string& relative_url) {
    if (page->empty()) {
        qx_error_log(0, 0, "set_html_redirect_uri : auth_html is missing");
        return -1;
    }
    if (redirect_url.empty()) {
        qx_error_log(0, 0, "set_html_redirect_uri : redirect url is missing");
        return -1;
    }
    if (relative_url.empty()) {
        qx_error_log(0, 0, "set_html_redirect_uri : failed to get realtive url");
        return -1;
    }
    // The URLs land inside quoted attributes.
    const std::string ru = html_escape(redirect_url), ou = html_escape(relative_url);
    std::string out;
    // Reads the old page and writes to a new string, so a %ou or %ru inside an inserted URL is not
    // expanded again.
    for (size_t i = 0; i < page->size(); ++i) {
        if ((*page)[i] == '%' && page->compare(i, 3, "%ru") == 0) {
            out += ru;
            i += 2;
        } else if ((*page)[i] == '%' && page->compare(i, 3, "%ou") == 0) {
            out += ou;
            i += 2;
        } else {
            out += (*page)[i];
        }
        // Checked after each step, so a finished page is always shorter than kHttpAuthPageLimit,
        // and an oversized one is given up early.
        if (out.size() >= kHttpAuthPageLimit) {
            qx_error_log(0, 0, "set_html_redirect_uri: too long html");
            return -1;
        }
    }
    *page = std::move(out);
    return 0;
}

int au_kind_matches_scheme(int scheme, int kind) {
    // Pairs of scheme and engine kind. They agree with the table in http_engine_kind_of_scheme for
    // schemes 1 to 7, and the two must be changed together. Schemes 3 and 4 share kind 5, and
    // scheme 0 matches no kind.
    static const int pairs[][2] = {{1, 1}, {2, 2}, {3, 5}, {4, 5}, {5, 7}, {6, 4}, {7, 8}};
    for (const auto& p : pairs)
        if (p[0] == scheme && p[1] == kind) return 1;
    return 0;
}

int http_engine_kind_of_scheme(int scheme) {
    static const int kinds[] = {6, 1, 2, 5, 5, 7, 4, 8};
    // Scheme 0 and numbers outside the table give 6, so the index never leaves the array.
    return scheme >= 0 && scheme < 8 ? kinds[scheme] : 6;
}

// Splits the post into decoded pairs in their order. It is all or nothing: -1 leaves *out empty,
// while an empty body is a valid form without fields.
int http_parse_form(const std::string& body_in, http_form_data* out) {
    out->clear();
    std::string body = body_in;
    // One line end after the fields is not part of the last value. It is dropped before the length
    // check and so does not count towards the limit.
    if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0) body.resize(body.size() - 2);
    if (body.size() > kHttpFormBodyLimit) return -1;
    size_t from = 0;
    // Each round sets from one past the separator or the end, which ends the loop: for "a=1&b=2",
    // 7 bytes long, from goes 0, 4, 8. An empty part, as after a trailing "&", is skipped.
    while (from <= body.size()) {
        size_t end = body.find('&', from);
        if (end == std::string::npos) end = body.size();
        const std::string part = body.substr(from, end - from);
        from = end + 1;
        if (part.empty()) continue;
        const size_t eq = part.find('=');
        std::string name, value;
        // The split at the first "=" comes before the decoding, so an encoded %3D stays part of
        // the name or value, and "a=b=c" gives the value "b=c". A part without "=" is a name with
        // an empty value.
        if (url_decode(part.substr(0, eq), &name) != 0 ||
            url_decode(eq == std::string::npos ? "" : part.substr(eq + 1), &value) != 0) {
            out->clear();
            return -1;
        }
        // A repeated name refuses the whole post, so no answer is ambiguous. The names are
        // compared decoded, so "a" and "%61" count as the same.
        if (http_form_value(*out, name)) {
            out->clear();
            return -1;
        }
        out->emplace_back(std::move(name), std::move(value));
    }
    return 0;
}

// The pointer leads into form and holds only while form is alive and unchanged. A field sent empty
// gives a pointer to an empty string, and only a missing one gives null.
const std::string* http_form_value(const http_form_data& form, const std::string& name) {
    for (const auto& [n, v] : form)
        if (n == name) return &v;
    return nullptr;
}

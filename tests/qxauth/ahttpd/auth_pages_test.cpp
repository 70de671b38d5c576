// The authentication pages, checked by parsing their forms as a browser
// would post them, and the reader of the posted bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/ahttpd_auth_pages.h"
#include "qxauth/au/au.h"
#include "tests/qxauth/ahttpd/auth_form_parse.h"

namespace {

using auth_pages_test::Form;
using auth_pages_test::forms_of;

// One row pairs a context and a question code with the outcome expected of http_make_auth_html. An
// empty forms list means the page must hold no form at all.
struct PageCase {
    const char* label;
    uint32_t code;
    // The rows use has_pin_info 0 for PIN properties not at hand, user_selectable 0, 1 or 2 for
    // system chooses, either, or user must choose, and skey_left -1 for a count not known. With
    // redirect 1, code 3866678 gives a final page where 0 gives none.
    int has_pin_info, user_selectable, skey_left, redirect;
    int result;
    std::vector<std::vector<std::string>> forms;  // each form's field names
    const char* text;                              // the page holds it, or null
};

TEST(AuthPages, EachQuestionGetsItsPageWithTheFieldsThatAnswerIt) {
    // The numeric field names are question codes in decimal: 3604533 is the code of the "chain
    // length asked" row and also a field of the form that answers it. The lists are compared
    // whole, so a field added, dropped or moved on a page fails its row.
    const std::vector<std::string> password = {"user", "6357026", "7077925", "7143461", "action"};
    const std::vector<std::string> chain = {"user", "3276850", "3604533", "3735603", "3473461", "action"};
    const std::vector<std::string> generate = {"user", "1441858", "1114181", "action"};
    const std::vector<std::string> enter = {"user", "1441858", "1245253", "1114181", "1179717", "action"};
    // This differs from generate by 1179717 alone. When the user may choose, the page holds two
    // forms, and that field carries the answer that tells them apart.
    const std::vector<std::string> auto_pin = {"user", "1441858", "1114181", "1179717", "action"};
    const std::vector<std::string> enter_next = {"user",    "1441858", "1507395", "1245253",
                                                 "1114181", "1179717", "action"};
    // The chain offer depends on skey_left: with 10 left the form is made, with 1 the page is
    // final, with 0 nothing is shown, and with -1 it is an error.
    const PageCase cs[] = {
        {"expired password", 7077925, 0, 0, -1, 0, HTTP_PAGE_MADE_FORM, {password},
         "Your password has expired. Please enter a new one."},
        {"retyped wrong", 0x6a0220, 0, 0, -1, 0, HTTP_PAGE_MADE_FORM, {password},
         "You failed to verify the password. Please try again."},
        {"new password weak", 0x690220, 0, 0, -1, 0, HTTP_PAGE_MADE_FORM, {password},
         "The new password is too weak."},
        {"password changed", 6422816, 0, 0, -1, 0, HTTP_PAGE_MADE_FINAL, {}, "HREF=\"%ou\""},
        {"password asked", 6357026, 0, 0, -1, 0, HTTP_PAGE_ERROR, {}, nullptr},
        {"chain offered", 3473461, 0, 0, 10, 0, HTTP_PAGE_MADE_FORM, {chain},
         "You have only 10 one time passwords left."},
        {"chain offered, one left", 3473461, 0, 0, 1, 0, HTTP_PAGE_MADE_FINAL, {}, "protocol aborted."},
        {"chain offered, none left", 3473461, 0, 0, 0, 0, HTTP_PAGE_NONE, {}, nullptr},
        {"chain offered, count unknown", 3473461, 0, 0, -1, 0, HTTP_PAGE_ERROR, {}, nullptr},
        {"S/Key notice", 3342390, 0, 0, 10, 0, HTTP_PAGE_NONE, {}, nullptr},
        {"chain length asked", 3604533, 0, 0, 10, 0, HTTP_PAGE_MADE_FORM, {chain}, nullptr},
        {"S/Key denied", 4194864, 0, 0, 10, 0, HTTP_PAGE_MADE_FORM, {chain},
         "S/key password not authorized. Please reenter."},
        {"chain accepted, by challenge", 3866678, 0, 0, 10, 0, HTTP_PAGE_NONE, {}, nullptr},
        {"chain accepted, by form", 3866678, 0, 0, 10, 1, HTTP_PAGE_MADE_FINAL, {}, "HREF=\"%ru\""},
        {"S/Key failure, by form", 0x3d0230, 0, 0, 10, 1, HTTP_PAGE_MADE_FINAL, {}, nullptr},
        {"S/Key failure, by challenge", 0x3d0230, 0, 0, 10, 0, HTTP_PAGE_NONE, {}, nullptr},
        {"PIN, system chooses", 1114181, 1, 0, -1, 0, HTTP_PAGE_MADE_FORM, {generate}, "Generate New PIN"},
        {"PIN, user may choose", 1114181, 1, 1, -1, 0, HTTP_PAGE_MADE_FORM, {enter, auto_pin},
         "If you want to generate a new PIN automatically:"},
        {"PIN, user must choose", 1114181, 1, 2, -1, 0, HTTP_PAGE_MADE_FORM, {enter}, "Enter new PIN:"},
        {"PIN without its properties", 1114181, 0, 0, -1, 0, HTTP_PAGE_ERROR, {}, nullptr},
        {"bad PIN", 1835584, 1, 2, -1, 0, HTTP_PAGE_MADE_FORM, {enter}, "Illegal new PIN. Please reenter."},
        // The next passcode goes with every PIN form, not only the generate one.
        {"next code, system chooses", 1507395, 1, 0, -1, 0, HTTP_PAGE_MADE_FORM,
         {{"user", "1441858", "1507395", "1114181", "action"}}, "Passcode not authorized by SecurID."},
        {"next code, user may choose", 1507395, 1, 1, -1, 0, HTTP_PAGE_MADE_FORM,
         {enter_next, {"user", "1441858", "1507395", "1114181", "1179717", "action"}}, nullptr},
        {"next code, user must choose", 1507395, 1, 2, -1, 0, HTTP_PAGE_MADE_FORM, {enter_next}, nullptr},
        {"PIN notice", 0x150145, 1, 0, -1, 0, HTTP_PAGE_NONE, {}, nullptr},
        {"PIN accepted", 0x180046, 1, 0, -1, 0, HTTP_PAGE_MADE_FINAL, {}, "HREF=\"%ru\""},
        {"another scheme", 0x510012, 0, 0, -1, 0, HTTP_PAGE_ERROR, {}, nullptr},
    };
    for (const PageCase& c : cs) {
        // The label names the row in failure messages. A failed ASSERT below leaves the whole
        // test, so the rows after it do not run.
        SCOPED_TRACE(c.label);
        http_auth_page_ctx ctx;
        ctx.user = "alice";
        ctx.text = "engine says";
        ctx.has_pin_info = c.has_pin_info;
        ctx.user_selectable = c.user_selectable;
        ctx.skey_left = c.skey_left;
        ctx.redirect = c.redirect;
        // The page starts with old text, so the rows that make no page also prove that it gets
        // cleared.
        std::string page = "stale", answer;
        ASSERT_EQ(http_make_auth_html(ctx, c.code, &page, &answer), c.result);
        const std::vector<Form> forms = forms_of(page);
        // The counts must match before the loop indexes c.forms with the same i. A cleared page
        // parses to no forms, which fits the rows with an empty list.
        ASSERT_EQ(forms.size(), c.forms.size()) << page;
        for (size_t i = 0; i < forms.size(); ++i) {
            EXPECT_EQ(forms[i].names, c.forms[i]) << page;
            EXPECT_EQ(forms[i].method, "POST");
            // The page still holds the token here. Putting in the real URL is a separate step,
            // done by set_html_redirect_uri.
            EXPECT_EQ(forms[i].action, "%ru");
            EXPECT_EQ(forms[i].values.at("user"), "alice");
        }
        if (c.text) {
            EXPECT_NE(page.find(c.text), std::string::npos) << page;
        }
        if (c.result == HTTP_PAGE_MADE_FORM || c.result == HTTP_PAGE_MADE_FINAL) {
            // The closing text is 16 characters long: two tags of 7 and the line end of 2.
            // Comparing the tail shows that nothing follows it.
            EXPECT_EQ(page.substr(page.size() - 16), "</BODY></HTML>\r\n");
        } else {
            EXPECT_TRUE(page.empty());
        }
        // Just one case answers the question by itself: a chain offered with no passwords left
        // gives "no" and shows no page.
        EXPECT_EQ(answer, c.code == 3473461 && c.skey_left == 0 ? "no" : "");
    }
}

TEST(AuthPages, ThePinFormsChooseAnswersThatLeadTheEngineTheirWay) {
    http_auth_page_ctx ctx;
    ctx.has_pin_info = 1;
    ctx.user_selectable = 1;
    ctx.min_pin_len = 4;
    ctx.max_pin_len = 8;
    std::string page;
    // The answer argument is left out here, so a caller that needs just the page may omit it.
    ASSERT_EQ(http_make_auth_html(ctx, 1114181, &page), HTTP_PAGE_MADE_FORM);
    const std::vector<Form> forms = forms_of(page);
    ASSERT_EQ(forms.size(), 2u);
    // Go on, then "generate?": no for the typed PIN, yes for the other form.
    EXPECT_EQ(forms[0].values.at("1114181"), "Yes");
    EXPECT_EQ(forms[0].values.at("1179717"), "No");
    EXPECT_EQ(forms[1].values.at("1179717"), "Yes");
    EXPECT_NE(page.find("Enter a new PIN containing 4 to 8 digits"), std::string::npos) << page;
    struct R {
        int min, max, alnum;
        const char* text;
    };
    // Equal bounds collapse to one number, so 6 and 6 read "6 characters", and the alnum flag
    // picks "characters" over "digits".
    const R rs[] = {{4, 8, 0, "4 to 8 digits"}, {6, 6, 1, "6 characters"}, {1, 20, 1, "1 to 20 characters"}};
    for (const R& r : rs) EXPECT_EQ(securid_pin_rule_text(r.min, r.max, r.alnum), r.text);
}

// One context has to bring every code in the list to a page: skey_left 5 lets the chain be
// offered, redirect 1 gives 3866678 its final page, and has_pin_info serves the PIN codes.
TEST(AuthPages, NamesAndEngineTextsAreEscaped) {
    http_auth_page_ctx ctx;
    ctx.user = "x\"><script>alert(1)</script>";
    ctx.text = "<img src=x onerror=alert(2)>";
    ctx.skey_left = 5;
    ctx.redirect = 1;
    ctx.has_pin_info = 1;
    for (uint32_t code : {7077925u, 3473461u, 3670070u, 1114181u, 1638976u, 6422816u, 3866678u}) {
        std::string page;
        const int r = http_make_auth_html(ctx, code, &page);
        ASSERT_TRUE(r == HTTP_PAGE_MADE_FORM || r == HTTP_PAGE_MADE_FINAL) << code;
        EXPECT_EQ(page.find("<script"), std::string::npos) << page;
        EXPECT_EQ(page.find("<img"), std::string::npos) << page;
        // The scanner does not decode entities, so the value it reads must equal the escaped name.
        // A raw quote would end the attribute early and leave just "x". Final pages without forms
        // pass through this loop untouched.
        for (const Form& f : forms_of(page)) EXPECT_EQ(f.values.at("user"), html_escape(ctx.user));
    }
}

TEST(AuthPages, UrlTokensAreFilledWithinThePageLimit) {
    struct U {
        std::string page;
        std::string ru, ou;
        int result;
        std::string filled;  // the page after, when it was filled
    };
    // The filled page must stay below the limit. With limit - 9 characters in front, the 8 of
    // "/0123456" make limit - 1 and are accepted, while the 9 of "/01234567" reach the limit and
    // are refused.
    const std::string near(kHttpAuthPageLimit - 9, 'x');
    // Every occurrence of a token is replaced and the URL is HTML-escaped on the way in. A doubled
    // percent sign is no escape: in "%%ru" the first stays and the rest is the token, giving
    // "%/f". Unknown tokens such as "%r" stay as they are.
    const U us[] = {
        {"<A HREF=\"%ru\">a</A><FORM ACTION=\"%ru\">", "/f1", "/o", 0, "<A HREF=\"/f1\">a</A><FORM ACTION=\"/f1\">"},
        {"go %ou, %r, %o, %%ru", "/f", "/o?a=1&b=2", 0, "go /o?a=1&amp;b=2, %r, %o, %/f"},
        {"%ru", "\"><script>", "/o", 0, "&quot;&gt;&lt;script&gt;"},
        {near + "%ru", "/0123456", "/o", 0, near + "/0123456"},
        {near + "%ru", "/01234567", "/o", -1, ""},
        {"", "/f", "/o", -1, ""},
        {"%ru", "", "/o", -1, ""},
        {"%ou", "/f", "", -1, ""},
    };
    for (const U& u : us) {
        std::string page = u.page;
        EXPECT_EQ(set_html_redirect_uri(&page, u.ru, u.ou), u.result) << u.page.substr(0, 40);
        // A refused call must leave the page exactly as it was, not partly filled.
        EXPECT_EQ(page, u.result == 0 ? u.filled : u.page);
    }
}

TEST(AuthPages, PostedBodiesAreReadFieldByField) {
    struct B {
        std::string body;
        int result;
        http_form_data fields;
    };
    // Fields are split before they are decoded, so %26 and %3D become plain characters of a value
    // and %2b stays a plus, while a bare plus becomes a space. Empty pieces and the final line end
    // are dropped. A repeated name or a broken escape refuses the whole body.
    const B bs[] = {
        {"user=alice&1441858=123456&action=Generate+New+PIN", 0,
         {{"user", "alice"}, {"1441858", "123456"}, {"action", "Generate New PIN"}}},
        {"a=%41%2b%26%3D&b=", 0, {{"a", "A+&="}, {"b", ""}}},
        {"a=1&&b=2\r\n", 0, {{"a", "1"}, {"b", "2"}}},
        {"novalue&x=1", 0, {{"novalue", ""}, {"x", "1"}}},
        {"", 0, {}},
        // A name inside another field's value is no field of its own.
        {"user=password%3Dx&password2=y", 0, {{"user", "password=x"}, {"password2", "y"}}},
        {"a=1&a=2", -1, {}},
        {"a=%4", -1, {}},
        {"a=%zz", -1, {}},
        {"a=%", -1, {}},
        {"a=" + std::string(kHttpFormBodyLimit, 'v'), -1, {}},
    };
    for (const B& b : bs) {
        // The old entry must be gone after success and failure alike, so a refused body leaves no
        // fields behind.
        http_form_data got = {{"stale", "x"}};
        EXPECT_EQ(http_parse_form(b.body, &got), b.result) << b.body.substr(0, 40);
        EXPECT_EQ(got, b.fields) << b.body.substr(0, 40);
    }
    http_form_data form;
    ASSERT_EQ(http_parse_form("password2=y&user=u", &form), 0);
    // Lookup goes by the whole name: "password" must not find "password2", though it is a prefix
    // of it.
    EXPECT_EQ(http_form_value(form, "password"), nullptr);
    ASSERT_NE(http_form_value(form, "user"), nullptr);
    EXPECT_EQ(*http_form_value(form, "user"), "u");
}

}  // namespace

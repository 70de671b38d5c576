/*
 * Opens the Entelligence dialog once per row with a scripted user who flips the box or leaves it,
 * then presses OK. The handler reads the box before any click, since its starting state is lost
 * afterwards, and the two options are compared when the call has returned.
 */
#include <gtest/gtest.h>

#include "platform/ui/dialog.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "win32/QXenc/qxenc_certdlg.h"

// The box starts as the opposite of the option; OK gives the option the
// opposite of the box, and "don't use" also turns the certificate off.
TEST(EntelligenceDialog, TheBoxAndTheOptions) {
    struct Case {
        bool use_before;
        bool click;
        bool checked_at_start;
        bool use_after;
        bool cert_after;
    } cases[] = {
        {true, false, false, true, true},
        {true, true, false, false, false},
        {false, false, true, false, false},
        {false, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.use_before << c.click);
        // cert starts as true in each row, so a false must come from the dialog. In the third row
        // nothing is flipped, yet OK alone turns it off.
        bool use = c.use_before, cert = true, checked = false;
        std::string text;
        QxScriptedUser user;
        user.on_dialog(QXENC_IDD_ENTELLIGENCE, [&](HWND d) {
            checked = IsDlgButtonChecked(d, QXENC_ENT_DONT_USE) != 0;
            text = qx_dlg_item_text(d, QXENC_ENT_TEXT);
            if (c.click) QxScriptedUser::click(d, QXENC_ENT_DONT_USE);
            QxScriptedUser::click(d, IDOK);
        });
        EXPECT_EQ(qxenc_entelligence_dialog(0, "You can change it later.", &use, &cert), IDOK);
        EXPECT_EQ(checked, c.checked_at_start);
        EXPECT_EQ(text, "You can change it later.");
        EXPECT_EQ(use, c.use_after);
        EXPECT_EQ(cert, c.cert_after);
    }
}

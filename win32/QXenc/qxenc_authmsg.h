// The authentication result dialog (129) and the texts it shows: the word
// wrap shared with the unified dialog, and the user-message file
// AuthMsg.txt of the install directory.
#pragma once

#include <string>

#include "platform/ui/uitypes.h"

struct SiteCredentials;

// Cuts text into lines of at most width characters, at the first newline or
// else at the last blank or tab when a word would be split; leading blanks
// of each line are dropped; lines are joined by "\r\n".
std::string qxenc_word_wrap(const std::string& text, size_t width);
// Carriage returns plus one.
int qxenc_line_count(const std::string& text);

// The section of key in a user-message file's text: "#" lines are
// comments; "<key>\t<text>" starts a section, each following line that
// begins with a tab continues it; each line's text after its tab is
// followed by "\n". Lines are cut at 1024 characters and a line's CR
// before its newline is dropped. Empty when the key has no section.
std::string qxenc_auth_msg_section(const std::string& file_text, const std::string& key);
// The same from a file; empty when it cannot be read.
std::string qxenc_auth_msg_read(const std::string& path, const std::string& key);

// Control ids of the result dialog.
constexpr int QXENC_IDD_AUTH_RESULT = 129;
constexpr int QXENC_RESULT_PROMPT = 1109;
constexpr int QXENC_RESULT_POLICY = 1110;
constexpr int QXENC_RESULT_USER = 1178;

// Colours of the texts.
constexpr UINT QXENC_BLUE = 0x00ff0000;  // as COLORREF: 0x00bbggrr
constexpr UINT QXENC_RED = 0x000000ff;

// How the result dialog lays out its three texts.
struct QxencResultLayout {
    int layout = 7;  // 0..7 by the texts present
    bool prompt = false, policy = false, user = false;
    bool prompt_scroll = false, policy_scroll = false, user_scroll = false;
    UINT prompt_colour = QXENC_RED, policy_colour = QXENC_RED, user_colour = QXENC_RED;
    bool topmost = false;
    bool closes_itself = false;  // after 10 s
};
// The texts as shown (already wrapped).
QxencResultLayout qxenc_result_layout(const std::string& prompt, const std::string& policy,
                                      const std::string& user_message, bool authenticated);

// The result dialog on the entry: IDOK for an authenticated request, IDCANCEL
// otherwise. The user message comes from AuthMsg.txt of install_dir when
// use_file is set.
int qxenc_result_dialog(HWND parent, const SiteCredentials& entry, bool authenticated, const std::string& install_dir,
                        bool use_file);
// Adds the dialog's template (once).
void qxenc_result_dialog_template();

// The Certificates menu's dialogs and commands: the Entelligence choice
// (227), the choice of entrust.ini and its servers (186).
#pragma once

#include <string>

#include "platform/ui/uitypes.h"

constexpr int QXENC_IDD_ENTELLIGENCE = 227;
constexpr int QXENC_ENT_DONT_USE = 1200;
constexpr int QXENC_ENT_TEXT = 1201;

// The choice: the box starts checked when Entelligence is off; OK sets it
// to the opposite of the box, and a checked box also turns the certificate
// choice off. text (when not empty) is shown above the box. The result.
int qxenc_entelligence_dialog(HWND parent, const std::string& text, bool* use_entelligence, bool* use_cert);

// Menu ids of the Certificates menu.
constexpr UINT QXENC_ID_SELECT_INI = 32804;
constexpr UINT QXENC_ID_CONFIGURE_INI = 32807;
constexpr UINT QXENC_ID_ENTELLIGENCE = 33930;

// Runs a Certificates menu command on the options of the site database:
// 1 when it changed something (for Create and Recover: when their thread
// started), 0 when not, -1 for an id not built here.
int qxenc_cert_command(HWND frame, UINT id);

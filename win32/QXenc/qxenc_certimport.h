// Certificates > Import: a PKCS#12 file and its password (dialog 222) into
// an Entrust profile saved through the CertUtil kit (dialog 224 "Save As").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/uitypes.h"

constexpr int QXENC_IDD_IMPORT = 222;
constexpr int QXENC_IMPORT_FILE = 1115;
constexpr int QXENC_IMPORT_PASSWORD = 1116;
constexpr int QXENC_IMPORT_BROWSE = 1117;

constexpr int QXENC_IDD_SAVE_AS = 224;
constexpr int QXENC_SAVE_FILE = 1118;
constexpr int QXENC_SAVE_VERIFY = 1119;
constexpr int QXENC_SAVE_BROWSE = 1120;
constexpr int QXENC_SAVE_PASSWORD = 1124;

constexpr UINT QXENC_ID_IMPORT = 33928;

// The refusals the profile forms share (strings 173 and 151).
constexpr const char* QXENC_TEXT_FIELDS_EMPTY = "None of the fields may be empty";
constexpr const char* QXENC_TEXT_NO_MATCH = "Verification does not match password";

// What the PKCS#12 reader gave; the key bytes are wiped when it dies.
struct QxencImported {
    std::vector<uint8_t> key;   // PKCS#8
    std::vector<uint8_t> cert;  // DER
    std::vector<uint8_t> ca;    // DER, empty when none
    QxencImported() = default;
    QxencImported(const QxencImported&) = delete;
    QxencImported& operator=(const QxencImported&) = delete;
    ~QxencImported();
};

// The profile name proposed for an import file: its directory, its file
// name up to the first ".", then ".epf".
std::string qxenc_proposed_profile_name(const std::string& import_file);

// Reads the file (whole) with the password: 0 or the reader's -3 (then
// *warning holds its text) fill *out; otherwise *message holds what to show
// and nothing is kept.
int qxenc_read_pkcs12(const std::string& file, const char* password, QxencImported* out, std::string* message);

// Dialog 224 over the kit: 0 saved, -1 failed (the reason was shown), -2
// cancelled. ini is the entrust.ini path the kit starts with.
int qxenc_save_imported_profile(HWND parent, const std::string& import_file, const QxencImported& material,
                                const std::string& ini);

// The form itself on a kit session that holds the imported material: 0
// saved, -1 failed, -2 cancelled.
int qxenc_save_as_dialog(HWND parent, void* session, const std::string& proposed);

// The Import command: 1 when a profile was saved, 0 otherwise.
int qxenc_import_command(HWND frame);

// The profile file dialog of the profile forms (save: overwrite prompt;
// else the file must exist), starting in the directory of option certfile;
// the chosen path goes into the edit.
void qxenc_browse_profile(HWND dlg, int edit, bool save);
// Overwrites a typed secret before it is dropped.
void qxenc_wipe(std::string* s);

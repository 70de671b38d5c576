/*
 * Reads and rewrites the manager and directory server entries of entrust.ini while leaving its
 * other lines in place. The text is parsed into host and port pairs, a modal form edits them and
 * turns each host into a dotted IPv4 address, and the writer merges the result back into the same
 * text. Reader and writer share the helpers for sections and keys, so both must go on agreeing on
 * what counts as a match. The file itself is touched only after OK, through a temporary file that
 * is renamed over it.
 */
#include "win32/QXenc/qxenc_certini.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "lib/qxu/qxresolver.h"
#include "platform/ui/dialog.h"
#include "platform/ui/msgbox.h"
#include "win32/QXenc/qxenc_report.h"

namespace {

constexpr const char* kSection = "Entrust Settings";

std::string trim(const std::string& s) {
    // The carriage return is in the set because lines are split at the line feed alone, and files
    // with CRLF endings would otherwise keep it in their values.
    const char* ws = " \t\r";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

bool is_section(const std::string& line, std::string* name) {
    const std::string t = trim(line);
    if (t.size() < 2 || t[0] != '[') return false;
    // Text after the bracket is ignored and blanks inside it are dropped, so "[ Entrust Settings ]
    // x" still names the section.
    const size_t close = t.find(']');
    if (close == std::string::npos) return false;
    *name = trim(t.substr(1, close - 1));
    return true;
}

// The key of a "key = value" line, empty for others.
std::string key_of(const std::string& line, std::string* value) {
    const std::string t = trim(line);
    // Comment lines give an empty key, which matches neither name the callers look for, so a
    // commented-out "Manager=" is neither read nor replaced.
    if (t.empty() || t[0] == ';' || t[0] == '#') return "";
    const size_t eq = t.find('=');
    if (eq == std::string::npos) return "";
    if (value) *value = trim(t.substr(eq + 1));
    return trim(t.substr(0, eq));
}

void split(const std::string& value, std::string* host, std::string* port) {
    const std::string v = value.substr(0, 128);
    const size_t plus = v.find('+');
    *host = trim(v.substr(0, plus));
    *port = plus == std::string::npos ? "" : trim(v.substr(plus + 1));
}

}  // namespace

QxencEntrustServers qxenc_entrust_servers_read(const std::string& ini_text) {
    // Defaults in the file's own form: "+709" splits into an empty host and port 709. They stand
    // only while the key is absent, since an entry with an empty value replaces them.
    std::string manager = "+709", server = "+389";
    bool inside = false;
    bool seen_manager = false, seen_server = false;
    for (const std::string& line : lines_of(ini_text)) {
        std::string name;
        if (is_section(line, &name)) {
            inside = strcasecmp(name.c_str(), kSection) == 0;
            continue;
        }
        if (!inside) continue;
        std::string value;
        const std::string key = key_of(line, &value);
        // The first entry of a name counts and later ones are ignored; the writer replaces that
        // same first entry.
        if (!seen_manager && strcasecmp(key.c_str(), "Manager") == 0) {
            manager = value;
            seen_manager = true;
        } else if (!seen_server && strcasecmp(key.c_str(), "Server") == 0) {
            server = value;
            seen_server = true;
        }
    }
    QxencEntrustServers s;
    split(manager, &s.manager_host, &s.manager_port);
    split(server, &s.server_host, &s.server_port);
    return s;
}

std::string qxenc_entrust_servers_write(const std::string& ini_text, const QxencEntrustServers& s) {
    const std::string manager = "Manager=" + s.manager_host + "+" + s.manager_port;
    const std::string server = "Server=" + s.server_host + "+" + s.server_port;
    std::vector<std::string> lines = lines_of(ini_text);
    bool inside = false, wrote_manager = false, wrote_server = false;
    // Index at which missing entries are inserted, or npos while the section has not been found.
    // It is the line count if the section runs to the end of the file, and the index of the next
    // header otherwise.
    size_t section_end = std::string::npos;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string name;
        if (is_section(lines[i], &name)) {
            if (inside) section_end = i;
            inside = strcasecmp(name.c_str(), kSection) == 0;
            if (inside) section_end = lines.size();
            continue;
        }
        if (!inside) continue;
        const std::string key = key_of(lines[i], nullptr);
        if (strcasecmp(key.c_str(), "Manager") == 0 && !wrote_manager) {
            lines[i] = manager;
            wrote_manager = true;
        } else if (strcasecmp(key.c_str(), "Server") == 0 && !wrote_server) {
            lines[i] = server;
            wrote_server = true;
        }
    }
    std::vector<std::string> added;
    if (!wrote_manager) added.push_back(manager);
    if (!wrote_server) added.push_back(server);
    // Without the section, it is appended with both entries, as neither can have been replaced. An
    // empty text thus becomes a header and two lines.
    if (section_end == std::string::npos) {
        lines.push_back(std::string("[") + kSection + "]");
        lines.insert(lines.end(), added.begin(), added.end());
    } else {
        // Inserting before the next header keeps the new entries inside their section; at the end
        // of the file they would belong to the last one.
        lines.insert(lines.begin() + static_cast<long>(section_end), added.begin(), added.end());
    }
    std::string out;
    // Each line gets a line feed, so the result ends in one even if the text read did not.
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

bool qxenc_resolve_host(std::string* host) {
    in_addr a{};
    // A dotted address is left exactly as typed and needs no lookup. The host is overwritten only
    // on success, so a failed lookup leaves the name intact.
    if (inet_pton(AF_INET, host->c_str(), &a) == 1) return true;
    if (host->empty()) return false;
    // The hosts file, then the system's DNS resolver.
    std::vector<uint8_t> bytes(256 * 4);
    // Room for 256 IPv4 addresses of four bytes each, with one more slot that stays null to end
    // the list. The hostent borrows both vectors, so they must live as long as it does.
    std::vector<char*> slots(257, nullptr);
    for (size_t i = 0; i < 256; ++i) slots[i] = reinterpret_cast<char*>(&bytes[4 * i]);
    hostent entry{};
    entry.h_addr_list = slots.data();
    uint32_t found = 0;
    if (do_resolvename(&entry, QX_NS_HOSTS, host->c_str()) > 0) {
        std::memcpy(&found, entry.h_addr_list[0], 4);
    } else if (hostent* he = qx_gethostbyname_dns(host->c_str()); he && he->h_addr_list && he->h_addr_list[0]) {
        std::memcpy(&found, he->h_addr_list[0], 4);
    } else {
        return false;
    }
    const uint32_t v = ntohl(found);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
    *host = text;
    return true;
}

namespace {

LRESULT ini_proc(HWND dlg, UINT msg, WPARAM wParam, LPARAM, void* data) {
    auto* s = static_cast<QxencEntrustServers*>(data);
    if (msg == WM_INITDIALOG) {
        SetDlgItemText(dlg, QXENC_INI_MANAGER_HOST, s->manager_host.c_str());
        SetDlgItemText(dlg, QXENC_INI_MANAGER_PORT, s->manager_port.c_str());
        SetDlgItemText(dlg, QXENC_INI_SERVER_HOST, s->server_host.c_str());
        SetDlgItemText(dlg, QXENC_INI_SERVER_PORT, s->server_port.c_str());
        return 1;
    }
    if (msg == WM_COMMAND && LOWORD(wParam) == IDOK) {
        // Edited as a separate copy: if the second host fails after the first was resolved, the
        // caller's values and the text in the edits are both unchanged. An empty host is refused
        // as well.
        QxencEntrustServers typed;
        typed.manager_host = qx_dlg_item_text(dlg, QXENC_INI_MANAGER_HOST);
        typed.manager_port = qx_dlg_item_text(dlg, QXENC_INI_MANAGER_PORT);
        typed.server_host = qx_dlg_item_text(dlg, QXENC_INI_SERVER_HOST);
        typed.server_port = qx_dlg_item_text(dlg, QXENC_INI_SERVER_PORT);
        if (!qxenc_resolve_host(&typed.manager_host) || !qxenc_resolve_host(&typed.server_host)) {
            show_message_text("Cannot resolve name!", MB_OK | MB_ICONERROR, 0);
            return 1;  // stays open
        }
        *s = typed;
        EndDialog(dlg, IDOK);
        return 1;
    }
    return 0;
}

void ini_template() {
    static std::once_flag once;
    std::call_once(once, [] {
        QxDialogTemplate t;
        t.id = QXENC_IDD_ENTRUST_INI;
        t.title = "Configure Entrust.INI";
        t.w = 240;
        t.h = 110;
        constexpr UINT tab = QX_WS_TABSTOP;
        t.controls = {
            {1104, QX_CTL_GROUP, "CA Manager", 4, 4, 232, 36, 0, 0},
            {QXENC_INI_MANAGER_HOST, QX_CTL_EDIT, "", 10, 18, 150, 12, tab, 256},
            {QXENC_INI_MANAGER_PORT, QX_CTL_EDIT, "", 170, 18, 60, 12, tab, 5},
            {1105, QX_CTL_GROUP, "Directory", 4, 44, 232, 36, 0, 0},
            {QXENC_INI_SERVER_HOST, QX_CTL_EDIT, "", 10, 58, 150, 12, tab, 256},
            {QXENC_INI_SERVER_PORT, QX_CTL_EDIT, "", 170, 58, 60, 12, tab, 5},
            {IDOK, QX_CTL_BUTTON, "OK", 120, 88, 50, 14, tab | QX_BS_DEFAULT, 0},
            {IDCANCEL, QX_CTL_BUTTON, "Cancel", 180, 88, 50, 14, tab, 0},
        };
        qx_ui_add_dialog_template(t);
    });
}

}  // namespace

int qxenc_configure_entrust_ini(HWND parent, const std::string& path) {
    if (path.empty() || path.size() >= 260) {
        show_message_id(154, MB_OK | MB_ICONERROR, 0);
        return -1;
    }
    std::string text;
    {
        // A file that cannot be opened leaves the text empty, so the form starts from the defaults
        // and OK creates the file.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream all;
        if (in) all << in.rdbuf();
        text = all.str();
    }
    QxencEntrustServers s = qxenc_entrust_servers_read(text);
    ini_template();
    if (qxenc_do_modal(QXENC_IDD_ENTRUST_INI, parent, ini_proc, &s) != IDOK) return 0;
    const std::string out = qxenc_entrust_servers_write(text, s);
    // The temporary file lies beside the target, so the rename stays in one directory and replaces
    // the old file in one step.
    const std::string tmp = path + ".new";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << out;
        if (!f) return -1;
    }
    // Written whole, then put in place: the toolkit never reads half a file.
    return std::rename(tmp.c_str(), path.c_str()) == 0 ? 1 : -1;
}

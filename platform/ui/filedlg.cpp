/*
 * Runs the open and save dialogs as a blocking exchange between two sides. The calling thread
 * waits in run, while whoever shows the dialog, possibly on another thread, reads the request with
 * qx_file_request and replies with qx_file_answer. A path is left in the shared request map and
 * the waiting thread is woken to take it; a cancel ends the window directly. g_mu guards the map
 * and is released before calls into the window model.
 */
#include "platform/ui/filedlg.h"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include "platform/ui/msgbox.h"
#include "platform/ui/ui_internal.h"
#include "platform/ui/window.h"

using namespace qxui;

namespace {

constexpr const char* kFileClass = "#32770file";

// ofn is a copy, so readers never touch the caller's struct. candidate counts only while pending
// is set.
struct Request {
    OPENFILENAME ofn;
    bool open = false;
    bool pending = false;
    std::string candidate;
};

std::mutex g_mu;
std::map<HWND, Request>& requests() {
    static auto* m = new std::map<HWND, Request>;
    return *m;
}

bool exists(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0;
}

// Only a dot in the last path component counts as an extension: with "txt", "/a.b/file" becomes
// "/a.b/file.txt", while "notes.md" stays as it is.
std::string with_extension(std::string path, const std::string& ext) {
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    if (!ext.empty() && (dot == std::string::npos || (slash != std::string::npos && dot < slash))) path += "." + ext;
    return path;
}

int run(OPENFILENAME* ofn, bool open) {
    if (!ofn) return 0;
    HWND dlg = make_window(kFileClass, ofn->title.empty() ? (open ? "Open" : "Save As") : ofn->title.c_str(), 0,
                           nullptr, nullptr);
    if (!dlg) return 0;
    with_window(dlg, [&](Window& w) {
        w.owner = ofn->hwndOwner;
        w.visible = true;
        w.modal = true;
    });
    {
        std::lock_guard lock(g_mu);
        // Stored before the notifications below, so a listener can already look up the request
        // when it hears of the dialog.
        requests()[dlg] = Request{*ofn, open, false, {}};
    }
    int was_disabled = ofn->hwndOwner ? EnableWindow(ofn->hwndOwner, 0) : 0;
    qx_ui_notify(QxUiChange::created, dlg);
    qx_ui_notify(QxUiChange::file_open, dlg);
    auto state = [&](bool* ended, bool* pending) {
        with_window(dlg, [&](Window& w) { *ended = w.ended; });
        std::lock_guard lock(g_mu);
        *pending = requests()[dlg].pending;
    };
    int result = 0;
    for (;;) {
        bool ended = false, pending = false;
        qx_ui_pump_until(
            [&] {
                state(&ended, &pending);
                return ended || pending;
            },
            -1);
        state(&ended, &pending);
        // Checked before the candidate, so a cancel wins over a path that is still waiting. The
        // result stays 0 and ofn->file is not touched.
        if (ended) break;
        std::string path;
        {
            std::lock_guard lock(g_mu);
            path = requests()[dlg].candidate;
            // Cleared as the path is taken, before the prompt. If the user declines to overwrite,
            // the loop waits for another answer, and a path sent during the prompt is picked up
            // then.
            requests()[dlg].pending = false;
        }
        // The prompt runs here, on the dialog's own thread, as its child.
        if (!open && (ofn->flags & OFN_OVERWRITEPROMPT) && exists(path) &&
            MessageBox(dlg, (path + " already exists.\nDo you want to replace it?").c_str(), "Save As",
                       MB_YESNO | MB_ICONEXCLAMATION) != IDYES)
            continue;
        ofn->file = path;
        result = 1;
        answer(dlg, IDOK);
        break;
    }
    if (ofn->hwndOwner && !was_disabled) EnableWindow(ofn->hwndOwner, 1);
    {
        std::lock_guard lock(g_mu);
        // From here on qx_file_answer finds no request for this dialog and returns 0.
        requests().erase(dlg);
    }
    DestroyWindow(dlg);
    qx_ui_notify(QxUiChange::closed, dlg);
    return result;
}

}  // namespace

int GetOpenFileName(OPENFILENAME* ofn) { return run(ofn, true); }
int GetSaveFileName(OPENFILENAME* ofn) { return run(ofn, false); }

std::vector<HWND> qx_ui_open_file_dialogs() {
    std::vector<HWND> out;
    std::lock_guard lock(g_mu);
    for (auto& [h, r] : requests()) out.push_back(h);
    return out;
}

bool qx_file_request(HWND dialog, OPENFILENAME* out, bool* open) {
    std::lock_guard lock(g_mu);
    auto it = requests().find(dialog);
    if (it == requests().end()) return false;
    if (out) *out = it->second.ofn;
    if (open) *open = it->second.open;
    return true;
}

// For a path, 1 means it was handed over, not that it was accepted, since run may still ask about
// overwriting. A missing file under OFN_FILEMUSTEXIST gives 0 and leaves the dialog waiting.
int qx_file_answer(HWND dialog, const char* path) {
    DWORD tid = 0;
    {
        std::lock_guard lock(g_mu);
        auto it = requests().find(dialog);
        if (it == requests().end()) return 0;
        if (path) {
            std::string p = with_extension(path, it->second.ofn.def_ext);
            if ((it->second.ofn.flags & OFN_FILEMUSTEXIST) && !exists(p)) return 0;
            it->second.candidate = p;
            it->second.pending = true;
        }
    }
    if (!path) return answer(dialog, IDCANCEL) ? 1 : 0;
    with_window(dialog, [&](Window& w) { tid = w.tid; });
    qx_ui_wake(tid);
    return 1;
}

// "Text|*.txt|All|*||" gives (Text, *.txt) and (All, *). A part counts only when a bar follows it,
// and a name left without a pattern is dropped.
std::vector<std::pair<std::string, std::string>> qx_filter_pairs(const std::string& filter) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < filter.size()) {
        size_t bar = filter.find('|', start);
        if (bar == std::string::npos) break;
        if (bar == start) break;  // "||" ends the list
        parts.push_back(filter.substr(start, bar - start));
        start = bar + 1;
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i + 1 < parts.size(); i += 2) out.emplace_back(parts[i], parts[i + 1]);
    return out;
}

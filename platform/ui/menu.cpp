/*
 * Keeps all menus in one table from handle to item list, under one lock, and runs popups as modal
 * windows. Popups nest by handle: an item with MF_POPUP holds the submenu's HMENU as its id, and
 * searches by command follow these links. Most edits go through with_item, which locks, finds the
 * item and hands over the menu that really holds it. A choice from a tracked popup comes back
 * through qx_popup_choose, which ends the modal loop in TrackPopupMenu; a choice from a menu bar
 * goes through qx_menu_command.
 */
#include "platform/ui/menu.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/ui/ui_internal.h"
#include "platform/ui/window.h"

using namespace qxui;

namespace {

struct MenuItem {
    UINT flags = 0;
    uintptr_t id = 0;  // command, or the popup's HMENU
    std::string text;
};

// The default item is kept as a position, not as a flag on the item, so inserting and removing
// must move it along. -1 means none.
struct Menu {
    std::vector<MenuItem> items;
    bool popup = false;
    int default_pos = -1;
};

// The mutex is recursive because functions that hold it call others that lock again: GetSystemMenu
// builds its menu with CreatePopupMenu and AppendMenu. Handles count up from 1, which leaves 0
// free to mean no menu.
struct Menus {
    std::recursive_mutex mu;
    std::map<HMENU, Menu> menus;
    HMENU next = 1;
    std::map<HWND, HMENU> bars;
    std::map<HWND, HMENU> system;
    std::map<int, std::function<void(HMENU)>> resources;
};

// Allocated once and not deleted, so the table can still be used while static objects are
// destroyed at exit.
Menus& menus() {
    static auto* m = new Menus;
    return *m;
}

// The caller holds the lock. The pointer stays good while other menus are added, since map nodes
// do not move, but not after this menu is erased.
Menu* find_menu(HMENU h) {
    auto it = menus().menus.find(h);
    return it == menus().menus.end() ? nullptr : &it->second;
}

// The position of an item, -1 when missing. By command the popups are
// searched too (as Windows does); *owner gets the menu holding it.
int locate(HMENU h, UINT item, UINT flags, HMENU* owner) {
    Menu* m = find_menu(h);
    if (!m) return -1;
    *owner = h;
    if (flags & MF_BYPOSITION) return item < m->items.size() ? static_cast<int>(item) : -1;
    for (size_t i = 0; i < m->items.size(); ++i) {
        const MenuItem& it = m->items[i];
        if (it.flags & MF_POPUP) {
            // The search goes depth first, so a match inside an earlier popup wins over a later
            // item of this menu. The inner call may have set *owner to the popup even when it
            // found nothing, hence the reset after it.
            int p = locate(static_cast<HMENU>(it.id), item, flags, owner);
            if (p >= 0) return p;
            *owner = h;
        } else if (!(it.flags & MF_SEPARATOR) && it.id == item) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Runs f under the lock with the menu that holds the item and the position there. By command this
// can be a submenu of h, so f must use the menu it is given. A missing menu or item returns fail.
template <class F>
int with_item(HMENU h, UINT item, UINT flags, int fail, F f) {
    std::lock_guard lock(menus().mu);
    HMENU owner = 0;
    int pos = locate(h, item, flags, &owner);
    if (pos < 0) return fail;
    return f(*find_menu(owner), pos);
}

HMENU make(bool popup) {
    std::lock_guard lock(menus().mu);
    HMENU h = menus().next++;
    menus().menus[h].popup = popup;
    return h;
}

// The popup handles are collected first because erasing the menu frees its items. Erasing before
// the recursion also ends it when a popup is reached twice: the second visit finds no menu and
// returns.
void destroy(HMENU h) {
    Menu* m = find_menu(h);
    if (!m) return;
    std::vector<HMENU> subs;
    for (auto& it : m->items)
        if (it.flags & MF_POPUP) subs.push_back(static_cast<HMENU>(it.id));
    menus().menus.erase(h);
    for (HMENU s : subs) destroy(s);
}

constexpr const char* kPopupClass = "#32768";

}  // namespace

HMENU CreateMenu() { return make(false); }
HMENU CreatePopupMenu() { return make(true); }

int DestroyMenu(HMENU h) {
    std::lock_guard lock(menus().mu);
    if (!find_menu(h)) return 0;
    destroy(h);
    return 1;
}

int IsMenu(HMENU h) {
    std::lock_guard lock(menus().mu);
    return find_menu(h) ? 1 : 0;
}

int InsertMenu(HMENU h, UINT position, UINT flags, uintptr_t id, const char* text) {
    std::lock_guard lock(menus().mu);
    Menu* m = find_menu(h);
    if (!m || ((flags & MF_POPUP) && !find_menu(static_cast<HMENU>(id)))) return 0;
    // MF_BYPOSITION says how to read the position argument, and the default item lives in
    // default_pos, so neither bit is stored with the item.
    MenuItem item{flags & ~(MF_BYPOSITION | MF_DEFAULT), id, text ? text : ""};
    size_t pos = m->items.size();
    if (position != static_cast<UINT>(-1)) {
        if (flags & MF_BYPOSITION) {
            // A position past the end appends.
            pos = std::min<size_t>(position, m->items.size());
        } else {
            HMENU owner = 0;
            int p = locate(h, position, 0, &owner);
            // The command counts if it was found in this menu itself. Otherwise pos keeps the end
            // of the list.
            if (p >= 0 && owner == h) pos = static_cast<size_t>(p);
        }
    }
    m->items.insert(m->items.begin() + static_cast<long>(pos), item);
    // Keeps the default on the same item: with the default at 2, an insert at 1 or 2 moves it to
    // 3, and an insert at 3 leaves it.
    if (m->default_pos >= static_cast<int>(pos)) ++m->default_pos;
    return 1;
}

int AppendMenu(HMENU h, UINT flags, uintptr_t id, const char* text) {
    return InsertMenu(h, static_cast<UINT>(-1), flags | MF_BYPOSITION, id, text);
}

int RemoveMenu(HMENU h, UINT item, UINT flags) {
    return with_item(h, item, flags, 0, [](Menu& m, int pos) {
        m.items.erase(m.items.begin() + pos);
        // Removing the default item leaves the menu without one; removing an item before it moves
        // the position down by one.
        if (m.default_pos == pos) m.default_pos = -1;
        else if (m.default_pos > pos) --m.default_pos;
        return 1;
    });
}

int EnableMenuItem(HMENU h, UINT item, UINT flags) {
    return with_item(h, item, flags, -1, [&](Menu& m, int pos) {
        UINT& f = m.items[static_cast<size_t>(pos)].flags;
        int was = static_cast<int>(f & (MF_GRAYED | MF_DISABLED));
        // MF_ENABLED is 0, so enabling means clearing both bits.
        f = (f & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
        return was;
    });
}

int CheckMenuItem(HMENU h, UINT item, UINT flags) {
    return with_item(h, item, flags, -1, [&](Menu& m, int pos) {
        UINT& f = m.items[static_cast<size_t>(pos)].flags;
        int was = static_cast<int>(f & MF_CHECKED);
        // The radio mark is replaced together with the check, while the returned state covers
        // MF_CHECKED alone.
        f = (f & ~(MF_CHECKED | MF_RADIOCHECK)) | (flags & (MF_CHECKED | MF_RADIOCHECK));
        return was;
    });
}

int ModifyMenuText(HMENU h, UINT item, UINT flags, const char* text) {
    return with_item(h, item, flags, 0, [&](Menu& m, int pos) {
        m.items[static_cast<size_t>(pos)].text = text ? text : "";
        return 1;
    });
}

int SetMenuDefaultItem(HMENU h, UINT item, UINT by_position) {
    std::lock_guard lock(menus().mu);
    Menu* m = find_menu(h);
    if (!m) return 0;
    if (item == static_cast<UINT>(-1)) {
        m->default_pos = -1;
        return 1;
    }
    // Looks at this menu's own items without entering popups. When nothing matches, the earlier
    // default stays.
    for (size_t i = 0; i < m->items.size(); ++i)
        if (by_position ? i == item : (!(m->items[i].flags & MF_POPUP) && m->items[i].id == item)) {
            m->default_pos = static_cast<int>(i);
            return 1;
        }
    return 0;
}

UINT qx_menu_default(HMENU h) {
    std::lock_guard lock(menus().mu);
    Menu* m = find_menu(h);
    if (!m || m->default_pos < 0) return static_cast<UINT>(-1);
    return static_cast<UINT>(m->items[static_cast<size_t>(m->default_pos)].id);
}

int GetMenuItemCount(HMENU h) {
    std::lock_guard lock(menus().mu);
    Menu* m = find_menu(h);
    return m ? static_cast<int>(m->items.size()) : -1;
}

UINT GetMenuItemID(HMENU h, int position) {
    std::lock_guard lock(menus().mu);
    Menu* m = find_menu(h);
    if (!m || position < 0 || static_cast<size_t>(position) >= m->items.size()) return static_cast<UINT>(-1);
    const MenuItem& it = m->items[static_cast<size_t>(position)];
    return (it.flags & MF_POPUP) ? static_cast<UINT>(-1) : static_cast<UINT>(it.id);
}

HMENU GetSubMenu(HMENU h, int position) {
    std::lock_guard lock(menus().mu);
    Menu* m = find_menu(h);
    if (!m || position < 0 || static_cast<size_t>(position) >= m->items.size()) return 0;
    const MenuItem& it = m->items[static_cast<size_t>(position)];
    return (it.flags & MF_POPUP) ? static_cast<HMENU>(it.id) : 0;
}

UINT GetMenuState(HMENU h, UINT item, UINT flags) {
    return static_cast<UINT>(with_item(h, item, flags, -1, [](Menu& m, int pos) {
        const MenuItem& it = m.items[static_cast<size_t>(pos)];
        // MF_DEFAULT is worked out here from default_pos. A missing item gives -1, which has every
        // bit set, so callers must test for it before testing flags.
        return static_cast<int>(it.flags | (m.default_pos == pos ? MF_DEFAULT : 0));
    }));
}

std::string qx_menu_text(HMENU h, UINT item, UINT flags) {
    std::string t;
    with_item(h, item, flags, 0, [&](Menu& m, int pos) {
        t = m.items[static_cast<size_t>(pos)].text;
        return 1;
    });
    return t;
}

int SetMenu(HWND hwnd, HMENU h) {
    if (!IsWindow(hwnd)) return 0;
    std::lock_guard lock(menus().mu);
    menus().bars[hwnd] = h;
    return 1;
}

HMENU GetMenu(HWND hwnd) {
    std::lock_guard lock(menus().mu);
    auto it = menus().bars.find(hwnd);
    // The entry for a window can outlive it, so the window is checked again here.
    return it == menus().bars.end() || !IsWindow(hwnd) ? 0 : it->second;
}

HMENU GetSystemMenu(HWND hwnd, int revert) {
    if (!IsWindow(hwnd)) return 0;
    std::lock_guard lock(menus().mu);
    auto it = menus().system.find(hwnd);
    if (it != menus().system.end() && !revert) return it->second;
    // With revert the old menu is destroyed and a new one built, so a handle from an earlier call
    // is no longer valid.
    if (it != menus().system.end()) destroy(it->second);
    HMENU m = CreatePopupMenu();
    AppendMenu(m, MF_STRING, 0xf120, "&Restore");
    AppendMenu(m, MF_STRING, 0xf020, "Mi&nimize");
    AppendMenu(m, MF_SEPARATOR, 0, nullptr);
    AppendMenu(m, MF_STRING, 0xf060, "&Close");
    menus().system[hwnd] = m;
    return m;
}

void qx_ui_add_menu_resource(int id, std::function<void(HMENU)> build) {
    std::lock_guard lock(menus().mu);
    menus().resources[id] = std::move(build);
}

HMENU LoadMenu(int id) {
    std::function<void(HMENU)> build;
    {
        std::lock_guard lock(menus().mu);
        auto it = menus().resources.find(id);
        if (it == menus().resources.end()) return 0;
        // The builder is copied out and run after the lock is released, so other threads can use
        // menus while it runs.
        build = it->second;
    }
    HMENU m = CreateMenu();
    build(m);
    return m;
}

namespace {

// The popup that holds the command and its position in its parent, for
// WM_INITMENUPOPUP.
bool popup_of(HMENU bar, UINT id, HMENU* popup, int* index) {
    std::lock_guard lock(menus().mu);
    HMENU owner = 0;
    if (locate(bar, id, 0, &owner) < 0) return false;
    *popup = owner;
    *index = 0;
    // Finds the item that opens the owner by looking through all menus, since a menu does not know
    // its parent. The index stays 0 when no item does, as for the bar itself.
    for (auto& [h, m] : menus().menus)
        for (size_t i = 0; i < m.items.size(); ++i)
            if ((m.items[i].flags & MF_POPUP) && m.items[i].id == owner) *index = static_cast<int>(i);
    return true;
}

bool enabled_command(HMENU h, UINT id) {
    UINT state = GetMenuState(h, id, MF_BYCOMMAND);
    return state != static_cast<UINT>(-1) && !(state & (MF_GRAYED | MF_DISABLED | MF_POPUP | MF_SEPARATOR));
}

}  // namespace

int TrackPopupMenu(HMENU menu, UINT flags, int, int, HWND owner) {
    if (!IsMenu(menu) || !IsWindow(owner)) return 0;
    // Sent, not posted: the owner can change the items before the popup window exists and is
    // drawn.
    SendMessage(owner, WM_INITMENUPOPUP, menu, 0);
    HWND popup = make_window(kPopupClass, "", 0, nullptr, nullptr);
    if (!popup) return 0;
    with_window(popup, [&](Window& w) {
        w.menu = menu;
        w.owner = owner;
        w.visible = true;
    });
    // A popup does not disable its owner.
    intptr_t chosen = run_modal(popup, 0, true, QxUiChange::menu_open);
    // 0 is a dismissal and -1 means the popup went away without an answer. A command with id 0
    // therefore cannot be told from a dismissal.
    if (chosen <= 0) return 0;
    if (flags & TPM_RETURNCMD) return static_cast<int>(chosen);
    PostMessage(owner, WM_COMMAND, MAKEWPARAM(static_cast<UINT>(chosen), 0), 0);
    return 1;
}

std::vector<HWND> qx_ui_open_popups() {
    std::vector<HWND> out;
    std::lock_guard lock(model().mu);
    for (auto& [h, w] : model().windows)
        if (w->cls == kPopupClass && !w->ended) out.push_back(h);
    return out;
}

HMENU qx_popup_menu(HWND popup) {
    return read_window(popup, HMENU(0), [](Window& w) { return HMENU(w.menu); });
}

int qx_popup_choose(HWND popup, UINT id) {
    HMENU m = qx_popup_menu(popup);
    if (!m) return 0;
    if (id != 0 && !enabled_command(m, id)) return 0;
    // The first answer counts. A later one, such as the 0 sent when the drawn menu hides after a
    // choice, is refused.
    return qxui::answer(popup, id) ? 1 : 0;
}

int qx_menu_command(HWND hwnd, UINT id) {
    HMENU bar = GetMenu(hwnd);
    HMENU popup = 0;
    int index = 0;
    if (!bar || !popup_of(bar, id, &popup, &index)) return 0;
    // The popup's owner may gray items as it opens.
    if (popup != bar) SendMessage(hwnd, WM_INITMENUPOPUP, popup, index);
    // Checked after the owner has handled WM_INITMENUPOPUP, so that the state it has just set
    // decides.
    if (!enabled_command(bar, id)) return 0;
    return PostMessage(hwnd, WM_COMMAND, MAKEWPARAM(id, 0), 0);
}

// Menus: menu bars and popups built in code or from resources by id, items
// by command id or position, gray and check marks, texts, a default item,
// and popups tracked at the cursor with a modal loop on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/uitypes.h"

typedef std::uint32_t HMENU;

constexpr UINT MF_STRING = 0x0000;
constexpr UINT MF_ENABLED = 0x0000;
constexpr UINT MF_UNCHECKED = 0x0000;
constexpr UINT MF_BYCOMMAND = 0x0000;
constexpr UINT MF_GRAYED = 0x0001;
constexpr UINT MF_DISABLED = 0x0002;
constexpr UINT MF_CHECKED = 0x0008;
constexpr UINT MF_POPUP = 0x0010;
constexpr UINT MF_RADIOCHECK = 0x0200;
constexpr UINT MF_BYPOSITION = 0x0400;
constexpr UINT MF_SEPARATOR = 0x0800;
constexpr UINT MF_DEFAULT = 0x1000;
constexpr UINT TPM_RETURNCMD = 0x0100;

HMENU CreateMenu();
HMENU CreatePopupMenu();
// Destroys the menu and its popups; 0 for a menu that is gone.
int DestroyMenu(HMENU menu);
int IsMenu(HMENU menu);
// id is the command id, or the popup's HMENU with MF_POPUP.
int AppendMenu(HMENU menu, UINT flags, uintptr_t id, const char* text);
int InsertMenu(HMENU menu, UINT position, UINT flags, uintptr_t id, const char* text);
// Removes an item (a popup item's menu stays alive).
int RemoveMenu(HMENU menu, UINT item, UINT flags);
// The item's earlier gray state (MF_GRAYED or 0), -1 when there is none.
int EnableMenuItem(HMENU menu, UINT item, UINT flags);
// The item's earlier check state (MF_CHECKED or 0), -1 when there is none.
int CheckMenuItem(HMENU menu, UINT item, UINT flags);
int ModifyMenuText(HMENU menu, UINT item, UINT flags, const char* text);
int SetMenuDefaultItem(HMENU menu, UINT item, UINT by_position);
int GetMenuItemCount(HMENU menu);
// The command id at a position; (UINT)-1 for a popup or a bad position.
UINT GetMenuItemID(HMENU menu, int position);
HMENU GetSubMenu(HMENU menu, int position);
// The item's flags, (UINT)-1 when there is none.
UINT GetMenuState(HMENU menu, UINT item, UINT flags);
std::string qx_menu_text(HMENU menu, UINT item, UINT flags);
// The default item's command id, (UINT)-1 when none.
UINT qx_menu_default(HMENU menu);

int SetMenu(HWND hwnd, HMENU menu);
HMENU GetMenu(HWND hwnd);
// The window's system menu, made on first use with Restore, Minimize, Close.
HMENU GetSystemMenu(HWND hwnd, int revert);

// Resource menus: LoadMenu builds a fresh copy with the builder.
void qx_ui_add_menu_resource(int id, std::function<void(HMENU)> build);
HMENU LoadMenu(int id);

// Sends the owner WM_INITMENUPOPUP, shows the popup and waits for a choice.
// With TPM_RETURNCMD the chosen id (0 when dismissed); otherwise WM_COMMAND
// is posted to the owner and the result is 1 (0 when dismissed).
int TrackPopupMenu(HMENU menu, UINT flags, int x, int y, HWND owner);
std::vector<HWND> qx_ui_open_popups();
HMENU qx_popup_menu(HWND popup);
// Chooses an enabled command of an open popup (0 dismisses it): 1, or 0
// when the popup is gone or the item is missing, gray or a popup.
int qx_popup_choose(HWND popup, UINT id);
// Chooses a command from the window's menu bar as a click through its
// popups would: WM_INITMENUPOPUP for the popup holding it, then, when the
// item is enabled, WM_COMMAND. 1 when the command was posted.
int qx_menu_command(HWND hwnd, UINT id);

// A menu: a popup menu of commands, separators and submenus, each command with its numeric id.
//
// Ownership: the CMenu owns its QMenu and the submenus in it. Threads: UI thread only.
#pragma once

#include <memory>
#include <vector>

#include "platform/dialog/message_target.h"
#include "platform/dialog/win_defs.h"
#include "platform/text.h"

class QMenu;
class QPoint;
class QWidget;
struct MenuItemTemplate;

class CMenu {
public:
    CMenu();
    ~CMenu();
    CMenu(const CMenu&) = delete;
    CMenu& operator=(const CMenu&) = delete;

    // An empty popup menu. False when the menu already exists.
    bool CreatePopupMenu();
    // Builds the menu of a menu resource. False when there is no such resource or the menu exists.
    bool LoadMenu(unsigned resourceId);
    bool DestroyMenu();
    // MF_SEPARATOR, or MF_STRING with a command id and its text.
    bool AppendMenu(UINT flags, UINT_PTR id = 0, const platform::WString& text = {});

    // The popup at `position`, owned by this menu; null when that item is no popup.
    CMenu* GetSubMenu(int position) const;
    int GetMenuItemCount() const;
    // Command id of the item at `position` (0 for a separator, -1 for a popup or no item).
    int GetMenuItemID(int position) const;
    platform::WString GetMenuString(int position) const;

    QMenu* GetQMenu() const { return m_pMenu.get(); }

private:
    void AddItems(const std::vector<MenuItemTemplate>& items);

    std::unique_ptr<QMenu> m_pMenu;
    std::vector<std::unique_ptr<CMenu>> m_submenus;  // parallel to the popup items
};

// The command id of a menu action made by a CMenu (0 for a separator, -1 for a popup).
int CommandIdOf(const class QAction* action);

// Shows `popup` at (x, y) in screen pixels and waits until it closes. TPM_BOTTOMALIGN puts its bottom
// edge at y (else its top). A chosen command goes to `owner` (the dialog) as WM_COMMAND. True when one
// was chosen.
bool TrackPopupMenu(CMenu* popup, UINT flags, int x, int y, CMessageTarget* owner);

// The resources dialogs and menus are built from: dialog templates, menu templates and icons, looked
// up by id. The program hands its table to the framework (SetResourceTable) before it creates a
// dialog; the framework only reads it, so it never depends on the program's own resource files.
//
// Threads: UI thread only. The table's functions are plain lookups into constant data.
#pragma once

#include <vector>

#include <QIcon>

#include "platform/dialog/dialog_template.h"
#include "platform/text.h"

// One item of a menu resource: a command (id and text), a separator (empty text, id 0) or a popup
// (its items in `popup`).
struct MenuItemTemplate {
    platform::WString text;
    unsigned id;
    std::vector<MenuItemTemplate> popup;
};

struct ResourceTable {
    const DialogTemplate* (*findDialog)(unsigned id);          // null when there is none
    const std::vector<MenuItemTemplate>* (*findMenu)(unsigned id);  // null when there is none
    QIcon (*loadIcon)(unsigned id);                             // a null icon when there is none
};

// Replaces the table the lookups below read.
void SetResourceTable(const ResourceTable& table);

// The template of a dialog resource id; null when there is none (or no table was set).
const DialogTemplate* FindDialogTemplate(unsigned id);
// The top-level items of a menu resource; null when there is none.
const std::vector<MenuItemTemplate>* FindMenuTemplate(unsigned id);
// The icon of an icon resource id; a null icon when there is none.
QIcon LoadResourceIcon(unsigned id);

// The program's resources: string table, menu 132 and the dialog templates (in resources.cpp).
//
// Threads: UI thread only.
#pragma once

#include <vector>

#include "platform/text.h"

// One item of a menu resource: a command (id and text), a separator (empty text, id 0) or a popup
// (its items in `popup`).
struct MenuItemTemplate {
    platform::WString text;
    unsigned id;
    std::vector<MenuItemTemplate> popup;
};

// The string of a string-table id, or an empty string when there is none.
platform::WString LoadResourceString(unsigned id);

// The top-level items of a menu resource; null when there is none.
const std::vector<MenuItemTemplate>* FindMenuTemplate(unsigned id);

// The program's resources: string table, menu 132, icon 129 and the dialog templates (in
// resources.cpp).
//
// Threads: UI thread only.
#pragma once

#include "platform/text.h"

// Hands the program's dialog templates, menus and icons to the dialog framework. The program's
// dialogs call it when they are constructed, before their windows are built; calling it again is
// harmless.
void InstallProgramResources();

// The string of a string-table id, or an empty string when there is none.
platform::WString LoadResourceString(unsigned id);

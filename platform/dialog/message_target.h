// What controls and menus send their notifications to: the dialog that owns them. Controls and menus
// know only this interface, so they never depend on the dialog class itself.
//
// Threads: UI thread only. The target outlives the controls and menus that send to it.
#pragma once

#include "platform/dialog/win_defs.h"

class CMessageTarget {
public:
    // Delivers a message at once; the handler's result.
    virtual LRESULT SendMessage(UINT message, WPARAM wParam, LPARAM lParam) = 0;

protected:
    ~CMessageTarget() = default;
};

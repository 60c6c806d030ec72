// Dialog templates: a dialog's caption, size and controls as the resource describes them, in dialog
// units, and the building of a Qt widget tree from one.
//
// Dialog units scale with the dialog's font: a horizontal unit is a quarter of the font's average
// character width, a vertical unit an eighth of its height, so a template keeps its proportions
// whatever font and screen the desktop uses.
//
// Threads: UI thread only.
#pragma once

#include <cstdint>
#include <vector>

#include <QFont>
#include <QRect>

#include "platform/text.h"

class QWidget;

enum class ControlKind { CheckBox, GroupBox, Static, ComboBox, Trackbar, Icon, PushButton };

struct ControlTemplate {
    int id;  // -1: a control without an id
    ControlKind kind;
    platform::WString text;  // caption; for an Icon the icon's resource id in decimal
    int x, y, cx, cy;        // dialog units
    std::uint32_t style;     // WS_*, SS_*, BS_*, CBS_*, TBS_* bits
};

struct DialogTemplate {
    unsigned id;
    platform::WString caption;
    int cx, cy;  // client size in dialog units
    std::uint32_t style;
    std::uint32_t exStyle;
    std::vector<ControlTemplate> controls;  // in template (tab) order
};

// The dialog's base units in pixels for `font`: average character width and character height.
struct DialogBaseUnits {
    int cx;
    int cy;
};
DialogBaseUnits BaseUnitsOf(const QFont& font);

// Dialog units to pixels.
QRect MapDialogRect(const DialogBaseUnits& units, int x, int y, int cx, int cy);

// Property names under which the built controls keep their template data.
inline constexpr char kControlIdProperty[] = "controlId";
inline constexpr char kControlStyleProperty[] = "controlStyle";

/*
 * Holds the program's dialogs, tray menu and strings as fixed data and finds them, and the icon,
 * by id. InstallProgramResources gives the dialog framework three lookup functions, for dialogs,
 * menus and icons; strings are not among them and are fetched with LoadResourceString. An unknown
 * id gives a null pointer, a null icon or an empty string. The tables live as long as the program,
 * so pointers to them stay valid.
 */
#include "ui/resources.h"

#include "platform/dialog/dialog_template.h"
#include "platform/dialog/resource_table.h"
#include "platform/dialog/win_defs.h"
#include "ui/app_icon.h"
#include "ui/resource.h"

namespace {

// The group box frames the controls with a margin of 7 at the sides: 7 + 295 = 302 of a width of
// 309. The check box and the local IP label and list have no WS_VISIBLE, unlike the other
// controls.
const DialogTemplate kMainDialog{
    IDD_SONVELLER_DIALOG,
    u"Sonvelle",
    309,
    84,
    WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME | DS_SHELLFONT,
    WS_EX_APPWINDOW,
    {
        {IDC_CHECK_ENABLE, ControlKind::CheckBox, u"Enable Sonvelle Streamming", 11, 11, 109, 10,
         BS_AUTOCHECKBOX | WS_TABSTOP | WS_DISABLED},
        {-1, ControlKind::GroupBox, u"", 7, 7, 295, 69, WS_VISIBLE},
        {IDC_STATIC_TARGET, ControlKind::Static, u"Target: ", 31, 28, 27, 8, SS_LEFT | WS_VISIBLE | WS_GROUP},
        {IDC_COMBO_TARGET, ControlKind::ComboBox, u"", 61, 26, 209, 30,
         CBS_DROPDOWNLIST | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP},
        {IDC_STATIC_LOCALIP, ControlKind::Static, u"Local IP:", 30, 66, 28, 8, SS_LEFT | WS_GROUP},
        {IDC_COMBO_LOCALIP, ControlKind::ComboBox, u"", 60, 64, 209, 30,
         CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL | WS_TABSTOP},
        {IDC_SLIDER_VOLUME, ControlKind::Trackbar, u"", 61, 50, 190, 14,
         WS_VISIBLE | WS_TABSTOP | TBS_BOTH | TBS_NOTICKS | TBS_ENABLESELRANGE},
        {IDC_STATIC_VOLUME, ControlKind::Static, u"0", 250, 51, 14, 8, SS_CENTER | WS_VISIBLE | WS_GROUP},
        {-1, ControlKind::Static, u"Volume:", 31, 51, 27, 8, SS_LEFT | WS_VISIBLE | WS_GROUP},
    },
};

// The icon control's text "129" is the number of IDR_MAINFRAME and has to change with it. "1.0.0"
// stands only until CAboutDlg::OnInitDialog sets the real version.
const DialogTemplate kAboutDialog{
    IDD_ABOUTBOX,
    u"About Sonvelle",
    187,
    73,
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SHELLFONT,
    0,
    {
        {-1, ControlKind::Icon, u"129", 14, 14, 20, 20, SS_ICON | WS_VISIBLE},
        {-1, ControlKind::Static, u"Sonvelle", 42, 14, 114, 8, SS_LEFT | SS_NOPREFIX | WS_VISIBLE | WS_GROUP},
        {-1, ControlKind::Static, u"Copyright (C) 2014", 42, 26, 114, 8, SS_LEFT | WS_VISIBLE | WS_GROUP},
        {IDOK, ControlKind::PushButton, u"OK", 130, 52, 50, 14,
         BS_DEFPUSHBUTTON | WS_VISIBLE | WS_GROUP | WS_TABSTOP},
        {-1, ControlKind::Static, u"Version:", 42, 39, 29, 8, SS_LEFT | WS_VISIBLE | WS_GROUP},
        {IDC_STATIC_VERSION, ControlKind::Static, u"1.0.0", 73, 39, 98, 8, SS_LEFT | WS_VISIBLE | WS_GROUP},
    },
};

// The tray icon's menu: one popup whose title is never shown.
const std::vector<MenuItemTemplate> kTrayMenu{
    {u"A", 0, {{u"&Exit", ID_EXIT, {}}}},
};

const DialogTemplate* FindProgramDialog(unsigned id) {
    switch (id) {
        case IDD_SONVELLER_DIALOG:
            return &kMainDialog;
        case IDD_ABOUTBOX:
            return &kAboutDialog;
        default:
            return nullptr;
    }
}

// The main dialog shows submenu 0 of this menu, so "&Exit" has to stay one level below an outer
// entry.
const std::vector<MenuItemTemplate>* FindProgramMenu(unsigned id) {
    return id == IDR_TRAYMENU ? &kTrayMenu : nullptr;
}

QIcon LoadProgramIcon(unsigned id) {
    return id == IDR_MAINFRAME ? LoadAppIcon() : QIcon();
}

}  // namespace

void InstallProgramResources() {
    SetResourceTable(ResourceTable{&FindProgramDialog, &FindProgramMenu, &LoadProgramIcon});
}

// The main dialog adds its About entry, and the separator before it, only when this string is not
// empty.
platform::WString LoadResourceString(unsigned id) {
    switch (id) {
        case IDS_ABOUTBOX:
            return u"&About Sonveller...";
        default:
            return {};
    }
}

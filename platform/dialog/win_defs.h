// The handful of window-system types, message numbers and notification codes that the dialogs are
// written against. The values are the classic ones, so handlers read the same as they would on the
// original window system; the dialog framework (dialog_ex.h) turns Qt events into them.
#pragma once

#include <cstdint>

using UINT = unsigned int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using UINT_PTR = std::uintptr_t;

// The two halves of a WPARAM.
constexpr WPARAM MAKEWPARAM(UINT low, UINT high) {
    return (static_cast<WPARAM>(high & 0xFFFF) << 16) | (low & 0xFFFF);
}
constexpr UINT LOWORD(WPARAM v) {
    return static_cast<UINT>(v & 0xFFFF);
}
constexpr UINT HIWORD(WPARAM v) {
    return static_cast<UINT>((v >> 16) & 0xFFFF);
}

// Dialog results and the two standard command ids.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

// Messages.
constexpr UINT WM_NOTIFY = 0x004E;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_HSCROLL = 0x0114;
constexpr UINT WM_CONTEXTMENU = 0x007B;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;
constexpr UINT WM_MBUTTONDOWN = 0x0207;
constexpr UINT WM_USER = 0x0400;

// System commands (WM_SYSCOMMAND). The low four bits are the window system's own.
constexpr UINT SC_MINIMIZE = 0xF020;
constexpr UINT SC_MAXIMIZE = 0xF030;
constexpr UINT SC_CLOSE = 0xF060;
constexpr UINT SC_RESTORE = 0xF120;

// Control notifications carried by WM_COMMAND.
constexpr UINT BN_CLICKED = 0;
constexpr UINT CBN_SELCHANGE = 1;

// Notifications carried by WM_NOTIFY.
constexpr UINT NM_RELEASEDCAPTURE = static_cast<UINT>(-16);
constexpr UINT TRBN_THUMBPOSCHANGING = static_cast<UINT>(-1501);

// Trackbar scroll codes (WM_HSCROLL).
constexpr UINT TB_LINEUP = 0;
constexpr UINT TB_LINEDOWN = 1;
constexpr UINT TB_PAGEUP = 2;
constexpr UINT TB_PAGEDOWN = 3;
constexpr UINT TB_THUMBPOSITION = 4;
constexpr UINT TB_THUMBTRACK = 5;
constexpr UINT TB_TOP = 6;
constexpr UINT TB_BOTTOM = 7;
constexpr UINT TB_ENDTRACK = 8;

// Combo box results.
constexpr int CB_ERR = -1;

// Check box states.
constexpr int BST_UNCHECKED = 0;
constexpr int BST_CHECKED = 1;

// ShowWindow commands.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 9;

// Menu item flags.
constexpr UINT MF_STRING = 0x0000;
constexpr UINT MF_SEPARATOR = 0x0800;

// TrackPopupMenu flags.
constexpr UINT TPM_RIGHTBUTTON = 0x0002;
constexpr UINT TPM_BOTTOMALIGN = 0x0020;

// Window and control styles used by the dialog templates.
constexpr std::uint32_t WS_VISIBLE = 0x10000000;
constexpr std::uint32_t WS_DISABLED = 0x08000000;
constexpr std::uint32_t WS_VSCROLL = 0x00200000;
constexpr std::uint32_t WS_GROUP = 0x00020000;
constexpr std::uint32_t WS_TABSTOP = 0x00010000;
constexpr std::uint32_t WS_POPUP = 0x80000000;
constexpr std::uint32_t WS_CAPTION = 0x00C00000;
constexpr std::uint32_t WS_SYSMENU = 0x00080000;
constexpr std::uint32_t WS_MINIMIZEBOX = 0x00020000;  // on a window, not a control
constexpr std::uint32_t DS_MODALFRAME = 0x80;
constexpr std::uint32_t DS_SHELLFONT = 0x48;
constexpr std::uint32_t WS_EX_APPWINDOW = 0x00040000;

constexpr std::uint32_t SS_LEFT = 0x0;
constexpr std::uint32_t SS_CENTER = 0x1;
constexpr std::uint32_t SS_ICON = 0x3;
constexpr std::uint32_t SS_NOPREFIX = 0x80;
constexpr std::uint32_t BS_DEFPUSHBUTTON = 0x1;
constexpr std::uint32_t BS_AUTOCHECKBOX = 0x3;
constexpr std::uint32_t CBS_DROPDOWNLIST = 0x3;
constexpr std::uint32_t CBS_SORT = 0x100;
constexpr std::uint32_t TBS_BOTH = 0x8;
constexpr std::uint32_t TBS_NOTICKS = 0x10;
constexpr std::uint32_t TBS_ENABLESELRANGE = 0x20;

// Header of a WM_NOTIFY notification.
struct NMHDR {
    void* hwndFrom = nullptr;
    UINT_PTR idFrom = 0;
    UINT code = 0;
};

// TRBN_THUMBPOSCHANGING: the thumb is about to move to dwPos. The position is kept signed: a
// trackbar reports where the pointer is, which can lie outside the range.
struct NMTRBTHUMBPOSCHANGING {
    NMHDR hdr;
    int dwPos = 0;
    int nReason = 0;
};

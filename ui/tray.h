// Notification-area (system tray) icons on QSystemTrayIcon.
//
// Shell_NotifyIconW(NIM_ADD) puts an icon in the tray for a window, NIM_DELETE takes it away. Mouse
// input on the icon comes to the window as its callback message, with the icon id as wParam and as
// lParam the mouse message it stands for: a left press is WM_LBUTTONDOWN, a right press (or a
// context-menu request) WM_RBUTTONDOWN, a double click WM_LBUTTONDBLCLK, a middle press
// WM_MBUTTONDOWN.
//
// Adding fails when the desktop has no tray that can show the icon, or when the window already has
// an icon with that id. An icon belongs to its window: it goes away at the latest with the window.
//
// Threads: UI thread only.
#pragma once

#include <QIcon>

#include "platform/dialog/win_defs.h"

class CDialogEx;

constexpr UINT NIM_ADD = 0;
constexpr UINT NIM_DELETE = 2;

constexpr UINT NIF_MESSAGE = 0x1;
constexpr UINT NIF_ICON = 0x2;
constexpr UINT NIF_TIP = 0x4;

struct NOTIFYICONDATAW {
    std::uint32_t cbSize = 0;
    CDialogEx* hWnd = nullptr;
    UINT uID = 0;
    UINT uFlags = 0;
    UINT uCallbackMessage = 0;
    QIcon hIcon;
    char16_t szTip[128] = {};
};

// The full size of the record on the system the program was first written for.
constexpr std::uint32_t kNotifyIconDataSize = 956;

bool Shell_NotifyIconW(UINT message, NOTIFYICONDATAW* data);

// The tray icon that `window` shows under `id`, null when none (for tests and diagnostics).
class QSystemTrayIcon* FindTrayIcon(const CDialogEx* window, UINT id);

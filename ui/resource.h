// Resource and control ids of the program's dialogs, menus, strings and icon.
#pragma once

constexpr unsigned IDD_ABOUTBOX = 100;          // the About box
constexpr unsigned IDS_ABOUTBOX = 101;          // "&About Sonveller..."
constexpr unsigned IDD_SONVELLER_DIALOG = 102;  // the main dialog
constexpr unsigned IDR_MAINFRAME = 129;         // the application icon
constexpr unsigned IDR_TRAYMENU = 132;          // the tray icon's menu

// Main dialog controls.
constexpr int IDC_CHECK_ENABLE = 1000;
constexpr int IDC_COMBO_TARGET = 1001;
constexpr int IDC_COMBO_LOCALIP = 1002;
constexpr int IDC_STATIC_LOCALIP = 1003;
constexpr int IDC_STATIC_TARGET = 1004;
constexpr int IDC_SLIDER_VOLUME = 1006;
constexpr int IDC_STATIC_VOLUME = 1007;

// About box controls.
constexpr int IDC_STATIC_VERSION = 1005;

// Commands.
constexpr unsigned IDM_ABOUTBOX = 0x0010;  // the About entry of the window menu
constexpr unsigned ID_EXIT = 32772;        // "&Exit" of the tray menu

// The tray icon's callback message and its id.
constexpr unsigned WM_TRAYNOTIFY = 0x0400 + 1;
constexpr unsigned kTrayIconId = 1;

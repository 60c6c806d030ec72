#include "ui/about_dlg.h"

#include <cstdio>

CAboutDlg::CAboutDlg() : CDialogEx(IDD) {}

bool CAboutDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();
    char version[64];
    std::snprintf(version, sizeof version, "0.%d.%d.%d", 7, 2, 2014);
    SetDlgItemText(IDC_STATIC_VERSION, platform::Widen(version));
    return true;
}

/*
 * Installs the program's dialog templates before the box is built, then replaces the template's
 * placeholder version with the four numbers from the version header.
 */
#include "ui/about_dlg.h"

#include <cstdio>

#include "sonvelle_version.h"
#include "ui/resources.h"

CAboutDlg::CAboutDlg() : CDialogEx(IDD) {
    InstallProgramResources();
}

bool CAboutDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();
    char version[64];
    std::snprintf(version, sizeof version, "%d.%d.%d.%d", SONVELLE_VERSION_MAJOR, SONVELLE_VERSION_MINOR,
                  SONVELLE_VERSION_PATCH, SONVELLE_VERSION_TWEAK);
    SetDlgItemText(IDC_STATIC_VERSION, platform::Widen(version));
    return true;
}

// The About box (template 100): the program's name, a copyright line and the version, which is
// built when the box opens.
//
// Threads: UI thread only. Constructed on the stack by the main dialog, run with DoModal.
#pragma once

#include "platform/dialog/dialog_ex.h"
#include "ui/resource.h"

class CAboutDlg : public CDialogEx {
public:
    enum { IDD = IDD_ABOUTBOX };

    CAboutDlg();

    bool OnInitDialog() override;
};

// The dialog framework: a dialog built from a template, run modally, with its input delivered as
// the classic messages to overridable handlers.
//
// How Qt input becomes messages:
//  - A combo box pick by the user (mouse or keys): WM_COMMAND with CBN_SELCHANGE. Changes the
//    program makes send nothing.
//  - A button or check box click: WM_COMMAND with BN_CLICKED.
//  - The trackbar: see trackbar_notifier.h.
//  - Enter: WM_COMMAND IDOK (OnOK ends the dialog with IDOK); Escape: WM_COMMAND IDCANCEL.
//  - The close button: WM_SYSCOMMAND SC_CLOSE, whose default handling is OnCancel.
//  - The window manager minimising the window: WM_SYSCOMMAND SC_MINIMIZE. When the handler does not
//    let the default handling minimise and the window is still shown, the window is restored, so a
//    handler that declines keeps the window as it was.
//  - The window menu: desktops do not let a program add to the window manager's menu, so the
//    dialog's own context menu (right click on the dialog) stands in for it: GetSystemMenu gives
//    it, with "Mi&nimize" (when the template has a minimise box) and "&Close"; an item chosen there
//    is a WM_SYSCOMMAND with its command.
//  - SetTimer: WM_TIMER with the timer's id, every `elapse` milliseconds.
//
// Modal runs: DoModal shows the dialog and runs a nested event loop until EndDialog or
// DestroyWindow; hiding the dialog (the tray) does not end it. While a modal dialog runs, input to
// the other windows is blocked.
//
// Threads: UI thread only, except PostMessage. Ownership: the dialog owns its controls, timers,
// tray icons and menus.
#pragma once

#include <map>
#include <vector>

#include <QDialog>

#include "platform/dialog/dialog_template.h"
#include "platform/dialog/menu.h"
#include "platform/dialog/message_target.h"
#include "platform/dialog/win_defs.h"
#include "platform/text.h"

class QEventLoop;
class QTimer;
class CComboBox;
class CButton;
class CSliderCtrl;
class CTrackbarNotifier;

class CDialogEx;

// What DoDataExchange binds controls through.
struct CDataExchange {
    CDialogEx* m_pDlgWnd;
};
void DDX_Control(CDataExchange* pDX, int id, CComboBox& control);
void DDX_Control(CDataExchange* pDX, int id, CButton& control);
void DDX_Control(CDataExchange* pDX, int id, CSliderCtrl& control);

// Closes every open popup menu and sends SC_CLOSE to every dialog in a modal run, as the close button
// does: the modal runs end and their DoModal calls return.
void CloseModalDialogs();

class CDialogEx : public QDialog, public CMessageTarget {
    Q_OBJECT

public:
    explicit CDialogEx(unsigned templateId, QWidget* parent = nullptr);
    ~CDialogEx() override;

    // Builds the window and its controls from the template, binds the controls (DoDataExchange)
    // and runs OnInitDialog. The window is not shown. False when the template does not exist or the
    // window exists already.
    bool Create();
    // Creates the window if needed, shows it and runs until EndDialog or DestroyWindow. The result
    // given to EndDialog; -1 when the window was destroyed.
    int DoModal();
    void EndDialog(int result);
    // Ends the modal run, stops the timers and hides the window for good.
    virtual bool DestroyWindow();
    bool IsModalRunning() const { return m_pModalLoop != nullptr; }

    // Delivers a message to WindowProc at once.
    LRESULT SendMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    // Any thread, while the dialog object exists (a caller on another thread makes sure it is not
    // being deleted meanwhile, e.g. by a lock the destructor takes): queues the message and returns
    // at once, never waiting for the UI thread, which delivers it to WindowProc from its event loop.
    // A message still queued when the dialog is deleted or destroyed (DestroyWindow) is dropped.
    void PostMessage(UINT message, WPARAM wParam, LPARAM lParam);

    QWidget* GetDlgItem(int id) const;
    void SetDlgItemText(int id, const platform::WString& text);
    platform::WString GetDlgItemText(int id) const;
    UINT_PTR SetTimer(UINT_PTR id, UINT elapseMs);
    bool KillTimer(UINT_PTR id);
    QTimer* FindTimer(UINT_PTR id) const;
    // The window menu stand-in; null when the template has no system menu.
    CMenu* GetSystemMenu(bool revert);
    void SetIcon(const QIcon& icon, bool bigIcon);
    // SW_HIDE, SW_SHOW, SW_SHOWNORMAL, SW_RESTORE, SW_MINIMIZE; true when it was visible before.
    bool ShowWindow(int command);
    bool SetForegroundWindow();
    bool IsIconic() const;

    // Message handlers with the framework's default handling.
    virtual bool OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    virtual void OnSysCommand(UINT nID, LPARAM lParam);
    virtual void OnTimer(UINT_PTR nIDEvent);
    virtual void OnHScroll(UINT nSBCode, UINT nPos, QWidget* pScrollBar);
    // WM_COMMAND: wParam is MAKEWPARAM(id, notification code). The default handles IDOK and IDCANCEL.
    virtual bool OnCommand(WPARAM wParam, LPARAM lParam);
    // WM_NOTIFY: lParam points at the NMHDR. False when not handled.
    virtual bool OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult);
    virtual void OnPaint();

protected:
    virtual void DoDataExchange(CDataExchange* pDX);
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void BuildControls(const DialogTemplate& tmpl);

    unsigned m_nIDTemplate;
    bool m_bCreated = false;
    bool m_bDestroyed = false;
    bool m_bEndRequested = false;
    int m_nModalResult = -1;
    QEventLoop* m_pModalLoop = nullptr;
    std::map<UINT_PTR, QTimer*> m_timers;
    CMenu m_sysMenu;
    bool m_bChangingState = false;       // ShowWindow is changing the window state
    bool m_bDefaultMinimizeRan = false;  // the default SC_MINIMIZE handling ran
};

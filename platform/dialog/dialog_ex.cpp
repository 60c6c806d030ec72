/*
 * Builds a dialog's Qt widgets from a resource template and runs it modally in a nested event
 * loop. Clicks, selections, keys, timers and window commands are turned into messages that pass
 * through SendMessage and WindowProc to the On... handlers. DoModal creates the dialog if needed
 * and blocks until EndDialog stores a result and stops the loop. DestroyWindow ends the dialog for
 * good but leaves the object alive, so the destroyed flag is tested before late work is run.
 */
#include "platform/dialog/dialog_ex.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QEventLoop>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QWindowStateChangeEvent>

#include <algorithm>

#include "platform/dialog/controls.h"
#include "platform/dialog/resource_table.h"
#include "platform/dialog/trackbar_notifier.h"

namespace {

QString ToQ(const platform::WString& s) {
    return QString::fromStdU16String(s);
}

}  // namespace

void DDX_Control(CDataExchange* pDX, int id, CComboBox& control) {
    // The cast gives null for an unknown id or a control of another kind; the control object then
    // answers with its fallback values. The other two overloads work the same way.
    control.Attach(qobject_cast<QComboBox*>(pDX->m_pDlgWnd->GetDlgItem(id)));
}

void DDX_Control(CDataExchange* pDX, int id, CButton& control) {
    control.Attach(qobject_cast<QAbstractButton*>(pDX->m_pDlgWnd->GetDlgItem(id)));
}

void DDX_Control(CDataExchange* pDX, int id, CSliderCtrl& control) {
    control.Attach(qobject_cast<QSlider*>(pDX->m_pDlgWnd->GetDlgItem(id)));
}

void CloseModalDialogs() {
    // Popups go first: a menu opened with exec runs its own nested loop, and the dialog's loop
    // cannot return until that one has. The bound stops the search if a popup refuses to close.
    for (int guard = 0; guard < 16; ++guard) {
        QWidget* popup = QApplication::activePopupWidget();
        if (popup == nullptr) {
            break;
        }
        popup->close();
    }
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<CDialogEx*>(widget); dialog != nullptr && dialog->IsModalRunning()) {
            // Sent as a command rather than ended directly, so each dialog's own close handling
            // runs.
            dialog->SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
        }
    }
}

CDialogEx::CDialogEx(unsigned templateId, QWidget* parent) : QDialog(parent), m_nIDTemplate(templateId) {}

CDialogEx::~CDialogEx() = default;

bool CDialogEx::Create() {
    const DialogTemplate* tmpl = FindDialogTemplate(m_nIDTemplate);
    if (tmpl == nullptr || m_bCreated) {
        return false;
    }
    // Set before the controls and handlers run, so a nested or repeated Create fails instead of
    // building the controls twice.
    m_bCreated = true;

    // CustomizeWindowHint drops Qt's default decorations; the title bar and buttons then come from
    // the template's style bits alone.
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint;
    if ((tmpl->style & WS_CAPTION) != 0) {
        flags |= Qt::WindowTitleHint;
    }
    if ((tmpl->style & WS_SYSMENU) != 0) {
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    }
    if ((tmpl->style & WS_MINIMIZEBOX) != 0) {
        flags |= Qt::WindowMinimizeButtonHint;
    }
    if ((tmpl->exStyle & WS_EX_APPWINDOW) == 0) {
        // Qt::Dialog includes the Window bit, so the result is still a top-level window.
        flags = (flags & ~Qt::Window) | Qt::Dialog;
    }
    setWindowFlags(flags);
    setWindowTitle(ToQ(tmpl->caption));
    setWindowModality(Qt::ApplicationModal);

    const DialogBaseUnits units = BaseUnitsOf(font());
    setFixedSize(MapDialogRect(units, 0, 0, tmpl->cx, tmpl->cy).size());
    BuildControls(*tmpl);

    if ((tmpl->style & WS_SYSMENU) != 0) {
        m_sysMenu.CreatePopupMenu();
        if ((tmpl->style & WS_MINIMIZEBOX) != 0) {
            m_sysMenu.AppendMenu(MF_STRING, SC_MINIMIZE, u"Mi&nimize");
        }
        m_sysMenu.AppendMenu(MF_STRING, SC_CLOSE, u"&Close");
    }

    // The order matters: the exchange finds controls that BuildControls has made, and OnInitDialog
    // can then use the attached control objects. Its return value is not used.
    CDataExchange dx{this};
    DoDataExchange(&dx);
    OnInitDialog();
    return true;
}

void CDialogEx::BuildControls(const DialogTemplate& tmpl) {
    const DialogBaseUnits units = BaseUnitsOf(font());
    for (const ControlTemplate& c : tmpl.controls) {
        QRect rect = MapDialogRect(units, c.x, c.y, c.cx, c.cy);
        const QString text = ToQ(c.text);
        QWidget* widget = nullptr;
        switch (c.kind) {
            case ControlKind::CheckBox: {
                auto* box = new QCheckBox(text, this);
                // The template entry is captured by copy because the handler runs long after the
                // loop. clicked is not emitted by setChecked, so setting the box from code sends
                // no command.
                connect(box, &QAbstractButton::clicked, this, [this, c] {
                    SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<UINT>(c.id), BN_CLICKED), 0);
                });
                widget = box;
                break;
            }
            case ControlKind::PushButton: {
                auto* button = new QPushButton(text, this);
                button->setDefault((c.style & BS_DEFPUSHBUTTON) != 0);
                // A push button inside a QDialog is auto-default unless told otherwise, and would
                // then take Enter whenever it has the focus.
                button->setAutoDefault(false);
                connect(button, &QAbstractButton::clicked, this, [this, c] {
                    SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<UINT>(c.id), BN_CLICKED), 0);
                });
                widget = button;
                break;
            }
            case ControlKind::GroupBox:
                widget = new QGroupBox(text, this);
                break;
            case ControlKind::Static: {
                auto* label = new QLabel(text, this);
                // Keeps Qt from interpreting text that looks like markup.
                label->setTextFormat(Qt::PlainText);
                label->setAlignment(((c.style & 0x3) == SS_CENTER ? Qt::AlignHCenter : Qt::AlignLeft) |
                                    Qt::AlignTop);
                // Grows a label that the template made lower than one line of the current font,
                // which would cut the text off.
                rect.setHeight(std::max(rect.height(), label->fontMetrics().height()));
                widget = label;
                break;
            }
            case ControlKind::Icon: {
                auto* label = new QLabel(this);
                // For an icon the template's text holds the resource id in decimal; text that is
                // not a number gives 0.
                const unsigned iconId = static_cast<unsigned>(QString::fromStdU16String(c.text).toUInt());
                const QIcon icon = LoadResourceIcon(iconId);
                if (!icon.isNull()) {
                    label->setPixmap(icon.pixmap(32, 32));
                }
                rect.setSize(QSize(32, 32));
                widget = label;
                break;
            }
            case ControlKind::ComboBox: {
                auto* combo = new QComboBox(this);
                combo->setEditable(false);
                combo->setMaxVisibleItems(12);
                // The template's height is replaced by the height Qt wants for the closed box.
                rect.setHeight(combo->sizeHint().height());
                // activated is emitted for choices by the user, even when the same entry is picked
                // again, and not for changes made in code.
                connect(combo, &QComboBox::activated, this, [this, c] {
                    SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<UINT>(c.id), CBN_SELCHANGE), 0);
                });
                widget = combo;
                break;
            }
            case ControlKind::Trackbar: {
                auto* slider = new QSlider(Qt::Horizontal, this);
                // A starting range, in force until the dialog sets its own limits.
                slider->setRange(0, 100);
                slider->setSingleStep(1);
                slider->setPageStep(20);
                slider->setTickPosition(QSlider::NoTicks);
                new CTrackbarNotifier(slider, this, c.id);
                widget = slider;
                break;
            }
        }
        // Controls with id -1 stay unnamed, so several may share it and GetDlgItem does not find
        // them.
        if (c.id != -1) {
            widget->setObjectName(QString::number(c.id));
        }
        // Read back by the control objects: the id by GetDlgCtrlID, the style by AddString to see
        // whether the list is sorted.
        widget->setProperty(kControlIdProperty, c.id);
        widget->setProperty(kControlStyleProperty, c.style);
        widget->setGeometry(rect);
        widget->setFocusPolicy((c.style & WS_TABSTOP) != 0 ? Qt::StrongFocus : Qt::NoFocus);
        widget->setEnabled((c.style & WS_DISABLED) == 0);
        // The dialog itself is still hidden here; visible controls appear along with it, while
        // explicitly hidden ones stay hidden.
        widget->setVisible((c.style & WS_VISIBLE) != 0);
    }
}

int CDialogEx::DoModal() {
    if (m_bDestroyed || (!m_bCreated && !Create())) {
        return -1;
    }
    // No loop existed for EndDialog to stop at that point, so starting one now would leave nothing
    // to end it.
    if (m_bEndRequested) {  // ended while it was being set up
        ShowWindow(SW_HIDE);
        return m_nModalResult;
    }
    ShowWindow(SW_SHOW);
    QEventLoop loop;
    m_pModalLoop = &loop;
    loop.exec(QEventLoop::DialogExec);
    // The loop lives on this stack frame; a later EndDialog must not reach it.
    m_pModalLoop = nullptr;
    ShowWindow(SW_HIDE);
    // Taken from the member rather than from exec, so if EndDialog runs twice before the loop
    // returns, the last result counts.
    return m_nModalResult;
}

void CDialogEx::EndDialog(int result) {
    // Stored before the loop is told to exit, as DoModal reads it afterwards. exit only requests
    // the end: the caller's remaining code still runs before DoModal returns.
    m_nModalResult = result;
    m_bEndRequested = true;
    ShowWindow(SW_HIDE);
    if (m_pModalLoop != nullptr) {
        m_pModalLoop->exit(result);
    }
}

bool CDialogEx::DestroyWindow() {
    if (m_bDestroyed) {
        return false;
    }
    m_bDestroyed = true;
    // Timers are stopped but not deleted; they remain children of the dialog.
    for (auto& [id, timer] : m_timers) {
        timer->stop();
    }
    // Replaces an earlier result: EndDialog(IDOK) followed by DestroyWindow before the loop
    // returns makes DoModal give -1.
    EndDialog(-1);
    return true;
}

LRESULT CDialogEx::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    // Runs the handler at once, in the caller's stack, unlike PostMessage.
    return WindowProc(message, wParam, lParam);
}

void CDialogEx::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    // The dialog is the call's context: Qt removes the call from the queue when the dialog goes.
    QMetaObject::invokeMethod(
        this,
        [this, message, wParam, lParam] {
            // The object outlives DestroyWindow, so a message queued before it would otherwise
            // still be handled.
            if (!m_bDestroyed) {
                SendMessage(message, wParam, lParam);
            }
        },
        Qt::QueuedConnection);
}

LRESULT CDialogEx::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            return OnCommand(wParam, lParam) ? 1 : 0;
        case WM_NOTIFY: {
            LRESULT result = 0;
            // The handler's return value is dropped; the sender gets what was written to result,
            // or 0.
            OnNotify(wParam, lParam, &result);
            return result;
        }
        case WM_HSCROLL:
            // The low word carries the scroll code, the high word the position, and lParam the
            // widget pointer itself.
            OnHScroll(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<QWidget*>(lParam));
            return 0;
        case WM_SYSCOMMAND:
            OnSysCommand(static_cast<UINT>(wParam), lParam);
            return 0;
        case WM_TIMER:
            OnTimer(wParam);
            return 0;
        default:
            return 0;
    }
}

QWidget* CDialogEx::GetDlgItem(int id) const {
    // Relies on the object names given in BuildControls; looking at direct children only keeps the
    // inner widgets of composite controls out.
    return findChild<QWidget*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

void CDialogEx::SetDlgItemText(int id, const platform::WString& text) {
    QWidget* item = GetDlgItem(id);
    // An unknown id or another kind of control, such as a combo box, is silently left unchanged.
    if (auto* label = qobject_cast<QLabel*>(item)) {
        label->setText(ToQ(text));
    } else if (auto* button = qobject_cast<QAbstractButton*>(item)) {
        button->setText(ToQ(text));
    } else if (auto* group = qobject_cast<QGroupBox*>(item)) {
        group->setTitle(ToQ(text));
    }
}

platform::WString CDialogEx::GetDlgItemText(int id) const {
    QWidget* item = GetDlgItem(id);
    if (auto* label = qobject_cast<QLabel*>(item)) {
        return label->text().toStdU16String();
    }
    if (auto* button = qobject_cast<QAbstractButton*>(item)) {
        return button->text().toStdU16String();
    }
    // A combo box can be read here though SetDlgItemText does not write one; a group box gives an
    // empty text.
    if (auto* combo = qobject_cast<QComboBox*>(item)) {
        return combo->currentText().toStdU16String();
    }
    return {};
}

UINT_PTR CDialogEx::SetTimer(UINT_PTR id, UINT elapseMs) {
    // An unknown id inserts a null entry, filled below through the reference. Calling again with a
    // known id reuses its timer: SetTimer(1, 500) and then SetTimer(1, 100) leaves one timer
    // firing every 100 ms, not two.
    QTimer*& timer = m_timers[id];
    if (timer == nullptr) {
        timer = new QTimer(this);
        timer->setObjectName(QStringLiteral("timer%1").arg(id));
        connect(timer, &QTimer::timeout, this, [this, id] { SendMessage(WM_TIMER, id, 0); });
    }
    timer->start(static_cast<int>(elapseMs));
    return id;
}

bool CDialogEx::KillTimer(UINT_PTR id) {
    auto it = m_timers.find(id);
    if (it == m_timers.end()) {
        return false;
    }
    // The timer stays in the map for reuse, so killing it again still returns true, and FindTimer
    // returning a timer does not mean it is running.
    it->second->stop();
    return true;
}

QTimer* CDialogEx::FindTimer(UINT_PTR id) const {
    auto it = m_timers.find(id);
    return it != m_timers.end() ? it->second : nullptr;
}

CMenu* CDialogEx::GetSystemMenu(bool /*revert*/) {
    // Null until Create has built the menu, and for templates without WS_SYSMENU.
    return m_sysMenu.GetQMenu() != nullptr ? &m_sysMenu : nullptr;
}

void CDialogEx::SetIcon(const QIcon& icon, bool /*bigIcon*/) {
    setWindowIcon(icon);
}

bool CDialogEx::ShowWindow(int command) {
    const bool wasVisible = isVisible();
    // Tells changeEvent that the state change comes from the program, so it is not taken for the
    // user minimizing the window.
    m_bChangingState = true;
    switch (command) {
        case SW_HIDE:
            hide();
            break;
        case SW_SHOWNORMAL:
        case SW_RESTORE:
            showNormal();
            break;
        case SW_SHOW:
            show();
            break;
        case SW_MINIMIZE:
        case SW_SHOWMINIMIZED:
            showMinimized();
            break;
        default:
            break;
    }
    m_bChangingState = false;
    return wasVisible;
}

bool CDialogEx::SetForegroundWindow() {
    // Both calls are requests that the window system may decline; the result is true regardless.
    raise();
    activateWindow();
    return true;
}

bool CDialogEx::IsIconic() const {
    return isMinimized();
}

bool CDialogEx::OnInitDialog() {
    return true;
}

void CDialogEx::OnOK() {
    EndDialog(IDOK);
}

void CDialogEx::OnCancel() {
    EndDialog(IDCANCEL);
}

void CDialogEx::OnSysCommand(UINT nID, LPARAM /*lParam*/) {
    // The low four bits are masked off before comparing, so 0xF063 is handled as 0xF060.
    switch (nID & 0xFFF0) {
        case SC_MINIMIZE:
            // Lets changeEvent see that the command reached this default handling and was not
            // swallowed by a derived dialog.
            m_bDefaultMinimizeRan = true;
            // When the user minimized the window, it is already in that state by the time the
            // command arrives.
            if (!isMinimized()) {
                ShowWindow(SW_MINIMIZE);
            }
            break;
        case SC_RESTORE:
            ShowWindow(SW_RESTORE);
            break;
        case SC_CLOSE:
            OnCancel();
            break;
        default:
            break;
    }
}

void CDialogEx::OnTimer(UINT_PTR /*nIDEvent*/) {}

void CDialogEx::OnHScroll(UINT /*nSBCode*/, UINT /*nPos*/, QWidget* /*pScrollBar*/) {}

bool CDialogEx::OnCommand(WPARAM wParam, LPARAM /*lParam*/) {
    // Only the control id in the low word decides; the notification code is ignored. True tells
    // WindowProc to answer 1.
    switch (LOWORD(wParam)) {
        case IDOK:
            OnOK();
            return true;
        case IDCANCEL:
            OnCancel();
            return true;
        default:
            return false;
    }
}

bool CDialogEx::OnNotify(WPARAM /*wParam*/, LPARAM /*lParam*/, LRESULT* /*pResult*/) {
    return false;
}

void CDialogEx::OnPaint() {}

void CDialogEx::DoDataExchange(CDataExchange* /*pDX*/) {}

void CDialogEx::keyPressEvent(QKeyEvent* event) {
    // Enter on the numeric keypad carries the keypad modifier; without removing it, that key would
    // not count as plain Enter.
    const auto mods = event->modifiers() & ~Qt::KeypadModifier;
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (mods == Qt::NoModifier) {
                SendMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
                return;
            }
            break;
        case Qt::Key_Escape:
            if (mods == Qt::NoModifier) {
                SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
                return;
            }
            break;
        default:
            break;
    }
    // Skips QDialog's handler on purpose: it has its own treatment of Enter and Escape, which
    // would go past the command messages.
    QWidget::keyPressEvent(event);
}

void CDialogEx::closeEvent(QCloseEvent* event) {
    // The window stays until the dialog ends itself.
    event->ignore();
    // Reaches OnCancel through OnSysCommand, so unless a handler is replaced, closing the window
    // ends with IDCANCEL, just like Escape.
    SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
}

void CDialogEx::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange && !m_bChangingState) {
        const auto* change = static_cast<QWindowStateChangeEvent*>(event);
        // Only the step into the minimized state counts; other changes to a window already
        // minimized send nothing.
        if (isMinimized() && (change->oldState() & Qt::WindowMinimized) == 0) {
            m_bDefaultMinimizeRan = false;
            SendMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
            // The window is already minimized when the handler is asked, so a refusal has to be
            // undone. A handler that hid the dialog instead is left alone, since restoring would
            // show it again.
            if (!m_bDefaultMinimizeRan && isVisible() && isMinimized()) {
                ShowWindow(SW_RESTORE);
            }
        }
    }
    QDialog::changeEvent(event);
}

void CDialogEx::contextMenuEvent(QContextMenuEvent* event) {
    CMenu* menu = GetSystemMenu(false);
    if (menu == nullptr) {
        QDialog::contextMenuEvent(event);
        return;
    }
    QAction* chosen = menu->GetQMenu()->exec(event->globalPos());
    // Null when the menu was dismissed without a choice.
    if (chosen != nullptr) {
        const int id = CommandIdOf(chosen);
        // Entries without a positive command id send nothing.
        if (id > 0) {
            SendMessage(WM_SYSCOMMAND, static_cast<WPARAM>(id), 0);
        }
    }
}

void CDialogEx::paintEvent(QPaintEvent* event) {
    // The base class paints first, so what OnPaint draws lies on top of it.
    QDialog::paintEvent(event);
    OnPaint();
}

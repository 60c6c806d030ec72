/*
 * Keeps no table of icons: each one is a direct child of its window, named after its id, and later
 * calls find it by that name. Shell_NotifyIconW looks the id up first, and whether it is found
 * decides if an add or a delete can go ahead. Activating an icon sends its window the callback
 * message recorded when the icon was added.
 */
#include "ui/tray.h"

#include <QSystemTrayIcon>

#include "platform/dialog/dialog_ex.h"

namespace {

QString TrayObjectName(UINT id) {
    return QStringLiteral("trayIcon%1").arg(id);
}

LPARAM MouseMessageOf(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::Trigger:
            return WM_LBUTTONDOWN;
        case QSystemTrayIcon::Context:
            return WM_RBUTTONDOWN;
        case QSystemTrayIcon::DoubleClick:
            return WM_LBUTTONDBLCLK;
        case QSystemTrayIcon::MiddleClick:
            return WM_MBUTTONDOWN;
        case QSystemTrayIcon::Unknown:
        default:
            return WM_MOUSEMOVE;
    }
}

}  // namespace

QSystemTrayIcon* FindTrayIcon(const CDialogEx* window, UINT id) {
    if (window == nullptr) {
        return nullptr;
    }
    return window->findChild<QSystemTrayIcon*>(TrayObjectName(id), Qt::FindDirectChildrenOnly);
}

bool Shell_NotifyIconW(UINT message, NOTIFYICONDATAW* data) {
    if (data == nullptr || data->hWnd == nullptr) {
        return false;
    }
    CDialogEx* window = data->hWnd;
    QSystemTrayIcon* existing = FindTrayIcon(window, data->uID);
    switch (message) {
        case NIM_ADD: {
            if (existing != nullptr || !QSystemTrayIcon::isSystemTrayAvailable()) {
                return false;
            }
            auto* icon = new QSystemTrayIcon(window);
            icon->setObjectName(TrayObjectName(data->uID));
            if ((data->uFlags & NIF_ICON) != 0) {
                icon->setIcon(data->hIcon);
            }
            if ((data->uFlags & NIF_TIP) != 0) {
                icon->setToolTip(QString::fromUtf16(data->szTip));
            }
            if ((data->uFlags & NIF_MESSAGE) != 0) {
                // Copied out of the record, which the caller may have changed or dropped by the
                // time the icon is activated.
                const UINT callback = data->uCallbackMessage;
                const UINT id = data->uID;
                QObject::connect(icon, &QSystemTrayIcon::activated, window,
                                 [window, callback, id](QSystemTrayIcon::ActivationReason reason) {
                                     window->SendMessage(callback, id, MouseMessageOf(reason));
                                 });
            }
            icon->show();
            return true;
        }
        case NIM_DELETE:
            if (existing == nullptr) {
                return false;
            }
            existing->hide();
            // Deletion waits for the event loop, because the request may come from a handler of
            // this icon's own activated signal.
            existing->deleteLater();
            // The object lives on until then, so its name is cleared now; otherwise adding the
            // same id straight afterwards would find it and fail.
            existing->setObjectName(QString());
            return true;
        default:
            return false;
    }
}

// Minimising to the tray on a real X display with a tray host (run_under_xvfb.sh starts Xvfb and
// trayer). Skipped without a display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <QApplication>
#include <QElapsedTimer>
#include <QSystemTrayIcon>
#include <QTest>

#include "ui/resource.h"
#include "ui/sonveller_dlg.h"
#include "ui/tray.h"

namespace {

bool WaitUntil(const std::function<bool()>& condition, int limitMs = 15000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limitMs) {
            return false;
        }
        QTest::qWait(50);
    }
    return true;
}

TEST(TrayTest, MinimisingPutsTheIconInTheTrayAndALeftPressBringsTheDialogBack) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs an X display with a tray host";
    }
    ASSERT_TRUE(WaitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); })) << "no tray host";

    CSonvellerDlg dlg;
    ASSERT_TRUE(dlg.Create());
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));

    // What the window manager's minimise button does.
    dlg.setWindowState(Qt::WindowMinimized);
    EXPECT_FALSE(dlg.isVisible()) << "hidden, taskbar button included";
    QSystemTrayIcon* icon = FindTrayIcon(&dlg, kTrayIconId);
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(icon->isVisible());
    EXPECT_EQ(icon->toolTip().toStdString(), "Sonvelle");
    EXPECT_FALSE(icon->icon().isNull());
    EXPECT_TRUE(WaitUntil([icon] { return !icon->geometry().isEmpty(); }))
        << "the tray host embedded the icon";

    // A second minimise cannot add the icon twice.
    dlg.MinimizeToTray();
    EXPECT_FALSE(dlg.isVisible());

    dlg.SendMessage(WM_TRAYNOTIFY, kTrayIconId, WM_LBUTTONDOWN);
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_FALSE(dlg.isMinimized());
    EXPECT_EQ(FindTrayIcon(&dlg, kTrayIconId), nullptr) << "the icon goes away";
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&dlg));

    // And into the tray again.
    dlg.SendMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_NE(FindTrayIcon(&dlg, kTrayIconId), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("DISPLAY") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);  // only to report the skip
    }
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

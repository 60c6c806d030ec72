// Writes the pictures used in the README: the main dialog with a listed renderer and its volume, or
// the About box. Usage (on an X display or offscreen): ui_screenshot OUT.png [about]
#include <QApplication>
#include <QPixmap>

#include "http/allowed_client.h"
#include "tests/ui/fake_renderers.h"
#include "ui/about_dlg.h"
#include "ui/sonveller_dlg.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    QApplication application(argc, argv);
    if (argc > 2 && QString::fromLocal8Bit(argv[2]) == QStringLiteral("about")) {
        CAboutDlg about;
        about.Create();
        about.show();
        QApplication::processEvents();
        return about.grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
    }
    auto log = std::make_shared<uitest::CallLog>();
    uitest::RecordingControlPoint controlPoint(log);
    CSonvellerDlg dlg;
    dlg.m_pControlPoint = &controlPoint;
    dlg.SetAddressList({u"192.168.1.23"});
    dlg.Create();
    controlPoint.Publish({uitest::MakeRenderer({"Living room", "192.168.1.40:49152", 35, false, {}}, log),
                          uitest::MakeRenderer({"Kitchen", "192.168.1.41:1400", 20, false, {}}, log)});
    dlg.OnTimer(1);
    while (dlg.m_volumeReadFor != nullptr) {  // the volume is read on a helper thread
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    dlg.show();
    QApplication::processEvents();
    return dlg.grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}

// Writes the application icon as PNG files, one per size, for the desktop's icon theme:
//   sonvelle_icons OUTDIR SIZE...   ->   OUTDIR/SIZExSIZE/apps/sonvelle.png
// The pictures come from the same drawing code the running program uses for its windows and tray.
#include <cstdio>
#include <cstdlib>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>

#include "ui/app_icon.h"

int main(int argc, char* argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTDIR SIZE...\n", argv[0]);
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);  // no display needed at build time
    QGuiApplication application(argc, argv);
    const QIcon icon = LoadAppIcon();
    const QDir out(QString::fromLocal8Bit(argv[1]));
    for (int i = 2; i < argc; ++i) {
        bool ok = false;
        const int size = QString::fromLocal8Bit(argv[i]).toInt(&ok);
        if (!ok || size <= 0) {
            std::fprintf(stderr, "not a size: %s\n", argv[i]);
            return 2;
        }
        const QImage image = icon.pixmap(QSize(size, size), 1.0).toImage();
        if (image.width() != size || image.height() != size) {
            std::fprintf(stderr, "no %dx%d picture of the icon (got %dx%d)\n", size, size, image.width(),
                         image.height());
            return 1;
        }
        const QString dir = QStringLiteral("%1x%1/apps").arg(size);
        if (!out.mkpath(dir) || !image.save(out.filePath(dir + QStringLiteral("/sonvelle.png")), "PNG")) {
            std::fprintf(stderr, "cannot write %s/%s/sonvelle.png\n", argv[1], qPrintable(dir));
            return 1;
        }
    }
    return 0;
}

/*
 * Paints one drawing anew for each icon size instead of shrinking a single bitmap, so every size
 * gets its own antialiased edges. The painter is scaled from a fixed grid, which lets all sizes
 * share the same coordinates. Each call of LoadAppIcon repeats all the painting.
 */
#include "ui/app_icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

QPixmap PaintIcon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0);  // drawn on a 64 x 64 grid

    // Tile.
    QLinearGradient tile(0, 0, 0, 64);
    tile.setColorAt(0.0, QColor(0x3d, 0x8b, 0xfd));
    tile.setColorAt(1.0, QColor(0x1a, 0x4f, 0xb8));
    p.setPen(QPen(QColor(0x12, 0x3a, 0x8a), 1.5));
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 13, 13);

    // Loudspeaker.
    QPainterPath speaker;
    speaker.moveTo(11, 25);
    speaker.lineTo(20, 25);
    speaker.lineTo(32, 14);
    speaker.lineTo(32, 50);
    speaker.lineTo(20, 39);
    speaker.lineTo(11, 39);
    speaker.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawPath(speaker);

    // Waves.
    p.setBrush(Qt::NoBrush);
    // The radii are 8, 15 and 22 around the tile's centre, and the opacity falls from 255 to 200
    // to 145.
    for (int i = 0; i < 3; ++i) {
        const qreal r = 8 + i * 7;
        QPen pen(QColor(255, 255, 255, 255 - i * 55), 4.0, Qt::SolidLine, Qt::RoundCap);
        p.setPen(pen);
        // Qt counts arc angles in sixteenths of a degree from three o'clock, so this runs from -40
        // to +40 degrees and opens to the right.
        p.drawArc(QRectF(32 - r, 32 - r, 2 * r, 2 * r), -40 * 16, 80 * 16);
    }
    return pixmap;
}

}  // namespace

QIcon LoadAppIcon() {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        icon.addPixmap(PaintIcon(size));
    }
    return icon;
}

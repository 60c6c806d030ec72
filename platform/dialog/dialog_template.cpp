#include "platform/dialog/dialog_template.h"

#include <QFontMetrics>

// The templates themselves are in resources.cpp.

DialogBaseUnits BaseUnitsOf(const QFont& font) {
    const QFontMetrics metrics(font);
    static const QString kAlphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // Average width of the 52 letters, rounded to the nearest pixel.
    const int cx = (metrics.horizontalAdvance(kAlphabet) / 26 + 1) / 2;
    return DialogBaseUnits{cx > 0 ? cx : 1, metrics.height() > 0 ? metrics.height() : 1};
}

QRect MapDialogRect(const DialogBaseUnits& units, int x, int y, int cx, int cy) {
    auto h = [&](int v) { return (v * units.cx + 2) / 4; };
    auto v = [&](int d) { return (d * units.cy + 4) / 8; };
    return QRect(h(x), v(y), h(cx), v(cy));
}

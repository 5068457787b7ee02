#pragma once
// Whether a font sets every character the same width, as the reader sees it: equal advances of
// narrow and wide Latin and Cyrillic letters, digits and the space. Qt's fixedPitch() only repeats
// what the font file says of itself, and a monospaced font may not say it (Noto Sans Mono).

#include <QFont>
#include <QFontMetricsF>
#include <QString>

namespace mscan {

inline bool monospaced(const QFont& font) {
    const QFontMetricsF metrics(font);
    const qreal width = metrics.horizontalAdvance(QChar(u'i'));
    for (QChar c : QStringLiteral("WmlМшиж0 .:"))
        if (metrics.horizontalAdvance(c) != width) return false;
    return width > 0;
}

} // namespace mscan

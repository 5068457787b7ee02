#include "ui/icon.h"

#include "ui/icon_shape.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPathStroker>
#include <QPixmap>

namespace mscan::Icon {

namespace {

// 18 points at 1× and 2×, and the sizes tray hosts commonly draw (16, 22, 24, 32, 48).
constexpr int pixelSizes[] = {16, 18, 22, 24, 32, 36, 48};
// The rim, as a share of the side: about one pixel at 18.
constexpr qreal rimShare = 1.0 / 18.0;
constexpr int rimAlpha = 170;

QPixmap drawn(int pixels, const QColor& ink, QColor rim) {
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The mark keeps a margin for its rim inside the square.
    const qreal margin = rimShare * pixels;
    const QRectF square(margin, margin, pixels - 2 * margin, pixels - 2 * margin);
    QPainterPathStroker rimStroker;
    rimStroker.setWidth(2 * margin);
    rimStroker.setCapStyle(Qt::RoundCap);
    rimStroker.setJoinStyle(Qt::RoundJoin);
    const QPainterPath mark = IconShape::outline(square);
    rim.setAlpha(rimAlpha);
    painter.fillPath(rimStroker.createStroke(mark).united(mark), rim);
    painter.fillPath(mark, ink);
    painter.end();
    return QPixmap::fromImage(image);
}

} // namespace

QIcon menuBar(const QPalette& palette) {
    const QColor ink = palette.color(QPalette::Active, QPalette::WindowText);
    const QColor rim = palette.color(QPalette::Active, QPalette::Window);
    QIcon icon;
    for (int pixels : pixelSizes)
        icon.addPixmap(drawn(pixels, ink, rim));
    return icon;
}

QIcon menuBar() {
    return menuBar(QGuiApplication::palette());
}

} // namespace mscan::Icon

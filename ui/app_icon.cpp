#include "ui/app_icon.h"

#include "core/app_info.h"
#include "ui/icon_shape.h"
#include "ui/look.h"

#include <QApplication>
#include <QBuffer>
#include <QPainter>

namespace mscan::AppIcon {

namespace {

constexpr qreal tileInset = 1.0 / 16; // of the side, on every edge
constexpr qreal tileRounding = 0.22;  // the corners' radius, of the tile's side
constexpr qreal markScale = 0.62;     // the mark's square, of the tile's side
// The mark's strokes reach from 0.056 to 0.944 of its square across and from 0.116 to 0.984 down:
// its middle lies at these fractions of the square.
constexpr qreal markMiddleX = 0.5;
constexpr qreal markMiddleY = 0.55;

const QColor markColour(255, 255, 255);

} // namespace

namespace {

QRectF tileSquare(qreal side) {
    const qreal inset = side * tileInset;
    return QRectF(inset, inset, side - 2 * inset, side - 2 * inset);
}

} // namespace

QPainterPath tile(qreal side) {
    const QRectF square = tileSquare(side);
    const qreal radius = square.width() * tileRounding;
    QPainterPath path;
    path.addRoundedRect(square, radius, radius);
    return path;
}

QRectF markSquare(qreal side) {
    const QRectF around = tileSquare(side);
    const qreal mark = around.width() * markScale;
    const QPointF middle = around.center();
    return QRectF(middle.x() - markMiddleX * mark, middle.y() - markMiddleY * mark, mark, mark);
}

QImage image(int pixels) {
    QImage picture(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Look::teal());
    painter.drawPath(tile(pixels));
    IconShape::draw(painter, markSquare(pixels), markColour);
    painter.end();
    return picture.convertToFormat(QImage::Format_ARGB32);
}

std::string png(int pixels) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image(pixels).save(&buffer, "PNG")) return {};
    return bytes.toStdString();
}

QIcon icon() {
    QIcon all;
    for (int pixels : {16, 24, 32, 48, 64, 128, 256})
        all.addPixmap(QPixmap::fromImage(image(pixels)));
    return all;
}

void setOnWindows() {
    const QString id = QString::fromStdString(AppInfo::bundleId());
    // X11 takes the window class from the application's name; Wayland takes the application id
    // from the desktop file's name. Both are the bundle identifier, the name of the menu entry.
    QCoreApplication::setApplicationName(id);
    QGuiApplication::setDesktopFileName(id);
    QApplication::setWindowIcon(icon());
}

} // namespace mscan::AppIcon

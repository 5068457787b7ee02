#include "ui/app_icon.h"

#include "core/app_info.h"
#include "ui/icon_shape.h"
#include "ui/look.h"

#include <QApplication>
#include <QBuffer>
#include <QPainter>
#include <QWindow>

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

// Symbolic icons are drawn on a 16-unit square in one dark colour, which the desktop replaces by
// its own.
constexpr qreal symbolicSide = 16;
constexpr const char* symbolicColour = "#2e3436";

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

std::string symbolicSvg() {
    const QPainterPath mark = IconShape::outline(QRectF(0, 0, symbolicSide, symbolicSide));
    auto number = [](qreal value) { return QString::number(value, 'f', 3).toStdString(); };
    auto point = [&](const QPainterPath::Element& e) { return number(e.x) + " " + number(e.y); };
    std::string path;
    for (int i = 0; i < mark.elementCount(); ++i) {
        const QPainterPath::Element e = mark.elementAt(i);
        if (e.isMoveTo()) {
            path += (path.empty() ? "M" : " Z M") + point(e);
        } else if (e.isLineTo()) {
            path += " L" + point(e);
        } else if (e.isCurveTo() && i + 2 < mark.elementCount()) {
            // A cubic curve: its first control point, then two data elements.
            path += " C" + point(e) + " " + point(mark.elementAt(i + 1)) + " " + point(mark.elementAt(i + 2));
            i += 2;
        }
    }
    if (!path.empty()) path += " Z";
    const std::string side = number(symbolicSide);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + side + "\" height=\"" + side +
           "\" viewBox=\"0 0 " + side + " " + side + "\">\n  <path fill=\"" + symbolicColour + "\" d=\"" +
           path + "\"/>\n</svg>\n";
}

QIcon icon() {
    QIcon all;
    for (int pixels : {16, 24, 32, 48, 64, 128, 256})
        all.addPixmap(QPixmap::fromImage(image(pixels)));
    return all;
}

void setOnWindows() {
    const QString id = QString::fromStdString(AppInfo::bundleId());
    // Wayland takes the application id from the desktop file's name, the menu entry's.
    QGuiApplication::setDesktopFileName(id);
    // X11 takes the window class from the application's name when the first window is made, and
    // keeps it for every window after; the tray item's title takes the name whenever a panel asks,
    // and panels list their items by it. So a first window fixes the class as the bundle
    // identifier (the menu entry's StartupWMClass), and the name is the program's from then on.
    QCoreApplication::setApplicationName(id);
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        QWindow first;
        first.create();
    }
    QCoreApplication::setApplicationName(QString::fromStdString(AppInfo::name()));
    QApplication::setWindowIcon(icon());
}

} // namespace mscan::AppIcon

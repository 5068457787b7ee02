#include "ui/icon.h"

#include "core/app_info.h"
#include "ui/icon_shape.h"

#include <QGuiApplication>
#include <QIconEngine>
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

// The pixmaps drawn here, under the name of the program's icon in the user's icon theme: a tray
// panel may show that one instead, or its symbolic variant ("<name>-symbolic"), in its own colours.
class NamedIconEngine final : public QIconEngine {
public:
    NamedIconEngine(QIcon drawn, QString name) : drawn_(std::move(drawn)), name_(std::move(name)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        drawn_.paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return drawn_.actualSize(size, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return drawn_.pixmap(size, mode, state);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        return drawn_.pixmap(size, scale, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return drawn_.availableSizes(mode, state);
    }
    QString iconName() override { return name_; }
    bool isNull() override { return drawn_.isNull(); }
    QIconEngine* clone() const override { return new NamedIconEngine(drawn_, name_); }

private:
    QIcon drawn_;
    QString name_;
};

} // namespace

QIcon menuBar(const QPalette& palette) {
    const QColor ink = palette.color(QPalette::Active, QPalette::WindowText);
    const QColor rim = palette.color(QPalette::Active, QPalette::Window);
    QIcon icon;
    for (int pixels : pixelSizes)
        icon.addPixmap(drawn(pixels, ink, rim));
    return QIcon(new NamedIconEngine(icon, QString::fromStdString(AppInfo::bundleId())));
}

QIcon menuBar() {
    return menuBar(QGuiApplication::palette());
}

} // namespace mscan::Icon

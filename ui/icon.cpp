#include "ui/icon.h"

#include "core/app_info.h"
#include "ui/app_icon.h"

#include <QIconEngine>
#include <QPainter>
#include <QPixmap>

namespace mscan::Icon {

namespace {

// 18 points at 1× and 2×, and the sizes tray hosts commonly draw (16, 22, 24, 32, 48).
constexpr int pixelSizes[] = {16, 18, 22, 24, 32, 36, 48};

// The pixmaps drawn here, under the name of the program's icon in the user's icon theme: a tray
// panel may show that one instead.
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

QIcon tray() {
    QIcon icon;
    for (int pixels : pixelSizes)
        icon.addPixmap(QPixmap::fromImage(AppIcon::image(pixels)));
    return QIcon(new NamedIconEngine(icon, QString::fromStdString(AppInfo::bundleId())));
}

} // namespace mscan::Icon

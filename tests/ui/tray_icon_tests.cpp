// The status icon as panels show it: it must read on the dark panels and on the light ones, since
// a panel shows the pixmaps as they are. Each panel's picture goes to the test's output folder,
// tray-icon-on-panels/ beside this test's build (build/<preset>/tests/ui/), for a person to check.
#include "ui/app_icon.h"
#include "ui/icon.h"
#include "ui/icon_shape.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPainterPathStroker>
#include <cmath>
#include <gtest/gtest.h>
#include <optional>

namespace mscan {
namespace {

// The panels of the common desktops, dark and light.
struct Panel {
    const char* name;
    QColor colour;
};
const Panel panels[] = {
    {"gnome-top-bar", QColor(0, 0, 0)},          {"breeze-dark", QColor(0x2a, 0x2e, 0x32)},
    {"xfce-dark", QColor(0x3c, 0x3c, 0x3c)},     {"breeze-light", QColor(0xef, 0xf0, 0xf1)},
    {"adwaita-light", QColor(0xf6, 0xf5, 0xf4)}, {"white", QColor(255, 255, 255)},
};
constexpr int sizes[] = {16, 22, 24, 32, 48};

// WCAG's relative luminance and contrast ratio.
double luminance(const QColor& c) {
    auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The icon of `pixels` as `panel` shows it.
QImage onPanel(int pixels, const QColor& panel) {
    QImage image(pixels, pixels, QImage::Format_ARGB32);
    image.fill(panel);
    QPainter painter(&image);
    painter.drawPixmap(0, 0, Icon::tray().pixmap(pixels));
    return image;
}

// The mean colour of the pixels whose centres lie inside `area`.
QColor mean(const QImage& image, const QPainterPath& area) {
    double r = 0, g = 0, b = 0;
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (!area.contains(QPointF(x + 0.5, y + 0.5))) continue;
            const QColor c = image.pixelColor(x, y);
            r += c.redF(), g += c.greenF(), b += c.blueF();
            ++count;
        }
    }
    EXPECT_GT(count, 0);
    return count ? QColor::fromRgbF(float(r / count), float(g / count), float(b / count)) : QColor();
}

QPainterPath stroked(const QPainterPath& lines, qreal width) {
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(Qt::RoundCap);
    return stroker.createStroke(lines).simplified();
}

// The mark's core (the middle half of its strokes) against what lies around it a little further
// out than a thin rim would reach (from one to two pixels beyond the strokes): that ground is the
// icon's own, the same on every panel, and the mark stands out from it by WCAG's 4.5:1.
TEST(TrayIcon, TheMarkReadsOnDarkAndLightPanels) {
    const QString folder = QStringLiteral(MSCAN_TEST_OUTPUT_DIR "/tray-icon-on-panels");
    QDir().mkpath(folder);
    for (int pixels : sizes) {
        const QRectF square = AppIcon::markSquare(pixels);
        const QPainterPath lines = IconShape::centreLines(square);
        const qreal width = IconShape::strokeWidth(square.width());
        const QPainterPath core = stroked(lines, width / 2);
        const QPainterPath ground = stroked(lines, width + 4).subtracted(stroked(lines, width + 2));
        std::optional<QColor> firstGround;
        for (const Panel& panel : panels) {
            const QImage image = onPanel(pixels, panel.colour);
            const QColor mark = mean(image, core), around = mean(image, ground);
            EXPECT_GE(contrast(mark, around), 4.5) << panel.name << " at " << pixels << " px";
            if (!firstGround) firstGround = around;
            EXPECT_LT(contrast(around, *firstGround), 1.1) << panel.name << ": the panel shows through";
            image.scaled(pixels * 4, pixels * 4)
                .save(folder + QStringLiteral("/%1-%2.png").arg(QString::fromUtf8(panel.name)).arg(pixels));
        }
    }
}

} // namespace
} // namespace mscan

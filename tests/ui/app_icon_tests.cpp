// The application icon: its pictures at the theme's sizes, read back from PNG as the desktop reads
// them, the files the menu entry installs, and the windows that carry it.

#include "base/process.h"
#include "base/text.h"
#include "core/app_info.h"
#include "core/log.h"
#include "setup/setup.h"
#include "tests/base/scratch.h"
#include "tests/core/environment.h"
#include "ui/app_icon.h"
#include "ui/icon.h"
#include "ui/icon_shape.h"
#include "ui/look.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTest>
#include <QWindow>
#include <QXmlStreamReader>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace mscan {
namespace {

namespace fs = std::filesystem;

QImage decoded(const std::string& png) {
    QImage image;
    image.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()), "PNG");
    return image;
}

bool near(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
           std::abs(a.blue() - b.blue()) <= 2 && std::abs(a.alpha() - b.alpha()) <= 2;
}

// Whether a whole pixel's neighbourhood lies on one side of `area`'s edge: only there must a
// pixel be a pure colour, the edge itself is blended.
enum class Side { inside, outside, edge };
Side sideOf(const QPainterPath& area, QPointF at) {
    int in = 0;
    const qreal r = 1.0;
    for (QPointF d : {QPointF(0, 0), QPointF(-r, -r), QPointF(r, -r), QPointF(-r, r), QPointF(r, r)})
        in += area.contains(at + d) ? 1 : 0;
    return in == 5 ? Side::inside : in == 0 ? Side::outside : Side::edge;
}

class AppIconSizes : public ::testing::TestWithParam<int> {};

// Every pixel well inside the mark is white, every pixel of the tile outside it the accent
// colour, and the corners outside the tile are clear: the status icon's shape, nothing else.
TEST_P(AppIconSizes, TheMarkInWhiteOnATealTile) {
    const int pixels = GetParam();
    const QImage image = decoded(AppIcon::png(pixels));
    ASSERT_FALSE(image.isNull());
    ASSERT_EQ(image.size(), QSize(pixels, pixels));
    ASSERT_TRUE(image.hasAlphaChannel());

    const QPainterPath mark = IconShape::outline(AppIcon::markSquare(pixels));
    const QPainterPath tile = AppIcon::tile(pixels);
    const QRectF square = tile.boundingRect();
    int white = 0, teal = 0;
    for (int y = 0; y < pixels; ++y) {
        for (int x = 0; x < pixels; ++x) {
            const QPointF centre(x + 0.5, y + 0.5);
            const QColor colour = image.pixelColor(x, y);
            const Side onTile = sideOf(tile, centre);
            if (onTile == Side::outside) {
                ASSERT_EQ(colour.alpha(), 0) << x << "," << y;
            } else if (onTile == Side::inside) {
                const Side onMark = sideOf(mark, centre);
                if (onMark == Side::inside) {
                    ASSERT_TRUE(near(colour, Qt::white)) << x << "," << y;
                    ++white;
                } else if (onMark == Side::outside) {
                    ASSERT_TRUE(near(colour, Look::teal())) << x << "," << y;
                    ++teal;
                }
            }
        }
    }
    // Both colours are really there (small sizes keep few pixels clear of the edges).
    EXPECT_GT(white, pixels * pixels / 25);
    EXPECT_GT(teal, pixels * pixels / 3);
    // The mark sits in the middle of the tile, clear of its edges.
    const QRectF bounds = mark.boundingRect();
    EXPECT_TRUE(
        square.adjusted(pixels * 0.08, pixels * 0.08, -pixels * 0.08, -pixels * 0.08).contains(bounds));
    EXPECT_NEAR(bounds.center().x(), square.center().x(), 0.01 * pixels);
    EXPECT_NEAR(bounds.center().y(), square.center().y(), 0.01 * pixels);
}

INSTANTIATE_TEST_SUITE_P(ThemeSizes, AppIconSizes, ::testing::Values(48, 64, 128, 256));

// What the menu entry installs, drawn by the real icon: a PNG of its size at every size.
TEST(AppIcon, TheMenuEntryInstallsItAtEverySize) {
    scratch::TempDir dir;
    ScopedEnvironment env;
    env.set("HOME", (dir / "home").string());
    env.set("XDG_DATA_HOME", (dir / "home/.local/share").string());
    Log log(dir / "log");
    Setup::Places places;
    places.home = dir / "home";
    places.executable = dir / "Applications/MERIVANTIS Scan for Mac TEST.app/Contents/MacOS/merivantis-scan";

    Setup::ensureMenuEntry(log, AppIcon::png, places);

    for (int pixels : Setup::menuIconSizes) {
        const fs::path file = Setup::menuIconFor(places.home, pixels);
        QImage installed(QString::fromStdString(file.string()), "PNG");
        ASSERT_FALSE(installed.isNull()) << file;
        EXPECT_EQ(installed.size(), QSize(pixels, pixels));
        EXPECT_EQ(installed.convertToFormat(QImage::Format_ARGB32), AppIcon::image(pixels)) << file;
    }
    EXPECT_TRUE(fs::exists(Setup::menuEntryFor(places.home)));
}

// The path data of an SVG as this program writes it: absolute M, L, C and Z, numbers apart.
QPainterPath parsedPath(const QString& data) {
    QPainterPath path;
    QChar command;
    std::vector<qreal> numbers;
    auto flush = [&] {
        if (command == 'M' && numbers.size() == 2) path.moveTo(numbers[0], numbers[1]);
        if (command == 'L' && numbers.size() == 2) path.lineTo(numbers[0], numbers[1]);
        if (command == 'C' && numbers.size() == 6)
            path.cubicTo(numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5]);
        if (command == 'Z') path.closeSubpath();
        numbers.clear();
    };
    for (QString token : data.split(' ', Qt::SkipEmptyParts)) {
        if (token[0].isLetter()) {
            flush();
            command = token[0];
            token = token.mid(1);
            if (token.isEmpty()) continue;
        }
        numbers.push_back(token.toDouble());
    }
    flush();
    return path;
}

QImage filled(const QPainterPath& path, qreal scale) {
    QImage image(int(16 * scale), int(16 * scale), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.scale(scale, scale);
    painter.fillPath(path, Qt::black);
    return image;
}

// The status icon's symbolic variant, as a desktop reads the SVG: one path in one colour on a
// 16-unit square, covering what the mark covers. The status icon names the icon it belongs to.
TEST(AppIcon, TheSymbolicVariantIsTheMarkInOneColour) {
    QXmlStreamReader xml(QString::fromStdString(AppIcon::symbolicSvg()));
    QString viewBox, fill, data;
    int paths = 0;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        if (xml.name() == QLatin1String("svg")) viewBox = xml.attributes().value("viewBox").toString();
        if (xml.name() == QLatin1String("path")) {
            ++paths;
            fill = xml.attributes().value("fill").toString();
            data = xml.attributes().value("d").toString();
        }
    }
    ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    EXPECT_EQ(viewBox, QStringLiteral("0 0 16.000 16.000"));
    EXPECT_EQ(paths, 1);
    EXPECT_EQ(fill, QStringLiteral("#2e3436"));

    const qreal scale = 10;
    const QImage drawn = filled(parsedPath(data), scale);
    const QImage mark = filled(IconShape::outline(QRectF(0, 0, 16, 16)), scale);
    int differ = 0, covered = 0;
    for (int y = 0; y < mark.height(); ++y) {
        for (int x = 0; x < mark.width(); ++x) {
            covered += qAlpha(mark.pixel(x, y)) > 0;
            differ += (qAlpha(mark.pixel(x, y)) > 0) != (qAlpha(drawn.pixel(x, y)) > 0);
        }
    }
    EXPECT_GT(covered, mark.width() * mark.height() / 10);
    EXPECT_LT(differ, covered / 200) << "of " << covered;

    EXPECT_EQ(Icon::tray().name(), QStringLiteral("bg.oskerun.MerivantisScan.test"));
}

// The windows carry the icon and name the menu entry, in the test build its own.
TEST(AppIcon, SetOnTheWindows) {
    AppIcon::setOnWindows();
    EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("bg.oskerun.MerivantisScan.test"));
    // The name the tray item's title shows; the window class stays the bundle identifier (below,
    // on a real X server).
    EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("MERIVANTIS Scan for Mac TEST"));

    auto window = Look::window(QStringLiteral("Прозорец"), Look::label(QStringLiteral("Текст")));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    const QIcon shown = window->windowHandle()->icon();
    ASSERT_FALSE(shown.isNull());
    for (int pixels : {16, 32, 48, 256}) {
        EXPECT_EQ(shown.pixmap(QSize(pixels, pixels), 1.0).toImage().convertToFormat(QImage::Format_ARGB32),
                  AppIcon::image(pixels))
            << pixels;
    }
}

// The first line a child writes.
std::string firstLine(process::Child& child) {
    std::string line;
    char c = 0;
    while (::read(child.output(), &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

// On a real X server the desktop matches a window to its menu entry by the window's class, and
// shows the window's own icon: the class is the entry's StartupWMClass, and the icon is there.
TEST(AppIcon, AnXWindowCarriesTheEntrysClassAndTheIcon) {
    process::Options quiet;
    auto display = process::Child::start("/usr/bin/Xvfb", {"-displayfd", "1", "-nolisten", "tcp"}, quiet);
    ASSERT_TRUE(display);
    const std::string number = firstLine(*display);
    ASSERT_FALSE(number.empty());
    process::Options onDisplay;
    onDisplay.environment = {{"DISPLAY", ":" + number}, {"QT_QPA_PLATFORM", "xcb"}};
    onDisplay.input = true;
    onDisplay.discardErrors = true;
    auto helper = process::Child::start(MSCAN_WINDOW_CLASS_HELPER, {}, onDisplay);
    ASSERT_TRUE(helper);
    const std::string window = firstLine(*helper);
    ASSERT_FALSE(window.empty());

    std::string startupClass;
    for (const auto& line : text::split(Setup::menuEntryText("/x/merivantis-scan"), "\n", true))
        if (line.rfind("StartupWMClass=", 0) == 0) startupClass = line.substr(15);
    ASSERT_FALSE(startupClass.empty());
    auto windowClass = process::run("/usr/bin/xprop", {"-display", ":" + number, "-id", window, "WM_CLASS"});
    ASSERT_TRUE(windowClass.started) << windowClass.error;
    EXPECT_EQ(windowClass.output,
              "WM_CLASS(STRING) = \"ui_window_class_helper\", \"" + startupClass + "\"\n");
    // xprop draws each picture of the icon property under a heading with its size; by default it
    // reads only the first 64 KB of a property, which the pictures up to 128 px fill.
    auto icon = process::run("/usr/bin/xprop",
                             {"-display", ":" + number, "-id", window, "-len", "1000000", "_NET_WM_ICON"});
    for (int pixels : {16, 24, 32, 48, 64, 128, 256}) {
        const std::string size = std::to_string(pixels);
        EXPECT_THAT(icon.output, ::testing::HasSubstr("Icon (" + size + " x " + size + "):")) << pixels;
    }
    helper->closeInput();
    helper->wait();
}

} // namespace
} // namespace mscan

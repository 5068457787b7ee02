/*
 * Checks one icon shape in two ways against a single table of points: as pixels painted into an
 * image, and as an outline path asked what it contains. The points are fractions of the square's
 * side, so the same table serves a 180 unit square and an 18 unit one. A change to the shape's
 * geometry has to keep both tests and the table in step.
 */
#include "ui/icon_shape.h"

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

namespace mscan {
namespace {

// Points in units of the side, with y growing downwards, and whether the mark covers them.
struct Probe {
    const char* where;
    qreal x, y;
    bool inked;
};

const Probe probes[] = {
    {"ring bottom", 0.5, 0.9, true},
    {"ring left", 0.2, 0.6, true},
    {"ring right", 0.8, 0.6, true},
    {"ring start upper right", 0.736, 0.415, true},
    {"ring end upper left", 0.264, 0.415, true},
    {"bar middle", 0.5, 0.2, true},
    {"bar left end", 0.15, 0.2, true},
    {"bar right end", 0.85, 0.2, true},
    {"ring centre", 0.5, 0.6, false},
    {"gap at the ring's top", 0.5, 0.34, false},
    {"left of the bar", 0.03, 0.2, false},
    {"right of the bar", 0.97, 0.2, false},
    {"above the bar", 0.5, 0.05, false},
    {"lower left corner", 0.05, 0.95, false},
};

TEST(IconShape, DrawnRingOpenAtTheTopUnderABar) {
    // An offset square shows the drawing follows the square, not the painter's origin.
    const QRectF square(10, 20, 180, 180);
    QImage image(200, 220, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        // The block ends the painter before the pixels are read, so the drawing is finished by
        // then.
        QPainter painter(&image);
        IconShape::draw(painter, square, Qt::black);
    }
    for (const Probe& p : probes) {
        // For "ring bottom" this gives x = 10 + 0.5 * 180 = 100 and y = 20 + 0.9 * 180 = 182.
        const QPoint at(qRound(square.x() + p.x * 180), qRound(square.y() + p.y * 180));
        EXPECT_EQ(qAlpha(image.pixel(at)) > 128, p.inked) << p.where;
    }
    EXPECT_EQ(image.pixelColor(qRound(10 + 0.5 * 180), qRound(20 + 0.9 * 180)), QColor(Qt::black));
}

TEST(IconShape, OutlineCoversTheStrokesWithRoundEndsInsideTheSquare) {
    const QRectF square(0, 0, 18, 18);
    EXPECT_NEAR(IconShape::strokeWidth(18), 3.024, 1e-9);
    const QPainterPath outline = IconShape::outline(square);
    const QRectF bounds = outline.boundingRect();
    const qreal half = IconShape::strokeWidth(18) / 2;
    // Half a stroke is 1.512, so the left edge is expected at 2.52 - 1.512 = 1.008 and the bottom
    // one at 16.2 + 1.512 = 17.712, still inside 18.
    EXPECT_NEAR(bounds.left(), 0.14 * 18 - half, 0.05);
    EXPECT_NEAR(bounds.right(), 0.86 * 18 + half, 0.05);
    EXPECT_NEAR(bounds.top(), 0.2 * 18 - half, 0.05);
    EXPECT_NEAR(bounds.bottom(), 0.9 * 18 + half, 0.05);
    EXPECT_TRUE(square.contains(bounds));
    for (const Probe& p : probes)
        EXPECT_EQ(outline.contains(QPointF(p.x * 18, p.y * 18)), p.inked) << p.where;
}

} // namespace
} // namespace mscan

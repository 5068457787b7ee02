#pragma once
// The agent's mark: an open ring under a bar, as the status icon shows it. Drawn from the side of
// a square so that the status icon, the application icon and any other size share one geometry.
// With w the side and y growing downwards: a ring centred at (0.5 w, 0.6 w) of radius 0.3 w, open
// at the top between −38° and 218°, and a bar from (0.14 w, 0.2 w) to (0.86 w, 0.2 w), both
// stroked 0.168 w wide with round ends.

#include <QColor>
#include <QPainterPath>
#include <QRectF>

class QPainter;

namespace mscan::IconShape {

// The width of the strokes for a square of `side`.
qreal strokeWidth(qreal side);

// The centre lines of the ring and the bar inside `square` (its width is the side), to be stroked
// strokeWidth() wide with round caps.
QPainterPath centreLines(const QRectF& square);

// The area the strokes cover inside `square`, ready to fill with any brush.
QPainterPath outline(const QRectF& square);

// Strokes the mark in `color` into `square` of `painter`, antialiased; the painter's state is
// left as it was.
void draw(QPainter& painter, const QRectF& square, const QColor& color);

} // namespace mscan::IconShape

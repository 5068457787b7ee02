#include "ui/icon_shape.h"

#include <QPainter>
#include <QPainterPathStroker>
#include <QPen>

namespace mscan::IconShape {

namespace {

// The ring runs from −38° to 218° counter-clockwise with y growing downwards, so it passes
// through its lowest point and leaves the top open. Qt counts angles the other way round on a
// y-down surface, hence the signs.
constexpr qreal ringStartDegrees = -38.0;
constexpr qreal ringEndDegrees = 218.0;
constexpr qreal strokeFactor = 0.12 * 1.4;

} // namespace

qreal strokeWidth(qreal side) {
    return strokeFactor * side;
}

QPainterPath centreLines(const QRectF& square) {
    const qreal w = square.width();
    const QPointF origin = square.topLeft();
    const QPointF centre = origin + QPointF(0.5 * w, 0.6 * w);
    const qreal radius = 0.3 * w;
    const QRectF ring(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);

    QPainterPath path;
    path.arcMoveTo(ring, -ringStartDegrees);
    path.arcTo(ring, -ringStartDegrees, -(ringEndDegrees - ringStartDegrees));
    path.moveTo(origin + QPointF(0.14 * w, 0.2 * w));
    path.lineTo(origin + QPointF(0.86 * w, 0.2 * w));
    return path;
}

QPainterPath outline(const QRectF& square) {
    QPainterPathStroker stroker;
    stroker.setWidth(strokeWidth(square.width()));
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(centreLines(square)).simplified();
}

void draw(QPainter& painter, const QRectF& square, const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPen pen(color, strokeWidth(square.width()), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(centreLines(square));
    painter.restore();
}

} // namespace mscan::IconShape

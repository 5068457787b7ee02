/*
 * Paints the bed, the preview picture and the scan area, and turns a drag with the left button
 * into a new area. Area and drag points are stored as fractions; toBed and toView convert them
 * through bedRect(), which is worked out from the current widget size, so resizing leaves the
 * stored state valid. Press starts a drag, move extends it, and release checks its size before
 * `selected_` hears of it.
 */
#include "ui/preview_view.h"

#include "ui/look.h"
#include "ui/main_thread.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace mscan {

namespace {

constexpr int margin = 6;

double clamp01(double value) {
    return std::clamp(value, 0.0, 1.0);
}

} // namespace

PreviewView::PreviewView(std::function<void(const QRectF&)> selected) : selected_(std::move(selected)) {
    setMinimumSize(200, 200);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setCursor(Qt::CrossCursor);
}

void PreviewView::setBed(const QSizeF& size) {
    assert(ui::onMainThread());
    // A size without extent is ignored and the former proportions stay, because toBed divides by
    // the drawn width and height.
    if (size.width() > 0 && size.height() > 0) bed_ = size;
    update();
}

void PreviewView::setPicture(const QImage& picture) {
    assert(ui::onMainThread());
    picture_ = picture;
    update();
}

// Does not call `selected_`, so showing the scanner's own area is not taken for a user's
// selection.
void PreviewView::setArea(std::optional<QRectF> area) {
    assert(ui::onMainThread());
    area_ = area;
    update();
}

// Fits the bed into the room inside the margin and centres it: a 1 by 2 bed in a room of 400 by
// 400 is drawn 200 by 400, 100 in from the left.
QRectF PreviewView::bedRect() const {
    QRectF room = QRectF(rect()).adjusted(margin, margin, -margin, -margin);
    QSizeF size = bed_.scaled(room.size(), Qt::KeepAspectRatio);
    return {room.left() + (room.width() - size.width()) / 2, room.top() + (room.height() - size.height()) / 2,
            size.width(), size.height()};
}

// A point beyond the bed is pinned to its edge, so a drag may leave the view and still give
// fractions from 0 to 1.
QPointF PreviewView::toBed(const QPointF& point) const {
    QRectF bed = bedRect();
    return {clamp01((point.x() - bed.left()) / bed.width()), clamp01((point.y() - bed.top()) / bed.height())};
}

QRectF PreviewView::toView(const QRectF& fractions) const {
    QRectF bed = bedRect();
    return {bed.left() + fractions.left() * bed.width(), bed.top() + fractions.top() * bed.height(),
            fractions.width() * bed.width(), fractions.height() * bed.height()};
}

void PreviewView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QRectF bed = bedRect();
    painter.fillRect(bed, QColor(236, 236, 236));
    // The preview covers the whole bed.
    if (!picture_.isNull()) painter.drawImage(bed, picture_);
    painter.setPen(QPen(Qt::gray, 1));
    painter.drawRect(bed);

    std::optional<QRectF> shown = area_;
    // A drag in progress hides the area in force. Normalising allows dragging up or to the left.
    if (dragFrom_) shown = QRectF(*dragFrom_, dragTo_).normalized();
    if (!shown) return;
    QRectF area = toView(*shown);
    // Outside the scan area the bed is dimmed, so the area reads at a glance.
    QPainterPath outside;
    outside.addRect(bed);
    QPainterPath inside;
    inside.addRect(area);
    painter.fillPath(outside.subtracted(inside), QColor(0, 0, 0, 60));
    painter.setPen(QPen(Look::teal(), 2, dragFrom_ ? Qt::DashLine : Qt::SolidLine));
    painter.drawRect(area);
}

void PreviewView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !isEnabled()) return;
    dragFrom_ = toBed(event->position());
    dragTo_ = *dragFrom_;
    update();
}

void PreviewView::mouseMoveEvent(QMouseEvent* event) {
    if (!dragFrom_) return;
    dragTo_ = toBed(event->position());
    update();
}

void PreviewView::mouseReleaseEvent(QMouseEvent* event) {
    if (!dragFrom_ || event->button() != Qt::LeftButton) return;
    dragTo_ = toBed(event->position());
    QRectF drawn = QRectF(*dragFrom_, dragTo_).normalized();
    dragFrom_.reset();
    update();
    QRectF inView = toView(drawn);
    // Measured in view units, not fractions, and either side can fail it: 3 by 100 is dropped, and
    // the former area shows again.
    if (inView.width() < minDrag || inView.height() < minDrag) return;
    // Stored before the callback, so that an area the callback sets through setArea() is not
    // overwritten.
    area_ = drawn;
    selected_(drawn);
}

} // namespace mscan

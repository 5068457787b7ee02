#pragma once
// The preview area of the scan panel: the scanner's whole bed, drawn at its proportions with the
// preview picture on it once there is one, and the scan area as a rectangle that the user draws
// anew with the mouse. Positions are fractions of the bed (0 to 1 from the top left), so the view
// needs to know nothing of millimetres. Main thread only.

#include <QImage>
#include <QRectF>
#include <QSizeF>
#include <QWidget>
#include <functional>
#include <optional>

namespace mscan {

class PreviewView final : public QWidget {
public:
    // A selection narrower or lower than this many points is taken for a click and changes nothing.
    static constexpr int minDrag = 4;

    // `selected` receives each area the user draws, as fractions of the bed.
    explicit PreviewView(std::function<void(const QRectF&)> selected);

    // The bed's proportions (width and height in any one unit); a square until known.
    void setBed(const QSizeF& size);
    void setPicture(const QImage& picture);
    // The scan area now in force, as fractions of the bed; none hides it.
    void setArea(std::optional<QRectF> area);
    std::optional<QRectF> area() const { return area_; }
    // Where the bed is drawn inside the view.
    QRectF bedRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QPointF toBed(const QPointF& point) const;
    QRectF toView(const QRectF& fractions) const;

    std::function<void(const QRectF&)> selected_;
    QSizeF bed_{1, 1};
    QImage picture_;
    std::optional<QRectF> area_;
    std::optional<QPointF> dragFrom_; // fractions, while the mouse button is down
    QPointF dragTo_;
};

} // namespace mscan

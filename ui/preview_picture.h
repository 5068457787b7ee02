#pragma once
// The picture of a preview scan, put together from its bands as they arrive: grey or colour at
// eight bits a sample whatever the scanner sends (1, 8 or 16 bits, padded rows), growing downwards
// when the scanner does not say how high the page is. Main thread only.

#include "scanner/device/band_data.h"

#include <QImage>

namespace mscan {

class PreviewPicture {
public:
    // A preview wider or higher than this is left out; one of unknown height stops growing here.
    static constexpr int maxSide = 20000;

    // Forgets the picture before: a new preview begins.
    void reset() { image_ = QImage(); }
    // Draws the band's rows into the picture; a band that does not fit its own description is
    // left out.
    void add(const BandData& band);
    // Empty until the first band.
    const QImage& image() const { return image_; }

private:
    QImage image_;
};

} // namespace mscan

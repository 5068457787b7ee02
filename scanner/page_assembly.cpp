#include "scanner/page_assembly.h"

#include "base/serial_queue.h"
#include "core/log.h"
#include "image/encode.h"

namespace mscan {

void PageAssembly::band(const BandData& data) {
    const auto rows = data.rows();
    if (!rows || data.preview) return;
    if (data.dataStartRow == 0 && page_ && page_->rows() > 0) completePage();
    if (!page_) {
        ++pageNo_;
        page_ = std::make_unique<PageBuf>(data.fullImageWidth, data.fullImageHeight, data.bytesPerRow,
                                          data.bitsPerComponent, data.bitsPerPixel, data.numComponents,
                                          static_cast<int>(data.pixelDataType), data.isBigEndian,
                                          data.colorSyncProfilePath);
        pageHold_ = PageHold(road_->budget);
        road_->log.add("Страница " + std::to_string(pageNo_) + ": започва, " +
                       std::to_string(data.fullImageWidth) + "x" + std::to_string(data.fullImageHeight) +
                       ", " + std::to_string(data.bitsPerPixel) + " бита на точка, " +
                       std::to_string(data.numComponents) + " канала, " +
                       std::to_string(data.bitsPerComponent) + " бита на канал.");
        stripsAhead_ = Encode::stripsAhead(data.fullImageWidth, data.fullImageHeight, data.bitsPerComponent,
                                           data.bitsPerPixel, format_, pixelType_);
    } else if (data.dataStartRow < page_->rows()) {
        stripsAhead_.reset(); // rows come again: what was encoded of them may be out of date
    }
    page_->put(*rows, data.dataStartRow, data.dataNumRows);
    handStripsAhead();
    // Counted by the rows it holds as they come (the rest of its buffer is not yet memory in use),
    // so that the scanner waits for the encoder before the rows waiting for it pass the limit by
    // more than a band.
    pageHold_.growTo(static_cast<std::size_t>(page_->rows() * page_->bpr));
    if (page_->height > 0 && data.dataStartRow + data.dataNumRows >= page_->height) completePage();
}

void PageAssembly::handStripsAhead() {
    if (!stripsAhead_) return;
    if (!stripsAhead_->handOut(page_->rows())) return;
    auto rows = page_->rowsInPlace();
    if (!rows) {
        stripsAhead_.reset();
        return;
    }
    road_->encodeQueue.post([road = road_, ahead = stripsAhead_, rows, generation = generation_] {
        if (road->stopped || !road->pages.accepting(generation)) return;
        ahead->encodeHandedOut(*rows);
    });
}

void PageAssembly::completePage() {
    if (!page_) return;
    std::shared_ptr<PageBuf> page = std::move(page_);
    int n = pageNo_;
    auto fmt = format_;
    int pt = pixelType_;
    auto generation = generation_;
    // Held until the page is encoded or dropped, however its task ends.
    pageHold_.growTo(page->bytes());
    pageHold_.seal();
    auto held = std::make_shared<PageHold>(std::move(pageHold_));
    if (stripsAhead_) stripsAhead_->pageComplete();
    road_->encodeQueue.post(
        [road = road_, page, n, fmt, pt, generation, held, ahead = std::move(stripsAhead_)] {
            // Its scan was ended meanwhile (the back-end stopped), or a later request began: nobody
            // takes it.
            if (road->stopped || !road->pages.accepting(generation)) return;
            std::optional<Bytes> bytes;
            // Made in the page's own buffer where it can be, and the raw rows let go before the
            // encoding: a 1200 dpi page is hundreds of megabytes, and is not held twice.
            auto image = page->takeImage();
            if (image) bytes = Encode::page(*image, fmt, pt, ahead.get());
            if (!bytes) {
                road->log.add("Страница " + std::to_string(n) +
                              ": не можа да се превърне в изображение - пропуска се.");
                return;
            }
            auto kb = bytes->size() / 1024;
            if (!road->pages.append(generation, std::move(*bytes))) return;
            road->log.add("Страница " + std::to_string(n) + ": готова за next (" + fmt + ", " +
                          std::to_string(kb) + " KB).");
        });
}

void PageAssembly::endPage(const OptionalError& error) {
    if (!error || error->code != DeviceError::Code::tooLarge || !page_) {
        completePage();
        return;
    }
    // Nobody wants a page of that size, if it could be encoded at all: the pages before it go out.
    road_->log.add("Страница " + std::to_string(pageNo_) + ": по-голяма от " + maxPageText() +
                   " - пропуска се.");
    page_.reset();
    pageHold_ = {};
    stripsAhead_.reset();
}

void PageAssembly::dropPage() {
    page_.reset();
    pageHold_ = {};
}

} // namespace mscan

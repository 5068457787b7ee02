// Bands to pages, the encoding queue, the end of a scan and the pages of "/next".
#include "app/core/log.h"
#include "base/dates.h"
#include "base/main_queue.h"
#include "image/encode.h"
#include "scanner/ic_backend.h"

#include <cassert>

namespace mscan {

void ICBackend::didScanToBandData(ScannerDevice& device, const BandData& data) {
    band(data, &device);
}

void ICBackend::band(const BandData& data, const ScannerDevice* from) {
    assert(main_.isCurrent());
    if (!from || !isCur(*from) || !data.dataBuffer || data.preview) return;
    if (data.dataStartRow == 0 && page_ && page_->rows() > 0) completePage();
    if (!page_) {
        ++pageNo_;
        page_ = std::make_unique<PageBuf>(data.fullImageWidth, data.fullImageHeight, data.bytesPerRow,
                                          data.bitsPerComponent, data.bitsPerPixel, data.numComponents,
                                          static_cast<int>(data.pixelDataType), data.isBigEndian,
                                          data.colorSyncProfilePath);
        log_.add("Страница " + std::to_string(pageNo_) + ": започва, " + std::to_string(data.fullImageWidth) +
                 "x" + std::to_string(data.fullImageHeight) + ", " + std::to_string(data.bitsPerPixel) +
                 " бита на точка, " + std::to_string(data.numComponents) + " канала, " +
                 std::to_string(data.bitsPerComponent) + " бита на канал.");
    }
    page_->put(*data.dataBuffer, data.dataStartRow, data.dataNumRows);
    if (page_->height > 0 && data.dataStartRow + data.dataNumRows >= page_->height) completePage();
}

void ICBackend::completePage() {
    assert(main_.isCurrent());
    if (!page_) return;
    std::shared_ptr<PageBuf> page = std::move(page_);
    int n = pageNo_;
    auto fmt = want_.fmt;
    int pt = want_.pt;
    encodeQueue_.post([this, page, n, fmt, pt] {
        std::optional<Bytes> bytes;
        if (auto image = page->image()) bytes = Encode::page(*image, fmt, pt);
        if (!bytes) {
            log_.add("Страница " + std::to_string(n) +
                     ": не можа да се превърне в изображение - пропуска се.");
            return;
        }
        auto kb = bytes->size() / 1024;
        pages_.append(std::move(*bytes));
        log_.add("Страница " + std::to_string(n) + ": готова за next (" + fmt + ", " + std::to_string(kb) +
                 " KB).");
    });
}

void ICBackend::didCompleteScan(ScannerDevice& device, const OptionalError& error) {
    assert(main_.isCurrent());
    if (!isCur(device)) return;
    if (error && error->code == DeviceError::Code::noDocuments && feederGuessed_ && pageNo_ == 0) {
        // The feeder had no paper after all (it has no sensor to tell in advance): scan the glass,
        // as a scanner with a sensor would have from the start.
        feederGuessed_ = false;
        log_.add("Подавачът е празен - сканира се от стъклото.");
        auto current = cur_;
        selectThen(current, FunctionalUnitType::flatbed, [this, current](const OptionalError&) {
            if (cur_ == current) configureAndScan(current);
        });
        return;
    }
    if (page_) completePage();
    finishOnMain(error ? "грешка от скенера: " + error->description : "успех");
}

void ICBackend::finishOnMain(const std::string& reason) {
    assert(main_.isCurrent());
    auto device = std::move(cur_);
    if (device) device->requestCloseSession();
    encodeQueue_.post([this, reason] { finish(reason); });
}

void ICBackend::finish(const std::string& reason) {
    auto count = pages_.end();
    if (!count) return;
    // The summary is in place before `busy` clears, so that no reader sees an idle back-end with
    // the summary of the scan before; the end line comes last.
    {
        std::lock_guard lock(textMutex_);
        auto text = dates::format(lastStart_, "dd.MM.yyyy HH:mm", dates::Zone::local);
        if (!lastName_.empty()) text += ", " + lastName_;
        text += ": ";
        text += *count == 1 ? std::string("1 страница") : std::to_string(*count) + " страници";
        text += " - " + reason + ".";
        lastText_ = std::move(text);
    }
    busy_ = false;
    log_.add("Край на сканирането: " + reason + ", страници " + std::to_string(*count) + ".");
}

std::string ICBackend::next() {
    return pages_.next();
}

std::string ICBackend::lastScanText() const {
    if (!busy_) {
        std::lock_guard lock(textMutex_);
        return lastText_;
    }
    std::string text = "Сканира се в момента";
    {
        std::lock_guard lock(textMutex_);
        if (!lastName_.empty()) text += " (" + lastName_ + ")";
    }
    text += ", получени страници: " + std::to_string(pages_.count()) + ".";
    return text;
}

} // namespace mscan

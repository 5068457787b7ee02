// Bands to pages, the encoding queue, the end of a scan and the pages of "/next".
#include "base/dates.h"
#include "base/main_queue.h"
#include "core/log.h"
#include "image/encode.h"
#include "scanner/ic_backend.h"

#include <cassert>

namespace mscan {

// Bands count only for the current scan, once it has asked for them: those of a replaced scan
// still on their way are dropped.
void ICBackend::didScanToBandData(ScannerDevice& device, const BandData& data) {
    if (isCur(device) && cur_->state() == ScanJob::State::scanning) band(*cur_, data);
}

void ICBackend::band(ScanJob& scan, const BandData& data) {
    assert(main_.isCurrent());
    const auto rows = data.rows();
    if (!rows || data.preview) return;
    if (data.dataStartRow == 0 && scan.page && scan.page->rows() > 0) completePage(scan);
    if (!scan.page) {
        ++scan.pageNo;
        scan.page = std::make_unique<PageBuf>(data.fullImageWidth, data.fullImageHeight, data.bytesPerRow,
                                              data.bitsPerComponent, data.bitsPerPixel, data.numComponents,
                                              static_cast<int>(data.pixelDataType), data.isBigEndian,
                                              data.colorSyncProfilePath);
        scan.pageHold = PageHold(encodeBudget_);
        log_.add("Страница " + std::to_string(scan.pageNo) + ": започва, " +
                 std::to_string(data.fullImageWidth) + "x" + std::to_string(data.fullImageHeight) + ", " +
                 std::to_string(data.bitsPerPixel) + " бита на точка, " + std::to_string(data.numComponents) +
                 " канала, " + std::to_string(data.bitsPerComponent) + " бита на канал.");
        scan.stripsAhead =
            Encode::stripsAhead(data.fullImageWidth, data.fullImageHeight, data.bitsPerComponent,
                                data.bitsPerPixel, scan.want.fmt, scan.want.pt);
    } else if (data.dataStartRow < scan.page->rows()) {
        scan.stripsAhead.reset(); // rows come again: what was encoded of them may be out of date
    }
    scan.page->put(*rows, data.dataStartRow, data.dataNumRows);
    handStripsAhead(scan);
    // Counted by the rows it holds as they come (the rest of its buffer is not yet memory in use),
    // so that the scanner waits for the encoder before the rows waiting for it pass the limit by
    // more than a band.
    scan.pageHold.growTo(static_cast<std::size_t>(scan.page->rows() * scan.page->bpr));
    if (scan.page->height > 0 && data.dataStartRow + data.dataNumRows >= scan.page->height)
        completePage(scan);
}

void ICBackend::handStripsAhead(ScanJob& scan) {
    if (!scan.stripsAhead) return;
    if (!scan.stripsAhead->handOut(scan.page->rows())) return;
    auto rows = scan.page->rowsInPlace();
    if (!rows) {
        scan.stripsAhead.reset();
        return;
    }
    encodeQueue_.post([this, ahead = scan.stripsAhead, rows, generation = scan.generation] {
        if (encodeStopped_ || !pages_.accepting(generation)) return;
        ahead->encodeHandedOut(*rows);
    });
}

void ICBackend::completePage(ScanJob& scan) {
    assert(main_.isCurrent());
    if (!scan.page) return;
    std::shared_ptr<PageBuf> page = std::move(scan.page);
    int n = scan.pageNo;
    auto fmt = scan.want.fmt;
    int pt = scan.want.pt;
    auto generation = scan.generation;
    // Held until the page is encoded or dropped, however its task ends.
    scan.pageHold.growTo(page->bytes());
    scan.pageHold.seal();
    auto held = std::make_shared<PageHold>(std::move(scan.pageHold));
    if (scan.stripsAhead) scan.stripsAhead->pageComplete();
    encodeQueue_.post([this, page, n, fmt, pt, generation, held, ahead = std::move(scan.stripsAhead)] {
        // Its scan was ended meanwhile (the back-end stopped), or a later request began: nobody
        // takes it.
        if (encodeStopped_ || !pages_.accepting(generation)) return;
        std::optional<Bytes> bytes;
        // Made in the page's own buffer where it can be, and the raw rows let go before the
        // encoding: a 1200 dpi page is hundreds of megabytes, and is not held twice.
        auto image = page->takeImage();
        if (image) bytes = Encode::page(*image, fmt, pt, ahead.get());
        if (!bytes) {
            log_.add("Страница " + std::to_string(n) +
                     ": не можа да се превърне в изображение - пропуска се.");
            return;
        }
        auto kb = bytes->size() / 1024;
        if (!pages_.append(generation, std::move(*bytes))) return;
        log_.add("Страница " + std::to_string(n) + ": готова за next (" + fmt + ", " + std::to_string(kb) +
                 " KB).");
    });
}

void ICBackend::didCompleteScan(ScannerDevice& device, const OptionalError& error) {
    assert(main_.isCurrent());
    auto scan = awaiting(device, ScanJob::State::scanning);
    if (!scan || !arrived(*scan)) return;
    if (error && error->code == DeviceError::Code::noDocuments && scan->feederGuessed && scan->pageNo == 0) {
        // The feeder had no paper after all (it has no sensor to tell in advance): scan the glass,
        // as a scanner with a sensor would have from the start.
        scan->feederGuessed = false;
        log_.add("Подавачът е празен - сканира се от стъклото.");
        selectThen(*scan, FunctionalUnitType::flatbed,
                   [this](ScanJob& s, const OptionalError&) { configureAndScan(s); });
        return;
    }
    endPage(*scan, error);
    finishOnMain(error ? "грешка от скенера: " + error->description : "успех");
}

void ICBackend::endPage(ScanJob& scan, const OptionalError& error) {
    if (!error || error->code != DeviceError::Code::tooLarge || !scan.page) {
        completePage(scan);
        return;
    }
    // Nobody wants a page of that size, if it could be encoded at all: the pages before it go out.
    log_.add("Страница " + std::to_string(scan.pageNo) + ": по-голяма от " + maxPageText() +
             " - пропуска се.");
    scan.page.reset();
    scan.pageHold = {};
    scan.stripsAhead.reset();
}

// The current scan ends: its session closes, a request still waiting for its start hears that the
// end is taken care of, and the end follows the scan's pages on the encode queue.
void ICBackend::finishOnMain(const std::string& reason, const DeviceError& why) {
    assert(main_.isCurrent());
    auto scan = std::move(cur_);
    if (!scan) return;
    closeSession(scan->device, why);
    scan->callStarted(true);
    encodeQueue_.post([this, generation = scan->generation, reason] { finish(generation, reason); });
}

void ICBackend::finish(PageQueue::Generation generation, const std::string& reason) {
    // The summary is in place and `busy` cleared before any "/next" hears of the end: a page that
    // has its "0" may ask for the status at once. The end line comes last.
    auto count = pages_.end(generation, [&](std::size_t pages) { summarise(generation, pages, reason); });
    if (!count) return;
    log_.add("Край на сканирането: " + reason + ", страници " + std::to_string(*count) + ".");
}

// Under the page queue's lock: takes textMutex_ only, which is never held while the queue is called.
void ICBackend::summarise(PageQueue::Generation generation, std::size_t pages, const std::string& reason) {
    // The summary is in place before `busy` clears, so that no reader sees an idle back-end with
    // the summary of the scan before.
    {
        std::lock_guard lock(textMutex_);
        auto text = dates::format(lastStart_, "dd.MM.yyyy HH:mm", dates::Zone::local);
        if (!lastName_.empty()) text += ", " + lastName_;
        text += ": ";
        text += pages == 1 ? std::string("1 страница") : std::to_string(pages) + " страници";
        text += " - " + reason + ".";
        lastText_ = std::move(text);
    }
    // This request's scan is over, and so is one an earlier request committed: a request that
    // scans nothing still replaced it.
    auto running = busy_.load();
    while (running != 0 && running <= generation && !busy_.compare_exchange_weak(running, 0)) {
    }
}

std::string ICBackend::next() {
    return pages_.next();
}

std::shared_ptr<ScanBackend::NextWait> ICBackend::awaitNext(NextReady ready) {
    return pages_.awaitNext(std::move(ready));
}

void ICBackend::onProgress(PageQueue::ProgressReport report) {
    auto shown = std::make_shared<std::uint64_t>(0); // main thread only
    pages_.onProgress(
        [&main = main_, report = std::move(report), shown](const PageQueue::Progress& progress) {
            main.post([report, shown, progress] {
                if (progress.sequence <= *shown) return;
                *shown = progress.sequence;
                report(progress);
            });
        });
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

// The current scan's bands and its end, and the pages of "/next".
#include "base/dates.h"
#include "base/main_queue.h"
#include "core/log.h"
#include "image/pixel_buffer.h"
#include "scanner/ic_backend.h"

#include <cassert>

namespace mscan {

// Bands count only for the current scan, once it has asked for them: those of a replaced scan
// still on their way are dropped.
void ICBackend::band(ScanJob& scan, const BandData& data) {
    if (jobs_.isCurrent(scan) && scan.state() == ScanJob::State::scanning) scan.pages.band(data);
}

void ICBackend::completed(ScanJob& scan, const OptionalError& error) {
    assert(main_.isCurrent());
    if (scan.state() != ScanJob::State::scanning || !arrived(scan)) return;
    if (error && error->code == DeviceError::Code::noDocuments && scan.feederGuessed &&
        scan.pages.begun() == 0) {
        // The feeder had no paper after all (it has no sensor to tell in advance): scan the glass,
        // as a scanner with a sensor would have from the start.
        scan.feederGuessed = false;
        log_.add("Подавачът е празен - сканира се от стъклото.");
        selectThen(scan, FunctionalUnitType::flatbed,
                   [this](ScanJob& s, const OptionalError&) { configureAndScan(s); });
        return;
    }
    scan.pages.endPage(error);
    finishOnMain(error ? "грешка от скенера: " + error->description : "успех");
}

// The current scan ends: its session closes, a request still waiting for its start hears that the
// end is taken care of, and the end follows the scan's pages on the encode queue.
void ICBackend::finishOnMain(const std::string& reason, const DeviceError& why) {
    assert(main_.isCurrent());
    auto scan = jobs_.takeCurrent();
    if (!scan) return;
    closeSession(scan->device, why);
    scan->callStarted(true);
    encodeQueue_.post([this, generation = scan->generation, reason] { finish(generation, reason); });
}

void ICBackend::finish(PageQueue::Generation generation, const std::string& reason) {
    // The summary is in place and `busy` cleared before any "/next" hears of the end: a page that
    // has its "0" may ask for the status at once. The end line comes last.
    auto count = pages_.end(generation, [&](std::size_t pages) { summarise(generation, pages, reason); });
    // The raw pages' memory stays for a scan that follows soon, and goes back to the system once
    // none has used it for a while.
    main_.postAfter(PixelBuffer::keptAfterScan,
                    [] { PixelBuffer::releaseUnused(PixelBuffer::keptAfterScan); });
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
    jobs_.ended(generation);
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
    if (!jobs_.busy()) {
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

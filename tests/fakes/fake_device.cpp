/*
 * Plays a scripted scanner: requests are logged in calls, and their answers reach the delegate
 * through tasks posted on the main queue. A session must be open before units, options or scans
 * are accepted, and one scan runs at a time. Two numbers keep late tasks harmless: session_
 * changes whenever a session ends, and scan_ names the running scan, with zero meaning none. Scans
 * and previews share one path, from deliver through the band steps to completeScan, which also
 * releases opens that waited for the scan to end.
 */
#include "tests/fakes/fake_device.h"

#include <algorithm>

namespace mscan {

FakeDevice::FakeDevice(MainQueue& main) : main_(main) {}

FakeDevice::FakeDevice(MainQueue& main, Script s) : script(std::move(s)), main_(main) {}

// Cuts a page into bands filled with one byte value. With 10 rows and 4 per band, the bands start
// at rows 0, 4 and 8 and hold 4, 4 and 2 rows. Zero rows give no bands; rowsPerBand must be
// positive or the loop cannot advance.
FakeDevice::Page FakeDevice::page(std::int64_t width, std::int64_t rows, std::int64_t bytesPerRow,
                                  int rowsPerBand, std::uint8_t fill, PixelDataType type,
                                  int bitsPerComponent, int components, std::int64_t announcedHeight) {
    Page page;
    for (std::int64_t start = 0; start < rows; start += rowsPerBand) {
        BandData band;
        band.fullImageWidth = width;
        // A negative announcedHeight means the true row count; another value lets the header
        // disagree with the rows delivered.
        band.fullImageHeight = announcedHeight < 0 ? rows : announcedHeight;
        band.bytesPerRow = bytesPerRow;
        band.bitsPerComponent = bitsPerComponent;
        band.numComponents = components;
        band.bitsPerPixel = bitsPerComponent * components;
        band.pixelDataType = type;
        band.dataStartRow = start;
        band.dataNumRows = std::min<std::int64_t>(rowsPerBand, rows - start);
        band.dataBuffer.emplace(static_cast<std::size_t>(band.dataNumRows * bytesPerRow), fill);
        page.bands.push_back(std::move(band));
    }
    return page;
}

// Holds the device weakly, so a pending task neither keeps it alive nor runs after it is gone. The
// device must be owned by a shared_ptr, otherwise the lock fails and the task is skipped.
void FakeDevice::later(ms delay, std::function<void(FakeDevice&)> task) {
    std::weak_ptr<FakeDevice> self = weak_from_this();
    main_.postAfter(delay, [self, task] {
        if (auto device = self.lock()) task(*device);
    });
}

void FakeDevice::reportRemoved() {
    if (removed_) return;
    removed_ = true;
    // Closing only posts its answers, while the removal below is reported directly.
    if (open_ || opening_) close();
    if (delegate_) delegate_->didRemoveDevice(*this);
}

// Returns true when the request was turned down and its answer posted, so the caller just returns.
// A cancelled scan still counts as busy until its completion has been delivered, because scan_
// stays set until then.
bool FakeDevice::refused(const std::function<void(FakeDevice&, const DeviceError&)>& refuse) {
    if (open_ && scan_ == 0) return false;
    DeviceError error = open_ ? DeviceError{DeviceError::Code::busy, "Скенерът сканира в момента"}
                              : DeviceError{DeviceError::Code::notOpen, "Скенерът няма отворена сесия"};
    later(ms{0}, [refuse, error](FakeDevice& d) { refuse(d, error); });
    return true;
}

void FakeDevice::requestOpenSession() {
    calls.push_back("open");
    if (opening_) return; // the open in progress answers
    if (removed_) {
        later(ms{0}, [](FakeDevice& d) {
            DeviceError gone{DeviceError::Code::ioError, "Скенерът вече не е наличен"};
            if (d.delegate_) d.delegate_->deviceDidOpenSession(d, gone);
        });
        return;
    }
    if (open_) {
        later(ms{0}, [](FakeDevice& d) {
            if (!d.open_) return;
            if (d.delegate_) d.delegate_->deviceDidOpenSession(d, std::nullopt);
            // Checked again because the delegate may close the session inside the previous
            // callback, which would leave unit_ empty.
            if (d.open_ && d.delegate_) d.delegate_->didSelectFunctionalUnit(d, *d.unit_, std::nullopt);
        });
        return;
    }
    opening_ = true;
    if (script.openNeverAnswers) return;
    // A close raises session_, so an open that started under 0 finds 1 and is dropped by opened.
    std::uint64_t session = session_;
    later(script.openDelay, [session](FakeDevice& d) {
        if (d.scan_ == 0) {
            d.opened(session);
        } else {
            // A scan cut off by a close may still owe its completion; the new session waits so
            // that the old scan ends first.
            d.afterScan_.push_back([session](FakeDevice& dd) { dd.opened(session); });
        }
    });
}

void FakeDevice::opened(std::uint64_t session) {
    if (session != session_) return; // closed while it opened: the close ends it, no answer
    opening_ = false;
    if (script.openError) {
        if (delegate_) delegate_->deviceDidOpenSession(*this, script.openError);
        return;
    }
    open_ = true;
    // The unit is set before the callbacks, so the delegate can query it from inside them. An
    // empty script yields a default unit, which keeps unit_ filled while the session is open.
    unit_ = script.units.empty() ? FunctionalUnit{} : script.units.front();
    if (delegate_) delegate_->deviceDidOpenSession(*this, std::nullopt);
    if (!script.unitNeverReported && open_ && delegate_) {
        delegate_->didSelectFunctionalUnit(*this, *unit_, std::nullopt);
    }
}

void FakeDevice::requestCloseSession() {
    calls.push_back("close");
    close();
}

void FakeDevice::close() {
    ++session_;
    open_ = false;
    opening_ = false;
    unit_.reset();
    // The scan is tracked by its own number, not the session's, so its completion still arrives
    // after the session has ended.
    stopScan();
    later(script.closeDelay, [](FakeDevice& d) {
        if (d.delegate_) d.delegate_->deviceDidCloseSession(d, std::nullopt);
    });
}

std::vector<FunctionalUnitType> FakeDevice::availableFunctionalUnitTypes() const {
    std::vector<FunctionalUnitType> types;
    if (!open_) return types;
    for (const auto& unit : script.units)
        types.push_back(unit.type);
    return types;
}

// The pointer refers to unit_ itself: a later selection changes what it points to, and closing
// ends its validity.
FunctionalUnit* FakeDevice::selectedFunctionalUnit() {
    return open_ && unit_ ? &*unit_ : nullptr;
}

void FakeDevice::requestSelectFunctionalUnit(FunctionalUnitType type) {
    calls.push_back("select " + std::to_string(static_cast<int>(type)));
    auto refuse = [type](FakeDevice& d, const DeviceError& error) {
        // When busy, the refusal names the unit still selected; with no session there is none, so
        // the requested type is echoed.
        FunctionalUnit unit = d.unit_.value_or(FunctionalUnit{});
        if (!d.unit_) unit.type = type;
        if (d.delegate_) d.delegate_->didSelectFunctionalUnit(d, unit, error);
    };
    if (refused(refuse)) return;
    std::uint64_t session = session_;
    later(script.selectDelay, [type, session](FakeDevice& d) {
        if (session != d.session_ || !d.open_) return; // the real device drops it too
        OptionalError error;
        auto scripted = d.script.selectErrors.find(type);
        auto unit = std::find_if(d.script.units.begin(), d.script.units.end(),
                                 [&](const FunctionalUnit& u) { return u.type == type; });
        // A scripted error wins even if the unit exists. On failure unit_ is untouched, so the
        // answer carries the previous selection.
        if (scripted != d.script.selectErrors.end()) {
            error = scripted->second;
        } else if (unit == d.script.units.end()) {
            error = DeviceError{DeviceError::Code::invalid, "no such unit"};
        } else {
            d.unit_ = *unit;
        }
        if (d.delegate_) d.delegate_->didSelectFunctionalUnit(d, d.unit_.value_or(FunctionalUnit{}), error);
    });
}

void FakeDevice::requestScan() {
    calls.push_back("scan");
    // Counts refused requests too, since it comes before the checks.
    ++scansStarted;
    auto refuse = [](FakeDevice& d, const DeviceError& error) {
        if (d.delegate_) d.delegate_->didCompleteScan(d, error);
    };
    if (refused(refuse)) return;
    if (transferMode_ != TransferMode::memoryBased) {
        later(ms{0}, [](FakeDevice& d) {
            DeviceError error{DeviceError::Code::invalid, "Only memory-based transfer is offered"};
            if (d.delegate_) d.delegate_->didCompleteScan(d, error);
        });
        return;
    }
    std::vector<Page> pages;
    // Past refused the session is open, so unit_ holds a value. A type without scripted pages
    // scans no bands and goes straight to completion.
    auto it = script.pages.find(unit_->type);
    if (it != script.pages.end()) pages = it->second;
    auto error = script.completeErrors.find(unit_->type);
    deliver(std::move(pages), false,
            error != script.completeErrors.end() ? std::optional<DeviceError>(error->second) : std::nullopt);
}

void FakeDevice::requestPreviewScan() {
    calls.push_back("preview");
    auto refuse = [](FakeDevice& d, const DeviceError& error) {
        if (d.delegate_) d.delegate_->didCompletePreview(d, error);
    };
    if (refused(refuse)) return;
    deliver(script.previewPages, true);
}

// Bands one after another, each after `bandDelay`, then the completion. A cancel or a close
// stops the bands; the completion then comes from stopScan.
void FakeDevice::deliver(std::vector<Page> pages, bool preview, std::optional<DeviceError> outcome) {
    // A fresh number per scan lets steps left over from an earlier one recognise that they are
    // stale.
    std::uint64_t scan = scan_ = ++lastScan_;
    scanPreview_ = preview;
    stopping_ = false;
    auto bands = std::make_shared<std::vector<BandData>>();
    for (auto& page : pages) {
        for (auto& band : page.bands) {
            band.preview = preview;
            bands->push_back(std::move(band));
        }
    }
    auto step = std::make_shared<std::function<void(FakeDevice&, std::size_t)>>();
    // The step refers to itself weakly, since a strong reference would be a cycle that never frees
    // it. The posted task holds the strong one, so the lock inside succeeds.
    std::weak_ptr<std::function<void(FakeDevice&, std::size_t)>> weakStep = step;
    *step = [bands, preview, scan, weakStep, outcome](FakeDevice& d, std::size_t next) {
        if (d.scan_ != scan || d.stopping_) return;
        if (next < bands->size() && !(*bands)[next].pageFits()) {
            // The scan is completed before the session is lost, so the delegate hears of the
            // failed scan first.
            d.completeScan(scan, preview, pageTooLargeError());
            d.lose(pageTooLargeError());
            return;
        }
        if (next < bands->size()) {
            ++d.bandsSent;
            if (d.delegate_) d.delegate_->didScanToBandData(d, (*bands)[next]);
            auto again = weakStep.lock();
            // Two bands take three steps: band 0, then band 1 after bandDelay, then the completion
            // after completeDelay, when next is 2.
            d.later(next + 1 < bands->size() ? d.script.bandDelay : d.script.completeDelay,
                    [again, next](FakeDevice& dd) { (*again)(dd, next + 1); });
            return;
        }
        // Leaves scan_ set, so the device stays busy until a cancel or close.
        if (!preview && d.script.scanNeverCompletes) return;
        d.completeScan(scan, preview, outcome ? outcome : d.script.completeError);
    };
    later(bands->empty() ? script.completeDelay : script.bandDelay, [step](FakeDevice& d) { (*step)(d, 0); });
}

void FakeDevice::lose(const DeviceError& error) {
    if (!open_) return;
    ++session_;
    open_ = false;
    unit_.reset();
    if (delegate_) delegate_->deviceDidCloseSession(*this, error);
}

void FakeDevice::stopScan() {
    if (scan_ == 0 || stopping_) return;
    stopping_ = true;
    std::uint64_t scan = scan_;
    bool preview = scanPreview_;
    // The stopping_ flag lets repeated cancels post a single completion.
    later(script.cancelDelay, [scan, preview](FakeDevice& d) {
        d.completeScan(scan, preview, DeviceError{DeviceError::Code::cancelled, "Operation was cancelled"});
    });
}

void FakeDevice::completeScan(std::uint64_t scan, bool preview, const OptionalError& error) {
    if (scan_ != scan) return;
    // Cleared before the callback so that the delegate may start another scan from within it.
    scan_ = 0;
    stopping_ = false;
    if (delegate_) {
        if (preview) {
            delegate_->didCompletePreview(*this, error);
        } else {
            delegate_->didCompleteScan(*this, error);
        }
    }
    // Moved out first, so tasks added while these run go to a fresh list and do not disturb the
    // loop.
    auto held = std::move(afterScan_);
    afterScan_.clear();
    for (auto& task : held)
        task(*this);
}

void FakeDevice::cancelScan() {
    calls.push_back("cancel");
    stopScan();
}

void FakeDevice::requestSetOption(const std::string& name, const OptionValue& value) {
    calls.push_back("set " + name);
    auto refuse = [name](FakeDevice& d, const DeviceError& error) {
        OptionSetResult result;
        result.name = name;
        result.error = error;
        if (d.delegate_) d.delegate_->didSetOption(d, result);
    };
    if (refused(refuse)) return;
    later(ms{0}, [name, value](FakeDevice& d) {
        OptionSetResult result;
        auto scripted = d.script.setResults.find(name);
        if (scripted != d.script.setResults.end()) {
            result = scripted->second;
        } else {
            // Without a scripted result the requested value is accepted as it is.
            result.value = value;
        }
        result.name = name;
        for (auto& option : d.script.options) {
            // Stores the value from the result, not the request: asking for 300 when the script
            // answers 200 leaves 200. An error leaves the option unchanged.
            if (option.name == name && !result.error) option.value = result.value;
        }
        if (d.delegate_) d.delegate_->didSetOption(d, result);
    });
}

} // namespace mscan

#include "tests/fakes/fake_device.h"

#include <algorithm>

namespace mscan {

FakeDevice::FakeDevice(MainQueue& main) : main_(main) {}

FakeDevice::FakeDevice(MainQueue& main, Script s) : script(std::move(s)), main_(main) {}

FakeDevice::Page FakeDevice::page(std::int64_t width, std::int64_t rows, std::int64_t bytesPerRow,
                                  int rowsPerBand, std::uint8_t fill, PixelDataType type,
                                  int bitsPerComponent, int components, std::int64_t announcedHeight) {
    Page page;
    for (std::int64_t start = 0; start < rows; start += rowsPerBand) {
        BandData band;
        band.fullImageWidth = width;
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

void FakeDevice::later(ms delay, std::function<void(FakeDevice&)> task) {
    std::weak_ptr<FakeDevice> self = weak_from_this();
    main_.postAfter(delay, [self, task] {
        if (auto device = self.lock()) task(*device);
    });
}

void FakeDevice::reportRemoved() {
    if (delegate_) delegate_->didRemoveDevice(*this);
}

void FakeDevice::requestOpenSession() {
    calls.push_back("open");
    if (script.openNeverAnswers) return;
    later(script.openDelay, [](FakeDevice& d) {
        if (d.script.openError) {
            if (d.delegate_) d.delegate_->deviceDidOpenSession(d, d.script.openError);
            return;
        }
        d.open_ = true;
        d.unit_ = d.script.units.empty() ? FunctionalUnit{} : d.script.units.front();
        if (d.delegate_) d.delegate_->deviceDidOpenSession(d, std::nullopt);
        if (!d.script.unitNeverReported && d.open_ && d.delegate_) {
            d.delegate_->didSelectFunctionalUnit(d, *d.unit_, std::nullopt);
        }
    });
}

void FakeDevice::requestCloseSession() {
    calls.push_back("close");
    open_ = false;
    if (scan_ != 0) scan_ = 0;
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

FunctionalUnit* FakeDevice::selectedFunctionalUnit() {
    return open_ && unit_ ? &*unit_ : nullptr;
}

void FakeDevice::requestSelectFunctionalUnit(FunctionalUnitType type) {
    calls.push_back("select " + std::to_string(static_cast<int>(type)));
    later(script.selectDelay, [type](FakeDevice& d) {
        OptionalError error;
        auto scripted = d.script.selectErrors.find(type);
        auto unit = std::find_if(d.script.units.begin(), d.script.units.end(),
                                 [&](const FunctionalUnit& u) { return u.type == type; });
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
    ++scansStarted;
    if (transferMode_ != TransferMode::memoryBased) {
        later(ms{0}, [](FakeDevice& d) {
            DeviceError error{DeviceError::Code::invalid, "Only memory-based transfer is offered"};
            if (d.delegate_) d.delegate_->didCompleteScan(d, error);
        });
        return;
    }
    scan_ = ++lastScan_;
    std::vector<Page> pages;
    if (unit_) {
        auto it = script.pages.find(unit_->type);
        if (it != script.pages.end()) pages = it->second;
    }
    deliver(std::move(pages), false, scan_);
}

void FakeDevice::requestPreviewScan() {
    calls.push_back("preview");
    scan_ = ++lastScan_;
    deliver(script.previewPages, true, scan_);
}

// Bands one after another, each after `bandDelay`, then the completion; a cancel or a close stops
// the rest and completes with "cancelled".
void FakeDevice::deliver(std::vector<Page> pages, bool preview, std::uint64_t scan) {
    auto bands = std::make_shared<std::vector<BandData>>();
    for (auto& page : pages) {
        for (auto& band : page.bands) {
            band.preview = preview;
            bands->push_back(std::move(band));
        }
    }
    auto step = std::make_shared<std::function<void(FakeDevice&, std::size_t)>>();
    std::weak_ptr<std::function<void(FakeDevice&, std::size_t)>> weakStep = step;
    *step = [bands, preview, scan, weakStep](FakeDevice& d, std::size_t next) {
        auto complete = [&](const OptionalError& error) {
            if (d.scan_ == scan) d.scan_ = 0;
            if (!d.delegate_) return;
            if (preview) {
                d.delegate_->didCompletePreview(d, error);
            } else {
                d.delegate_->didCompleteScan(d, error);
            }
        };
        if (d.scan_ != scan) {
            complete(DeviceError{DeviceError::Code::cancelled, "cancelled"});
            return;
        }
        if (next < bands->size()) {
            if (d.delegate_) d.delegate_->didScanToBandData(d, (*bands)[next]);
            auto again = weakStep.lock();
            d.later(next + 1 < bands->size() ? d.script.bandDelay : d.script.completeDelay,
                    [again, next](FakeDevice& dd) { (*again)(dd, next + 1); });
            return;
        }
        if (!preview && d.script.scanNeverCompletes) return;
        complete(d.script.completeError);
    };
    later(bands->empty() ? script.completeDelay : script.bandDelay, [step](FakeDevice& d) { (*step)(d, 0); });
}

void FakeDevice::cancelScan() {
    calls.push_back("cancel");
    scan_ = 0;
}

void FakeDevice::requestSetOption(const std::string& name, const OptionValue& value) {
    calls.push_back("set " + name);
    later(ms{0}, [name, value](FakeDevice& d) {
        OptionSetResult result;
        auto scripted = d.script.setResults.find(name);
        if (scripted != d.script.setResults.end()) {
            result = scripted->second;
        } else {
            result.value = value;
        }
        result.name = name;
        for (auto& option : d.script.options) {
            if (option.name == name && !result.error) option.value = result.value;
        }
        if (d.delegate_) d.delegate_->didSetOption(d, result);
    });
}

} // namespace mscan

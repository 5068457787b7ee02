#pragma once
// A back-end over the fake device layer, its main queue run by the test thread. The ScanBackend
// operations run on worker threads, as the service calls them, while the test pumps the main queue.

#include "base/files.h"
#include "base/preferences.h"
#include "base/run_loop.h"
#include "base/text.h"
#include "core/log.h"
#include "scanner/ic_backend.h"
#include "tests/fakes/fake_browser.h"
#include "tests/fakes/fake_device.h"
#include "tests/fakes/folder_wake_up.h"
#include "tests/fakes/log_messages.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mscan::testing {

using namespace std::chrono_literals;

// A glass of 215.9 x 297 mm offering the usual resolutions, grey and colour, 1 and 8 bits.
inline FunctionalUnit glass() {
    FunctionalUnit unit;
    unit.type = FunctionalUnitType::flatbed;
    unit.supportedResolutions = {75, 150, 300, 600};
    unit.resolution = 150;
    unit.supportedPixelDataTypes = {PixelDataType::bw, PixelDataType::gray, PixelDataType::rgb};
    unit.supportedBitDepths = {1, 8};
    unit.physicalSizeMm = {215.9, 297};
    unit.scanAreaMm = {0, 0, 215.9, 297};
    return unit;
}

inline FunctionalUnit feeder(bool loaded, bool sensor = true) {
    FunctionalUnit unit = glass();
    unit.type = FunctionalUnitType::documentFeeder;
    unit.feeder = DocumentFeeder{};
    unit.feeder->documentLoaded = loaded;
    unit.feeder->hasDocumentSensor = sensor;
    return unit;
}

// The advanced settings panel as a test drives it: it takes the device's reports while open, the
// test scans pages in it, and a close, the user's or the back-end's, runs the close handler later
// on the main queue, as a closing window does.
class FakePanel final : public ScanPanel, private ScannerDeviceDelegate {
public:
    explicit FakePanel(MainQueue& main) : main_(main) {}

    void open(const DeviceLease::Hold& hold, const Asked&, Handlers handlers) override {
        device_ = hold.device();
        handlers_ = std::move(handlers);
        hold_ = hold.lend(*this);
    }
    // The window closes later: its loan ends just before the close handler runs, as the real
    // panel's does.
    void close() override {
        if (!device_) return;
        device_.reset();
        main_.post([this, closed = handlers_.closed] {
            hold_.reset();
            closed();
        });
    }
    bool isOpen() const { return device_ != nullptr; }
    // Hands the bands of a page scanned in the panel to the back-end.
    void scanPage(const FakeDevice::Page& page) {
        for (const auto& band : page.bands)
            handlers_.band(band, *device_);
    }
    // The device reports the end of a scan in the panel.
    void endScan(const OptionalError& error) { handlers_.scanEnded(error); }

private:
    MainQueue& main_;
    std::unique_ptr<DeviceLease::Hold> hold_;
    std::shared_ptr<ScannerDevice> device_;
    Handlers handlers_;
};

class BackendFixture : public ::testing::Test {
protected:
    void TearDown() override {
        backend_.reset();
        std::filesystem::remove_all(dir_);
    }

    static ICBackendTimings shortTimings() {
        ICBackendTimings t;
        t.namesWait = 1s;
        t.discoveryAttempts = 3;
        t.discoveryAsk = 1s;
        t.discoveryPause = 10ms;
        t.listingNamesWait = 1s;
        t.resolutionsAsk = 1s;
        t.resolutionsWait = 500ms;
        t.scanJobWait = 1s;
        t.startWait = 500ms;
        t.stopWait = 1s;
        return t;
    }

    std::shared_ptr<FakeDevice> device(std::string name, std::vector<FunctionalUnit> units = {glass()}) {
        FakeDevice::Script script;
        script.name = std::move(name);
        script.units = std::move(units);
        return std::make_shared<FakeDevice>(main_, std::move(script));
    }

    // Starts the back-end with these devices and waits for discovery to finish.
    void start(std::vector<std::shared_ptr<FakeDevice>> devices, ICBackendTimings timings = shortTimings(),
               std::unique_ptr<ScanPanel> panel = nullptr,
               std::shared_ptr<ByteBudget> encodeBudget = nullptr) {
        auto browser = std::make_unique<FakeBrowser>(main_);
        browser->initial = std::move(devices);
        browser_ = browser.get();
        backend_ = std::make_unique<ICBackend>(log_, main_, std::move(browser), preferences_,
                                               std::move(panel), timings, std::move(encodeBudget));
        ASSERT_TRUE(main_.runUntil([&] { return logHas("Скенери: местните са изброени"); }, 5s));
    }

    // Runs `op` on a worker thread and pumps the main queue until it returns.
    template <typename Op>
    auto onWorker(Op op, std::chrono::milliseconds limit = 20s) {
        using R = decltype(op());
        std::optional<R> result;
        std::thread worker([&] {
            R value = op();
            main_.post([&result, value] { result = value; });
        });
        bool done = main_.runUntil([&] { return result.has_value(); }, limit);
        worker.join();
        if (!done) main_.runUntil([&] { return result.has_value(); }, 1s); // the posted result
        return *result;
    }

    // Starts `op` on a worker thread and returns at once; the test pumps the main queue with
    // pumpUntil meanwhile.
    template <typename Op>
    auto onWorkerAsync(Op op) {
        using R = decltype(op());
        auto promise = std::make_shared<std::promise<R>>();
        auto answer = promise->get_future();
        workers_.push_back(std::async(std::launch::async, [this, op = std::move(op), promise]() mutable {
            promise->set_value(op());
            main_.post([] {}); // wakes the pump to look again, once the answer is there
        }));
        return answer;
    }
    template <typename T>
    bool pumpUntil(const std::future<T>& answer, std::chrono::milliseconds limit = 20s) {
        return main_.runUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }, limit);
    }

    // Pumps the main queue until the log holds a line containing `text`.
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 10s) {
        return main_.runUntil([&] { return logHas(text); }, limit);
    }

    std::vector<std::string> logMessages() const { return testing::logMessages(log_.file()); }
    bool logHas(const std::string& text) const { return logCount(text) > 0; }
    std::size_t logCount(const std::string& text) const {
        auto messages = logMessages();
        return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const auto& m) {
            return m.find(text) != std::string::npos;
        }));
    }

    static int nextId() {
        static int id = 0;
        return ++id;
    }
    std::filesystem::path dir_ =
        std::filesystem::temp_directory_path() /
        ("mscan-backend-" + std::to_string(getpid()) + "-" + std::to_string(nextId()));
    RunLoop main_;
    Log log_{dir_ / "log"};
    FolderWakeUp logWakeUp_{main_, log_.dir()};
    Preferences preferences_{dir_ / "prefs.conf"};
    FakeBrowser* browser_ = nullptr;
    std::unique_ptr<ICBackend> backend_;
    std::vector<std::future<void>> workers_; // last, so that they are waited for first
};

} // namespace mscan::testing

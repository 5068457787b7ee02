#pragma once
// The advanced settings panel the way a web page meets it: the routes of the service, the back-end,
// SANE's test backend through the probe and session helpers, and the panel's own window on Qt's
// offscreen platform, with the test thread running the Qt event loop as the application does. SANE
// reads its configuration once per process, so each case runs in a process of its own.

#include "base/base64.h"
#include "base/concurrent_pool.h"
#include "base/files.h"
#include "base/preferences.h"
#include "base/serial_queue.h"
#include "base/text.h"
#include "core/log.h"
#include "platform/qt_main_queue.h"
#include "scanner/ic_backend.h"
#include "scanner/sane/sane_browser.h"
#include "server/server.h"
#include "tests/fakes/file_text.h"
#include "tests/fakes/folder_wake_up.h"
#include "tests/fakes/log_messages.h"
#include "tests/fakes/sane_test_backend.h"
#include "tests/server/memory_connection.h"
#include "tests/server/server_fixture.h"
#include "ui/scan_panel_dialog.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <stdlib.h>
#include <unistd.h>

namespace mscan::testing {

using namespace std::chrono_literals;

struct Picture {
    int width = 0, height = 0;
    bool grey = false;
};

// Width, height and whether it is grey, read from the PNG's own header.
inline std::optional<Picture> pngPicture(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() <= 26 || bytes[0] != 0x89 || bytes[1] != 'P') return std::nullopt;
    auto be32 = [&](std::size_t at) {
        return int(bytes[at]) << 24 | int(bytes[at + 1]) << 16 | int(bytes[at + 2]) << 8 | int(bytes[at + 3]);
    };
    return Picture{be32(16), be32(20), bytes[25] == 0 || bytes[25] == 4};
}

class PanelTest : public ::testing::Test {
protected:
    // The test backend's first device with 300 mm of bed both ways at 50 dpi, and `extra` lines of its
    // configuration.
    void start(const std::string& extra = "", SaneSettings sane = {}) {
        keepTestBackendLoaded();
        std::filesystem::create_directories(dir_ / "sane");
        files::replaceAtomically(dir_ / "sane" / "dll.conf", "test\n");
        files::replaceAtomically(dir_ / "sane" / "test.conf",
                                 "number_of_devices 1\ngeometry_min 0.0\ngeometry_max 300.0\n"
                                 "geometry_quant 1.0\nresolution 50.0\n" +
                                     extra);
        setenv("SANE_CONFIG_DIR", (dir_ / "sane").c_str(), 1);
        sane.probeHelper = MSCAN_PROBE_HELPER;
        sane.sessionHelper = MSCAN_SESSION_HELPER;
        // Should the test backend's reader still die holding an allocator lock (the helper lets it
        // settle before a cancel), the scan ends with an error after this, not the production limits.
        sane.sessionLimits.start = sane.sessionLimits.band = 10s;
        auto panel = std::make_unique<ScanPanelDialog>();
        panel_ = panel.get();
        backend_ = std::make_shared<ICBackend>(log_, main_, std::make_unique<SaneBrowser>(main_, sane, &log_),
                                               preferences_, std::move(panel));
        server_ = std::make_shared<Server>(TlsIdentity{}, log_, backend_, pool_);
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const auto& line : text::split(testFile::text(log_.file()).value_or(""), "\n", true))
                std::cerr << "log: " << line << "\n";
        }
        for (auto& c : connections_)
            c->cancel();
        if (backend_) backend_->stop(); // as the application's end does, on the main thread
        runUntil([] { return false; }, 200ms);
        server_.reset();
        backend_.reset();
        // A request's task may still run on the pool and post to the queue: it ends while the queue
        // is there, and what the queue then runs as it goes finds the pool stopped, not gone.
        pool_.stop();
        pool_.waitStopped(std::chrono::milliseconds::max());
        std::filesystem::remove_all(dir_);
    }

    // Runs the Qt event loop until `done` holds or `limit` has passed; every wake-up (an answer
    // sent, a log line written, a report of the device) looks again.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        // Wakes the loop at the deadline, should nothing else.
        QTimer alarm;
        alarm.setSingleShot(true);
        alarm.setTimerType(Qt::PreciseTimer);
        while (!done()) {
            auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            alarm.start(static_cast<int>(left.count()));
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        }
        return true;
    }

    std::shared_ptr<MemoryConnection> send(const std::string& target) {
        auto connection = deliverRequest(queue_, server_, "GET " + target, [this] { main_.post([] {}); });
        connections_.push_back(connection);
        return connection;
    }
    Response get(const std::string& target, std::chrono::milliseconds limit = 60s) {
        auto connection = send(target);
        EXPECT_TRUE(runUntil([&] { return connection->sends() > 0; }, limit)) << target;
        return parseResponse(connection->sent());
    }
    // The page "/next" hands out, decoded; none for its "0".
    std::optional<std::vector<std::uint8_t>> nextPage() {
        auto body = get("/next").body;
        if (body == "0") return std::nullopt;
        if (body.size() < 2 || body.front() != '"' || body.back() != '"') {
            ADD_FAILURE() << "/next answered no page: " << body.substr(0, 100);
            return std::vector<std::uint8_t>{};
        }
        auto bytes = base64::decode(body.substr(1, body.size() - 2));
        EXPECT_TRUE(bytes) << body.substr(0, 100);
        return bytes;
    }

    std::vector<std::string> logMessages() const { return testing::logMessages(log_.file()); }
    std::size_t logCount(const std::string& prefix) const {
        auto messages = logMessages();
        return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(),
                                                      [&](const auto& m) { return m.starts_with(prefix); }));
    }
    bool waitForLog(const std::string& prefix, std::chrono::milliseconds limit = 20s) {
        return runUntil([&] { return logCount(prefix) > 0; }, limit);
    }

    // Opens the panel as the web page does, with `asked` after the query's own parameters; it
    // answers at once with the window open.
    void openPanel(const std::string& asked = "") {
        // What a page asks first: the list, which waits for discovery; a scan does not.
        ASSERT_NE(get("/devicelist").body, "[]");
        ASSERT_EQ(get("/scan?source=0&format=png&showui=true" + asked).body, "ok");
        ASSERT_NE(panel_->window(), nullptr);
        EXPECT_TRUE(panel_->window()->isVisible());
        // The scanner's options are there once its session is open.
        ASSERT_TRUE(runUntil([&] { return control<QWidget>("mode") != nullptr && idle(); }));
    }
    template <class Widget>
    Widget* control(const char* name) const {
        auto* window = panel_->window();
        return window ? window->findChild<Widget*>(QString::fromLatin1(name)) : nullptr;
    }
    QPushButton* button(const QString& title) const {
        auto* window = panel_->window();
        if (!window) return nullptr;
        for (auto* b : window->findChildren<QPushButton*>())
            if (b->text() == title) return b;
        return nullptr;
    }
    // Nothing under way in the panel: its buttons take presses again.
    bool idle() const {
        auto* scan = button(QStringLiteral("Сканирай"));
        return scan && scan->isEnabled();
    }
    void pressScan() {
        auto* scan = button(QStringLiteral("Сканирай"));
        ASSERT_TRUE(scan && scan->isEnabled());
        scan->click();
    }

    std::filesystem::path dir_ =
        std::filesystem::temp_directory_path() / ("mscan-panel-" + std::to_string(getpid()));
    QtMainQueue main_;
    Log log_{dir_ / "log"};
    FolderWakeUp logWakeUp_{main_, dir_ / "log"};
    Preferences preferences_{dir_ / "prefs.conf"};
    ConcurrentPool pool_;
    SerialQueue queue_{"server"};
    ScanPanelDialog* panel_ = nullptr;
    std::shared_ptr<ICBackend> backend_;
    std::shared_ptr<Server> server_;
    std::vector<std::shared_ptr<MemoryConnection>> connections_;
};

} // namespace mscan::testing

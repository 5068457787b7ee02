#pragma once
// The scan API end to end in this process: the routes of the service, the back-end and the SANE
// device layer with its probe and session helpers, driven with the requests a web page sends while
// the test thread runs the main queue. SANE reads its configuration once per process, so each case
// runs in a process of its own (as ctest runs them).

#include "base/base64.h"
#include "base/concurrent_pool.h"
#include "base/files.h"
#include "base/preferences.h"
#include "base/run_loop.h"
#include "base/serial_queue.h"
#include "base/text.h"
#include "core/log.h"
#include "scanner/ic_backend.h"
#include "scanner/sane/sane_browser.h"
#include "server/server.h"
#include "tests/fakes/file_text.h"
#include "tests/fakes/folder_wake_up.h"
#include "tests/fakes/log_messages.h"
#include "tests/server/memory_connection.h"
#include "tests/server/server_fixture.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <optional>
#include <stdlib.h>
#include <turbojpeg.h>
#include <unistd.h>

namespace mscan::testing {

struct Picture {
    int width = 0, height = 0;
    bool grey = false;
};

// Width, height and whether it is grey, read from the file's own header.
inline std::optional<Picture> pictureOf(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() > 26 && bytes[0] == 0x89 && bytes[1] == 'P') {
        auto be32 = [&](std::size_t at) {
            return int(bytes[at]) << 24 | int(bytes[at + 1]) << 16 | int(bytes[at + 2]) << 8 |
                   int(bytes[at + 3]);
        };
        return Picture{be32(16), be32(20), bytes[25] == 0 || bytes[25] == 4};
    }
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    int failed = tjDecompressHeader3(handle, bytes.data(), static_cast<unsigned long>(bytes.size()), &width,
                                     &height, &subsampling, &colourspace);
    tjDestroy(handle);
    if (failed) return std::nullopt;
    return Picture{width, height, colourspace == TJCS_GRAY};
}

class ScanApi : public ::testing::Test {
protected:
    // Starts the back-end over the backends `dllConf` names, with the configuration files `files`
    // (name → text) beside it.
    void start(const std::string& dllConf, const std::map<std::string, std::string>& files,
               SaneSettings sane) {
        std::filesystem::create_directories(dir_ / "sane");
        files::replaceAtomically(dir_ / "sane" / "dll.conf", dllConf);
        for (const auto& [name, text] : files)
            files::replaceAtomically(dir_ / "sane" / name, text);
        setenv("SANE_CONFIG_DIR", (dir_ / "sane").c_str(), 1);
        sane.probeHelper = MSCAN_PROBE_HELPER;
        sane.sessionHelper = MSCAN_SESSION_HELPER;
        // The raw pages waiting for the encoder in their budget, as the agent has it.
        auto budget = std::make_shared<ByteBudget>(ICBackend::encodeLimit);
        sane.encodeBudget = budget;
        backend_ = std::make_shared<ICBackend>(log_, main_, std::make_unique<SaneBrowser>(main_, sane, &log_),
                                               preferences_, nullptr, ICBackendTimings{}, budget);
        server_ = std::make_shared<Server>(TlsIdentity{}, log_, backend_, pool_);
    }
    void TearDown() override {
        // What the agent logged tells a failure's story.
        if (HasFailure()) {
            for (const auto& line : text::split(testFile::text(log_.file()).value_or(""), "\n", true))
                std::cerr << "log: " << line << "\n";
        }
        for (auto& c : connections_)
            c->cancel();
        if (backend_) {
            std::thread stopper([&] { backend_->stop(); });
            main_.runUntil([&] { return false; }, std::chrono::milliseconds(200));
            stopper.join();
        }
        server_.reset();
        std::filesystem::remove_all(dir_);
    }

    // One request through the service while the test thread runs the main queue.
    Response get(const std::string& target, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
        return answer(send(target), limit);
    }
    // A request sent without waiting for its answer, as several clicks send them.
    std::shared_ptr<MemoryConnection> send(const std::string& target) {
        auto connection = deliverRequest(queue_, server_, "GET " + target, [this] { main_.post([] {}); });
        connections_.push_back(connection);
        return connection;
    }
    Response answer(const std::shared_ptr<MemoryConnection>& connection,
                    std::chrono::milliseconds limit = std::chrono::seconds(120)) {
        EXPECT_TRUE(main_.runUntil([&] { return connection->sends() > 0; }, limit));
        return parseResponse(connection->sent());
    }

    // Pumps the main queue until the log has a line that begins with `prefix`.
    bool waitForLog(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return main_.runUntil(
            [&] {
                auto lines = logMessages(log_.file());
                return std::any_of(lines.begin(), lines.end(),
                                   [&](const auto& m) { return m.rfind(prefix, 0) == 0; });
            },
            limit);
    }

    // Every page "/next" hands out until its "0", decoded.
    std::vector<std::vector<std::uint8_t>> allPages() {
        std::vector<std::vector<std::uint8_t>> pages;
        for (;;) {
            auto r = get("/next");
            if (r.body == "0") return pages;
            auto bytes = base64::decode(r.body.substr(1, r.body.size() - 2));
            EXPECT_TRUE(bytes);
            if (!bytes || pages.size() > 20) return pages;
            pages.push_back(std::move(*bytes));
        }
    }

    std::filesystem::path dir_ =
        std::filesystem::temp_directory_path() / ("mscan-scan-api-" + std::to_string(getpid()));
    RunLoop main_;
    Log log_{dir_ / "log"};
    FolderWakeUp logWakeUp_{main_, dir_ / "log"};
    Preferences preferences_{dir_ / "prefs.conf"};
    ConcurrentPool pool_;
    SerialQueue queue_{"server"};
    std::shared_ptr<ICBackend> backend_;
    std::shared_ptr<Server> server_;
    std::vector<std::shared_ptr<MemoryConnection>> connections_;
};

} // namespace mscan::testing

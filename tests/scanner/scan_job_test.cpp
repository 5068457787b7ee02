// A scan job's states: every state against every event, where the event takes it and what a scan
// that gives way there still owes its device; then the road of a feeder scan that falls back to
// the glass, step by step.
#include "base/run_loop.h"
#include "base/serial_queue.h"
#include "core/log.h"
#include "scanner/scan_job.h"
#include "tests/fakes/fake_device.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace mscan::testing {
namespace {

using State = ScanJob::State;
using Event = ScanJob::Event;
using Owed = ScanJob::Owed;
using Transition = ScanJob::Transition;

// Reports nobody acts on: the job below never takes its device.
struct Unheard final : ScanJob::Reports {
    void opened(ScanJob&, const OptionalError&) override {}
    void unitSelected(ScanJob&, const OptionalError&) override {}
    void band(ScanJob&, const BandData&) override {}
    void completed(ScanJob&, const OptionalError&) override {}
};

constexpr State states[] = {State::waitingTurn, State::opening, State::selectingUnit,
                            State::scanning,    State::inPanel, State::idle};
constexpr Event events[] = {Event::open, Event::openPanel, Event::selectUnit,
                            Event::scan, Event::answered,  Event::replaced};

// One row a state, one column an event, in the order above; none where the event cannot happen.
const std::optional<Transition> table[6][6] = {
    // open, openPanel, selectUnit, scan, answered, replaced
    /* waitingTurn */ {Transition{State::opening}, Transition{State::inPanel}, std::nullopt, std::nullopt,
                       std::nullopt, Transition{State::waitingTurn}},
    /* opening */
    {std::nullopt, std::nullopt, std::nullopt, std::nullopt, Transition{State::idle},
     Transition{State::opening, Owed::answer}},
    /* selectingUnit */
    {std::nullopt, std::nullopt, std::nullopt, std::nullopt, Transition{State::idle},
     Transition{State::selectingUnit, Owed::answer}},
    /* scanning */
    {std::nullopt, std::nullopt, std::nullopt, std::nullopt, Transition{State::idle},
     Transition{State::scanning, Owed::completion}},
    /* inPanel */
    {std::nullopt, std::nullopt, std::nullopt, std::nullopt, Transition{State::idle},
     Transition{State::inPanel, Owed::panelClosing}},
    /* idle */
    {std::nullopt, std::nullopt, Transition{State::selectingUnit}, Transition{State::scanning}, std::nullopt,
     Transition{State::idle}},
};

TEST(ScanJobStates, EveryStateAgainstEveryEvent) {
    for (std::size_t s = 0; s < std::size(states); ++s) {
        for (std::size_t e = 0; e < std::size(events); ++e) {
            EXPECT_EQ(ScanJob::transition(states[s], events[e]), table[s][e])
                << "state " << s << ", event " << e;
        }
    }
}

// A feeder without a paper sensor that turns out empty: opened, the feeder selected, scanned, its
// completion heard, the glass selected and scanned; replaced while scanning, it owes its completion.
TEST(ScanJobStates, AJobMovesOnlyByItsEvents) {
    RunLoop main;
    auto dir = std::filesystem::temp_directory_path() / ("mscan-scan-job-" + std::to_string(getpid()));
    Log log{dir};
    SerialQueue encoder{"encode"};
    PageQueue pages(log);
    std::shared_ptr<ByteBudget> budget;
    std::atomic<bool> stopped{false};
    PageRoad road{log, encoder, pages, budget, stopped};
    Unheard reports;
    ScanJob job(std::make_shared<FakeDevice>(main), {}, 1, false, road, reports, [](bool) {});
    EXPECT_EQ(job.state(), State::waitingTurn);
    const std::pair<Event, State> steps[] = {
        {Event::open, State::opening},
        {Event::answered, State::idle},
        {Event::selectUnit, State::selectingUnit},
        {Event::answered, State::idle},
        {Event::scan, State::scanning},
        {Event::answered, State::idle},
        {Event::selectUnit, State::selectingUnit},
        {Event::answered, State::idle},
        {Event::scan, State::scanning},
    };
    for (const auto& [event, next] : steps) {
        EXPECT_EQ(job.on(event), Owed::nothing);
        EXPECT_EQ(job.state(), next);
    }
    EXPECT_EQ(job.on(Event::replaced), Owed::completion);
    EXPECT_EQ(job.state(), State::scanning) << "a replaced scan still waits for what it is owed";
    EXPECT_EQ(job.on(Event::answered), Owed::nothing);
    EXPECT_EQ(job.state(), State::idle);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace mscan::testing

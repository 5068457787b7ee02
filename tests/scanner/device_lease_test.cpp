// A device's lease: who hears the device's reports as holders take it, lend it, wait for it and end their
// holds, in every order, and what is left once the back-end has given the lease up; the waiters of
// the device's open.
#include "base/run_loop.h"
#include "base/text.h"
#include "scanner/device_lease.h"
#include "tests/fakes/fake_device.h"

#include <gtest/gtest.h>
#include <map>
#include <sstream>

namespace mscan::testing {
namespace {

// A receiver of reports that writes down who heard one.
class Ear final : public ScannerDeviceDelegate {
public:
    Ear(std::string name, std::vector<std::string>& trace) : name_(std::move(name)), trace_(trace) {}
    void didCompleteScan(ScannerDevice&, const OptionalError&) override {
        trace_.push_back(name_);
        if (onReport) onReport();
    }
    std::function<void()> onReport;

private:
    std::string name_;
    std::vector<std::string>& trace_;
};

class Lease : public ::testing::Test {
protected:
    void report() { device_->delegate()->didCompleteScan(*device_, std::nullopt); }
    // Steps: "take X" (X asks for the device), "lend X Y" (X lends its place to Y), "end X" (its
    // hold or loan ends), "report" (the device reports).
    void run(const std::vector<std::string>& steps) {
        for (const auto& step : steps) {
            std::istringstream words(step);
            std::string verb, who;
            words >> verb >> who;
            if (verb == "report") {
                report();
            } else if (verb == "take") {
                holds_[who] = lease_->take(ear(who), [this, who] { trace_.push_back(who + " begins"); });
                if (holds_[who]->holds()) trace_.push_back(who + " holds");
            } else if (verb == "lend") {
                std::string to;
                words >> to;
                holds_[to] = holds_.at(who)->lend(ear(to));
            } else if (verb == "end") {
                holds_.erase(who);
            } else {
                FAIL() << step;
            }
        }
    }
    Ear& ear(const std::string& name) {
        auto& slot = ears_[name];
        if (!slot) slot = std::make_unique<Ear>(name, trace_);
        return *slot;
    }

    RunLoop main_;
    std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>(main_);
    std::vector<std::string> trace_;
    Ear idle_{"idle", trace_};
    std::shared_ptr<DeviceLease> lease_ = DeviceLease::make(device_, idle_);
    std::map<std::string, std::unique_ptr<Ear>> ears_;
    std::map<std::string, std::unique_ptr<DeviceLease::Hold>> holds_; // before the lease goes
};

struct LeaseCase {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> trace; // who heard each report, and whose turn began
};

void PrintTo(const LeaseCase& c, std::ostream* out) {
    *out << c.name;
}

class LeaseTable : public Lease, public ::testing::WithParamInterface<LeaseCase> {};

TEST_P(LeaseTable, RoutesEachReportToTheHolderWhoseTurnItIs) {
    run(GetParam().steps);
    EXPECT_EQ(trace_, GetParam().trace) << text::join(trace_, ", ");
}

INSTANTIATE_TEST_SUITE_P(
    Turns, LeaseTable,
    ::testing::Values(
        LeaseCase{"NobodyHoldsIt", {"report"}, {"idle"}},
        LeaseCase{"AHolderTakesAFreeDeviceAtOnce", {"take A", "report"}, {"A holds", "A"}},
        LeaseCase{"AnEndedHoldGivesTheReportsBack", {"take A", "end A", "report"}, {"A holds", "idle"}},
        LeaseCase{"ASecondHolderWaitsForTheFirst",
                  {"take A", "take B", "report", "end A", "report"},
                  {"A holds", "A", "B begins", "B"}},
        LeaseCase{"OneThatLeavesTheLineNeverBegins",
                  {"take A", "take B", "end B", "report", "end A", "report"},
                  {"A holds", "A", "idle"}},
        LeaseCase{"TurnsComeInTheOrderAsked",
                  {"take A", "take B", "take C", "end A", "end B", "report", "end C", "report"},
                  {"A holds", "B begins", "C begins", "C", "idle"}},
        LeaseCase{"TheLastOfTheLineLeavingFirstChangesNothing",
                  {"take A", "take B", "take C", "end C", "end A", "report"},
                  {"A holds", "B begins", "B"}},
        LeaseCase{"AFreedDeviceIsTakenAtOnceAgain",
                  {"take A", "end A", "take B", "report"},
                  {"A holds", "B holds", "B"}},
        LeaseCase{"ABorrowerHearsUntilItsLoanEnds",
                  {"take A", "lend A P", "report", "end P", "report"},
                  {"A holds", "P", "A"}},
        LeaseCase{"AnEndedLoanBeginsNobodyElse",
                  {"take A", "take B", "lend A P", "end P", "report", "end A", "report"},
                  {"A holds", "A", "B begins", "B"}},
        LeaseCase{"ALenderThatEndsFirstLeavesTheTurnToTheBorrower",
                  {"take A", "take B", "lend A P", "end A", "report", "end P", "report"},
                  {"A holds", "P", "B begins", "B"}},
        LeaseCase{"AWaitingHolderLendsItsTurnToCome",
                  {"take A", "take B", "lend B P", "report", "end A", "report", "end P", "report"},
                  {"A holds", "A", "B begins", "P", "B"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A holder that ends its hold as it hears a report: the next turn begins, and that report is not
// heard again by anybody.
TEST_F(Lease, AHolderMayEndItsHoldWhileItHearsAReport) {
    run({"take A", "take B"});
    ear("A").onReport = [&] { holds_.erase("A"); };
    report();
    report();
    EXPECT_EQ(trace_, (std::vector<std::string>{"A holds", "A", "B begins", "B"}));
}

// The back-end lets the lease go (the scanner left its list) while the panel holds it: the panel
// still hears the device, and once its hold ends, the device has no delegate left.
TEST_F(Lease, AHoldKeepsTheLeaseOnceTheBackEndHasLetItGo) {
    run({"take A"});
    std::weak_ptr<DeviceLease> weak = lease_;
    lease_.reset();
    report();
    EXPECT_EQ(trace_, (std::vector<std::string>{"A holds", "A"}));
    holds_.clear();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(device_->delegate(), nullptr);
}

// The back-end is going: nobody hears the device any more, and a hold that ends later is harmless.
TEST_F(Lease, ADetachedLeaseDropsTheReports) {
    run({"take A", "take B"});
    lease_->detach();
    EXPECT_EQ(device_->delegate(), nullptr);
    EXPECT_FALSE(holds_["A"]->holds());
    holds_.clear();
    EXPECT_EQ(trace_, (std::vector<std::string>{"A holds"}));
}

// Two who wait for one open: the device is asked once, each hears the answer in order, and one that
// comes after an earlier waiter has closed the session again hears so. A later waiter asks anew.
TEST_F(Lease, TheWaitersOfOneOpenAskOnceAndHearInOrder) {
    using namespace std::chrono_literals;
    std::vector<std::string> heard;
    auto waiter = [&](std::string name, bool closes) {
        return [&heard, this, name, closes](const OptionalError& error) {
            heard.push_back(name + ": " + (error ? error->description : "open"));
            if (closes) device_->requestCloseSession();
        };
    };
    lease_->openThen(waiter("a", true));
    lease_->openThen(waiter("b", false));
    ASSERT_TRUE(main_.runUntil([&] { return device_->hasOpenSession(); }, 5s));
    lease_->answerOpen(std::nullopt, {DeviceError::Code::notOpen, "closed again"});
    lease_->openThen(waiter("c", false));
    EXPECT_EQ(heard, (std::vector<std::string>{"a: open", "b: closed again"}));
    EXPECT_EQ(device_->calls, (std::vector<std::string>{"open", "close", "open"}));
}

// The back-end that the waiters would call back is going: they are forgotten, never answered.
TEST_F(Lease, ADetachedLeaseForgetsItsOpenWaiters) {
    bool heard = false;
    lease_->openThen([&](const OptionalError&) { heard = true; });
    lease_->detach();
    lease_->answerOpen(std::nullopt, {DeviceError::Code::notOpen, "closed again"});
    EXPECT_FALSE(heard);
}

} // namespace
} // namespace mscan::testing

// The three date patterns of the program, in GMT and in a local zone with summer time.

#include "base/dates.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace mscan {
namespace {

using namespace std::chrono;

sys_time<microseconds> at(year_month_day day, hours h, minutes m, seconds s, microseconds us) {
    return sys_days{day} + h + m + s + us;
}

// Sets the process's time zone for one test and puts the previous one back.
class LocalZone : public testing::Test {
protected:
    void use(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
    }
    void TearDown() override {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

// 3 February 2026 13:05:09.123456 UTC, a Tuesday.
const auto winter = at(2026y / February / 3, 13h, 5min, 9s, 123456us);
// 31 July 2026 21:00:00.007 UTC: already 1 August, midnight, in Sofia's summer time.
const auto summer = at(2026y / July / 31, 21h, 0min, 0s, 7000us);

TEST(Dates, PatternsInGmt) {
    EXPECT_EQ(dates::format(winter, dates::logLine, dates::Zone::gmt), "03.02.2026 13:05:09.123");
    EXPECT_EQ(dates::format(winter, dates::rotationStamp, dates::Zone::gmt), "20260203-130509-123");
    EXPECT_EQ(dates::format(winter, dates::httpDate, dates::Zone::gmt), "Tue, 03 Feb 2026 13:05:09 GMT");
    EXPECT_EQ(dates::format(summer, dates::logLine, dates::Zone::gmt), "31.07.2026 21:00:00.007");
    EXPECT_EQ(dates::format(summer, dates::httpDate, dates::Zone::gmt), "Fri, 31 Jul 2026 21:00:00 GMT");
}

TEST(Dates, MillisecondsAreTruncatedNotRounded) {
    auto almost = at(2026y / December / 31, 23h, 59min, 59s, 999999us);
    EXPECT_EQ(dates::format(almost, dates::logLine, dates::Zone::gmt), "31.12.2026 23:59:59.999");
    EXPECT_EQ(dates::format(almost, dates::rotationStamp, dates::Zone::gmt), "20261231-235959-999");
}

TEST_F(LocalZone, PatternsFollowTheLocalZoneAndItsSummerTime) {
    // Sofia's rules written out, so the test needs no time zone database.
    use("EET-2EEST,M3.5.0/3,M10.5.0/4");
    EXPECT_EQ(dates::format(winter, dates::logLine, dates::Zone::local), "03.02.2026 15:05:09.123");
    EXPECT_EQ(dates::format(winter, dates::rotationStamp, dates::Zone::local), "20260203-150509-123");
    EXPECT_EQ(dates::format(summer, dates::logLine, dates::Zone::local), "01.08.2026 00:00:00.007");
    EXPECT_EQ(dates::format(summer, dates::rotationStamp, dates::Zone::local), "20260801-000000-007");
    // The HTTP date stays in GMT whatever the zone.
    EXPECT_EQ(dates::format(summer, dates::httpDate, dates::Zone::gmt), "Fri, 31 Jul 2026 21:00:00 GMT");

    use("UTC0");
    EXPECT_EQ(dates::format(summer, dates::logLine, dates::Zone::local), "31.07.2026 21:00:00.007");
}

TEST_F(LocalZone, OffsetFromUtcWithAColonFollowsSummerTime) {
    use("EET-2EEST,M3.5.0/3,M10.5.0/4");
    EXPECT_EQ(dates::format(winter, dates::utcOffset, dates::Zone::local), "+02:00");
    EXPECT_EQ(dates::format(summer, dates::utcOffset, dates::Zone::local), "+03:00");
    EXPECT_EQ(dates::format(summer, dates::utcOffset, dates::Zone::gmt), "+00:00");
    // West of Greenwich, and a zone a half hour off the hour.
    use("NST3:30");
    EXPECT_EQ(dates::format(winter, dates::utcOffset, dates::Zone::local), "-03:30");
    EXPECT_EQ(dates::format(winter, dates::secondsTime, dates::Zone::local), "03.02.2026 09:35:09");
    use("UTC0");
    EXPECT_EQ(dates::format(winter, dates::utcOffset, dates::Zone::local), "+00:00");
}

TEST(Dates, QuotedTextIsCopied) {
    EXPECT_EQ(dates::format(winter, "HH 'o''clock' ''", dates::Zone::gmt), "13 o'clock '");
    EXPECT_EQ(dates::format(winter, "'yyyy' yyyy", dates::Zone::gmt), "yyyy 2026");
}

} // namespace
} // namespace mscan

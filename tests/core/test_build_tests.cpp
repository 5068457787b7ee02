// What differs in the test build: its names, and with them every folder and file it uses.

#include "core/app_info.h"
#include "core/build_info.h"
#include "tests/base/scratch.h"
#include "tests/core/environment.h"

#include <gtest/gtest.h>

namespace mscan {
namespace {

TEST(TestBuild, CarriesItsOwnNamesAndFolders) {
    EXPECT_TRUE(BuildInfo::isTest);
    EXPECT_EQ(AppInfo::name(), "MERIVANTIS Scan for Mac TEST");
    EXPECT_EQ(AppInfo::bundleId(), "bg.oskerun.MerivantisScan.test");

    scratch::TempDir home;
    ScopedEnvironment env;
    env.set("HOME", home.path());
    env.unset("XDG_DATA_HOME");
    env.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(AppInfo::dataDir(), home.path() / ".local/share/MERIVANTIS Scan for Mac TEST");
    EXPECT_EQ(AppInfo::logDir(), home.path() / ".local/share/MERIVANTIS Scan for Mac TEST/log");
    EXPECT_EQ(AppInfo::preferencesFile(), home.path() / ".config/bg.oskerun.MerivantisScan.test.conf");
    // The rest is the same in both builds.
    EXPECT_EQ(BuildInfo::version, "1.0.0");
    EXPECT_EQ(AppInfo::licenseVersion, 1);
}

} // namespace
} // namespace mscan

// The production build reads none of the test build's update preferences: its releases come from
// the maker's folder, are verified with the maker's key, and the new version has its full wait.

#include "base/preferences.h"
#include "core/app_info.h"
#include "core/build_info.h"
#include "tests/base/scratch.h"
#include "tests/core/environment.h"
#include "update/updater.h"

#include <gtest/gtest.h>

namespace mscan {
namespace {

TEST(ProductionUpdater, IgnoresTheTestBuildsUpdatePreferences) {
    ASSERT_FALSE(BuildInfo::isTest);
    scratch::TempDir home;
    ScopedEnvironment env;
    env.set("HOME", home.path());
    env.set("XDG_CONFIG_HOME", home / ".config");
    std::filesystem::create_directories(home / ".config");
    Preferences prefs(AppInfo::preferencesFile());
    ASSERT_TRUE(prefs.set("updateURL", "https://localhost:4443/files/"));
    ASSERT_TRUE(prefs.set("updatePublicKey",
                          "<RSAKeyValue><Modulus>AQAB</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>"));
    ASSERT_TRUE(prefs.set("updateReadySeconds", "2"));

    EXPECT_EQ(Updater::releaseDirectory(), BuildInfo::updateURL);
    EXPECT_EQ(Updater::releaseKey(), BuildInfo::publicKey);
    EXPECT_EQ(UpdaterPlaces::ofThisProcess().publicKey, BuildInfo::publicKey);
    EXPECT_EQ(Updater::readyWait(std::chrono::seconds(60)), std::chrono::seconds(60));
}

} // namespace
} // namespace mscan

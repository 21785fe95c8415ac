// Opening a section of the main app's preferences, in virtual time: the launch, the wait of up to
// 20 s for the app to finish launching, and the 200 ms before the notification.
#include "Shared/Preferences/KVNPreferences.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Preferences/CFPreferences.h"
#include "support/PreferencesTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using kvn::KVNAppSession;
using kvn::KVNPreferences;

using namespace kvn;

namespace {

constexpr double kNever = std::numeric_limits<double>::infinity();

using KVNPreferencesLaunchTest = test::PreferencesStoreTest;

TEST_F(KVNPreferencesLaunchTest, PostsTwoHundredMillisecondsAfterTheAppHasFinishedLaunchingOrTheWaitEnds)
{
    // The desktop's entry for the app, where the search finds no copy.
    const std::string entry = home / "com.dunmere.korvane.desktop";
    std::ofstream(entry) << "[Desktop Entry]\n";

    struct Case {
        const char* name;
        std::int64_t section;
        double runsFrom;      // virtual time from which the app has finished launching
        bool launchable;      // the desktop knows the app and a launch starts it
        bool bus;             // something can tell that the app has finished launching
        int launches;
        std::optional<std::string> posted;
        double postedFrom, postedBy;  // when the notification (or the end, without one) comes
    };
    const Case cases[] = {
        {"already running: no launch", 1, 0, true, true, 0, "Korvane-Open-CPU", 0.2, 0.2},
        {"launched, ready after a second", 1, 1.0, true, true, 1, "Korvane-Open-CPU", 1.2, 1.31},
        {"never finishes launching", 9, kNever, true, true, 1, "Korvane-Open-Weather", 20.2, 20.31},
        {"section 8 waits and posts nothing", 8, 3.0, true, true, 1, std::nullopt, 3.2, 3.31},
        {"nothing to launch", 4, kNever, false, true, 0, "Korvane-Open-Network", 0.2, 0.2},
        {"no bus: a launch counts finished", 2, kNever, true, false, 1, "Korvane-Open-Memory", 0.2, 0.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dispatch::ManualScheduler clock;
        KVNPreferences store;
        const double start = clock.now();
        int launches = 0;
        std::vector<std::pair<std::string, double>> posts;
        std::optional<double> doneAt;
        KVNAppSession session {
            [&] { return c.bus; },
            [&] { return clock.now() - start >= c.runsFrom - 1e-9; },
            [&]() -> std::optional<std::string> {
                if (c.launchable) return entry;
                return std::nullopt;
            },
            [&](const std::string& path) {
                EXPECT_EQ(path, entry);
                ++launches;
                return true;
            },
            [&](const char* name) { posts.emplace_back(name, clock.now() - start); },
        };
        store.launchPrefsToSection(c.section, [&] { doneAt = clock.now() - start; }, session);
        clock.advance(c.postedFrom - 0.05);
        EXPECT_FALSE(doneAt) << "ended early, at " << *doneAt;
        clock.advance(30);
        EXPECT_EQ(launches, c.launches);
        ASSERT_TRUE(doneAt);
        EXPECT_GE(*doneAt, c.postedFrom - 1e-6);
        EXPECT_LE(*doneAt, c.postedBy + 1e-6);
        if (c.posted) {
            ASSERT_EQ(posts.size(), 1u);
            EXPECT_EQ(posts[0].first, *c.posted);
            EXPECT_DOUBLE_EQ(posts[0].second, *doneAt);
        } else {
            EXPECT_TRUE(posts.empty());
        }
    }
}

}  // namespace

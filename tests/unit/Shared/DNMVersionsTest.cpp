/*
 * Checks that DNMVersions takes its version numbers and release flags from the simulated machine's
 * OS version, given either as a version string or as a Gestalt dictionary, and that an absent or
 * unreadable version gives 0.0.0 with no flag set. Each case installs a machine through useMachine
 * before constructing DNMVersions, because an instance reads the machine when it is built. The
 * shared instance keeps what it read until it is reset. Further tests cover the Gestalt call's
 * selectors and the strict parser for version strings.
 */
#include "Shared/DNMVersions.h"

#include "Platform/System/SystemVersion.h"
#include "support/MachineTestSupport.h"

#include <gtest/gtest.h>

using kvn::DNMVersions;

using namespace kvn;
using namespace kvn::testing;

namespace {

// Snapshot of everything DNMVersions reports, so one EXPECT_EQ compares a whole case and a failure
// prints all of it through operator<<.
struct Flags {
    std::int64_t major, minor, bugfix;
    bool lion, mountainLion, mavericks, yosemite, elCapitan, sierra, highSierra, mojave, catalina, bigSur;
};

Flags flagsOf(const DNMVersions& v)
{
    // The parentheses around v.major and v.minor stop a function-like macro named major or minor,
    // which some system headers define, from expanding here.
    return {(v.major)(), (v.minor)(), v.bugfix(), v.isLion(), v.isMountainLion(), v.isMavericks(), v.isYosemite(),
        v.isElCapitan(), v.isSierra(), v.isHighSierra(), v.isMojave(), v.isCatalina(), v.isBigSur()};
}

bool operator==(const Flags& a, const Flags& b)
{
    // std::tie compares every field for equality. A field added to Flags but left out of both tie
    // lists would be ignored by the comparison.
    return std::tie(a.major, a.minor, a.bugfix, a.lion, a.mountainLion, a.mavericks, a.yosemite, a.elCapitan,
               a.sierra, a.highSierra, a.mojave, a.catalina, a.bigSur)
        == std::tie(b.major, b.minor, b.bugfix, b.lion, b.mountainLion, b.mavericks, b.yosemite, b.elCapitan,
            b.sierra, b.highSierra, b.mojave, b.catalina, b.bigSur);
}

std::ostream& operator<<(std::ostream& out, const Flags& f)
{
    // Bools print as 0 or 1 with no separator, in declaration order, so the first case prints
    // 10.9.5 flags 1110000000.
    return out << f.major << "." << f.minor << "." << f.bugfix << " flags " << f.lion << f.mountainLion
               << f.mavericks << f.yosemite << f.elCapitan << f.sierra << f.highSierra << f.mojave << f.catalina
               << f.bigSur;
}

Value gestalt(int major, int minor, int bugfix)
{
    // Builds an OSVersion in dictionary form, with sys1, sys2 and sys3 holding the major, minor
    // and bug-fix numbers.
    return Value::dictionary(
        {{"Gestalt", Value::dictionary({{"sys1", major}, {"sys2", minor}, {"sys3", bugfix}})}});
}

TEST(DNMVersionsTest, FlagsFollowTheMachinesVersion)
{
    struct Case {
        const char* name;
        Value osVersion;  // null: the machine has no OS version
        // The cases expect true whenever the version is a string, even an unreadable one, and
        // false for the Gestalt form and for no version.
        bool versionQuery;
        Flags expected;
    };
    const bool T = true, F = false;
    // Flags are cumulative thresholds: 10.15.7 sets all but the last, and 10.16 sets all, as
    // 11.2.3 does. Gestalt 10.7.4 sets only the first. A major below 10 keeps its numbers but sets
    // no flag, and no version or an unreadable one gives 0.0.0.
    const std::vector<Case> cases = {
        {"10.9.5", "10.9.5", T, {10, 9, 5, T, T, T, F, F, F, F, F, F, F}},
        {"10.15.7", "10.15.7", T, {10, 15, 7, T, T, T, T, T, T, T, T, T, F}},
        {"10.16", "10.16", T, {10, 16, 0, T, T, T, T, T, T, T, T, T, T}},
        {"11.2.3", "11.2.3", T, {11, 2, 3, T, T, T, T, T, T, T, T, T, T}},
        {"major below 10", "9.2.1", T, {9, 2, 1, F, F, F, F, F, F, F, F, F, F}},
        {"Gestalt 10.9.5", gestalt(10, 9, 5), F, {10, 9, 5, T, T, T, F, F, F, F, F, F, F}},
        {"Gestalt 10.7.4", gestalt(10, 7, 4), F, {10, 7, 4, T, F, F, F, F, F, F, F, F, F}},
        {"no OS version", Value(), F, {0, 0, 0, F, F, F, F, F, F, F, F, F, F}},
        {"unreadable version string", "ten.nine", T, {0, 0, 0, F, F, F, F, F, F, F, F, F, F}},
    };
    kvn::test::TempDir folder;
    ScopedMachine restore;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Value machine = Value::dictionary({{"ModelIdentifier", "MacBookPro11,1"}});
        // For the no-version case the key is left out rather than stored as null.
        if (!c.osVersion.isNull()) machine.set("OSVersion", c.osVersion);
        useMachine(folder.file("machine.plist"), machine);
        EXPECT_EQ(ProcessInfo::processInfo().respondsToOperatingSystemVersion(), c.versionQuery);
        // Built after useMachine, so it reads this case's machine.
        DNMVersions versions;
        EXPECT_EQ(flagsOf(versions), c.expected);
        EXPECT_FALSE(versions.isSubvault());
        // The release tests agree with the flags they were copied into.
        EXPECT_EQ(versions.bigSur(), versions.isBigSur());
        EXPECT_EQ(versions.mavericks(), versions.isMavericks());
    }
}

TEST(DNMVersionsTest, FlagsStayAsCreatedWhenTheMachineChanges)
{
    kvn::test::TempDir folder;
    // The callback also resets the shared instance when the scope ends, so the instance built here
    // on 10.9.5 is not seen by later tests.
    ScopedMachine restore([] { DNMVersions::resetSharedVersionsForTesting(); });
    useMachine(folder.file("machine.plist"), Value::dictionary({{"OSVersion", "10.9.5"}}));
    // Another test of this process may have created the shared instance on another machine.
    DNMVersions::resetSharedVersionsForTesting();
    DNMVersions& shared = DNMVersions::sharedVersions();
    EXPECT_EQ(&shared, &DNMVersions::sharedVersions());
    useMachine(folder.file("machine.plist"), Value::dictionary({{"OSVersion", "11.2.3"}}));
    // The shared instance keeps the 10.9.5 it read before the switch, while a fresh DNMVersions
    // reads the new 11.2.3.
    EXPECT_EQ((shared.major)(), 10);
    EXPECT_FALSE(shared.isYosemite());
    EXPECT_EQ((DNMVersions().major)(), 11);
}

TEST(DNMVersionsTest, GestaltAnswersBothFormsAndRefusesUnknownSelectors)
{
    kvn::test::TempDir folder;
    ScopedMachine restore;
    // The sentinel 77 shows whether each call wrote its output.
    std::int32_t value = 77;
    useMachine(folder.file("m.plist"), Value::dictionary({{"OSVersion", "10.15.7"}}));
    // A version given as a string answers the Gestalt selectors too, giving 15 as the minor of
    // 10.15.7.
    EXPECT_EQ(Gestalt(gestaltSystemVersionMinor, &value), noErr);
    EXPECT_EQ(value, 15);
    // An unknown selector fails and leaves the earlier 15 in place.
    EXPECT_EQ(Gestalt(fourCharCode("sysv"), &value), gestaltUndefSelectorErr);
    EXPECT_EQ(value, 15);

    Value older = gestalt(10, 9, 5);
    // 2^40 cannot fit the 32-bit output, so the bug-fix selector is refused while the major
    // selector still answers 10.
    older.mutableDictionary()["Gestalt"].set("sys3", Value::integer(1LL << 40));  // does not fit 32 bits
    useMachine(folder.file("m.plist"), Value::dictionary({{"OSVersion", older}}));
    EXPECT_EQ(Gestalt(gestaltSystemVersionMajor, &value), noErr);
    EXPECT_EQ(value, 10);
    EXPECT_EQ(Gestalt(gestaltSystemVersionBugFix, &value), gestaltUndefSelectorErr);
    EXPECT_EQ(value, 10);
}

TEST(DNMVersionsTest, VersionStringsParseStrictly)
{
    struct Case {
        const char* text;
        OperatingSystemVersion expected;
    };
    // Parsing accepts one to three dot-separated decimal parts, with missing parts set to zero.
    // Empty parts, a fourth part, a sign, a leading space, a non-digit or a part too large all
    // give a default-constructed version.
    const std::vector<Case> cases = {
        {"10.15.7", {10, 15, 7}}, {"11", {11, 0, 0}}, {"10.16", {10, 16, 0}}, {"", {}}, {"10..7", {}},
        {"10.15.7.1", {}}, {"10.15.", {}}, {"-10.1", {}}, {"10.x", {}}, {" 10.1", {}},
        {"99999999999999999999.1", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parseOperatingSystemVersion(c.text), c.expected) << c.text;
}

}  // namespace

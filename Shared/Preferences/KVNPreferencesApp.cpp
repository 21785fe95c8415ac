// The main app: finding its installed copies, choosing one, opening a section of its preferences;
// and the machine's model.
#include "Shared/Preferences/KVNPreferences.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/StringNumbers.h"
#include "Platform/Notifications/DistributedNotificationCenter.h"
#include "Platform/Preferences/Bundle.h"
#include "Platform/Preferences/CFPreferences.h"
#include "Platform/System/Files.h"
#include "Platform/System/Machine.h"
#include "Platform/System/Paths.h"
#include "Platform/Workspace/Workspace.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace kvn {


namespace {

constexpr std::int64_t kMaxSearchDepth = 5;

using Visited = std::set<kvn::FolderIdentity>;

// Walks the folder depth-first. An entry that is a folder, does not end in ".app" and lies within
// the depth limit is searched. Every other entry is kept only if its name starts with "Korvane"
// and its bundle identifier equals the main app's. Those other entries are bundles, plain files,
// and folders at the limit. Kept paths are appended to found in the order the walk meets them.
void searchFolder(const std::string& folder, std::int64_t depth, Visited& visited, std::vector<std::string>& found)
{
    for (const std::string& name : kvn::folderEntries(folder)) {
        // Entries named "Subvault" are neither searched nor matched, at any depth.
        if (name == "Subvault") continue;
        std::string path = folder + "/" + name;
        const std::optional<kvn::FolderIdentity> identity = kvn::folderIdentity(path);
        // A bundle ending in ".app" is tested as a candidate and never entered, so bundles nested
        // inside an app are not explored.
        if (depth < kMaxSearchDepth && !name.ends_with(".app") && identity) {
            // Each folder is opened once, however many links lead to it.
            if (visited.insert(*identity).second) searchFolder(path, depth + 1, visited, found);
            // A folder reached again through another link is skipped here without being tested as
            // a candidate.
            continue;
        }
        if (name.starts_with("Korvane")) {
            Value identifier = kvn::bundleInfoValue(path, "CFBundleIdentifier");
            // A missing or non-string identifier never matches, so unrelated entries that happen
            // to start with "Korvane" are ignored.
            if (identifier.isString() && identifier.stringValue() == kKVNMainAppBundleIdentifier) found.push_back(path);
        }
    }
}

std::string applicationsFolder() { return kvn::rootPath("/Applications"); }

std::string userApplicationsFolder()
{
    std::string home = kvn::userHomeFolder();
    // An empty result tells preferredCopy to skip the user search, rather than search
    // "/Applications" relative to nothing.
    return home.empty() ? std::string() : home + "/Applications";
}

// The starting folder's identity is recorded first, so a link inside it that leads back to it is
// not followed. With depth 0, folders up to five levels below the start are entered.
std::vector<std::string> findCopies(const std::string& folder, std::int64_t depth)
{
    std::vector<std::string> found;
    Visited visited;
    if (auto identity = kvn::folderIdentity(folder)) visited.insert(*identity);
    searchFolder(folder, depth, visited, found);
    return found;
}

// Gathers the copies in the system Applications folder, then in the user's. Among those whose
// short version is at least versionFloor, it keeps the highest build. On equal builds a copy named
// exactly "Korvane.app" replaces an earlier one but is not replaced by a later one. Returns
// nullopt when no copy qualifies.
std::optional<std::string> preferredCopy(double versionFloor)
{
    std::vector<std::string> candidates = findCopies(applicationsFolder(), 0);
    if (std::string user = userApplicationsFolder(); !user.empty()) {
        for (auto& path : findCopies(user, 0)) candidates.push_back(std::move(path));
    }
    std::optional<std::string> best;
    // Starting below zero lets the first qualifying copy with a build of 0 or more win.
    std::int64_t bestBuild = -1;
    for (const std::string& path : candidates) {
        Value info = kvn::bundleInfoDictionary(path);
        const Value& buildValue = info["CFBundleVersion"];
        const Value& versionValue = info["CFBundleShortVersionString"];
        // The build may be stored as a string or as a number, and both are read as an integer.
        std::int64_t build = buildValue.isString() ? kvn::stringIntegerValue(buildValue.stringValue())
                                                   : buildValue.integerValue();
        float version = versionValue.isString() ? float(kvn::stringDoubleValue(versionValue.stringValue()))
                                                : versionValue.floatValue();
        // The version is compared as a float. With a floor of 6.0, "5.9" is skipped and "6.22"
        // (6.22) is kept.
        if (version < float(versionFloor)) continue;
        // Example: "Korvane 2.app" and "Korvane.app" both have build 120. Whichever order they
        // come in, "Korvane.app" ends up as best.
        if (build > bestBuild || (build == bestBuild && kvn::lastPathComponent(path) == "Korvane.app")) {
            best = path;
            bestBuild = build;
        }
    }
    return best;
}

// Maps a section number to the notification the running app listens for. Section 8 and every
// number not listed give nullptr, so finish posts nothing but still calls done.
const char* sectionNotification(std::int64_t section)
{
    switch (section) {
    case 1: return "Korvane-Open-CPU";
    case 2: return "Korvane-Open-Memory";
    case 3: return "Korvane-Open-Disks";
    case 4: return "Korvane-Open-Network";
    case 5: return "Korvane-Open-Sensors";
    case 6: return "Korvane-Open-Battery";
    case 7: return "Korvane-Open-Time";
    case 9: return "Korvane-Open-Weather";
    default: return nullptr;
    }
}

}  // namespace

std::vector<std::string> KVNPreferences::kvnLocations(const std::string& folder, std::int64_t depth) const
{
    return findCopies(folder, depth);
}

// Only copies of version 6.0 or later count, and no fallback path is given.
std::optional<std::string> KVNPreferences::trueAppLocation() const { return preferredCopy(6.0); }

std::string KVNPreferences::currentAppLocation() const
{
    // Copies from 4.0 up are accepted. With none, the default path is returned whether or not
    // anything is there.
    return preferredCopy(4.0).value_or(applicationsFolder() + "/Korvane.app");
}

// The returned session is bound to the real workspace and the session bus. The five callables are
// given in the order in which KVNAppSession receives them: can-tell-launched, is-running,
// workspace path, launch, post.
KVNAppSession KVNAppSession::system()
{
    return {
        [] { return kvn::workspace::hasSessionBus(); },
        [] { return kvn::workspace::isApplicationRunning(kKVNMainAppBundleIdentifier); },
        [] { return kvn::workspace::applicationPathForBundleIdentifier(kKVNMainAppBundleIdentifier); },
        [](const std::string& path) { return kvn::workspace::launchApplication(path); },
        [](const char* name) { kvn::DistributedNotificationCenter::forSessionBus().post(name); },
    };
}

namespace {

// Polling every 0.1 s for up to 20 s allows about 200 checks before giving up.
constexpr double kLaunchWaitSeconds = 20.0;
constexpr double kLaunchPollSeconds = 0.1;
// The section notification waits this extra 0.2 s on every path, launched or not.
constexpr double kPostDelaySeconds = 0.2;

// One request to open a section, carried from step to step on the global queue. The waits are
// delayed blocks, not sleeps, so no worker is held for the 20 seconds.
struct SectionOpening : std::enable_shared_from_this<SectionOpening> {
    std::int64_t section = 0;
    std::function<void()> done;
    KVNAppSession session;
    // Monotonic time in seconds. It is set only once a launch has been started.
    double deadline = 0;

    void start()
    {
        // If the app is not running, the preferred copy from 4.0 or the default path is tried
        // first, then the path the workspace reports for the bundle identifier. The launch result
        // decides whether to wait.
        bool app = session.isAppRunning();
        if (!app) {
            std::string path = preferredCopy(4.0).value_or(applicationsFolder() + "/Korvane.app");
            if (!kvn::pathLeadsSomewhere(path)) path = session.workspaceApplicationPath().value_or("");
            if (!path.empty() && kvn::pathLeadsSomewhere(path)) app = session.launchApplication(path);
        }
        // With nothing launched, finish still runs, so the notification is posted and done is
        // called.
        if (!app) return finish();
        deadline = kvn::dispatch::monotonicNow() + kLaunchWaitSeconds;
        waitUntilLaunched();
    }

    // Every 100 ms until the app has finished launching or the deadline has passed. Without a bus
    // nothing can tell, and a launch counts finished.
    void waitUntilLaunched()
    {
        // Each branch ends in exactly one call to finish: directly, after the deadline, or once
        // the app is running.
        if (!session.canTellLaunched() || session.isAppRunning()) return finish();
        // The captured shared pointer keeps the request alive between polls. After
        // launchPrefsToSection returns, the queued blocks are its only owners.
        kvn::dispatch::globalQueue()->after(kLaunchPollSeconds, [self = shared_from_this()] {
            // Past the deadline the request still finishes, and the notification is posted even if
            // the app never came up.
            if (kvn::dispatch::monotonicNow() > self->deadline) self->finish();
            else self->waitUntilLaunched();
        });
    }

    void finish()
    {
        kvn::dispatch::globalQueue()->after(kPostDelaySeconds, [self = shared_from_this()] {
            // Posting and done run on the main queue, so a caller's done may touch main-thread
            // state.
            kvn::dispatch::mainQueue()->async([self] {
                if (const char* name = sectionNotification(self->section)) self->session.post(name);
                if (self->done) self->done();
            });
        });
    }
};

}  // namespace

// Returns at once. The search, launch and wait run on the global queue, and done is later called
// on the main queue.
void KVNPreferences::launchPrefsToSection(std::int64_t section, std::function<void()> done, KVNAppSession session)
{
    // The search and the launch touch no state of the store, which may be gone when they run.
    auto opening = std::make_shared<SectionOpening>();
    opening->section = section;
    opening->done = std::move(done);
    opening->session = std::move(session);
    kvn::dispatch::globalQueue()->async([opening] { opening->start(); });
}

std::optional<std::string> KVNPreferences::modelIdentifier() const
{
    Value model = kvn::Machine::shared().modelIdentifier();
    if (!model.isString()) return std::nullopt;
    // Truncation is by bytes, to the first 127. Any byte at or above 0x80 then rejects the whole
    // identifier.
    std::string text = model.stringValue().substr(0, 127);
    if (!std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::nullopt;
    return text;
}

bool KVNPreferences::isLaptop() const
{
    std::optional<std::string> model = modelIdentifier();
    if (!model) return false;
    std::string lower;
    for (char c : *model) lower += char(std::tolower(static_cast<unsigned char>(c)));
    // The prefix test ignores case, so "MacBookPro18,1" counts as a laptop. With no model the
    // answer is false.
    return lower.starts_with("macbook");
}

}  // namespace kvn

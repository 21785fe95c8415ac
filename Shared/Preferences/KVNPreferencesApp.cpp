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
#include <chrono>
#include <set>
#include <thread>

using kvn::Value;

namespace {

constexpr std::int64_t kMaxSearchDepth = 5;

using Visited = std::set<kvn::FolderIdentity>;

void searchFolder(const std::string& folder, std::int64_t depth, Visited& visited, std::vector<std::string>& found)
{
    for (const std::string& name : kvn::folderEntries(folder)) {
        if (name == "Subvault") continue;
        std::string path = folder + "/" + name;
        const std::optional<kvn::FolderIdentity> identity = kvn::folderIdentity(path);
        if (depth < kMaxSearchDepth && !name.ends_with(".app") && identity) {
            // Each folder is opened once, however many links lead to it.
            if (visited.insert(*identity).second) searchFolder(path, depth + 1, visited, found);
            continue;
        }
        if (name.starts_with("Korvane")) {
            Value identifier = kvn::bundleInfoValue(path, "CFBundleIdentifier");
            if (identifier.isString() && identifier.stringValue() == kKVNMainAppBundleIdentifier) found.push_back(path);
        }
    }
}

std::string applicationsFolder() { return kvn::rootPath("/Applications"); }

std::string userApplicationsFolder()
{
    std::string home = kvn::userHomeFolder();
    return home.empty() ? std::string() : home + "/Applications";
}

std::vector<std::string> findCopies(const std::string& folder, std::int64_t depth)
{
    std::vector<std::string> found;
    Visited visited;
    if (auto identity = kvn::folderIdentity(folder)) visited.insert(*identity);
    searchFolder(folder, depth, visited, found);
    return found;
}

std::optional<std::string> preferredCopy(double versionFloor)
{
    std::vector<std::string> candidates = findCopies(applicationsFolder(), 0);
    if (std::string user = userApplicationsFolder(); !user.empty()) {
        for (auto& path : findCopies(user, 0)) candidates.push_back(std::move(path));
    }
    std::optional<std::string> best;
    std::int64_t bestBuild = -1;
    for (const std::string& path : candidates) {
        Value info = kvn::bundleInfoDictionary(path);
        const Value& buildValue = info["CFBundleVersion"];
        const Value& versionValue = info["CFBundleShortVersionString"];
        std::int64_t build = buildValue.isString() ? kvn::stringIntegerValue(buildValue.stringValue())
                                                   : buildValue.integerValue();
        float version = versionValue.isString() ? float(kvn::stringDoubleValue(versionValue.stringValue()))
                                                : versionValue.floatValue();
        if (version < float(versionFloor)) continue;
        if (build > bestBuild || (build == bestBuild && kvn::lastPathComponent(path) == "Korvane.app")) {
            best = path;
            bestBuild = build;
        }
    }
    return best;
}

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

std::optional<std::string> KVNPreferences::trueAppLocation() const { return preferredCopy(6.0); }

std::string KVNPreferences::currentAppLocation() const
{
    return preferredCopy(4.0).value_or(applicationsFolder() + "/Korvane.app");
}

void KVNPreferences::launchPrefsToSection(std::int64_t section, std::function<void()> done)
{
    // The search and the launch touch no state of the store, which may be gone when they run.
    kvn::dispatch::globalQueue()->async([section, done = std::move(done)] {
        using namespace std::chrono;
        bool app = kvn::workspace::isApplicationRunning(kKVNMainAppBundleIdentifier);
        if (!app) {
            std::string path = preferredCopy(4.0).value_or(applicationsFolder() + "/Korvane.app");
            if (::access(path.c_str(), F_OK) != 0)
                path = kvn::workspace::applicationPathForBundleIdentifier(kKVNMainAppBundleIdentifier).value_or("");
            if (!path.empty() && ::access(path.c_str(), F_OK) == 0) app = kvn::workspace::launchApplication(path);
        }
        if (app) {
            // Without a bus nothing can say it has finished launching: a launch counts finished.
            auto deadline = steady_clock::now() + duration<double>(20.0);
            while (kvn::workspace::hasSessionBus()) {
                if (kvn::workspace::isApplicationRunning(kKVNMainAppBundleIdentifier)) break;
                std::this_thread::sleep_for(milliseconds(100));
                if (steady_clock::now() > deadline) break;
            }
        }
        std::this_thread::sleep_for(milliseconds(200));
        kvn::dispatch::mainQueue()->async([section, done] {
            if (const char* name = sectionNotification(section))
                kvn::DistributedNotificationCenter::forSessionBus().post(name);
            if (done) done();
        });
    });
}

std::optional<std::string> KVNPreferences::modelIdentifier() const
{
    Value model = kvn::Machine::shared().modelIdentifier();
    if (!model.isString()) return std::nullopt;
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
    return lower.starts_with("macbook");
}

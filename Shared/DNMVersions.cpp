#include "Shared/DNMVersions.h"

#include "Platform/System/SystemVersion.h"

namespace kvn {

DNMVersions& DNMVersions::sharedVersions()
{
    // Created once even when the first callers race (the daemon asks first on the main queue, but
    // nothing stops another queue from being first).
    static DNMVersions* const shared = new DNMVersions();
    return *shared;
}

void DNMVersions::resetSharedVersionsForTesting()
{
    sharedVersions() = DNMVersions();
}

DNMVersions::DNMVersions()
{
    kvn::ProcessInfo& info = kvn::ProcessInfo::processInfo();
    if (info.respondsToOperatingSystemVersion()) {
        kvn::OperatingSystemVersion version = info.operatingSystemVersion();
        major_ = version.majorVersion;
        minor_ = version.minorVersion;
        bugfix_ = version.patchVersion;
    } else {
        // Systems before the version query: the Gestalt selectors. A selector that fails leaves 0.
        std::int32_t major = 0, minor = 0, bugfix = 0;
        kvn::Gestalt(kvn::gestaltSystemVersionMajor, &major);
        kvn::Gestalt(kvn::gestaltSystemVersionMinor, &minor);
        kvn::Gestalt(kvn::gestaltSystemVersionBugFix, &bugfix);
        major_ = major;
        minor_ = minor;
        bugfix_ = bugfix;
    }
    isMojave_ = mojave();
    isMavericks_ = mavericks();
    isYosemite_ = yosemite();
    isElCapitan_ = elCapitan();
    isSierra_ = sierra();
    isHighSierra_ = highSierra();
    isMountainLion_ = mountainLion();
    isLion_ = lion();
    isCatalina_ = catalina();
    isBigSur_ = bigSur();
    isSubvault_ = false;
}

}  // namespace kvn

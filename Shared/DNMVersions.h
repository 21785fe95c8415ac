// The running system's version, read once, with flags that tell whether it is at least a given
// release. Collectors choose between older and newer kernel interfaces with these flags.
#pragma once

#include <cstdint>

namespace kvn {

class DNMVersions {
public:
    // The shared instance, created on first use and kept until the process ends.
    static DNMVersions& sharedVersions();
    // Tests only: the shared instance reads the running system again, as if it were created now.
    static void resetSharedVersionsForTesting();

    // Reads the version and sets every flag; the flags do not follow a later system update.
    DNMVersions();

    // Release tests, from `major` and `minor` at the time of the call: with major 10 the minor must
    // reach the release's number; any other major passes when it is above 10 (so every release from
    // 11 on passes every test, and a major below 10 passes none).
    bool lion() const { return atLeastTen(7); }
    bool mountainLion() const { return atLeastTen(8); }
    bool mavericks() const { return atLeastTen(9); }
    bool yosemite() const { return atLeastTen(10); }
    bool elCapitan() const { return atLeastTen(11); }
    bool sierra() const { return atLeastTen(12); }
    bool highSierra() const { return atLeastTen(13); }
    bool mojave() const { return atLeastTen(14); }
    bool catalina() const { return atLeastTen(15); }
    bool bigSur() const { return atLeastTen(16); }

    bool isMavericks() const { return isMavericks_; }
    bool isYosemite() const { return isYosemite_; }
    bool isElCapitan() const { return isElCapitan_; }
    bool isSierra() const { return isSierra_; }
    bool isHighSierra() const { return isHighSierra_; }
    bool isSubvault() const { return isSubvault_; }
    bool isMountainLion() const { return isMountainLion_; }
    bool isLion() const { return isLion_; }
    bool isMojave() const { return isMojave_; }
    bool isCatalina() const { return isCatalina_; }
    bool isBigSur() const { return isBigSur_; }
    // Parenthesised so that the C library's major() and minor() macros, where a file has them, leave
    // these names alone.
    std::int64_t(major)() const { return major_; }
    std::int64_t(minor)() const { return minor_; }
    std::int64_t bugfix() const { return bugfix_; }

    void setIsMavericks(bool v) { isMavericks_ = v; }
    void setIsYosemite(bool v) { isYosemite_ = v; }
    void setIsElCapitan(bool v) { isElCapitan_ = v; }
    void setIsSierra(bool v) { isSierra_ = v; }
    void setIsHighSierra(bool v) { isHighSierra_ = v; }
    void setIsSubvault(bool v) { isSubvault_ = v; }
    void setIsMountainLion(bool v) { isMountainLion_ = v; }
    void setIsLion(bool v) { isLion_ = v; }
    void setIsMojave(bool v) { isMojave_ = v; }
    void setIsCatalina(bool v) { isCatalina_ = v; }
    void setIsBigSur(bool v) { isBigSur_ = v; }
    void setMajor(std::int64_t v) { major_ = v; }
    void setMinor(std::int64_t v) { minor_ = v; }
    void setBugfix(std::int64_t v) { bugfix_ = v; }

private:
    bool atLeastTen(std::int64_t release) const { return major_ == 10 ? minor_ >= release : major_ > 10; }

    bool isMavericks_ = false;
    bool isYosemite_ = false;
    bool isElCapitan_ = false;
    bool isSierra_ = false;
    bool isHighSierra_ = false;
    bool isSubvault_ = false;
    bool isMountainLion_ = false;
    bool isLion_ = false;
    bool isMojave_ = false;
    bool isCatalina_ = false;
    bool isBigSur_ = false;
    std::int64_t major_ = 0;
    std::int64_t minor_ = 0;
    std::int64_t bugfix_ = 0;
};

}  // namespace kvn

// Which machine this is, as far as the sensor code needs to know: whether its SMC is the FakeSMC
// extension of a computer that is not a Mac, which changes how some readings decode and how fans
// are named.
//
// The shared controller exists only once something has asked for the current platform; until then
// (and so always in the daemon, which never asks) the machine counts as a genuine Mac.
#pragma once

class PlatformController {
public:
    // Asks for the current platform, creating the shared controller on first use.
    static PlatformController& currentPlatform();
    // The shared controller, or nullptr while nothing has asked for the current platform.
    static PlatformController* sharedPlatformController();
    // Whether the shared controller exists and found a FakeSMC service.
    static bool sharedFauxMac();

    // YES when an IOKit service of class FakeSMC exists.
    bool fauxMac() const { return fauxMac_; }

private:
    PlatformController();

    bool fauxMac_ = false;
};

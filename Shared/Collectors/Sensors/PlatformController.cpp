#include "Shared/Collectors/Sensors/PlatformController.h"

#include "Platform/IOKit/IOKitLib.h"

#include <atomic>
#include <mutex>

using namespace kvn;

namespace {

std::once_flag sharedOnce;
std::atomic<PlatformController*> sharedController{nullptr};

}  // namespace

PlatformController::PlatformController()
{
    io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("FakeSMC"));
    fauxMac_ = service != IO_OBJECT_NULL;
    if (service != IO_OBJECT_NULL) IOObjectRelease(service);
}

PlatformController& PlatformController::currentPlatform()
{
    std::call_once(sharedOnce, [] { sharedController.store(new PlatformController); });  // kept until exit
    return *sharedController.load();
}

PlatformController* PlatformController::sharedPlatformController()
{
    return sharedController.load();
}

bool PlatformController::sharedFauxMac()
{
    PlatformController* controller = sharedController.load();
    return controller && controller->fauxMac();
}

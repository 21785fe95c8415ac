// KorvaneSetup: the setup app that installs the daemon with administrator rights.
#include "Targets/Setup/AppDelegate.h"

int main(int argc, char** argv)
{
    kvn::setup::registerSetupViewClasses();
    return kvn::appkit::NSApplicationMain(argc, argv, kvn::setup::kSetupBundleIdentifier,
        kvn::setup::kSetupInterfaceFile, [] { return std::make_shared<kvn::setup::AppDelegate>(); });
}

// Application bundles: a folder with "Contents/Info.plist", whose dictionary says what the bundle is.
#pragma once

#include "Platform/Foundation/Value.h"

#include <string>
#include <string_view>

namespace kvn {

// The bundle's Info.plist as a dictionary; an empty one when the file is missing, larger than the
// preference files' cap, not a property list or not a dictionary.
Value bundleInfoDictionary(const std::string& bundlePath);
// One value of it (null when absent).
Value bundleInfoValue(const std::string& bundlePath, std::string_view key);

}  // namespace kvn

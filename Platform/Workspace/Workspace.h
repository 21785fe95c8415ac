// Applications of the session: whether one runs, where the desktop knows it, and launching it.
//
// An application is identified by its bundle identifier. It runs, and has finished launching, while
// it owns the session-bus name of that identifier (the desktop's application-id convention). The
// desktop knows it by the desktop entry "<identifier>.desktop". Without a session bus nothing counts
// as running.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvn::workspace {

// Whether the session bus is reachable.
bool hasSessionBus();
// Whether an application with the identifier owns its name on the session bus.
bool isApplicationRunning(std::string_view bundleIdentifier);
// The desktop entry file of the identifier, when the desktop has one.
std::optional<std::string> applicationPathForBundleIdentifier(std::string_view bundleIdentifier);
// Starts the application detached: an application bundle runs Contents/MacOS/<CFBundleExecutable>,
// a desktop entry is launched as the desktop does. Answers whether it was started.
bool launchApplication(const std::string& path);

}  // namespace kvn::workspace

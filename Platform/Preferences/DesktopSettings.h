// The desktop's appearance settings, where the platform keeps the interface style and the
// accessibility contrast:
// - the XDG desktop portal's Settings on the session bus (namespace "org.freedesktop.appearance",
//   keys "color-scheme", 1 = prefer dark, and "contrast", 1 = high), asked with at most 0.5 s of
//   waiting and never started on demand;
// - else GSettings: "org.gnome.desktop.interface" "color-scheme" ("prefer-dark") and
//   "org.gnome.desktop.a11y.interface" "high-contrast", each used only when its schema and key are
//   installed.
// Nothing is started: bus, portal and settings are the desktop's. Changes are heard through the
// portal's SettingChanged signal, else GSettings' own change signal, on a platform thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kvn {

class DesktopSettings {
public:
    enum class Change { Theme, Contrast };
    using Observer = std::function<void(Change)>;
    using Token = std::uint64_t;

    // The process's settings, created on first use and kept until exit.
    static DesktopSettings& shared();

    // Whether the desktop prefers a dark interface; nullopt when it says nothing.
    std::optional<bool> prefersDark();
    // Whether the desktop asks for high contrast; nullopt when it says nothing.
    std::optional<bool> highContrast();

    // Starts listening for changes on first use; the observer runs on the platform thread.
    Token addObserver(Observer observer);
    void removeObserver(Token token);

    DesktopSettings(const DesktopSettings&) = delete;
    DesktopSettings& operator=(const DesktopSettings&) = delete;

    struct Impl;

private:
    DesktopSettings();
    ~DesktopSettings() = delete;  // lives until the process ends
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvn

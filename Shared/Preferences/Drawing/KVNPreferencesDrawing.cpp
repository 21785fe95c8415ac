/*
 * Supplies the drawing side of the preference module: medium-weight system fonts, plus alignments
 * and layout options that follow the running application's layout direction. It also holds the
 * store's two image lookups, which share KVNPreferences::imageCache_ under the store's mutex_.
 * Their keys are prefixed differently so the two kinds never collide, and only images that were
 * found are kept.
 */
#include "Shared/Preferences/Drawing/KVNPreferencesDrawing.h"

#include "Platform/AppKit/NSApplication.h"
#include "Platform/System/Paths.h"
#include "Shared/Preferences/KVNPreferences.h"

namespace kvn {

using kvn::appkit::NSFont;
using kvn::appkit::NSImage;
using kvn::appkit::NSUserInterfaceLayoutDirection;

// ---- Fonts

std::shared_ptr<NSFont> valueFontOfSize(std::int64_t size)
{
    return NSFont::systemFontOfSize(double(size), NSFont::Weight::Medium);
}

std::shared_ptr<NSFont> monoValueFontOfSize(std::int64_t size)
{
    return NSFont::monospacedDigitSystemFontOfSize(double(size), NSFont::Weight::Medium);
}

// ---- Text direction

bool isRTLLanguage()
{
    // With no application running, value_or gives left to right, so labels align left and values
    // align right.
    return kvn::appkit::applicationLayoutDirection().value_or(NSUserInterfaceLayoutDirection::LeftToRight)
        == NSUserInterfaceLayoutDirection::RightToLeft;
}

kvn::appkit::NSTextAlignment textAlignmentForLanguage()
{
    return isRTLLanguage() ? kvn::appkit::NSTextAlignmentRight : kvn::appkit::NSTextAlignmentLeft;
}

kvn::appkit::NSTextAlignment valueTextAlignmentForLanguage()
{
    return isRTLLanguage() ? kvn::appkit::NSTextAlignmentLeft : kvn::appkit::NSTextAlignmentRight;
}

kvn::appkit::NSLayoutFormatOptions directionLayoutOptions()
{
    return isRTLLanguage() ? kvn::appkit::NSLayoutFormatDirectionLeadingToTrailing
                           : kvn::appkit::NSLayoutFormatDirectionLeftToRight;
}

// ---- Images of the store, kept with its value cache

namespace {

std::string withoutPathExtension(const std::string& name)
{
    // Strips only the last extension: "wifi.png" gives "wifi" and "a.b.png" gives "a.b"; ".hidden"
    // stays whole because a dot at position 0 is not taken as an extension.
    std::size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

std::shared_ptr<NSImage> KVNPreferences::imageNamed(std::string_view name)
{
    const std::string key = "image_" + std::string(name);
    std::lock_guard lock(mutex_);
    std::shared_ptr<NSImage> image;
    if (auto it = imageCache_.find(key); it != imageCache_.end()) image = it->second;
    else if ((image = NSImage::imageNamed(std::string(name)))) imageCache_.emplace(key, image);
    // The name is set on every return, cached or fresh, so the image always carries the name
    // without its extension.
    if (image) image->setName(withoutPathExtension(std::string(name)));
    return image;
}

std::shared_ptr<NSImage> KVNPreferences::networkIconNamed(std::string_view name)
{
    const std::string key = "networkicon_" + std::string(name);
    std::lock_guard lock(mutex_);
    if (auto it = imageCache_.find(key); it != imageCache_.end()) return it->second;
    // An image resource of the network settings' bundle.
    kvn::appkit::NSBundle bundle(kvn::rootPath("/System/Library/PreferencePanes/Network.prefpane") + "/Contents/Resources");
    const std::string file(name);
    // A name already ending in ".png" is looked up with an empty type so the extension is not
    // doubled; "Wi-Fi" is looked up as "Wi-Fi" with type "png".
    std::string path = file.ends_with(".png") ? bundle.pathForResource(file, "") : bundle.pathForResource(file, "png");
    std::shared_ptr<NSImage> image = path.empty() ? nullptr : NSImage::imageWithContentsOfFile(path);
    // A missing image is not cached, so each later call for that name searches the bundle again.
    if (image) imageCache_.emplace(key, image);
    return image;
}

}  // namespace kvn

// Images of the setup app's interface kit: drawing a whole image at a point or into a rectangle, and
// DNMImage, an image of three or nine parts cut from one source image that the platform's part-image
// drawing stretches to any size, with factories that keep what they cut in one process-wide cache.
//
// Sizes are sanitised before cutting: negative or NaN caps and insets count as 0, and caps are clamped
// so that every part lies within the source; no part has a negative size.
#pragma once

#include "Platform/AppKit/Graphics.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kvn::setup {

using appkit::NSEdgeInsets;
using appkit::NSImage;
using appkit::NSImageRef;
using appkit::NSPoint;
using appkit::NSRect;
using appkit::NSSize;

// True when the width and the height are both 0.
bool NSIsEmptySize(NSSize size);

// The drawing category on every image: the whole image, source-over, at the given opacity, upright in
// a flipped context too. At a point, the destination has the image's own size.
void drawAtPoint(const NSImage& image, NSPoint point, float alpha = 1.0f);
void drawInRect(const NSImage& image, const NSRect& rect, float alpha = 1.0f);

class DNMImage : public NSImage {
public:
    DNMImage() = default;  // the plain image: no parts, draws nothing

    // Horizontal three parts with caps `w` wide.
    static std::shared_ptr<DNMImage> initWithImageLeftCapWidth(const NSImage* image, std::int32_t w);
    // Vertical three parts; the centre is at least 1 high.
    static std::shared_ptr<DNMImage> initWithImageTopCapHeightBottomCapHeight(const NSImage* image, std::int32_t top,
        std::int32_t bottom);
    // Nine parts with the same cap sizes on both sides.
    static std::shared_ptr<DNMImage> initWithImageLeftCapWidthTopCapHeight(const NSImage* image, std::int32_t left,
        std::int32_t top);

    // Factories: the image first made under the key (the image's name, or the path's last component) is
    // the one every later call with that key receives, whatever caps it asks for. nullptr for an image
    // without a name, or a file that does not load.
    static std::shared_ptr<DNMImage> threePartImageFromImageLeftCapWidth(const NSImage* image, std::int32_t w);
    static std::shared_ptr<DNMImage> threePartImageFromImageTopCapHeight(const NSImage* image, std::int32_t cap);
    static std::shared_ptr<DNMImage> threePartImageFromImageTopCapHeightBottomCapHeight(const NSImage* image,
        std::int32_t top, std::int32_t bottom);
    static std::shared_ptr<DNMImage> ninePartImage(const NSImage* image, std::int32_t left, std::int32_t top);
    static std::shared_ptr<DNMImage> threePartImageFromPath(const std::string& path, std::int32_t w);
    static std::shared_ptr<DNMImage> ninePartImageFromPath(const std::string& path, std::int32_t left, std::int32_t top);

    // Three parts when only part1 to part3 are set, nine when part4 is set.
    void drawInRect(const NSRect& rect, appkit::NSCompositingOperation operation, double fraction,
        bool respectFlipped) override;

    bool vertical = false;
    NSImageRef part1, part2, part3, part4, part5, part6, part7, part8, part9;
};
using DNMImageRef = std::shared_ptr<DNMImage>;

// Cuts the image by edge insets (three parts across, three down, or nine), caching the result under its
// name and insets. An image without a name is cut afresh on every call and never cached.
DNMImageRef stretchableImageWithInsets(const NSImage& image, NSEdgeInsets insets);

// The number of entries in the process-wide cache.
std::size_t DNMImageCacheCount();

}  // namespace kvn::setup

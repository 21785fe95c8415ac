/*
 * Cuts a source image into three or nine parts and draws them stretched, through AppKit's three-
 * and nine-part drawing. Each part is a new image into which the whole source is drawn at a
 * negative offset, so the wanted region lands at the part's origin. The named factories share one
 * process-wide cache keyed by the image name, or by the file name for paths, so the first call
 * made for a name decides its caps. stretchableImageWithInsets keys its entries by the name plus
 * the insets. DNMImage::drawInRect draws nine parts when part4 exists and three parts otherwise.
 */
#include "Targets/Setup/DNMImage.h"

#include "Platform/System/Paths.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace kvn::setup {

using appkit::NSCompositingOperation;

namespace {

// Cap sizes and insets: NaN and negative count as 0.
double nonNegative(double v)
{
    // NaN fails the comparison and therefore becomes 0, as does any negative value.
    return v > 0 ? v : 0;
}

std::map<std::string, DNMImageRef>*& imageCache()
{
    static std::map<std::string, DNMImageRef>* cache = nullptr;
    return cache;
}

std::map<std::string, DNMImageRef>& ensureCache()
{
    // The map is created on first use and never freed. Until then, DNMImageCacheCount reports 0
    // without creating it.
    if (!imageCache()) imageCache() = new std::map<std::string, DNMImageRef>;  // kept for the whole process
    return *imageCache();
}

// A new image of `size` holding the region of `source` that lies at `-offset`.
NSImageRef cut(const NSImage& source, NSSize size, NSPoint offset)
{
    size = {nonNegative(size.width), nonNegative(size.height)};
    auto part = std::make_shared<NSImage>(size);
    if (!NSIsEmptySize(size)) {
        part->lockFocus();
        // Example: with a 100-wide source and offset {-88, 0}, source columns 88 to 100 land at 0
        // to 12 of the part.
        drawAtPoint(source, offset, 1.0f);
        part->unlockFocus();
    }
    return part;
}

bool hasSize(const NSImage* image)
{
    return image && !NSIsEmptySize(image->size());
}

DNMImageRef cached(const std::string& key)
{
    auto& cache = ensureCache();
    auto found = cache.find(key);
    return found == cache.end() ? nullptr : found->second;
}

DNMImageRef store(const std::string& key, DNMImageRef image)
{
    // emplace never replaces an entry; every caller looks the key up first, so the key is new when
    // it gets here.
    ensureCache().emplace(key, image);
    return image;
}

std::string formatInset(double v)
{
    char buffer[64];
    // Insets are rounded to whole numbers in the key, so 2.4 and 2.0 share the same cache entry.
    std::snprintf(buffer, sizeof buffer, "%.0f", v);
    return buffer;
}

}  // namespace

bool NSIsEmptySize(NSSize size)
{
    // A size counts as empty only when both sides are 0; a size 0 wide and 10 high is not empty.
    return size.width == 0 && size.height == 0;
}

void drawAtPoint(const NSImage& image, NSPoint point, float alpha)
{
    drawInRect(image, {point, image.size()}, alpha);
}

void drawInRect(const NSImage& image, const NSRect& rect, float alpha)
{
    const_cast<NSImage&>(image).drawInRect(rect, NSCompositingOperation::SourceOver, alpha, true);
}

std::shared_ptr<DNMImage> DNMImage::initWithImageLeftCapWidth(const NSImage* image, std::int32_t capWidth)
{
    auto result = std::make_shared<DNMImage>();
    // An image that is null or has no size yields a DNMImage with no parts, which drawInRect
    // leaves undrawn.
    if (!hasSize(image)) return result;
    const double W = image->size().width;
    const double H = image->size().height;
    // The cap is at most half the width. For W = 100: cap 12 gives parts 12, 76 and 12 wide; cap
    // 70 gives 50, 0 and 50.
    const double w = std::min(nonNegative(capWidth), W / 2);
    result->part1 = cut(*image, {w, H}, {0, 0});
    result->part3 = cut(*image, {w, H}, {-(W - w), 0});
    result->part2 = cut(*image, {W - 2 * w, H}, {-w, 0});
    result->vertical = false;
    return result;
}

std::shared_ptr<DNMImage> DNMImage::initWithImageTopCapHeightBottomCapHeight(const NSImage* image, std::int32_t top,
    std::int32_t bottom)
{
    auto result = std::make_shared<DNMImage>();
    if (!hasSize(image)) return result;
    const double W = image->size().width;
    const double H = image->size().height;
    double t = std::min(nonNegative(top), H);
    double b = std::min(nonNegative(bottom), H);
    // Example with H = 40: top 10 and bottom 10 leave a 20-row centre. With top 30 and bottom 30,
    // m = trunc(−20) becomes 1 and b stays 30, so the two caps overlap and the centre is one row
    // starting at 30.
    double m = std::trunc(H - (t + b));
    if (m <= 0) m = 1;
    m = std::min(m, H);
    // The centre row starts at b; it must end within the source.
    b = std::min(b, H - m);
    result->part3 = cut(*image, {W, b}, {0, 0});
    // part1 holds the t rows that end at H; part3 holds the b rows that start at 0.
    result->part1 = cut(*image, {W, t}, {0, -std::trunc(H - t)});
    result->part2 = cut(*image, {W, m}, {0, -b});
    result->vertical = true;
    return result;
}

std::shared_ptr<DNMImage> DNMImage::initWithImageLeftCapWidthTopCapHeight(const NSImage* image, std::int32_t left,
    std::int32_t top)
{
    auto result = std::make_shared<DNMImage>();
    if (!hasSize(image)) return result;
    const double W = image->size().width;
    const double H = image->size().height;
    // Each cap is limited to half its dimension. Parts 1 to 3 come from the rows ending at H,
    // parts 4 to 6 from the middle band and parts 7 to 9 from the rows starting at 0, each ordered
    // left, centre, right.
    const double l = std::min(nonNegative(left), W / 2);
    const double t = std::min(nonNegative(top), H / 2);
    const double midW = W - 2 * l;
    const double midH = H - 2 * t;
    result->part4 = cut(*image, {l, midH}, {0, -t});
    result->part6 = cut(*image, {l, midH}, {-(W - l), -t});
    result->part5 = cut(*image, {midW, midH}, {-l, -t});
    result->part7 = cut(*image, {l, t}, {0, 0});
    result->part9 = cut(*image, {l, t}, {-(W - l), 0});
    result->part8 = cut(*image, {midW, t}, {-l, 0});
    result->part1 = cut(*image, {l, t}, {0, -(H - t)});
    result->part3 = cut(*image, {l, t}, {-(W - l), -(H - t)});
    result->part2 = cut(*image, {midW, t}, {-l, -(H - t)});
    result->vertical = false;
    return result;
}

std::shared_ptr<DNMImage> DNMImage::threePartImageFromImageLeftCapWidth(const NSImage* image, std::int32_t w)
{
    // An unnamed image returns null and is not cached. Because the key is only the name, later
    // calls with other caps, or from another of these factories, get the first result back.
    if (!image || image->name().empty()) return nullptr;
    if (auto found = cached(image->name())) return found;
    return store(image->name(), initWithImageLeftCapWidth(image, w));
}

std::shared_ptr<DNMImage> DNMImage::threePartImageFromImageTopCapHeight(const NSImage* image, std::int32_t cap)
{
    if (!image || image->name().empty()) return nullptr;
    if (auto found = cached(image->name())) return found;
    return store(image->name(), initWithImageTopCapHeightBottomCapHeight(image, cap, cap));
}

std::shared_ptr<DNMImage> DNMImage::threePartImageFromImageTopCapHeightBottomCapHeight(const NSImage* image,
    std::int32_t top, std::int32_t bottom)
{
    if (!image || image->name().empty()) return nullptr;
    if (auto found = cached(image->name())) return found;
    return store(image->name(), initWithImageTopCapHeightBottomCapHeight(image, top, bottom));
}

std::shared_ptr<DNMImage> DNMImage::ninePartImage(const NSImage* image, std::int32_t left, std::int32_t top)
{
    if (!image || image->name().empty()) return nullptr;
    if (auto found = cached(image->name())) return found;
    return store(image->name(), initWithImageLeftCapWidthTopCapHeight(image, left, top));
}

std::shared_ptr<DNMImage> DNMImage::threePartImageFromPath(const std::string& path, std::int32_t w)
{
    // Keyed by the file name alone: equal names in different folders share one entry, and a hit
    // reads no file at all.
    const std::string key = lastPathComponent(path);
    if (auto found = cached(key)) return found;
    NSImageRef image = NSImage::imageWithContentsOfFile(path);
    // When the file cannot be read, the result is null and nothing is cached.
    if (!image) return nullptr;
    return store(key, initWithImageLeftCapWidth(image.get(), w));
}

std::shared_ptr<DNMImage> DNMImage::ninePartImageFromPath(const std::string& path, std::int32_t left, std::int32_t top)
{
    const std::string key = lastPathComponent(path);
    if (auto found = cached(key)) return found;
    NSImageRef image = NSImage::imageWithContentsOfFile(path);
    if (!image) return nullptr;
    return store(key, initWithImageLeftCapWidthTopCapHeight(image.get(), left, top));
}

// The operation and the last flag are not used here; the parts are always drawn with SourceOver.
void DNMImage::drawInRect(const NSRect& rect, NSCompositingOperation, double fraction, bool)
{
    // Only the nine-part builders set part4.
    if (part4) {
        const NSImage* parts[9] = {part1.get(), part2.get(), part3.get(), part4.get(), part5.get(),
                                   part6.get(), part7.get(), part8.get(), part9.get()};
        appkit::NSDrawNinePartImage(rect, parts, NSCompositingOperation::SourceOver, fraction, false);
    } else if (part1 || part2 || part3) {
        appkit::NSDrawThreePartImage(rect, part1.get(), part2.get(), part3.get(), vertical,
            NSCompositingOperation::SourceOver, fraction, false);
    }
}

DNMImageRef stretchableImageWithInsets(const NSImage& image, NSEdgeInsets insets)
{
    // Unnamed images skip the cache and are built again on every call.
    ensureCache();
    // The key holds the insets as they were asked for.
    const bool named = !image.name().empty();
    const std::string key = image.name() + " - " + formatInset(insets.left) + ", " + formatInset(insets.right) + ", " +
                            formatInset(insets.top) + ", " + formatInset(insets.bottom);
    if (named) {
        if (auto found = cached(key)) return found;
    }

    auto result = std::make_shared<DNMImage>();
    const double W = image.size().width;
    const double H = image.size().height;
    double T = nonNegative(insets.top);
    double L = nonNegative(insets.left);
    double B = nonNegative(insets.bottom);
    double R = nonNegative(insets.right);
    // Every part within the source, with a centre at least 1 wide and high where the source allows it.
    auto fitAcross = [&] {
        // Example: with W = 20, L = 15 and R = 8, L stays 15 and R shrinks to 20 − 15 − 1 = 4,
        // leaving a centre one column wide.
        L = std::min(L, std::max(W - 1, 0.0));
        if (L + R > W - 1) R = std::max(W - L - 1, 0.0);
    };
    auto fitDown = [&] {
        T = std::min(T, std::max(H - 1, 0.0));
        if (T + B > H - 1) B = std::max(H - T - 1, 0.0);
    };
    // A missing right inset defaults to the left one. A missing bottom inset defaults to H − T − 1
    // (with H = 30 and T = 10 that is 19), leaving a one-row centre. When left and top are both 0,
    // no parts are built and nothing is drawn.
    if (L > 0 && T == 0) {
        result->vertical = false;
        if (R == 0) R = L;
        fitAcross();
        result->part1 = cut(image, {L, H}, {0, 0});
        result->part3 = cut(image, {R, H}, {-(W - R), 0});
        result->part2 = cut(image, {W - L - R, H}, {-L, 0});
    } else if (L == 0 && T > 0) {
        result->vertical = true;
        if (B == 0) B = H - T - 1;
        B = nonNegative(B);
        fitDown();
        result->part3 = cut(image, {W, B}, {0, 0});
        result->part1 = cut(image, {W, T}, {0, -(H - T)});
        result->part2 = cut(image, {W, H - T - B}, {0, -B});
    } else if (L > 0 && T > 0) {
        if (B == 0) B = H - T - 1;
        if (R == 0) R = W - L - 1;
        B = nonNegative(B);
        R = nonNegative(R);
        fitAcross();
        fitDown();
        // Row 0 is the band ending at H and row 2 the band starting at 0; part(row, column) cuts
        // the cell at that position.
        const double columns[3] = {L, W - L - R, R};
        const double rows[3] = {T, H - T - B, B};  // top, middle, bottom
        const double xs[3] = {0, -L, -(W - R)};
        const double ys[3] = {-(H - T), -B, 0};
        auto part = [&](int row, int column) { return cut(image, {columns[column], rows[row]}, {xs[column], ys[row]}); };
        result->part4 = part(1, 0);
        result->part6 = part(1, 2);
        result->part5 = part(1, 1);
        result->part7 = part(2, 0);
        result->part9 = part(2, 2);
        result->part8 = part(2, 1);
        result->part1 = part(0, 0);
        result->part3 = part(0, 2);
        result->part2 = part(0, 1);
    }
    // Only named images are stored; an unnamed result is handed back uncached.
    return named ? store(key, result) : result;
}

std::size_t DNMImageCacheCount()
{
    // Reads the cache without creating it.
    return imageCache() ? imageCache()->size() : 0;
}

}  // namespace kvn::setup

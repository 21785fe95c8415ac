// Geometry, colours, fonts, images and text drawing of the windowing platform, over cairo and pango.
//
// Coordinates are the platform's: a view is unflipped, so y grows upwards from its bottom-left corner.
// Drawing goes to the current graphics context (a view's drawRect, or an image with focus locked on it).
#pragma once

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct _PangoFontDescription PangoFontDescription;

namespace kvn::appkit {

struct NSPoint {
    double x = 0;
    double y = 0;
    bool operator==(const NSPoint&) const = default;
};
struct NSSize {
    double width = 0;
    double height = 0;
    bool operator==(const NSSize&) const = default;
};
struct NSRect {
    NSPoint origin;
    NSSize size;
    bool operator==(const NSRect&) const = default;
};
struct NSEdgeInsets {
    double top = 0;
    double left = 0;
    double bottom = 0;
    double right = 0;
};

inline NSRect NSMakeRect(double x, double y, double w, double h) { return {{x, y}, {w, h}}; }
inline bool NSIsEmptyRect(const NSRect& r) { return !(r.size.width > 0) || !(r.size.height > 0); }
inline const NSRect NSZeroRect{};

struct NSColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    static NSColor black() { return {0, 0, 0, 1}; }
    // "#rrggbb" or "#rrggbbaa"; nullopt-like black with alpha 0 for anything else.
    static NSColor fromHex(const std::string& text, bool* ok = nullptr);
    bool operator==(const NSColor&) const = default;
};

// A font: the system face at an absolute size in points (1 point = 1 pixel at scale 1).
class NSFont {
public:
    enum class Weight { Regular, Medium, Semibold };
    // A size of 0 or less means the platform's standard size.
    static std::shared_ptr<NSFont> systemFontOfSize(double size, Weight weight = Weight::Regular);
    // The system font whose digits all take the same width (the OpenType feature "tnum").
    static std::shared_ptr<NSFont> monospacedDigitSystemFontOfSize(double size, Weight weight);
    static double systemFontSize() { return 13; }
    ~NSFont();
    NSFont(const NSFont&) = delete;
    NSFont& operator=(const NSFont&) = delete;

    double pointSize() const { return size_; }
    Weight weight() const { return weight_; }
    const PangoFontDescription* description() const { return description_; }
    // OpenType features that text in this font turns on ("tnum"), empty for none.
    const std::string& features() const { return features_; }

private:
    NSFont(double size, Weight weight, std::string features = {});
    double size_;
    Weight weight_;
    std::string features_;
    PangoFontDescription* description_;
};

// The context that drawing goes to: a cairo context and whether its y axis points down.
class NSGraphicsContext {
public:
    static NSGraphicsContext* current();
    cairo_t* cr() const { return cr_; }
    bool isFlipped() const { return flipped_; }

    // Makes `cr` current for the scope. An unflipped context gets the transform that puts y = 0 at the
    // bottom edge of an area `height` units high.
    class Scope {
    public:
        Scope(cairo_t* cr, bool flipped, double height);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        NSGraphicsContext* saved_;
        std::unique_ptr<NSGraphicsContext> context_;
    };

private:
    NSGraphicsContext(cairo_t* cr, bool flipped) : cr_(cr), flipped_(flipped) {}
    cairo_t* cr_;
    bool flipped_;
};

enum class NSCompositingOperation { Copy = 1, SourceOver = 2 };

// An image: pixels in a cairo surface, with a size in points that may hold fractions.
class NSImage : public std::enable_shared_from_this<NSImage> {
public:
    NSImage();                            // the plain image: size (0, 0), no pixels
    explicit NSImage(NSSize size);        // a transparent image of that size
    virtual ~NSImage();
    NSImage(const NSImage&) = delete;
    NSImage& operator=(const NSImage&) = delete;

    // A named image, loaded once and shared: "<name>.png" (or the name as it stands when it ends in
    // ".png") of the main bundle's resources, else the icon of that name in the desktop's icon theme
    // (at 32 points, or its own size when it has only one); nullptr when neither has it.
    static std::shared_ptr<NSImage> imageNamed(const std::string& name);
    // Adds a folder where named images are looked for as icons, after the icon theme's own.
    static void appendIconSearchPath(const std::string& folder);
    // A PNG file; nullptr when it does not load. The image takes no name.
    static std::shared_ptr<NSImage> imageWithContentsOfFile(const std::string& path);
    // An image over the pixels of a cairo image surface, which it takes over.
    static std::shared_ptr<NSImage> imageWithSurface(cairo_surface_t* surface);
    // Images alive in the process (made and not yet destroyed).
    static long liveCount();

    NSSize size() const { return size_; }
    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }
    cairo_surface_t* surface() const { return surface_; }

    // Makes the image the current context (unflipped, y = 0 at its bottom), creating its pixels.
    void lockFocus();
    void unlockFocus();

    // Draws the whole image into `rect` of the current context with the operation and opacity;
    // with `respectFlipped` it shows upright in a flipped context too.
    virtual void drawInRect(const NSRect& rect, NSCompositingOperation operation, double fraction,
        bool respectFlipped);

private:
    NSSize size_;
    std::string name_;
    cairo_surface_t* surface_ = nullptr;
    cairo_t* focusCr_ = nullptr;
    std::unique_ptr<NSGraphicsContext::Scope> focus_;
};
using NSImageRef = std::shared_ptr<NSImage>;

// The platform's part-image drawing into `frame` of the current context. Three parts: the caps scaled
// to the frame's thickness keeping their aspect, the centre tiled along the frame at that thickness.
// Nine parts (top-left, top edge, top-right, left edge, centre, right edge, bottom-left, bottom edge,
// bottom-right): corners at their own size, edges and centre tiled. Missing parts draw nothing.
void NSDrawThreePartImage(const NSRect& frame, const NSImage* start, const NSImage* fill, const NSImage* end,
    bool vertical, NSCompositingOperation operation, double alpha, bool flipped);
void NSDrawNinePartImage(const NSRect& frame, const NSImage* parts[9], NSCompositingOperation operation,
    double alpha, bool flipped);

// Options of layout constraints made from a visual format: the direction of the items.
enum NSLayoutFormatOptions : std::uint64_t {
    NSLayoutFormatDirectionLeadingToTrailing = 0,
    NSLayoutFormatDirectionLeftToRight = 1 << 16,
    NSLayoutFormatDirectionRightToLeft = 2 << 16,
};

// Text.
enum NSTextAlignment : std::int64_t { NSTextAlignmentLeft = 0, NSTextAlignmentRight = 1, NSTextAlignmentCenter = 2 };
enum NSLineBreakMode : std::int64_t {
    NSLineBreakByWordWrapping = 0,
    NSLineBreakByCharWrapping = 1,
    NSLineBreakByClipping = 2,
    NSLineBreakByTruncatingHead = 3,
    NSLineBreakByTruncatingTail = 4,
    NSLineBreakByTruncatingMiddle = 5,
};
enum NSStringDrawingOptions : int {
    NSStringDrawingUsesLineFragmentOrigin = 1,
    NSStringDrawingUsesFontLeading = 2,
    NSStringDrawingTruncatesLastVisibleLine = 32,
};

struct NSParagraphStyle {
    std::int64_t alignment = NSTextAlignmentLeft;
    std::int64_t lineBreakMode = NSLineBreakByWordWrapping;
    double tighteningFactorForTruncation = 0;
};

struct NSTextAttributes {
    std::shared_ptr<NSFont> font;
    NSColor color = NSColor::black();
    NSParagraphStyle paragraphStyle;
};

// A text with the same attributes throughout.
struct NSAttributedString {
    std::string string;
    NSTextAttributes attributes;
};

// The rectangle the text takes, laid out from the top of `size` (a width or height of 0: unlimited).
NSRect boundingRectWithSize(const std::string& text, NSSize size, int options, const NSTextAttributes& attributes);
// Draws the text from the top of `rect`, within its width.
void drawWithRect(const std::string& text, const NSRect& rect, int options, const NSTextAttributes& attributes);

}  // namespace kvn::appkit

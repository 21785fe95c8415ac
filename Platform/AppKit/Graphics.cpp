/*
 * Implements drawing over cairo and pango: a per-thread current context that Scope objects install
 * and restore, images backed by cairo surfaces that are loaded from PNG files or the icon theme
 * and cached by name, three- and nine-part image painting, and text measuring and drawing through
 * pango layouts. All image painting goes through paintImage. It moves the origin to the target
 * rectangle's top-left with y pointing down, clips, scales and paints with the chosen operator.
 * Text uses makeLayout both for measuring, on a private 1×1 surface, and for drawing into the
 * current context. Drawing into an image needs lockFocus first and unlockFocus after.
 */
#include "Platform/AppKit/Graphics.h"

#include "Platform/AppKit/NSApplication.h"

#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cmath>
#include <map>
#include <mutex>

namespace kvn::appkit {

namespace {

// Counts NSImage objects constructed and not yet destroyed; it is atomic so that images made or
// freed on different threads keep the count exact.
std::atomic<long> liveImages{0};
// Each thread has its own current context. Scope saves the previous one and puts it back, so
// nested scopes stack.
thread_local NSGraphicsContext* currentContext = nullptr;

// Sizes that are NaN or negative count as 0.
double sane(double v) { return v > 0 && std::isfinite(v) ? v : 0; }

// Rounds up so that a fractional size still gets every pixel it touches: 10.2 points gives 11
// pixels, and NaN or negative sizes give 0.
int pixels(double points) { return static_cast<int>(std::ceil(sane(points))); }

// Gives the digit's value from 0 to 15, or -1 for any character that is not a hex digit; fromHex
// treats -1 as a failed parse.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Puts the origin at the top-left of `rect` with y pointing down, whatever the context's direction.
void moveToTopLeft(cairo_t* cr, const NSRect& rect, bool flipped)
{
    // A flipped context already has y pointing down, so only the origin moves. An unflipped one
    // moves to the rectangle's top edge (origin.y + height, since y grows upwards) and mirrors y.
    // For a rect at y = 10 with height 20, the origin goes to y = 30.
    if (flipped) {
        cairo_translate(cr, rect.origin.x, rect.origin.y);
    } else {
        cairo_translate(cr, rect.origin.x, rect.origin.y + rect.size.height);
        cairo_scale(cr, 1, -1);
    }
}

// Only Copy maps to SOURCE, which replaces the destination including its alpha. Every other
// operation blends over it.
cairo_operator_t cairoOperator(NSCompositingOperation operation)
{
    return operation == NSCompositingOperation::Copy ? CAIRO_OPERATOR_SOURCE : CAIRO_OPERATOR_OVER;
}

// Paints `image` over `rect`, scaled by (sx, sy) from its own size, repeated when asked, from the
// rectangle's top-left corner; upright, or mirrored top to bottom with `upsideDown`.
void paintImage(const NSImage* image, const NSRect& rect, double sx, double sy, bool repeat,
    NSCompositingOperation operation, double alpha, bool upsideDown)
{
    NSGraphicsContext* context = NSGraphicsContext::current();
    // `!(sx > 0)` also rejects NaN scales. A missing context, missing pixels or an empty rect
    // paint nothing.
    if (!context || !image || !image->surface() || NSIsEmptyRect(rect) || !(sx > 0) || !(sy > 0)) return;
    cairo_t* cr = context->cr();
    // The save/restore pair keeps the transform, clips, source and operator from leaking into the
    // caller's drawing.
    cairo_save(cr);
    // Inverting the direction handed to moveToTopLeft places the image's first row at the
    // rectangle's bottom, which mirrors it top to bottom.
    moveToTopLeft(cr, rect, upsideDown ? !context->isFlipped() : context->isFlipped());
    // The clip is set before scaling, so it is in the rectangle's units rather than the image's.
    cairo_rectangle(cr, 0, 0, rect.size.width, rect.size.height);
    cairo_clip(cr);
    // After this, one unit is one pixel of the image's surface, so the pattern maps 1:1 onto the
    // scaled space.
    cairo_scale(cr, sx, sy);
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(image->surface());
    if (repeat) {
        // A repeated tile of fractional size would leave seams; tiles repeat at their pixel size.
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
    } else {
        // A surface pattern outside its surface is transparent. With the Copy (SOURCE) operator,
        // painting that area would clear the destination, so painting is clipped to the image's
        // own extent.
        cairo_rectangle(cr, 0, 0, image->size().width, image->size().height);
        cairo_clip(cr);
    }
    // At scale 1 the nearest filter copies pixels exactly instead of blending neighbours.
    if (sx == 1 && sy == 1) cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
    cairo_set_source(cr, pattern);
    cairo_set_operator(cr, cairoOperator(operation));
    // Opacity outside 0…1 is clamped, so 1.5 paints fully opaque and negative values paint
    // nothing.
    cairo_paint_with_alpha(cr, std::clamp(alpha, 0.0, 1.0));
    cairo_pattern_destroy(pattern);
    cairo_restore(cr);
}

}  // namespace

// Fills channels two hex digits at a time: i = 0, 2, 4 (and 6 for eight digits) read text[i+1] and
// text[i+2] into channels[i/2]. For "#ff8000": ff gives 1.0, 80 gives 128/255 ≈ 0.502, 00 gives 0,
// and alpha keeps its default 1.
NSColor NSColor::fromHex(const std::string& text, bool* ok)
{
    // On any failure the result is transparent black, so callers can tell it from a parsed
    // "#000000".
    NSColor color{0, 0, 0, 0};
    // Only the lengths 7 and 9 with a leading '#' are accepted. Three-digit and unprefixed forms
    // fail.
    bool good = (text.size() == 7 || text.size() == 9) && text[0] == '#';
    double channels[4] = {0, 0, 0, 1};
    for (std::size_t i = 0; good && i + 1 < text.size(); i += 2) {
        int hi = hexValue(text[i + 1]);
        int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) good = false;
        else channels[i / 2] = (hi * 16 + lo) / 255.0;
    }
    if (good) color = {channels[0], channels[1], channels[2], channels[3]};
    // `ok` is optional; when it is given, it reports whether the text parsed.
    if (ok) *ok = good;
    return color;
}

// ---------------------------------------------------------------------------------------------

NSFont::NSFont(double size, Weight weight, std::string features)
    : size_(size > 0 && std::isfinite(size) ? size : systemFontSize()), weight_(weight),
      features_(std::move(features)), description_(pango_font_description_new())
{
    pango_font_description_set_family(description_, "Sans");
    // The absolute size is in device units times PANGO_SCALE, so a 13-point font is 13 units in
    // the context, independent of screen DPI.
    pango_font_description_set_absolute_size(description_, size_ * PANGO_SCALE);
    // Regular and any other value map to the normal weight.
    pango_font_description_set_weight(description_, weight == Weight::Semibold ? PANGO_WEIGHT_SEMIBOLD
                                                    : weight == Weight::Medium ? PANGO_WEIGHT_MEDIUM
                                                                               : PANGO_WEIGHT_NORMAL);
}

// The description is owned by the font and freed once; the copy operations are deleted so that no
// second owner exists.
NSFont::~NSFont()
{
    pango_font_description_free(description_);
}

std::shared_ptr<NSFont> NSFont::systemFontOfSize(double size, Weight weight)
{
    // The constructor is private, so make_shared cannot reach it and the shared_ptr is built from
    // `new`.
    return std::shared_ptr<NSFont>(new NSFont(size, weight));
}

std::shared_ptr<NSFont> NSFont::monospacedDigitSystemFontOfSize(double size, Weight weight)
{
    // makeLayout turns the "tnum" feature on through a pango attribute list whenever the font
    // carries it.
    return std::shared_ptr<NSFont>(new NSFont(size, weight, "tnum"));
}

// ---------------------------------------------------------------------------------------------

NSGraphicsContext* NSGraphicsContext::current()
{
    // This is null outside every Scope; drawing functions check for that and do nothing.
    return currentContext;
}

NSGraphicsContext::Scope::Scope(cairo_t* cr, bool flipped, double height)
    : saved_(currentContext), context_(new NSGraphicsContext(cr, flipped))
{
    // The matching cairo_restore in the destructor undoes the flip transform as well as any state
    // changed while the scope is current.
    cairo_save(cr);
    if (!flipped) {
        // With height 100, user y = 0 maps to device y = 100 (the bottom) and user y = 100 maps to
        // device y = 0 (the top).
        cairo_translate(cr, 0, height);
        cairo_scale(cr, 1, -1);
    }
    currentContext = context_.get();
}

// Scopes must end in reverse order of creation, because each one puts back the context that was
// current when it began.
NSGraphicsContext::Scope::~Scope()
{
    cairo_restore(context_->cr());
    currentContext = saved_;
}

// ---------------------------------------------------------------------------------------------

NSImage::NSImage()
{
    // Every constructor increments the counter and the destructor decrements it, so liveCount
    // matches the images alive.
    ++liveImages;
}

NSImage::NSImage(NSSize size) : size_{sane(size.width), sane(size.height)}
{
    ++liveImages;
}

// The focus scope goes first so that its cairo_restore runs on focusCr_ before that context is
// destroyed. The context is destroyed before the surface it draws into.
NSImage::~NSImage()
{
    focus_.reset();
    if (focusCr_) cairo_destroy(focusCr_);
    if (surface_) cairo_surface_destroy(surface_);
    --liveImages;
}

long NSImage::liveCount()
{
    return liveImages.load();
}

std::shared_ptr<NSImage> NSImage::imageWithContentsOfFile(const std::string& path)
{
    // On failure cairo returns an error surface rather than null, so the status is checked and
    // that surface destroyed.
    cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    // The new image owns the surface and destroys it in its destructor.
    return imageWithSurface(surface);
}

namespace {

// Guards both the icon theme and the cache of named images, which appendIconSearchPath and
// imageNamed share.
std::mutex namedImagesMutex;

// The desktop's icon theme, with the folders added to it; used under namedImagesMutex. It follows
// the display's theme setting once there is a display, else the toolkit's default theme.
GtkIconTheme* iconTheme()
{
    // The theme is created once per process. Search paths appended to it stay for its life.
    static GtkIconTheme* theme = gtk_icon_theme_new();
    static bool onScreen = false;
    // Attaching to the screen is retried on each call until a default screen exists; after that
    // the theme stays attached.
    if (!onScreen) {
        if (GdkScreen* screen = gdk_screen_get_default()) {
            gtk_icon_theme_set_screen(theme, screen);
            onScreen = true;
        }
    }
    return theme;
}

std::shared_ptr<NSImage> iconNamed(const std::string& name)
{
    // The icon is asked for at 32 pixels, with no lookup flags and errors ignored; null means the
    // theme has no such icon.
    GdkPixbuf* pixbuf = gtk_icon_theme_load_icon(iconTheme(), name.c_str(), 32, GtkIconLookupFlags(0), nullptr);
    if (!pixbuf) return nullptr;
    // The toolkit's own conversion wants a display; the pixels are copied here instead, as cairo
    // keeps them: 32-bit native-endian ARGB with the colour premultiplied by alpha.
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    cairo_surface_t* surface = nullptr;
    // Only 8-bit RGB pixbufs with 3 or 4 channels are converted. Anything else leaves `surface`
    // null and yields nullptr.
    if (gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8
        && (channels == 3 || channels == 4)) {
        surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
            // Flushing before writing to the data directly makes sure cairo has no pending drawing
            // of its own on it.
            cairo_surface_flush(surface);
            const guchar* source = gdk_pixbuf_read_pixels(pixbuf);
            unsigned char* target = cairo_image_surface_get_data(surface);
            const int targetStride = cairo_image_surface_get_stride(surface);
            for (int y = 0; y < height; ++y) {
                // The row offset is computed in ptrdiff_t rather than int, because the pixbuf
                // stride can differ from the surface stride and from width × channels.
                const guchar* in = source + std::ptrdiff_t(y) * stride;
                auto* out = reinterpret_cast<std::uint32_t*>(target + std::ptrdiff_t(y) * targetStride);
                for (int x = 0; x < width; ++x, in += channels) {
                    // Pixels without an alpha channel count as opaque.
                    const std::uint32_t a = channels == 4 ? in[3] : 255;
                    // Multiplies with rounding: c = 200 and a = 128 give (25600 + 127) / 255 =
                    // 100.
                    auto premultiplied = [a](std::uint32_t c) { return (c * a + 127) / 255; };
                    // Writing a whole uint32 puts the bytes in native order, as
                    // CAIRO_FORMAT_ARGB32 expects.
                    out[x] = a << 24 | premultiplied(in[0]) << 16 | premultiplied(in[1]) << 8 | premultiplied(in[2]);
                }
            }
            // Tells cairo that the pixels changed outside its own drawing calls.
            cairo_surface_mark_dirty(surface);
        }
    }
    // The pixbuf is released on every path once its pixels are copied.
    g_object_unref(pixbuf);
    if (!surface) return nullptr;
    // A failed cairo_image_surface_create leaves an error surface, which is destroyed here rather
    // than wrapped.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    return NSImage::imageWithSurface(surface);
}

}  // namespace

void NSImage::appendIconSearchPath(const std::string& folder)
{
    // Takes the lock because iconTheme's lazy state is shared with imageNamed.
    std::lock_guard lock(namedImagesMutex);
    gtk_icon_theme_append_search_path(iconTheme(), folder.c_str());
}

std::shared_ptr<NSImage> NSImage::imageWithSurface(cairo_surface_t* surface)
{
    // The size in points is the surface's pixel size, so images made this way have whole-number
    // sizes.
    auto image = std::make_shared<NSImage>(
        NSSize{double(cairo_image_surface_get_width(surface)), double(cairo_image_surface_get_height(surface))});
    image->surface_ = surface;
    return image;
}

std::shared_ptr<NSImage> NSImage::imageNamed(const std::string& name)
{
    // Named images are shared for the life of the process, as the platform keeps them.
    static std::map<std::string, std::shared_ptr<NSImage>> named;
    // Empty names, names holding '/' and names starting with '.' are refused before any lookup.
    if (name.empty() || name.find('/') != std::string::npos || name.front() == '.') return nullptr;
    std::lock_guard lock(namedImagesMutex);
    // Only successful loads are cached, so a name that failed is looked up again on the next call.
    if (auto found = named.find(name); found != named.end()) return found->second;
    // "Arrow" looks for "Arrow.png" and "Arrow.png" looks for itself; both land on the same
    // resource file.
    std::string path = name.ends_with(".png") ? NSBundle::mainBundle().pathForResource(name, "")
                                              : NSBundle::mainBundle().pathForResource(name, "png");
    // A bundle file wins over the icon theme. For the theme, a ".png" suffix is stripped, so
    // "Arrow.png" asks for the icon "Arrow".
    std::shared_ptr<NSImage> image = !path.empty()           ? imageWithContentsOfFile(path)
                                     : name.ends_with(".png") ? iconNamed(name.substr(0, name.size() - 4))
                                                              : iconNamed(name);
    if (image) {
        image->setName(name);
        named.emplace(name, image);
    }
    return image;
}

void NSImage::lockFocus()
{
    // Calling again while focused is a no-op; the image stays the current context until
    // unlockFocus.
    if (focus_) return;
    if (!surface_) {
        // Pixels are created lazily on first focus, rounded up: a 10.5 × 20 image gets an 11 × 20
        // surface. An image that already has pixels keeps them and is drawn over.
        surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels(size_.width), pixels(size_.height));
    }
    focusCr_ = cairo_create(surface_);
    // The Scope flips the context using the size in points, so y = 0 is the image's bottom edge.
    focus_ = std::make_unique<NSGraphicsContext::Scope>(focusCr_, false, size_.height);
}

void NSImage::unlockFocus()
{
    // The scope ends first, which restores the previous current context and the cr state, and then
    // the cr is destroyed.
    focus_.reset();
    if (focusCr_) cairo_destroy(focusCr_);
    focusCr_ = nullptr;
    // Flushing makes the drawing visible to later direct reads of the surface or to its use as a
    // pattern source.
    if (surface_) cairo_surface_flush(surface_);
}

void NSImage::drawInRect(const NSRect& rect, NSCompositingOperation operation, double fraction, bool respectFlipped)
{
    // Zero-sized images draw nothing; this also keeps the scale division below from dividing by
    // zero.
    if (!(size_.width > 0) || !(size_.height > 0)) return;
    // Upright in an unflipped context always; in a flipped one only when asked to respect it.
    NSGraphicsContext* context = NSGraphicsContext::current();
    bool upsideDown = context && context->isFlipped() && !respectFlipped;
    // The scale stretches the whole image to the rect: a 16 × 16 image drawn into 32 × 8 gets sx =
    // 2 and sy = 0.5.
    paintImage(this, rect, rect.size.width / size_.width, rect.size.height / size_.height, false, operation,
        fraction, upsideDown);
}

// ---------------------------------------------------------------------------------------------

void NSDrawThreePartImage(const NSRect& frame, const NSImage* start, const NSImage* fill, const NSImage* end,
    bool vertical, NSCompositingOperation operation, double alpha, bool flipped)
{
    NSGraphicsContext* context = NSGraphicsContext::current();
    if (!context || NSIsEmptyRect(frame)) return;
    // The caller says how it sees the context; images show upright when that is how it is.
    const bool upsideDown = flipped != context->isFlipped();
    // Thickness is the frame's size across the run and length its size along it; for a horizontal
    // frame these are height and width.
    const double thickness = vertical ? frame.size.width : frame.size.height;
    const double length = vertical ? frame.size.height : frame.size.width;
    // The cap's cross-size is scaled to the frame's thickness: a frame 20 high and an image 10
    // high give 2. A missing or zero-sized image gives 0, which paintImage refuses.
    auto scaleOf = [&](const NSImage* image) {
        if (!image) return 0.0;
        double own = vertical ? image->size().width : image->size().height;
        return own > 0 ? thickness / own : 0.0;
    };
    // The image's length along the frame after that scaling: an image 8 wide at scale 2 covers 16.
    auto extent = [&](const NSImage* image) {
        if (!image) return 0.0;
        return (vertical ? image->size().height : image->size().width) * scaleOf(image);
    };
    // Along the frame: the start cap first (left, or top when vertical), then the fill, then the end.
    const double startLength = std::min(extent(start), length);
    // The start cap gets its full length first and the end cap only what remains. With length 30
    // and two caps of 16, start gets 16, end gets 14 and fill gets 0.
    const double endLength = std::min(extent(end), length - startLength);
    const double fillLength = length - startLength - endLength;
    // Offsets count from the frame's left, or its top when vertical. The top is the largest y in
    // an unflipped context: frame y = 0, height 100, offset 0, size 10 give y = 90.
    auto segment = [&](double offset, double size) {
        if (vertical) {
            double y = context->isFlipped() ? frame.origin.y + offset : frame.origin.y + frame.size.height - offset - size;
            return NSMakeRect(frame.origin.x, y, frame.size.width, size);
        }
        return NSMakeRect(frame.origin.x + offset, frame.origin.y, size, frame.size.height);
    };
    auto draw = [&](const NSImage* image, const NSRect& rect, bool repeat) {
        double s = scaleOf(image);
        paintImage(image, rect, s, s, repeat, operation, alpha, upsideDown);
    };
    // The start cap with a zero length has an empty rect, so paintImage skips it.
    draw(start, segment(0, startLength), false);
    // The fill is tiled at the scale that fits its own cross-size to the thickness.
    if (fillLength > 0) draw(fill, segment(startLength, fillLength), true);
    // The end cap keeps its far edge on the frame's far edge.
    if (end && endLength > 0) {
        // The whole cap is placed so its far edge meets the frame's far edge, then clipped to the
        // shortened segment. In the example above it starts at 14 but is shown only from 16,
        // losing its first 2 units.
        NSRect rect = segment(length - endLength, endLength);
        double s = scaleOf(end);
        NSRect whole = segment(length - extent(end), extent(end));
        cairo_save(context->cr());
        cairo_rectangle(context->cr(), rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
        cairo_clip(context->cr());
        paintImage(end, whole, s, s, false, operation, alpha, upsideDown);
        cairo_restore(context->cr());
    }
}

void NSDrawNinePartImage(const NSRect& frame, const NSImage* parts[9], NSCompositingOperation operation,
    double alpha, bool flipped)
{
    NSGraphicsContext* context = NSGraphicsContext::current();
    if (!context || NSIsEmptyRect(frame)) return;
    const bool upsideDown = flipped != context->isFlipped();
    // Missing parts count as 0 wide and 0 high in the column and row sizes.
    auto w = [&](int i) { return parts[i] ? parts[i]->size().width : 0.0; };
    auto h = [&](int i) { return parts[i] ? parts[i]->size().height : 0.0; };
    const double x0 = frame.origin.x;
    const double y0 = frame.origin.y;
    const double W = frame.size.width;
    const double H = frame.size.height;
    // Column widths from the corners, row heights likewise; edges and centre take what is left.
    const double left = std::min(std::max(w(0), w(6)), W);
    // The left column takes the wider of the two left corners, capped at the frame; the right gets
    // at most what remains. W = 10 with all corners 6 wide gives left 6, right 4 and midW 0.
    const double right = std::min(std::max(w(2), w(8)), W - left);
    const double top = std::min(std::max(h(0), h(2)), H);
    const double bottom = std::min(std::max(h(6), h(8)), H - top);
    const double midW = W - left - right;
    const double midH = H - top - bottom;
    // The top row lies at the frame's top edge, which is its largest y unless the context is flipped.
    const bool yDown = context->isFlipped();
    // In an unflipped context, the bottom row sits at y0, the middle rows above it and the top row
    // last, at y0 + H − top.
    const double yTop = yDown ? y0 : y0 + H - top;
    const double yMid = yDown ? y0 + top : y0 + bottom;
    const double yBottom = yDown ? y0 + H - bottom : y0;
    // Cells with no area are skipped. Parts paint at scale 1 from the cell's top-left, so a corner
    // larger than its cell is cut on its right and bottom.
    auto at = [&](int i, double x, double y, double cw, double ch, bool repeat) {
        if (cw > 0 && ch > 0) paintImage(parts[i], NSMakeRect(x, y, cw, ch), 1, 1, repeat, operation, alpha, upsideDown);
    };
    // The indices follow the nine-part order: top-left, top edge, top-right, left edge, centre,
    // right edge, bottom-left, bottom edge, bottom-right.
    at(0, x0, yTop, left, top, false);
    at(1, x0 + left, yTop, midW, top, true);
    at(2, x0 + left + midW, yTop, right, top, false);
    at(3, x0, yMid, left, midH, true);
    at(4, x0 + left, yMid, midW, midH, true);
    at(5, x0 + left + midW, yMid, right, midH, true);
    at(6, x0, yBottom, left, bottom, false);
    at(7, x0 + left, yBottom, midW, bottom, true);
    at(8, x0 + left + midW, yBottom, right, bottom, false);
}

// ---------------------------------------------------------------------------------------------

namespace {

bool clipsLine(const NSParagraphStyle& style)
{
    return style.lineBreakMode == NSLineBreakByClipping;
}

PangoLayout* makeLayout(cairo_t* cr, const std::string& text, double width, double height, int options,
    const NSTextAttributes& attributes)
{
    // The layout takes its font options and transform from `cr`, so measuring and drawing must use
    // contexts that agree on these.
    PangoLayout* layout = pango_cairo_create_layout(cr);
    pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
    // A missing font falls back to the standard system size, since size 0 means 13 points.
    std::shared_ptr<NSFont> font = attributes.font ? attributes.font : NSFont::systemFontOfSize(0);
    pango_layout_set_font_description(layout, font->description());
    if (!font->features().empty()) {
        PangoAttrList* list = pango_attr_list_new();
        pango_attr_list_insert(list, pango_attr_font_features_new(font->features().c_str()));
        // The layout keeps its own reference to the list, so it is released here straight after.
        pango_layout_set_attributes(layout, list);
        pango_attr_list_unref(list);
    }
    const NSParagraphStyle& style = attributes.paragraphStyle;
    // Any alignment value other than centre or right lays out left-aligned.
    pango_layout_set_alignment(layout, style.alignment == NSTextAlignmentCenter ? PANGO_ALIGN_CENTER
                                       : style.alignment == NSTextAlignmentRight ? PANGO_ALIGN_RIGHT
                                                                                  : PANGO_ALIGN_LEFT);
    const bool wraps = style.lineBreakMode == NSLineBreakByWordWrapping || style.lineBreakMode == NSLineBreakByCharWrapping;
    // A layout with a width wraps unless it ellipsizes, so a clipped line is laid out without one and
    // placed and clipped when drawn.
    if (width > 0 && !clipsLine(style)) pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
    if (wraps) {
        pango_layout_set_wrap(layout, style.lineBreakMode == NSLineBreakByCharWrapping ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD);
        // A height limit with an end ellipsis is set only with the truncation option and both
        // dimensions positive. Pango then ends the last line that fits with an ellipsis.
        if ((options & NSStringDrawingTruncatesLastVisibleLine) && height > 0 && width > 0) {
            pango_layout_set_height(layout, static_cast<int>(height * PANGO_SCALE));
            pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
        }
    } else {
        // Non-wrapping modes keep newlines from starting new lines, so the text stays on one line.
        pango_layout_set_single_paragraph_mode(layout, TRUE);
        if (width > 0) {
            // Clipping reaches here without a width, so it never ellipsizes. The truncating modes
            // pick where the ellipsis goes.
            pango_layout_set_ellipsize(layout, style.lineBreakMode == NSLineBreakByTruncatingHead     ? PANGO_ELLIPSIZE_START
                                               : style.lineBreakMode == NSLineBreakByTruncatingMiddle ? PANGO_ELLIPSIZE_MIDDLE
                                               : style.lineBreakMode == NSLineBreakByTruncatingTail   ? PANGO_ELLIPSIZE_END
                                                                                                      : PANGO_ELLIPSIZE_NONE);
        }
    }
    return layout;
}

// A context to measure text in when nothing is being drawn.
cairo_t* measuringContext()
{
    // The holder is built on each thread's first use and freed at that thread's exit. The 1×1
    // surface only serves measuring and is never drawn to.
    static thread_local struct Holder {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
        cairo_t* cr = cairo_create(surface);
        ~Holder()
        {
            cairo_destroy(cr);
            cairo_surface_destroy(surface);
        }
    } holder;
    return holder.cr;
}

}  // namespace

NSRect boundingRectWithSize(const std::string& text, NSSize size, int options, const NSTextAttributes& attributes)
{
    PangoLayout* layout = makeLayout(measuringContext(), text, size.width, size.height, options, attributes);
    PangoRectangle logical {};
    // Logical extents include line spacing, not just the ink, so the height is that of whole
    // lines.
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    double width = double(logical.width) / PANGO_SCALE;
    double height = double(logical.height) / PANGO_SCALE;
    // The width never exceeds the one asked for: clipped text 140 wide measured in 100 gives 100.
    // The height is capped only when truncation limits the lines; otherwise wrapped text may be
    // taller.
    if (size.width > 0) width = std::min(width, size.width);
    if (size.height > 0 && (options & NSStringDrawingTruncatesLastVisibleLine)) height = std::min(height, size.height);
    return NSMakeRect(0, 0, width, height);
}

void drawWithRect(const std::string& text, const NSRect& rect, int options, const NSTextAttributes& attributes)
{
    NSGraphicsContext* context = NSGraphicsContext::current();
    if (!context || text.empty()) return;
    cairo_t* cr = context->cr();
    cairo_save(cr);
    // Moving to the rect's top-left with y down matches pango, which lays lines out downwards from
    // its origin.
    moveToTopLeft(cr, rect, context->isFlipped());
    PangoLayout* layout = makeLayout(cr, text, rect.size.width, rect.size.height, options, attributes);
    double x = 0;
    // Clipped text has no layout width, so alignment is done here. Rect 100 wide and text 60 wide,
    // centred, gives x = 20. Wider text (room ≤ 0) starts at 0 and is cut on the right.
    if (clipsLine(attributes.paragraphStyle) && rect.size.width > 0) {
        PangoRectangle logical {};
        pango_layout_get_extents(layout, nullptr, &logical);
        const double room = rect.size.width - double(logical.width) / PANGO_SCALE;
        const std::int64_t alignment = attributes.paragraphStyle.alignment;
        if (room > 0) x = alignment == NSTextAlignmentCenter ? room / 2 : alignment == NSTextAlignmentRight ? room : 0;
        // The clip is at least one text height tall, so a rect shorter than the line cuts it only
        // horizontally.
        cairo_rectangle(cr, 0, 0, rect.size.width, std::max(rect.size.height, double(logical.height) / PANGO_SCALE));
        cairo_clip(cr);
    }
    const NSColor& c = attributes.color;
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
    // Sets where the layout's top-left corner is drawn.
    cairo_move_to(cr, x, 0);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    cairo_restore(cr);
}

}  // namespace kvn::appkit

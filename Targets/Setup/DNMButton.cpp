/*
 * Implements the setup window's button and the action holder it fires. DNMTargetItem calls its
 * selector on a weakly held target; DNMButton keeps one in tapaction and sends it through fire()
 * from a click, a key equivalent, Space or an accessibility press. Property setters store a value
 * and call changed(), which clears the cached text rect and asks for a redraw, so drawTitle lays
 * the title out again on the next draw. Attributes from the interface file arrive as strings
 * through setValueForKey, are parsed strictly and routed to the same setters; awakeFromNib then
 * translates the title.
 */
#include "Targets/Setup/DNMButton.h"

#include "Platform/Foundation/PlatformException.h"
#include "Targets/Setup/KVNTranslations.h"

#include <cmath>
#include <charconv>

namespace kvn::setup {

using appkit::NSStringDrawingTruncatesLastVisibleLine;
using appkit::NSStringDrawingUsesFontLeading;
using appkit::NSStringDrawingUsesLineFragmentOrigin;

// ---------------------------------------------------------------------------------------------

std::shared_ptr<DNMTargetItem> DNMTargetItem::itemWithTarget(const NSObjectRef& target, Selector selector,
    NSObjectRef object)
{
    return std::make_shared<DNMTargetItem>(target, std::move(selector), std::move(object));
}

DNMTargetItem::DNMTargetItem(const NSObjectRef& t, Selector s, NSObjectRef o)
{
    // Kept in a weak_ptr, so the item never keeps its target alive; every send first checks that
    // the target still exists.
    target = t;
    selector = std::move(s);
    object = std::move(o);
}

DNMTargetItem::~DNMTargetItem()
{
    object.reset();
    target.reset();
    selector = nullptr;
}

void DNMTargetItem::performAction()
{
    performActionWithObject(object.get());
}

void DNMTargetItem::performActionWithObject(NSObject* argument)
{
    // The lock holds the target alive until the selector returns, even if its last owner lets go
    // of it during the call.
    NSObjectRef t = target.lock();
    if (!t || !selector) return;
    // Only PlatformException is caught here; an exception of any other type leaves this method.
    try {
        selector(*t, argument);
    } catch (const PlatformException&) {
    }
}

// ---------------------------------------------------------------------------------------------

DNMButton::DNMButton()
{
    commonInit();
}

DNMButton::~DNMButton() = default;

void DNMButton::commonInit()
{
    // The font has no in-class default: drawTitle uses this 15-point system font until a fontSize
    // attribute or setFont replaces it.
    highlightedOpacity = 0.5f;
    enabled_ = true;
    localize = true;
    leftMargin = 0;
    rightMargin = 0;
    font_ = NSFont::systemFontOfSize(15);
    textColor_ = NSColor::black();
    alignment_ = appkit::NSTextAlignmentCenter;
    textRect = appkit::NSZeroRect;
    // Mouse entered and exited, active in the active app, assume inside, in the visible rect, enabled
    // during mouse drag.
    focusTrackingArea = std::make_shared<appkit::NSTrackingArea>(appkit::NSTrackingArea{appkit::NSZeroRect, 0x741});
    // The area feeds mouseEntered and mouseExited, which keep isMouseInView current; both the
    // pressed look and firing on mouseUp depend on it.
    addTrackingArea(focusTrackingArea);
}

void DNMButton::changed()
{
    // Clearing textRect first makes the next drawTitle measure the title again with the new font,
    // text, colour or alignment.
    invalidateText();
    setNeedsDisplay(true);
}

void DNMButton::setFontSize(std::int64_t size)
{
    fontSize_ = size;
    // A size of 0 or less is stored but leaves the current font in place. Weight 2 maps to Medium,
    // 1 to Semibold and anything else to Regular; size 13 with weight 1 gives a 13-point Semibold
    // system font.
    if (size > 0) {
        setFont(NSFont::systemFontOfSize(double(size), fontWeight_ == 2   ? NSFont::Weight::Medium
                                                      : fontWeight_ == 1 ? NSFont::Weight::Semibold
                                                                         : NSFont::Weight::Regular));
    }
}

void DNMButton::setFontWeight(std::int64_t weight)
{
    // This uses the stored size even while it is still 0. Whichever of fontSize and fontWeight
    // arrives last, the font ends up with both, as long as the size is positive.
    fontWeight_ = weight;
    setFont(NSFont::systemFontOfSize(double(fontSize_), weight == 2   ? NSFont::Weight::Medium
                                                       : weight == 1 ? NSFont::Weight::Semibold
                                                                     : NSFont::Weight::Regular));
}

void DNMButton::setTextOffsetY(std::int64_t y)
{
    // Only the vertical offset comes from the interface file; the horizontal offset is reset to 0.
    setTextOffset({0, double(y)});
}

void DNMButton::setFont(std::shared_ptr<NSFont> font)
{
    font_ = std::move(font);
    changed();
}

void DNMButton::setTextColor(const NSColor& color)
{
    textColor_ = color;
    changed();
}

void DNMButton::setTitle(std::optional<std::string> title)
{
    // The accessibility label falls back to the title, so assistive technology is told about the
    // change.
    title_ = std::move(title);
    changed();
    accessibilityChanged();
}

void DNMButton::setLocalizationFile(const std::string& table)
{
    // Without a title there is nothing to translate, so in the interface file the title has to be
    // set before this key.
    if (title_) setTitle(DNMLocalizedString(*title_, std::nullopt, table));
}

void DNMButton::setAttributedTitle(std::optional<appkit::NSAttributedString> title)
{
    // It is drawn instead of the plain title, but only while a plain title is also set, because
    // drawRect checks title_ before calling drawTitle.
    attributedTitle_ = std::move(title);
    changed();
}

void DNMButton::setAlignment(std::int64_t alignment)
{
    alignment_ = alignment;
    changed();
}

void DNMButton::setLineBreak(std::int64_t mode)
{
    lineBreak_ = mode;
    // Marks the mode as chosen, so drawTitle uses it instead of tail truncation; this setter asks
    // for no redraw.
    lineBreakCustom_ = true;
}

void DNMButton::setEnabled(bool enabled)
{
    enabled_ = enabled;
    // Dropping the highlight means a later mouseUp cannot fire and drawRect no longer shows the
    // button as pressed.
    if (!enabled) isHighlighted = false;
    setNeedsDisplay(true);
    accessibilityChanged();
}

void DNMButton::setSelected(bool selected)
{
    // Selection only changes the image, so the cached text rect is kept.
    selected_ = selected;
    setNeedsDisplay(true);
}

void DNMButton::setTextOffset(NSPoint offset)
{
    textOffset_ = offset;
    changed();
}

void DNMButton::setAccessibilityLabelCustom(std::optional<std::string> label)
{
    accessibilityLabelCustom_ = std::move(label);
    accessibilityChanged();
}

void DNMButton::setFrame(const NSRect& frame)
{
    // textRect depends on the bounds (its width and its vertical centring), so it is measured
    // again after any resize.
    NSView::setFrame(frame);
    invalidateText();
}

std::string DNMButton::accessibilityLabel() const
{
    // The custom label wins over the title; with neither, the label is empty.
    if (accessibilityLabelCustom_) return *accessibilityLabelCustom_;
    return title_ ? *title_ : std::string();
}

void DNMButton::awakeFromNib()
{
    // Translation runs once, when the interface file is loaded; setting the localize attribute to
    // NO keeps the title exactly as written.
    if (localize && title_) setTitle(DNMLocalizedString(*title_));
}

// ---------------------------------------------------------------------------------------------
// Drawing.

void DNMButton::drawRect(const NSRect&)
{
    // The background is filled before the images, so they are drawn over it.
    const NSRect b = bounds();
    if (backgroundColor && backgroundColor->alpha > 0) {
        if (appkit::NSGraphicsContext* context = appkit::NSGraphicsContext::current()) {
            cairo_t* cr = context->cr();
            cairo_save(cr);
            cairo_set_source_rgba(cr, backgroundColor->red, backgroundColor->green, backgroundColor->blue,
                backgroundColor->alpha);
            cairo_rectangle(cr, b.origin.x, b.origin.y, b.size.width, b.size.height);
            cairo_fill(cr);
            cairo_restore(cr);
        }
    }

    // A press looks pressed only while the pointer is still inside. With selectedDisabledAlternate
    // set, a selected button never shows its pressed image.
    const bool pressed = isHighlighted && isMouseInView && !(selected_ && selectedDisabledAlternate);
    // The stretchable path picks its source image the same way as the plain path, splits it with
    // leftSize as the cap width and halves the opacity when disabled. A 100-wide source with
    // leftSize 12 draws 12-wide caps and stretches the 76-wide centre to fill b.
    if (stretchable) {
        const NSImage* source = pressed ? alternateImage.get()
                                : (selected_ && selectedImage) ? selectedImage.get()
                                                               : image.get();
        // A new three-part image every draw, as the source may change between draws.
        DNMImageRef parts = DNMImage::initWithImageLeftCapWidth(source, std::int32_t(leftSize));
        drawInRect(*parts, b, enabled_ ? 1.0f : 0.5f);
    } else if (!enabled_) {
        // A disabled button shows only its base image at half opacity; pressed and selected images
        // are ignored.
        if (image) drawInRect(*image, b, 0.5f);
    } else if (pressed) {
        // Without an alternate image, the press is shown by fading the normal image to
        // highlightedOpacity (0.5 unless set).
        if (alternateImage) drawInRect(*alternateImage, b);
        else if (image) drawInRect(*image, b, highlightedOpacity);
    } else if (selected_ && selectedImage) {
        drawInRect(*selectedImage, b);
    } else if (image) {
        drawInRect(*image, b);
    }

    if (title_) drawTitle(b);
}

void DNMButton::drawTitle(const NSRect&)
{
    appkit::NSParagraphStyle style;
    style.alignment = alignment_;
    // The default is tail truncation. Two or more lines switch to word wrapping, and the options
    // then truncate the last visible line instead.
    style.lineBreakMode = lineBreakCustom_ ? lineBreak_ : appkit::NSLineBreakByTruncatingTail;
    style.tighteningFactorForTruncation = 0;
    if (lines >= 2) style.lineBreakMode = appkit::NSLineBreakByWordWrapping;
    const int options = lines < 2 ? (NSStringDrawingUsesLineFragmentOrigin | NSStringDrawingUsesFontLeading)
                                   : (NSStringDrawingUsesLineFragmentOrigin | NSStringDrawingUsesFontLeading |
                                         NSStringDrawingTruncatesLastVisibleLine);
    const appkit::NSTextAttributes attributes{font_, textColor_, style};
    const NSRect b = bounds();

    // The rect is measured once and reused until invalidateText clears it. Example: bounds 200×40,
    // margins 10 and 10, a measured height of 17.3 rounded up to 18: y = ceil((40 − 18) × 0.5) =
    // 11 and the width is 180.
    if (appkit::NSIsEmptyRect(textRect)) {
        double height;
        if (attributedTitle_) {
            // A single line is measured with no limit. A multi-line attributed title is bounded by
            // the frame size, while a plain title is always measured unbounded.
            NSSize limit = lines < 2 ? NSSize{0, 0} : frame().size;
            height = appkit::boundingRectWithSize(attributedTitle_->string, limit, options, attributedTitle_->attributes)
                         .size.height;
        } else {
            height = appkit::boundingRectWithSize(title_ ? *title_ : std::string(), {0, 0}, options, attributes).size.height;
        }
        height = std::ceil(height);
        const double y = std::ceil((b.size.height - height) * 0.5);
        textRect = appkit::NSMakeRect(double(leftMargin), y, b.size.width - double(leftMargin + rightMargin), height);
    }

    NSRect r = textRect;
    r.origin.x += textOffset_.x;
    r.origin.y += textOffset_.y;
    // useFullHeight replaces the vertical centring and the y offset with the whole frame height
    // from 0; the x offset still applies.
    if (useFullHeight) {
        r.size.height = frame().size.height;
        r.origin.y = 0;
    }
    if (attributedTitle_) {
        appkit::drawWithRect(attributedTitle_->string, r, options, attributedTitle_->attributes);
    } else if (title_) {
        appkit::NSTextAttributes drawn = attributes;
        // The alternate colour is used only for a plain title, and only while it is pressed with
        // the pointer inside.
        if (alternateTextColor && isHighlighted && isMouseInView) drawn.color = *alternateTextColor;
        appkit::drawWithRect(*title_, r, options, drawn);
    }
}

// ---------------------------------------------------------------------------------------------
// Activation.

void DNMButton::fire()
{
    if (!tapaction) return;
    // Hold the item: the action may replace it.
    std::shared_ptr<DNMTargetItem> action = tapaction;
    // With an object in the item, that object is sent; otherwise the button itself is sent as the
    // argument.
    if (action->object) action->performAction();
    else action->performActionWithObject(this);
}

void DNMButton::mouseDown(const NSEvent&)
{
    if (!enabled_) return;
    isHighlighted = true;
    setNeedsDisplay(true);
}

void DNMButton::mouseUp(const NSEvent& event)
{
    // The Option key state is recorded before firing, so the action can read alternateKeyPressed.
    alternateKeyPressed = (event.modifierFlags & appkit::NSEventModifierFlagOption) != 0;
    const bool wasHighlighted = isHighlighted;
    isHighlighted = false;
    setNeedsDisplay(true);
    // Firing needs a press that started on this enabled button and a pointer that is still inside;
    // releasing the button outside cancels the press.
    if (enabled_ && wasHighlighted && isMouseInView && tapaction) fire();
}

void DNMButton::mouseEntered(const NSEvent&)
{
    isMouseInView = true;
    // Only the pressed look depends on the pointer position, so a redraw is needed only while the
    // button is highlighted.
    if (isHighlighted) setNeedsDisplay(true);
}

void DNMButton::mouseExited(const NSEvent&)
{
    isMouseInView = false;
    if (isHighlighted) setNeedsDisplay(true);
}

// Dragging changes nothing here; leaving and re-entering the button arrive through the tracking
// area.
void DNMButton::mouseDragged(const NSEvent&) {}

bool DNMButton::performKeyEquivalent(const NSEvent& event)
{
    // A button that cannot be seen declines the key, so other views may handle it.
    if (superviewHiddenOrOutOfWindow()) return false;
    if (!enabled_) return false;
    // A code of 0 means no key equivalent. Only key-down events whose key code matches the value
    // narrowed to 16 bits fire the button.
    if (keyEquivilentCode > 0 && event.type == NSEvent::KeyDown && event.keyCode == std::uint16_t(keyEquivilentCode)) {
        fire();
        return true;
    }
    return false;
}

bool DNMButton::keyDown(const NSEvent& event)
{
    // Any key other than Space returns false, so the key is passed on to other handlers.
    if (!enabled_ || event.keyCode != appkit::kVK_Space) return false;
    fire();
    return true;
}

bool DNMButton::accessibilityPerformPress()
{
    if (!enabled_) return false;
    fire();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Attributes from the interface file.

namespace {

bool parseInteger(const std::string& text, std::int64_t& out)
{
    // The whole string has to be a number: "12px" and the empty string both fail.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

bool parseBool(const std::string& text, bool& out)
{
    // Only these six spellings are accepted; anything else leaves out unchanged and reports
    // failure.
    if (text == "YES" || text == "true" || text == "1") out = true;
    else if (text == "NO" || text == "false" || text == "0") out = false;
    else return false;
    return true;
}

bool parseReal(const std::string& text, double& out)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    // Infinity and NaN are rejected even when from_chars reads them.
    return error == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

}  // namespace

bool DNMButton::setValueForKey(const std::string& key, const std::string& value)
{
    std::int64_t integer = 0;
    bool flag = false;
    double real = 0;
    // The comma expression calls the setter and then returns true, so string keys never fail.
    if (key == "title") return setTitle(value), true;
    if (key == "accessibilityLabelCustom") return setAccessibilityLabelCustom(value), true;
    if (key == "localizationFile") return setLocalizationFile(value), true;
    if (key == "image" || key == "alternateImage" || key == "selectedImage") {
        // Whatever imageNamed returns replaces the field; drawRect skips an image that is missing.
        NSImageRef named = NSImage::imageNamed(value);
        (key == "image" ? image : key == "alternateImage" ? alternateImage : selectedImage) = named;
        setNeedsDisplay(true);
        return true;
    }
    if (key == "textColor" || key == "alternateTextColor" || key == "backgroundColor") {
        bool ok = false;
        NSColor color = NSColor::fromHex(value, &ok);
        // A value that is not valid hex keeps the previous colour and reports that the key was not
        // applied.
        if (!ok) return false;
        if (key == "textColor") setTextColor(color);
        else if (key == "alternateTextColor") alternateTextColor = color;
        else backgroundColor = color;
        return true;
    }
    // Because && short-circuits, the opacity is only assigned when the value parses.
    if (key == "highlightedOpacity") return parseReal(value, real) && (highlightedOpacity = float(real), true);
    struct IntegerKey {
        const char* name;
        std::function<void(std::int64_t)> set;
    };
    // The lambdas capture this button by reference. Some of them only store the value and ask for
    // no redraw.
    const IntegerKey integers[] = {
        {"keyEquivilentCode", [&](std::int64_t v) { keyEquivilentCode = v; }},
        {"fontSize", [&](std::int64_t v) { setFontSize(v); }},
        {"fontWeight", [&](std::int64_t v) { setFontWeight(v); }},
        {"lines", [&](std::int64_t v) { lines = v; }},
        {"leftSize", [&](std::int64_t v) { leftSize = v; }},
        {"leftMargin", [&](std::int64_t v) { leftMargin = v; invalidateText(); }},
        {"rightMargin", [&](std::int64_t v) { rightMargin = v; invalidateText(); }},
        {"textOffsetY", [&](std::int64_t v) { setTextOffsetY(v); }},
        {"alignment", [&](std::int64_t v) { setAlignment(v); }},
        {"lineBreak", [&](std::int64_t v) { setLineBreak(v); }},
        {"buttonTag", [&](std::int64_t v) { buttonTag = v; }},
    };
    for (const IntegerKey& k : integers) {
        // A known key with a bad value returns false and leaves the field unchanged; unknown keys
        // go on to the next table.
        if (key == k.name) return parseInteger(value, integer) && (k.set(integer), true);
    }
    struct FlagKey {
        const char* name;
        std::function<void(bool)> set;
    };
    const FlagKey flags[] = {
        {"localize", [&](bool v) { localize = v; }},
        {"stretchable", [&](bool v) { stretchable = v; }},
        {"enabled", [&](bool v) { setEnabled(v); }},
        {"selected", [&](bool v) { setSelected(v); }},
        {"selectedDisabledAlternate", [&](bool v) { selectedDisabledAlternate = v; }},
        {"useFullHeight", [&](bool v) { useFullHeight = v; }},
        {"lineBreakCustom", [&](bool v) { setLineBreakCustom(v); }},
    };
    for (const FlagKey& k : flags) {
        if (key == k.name) return parseBool(value, flag) && (k.set(flag), true);
    }
    // Unknown keys return false, which leaves them for the caller to handle.
    return false;
}

}  // namespace kvn::setup

// The setup window's buttons: image buttons drawn entirely by the view, with state images for normal,
// pressed and selected, optionally stretched from a horizontal three-part image, a title laid out and
// truncated by the view and translated when the interface file is loaded, hover tracking, and an
// action held by a DNMTargetItem that fires on click, key equivalent, Space while focused and
// accessibility press.
//
// A disabled button ignores every activation (mouse, key equivalent, keyboard and accessibility), takes
// no focus and reads insensitive to assistive technology.
#pragma once

#include "Platform/AppKit/NSView.h"
#include "Targets/Setup/DNMImage.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kvn::setup {

using appkit::NSColor;
using appkit::NSEvent;
using appkit::NSFont;
using appkit::NSObject;
using appkit::NSObjectRef;

// One action: a method of a weakly held target, sent with an object or without one.
class DNMTargetItem : public NSObject {
public:
    using Selector = std::function<void(NSObject& target, NSObject* argument)>;

    static std::shared_ptr<DNMTargetItem> itemWithTarget(const NSObjectRef& target, Selector selector,
        NSObjectRef object = nullptr);
    DNMTargetItem(const NSObjectRef& target, Selector selector, NSObjectRef object = nullptr);
    ~DNMTargetItem() override;

    // Sends the action with `object` when set, else without an argument. A target that has gone away
    // receives nothing; the platform's exceptions raised by the action are dropped.
    void performAction();
    void performActionWithObject(NSObject* argument);

    NSObjectRef object;
    std::weak_ptr<NSObject> target;
    Selector selector;
};

// A selector of a method of T, taking no argument or the sender.
template <typename T>
DNMTargetItem::Selector selectorOf(void (T::*method)())
{
    return [method](NSObject& target, NSObject*) {
        if (auto* t = dynamic_cast<T*>(&target)) (t->*method)();
    };
}
template <typename T>
DNMTargetItem::Selector selectorOf(void (T::*method)(NSObject*))
{
    return [method](NSObject& target, NSObject* argument) {
        if (auto* t = dynamic_cast<T*>(&target)) (t->*method)(argument);
    };
}

class DNMButton : public appkit::NSView {
public:
    DNMButton();
    ~DNMButton() override;

    // State.
    bool isHighlighted = false;
    bool isMouseInView = false;
    bool alternateKeyPressed = false;
    std::shared_ptr<DNMTargetItem> tapaction;
    bool localize = true;
    bool stretchable = false;
    std::int64_t lines = 0;
    std::int64_t leftSize = 0;
    std::int64_t leftMargin = 0;
    std::int64_t rightMargin = 0;
    NSImageRef image;
    NSImageRef alternateImage;
    NSImageRef selectedImage;
    std::optional<NSColor> alternateTextColor;
    std::optional<NSColor> backgroundColor;
    std::optional<appkit::NSParagraphStyle> paragraphStyle;  // stored only
    bool selectedDisabledAlternate = false;
    std::int64_t buttonTag = 0;
    float highlightedOpacity = 0.5f;
    std::shared_ptr<appkit::NSTrackingArea> focusTrackingArea;
    std::int64_t keyEquivilentCode = 0;
    NSRect textRect = appkit::NSZeroRect;
    bool useFullHeight = false;
    NSObjectRef representedObject;

    // Properties whose setters do more than store.
    std::int64_t fontSize() const { return fontSize_; }
    void setFontSize(std::int64_t size);
    std::int64_t fontWeight() const { return fontWeight_; }
    void setFontWeight(std::int64_t weight);
    void setTextOffsetY(std::int64_t y);
    const std::shared_ptr<NSFont>& font() const { return font_; }
    void setFont(std::shared_ptr<NSFont> font);
    const NSColor& textColor() const { return textColor_; }
    void setTextColor(const NSColor& color);
    const std::optional<std::string>& title() const { return title_; }
    void setTitle(std::optional<std::string> title);
    void setLocalizationFile(const std::string& table);
    const std::optional<appkit::NSAttributedString>& attributedTitle() const { return attributedTitle_; }
    void setAttributedTitle(std::optional<appkit::NSAttributedString> title);
    std::int64_t alignment() const { return alignment_; }
    void setAlignment(std::int64_t alignment);
    std::int64_t lineBreak() const { return lineBreak_; }
    void setLineBreak(std::int64_t mode);
    bool lineBreakCustom() const { return lineBreakCustom_; }
    void setLineBreakCustom(bool custom) { lineBreakCustom_ = custom; }
    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);
    bool selected() const { return selected_; }
    void setSelected(bool selected);
    NSPoint textOffset() const { return textOffset_; }
    void setTextOffset(NSPoint offset);
    const std::optional<std::string>& accessibilityLabelCustom() const { return accessibilityLabelCustom_; }
    void setAccessibilityLabelCustom(std::optional<std::string> label);

    void invalidateText() { textRect = appkit::NSZeroRect; }
    std::int64_t tag() const { return buttonTag; }
    bool acceptsFirstMouse(const NSEvent*) const { return true; }

    // NSView.
    void setFrame(const NSRect& frame) override;
    void drawRect(const NSRect& dirtyRect) override;
    void mouseDown(const NSEvent& event) override;
    void mouseUp(const NSEvent& event) override;
    void mouseEntered(const NSEvent& event) override;
    void mouseExited(const NSEvent& event) override;
    void mouseDragged(const NSEvent& event) override;
    bool performKeyEquivalent(const NSEvent& event) override;
    bool keyDown(const NSEvent& event) override;
    bool acceptsFirstResponder() const override { return true; }
    bool isEnabledForInput() const override { return enabled_; }
    void awakeFromNib() override;
    bool setValueForKey(const std::string& key, const std::string& value) override;
    bool isAccessibilityButton() const override { return true; }
    std::string accessibilityLabel() const override;
    // Fires the action; fails (false) when the button is disabled.
    bool accessibilityPerformPress() override;

    void drawTitle(const NSRect& rect);

private:
    void commonInit();
    void fire();
    void changed();

    std::int64_t fontSize_ = 0;
    std::int64_t fontWeight_ = 0;
    std::shared_ptr<NSFont> font_;
    NSColor textColor_ = NSColor::black();
    std::optional<std::string> title_;
    std::optional<appkit::NSAttributedString> attributedTitle_;
    std::int64_t alignment_ = appkit::NSTextAlignmentCenter;
    std::int64_t lineBreak_ = 0;
    bool lineBreakCustom_ = false;
    bool enabled_ = true;
    bool selected_ = false;
    NSPoint textOffset_;
    std::optional<std::string> accessibilityLabelCustom_;
};

}  // namespace kvn::setup

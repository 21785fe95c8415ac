// Views, events, windows and tab views of the windowing platform, over GTK 3.
//
// An NSView is a C++ object that may be shown by a GTK widget of the class KVNView (made by the
// interface file): the widget forwards drawing (with an unflipped cairo context), mouse, hover and key
// events, focus and accessibility to the view. A view without a widget can still be drawn into any
// graphics context and sent events, which is how the tests drive views without a display.
#pragma once

#include "Platform/AppKit/Graphics.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkStack GtkStack;
typedef struct _GtkLabel GtkLabel;
typedef struct _GtkSpinner GtkSpinner;

namespace kvn::appkit {

class NSObject : public std::enable_shared_from_this<NSObject> {
public:
    virtual ~NSObject() = default;
};
using NSObjectRef = std::shared_ptr<NSObject>;

inline constexpr std::uint64_t NSEventModifierFlagShift = 0x20000;
inline constexpr std::uint64_t NSEventModifierFlagControl = 0x40000;
inline constexpr std::uint64_t NSEventModifierFlagOption = 0x80000;
inline constexpr std::uint64_t NSEventModifierFlagCommand = 0x100000;

// The platform's virtual key codes of the keys the tests and the app use.
inline constexpr std::uint16_t kVK_Return = 36;
inline constexpr std::uint16_t kVK_Tab = 48;
inline constexpr std::uint16_t kVK_Space = 49;
inline constexpr std::uint16_t kVK_Escape = 53;
// The virtual key code of an X11 (evdev) hardware key code; 0xFFFF for a key without one.
std::uint16_t virtualKeyCodeForHardwareCode(unsigned hardwareCode);

struct NSEvent {
    enum Type : int {
        LeftMouseDown = 1,
        LeftMouseUp = 2,
        LeftMouseDragged = 6,
        MouseEntered = 8,
        MouseExited = 9,
        KeyDown = 10,
    };
    Type type = LeftMouseDown;
    NSPoint locationInWindow;
    std::uint64_t modifierFlags = 0;
    std::uint16_t keyCode = 0;
};

// Hover tracking: the owner hears mouseEntered and mouseExited (the widget reports crossings).
struct NSTrackingArea {
    NSRect rect;
    std::uint64_t options = 0;
};

class NSWindow;

class NSView : public NSObject {
public:
    NSView();
    ~NSView() override;

    GtkWidget* widget() const { return widget_; }
    // Binds the view to its widget (the interface loader does this); the widget keeps the view alive.
    void attachWidget(GtkWidget* widget);
    void detachWidget() { widget_ = nullptr; }

    NSRect frame() const;
    NSRect bounds() const { return {{0, 0}, frame().size}; }
    // A view without a widget keeps the frame it was given; with one, the widget's allocation rules.
    virtual void setFrame(const NSRect& frame);
    void setNeedsDisplay(bool flag);
    bool isFlipped() const { return false; }

    // True when some view from this one's superview upwards is hidden, or the superview is in no shown
    // window (a page of a tab view that is not selected).
    bool superviewHiddenOrOutOfWindow() const;
    bool hasKeyboardFocus() const;

    // Draws the view into the current graphics context: drawRect, then the focus ring when focused.
    void displayInCurrentContext();

    virtual void drawRect(const NSRect& dirtyRect);
    virtual void mouseDown(const NSEvent& event);
    virtual void mouseUp(const NSEvent& event);
    virtual void mouseDragged(const NSEvent& event);
    virtual void mouseEntered(const NSEvent& event);
    virtual void mouseExited(const NSEvent& event);
    // Answers true when the view handled the key as its equivalent.
    virtual bool performKeyEquivalent(const NSEvent& event);
    // A key while the view has the keyboard focus; true when handled.
    virtual bool keyDown(const NSEvent& event);
    virtual bool acceptsFirstResponder() const { return false; }
    // Whether mouse, keys and accessibility reach the view (a disabled control is insensitive).
    virtual bool isEnabledForInput() const { return true; }
    virtual void awakeFromNib() {}

    // A value set by the interface file (its user-defined attributes); false for an unknown key or a
    // value of the wrong form.
    virtual bool setValueForKey(const std::string& key, const std::string& value);

    // Accessibility.
    virtual bool isAccessibilityButton() const { return false; }
    virtual std::string accessibilityLabel() const { return {}; }
    virtual bool accessibilityPerformPress() { return false; }
    // Tells assistive technology that the name, the state or the focus changed.
    void accessibilityChanged();

    void addTrackingArea(std::shared_ptr<NSTrackingArea> area) { trackingAreas_.push_back(std::move(area)); }
    const std::vector<std::shared_ptr<NSTrackingArea>>& trackingAreas() const { return trackingAreas_; }

private:
    GtkWidget* widget_ = nullptr;
    NSRect frame_;
    std::vector<std::shared_ptr<NSTrackingArea>> trackingAreas_;
};
using NSViewRef = std::shared_ptr<NSView>;

// The view of the widget, when it is a KVNView.
NSView* viewOfWidget(GtkWidget* widget);

// A tab view without tabs: the pages of a GtkStack, switched by index.
class NSTabView : public NSObject {
public:
    explicit NSTabView(GtkStack* stack) : stack_(stack) {}
    void selectTabViewItemAtIndex(long index);
    long indexOfSelectedTabViewItem() const;
    long numberOfTabViewItems() const;

private:
    GtkStack* stack_;
};

// A text label of the interface file.
class NSTextField : public NSObject {
public:
    explicit NSTextField(GtkLabel* label) : label_(label) {}
    std::string stringValue() const;
    void setStringValue(const std::string& text);
    // The language the text is in (a locale identifier such as "ja" or "pt_PT"): its lines break by
    // the rules the text layout has for that language.
    void setLanguage(const std::string& language);
    // A hidden text takes no room and is not read by assistive technology. Texts the interface file
    // marks "no-show-all" start hidden.
    bool isHidden() const;
    void setHidden(bool hidden);

private:
    GtkLabel* label_;
};

// An indeterminate progress indicator (a spinner), shown only while it animates.
class NSProgressIndicator : public NSObject {
public:
    explicit NSProgressIndicator(GtkSpinner* spinner) : spinner_(spinner) {}
    void startAnimation(NSObject* sender);
    void stopAnimation(NSObject* sender);
    bool isAnimating() const;

private:
    GtkSpinner* spinner_;
};

class NSWindow : public NSObject {
public:
    explicit NSWindow(GtkWindow* window);
    GtkWindow* gtkWindow() const { return window_; }
    void makeKeyAndOrderFront();
    std::string title() const;
    void setTitle(const std::string& title);
    // Offers a key-down to the views of the window: key equivalents first, then the focused view.
    bool dispatchKeyDown(const NSEvent& event);

private:
    GtkWindow* window_;
};

}  // namespace kvn::appkit

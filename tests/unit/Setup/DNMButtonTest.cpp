/*
 * Tests DNMButton as a control and as a drawn view. A Recorder target and a Fixture wire the
 * button's tapaction to a counting method. Event sequences, accessibility presses and key presses
 * then check when the action fires and what it is sent. ButtonStates and the title tests draw the
 * button into a test Canvas and read its pixels. State images are solid colours, so the centre
 * pixel names the state, and ink is counted by row or column to check title colour, wrapping and
 * clipping.
 */
#include "Targets/Setup/DNMButton.h"

#include "Platform/Foundation/PlatformException.h"

#include <gtest/gtest.h>

#include "unit/Setup/Canvas.h"

namespace kvn::setup {
namespace {

using appkit::NSMakeRect;

// The target of the buttons under test: counts its actions and keeps what it was sent.
class Recorder : public NSObject {
public:
    // Counts each action and notes whether the sender was a DNMButton with the option key held. A
    // sender that is not a button counts as no option key.
    void hit(NSObject* sender)
    {
        ++hits;
        auto* button = dynamic_cast<DNMButton*>(sender);
        sawAlternateKey = button && button->alternateKeyPressed;
        lastSender = sender;
    }
    // An action that throws, to check that the button swallows a PlatformException.
    void fail(NSObject*) { throw PlatformException("refused"); }
    int hits = 0;
    bool sawAlternateKey = false;
    // Only compared against the expected sender, never dereferenced.
    NSObject* lastSender = nullptr;
};

// A bare event of the given type with optional modifier flags and key code, leaving the other
// fields at their defaults.
NSEvent event(NSEvent::Type type, std::uint64_t flags = 0, std::uint16_t keyCode = 0)
{
    NSEvent e;
    e.type = type;
    e.modifierFlags = flags;
    e.keyCode = keyCode;
    return e;
}

struct Fixture {
    std::shared_ptr<Recorder> target = std::make_shared<Recorder>();
    std::shared_ptr<DNMButton> button = std::make_shared<DNMButton>();
    // Each Fixture makes a fresh button and recorder, so no state carries from one case to the
    // next.
    Fixture() { button->tapaction = DNMTargetItem::itemWithTarget(target, selectorOf(&Recorder::hit)); }
};

TEST(DNMButton, FiresOnlyWhenTheMouseIsReleasedInside)
{
    enum Step { Down, Up, Enter, Exit };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int hits;
    };
    // The action fires on release only if a press happened and the pointer is inside at release.
    // Leaving and coming back before the release still counts.
    const Case cases[] = {
        {"click inside", {Enter, Down, Up}, 1},
        {"pressed inside, released outside", {Enter, Down, Exit, Up}, 0},
        {"left and came back before release", {Enter, Down, Exit, Enter, Up}, 1},
        {"released without a press", {Enter, Up}, 0},
    };
    for (const Case& c : cases) {
        Fixture f;
        for (Step s : c.steps) {
            switch (s) {
            case Down: f.button->mouseDown(event(NSEvent::LeftMouseDown)); break;
            case Up: f.button->mouseUp(event(NSEvent::LeftMouseUp)); break;
            case Enter: f.button->mouseEntered(event(NSEvent::MouseEntered)); break;
            case Exit: f.button->mouseExited(event(NSEvent::MouseExited)); break;
            }
        }
        EXPECT_EQ(f.target->hits, c.hits) << c.name;
        // After every sequence the highlight is off, whether or not the action fired.
        EXPECT_FALSE(f.button->isHighlighted) << c.name;
    }
}

TEST(DNMButton, TheTargetReceivesTheButtonAndTheOptionKey)
{
    Fixture f;
    f.button->mouseEntered(event(NSEvent::MouseEntered));
    f.button->mouseDown(event(NSEvent::LeftMouseDown));
    // The option flag on the release is what hit sees as alternateKeyPressed.
    f.button->mouseUp(event(NSEvent::LeftMouseUp, appkit::NSEventModifierFlagOption));
    EXPECT_EQ(f.target->lastSender, f.button.get());
    EXPECT_TRUE(f.target->sawAlternateKey);

    // With an object set, the target receives the object instead.
    auto object = std::make_shared<NSObject>();
    f.button->tapaction = DNMTargetItem::itemWithTarget(f.target, selectorOf(&Recorder::hit), object);
    // An accessibility press fires the action without any mouse events and reports true.
    EXPECT_TRUE(f.button->accessibilityPerformPress());
    EXPECT_EQ(f.target->lastSender, object.get());

    // The platform's exceptions are dropped; a target that has gone away receives nothing.
    f.button->tapaction = DNMTargetItem::itemWithTarget(f.target, selectorOf(&Recorder::fail));
    EXPECT_NO_THROW(f.button->accessibilityPerformPress());
    // Two hits, from the click and from the press with the object. The throwing action added none.
    EXPECT_EQ(f.target->hits, 2);
    f.button->tapaction = DNMTargetItem::itemWithTarget(f.target, selectorOf(&Recorder::hit));
    f.target.reset();
    // The press still reports true, though nothing is left to receive it.
    EXPECT_TRUE(f.button->accessibilityPerformPress());
}

TEST(DNMButton, ADisabledButtonIgnoresEveryActivation)
{
    Fixture f;
    f.button->keyEquivilentCode = appkit::kVK_Return;
    // While disabled, every path is refused: no highlight, no action, and each entry point returns
    // false.
    f.button->setEnabled(false);
    f.button->mouseEntered(event(NSEvent::MouseEntered));
    f.button->mouseDown(event(NSEvent::LeftMouseDown));
    EXPECT_FALSE(f.button->isHighlighted);
    f.button->mouseUp(event(NSEvent::LeftMouseUp));
    EXPECT_FALSE(f.button->accessibilityPerformPress());
    EXPECT_FALSE(f.button->keyDown(event(NSEvent::KeyDown, 0, appkit::kVK_Space)));
    EXPECT_FALSE(f.button->performKeyEquivalent(event(NSEvent::KeyDown, 0, appkit::kVK_Return)));
    EXPECT_FALSE(f.button->isEnabledForInput());
    EXPECT_EQ(f.target->hits, 0);

    f.button->setEnabled(true);
    EXPECT_TRUE(f.button->keyDown(event(NSEvent::KeyDown, 0, appkit::kVK_Space)));
    // Space activates the button from keyDown. Return, although it is the key equivalent, is not
    // taken by keyDown.
    EXPECT_FALSE(f.button->keyDown(event(NSEvent::KeyDown, 0, appkit::kVK_Return)));
    EXPECT_EQ(f.target->hits, 1);
    // Out of any window, the key equivalent is never the button's.
    EXPECT_FALSE(f.button->performKeyEquivalent(event(NSEvent::KeyDown, 0, appkit::kVK_Return)));
}

TEST(DNMButton, LabelsFontsAndAttributes)
{
    DNMButton button;
    EXPECT_EQ(button.accessibilityLabel(), "");
    button.setTitle("Install");
    EXPECT_EQ(button.accessibilityLabel(), "Install");
    button.setAccessibilityLabelCustom("Install the helper");
    EXPECT_EQ(button.accessibilityLabel(), "Install the helper");

    // 15 points is the size before anything is set.
    EXPECT_EQ(button.font()->pointSize(), 15);
    // A weight set while the size is still 0 gives the platform's standard size.
    button.setFontWeight(1);
    EXPECT_EQ(button.font()->pointSize(), NSFont::systemFontSize());
    EXPECT_EQ(button.font()->weight(), NSFont::Weight::Semibold);
    button.setFontSize(20);
    EXPECT_EQ(button.font()->pointSize(), 20);

    // setValueForKey parses text: a decimal key code, a #RRGGBBAA colour whose last pair 80
    // becomes alpha 128/255, YES for true, and a number for the line break. Each returns true when
    // taken.
    EXPECT_TRUE(button.setValueForKey("keyEquivilentCode", "53"));
    EXPECT_EQ(button.keyEquivilentCode, 53);
    EXPECT_TRUE(button.setValueForKey("textColor", "#ff000080"));
    EXPECT_EQ(button.textColor(), (NSColor{1, 0, 0, 128 / 255.0}));
    EXPECT_TRUE(button.setValueForKey("stretchable", "YES"));
    EXPECT_TRUE(button.stretchable);
    EXPECT_TRUE(button.setValueForKey("lineBreak", "2"));
    EXPECT_TRUE(button.lineBreakCustom());
    // Values that do not parse, and keys the button does not have, are refused with false.
    for (auto [key, value] : {std::pair{"fontSize", "big"}, std::pair{"textColor", "red"}, std::pair{"enabled", "maybe"},
                              std::pair{"noSuchKey", "1"}}) {
        EXPECT_FALSE(button.setValueForKey(key, value)) << key;
    }
}

// The pixel at the button's centre in each state: state images are solid colours, so each state
// shows as one colour and opacity.
class ButtonStates : public ::testing::Test {
protected:
    // Opaque colours in premultiplied ARGB. Each solid state image shows as exactly one of them at
    // the centre.
    static constexpr std::uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF;

    // Draws into a canvas the size of the button and samples the middle pixel, (20, 18).
    std::uint32_t centre(DNMButton& button)
    {
        test::Canvas canvas(40, 36);
        canvas.draw([&] { button.displayInCurrentContext(); });
        return canvas.pixel(20, 18);
    }
    // Red is the normal image, green the pressed alternate and blue the selected one, all filling
    // the 40 by 36 frame.
    std::shared_ptr<DNMButton> make(bool stretchable, bool alternate)
    {
        auto b = std::make_shared<DNMButton>();
        b->setFrame(NSMakeRect(0, 0, 40, 36));
        b->image = test::solidImage(40, 36, kRed);
        if (alternate) b->alternateImage = test::solidImage(40, 36, kGreen);
        b->selectedImage = test::solidImage(40, 36, kBlue);
        b->stretchable = stretchable;
        b->leftSize = 8;
        return b;
    }
    // Enter, then press without releasing, so the button stays pressed while it is drawn.
    static void press(DNMButton& b)
    {
        b.mouseEntered(NSEvent{NSEvent::MouseEntered});
        b.mouseDown(NSEvent{NSEvent::LeftMouseDown});
    }
};

TEST_F(ButtonStates, EachStateDrawsItsImage)
{
    // Red at half opacity, premultiplied: alpha 0x80, and red 0xFF scaled by half, 0x80, giving
    // 0x80800000. It is the expected look of a disabled button and of a plain pressed one without
    // an alternate.
    const std::uint32_t halfRed = 0x80800000;
    for (bool stretchable : {false, true}) {
        SCOPED_TRACE(stretchable ? "stretchable" : "plain");
        auto normal = make(stretchable, true);
        EXPECT_EQ(centre(*normal), kRed);
        normal->mouseEntered(NSEvent{NSEvent::MouseEntered});
        EXPECT_EQ(centre(*normal), kRed) << "hover alone draws as normal";

        auto pressed = make(stretchable, true);
        press(*pressed);
        EXPECT_EQ(centre(*pressed), kGreen);
        pressed->mouseExited(NSEvent{NSEvent::MouseExited});
        EXPECT_EQ(centre(*pressed), kRed) << "pressed and dragged out draws normal";

        // Without an alternate image a plain button shows its image at the highlighted opacity, a
        // stretchable one shows none.
        auto pressedPlain = make(stretchable, false);
        press(*pressedPlain);
        EXPECT_EQ(centre(*pressedPlain), stretchable ? 0u : halfRed);

        auto disabled = make(stretchable, true);
        disabled->setEnabled(false);
        EXPECT_EQ(centre(*disabled), halfRed);

        auto selected = make(stretchable, true);
        selected->setSelected(true);
        EXPECT_EQ(centre(*selected), kBlue);
        // A selected button with selectedDisabledAlternate keeps its selected image while pressed.
        selected->selectedDisabledAlternate = true;
        press(*selected);
        EXPECT_EQ(centre(*selected), kBlue);
    }
}

TEST_F(ButtonStates, TheTitleFollowsThePressedColour)
{
    auto b = std::make_shared<DNMButton>();
    b->setFrame(NSMakeRect(0, 0, 120, 36));
    b->setTitle(std::string(12, '#'));
    b->setFontSize(30);
    b->setTextColor({0, 0, 1, 1});
    b->alternateTextColor = NSColor{1, 0, 0, 1};
    // Sums the red and blue channels over every pixel, so any title ink in either colour shows as
    // a nonzero sum.
    auto inkOf = [&]() {
        test::Canvas canvas(120, 36);
        canvas.draw([&] { b->displayInCurrentContext(); });
        std::uint32_t red = 0, blue = 0;
        for (int y = 0; y < 36; ++y) {
            for (int x = 0; x < 120; ++x) {
                std::uint32_t p = canvas.pixel(x, y);
                red += (p >> 16) & 0xFF;
                blue += p & 0xFF;
            }
        }
        return std::pair{red, blue};
    };
    auto [red, blue] = inkOf();
    EXPECT_EQ(red, 0u);
    EXPECT_GT(blue, 0u);
    // Drawing the title leaves a non-empty textRect.
    EXPECT_FALSE(appkit::NSIsEmptyRect(b->textRect));
    press(*b);
    std::tie(red, blue) = inkOf();
    // When pressed, the title takes alternateTextColor and no ink of the normal colour remains.
    EXPECT_GT(red, 0u);
    EXPECT_EQ(blue, 0u);
}

// A selected button that shows no pressed image still takes the pressed title colour.
TEST_F(ButtonStates, ASelectedButtonWithoutPressedImageStillTakesThePressedTitleColour)
{
    auto b = make(false, true);
    b->setSelected(true);
    b->selectedDisabledAlternate = true;
    b->setTitle(std::string(3, '#'));
    b->setFontSize(30);
    b->setTextColor({1, 1, 1, 1});
    b->alternateTextColor = NSColor{0, 0, 0, 1};
    press(*b);
    test::Canvas canvas(40, 36);
    canvas.draw([&] { b->displayInCurrentContext(); });
    // Only the selected image (blue) and the pressed title colour (black) are drawn: no white ink, no
    // pressed (green) image.
    bool black = false;
    for (int y = 0; y < 36; ++y) {
        for (int x = 0; x < 40; ++x) {
            const std::uint32_t p = canvas.pixel(x, y);
            // The mask 0x00FFFF00 keeps red and green. White text or the green pressed image would
            // leave some, while the blue image and black text leave none.
            ASSERT_EQ(p & 0x00FFFF00u, 0u) << x << "," << y << ": " << std::hex << p;
            black = black || p == 0xFF000000u;
        }
    }
    // A pure black pixel shows that the pressed title colour was used.
    EXPECT_TRUE(black);
}

// The rows that hold ink, grouped into bands: one band a line of text.
int linesOfInk(const test::Canvas& canvas, int width, int height)
{
    // A band starts at each inked row that follows a row without ink, so the rows ink, ink, blank,
    // ink give 2.
    int bands = 0;
    bool previous = false;
    for (int y = 0; y < height; ++y) {
        bool ink = false;
        for (int x = 0; x < width && !ink; ++x) ink = canvas.pixel(x, y) != 0;
        if (ink && !previous) ++bands;
        previous = ink;
    }
    return bands;
}

// Two lines or more wrap the title by words whatever line-break mode was set; otherwise the mode
// holds: truncating or clipping keeps the title on one line.
TEST(DNMButtonTitle, TwoLinesOrMoreWrapWhateverTheLineBreakMode)
{
    for (std::int64_t mode : {appkit::NSLineBreakByClipping, appkit::NSLineBreakByTruncatingHead,
             appkit::NSLineBreakByTruncatingTail}) {
        for (std::int64_t lines : {0, 2}) {
            DNMButton b;
            b.setFrame(NSMakeRect(0, 0, 120, 80));
            b.setTitle("#### #### #### ####");
            b.setFontSize(16);
            b.setLineBreak(mode);
            b.lines = lines;
            b.useFullHeight = true;
            test::Canvas canvas(120, 80);
            canvas.draw([&] { b.displayInCurrentContext(); });
            EXPECT_EQ(linesOfInk(canvas, 120, 80), lines >= 2 ? 2 : 1) << "mode " << mode << ", lines " << lines;
        }
    }
}

// A clipped title is placed by its alignment when it fits, and cut at the title rectangle's edge
// when it does not.
TEST(DNMButtonTitle, AClippedTitleKeepsToItsRectangle)
{
    struct Case {
        const char* title;
        std::int64_t alignment;
    };
    for (const Case c : {Case{"##", appkit::NSTextAlignmentCenter}, Case{"##", appkit::NSTextAlignmentRight},
             Case{"################", appkit::NSTextAlignmentCenter}}) {
        DNMButton b;
        b.setFrame(NSMakeRect(0, 0, 120, 40));
        b.setTitle(c.title);
        b.setFontSize(16);
        b.setAlignment(c.alignment);
        b.setLineBreak(appkit::NSLineBreakByClipping);
        // The canvas is 40 pixels wider than the 120-wide button, so any ink past the button's
        // edge would show.
        test::Canvas canvas(160, 40);
        canvas.draw([&] { b.displayInCurrentContext(); });
        int first = -1, last = -1;
        // Scans column by column, so first and last end up as the leftmost and rightmost columns
        // holding any ink.
        for (int x = 0; x < 160; ++x) {
            for (int y = 0; y < 40; ++y) {
                if (canvas.pixel(x, y) == 0) continue;
                if (first < 0) first = x;
                last = x;
                break;
            }
        }
        ASSERT_GE(first, 0) << c.title;
        EXPECT_LT(last, 120) << c.title << ": ink beyond the button";
        // For centring, the gaps on either side, first and 119 - last, may differ by at most 3
        // pixels.
        if (std::string(c.title).size() > 2) EXPECT_GE(last, 116) << "an overlong title runs to the edge";
        else if (c.alignment == appkit::NSTextAlignmentCenter) EXPECT_NEAR(first, 119 - last, 3) << "centred";
        else EXPECT_GE(last, 110) << "right-aligned";
    }
}

// A stretchable button cuts a new three-part image on every draw; none of them may stay behind.
TEST_F(ButtonStates, DrawingLeavesNoImagesBehind)
{
    auto b = make(true, true);
    test::Canvas canvas(40, 36);
    canvas.draw([&] { b->displayInCurrentContext(); });
    // Counted after one draw, so anything made once and kept is already in the baseline. The 10000
    // further draws must not raise the count.
    const long before = appkit::NSImage::liveCount();
    canvas.draw([&] {
        for (int i = 0; i < 10000; ++i) b->displayInCurrentContext();
    });
    EXPECT_EQ(appkit::NSImage::liveCount(), before);
}

}  // namespace
}  // namespace kvn::setup

/*
 * Checks how DNMImage cuts a source image into three or nine parts, through its constructors and
 * stretchableImageWithInsets, and how drawInRect lays those parts out. Drawing tests paint into a
 * Canvas and compare it pixel by pixel with a source from codedImage: caps must be exact copies,
 * and edges and centres must repeat from their first row or column. A table of cases pins the part
 * sizes that the cap and inset rules produce, including clamped, negative, fractional and NaN
 * values. Other tests cover empty or null sources and the caches that the factory functions and
 * inset images keep by name.
 */
#include "Targets/Setup/DNMImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/TempDir.h"
#include "unit/Setup/Canvas.h"

namespace kvn::setup {
namespace {

using test::Canvas;
using test::codedImage;

// An absent part reads as {-1, -1}, so comparing it with any real size fails instead of
// dereferencing null, and a missing part stays distinct from one of size 0.
NSSize sizeOf(const NSImageRef& image)
{
    return image ? image->size() : NSSize{-1, -1};
}

// Each corner of the drawn image holds exactly the source's corner, at every size.
TEST(DNMImage, NinePartCornersKeepTheSourcePixelsAtEverySize)
{
    // W and H give the source size, l and t the left and top caps; the corner checks below expect
    // the right and bottom caps to have the same size as the left and top ones.
    const int W = 24, H = 20, l = 6, t = 5;
    auto source = codedImage(W, H);
    DNMImageRef nine = DNMImage::initWithImageLeftCapWidthTopCapHeight(source.get(), l, t);
    // Only nine-part cuts fill part4, as CutsFollowTheCapRules expects it empty for every
    // three-part cut; the corner loops below assume nine parts.
    ASSERT_TRUE(nine->part4);
    // The source's own size, one pixel larger (a single tiled column and row), an odd size, and a
    // large one where the centre repeats many times.
    for (auto [w, h] : {std::pair{W, H}, std::pair{W + 1, H + 1}, std::pair{37, 29}, std::pair{301, 157}}) {
        Canvas canvas(w, h);
        canvas.draw([&] { drawInRect(*nine, appkit::NSMakeRect(0, 0, w, h)); });
        for (int y = 0; y < t; ++y) {
            for (int x = 0; x < l; ++x) {
                const auto src = [&](int sx, int sy) { return Canvas::pixelOf(source->surface(), sx, sy); };
                ASSERT_EQ(canvas.pixel(x, y), src(x, y)) << w << "x" << h << " top-left " << x << "," << y;
                ASSERT_EQ(canvas.pixel(w - l + x, y), src(W - l + x, y)) << w << "x" << h << " top-right";
                ASSERT_EQ(canvas.pixel(x, h - t + y), src(x, H - t + y)) << w << "x" << h << " bottom-left";
                ASSERT_EQ(canvas.pixel(w - l + x, h - t + y), src(W - l + x, H - t + y)) << w << "x" << h << " bottom-right";
            }
        }
        // Edges and centre are tiled, not stretched: the top edge repeats the source's columns l to
        // W - l from its first, and so does the centre, every W - 2l.
        for (int x = l; x < w - l; ++x) {
            // The centre band is W - 2l = 12 columns wide, so for x = 20 this gives sx = 6 + (14 %
            // 12) = 8.
            const int sx = l + (x - l) % (W - 2 * l);
            ASSERT_EQ(canvas.pixel(x, 0), Canvas::pixelOf(source->surface(), sx, 0)) << w << "x" << h << " top edge " << x;
            // Row t is the centre's first row, so this checks that the centre tiles along x from
            // source column l, like the top edge.
            ASSERT_EQ(canvas.pixel(x, t), Canvas::pixelOf(source->surface(), sx, t)) << w << "x" << h << " centre " << x;
        }
    }
}

// One left cap width gives a horizontal cut whose right cap equals it and whose centre spans the
// rest of the width at full height.
TEST(DNMImage, ThreePartCapsAreExactAtTheSourceHeight)
{
    const int W = 30, H = 16, cap = 8;
    auto source = codedImage(W, H);
    DNMImageRef three = DNMImage::initWithImageLeftCapWidth(source.get(), cap);
    EXPECT_FALSE(three->vertical);
    // 30 - 2 * 8 = 14 columns of centre, the full 16 rows high.
    EXPECT_EQ(sizeOf(three->part2), (NSSize{14, 16}));
    // The height stays at H so the caps draw unscaled; the widths are the source's, one more, and
    // four times it.
    for (int width : {W, 31, 120}) {
        Canvas canvas(width, H);
        canvas.draw([&] { drawInRect(*three, appkit::NSMakeRect(0, 0, width, H)); });
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < cap; ++x) {
                ASSERT_EQ(canvas.pixel(x, y), Canvas::pixelOf(source->surface(), x, y)) << width;
                ASSERT_EQ(canvas.pixel(width - cap + x, y), Canvas::pixelOf(source->surface(), W - cap + x, y)) << width;
            }
            // The fill repeats the source's centre.
            ASSERT_EQ(canvas.pixel(cap, y), Canvas::pixelOf(source->surface(), cap, y));
        }
    }
}

// Three parts drawn at another thickness: the caps scale to it keeping their aspect, the centre is
// tiled along. Vertical ones keep their top cap at the top.
TEST(DNMImage, ThreePartCapsScaleToTheThicknessAndVerticalCapsStayInPlace)
{
    // Left cap red, centre green, right cap blue: 8 + 14 + 8 wide, 16 high.
    auto source = std::make_shared<appkit::NSImage>(NSSize{30, 16});
    // lockFocus makes the image the current graphics context, so the cairo calls paint into it
    // until the unlockFocus below.
    source->lockFocus();
    cairo_t* cr = appkit::NSGraphicsContext::current()->cr();
    const double colours[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // Part boundaries: the left cap covers 0–8, the centre 8–22 and the right cap 22–30.
    const double xs[4] = {0, 8, 22, 30};
    for (int i = 0; i < 3; ++i) {
        cairo_set_source_rgb(cr, colours[i][0], colours[i][1], colours[i][2]);
        cairo_rectangle(cr, xs[i], 0, xs[i + 1] - xs[i], 16);
        cairo_fill(cr);
    }
    source->unlockFocus();
    DNMImageRef three = DNMImage::initWithImageLeftCapWidth(source.get(), 8);
    // At 32 high the caps scale by 2 to 16 wide, so the left cap covers 0–16, the right cap
    // 104–120 and the centre 16–104.
    Canvas canvas(120, 32);
    canvas.draw([&] { drawInRect(*three, appkit::NSMakeRect(0, 0, 120, 32)); });
    // At twice the height the caps are 16 wide; the centre fills the 88 between.
    for (int y : {1, 16, 30}) {
        // The sample columns sit away from each boundary. The values are opaque pixels packed as
        // alpha, red, green, blue, matching the rgb colours painted above.
        for (int x : {1, 14}) EXPECT_EQ(canvas.pixel(x, y), 0xFFFF0000u) << x << "," << y;
        for (int x : {18, 60, 101}) EXPECT_EQ(canvas.pixel(x, y), 0xFF00FF00u) << x << "," << y;
        for (int x : {106, 118}) EXPECT_EQ(canvas.pixel(x, y), 0xFF0000FFu) << x << "," << y;
    }

    auto coded = codedImage(12, 30);
    // A 12 by 30 source with a 5-row top cap and a 7-row bottom cap, leaving 18 rows of centre.
    DNMImageRef vertical = DNMImage::initWithImageTopCapHeightBottomCapHeight(coded.get(), 5, 7);
    ASSERT_TRUE(vertical->vertical);
    // The width stays at 12 so the caps draw unscaled; only the centre's height changes.
    for (int height : {30, 31, 90}) {
        Canvas tall(12, height);
        tall.draw([&] { drawInRect(*vertical, appkit::NSMakeRect(0, 0, 12, height)); });
        for (int x = 0; x < 12; ++x) {
            for (int y = 0; y < 5; ++y) ASSERT_EQ(tall.pixel(x, y), Canvas::pixelOf(coded->surface(), x, y)) << height;
            for (int y = 0; y < 7; ++y) {
                ASSERT_EQ(tall.pixel(x, height - 7 + y), Canvas::pixelOf(coded->surface(), x, 30 - 7 + y)) << height;
            }
            // The centre repeats the source's middle rows from its first one down.
            ASSERT_EQ(tall.pixel(x, 5), Canvas::pixelOf(coded->surface(), x, 5)) << height;
        }
    }
}

TEST(DNMImage, CutsFollowTheCapRules)
{
    auto source = codedImage(20, 20);
    struct Case {
        const char* name;
        DNMImageRef image;
        NSSize part1, part2, part3;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Insets are given as top, left, bottom, right, as the case names show.
    const Case cases[] = {
        // Vertical caps that leave no room still get a centre 1 high.
        {"vertical, caps fill it", DNMImage::initWithImageTopCapHeightBottomCapHeight(source.get(), 12, 12), {20, 12}, {20, 1}, {20, 12}},
        {"vertical", DNMImage::initWithImageTopCapHeightBottomCapHeight(source.get(), 4, 6), {20, 4}, {20, 10}, {20, 6}},
        // Caps wider than half the source are clamped so every part lies within it.
        {"horizontal, caps too wide", DNMImage::initWithImageLeftCapWidth(source.get(), 15), {10, 20}, {0, 20}, {10, 20}},
        {"horizontal, negative cap", DNMImage::initWithImageLeftCapWidth(source.get(), -4), {0, 20}, {20, 20}, {0, 20}},
        {"insets left 5", stretchableImageWithInsets(*source, {0, 5, 0, 0}), {5, 20}, {10, 20}, {5, 20}},
        {"insets top 5", stretchableImageWithInsets(*source, {5, 0, 0, 0}), {20, 5}, {20, 1}, {20, 14}},
        {"insets left 12 right 12", stretchableImageWithInsets(*source, {0, 12, 0, 12}), {12, 20}, {1, 20}, {7, 20}},
        {"insets left 30", stretchableImageWithInsets(*source, {0, 30, 0, 0}), {19, 20}, {1, 20}, {0, 20}},
        {"insets with fractions", stretchableImageWithInsets(*source, {0, 2.5, 0, 3.25}), {2.5, 20}, {14.25, 20}, {3.25, 20}},
        {"NaN and negative insets count as 0", stretchableImageWithInsets(*source, {nan, 4, -3, nan}), {4, 20}, {12, 20}, {4, 20}},
    };
    // Every case here is a three-part cut, so part4 stays empty.
    for (const Case& c : cases) {
        EXPECT_EQ(sizeOf(c.image->part1), c.part1) << c.name;
        EXPECT_EQ(sizeOf(c.image->part2), c.part2) << c.name;
        EXPECT_EQ(sizeOf(c.image->part3), c.part3) << c.name;
        EXPECT_FALSE(c.image->part4) << c.name;
    }

    // Both near insets are set, so this is a nine-part cut.
    DNMImageRef nine = stretchableImageWithInsets(*source, {5, 4, 0, 0});
    ASSERT_TRUE(nine->part4);
    EXPECT_EQ(sizeOf(nine->part1), (NSSize{4, 5}));    // top-left
    EXPECT_EQ(sizeOf(nine->part5), (NSSize{1, 1}));    // centre: both far insets became size - near - 1
    // 20 - 4 - 1 = 15 wide and 20 - 5 - 1 = 14 high.
    EXPECT_EQ(sizeOf(nine->part9), (NSSize{15, 14}));  // bottom-right

    // No insets: an image without parts, which draws nothing.
    DNMImageRef none = stretchableImageWithInsets(*source, {0, 0, 0, 0});
    // All-zero insets leave every part empty, yet the result is still a non-null object that can
    // be drawn.
    EXPECT_FALSE(none->part1 || none->part2 || none->part3 || none->part4);
    Canvas canvas(20, 20);
    canvas.draw([&] { drawInRect(*none, appkit::NSMakeRect(0, 0, 20, 20)); });
    // 0 is a fully transparent pixel, so nothing was painted.
    EXPECT_EQ(canvas.pixel(10, 10), 0u);
}

// A sizeless image and a null pointer both give an object without parts for every constructor, and
// drawing it leaves the canvas blank.
TEST(DNMImage, AnEmptySourceGivesNoPartsAndDrawsNothing)
{
    // A default NSImage has no size.
    appkit::NSImage empty;
    for (const DNMImageRef& image : {DNMImage::initWithImageLeftCapWidth(&empty, 3),
                                     DNMImage::initWithImageLeftCapWidth(nullptr, 3),
                                     DNMImage::initWithImageTopCapHeightBottomCapHeight(&empty, 1, 1),
                                     DNMImage::initWithImageLeftCapWidthTopCapHeight(&empty, 1, 1)}) {
        EXPECT_FALSE(image->part1 || image->part2 || image->part3 || image->part4);
        Canvas canvas(8, 8);
        canvas.draw([&] { drawInRect(*image, appkit::NSMakeRect(0, 0, 8, 8)); });
        EXPECT_EQ(canvas.pixel(4, 4), 0u);
    }
}

// The factories cache by the source's name: the first image made under a name is returned later,
// whatever the cap values or the kind of cut asked for.
TEST(DNMImage, FactoriesKeepTheFirstImageMadeUnderAKey)
{
    auto source = codedImage(20, 10);
    source->setName("factory-test-source");
    DNMImageRef first = DNMImage::threePartImageFromImageLeftCapWidth(source.get(), 4);
    EXPECT_EQ(DNMImage::threePartImageFromImageLeftCapWidth(source.get(), 8), first);
    EXPECT_EQ(DNMImage::ninePartImage(source.get(), 2, 2), first);
    EXPECT_EQ(sizeOf(first->part1), (NSSize{4, 10}));

    auto unnamed = codedImage(20, 10);
    // Without a name there is no key, and the factory answers nullptr.
    EXPECT_EQ(DNMImage::threePartImageFromImageLeftCapWidth(unnamed.get(), 4), nullptr);

    // Path factories key by the file's name alone.
    test::TempDir dir;
    // Two folders that hold files with the same name.
    std::filesystem::create_directories(dir.file("a"));
    std::filesystem::create_directories(dir.file("b"));
    for (const char* folder : {"a", "b"}) {
        ASSERT_EQ(cairo_surface_write_to_png(source->surface(), dir.file(std::string(folder) + "/same-name-cap.png").c_str()),
            CAIRO_STATUS_SUCCESS);
    }
    DNMImageRef fromA = DNMImage::threePartImageFromPath(dir.file("a/same-name-cap.png"), 3);
    ASSERT_TRUE(fromA);
    // The file in folder b has the same name, so it hits the entry made from folder a, although
    // the kinds of cut differ.
    EXPECT_EQ(DNMImage::ninePartImageFromPath(dir.file("b/same-name-cap.png"), 2, 2), fromA);
    // A path that does not load answers nullptr.
    EXPECT_EQ(DNMImage::threePartImageFromPath(dir.file("a/missing.png"), 3), nullptr);
}

// Named inset images share an entry only when both the name and the insets match.
TEST(DNMImage, InsetImagesAreCachedByNameAndInsetsButUnnamedOnesNever)
{
    auto named = codedImage(20, 20);
    named->setName("insets-test");
    DNMImageRef a = stretchableImageWithInsets(*named, {0, 5, 0, 0});
    EXPECT_EQ(stretchableImageWithInsets(*named, {0, 5, 0, 0}), a);
    EXPECT_NE(stretchableImageWithInsets(*named, {0, 6, 0, 0}), a);

    // Two unnamed images with equal insets never share an entry, and leave the cache as it was.
    const std::size_t entries = DNMImageCacheCount();
    auto red = test::solidImage(20, 20, 0xFFFF0000);
    auto blue = test::solidImage(20, 20, 0xFF0000FF);
    DNMImageRef fromRed = stretchableImageWithInsets(*red, {0, 5, 0, 0});
    DNMImageRef fromBlue = stretchableImageWithInsets(*blue, {0, 5, 0, 0});
    EXPECT_NE(fromRed, fromBlue);
    EXPECT_EQ(DNMImageCacheCount(), entries);
    Canvas canvas(20, 20);
    canvas.draw([&] { drawInRect(*fromBlue, appkit::NSMakeRect(0, 0, 20, 20)); });
    // The centre is blue, so fromBlue was cut from its own source and not from the red one with
    // equal insets.
    EXPECT_EQ(canvas.pixel(10, 10), 0xFF0000FFu);
}

}  // namespace
}  // namespace kvn::setup

// The preference module's fonts, text direction and images.
#include "Shared/Preferences/Drawing/KVNPreferencesDrawing.h"

#include "Platform/AppKit/NSApplication.h"
#include "Platform/Preferences/CFPreferences.h"
#include "Platform/System/Paths.h"
#include "Shared/Preferences/KVNPreferences.h"
#include "support/PreferencesTestSupport.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <string>

using kvn::KVNPreferences;
using kvn::directionLayoutOptions;
using kvn::isRTLLanguage;
using kvn::monoValueFontOfSize;
using kvn::textAlignmentForLanguage;
using kvn::valueFontOfSize;
using kvn::valueTextAlignmentForLanguage;

using namespace kvn;
using namespace kvn::appkit;

namespace {

// A PNG of one colour: red at half opacity.
void writePng(const std::string& path, int width, int height)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgba(cr, 1, 0, 0, 0.5);
    cairo_paint(cr);
    cairo_destroy(cr);
    ASSERT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(surface);
}

using KVNPreferencesDrawingTest = test::PreferencesStoreTest;

TEST_F(KVNPreferencesDrawingTest, ValueFontsAreMediumAndTheMonoOneHasDigitsOfOneWidth)
{
    for (std::int64_t size : {9, 13, 16}) {
        auto value = valueFontOfSize(size);
        auto mono = monoValueFontOfSize(size);
        EXPECT_EQ(value->pointSize(), double(size));
        EXPECT_EQ(mono->pointSize(), double(size));
        EXPECT_EQ(value->weight(), NSFont::Weight::Medium);
        EXPECT_EQ(mono->weight(), NSFont::Weight::Medium);
        EXPECT_EQ(value->features(), "");
        EXPECT_EQ(mono->features(), "tnum");
    }
    // Laid out, digits in the mono font all take the width of one of them.
    NSTextAttributes attributes;
    attributes.font = monoValueFontOfSize(13);
    const double one = boundingRectWithSize("1", {}, 0, attributes).size.width;
    for (const char* figures : {"1111", "0000", "8181"})
        EXPECT_NEAR(boundingRectWithSize(figures, {}, 0, attributes).size.width, 4 * one, 0.5) << figures;
}

TEST_F(KVNPreferencesDrawingTest, WithoutARunningApplicationTextRunsLeftToRight)
{
    // The toolkit's default direction is the application's only while one runs.
    gtk_widget_set_default_direction(GTK_TEXT_DIR_RTL);
    EXPECT_FALSE(applicationLayoutDirection().has_value());
    EXPECT_FALSE(isRTLLanguage());
    EXPECT_EQ(textAlignmentForLanguage(), NSTextAlignmentLeft);
    EXPECT_EQ(valueTextAlignmentForLanguage(), NSTextAlignmentRight);
    EXPECT_EQ(directionLayoutOptions(), NSLayoutFormatDirectionLeftToRight);
    EXPECT_EQ(std::uint64_t(directionLayoutOptions()), 65536u);
    gtk_widget_set_default_direction(GTK_TEXT_DIR_LTR);
}

TEST_F(KVNPreferencesDrawingTest, NamedImagesAreKeptUnderTheirNameWithoutExtensionAndMissingOnesAreNot)
{
    KVNPreferences store;
    // Names of this process's own, so the platform's shared named images hold none of them yet.
    const std::string icon = "korvane-test-icon-" + std::to_string(::getpid());
    EXPECT_EQ(store.imageNamed(icon + ".png"), nullptr);

    // Found once the icon exists: a missing image was not kept, and is looked for again.
    writePng(home.path() + "/icons/" + icon + ".png", 20, 10);
    NSImage::appendIconSearchPath(home / "icons");
    auto image = store.imageNamed(icon + ".png");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->size(), (NSSize {20, 10}));
    EXPECT_EQ(image->name(), icon);
    // The pixels as drawing takes them: premultiplied ARGB, so half-opaque red is 0x80 0x80 0 0.
    cairo_surface_t* pixels = image->surface();
    ASSERT_NE(pixels, nullptr);
    cairo_surface_flush(pixels);
    const std::uint32_t pixel = *reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(pixels));
    EXPECT_NEAR(double(pixel >> 24), 128, 1);
    EXPECT_NEAR(double(pixel >> 16 & 0xff), 128, 1);
    EXPECT_EQ(pixel & 0xffff, 0u);
    image->setName("renamed");
    EXPECT_EQ(store.imageNamed(icon + ".png"), image);
    EXPECT_EQ(image->name(), icon);
    auto bare = store.imageNamed(icon);  // the same icon asked for without the extension
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->name(), icon);
    EXPECT_EQ(store.imageNamed(icon), bare);
}

TEST_F(KVNPreferencesDrawingTest, NetworkIconsComeFromTheNetworkSettingsAndGoWithTheCache)
{
    KVNPreferences store;
    const std::string resources = rootPath("/System/Library/PreferencePanes/Network.prefpane") + "/Contents/Resources";
    const std::string name = "Wi-Fi-" + std::to_string(::getpid());
    EXPECT_EQ(store.networkIconNamed(name), nullptr);
    writePng(resources + "/" + name + ".png", 16, 12);
    auto icon = store.networkIconNamed(name);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->size(), (NSSize {16, 12}));
    icon->setName("kept");
    std::filesystem::remove(resources + "/" + name + ".png");
    EXPECT_EQ(store.networkIconNamed(name), icon);  // kept, unchanged
    EXPECT_EQ(icon->name(), "kept");
    store.resetValueForKey("networkicon_" + name);
    EXPECT_EQ(store.networkIconNamed(name), nullptr);

    writePng(resources + "/" + name + ".png", 16, 12);
    ASSERT_NE(store.networkIconNamed(name), nullptr);
    std::filesystem::remove(resources + "/" + name + ".png");
    store.clearCache();
    EXPECT_EQ(store.networkIconNamed(name), nullptr);
}

}  // namespace

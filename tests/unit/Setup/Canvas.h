// An offscreen surface to draw views and images into, with unflipped coordinates like a view's, and
// images whose every pixel tells where it came from.
#pragma once

#include "Platform/AppKit/Graphics.h"

#include <cairo.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

namespace kvn::test {

class Canvas {
public:
    Canvas(int width, int height)
        : height_(height), surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)),
          cr_(cairo_create(surface_))
    {
    }
    ~Canvas()
    {
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
    }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // Runs `draw` with the canvas as the current, unflipped context, on a transparent canvas.
    void draw(const std::function<void()>& draw)
    {
        cairo_save(cr_);
        cairo_set_operator(cr_, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr_);
        cairo_restore(cr_);
        {
            appkit::NSGraphicsContext::Scope scope(cr_, false, height_);
            draw();
        }
        cairo_surface_flush(surface_);
    }

    // The premultiplied ARGB pixel at column x, row y counted from the top.
    std::uint32_t pixel(int x, int y) const { return pixelOf(surface_, x, y); }

    static std::uint32_t pixelOf(cairo_surface_t* surface, int x, int y)
    {
        const unsigned char* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
        std::uint32_t value;
        std::memcpy(&value, row + 4 * x, 4);
        return value;
    }

private:
    int height_;
    cairo_surface_t* surface_;
    cairo_t* cr_;
};

// An opaque image whose pixel at (x, y from the top) has a colour made of x and y, so that any pixel
// drawn from it tells which source pixel it was.
inline std::shared_ptr<appkit::NSImage> codedImage(int width, int height)
{
    auto image = std::make_shared<appkit::NSImage>(appkit::NSSize{double(width), double(height)});
    image->lockFocus();
    cairo_surface_t* surface = image->surface();
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint32_t value = 0xFF000000u | std::uint32_t(x * 7 % 256) << 16 | std::uint32_t(y * 11 % 256) << 8 |
                                  std::uint32_t((x + y * width) % 251);
            std::memcpy(data + y * stride + 4 * x, &value, 4);
        }
    }
    cairo_surface_mark_dirty(surface);
    image->unlockFocus();
    return image;
}

// An opaque image of one colour (0xAARRGGBB).
inline std::shared_ptr<appkit::NSImage> solidImage(int width, int height, std::uint32_t argb)
{
    auto image = std::make_shared<appkit::NSImage>(appkit::NSSize{double(width), double(height)});
    image->lockFocus();
    cairo_t* cr = appkit::NSGraphicsContext::current()->cr();
    cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
        (argb >> 24) / 255.0);
    cairo_paint(cr);
    image->unlockFocus();
    return image;
}

}  // namespace kvn::test

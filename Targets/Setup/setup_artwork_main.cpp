// Draws the setup app's artwork into a folder: the window background "prefs-about.png" and the button
// images. Run by the build, so the images are made from this source rather than kept as binaries.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r)
{
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

struct Rgb {
    double r, g, b;
};

bool write(cairo_surface_t* surface, const std::string& path)
{
    bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    if (!ok) std::fprintf(stderr, "setup-artwork: cannot write %s\n", path.c_str());
    return ok;
}

// A button face 40 x 36: a rounded body with a vertical gradient and a one-pixel border.
bool button(const std::string& path, Rgb top, Rgb bottom, Rgb border)
{
    const int w = 40, h = 36;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    roundedRect(cr, 0.5, 0.5, w - 1, h - 1, 8);
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, h);
    cairo_pattern_add_color_stop_rgb(g, 0, top.r, top.g, top.b);
    cairo_pattern_add_color_stop_rgb(g, 1, bottom.r, bottom.g, bottom.b);
    cairo_set_source(cr, g);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(g);
    cairo_set_source_rgb(cr, border.r, border.g, border.b);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    cairo_destroy(cr);
    return write(s, path);
}

// The window background 520 x 340: a light gradient, and an emblem of a gauge at the top.
bool background(const std::string& path)
{
    const int w = 520, h = 340;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, h);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.965, 0.973, 0.984);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.878, 0.906, 0.941);
    cairo_set_source(cr, g);
    cairo_paint(cr);
    cairo_pattern_destroy(g);

    const double cx = w / 2.0, cy = 82, r = 46;
    cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
    cairo_pattern_t* disc = cairo_pattern_create_linear(0, cy - r, 0, cy + r);
    cairo_pattern_add_color_stop_rgb(disc, 0, 0.29, 0.58, 0.98);
    cairo_pattern_add_color_stop_rgb(disc, 1, 0.10, 0.36, 0.80);
    cairo_set_source(cr, disc);
    cairo_fill(cr);
    cairo_pattern_destroy(disc);

    // The gauge: an open arc with a needle.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 6);
    cairo_arc(cr, cx, cy + 8, 26, M_PI * 0.85, M_PI * 2.15);
    cairo_stroke(cr);
    cairo_set_line_width(cr, 4);
    cairo_move_to(cr, cx, cy + 8);
    cairo_line_to(cr, cx + 16 * std::cos(-M_PI / 4), cy + 8 + 16 * std::sin(-M_PI / 4));
    cairo_stroke(cr);
    cairo_arc(cr, cx, cy + 8, 4.5, 0, 2 * M_PI);
    cairo_fill(cr);

    // A faint band behind the buttons.
    cairo_rectangle(cr, 0, h - 78, w, 78);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.45);
    cairo_fill(cr);
    cairo_move_to(cr, 0, h - 78.5);
    cairo_line_to(cr, w, h - 78.5);
    cairo_set_source_rgba(cr, 0.55, 0.62, 0.72, 0.5);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    cairo_destroy(cr);
    return write(s, path);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: setup-artwork FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    bool ok = background(folder + "/prefs-about.png");
    ok = button(folder + "/button-primary.png", {0.31, 0.60, 0.98}, {0.13, 0.44, 0.90}, {0.09, 0.34, 0.74}) && ok;
    ok = button(folder + "/button-primary-pressed.png", {0.11, 0.38, 0.78}, {0.07, 0.29, 0.64}, {0.05, 0.22, 0.52}) && ok;
    ok = button(folder + "/button-secondary.png", {1.0, 1.0, 1.0}, {0.92, 0.94, 0.96}, {0.70, 0.75, 0.82}) && ok;
    ok = button(folder + "/button-secondary-pressed.png", {0.84, 0.87, 0.91}, {0.78, 0.82, 0.87}, {0.60, 0.66, 0.74}) && ok;
    return ok ? 0 : 1;
}

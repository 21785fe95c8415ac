// Colours of the preference module: red, green, blue and alpha in the device RGB space, each 0 to 1.
// Stored preferences hold colours as strings of four numbers separated by single spaces
// ("0.22 0.22 0.22 1.0").
#pragma once

#include "Platform/Foundation/Value.h"

#include <optional>
#include <string>

namespace kvn {

struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    // Components are clamped to 0-1 as device colours are; NaN reads 0.
    static Color deviceRGB(double red, double green, double blue, double alpha);
    // A grey: the same level in every component. Calibrated and device greys are the same here.
    static Color white(double level, double alpha) { return deviceRGB(level, level, level, alpha); }
    static Color whiteColor() { return white(1, 1); }
    static Color blackColor() { return white(0, 1); }

    bool operator==(const Color&) const = default;
};

// "%.2f %.2f %.2f %.2f" of the components, independent of the process locale.
std::string stringFromColor(const Color& color);
// The colour of a string of exactly four parts separated by single spaces (a part that is not a
// number reads 0); nullopt for anything else, non-strings included.
std::optional<Color> colorFromString(const Value& value);

}  // namespace kvn

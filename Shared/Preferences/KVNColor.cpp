/*
 * Clamps colour components into 0-1 and turns colours into and out of the four-number strings that
 * preferences store.
 */
#include "Shared/Preferences/KVNColor.h"

#include "Platform/Foundation/StringNumbers.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace kvn {

static double clampComponent(double v)
{
    // Every comparison with NaN is false, so without this test NaN would pass through the clamp
    // unchanged.
    if (std::isnan(v)) return 0;
    return v < 0 ? 0 : (v > 1 ? 1 : v);
}

Color Color::deviceRGB(double red, double green, double blue, double alpha)
{
    return {clampComponent(red), clampComponent(green), clampComponent(blue), clampComponent(alpha)};
}

std::string stringFromColor(const Color& color)
{
    std::string out;
    for (double component : {color.red, color.green, color.blue, color.alpha}) {
        char buffer[32];
        // to_chars does not consult the locale; fixed with precision 2 writes 1 as "1.00", so
        // white gives "1.00 1.00 1.00 1.00".
        auto result = std::to_chars(buffer, buffer + sizeof buffer, component, std::chars_format::fixed, 2);
        if (!out.empty()) out += ' ';
        out.append(buffer, result.ptr);
    }
    return out;
}

std::optional<Color> colorFromString(const Value& value)
{
    if (!value.isString()) return std::nullopt;
    std::string_view text = value.stringValue();
    std::vector<double> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t space = text.find(' ', start);
        std::string_view part = text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
        parts.push_back(stringDoubleValue(part));
        // Splitting stops once a fifth part appears: "1  2 3 4" with a double space yields "1",
        // "", "2", "3", "4" and is rejected below.
        if (parts.size() > 4 || space == std::string_view::npos) break;
        start = space + 1;
    }
    if (parts.size() != 4) return std::nullopt;
    // The platform reads each part as a single-precision float.
    auto f = [](double d) { return double(float(d)); };
    return Color::deviceRGB(f(parts[0]), f(parts[1]), f(parts[2]), f(parts[3]));
}

}  // namespace kvn

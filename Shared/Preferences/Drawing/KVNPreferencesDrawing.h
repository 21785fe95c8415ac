// Fonts, images and text direction of the preference module, for the app that draws with them.
// They link the windowing toolkit, so they are a library of their own beside the rest of the
// module (the store's imageNamed and networkIconNamed are defined there too): programs that draw
// nothing leave it out.
#pragma once

#include "Platform/AppKit/Graphics.h"

#include <cstdint>
#include <memory>

namespace kvn {

// The system font of the size at medium weight.
std::shared_ptr<kvn::appkit::NSFont> valueFontOfSize(std::int64_t size);
// The same with digits of one width, so changing figures keep their place.
std::shared_ptr<kvn::appkit::NSFont> monoValueFontOfSize(std::int64_t size);

// From the running application's layout direction; left to right while no application runs.
bool isRTLLanguage();
// Labels keep to the side where reading starts, values to the other.
kvn::appkit::NSTextAlignment textAlignmentForLanguage();
kvn::appkit::NSTextAlignment valueTextAlignmentForLanguage();
// Leading to trailing for right to left, else left to right.
kvn::appkit::NSLayoutFormatOptions directionLayoutOptions();

}  // namespace kvn

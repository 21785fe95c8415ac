// The window server's private performance call, as far as the frame rate goes. The simulated machine
// gives the rate in its "FrameRate" section (a number); a machine without one reads 0.
#pragma once

#include <cstdint>

namespace kvn {

using CGSConnectionID = std::int32_t;
using CGError = std::int32_t;

inline constexpr CGError kCGErrorSuccess = 0;
inline constexpr CGError kCGErrorFailure = 1000;

// The process's default connection to the window server.
CGSConnectionID CGSDefaultConnection();

// The performance figures: the frame rate first, then three figures the simulation does not keep
// (0). Any pointer may be null. Answers kCGErrorFailure, leaving the outputs alone, for a connection
// that is not the default one.
CGError CGSGetPerformanceData(CGSConnectionID connection, float* frameRate, float* second, float* third,
    float* fourth);

}  // namespace kvn

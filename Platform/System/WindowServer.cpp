/*
 * Answers the window server's performance call from the machine's frame rate, only for the
 * connection ID that CGSDefaultConnection hands out.
 */
#include "Platform/System/WindowServer.h"

#include "Platform/System/Machine.h"

namespace kvn {

namespace {
constexpr CGSConnectionID kDefaultConnection = 0x2603;
}  // namespace

CGSConnectionID CGSDefaultConnection()
{
    return kDefaultConnection;
}

CGError CGSGetPerformanceData(CGSConnectionID connection, float* frameRate, float* second, float* third,
    float* fourth)
{
    if (connection != kDefaultConnection) return kCGErrorFailure;
    if (frameRate) *frameRate = Machine::shared().frameRate().floatValue();
    // The three figures not kept are zeroed when a pointer is given.
    for (float* unused : {second, third, fourth}) {
        if (unused) *unused = 0;
    }
    return kCGErrorSuccess;
}

}  // namespace kvn

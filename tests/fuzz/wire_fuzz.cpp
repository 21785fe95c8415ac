// Fuzz target for the service's frame and envelope decoder and the check of a decoded call against
// the daemon's interface (types and element caps), as a connection's queue runs them: whatever a
// client sends, they answer a message or nothing, within bounds, and never crash.
#include "Platform/XPC/Interface.h"
#include "Platform/XPC/Wire.h"
#include "Shared/Protocol/KVNProtocols.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using kvn::DaemonProtocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < kvn::xpc::kFrameHeaderSize) return 0;
    std::uint8_t header[kvn::xpc::kFrameHeaderSize] = {data[0], data[1], data[2], data[3]};
    auto length = kvn::xpc::frameLength(header, kvn::xpc::kServiceMaxMessage);
    std::string_view body(reinterpret_cast<const char*>(data) + 4, size - 4);
    if (length && *length < body.size()) body = body.substr(0, *length);
    auto message = kvn::xpc::decodeMessage(body, kvn::xpc::kServiceMaxMessage);
    if (message && message->kind == kvn::xpc::Message::Kind::Call) {
        // What a connection's queue does with a decoded call before it is served.
        (void)DaemonProtocol().checkCall(message->selector, message->seq.has_value(), message->args);
        (void)kvn::xpc::encodeFrame(*message, kvn::xpc::kClientMaxMessage);
    }
    return 0;
}

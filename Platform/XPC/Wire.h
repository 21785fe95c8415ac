// The service's wire form: each message is a 4-byte big-endian length and that many bytes of binary
// property list. A message is a dictionary:
//   call:  {"op": "call",  "sel": "<selector>", "args": [...], "seq": n}   ("seq" only when a reply is wanted)
//   reply: {"op": "reply", "seq": n, "args": [...]}
#pragma once

#include "Platform/Foundation/BinaryPlistWriter.h"
#include "Platform/Foundation/Value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kvn::xpc {

inline constexpr std::size_t kServiceMaxMessage = 1u << 20;  // what the daemon accepts from a client
inline constexpr std::size_t kClientMaxMessage = 16u << 20;  // what a client accepts from the daemon
inline constexpr std::size_t kFrameHeaderSize = 4;

// The body length announced by a frame header, or nullopt when it is 0 or above maxBytes.
std::optional<std::uint32_t> frameLength(const std::uint8_t (&header)[kFrameHeaderSize], std::size_t maxBytes);

struct Message {
    enum class Kind { Call, Reply };
    Kind kind = Kind::Call;
    std::string selector;              // calls only
    kvn::ValueArray args;
    std::optional<std::int64_t> seq;   // always present in replies
};

// Header and body of one message; nullopt when it cannot be encoded within maxBytes. The arguments are
// written straight from the message (the second form is there for callers that hand theirs over).
std::optional<std::string> encodeFrame(const Message& message, std::size_t maxBytes);
std::optional<std::string> encodeFrame(Message&& message, std::size_t maxBytes);

// Header and body of a call whose arguments `writeArguments` writes into the message's argument
// array as it is encoded, for arguments too large to build as values first; nullopt when they make
// no valid message or it does not fit within maxBytes.
std::optional<std::string> encodeCallFrame(
    const std::string& selector, const std::function<void(kvn::BinaryPlistStream&)>& writeArguments, std::size_t maxBytes);

// Decodes one frame body. Refuses, with nullopt, a body that is not a binary or XML property list
// within maxBytes and the nesting limit, or that is not a well-formed call or reply.
std::optional<Message> decodeMessage(std::string_view body, std::size_t maxBytes);

}  // namespace kvn::xpc

/*
 * Builds and parses the length-prefixed property-list frames of the wire form. Both encoders go
 * through envelopeFrame, which streams the envelope dictionary, lets a callback fill the argument
 * array, then puts the big-endian body length in front. A reader takes frameLength from the first
 * four bytes, reads that many bytes and hands them to decodeMessage. maxBytes bounds the body
 * only, never the four header bytes, on the writing side and on the reading side.
 */
#include "Platform/XPC/Wire.h"

namespace kvn::xpc {

namespace {

// A message's envelope ("args", "op", "sel" for a call, "seq" when given) with its length header in front;
// `writeArguments` writes the members of the argument array.
std::optional<std::string> envelopeFrame(Message::Kind kind, std::string_view selector, std::optional<std::int64_t> seq,
    const std::function<void(kvn::BinaryPlistStream&)>& writeArguments, std::size_t maxBytes)
{
    kvn::BinaryPlistStream envelope;
    envelope.beginDictionary();
    envelope.key("args");
    envelope.beginArray();
    writeArguments(envelope);
    envelope.end();
    envelope.key("op");
    envelope.string(kind == Message::Kind::Call ? "call" : "reply");
    if (kind == Message::Kind::Call) {
        envelope.key("sel");
        envelope.string(selector);
    }
    if (seq) {
        envelope.key("seq");
        envelope.integer(*seq);
    }
    envelope.end();
    std::optional<std::string> frame = envelope.finish();
    // An empty or oversized body is refused here, which matches frameLength refusing 0 and
    // anything above maxBytes on the reading side.
    if (!frame || frame->empty() || frame->size() > maxBytes) return std::nullopt;
    const auto n = static_cast<std::uint32_t>(frame->size());
    // Big-endian: a 300-byte body gives the header bytes 0, 0, 1, 44.
    const char header[kFrameHeaderSize] = {static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
        static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
    frame->insert(0, header, kFrameHeaderSize);
    return frame;
}

}  // namespace

std::optional<std::uint32_t> frameLength(const std::uint8_t (&header)[kFrameHeaderSize], std::size_t maxBytes)
{
    std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
        (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    // Zero is refused because every encoded body is non-empty.
    if (n == 0 || n > maxBytes) return std::nullopt;
    return n;
}

std::optional<std::string> encodeFrame(const Message& message, std::size_t maxBytes)
{
    return envelopeFrame(message.kind, message.selector, message.seq, [&](kvn::BinaryPlistStream& stream) {
        for (const kvn::Value& argument : message.args) stream.value(argument);
    }, maxBytes);
}

std::optional<std::string> encodeFrame(Message&& message, std::size_t maxBytes)
{
    // The cast selects the const overload; without it this call would resolve to itself and
    // recurse.
    return encodeFrame(static_cast<const Message&>(message), maxBytes);
}

std::optional<std::string> encodeCallFrame(
    const std::string& selector, const std::function<void(kvn::BinaryPlistStream&)>& writeArguments, std::size_t maxBytes)
{
    // An empty selector is refused because decodeMessage rejects a call without one. No seq is
    // written, so these calls never ask for a reply.
    if (selector.empty()) return std::nullopt;
    return envelopeFrame(Message::Kind::Call, selector, std::nullopt, writeArguments, maxBytes);
}

std::optional<Message> decodeMessage(std::string_view body, std::size_t maxBytes)
{
    auto decoded = kvn::decodePlist(body, maxBytes);
    if (!decoded || !decoded->isDictionary()) return std::nullopt;
    const kvn::Value& env = *decoded;
    const kvn::Value& op = env["op"];
    const kvn::Value& args = env["args"];
    const kvn::Value& seq = env["seq"];
    if (!op.isString() || !args.isArray()) return std::nullopt;
    // contains separates a missing seq, which is allowed, from a seq of the wrong type, which is
    // refused; the type test alone would let a non-integer seq pass as absent.
    if (env.contains("seq") && !seq.isInteger()) return std::nullopt;

    Message m;
    m.args = args.arrayValue();
    if (seq.isInteger()) m.seq = seq.integerValue();
    if (op.stringValue() == "call") {
        const kvn::Value& sel = env["sel"];
        if (!sel.isString() || sel.stringValue().empty()) return std::nullopt;
        m.kind = Message::Kind::Call;
        m.selector = sel.stringValue();
        return m;
    }
    // A reply must carry a seq, but a call may lack one. Any other op, or a reply without a seq,
    // falls through to nullopt.
    if (op.stringValue() == "reply" && m.seq) {
        m.kind = Message::Kind::Reply;
        return m;
    }
    return std::nullopt;
}

}  // namespace kvn::xpc

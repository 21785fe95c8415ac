#include "Platform/XPC/Wire.h"

namespace kvn::xpc {

namespace {

// The length header and the body.
std::optional<std::string> frameOf(const std::optional<std::string>& body, std::size_t maxBytes)
{
    if (!body || body->empty() || body->size() > maxBytes) return std::nullopt;
    std::string frame;
    frame.reserve(kFrameHeaderSize + body->size());
    auto n = static_cast<std::uint32_t>(body->size());
    frame.push_back(static_cast<char>(n >> 24));
    frame.push_back(static_cast<char>((n >> 16) & 0xff));
    frame.push_back(static_cast<char>((n >> 8) & 0xff));
    frame.push_back(static_cast<char>(n & 0xff));
    frame.append(*body);
    return frame;
}

}  // namespace

std::optional<std::uint32_t> frameLength(const std::uint8_t (&header)[kFrameHeaderSize], std::size_t maxBytes)
{
    std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
        (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (n == 0 || n > maxBytes) return std::nullopt;
    return n;
}

std::optional<std::string> encodeFrame(const Message& message, std::size_t maxBytes)
{
    return encodeFrame(Message(message), maxBytes);
}

std::optional<std::string> encodeFrame(Message&& message, std::size_t maxBytes)
{
    kvn::Value envelope = kvn::Value::dictionary();
    if (message.kind == Message::Kind::Call) {
        envelope.set("op", "call");
        envelope.set("sel", message.selector);
    } else {
        envelope.set("op", "reply");
    }
    envelope.set("args", kvn::Value(std::move(message.args)));
    if (message.seq) envelope.set("seq", kvn::Value::integer(*message.seq));

    return frameOf(kvn::encodePlist(envelope, kvn::PlistFormat::Binary), maxBytes);
}

std::optional<std::string> encodeCallFrame(
    const std::string& selector, const std::function<void(kvn::BinaryPlistStream&)>& writeArguments, std::size_t maxBytes)
{
    if (selector.empty()) return std::nullopt;
    kvn::BinaryPlistStream envelope;
    envelope.beginDictionary();
    envelope.key("args");
    envelope.beginArray();
    writeArguments(envelope);
    envelope.end();
    envelope.key("op");
    envelope.string("call");
    envelope.key("sel");
    envelope.string(selector);
    envelope.end();
    return frameOf(envelope.finish(), maxBytes);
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
    if (op.stringValue() == "reply" && m.seq) {
        m.kind = Message::Kind::Reply;
        return m;
    }
    return std::nullopt;
}

}  // namespace kvn::xpc

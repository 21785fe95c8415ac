/*
 * Checks the XPC wire format in both directions. frameLength reads a four-byte length header and
 * checks it against a size limit. encodeFrame puts that header in front of a binary-plist
 * envelope, and decodeMessage turns the body after the header back into a Message or refuses it.
 * Envelopes are also built here by hand as dictionaries with op, sel, args and seq keys, so that
 * each malformed shape reaches the decoder directly. Interface::fits is tested alongside, matching
 * argument lists against declared type masks.
 */
#include "Platform/XPC/Interface.h"
#include "Platform/XPC/Wire.h"

#include <gtest/gtest.h>

#include <cstring>

using kvn::Value;
using namespace kvn::xpc;

namespace {

// Gives the raw binary plist of an envelope with no length header, the same bytes decodeMessage
// takes after a frame's first four.
std::string bodyOf(const Value& envelope)
{
    return *kvn::encodePlist(envelope, kvn::PlistFormat::Binary);
}

TEST(WireTest, FrameLengthRefusesEmptyAndOversizeFrames)
{
    // Each header reads big-endian: {0, 0x10, 0, 0} is 0x00100000, or 1 << 20, which the service
    // limit still admits. One more byte is refused, and so are a zero length and any length with
    // the top byte set.
    struct Case {
        std::uint8_t header[4];
        std::optional<std::uint32_t> expected;
    } cases[] = {
        {{0, 0, 0, 0}, std::nullopt},
        {{0, 0, 0, 1}, 1u},
        {{0, 0x10, 0, 0}, 1u << 20},
        {{0, 0x10, 0, 1}, std::nullopt},
        {{0x80, 0, 0, 0}, std::nullopt},
        {{0xff, 0xff, 0xff, 0xff}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frameLength(c.header, kServiceMaxMessage), c.expected);
    }
}

TEST(WireTest, CallAndReplyRoundTripThroughFrames)
{
    Message call;
    call.selector = "startRequestWithKey:interval:";
    call.args = {Value::integer(8), Value::integer(2)};
    auto frame = encodeFrame(call, kServiceMaxMessage);
    ASSERT_TRUE(frame);
    // The header must state exactly the body's size, without its own four bytes, so the rest of
    // the frame can be taken as the body.
    std::uint8_t header[4];
    std::memcpy(header, frame->data(), 4);
    ASSERT_EQ(frameLength(header, kServiceMaxMessage), frame->size() - 4);
    auto decoded = decodeMessage(std::string_view(*frame).substr(4), kServiceMaxMessage);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->kind, Message::Kind::Call);
    EXPECT_EQ(decoded->selector, call.selector);
    EXPECT_EQ(decoded->args, call.args);
    // A call carries no sequence number; only a reply must have one, as the malformed cases below
    // require.
    EXPECT_FALSE(decoded->seq);

    Message reply;
    reply.kind = Message::Kind::Reply;
    reply.seq = 7;
    // The real and the integer must come back as their own kinds, not both as generic numbers.
    reply.args = {Value::real(6.6), Value::integer(1177)};
    auto replyFrame = encodeFrame(reply, kClientMaxMessage);
    ASSERT_TRUE(replyFrame);
    auto back = decodeMessage(std::string_view(*replyFrame).substr(4), kClientMaxMessage);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, Message::Kind::Reply);
    EXPECT_EQ(back->seq, 7);
    EXPECT_TRUE(back->args[0].isReal());
    EXPECT_TRUE(back->args[1].isInteger());
}

TEST(WireTest, MalformedEnvelopesAreRefused)
{
    // Each envelope breaks one rule: a top-level array, a missing or empty sel, args that is not
    // an array, seq given as a string, a reply with no seq, an unknown op, or an op that is not a
    // string.
    const Value cases[] = {
        Value::array({Value("call")}),
        Value::dictionary({{"op", "call"}, {"args", Value::array()}}),                      // no selector
        Value::dictionary({{"op", "call"}, {"sel", ""}, {"args", Value::array()}}),         // empty selector
        Value::dictionary({{"op", "call"}, {"sel", "exists:"}, {"args", "x"}}),             // args not an array
        Value::dictionary({{"op", "call"}, {"sel", "exists:"}, {"args", Value::array()}, {"seq", "1"}}),
        Value::dictionary({{"op", "reply"}, {"args", Value::array()}}),                     // reply without seq
        Value::dictionary({{"op", "push"}, {"sel", "exists:"}, {"args", Value::array()}}),
        Value::dictionary({{"op", Value::integer(1)}, {"args", Value::array()}}),
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(decodeMessage(bodyOf(c), kServiceMaxMessage)) << c.description();
    }
    // An empty body, and a body that starts like a binary plist but holds no valid content, must
    // both be refused.
    EXPECT_FALSE(decodeMessage("", kServiceMaxMessage));
    EXPECT_FALSE(decodeMessage("bplist00garbage", kServiceMaxMessage));
}

TEST(InterfaceTest, ArgumentsMustFitTheirDeclaredTypesAtEveryDepth)
{
    // One argument: an array whose elements, and anything nested in them, may only be
    // dictionaries, arrays, strings or numbers. The data value in dataInside sits two levels down
    // and still fails, and the argument count must match exactly.
    const std::vector<ArgSpec> sensorList{{kArray, kDictionary | kArray | kString | kNumber}};
    const Value goodList = Value::array({Value::dictionary({{"key", "TC0P"}, {"type", Value::integer(0)},
        {"nested", Value::array({Value::real(1.5), Value::boolean(true)})}})});
    const Value dataInside = Value::array({Value::dictionary({{"key", Value::data("x", 1)}})});

    EXPECT_TRUE(Interface::fits(sensorList, {goodList}));
    EXPECT_FALSE(Interface::fits(sensorList, {dataInside}));
    EXPECT_FALSE(Interface::fits(sensorList, {}));                       // missing argument
    EXPECT_FALSE(Interface::fits(sensorList, {goodList, goodList}));     // extra argument
    EXPECT_FALSE(Interface::fits(sensorList, {Value::dictionary()}));    // wrong top type
    EXPECT_TRUE(Interface::fits({kIntegerArg, kIntegerArg}, {Value::integer(1), Value::integer(2)}));
    EXPECT_FALSE(Interface::fits({kIntegerArg}, {Value::real(1.0)}));
    EXPECT_FALSE(Interface::fits({kIntegerArg}, {Value("1")}));
    // kNumberArg admits a boolean, while kIntegerArg admits neither a real nor a numeric string.
    EXPECT_TRUE(Interface::fits({kNumberArg}, {Value::boolean(true)}));
}

TEST(WireTest, LargeMessagesDecodeAsTheyWereEncoded)
{
    // Past 64 KiB the encoder writes three-byte offsets.
    for (std::size_t size : {std::size_t{100}, std::size_t{70000}, std::size_t{5} << 20}) {
        // The 5 MiB case passes only if kClientMaxMessage admits a 5 MiB data argument plus its
        // envelope.
        Message reply;
        reply.kind = Message::Kind::Reply;
        reply.seq = 7;
        std::string bytes(size, 'x');
        reply.args = {Value::data(bytes.data(), bytes.size())};
        auto frame = encodeFrame(reply, kClientMaxMessage);
        ASSERT_TRUE(frame) << size;
        auto decoded = decodeMessage(std::string_view(*frame).substr(kFrameHeaderSize), kClientMaxMessage);
        ASSERT_TRUE(decoded) << size;
        EXPECT_EQ(decoded->args[0].dataValue().size(), size);
    }
}

}  // namespace

// An interface is the table of selectors that one side of a connection exports, with the types each
// argument and reply argument may hold (the allowed classes). A call that does not fit is dropped.
#pragma once

#include "Platform/Foundation/Value.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::xpc {

// Sets of value types.
enum TypeSet : std::uint32_t {
    kBoolean = 1u << 0,
    kInteger = 1u << 1,
    kReal = 1u << 2,
    kString = 1u << 3,
    kData = 1u << 4,
    kDate = 1u << 5,
    kArray = 1u << 6,
    kDictionary = 1u << 7,
    kNumber = kBoolean | kInteger | kReal,                    // the platform's number object
    kPropertyList = kNumber | kString | kData | kDate | kArray | kDictionary,
};

// The most elements an array or dictionary argument of an incoming call may hold, unless its
// description says otherwise: larger ones are refused before the call runs.
inline constexpr std::size_t kMaxArgumentElements = 4096;

// What one argument may be: its own type, the types allowed for every value nested inside it, and
// for an array or dictionary of an incoming call, how many elements it may hold.
struct ArgSpec {
    std::uint32_t self = 0;
    std::uint32_t nested = 0;
    std::size_t maxElements = kMaxArgumentElements;
};

inline constexpr ArgSpec kIntegerArg{kInteger, 0};
inline constexpr ArgSpec kNumberArg{kNumber, 0};
inline constexpr ArgSpec kBoolArg{kBoolean, 0};
inline constexpr ArgSpec kStringArg{kString, 0};

struct Method {
    std::string selector;
    std::vector<ArgSpec> args;
    bool hasReply = false;
    std::vector<ArgSpec> replyArgs;
};

class Interface {
public:
    Interface(std::string name, std::initializer_list<Method> methods) : name_(std::move(name)), methods_(methods) {}
    const std::string& name() const { return name_; }
    const Method* find(std::string_view selector) const;
    const std::vector<Method>& methods() const { return methods_; }

    // Whether the values fit, one value per argument description; nesting is checked to any depth.
    static bool fits(const std::vector<ArgSpec>& specs, const kvn::ValueArray& values);
    // The index of the first array or dictionary that holds more elements than its description
    // allows, or nullopt.
    static std::optional<std::size_t> oversized(const std::vector<ArgSpec>& specs, const kvn::ValueArray& values);

    // How an incoming call meets this interface: the method it calls, or why it is refused.
    struct CallCheck {
        enum class Result { Accepted, UnknownSelector, DoesNotFit, Oversized };
        Result result = Result::UnknownSelector;
        const Method* method = nullptr;
        std::size_t argument = 0;  // the oversized argument
    };
    CallCheck checkCall(std::string_view selector, bool wantsReply, const kvn::ValueArray& args) const;

private:
    std::string name_;
    std::vector<Method> methods_;
};

}  // namespace kvn::xpc

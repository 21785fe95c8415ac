/*
 * Checks an incoming call against the interface's method table. checkCall first looks up the
 * selector, then compares the reply flag and argument count, then each argument's type bits,
 * including nested values at any depth. It checks container element counts last, so Oversized is
 * reported only for a call that otherwise fits.
 */
#include "Platform/XPC/Interface.h"

namespace kvn::xpc {

namespace {

// Maps a value's type to its single TypeSet bit. Null maps to 0, so it matches no set and is
// refused wherever a bit is required.
std::uint32_t typeBit(const kvn::Value& v)
{
    switch (v.type()) {
    case kvn::Value::Type::Boolean: return kBoolean;
    case kvn::Value::Type::Integer: return kInteger;
    case kvn::Value::Type::Real: return kReal;
    case kvn::Value::Type::String: return kString;
    case kvn::Value::Type::Data: return kData;
    case kvn::Value::Type::Date: return kDate;
    case kvn::Value::Type::Array: return kArray;
    case kvn::Value::Type::Dictionary: return kDictionary;
    case kvn::Value::Type::Null: return 0;
    }
    return 0;
}

// Walks only arrays and dictionaries, so a scalar always fits. Every element, and recursively
// everything inside it, must have its bit in `allowed`; for example, an array holding a dictionary
// fits only if `allowed` includes kDictionary.
bool nestedFit(const kvn::Value& v, std::uint32_t allowed)
{
    if (v.isArray()) {
        for (const auto& e : v.arrayValue()) {
            if (!(typeBit(e) & allowed) || !nestedFit(e, allowed)) return false;
        }
    } else if (v.isDictionary()) {
        for (const auto& [key, e] : v.dictionaryValue()) {
            if (!(typeBit(e) & allowed) || !nestedFit(e, allowed)) return false;
        }
    }
    return true;
}

}  // namespace

const Method* Interface::find(std::string_view selector) const
{
    for (const auto& m : methods_) {
        if (m.selector == selector) return &m;
    }
    return nullptr;
}

bool Interface::fits(const std::vector<ArgSpec>& specs, const kvn::ValueArray& values)
{
    if (specs.size() != values.size()) return false;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (!(typeBit(values[i]) & specs[i].self)) return false;
        if (!nestedFit(values[i], specs[i].nested)) return false;
    }
    return true;
}

std::optional<std::size_t> Interface::oversized(const std::vector<ArgSpec>& specs, const kvn::ValueArray& values)
{
    for (std::size_t i = 0; i < specs.size() && i < values.size(); ++i) {
        const kvn::Value& v = values[i];
        // Only the argument's own element count is limited here, not the counts of containers
        // nested inside it.
        if ((v.isArray() || v.isDictionary()) && v.count() > specs[i].maxElements) return i;
    }
    return std::nullopt;
}

Interface::CallCheck Interface::checkCall(std::string_view selector, bool wantsReply, const kvn::ValueArray& args) const
{
    CallCheck check;
    check.method = find(selector);
    if (!check.method) return check;
    // Once the selector is known, any later refusal reports DoesNotFit instead of the default
    // UnknownSelector.
    check.result = CallCheck::Result::DoesNotFit;
    if (check.method->hasReply != wantsReply || !fits(check.method->args, args)) return check;
    if (auto index = oversized(check.method->args, args)) {
        check.result = CallCheck::Result::Oversized;
        check.argument = *index;
        return check;
    }
    check.result = CallCheck::Result::Accepted;
    return check;
}

}  // namespace kvn::xpc

/*
 * Implements the value type's conversions, lookups and mutation, and the process's replaceable
 * clock. Each reader inspects the variant with std::get_if or type(). A reader that finds another
 * type returns, by reference, a process-lifetime empty object or the shared null, so callers may
 * keep those references. Mutators first turn the value into the container they need, dropping
 * whatever it held. The clock is a function pointer stored atomically, so tests can swap it while
 * other threads read the time.
 */
#include "Platform/Foundation/Value.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>

namespace kvn {
namespace {

// Shared empty results for the reference-returning readers. They live for the whole process, so a
// reference handed out for a wrong-typed read never dangles.
const std::string kEmptyString;
const ValueData kEmptyData;
const ValueArray kEmptyArray;
const ValueDictionary kEmptyDictionary;

// Equal as numbers, or the very same bits (so that a NaN equals the NaN it was copied from).
bool sameReal(double a, double b)
{
    // With == alone a NaN would be unequal to itself; the byte comparison catches an identical
    // copy. +0 and -0 still compare equal through ==.
    return a == b || std::memcmp(&a, &b, sizeof a) == 0;
}

// A real as an integer: toward zero, saturating at the ends of the range; NaN is 0.
std::int64_t saturatingInteger(double d)
{
    if (std::isnan(d))
        return 0;
    // 2^63 is exactly representable; every double below it converts without overflow.
    constexpr double kLimit = 9223372036854775808.0;
    // Example: 1e19 gives INT64_MAX and -2.7 gives -2 by truncation. -2^63 itself passes both
    // tests and converts exactly to INT64_MIN.
    if (d >= kLimit)
        return std::numeric_limits<std::int64_t>::max();
    if (d < -kLimit)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

}  // namespace

Value Value::data(const void* bytes, std::size_t length)
{
    // A null pointer or a zero length gives an empty data value, not null, so isData still holds.
    if (bytes == nullptr || length == 0)
        return Value(ValueData{});
    const auto* begin = static_cast<const std::uint8_t*>(bytes);
    return Value(ValueData(begin, begin + length));
}

bool Value::boolValue() const
{
    switch (type()) {
    case Type::Boolean:
        return std::get<bool>(v_);
    case Type::Integer:
        return std::get<std::int64_t>(v_) != 0;
    case Type::Real: {
        const double d = std::get<double>(v_);
        return !std::isnan(d) && d != 0;
    }
    // Strings, data, dates and containers read false whatever they hold.
    default:
        return false;
    }
}

std::int64_t Value::integerValue() const
{
    switch (type()) {
    case Type::Boolean:
        return std::get<bool>(v_) ? 1 : 0;
    case Type::Integer:
        return std::get<std::int64_t>(v_);
    case Type::Real:
        return saturatingInteger(std::get<double>(v_));
    default:
        return 0;
    }
}

double Value::doubleValue() const
{
    switch (type()) {
    case Type::Boolean:
        return std::get<bool>(v_) ? 1 : 0;
    case Type::Integer:
        // Integers beyond 2^53 round to the nearest double here.
        return static_cast<double>(std::get<std::int64_t>(v_));
    case Type::Real:
        return std::get<double>(v_);
    default:
        return 0;
    }
}

const std::string& Value::stringValue() const
{
    const auto* s = std::get_if<std::string>(&v_);
    // The reference is to the stored string while this value holds it; a mutation that changes
    // this value's type destroys that string.
    return s ? *s : kEmptyString;
}

const ValueData& Value::dataValue() const
{
    const auto* d = std::get_if<ValueData>(&v_);
    return d ? *d : kEmptyData;
}

double Value::dateValue() const
{
    const auto* d = std::get_if<ValueDate>(&v_);
    return d ? d->secondsSince1970 : 0;
}

const ValueArray& Value::arrayValue() const
{
    const auto* a = std::get_if<ValueArray>(&v_);
    return a ? *a : kEmptyArray;
}

const ValueDictionary& Value::dictionaryValue() const
{
    const auto* d = std::get_if<ValueDictionary>(&v_);
    return d ? *d : kEmptyDictionary;
}

const Value& Value::operator[](std::string_view key) const
{
    const auto* d = std::get_if<ValueDictionary>(&v_);
    if (d == nullptr)
        return null();
    // The dictionary's transparent comparator lets find take the string_view without building a
    // std::string.
    const auto it = d->find(key);
    return it == d->end() ? null() : it->second;
}

const Value& Value::operator[](std::size_t index) const
{
    const auto* a = std::get_if<ValueArray>(&v_);
    return a != nullptr && index < a->size() ? (*a)[index] : null();
}

bool Value::contains(std::string_view key) const
{
    const auto* d = std::get_if<ValueDictionary>(&v_);
    return d != nullptr && d->find(key) != d->end();
}

std::size_t Value::count() const
{
    if (const auto* a = std::get_if<ValueArray>(&v_))
        return a->size();
    if (const auto* d = std::get_if<ValueDictionary>(&v_))
        return d->size();
    return 0;
}

Value& Value::set(std::string key, Value value)
{
    ValueDictionary& d = mutableDictionary();
    // insert_or_assign overwrites an existing key's value. The reference returned is the map
    // node's, which stays valid until that key is removed or this value stops being a dictionary.
    return d.insert_or_assign(std::move(key), std::move(value)).first->second;
}

bool Value::remove(std::string_view key)
{
    auto* d = std::get_if<ValueDictionary>(&v_);
    if (d == nullptr)
        return false;
    const auto it = d->find(key);
    if (it == d->end())
        return false;
    d->erase(it);
    return true;
}

Value& Value::append(Value value)
{
    // The reference points into the vector, so a later append that grows the array invalidates it.
    return mutableArray().emplace_back(std::move(value));
}

ValueArray& Value::mutableArray()
{
    if (!isArray())
        v_ = ValueArray{};
    return std::get<ValueArray>(v_);
}

ValueDictionary& Value::mutableDictionary()
{
    if (!isDictionary())
        v_ = ValueDictionary{};
    return std::get<ValueDictionary>(v_);
}

bool Value::operator==(const Value& other) const
{
    // Different types never compare equal, so the integer 1 and the real 1.0 differ.
    if (type() != other.type())
        return false;
    switch (type()) {
    case Type::Null:
        return true;
    case Type::Real:
        return sameReal(std::get<double>(v_), std::get<double>(other.v_));
    case Type::Date:
        return sameReal(std::get<ValueDate>(v_).secondsSince1970, std::get<ValueDate>(other.v_).secondsSince1970);
    case Type::Array:
        // Vector and map equality call this operator on each element, so the NaN rule holds at any
        // depth. Dictionaries also need the same set of keys.
        return std::get<ValueArray>(v_) == std::get<ValueArray>(other.v_);
    case Type::Dictionary:
        return std::get<ValueDictionary>(v_) == std::get<ValueDictionary>(other.v_);
    default:
        // Booleans, integers, strings and data compare through the variant's own ==.
        return v_ == other.v_;
    }
}

const Value& Value::null()
{
    // Never destroyed (built in place, without allocating): threads that outlive main's return
    // (feeders, watchers) may still read it.
    alignas(Value) static unsigned char storage[sizeof(Value)];
    // The function-local static is initialized once, even under concurrent first calls. The object
    // built by placement new is never destroyed.
    static const Value* const kNull = new (storage) Value;
    return *kNull;
}

namespace {

double systemTime()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Example: tv_sec 10 and tv_nsec 500000000 give 10.5.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Starts at the system clock and is never set to null.
std::atomic<double (*)()> gTimeSource{&systemTime};

}  // namespace

double currentTime()
{
    // The acquire load pairs with the release store below, so a source installed by another thread
    // is seen together with whatever that thread set up before installing it.
    return gTimeSource.load(std::memory_order_acquire)();
}

void setCurrentTimeSourceForTesting(double (*source)())
{
    // A null argument stores the system clock instead, so currentTime never calls a null pointer.
    gTimeSource.store(source != nullptr ? source : &systemTime, std::memory_order_release);
}

}  // namespace kvn

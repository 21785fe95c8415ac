// A "bplist00" file: the header, every object once, a table of the objects' offsets, and a trailer
// that gives the widths of offsets and references, the number of objects, the root and where the
// table starts. Containers refer to their members by index in the offset table, and objects may
// stand in the file in any order.
//
// Scalars are encoded as they come and looked up by their encoded bytes in one open-addressing
// table: an equal one written before is shared. An encoding is self-delimiting, so bytes that match
// at an object's offset are that object. Containers are kept as lists of member indexes until the
// finish, when the number of objects, and so the width of a reference, is known. Apart from the
// output the stream holds 8 bytes an object and 4 a reference.
#include "Platform/Foundation/BinaryPlistWriter.h"

#include "Platform/Foundation/Utf8.h"
#include "Platform/Logging/Log.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kvn {
namespace {

using bplist::appendBigEndian;
using bplist::widthFor;

// Integers 0 to 2^32 - 1 take the smallest of 1, 2 or 4 unsigned bytes; the rest 8 signed.
void appendInteger(std::string& out, std::int64_t value)
{
    const std::size_t width = value < 0 ? 8 : widthFor(static_cast<std::uint64_t>(value));
    out.push_back(static_cast<char>(0x10 | std::countr_zero(width)));
    appendBigEndian(out, static_cast<std::uint64_t>(value), width);
}

// A marker whose low nibble holds a length below 15, or 15 and the length as an integer after it.
void appendMarker(std::string& out, unsigned high, std::size_t length)
{
    if (length < 15) {
        out.push_back(static_cast<char>(high << 4 | length));
        return;
    }
    out.push_back(static_cast<char>(high << 4 | 0xF));
    appendInteger(out, static_cast<std::int64_t>(length));
}

bool isAscii(std::string_view s)
{
    for (const char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// Non-ASCII strings are written as UTF-16 big-endian; `utf8` is well-formed.
void appendUtf16(std::string& out, std::string_view utf8)
{
    std::u16string units;
    units.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; k < length; ++k)
            c = c << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += length;
        if (c >= 0x10000) {
            c -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 | c >> 10));
            units.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(c));
        }
    }
    appendMarker(out, 0x6, units.size());
    for (const char16_t unit : units)
        appendBigEndian(out, unit, 2);
}

std::uint32_t mix(std::uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return static_cast<std::uint32_t>(x);
}

struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t indexPlusOne = 0;  // 0: empty
};

struct OpenContainer {
    bool dictionary = false;
    std::size_t first = 0;  // its members' indexes in `pending` from here (a dictionary's key, value, ...)
};

struct ClosedContainer {
    std::uint32_t index = 0;
    bool dictionary = false;
    std::uint32_t count = 0;  // members (a dictionary's pairs)
    std::size_t first = 0;    // its references in `refs` from here (a dictionary's keys, then its values)
};

// Property-list dates count from 2001-01-01; ours from 1970-01-01.
constexpr double kSecondsFrom1970To2001 = 978307200.0;

}  // namespace

struct BinaryPlistStream::State {
    std::string out{"bplist00"};
    std::vector<std::uint64_t> offsets;  // by object index; a container's is known at the finish
    std::vector<Slot> slots = std::vector<Slot>(1024);
    std::size_t used = 0;
    std::string scratch;  // the scalar being written
    std::vector<OpenContainer> open;
    std::vector<std::uint32_t> pending;
    std::vector<ClosedContainer> closed;
    std::vector<std::uint32_t> refs;
    std::optional<std::uint32_t> root;
    bool wantsKey = false;  // the innermost open container is a dictionary waiting for a key
    bool failed = false;
    // Keys whose text was repaired, by object index, to name them when they meet an equal key.
    std::map<std::uint32_t, std::string> repairedKeys;
    std::vector<std::uint32_t> keyScratch;
    std::size_t droppedValues = 0;
    std::string firstDroppedKey;

    // The pairs of a dictionary whose members are pending from `first` on, with each key's first
    // pair kept and the pairs of a key given again left out (counted); answers how many are kept,
    // moved to the front.
    std::size_t dropRepeatedKeys(std::size_t first, std::size_t pairs)
    {
        const auto keyAt = [&](std::size_t pair) { return pending[first + 2 * pair]; };
        bool repeated = false;
        if (pairs <= 8) {
            for (std::size_t i = 1; i < pairs && !repeated; ++i) {
                for (std::size_t j = 0; j < i && !repeated; ++j)
                    repeated = keyAt(i) == keyAt(j);
            }
        } else {
            keyScratch.clear();
            for (std::size_t i = 0; i < pairs; ++i)
                keyScratch.push_back(keyAt(i));
            std::sort(keyScratch.begin(), keyScratch.end());
            repeated = std::adjacent_find(keyScratch.begin(), keyScratch.end()) != keyScratch.end();
        }
        if (!repeated)
            return pairs;
        std::unordered_set<std::uint32_t> seen;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < pairs; ++i) {
            const std::uint32_t key = keyAt(i);
            if (!seen.insert(key).second) {
                if (droppedValues++ == 0) {
                    auto named = repairedKeys.find(key);
                    firstDroppedKey = named != repairedKeys.end() ? named->second : std::string();
                }
                continue;
            }
            pending[first + 2 * kept] = key;
            pending[first + 2 * kept + 1] = pending[first + 2 * i + 1];
            ++kept;
        }
        return kept;
    }

    std::uint32_t add(std::uint64_t offset)
    {
        offsets.push_back(offset);
        return static_cast<std::uint32_t>(offsets.size() - 1);
    }

    void grow()
    {
        std::vector<Slot> old(slots.size() * 2);
        old.swap(slots);
        const std::size_t mask = slots.size() - 1;
        for (const Slot& slot : old) {
            if (slot.indexPlusOne == 0)
                continue;
            std::size_t i = slot.hash & mask;
            while (slots[i].indexPlusOne != 0)
                i = (i + 1) & mask;
            slots[i] = slot;
        }
    }
};

BinaryPlistStream::BinaryPlistStream() : state_(std::make_unique<State>()) {}
BinaryPlistStream::~BinaryPlistStream() = default;

void BinaryPlistStream::member(std::uint32_t index)
{
    State& s = *state_;
    if (s.open.empty()) {
        if (s.root)
            s.failed = true;  // a second root
        s.root = index;
        return;
    }
    s.pending.push_back(index);
    if (s.open.back().dictionary)
        s.wantsKey = !s.wantsKey;
}

void BinaryPlistStream::scalar(std::string_view encoded)
{
    State& s = *state_;
    const unsigned marker = static_cast<unsigned char>(encoded.front()) >> 4;
    if (s.wantsKey && marker != 0x5 && marker != 0x6)
        s.failed = true;  // a dictionary's value where a key belongs
    const std::uint32_t hash = mix(std::hash<std::string_view>{}(encoded));
    const std::size_t mask = s.slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        Slot& slot = s.slots[i];
        if (slot.indexPlusOne == 0) {
            const std::uint32_t index = s.add(s.out.size());
            s.out.append(encoded);
            slot = Slot{hash, index + 1};
            if (++s.used * 2 > s.slots.size())
                s.grow();
            member(index);
            return;
        }
        if (slot.hash == hash && s.out.compare(s.offsets[slot.indexPlusOne - 1], encoded.size(), encoded) == 0) {
            member(slot.indexPlusOne - 1);
            return;
        }
    }
}

void BinaryPlistStream::beginArray()
{
    State& s = *state_;
    if (s.wantsKey || s.open.size() >= static_cast<std::size_t>(kPlistMaxDepth))
        s.failed = true;
    s.open.push_back(OpenContainer{false, s.pending.size()});
    s.wantsKey = false;
}

void BinaryPlistStream::beginDictionary()
{
    State& s = *state_;
    if (s.wantsKey || s.open.size() >= static_cast<std::size_t>(kPlistMaxDepth))
        s.failed = true;
    s.open.push_back(OpenContainer{true, s.pending.size()});
    s.wantsKey = true;
}

void BinaryPlistStream::end()
{
    State& s = *state_;
    if (s.open.empty() || (s.open.back().dictionary && !s.wantsKey)) {
        s.failed = true;  // nothing open, or a key without its value
        if (s.open.empty())
            return;
    }
    const OpenContainer container = s.open.back();
    s.open.pop_back();
    std::size_t members = s.pending.size() - container.first;
    if (container.dictionary && members >= 4)
        members = 2 * s.dropRepeatedKeys(container.first, members / 2);
    ClosedContainer closed{static_cast<std::uint32_t>(s.offsets.size()), container.dictionary,
        static_cast<std::uint32_t>(container.dictionary ? members / 2 : members), s.refs.size()};
    if (container.dictionary) {
        for (std::size_t i = 0; i + 1 < members; i += 2)
            s.refs.push_back(s.pending[container.first + i]);
        for (std::size_t i = 0; i + 1 < members; i += 2)
            s.refs.push_back(s.pending[container.first + i + 1]);
    } else {
        s.refs.insert(s.refs.end(), s.pending.begin() + static_cast<std::ptrdiff_t>(container.first), s.pending.end());
    }
    s.pending.resize(container.first);
    s.closed.push_back(closed);
    s.add(0);
    // An enclosing dictionary holds this container's key and waits for it as the value.
    s.wantsKey = !s.open.empty() && s.open.back().dictionary && (s.pending.size() - s.open.back().first) % 2 == 0;
    member(closed.index);
}

void BinaryPlistStream::key(std::string_view key)
{
    State& s = *state_;
    if (!s.wantsKey) {
        s.failed = true;
        return;
    }
    string(key);
    if (!key.empty() && (key.find('\0') != std::string_view::npos || !isValidUtf8(key)) && s.repairedKeys.size() < 64)
        s.repairedKeys.emplace(s.pending.back(), repairUtf8(key, true));
}

void BinaryPlistStream::string(std::string_view text)
{
    std::string repaired;
    if (text.find('\0') != std::string_view::npos || !isValidUtf8(text)) {
        repaired = repairUtf8(text, true);
        text = repaired;
    }
    std::string& out = state_->scratch;
    out.clear();
    if (isAscii(text)) {
        appendMarker(out, 0x5, text.size());
        out.append(text);
    } else {
        appendUtf16(out, text);
    }
    scalar(out);
}

void BinaryPlistStream::integer(std::int64_t i)
{
    state_->scratch.clear();
    appendInteger(state_->scratch, i);
    scalar(state_->scratch);
}

void BinaryPlistStream::real(double d)
{
    state_->scratch.assign(1, '\x23');
    appendBigEndian(state_->scratch, std::bit_cast<std::uint64_t>(d), 8);
    scalar(state_->scratch);
}

void BinaryPlistStream::boolean(bool b)
{
    state_->scratch.assign(1, b ? '\x09' : '\x08');
    scalar(state_->scratch);
}

void BinaryPlistStream::value(const Value& value)
{
    switch (value.type()) {
    case Value::Type::Null:
        string("");
        return;
    case Value::Type::Boolean:
        boolean(value.boolValue());
        return;
    case Value::Type::Integer:
        integer(value.integerValue());
        return;
    case Value::Type::Real:
        real(value.doubleValue());
        return;
    case Value::Type::String:
        string(value.stringValue());
        return;
    case Value::Type::Date:
        state_->scratch.assign(1, '\x33');
        appendBigEndian(state_->scratch, std::bit_cast<std::uint64_t>(value.dateValue() - kSecondsFrom1970To2001), 8);
        scalar(state_->scratch);
        return;
    case Value::Type::Data: {
        const ValueData& data = value.dataValue();
        state_->scratch.clear();
        appendMarker(state_->scratch, 0x4, data.size());
        state_->scratch.append(reinterpret_cast<const char*>(data.data()), data.size());
        scalar(state_->scratch);
        return;
    }
    case Value::Type::Array:
        beginArray();
        if (state_->failed)
            return;  // too deep: what is below cannot matter
        for (const Value& item : value.arrayValue())
            this->value(item);
        end();
        return;
    case Value::Type::Dictionary:
        beginDictionary();
        if (state_->failed)
            return;
        for (const auto& [name, item] : value.dictionaryValue()) {
            key(name);
            this->value(item);
        }
        end();
        return;
    }
}

std::optional<std::string> BinaryPlistStream::finish()
{
    State& s = *state_;
    if (s.failed || !s.open.empty() || !s.root)
        return std::nullopt;
    if (s.droppedValues > 0)
        plist_keys::reportRepeatedKeys(s.droppedValues, s.firstDroppedKey);
    const std::size_t refWidth = widthFor(s.offsets.size() - 1);
    for (const ClosedContainer& c : s.closed) {
        s.offsets[c.index] = s.out.size();
        appendMarker(s.out, c.dictionary ? 0xD : 0xA, c.count);
        const std::size_t refs = c.dictionary ? 2 * std::size_t{c.count} : c.count;
        for (std::size_t i = 0; i < refs; ++i)
            appendBigEndian(s.out, s.refs[c.first + i], refWidth);
    }
    std::uint64_t largest = 0;
    for (const std::uint64_t offset : s.offsets)
        largest = std::max(largest, offset);
    const std::uint64_t table = s.out.size();
    const std::size_t offsetWidth = widthFor(largest);
    s.out.reserve(s.out.size() + s.offsets.size() * offsetWidth + 32);
    for (const std::uint64_t offset : s.offsets)
        appendBigEndian(s.out, offset, offsetWidth);
    s.out.append(6, '\0');
    s.out.push_back(static_cast<char>(offsetWidth));
    s.out.push_back(static_cast<char>(refWidth));
    appendBigEndian(s.out, s.offsets.size(), 8);
    appendBigEndian(s.out, *s.root, 8);
    appendBigEndian(s.out, table, 8);
    s.root.reset();  // the file is handed over; a second finish gives nothing
    return std::move(s.out);
}

namespace plist_keys {

void reportRepeatedKeys(std::size_t dropped, std::string_view firstKey)
{
    // Outside text decides how often this happens: the first lines are written as they come, then
    // one a minute at most, which counts the values left out since the last.
    constexpr int kFreeLines = 10;
    constexpr auto kInterval = std::chrono::minutes(1);
    static std::mutex mutex;
    static int lines = 0;
    static std::size_t unreported = 0;
    static std::chrono::steady_clock::time_point nextLine{};
    {
        std::lock_guard lock(mutex);
        const auto now = std::chrono::steady_clock::now();
        if (lines >= kFreeLines && now < nextLine) {
            unreported += dropped;
            return;
        }
        ++lines;
        dropped += std::exchange(unreported, 0);
        nextLine = now + kInterval;
    }
    KVN_LOG("A property list was written without {} value{} whose key{} the same as an earlier key of its "
            "dictionary once text that is not UTF-8 is repaired; the first key's value is kept{}",
        dropped, dropped == 1 ? "" : "s", dropped == 1 ? " reads" : "s read",
        firstKey.empty() ? std::string() : " (the first such key: \"" + logging::escaped(firstKey) + "\")");
}

}  // namespace plist_keys

std::optional<std::string> writeBinaryPlist(const Value& value)
{
    if (value.isNull())
        return std::nullopt;
    BinaryPlistStream stream;
    stream.value(value);
    return stream.finish();
}

}  // namespace kvn

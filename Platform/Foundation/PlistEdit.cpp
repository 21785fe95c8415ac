/*
 * Rewrites the root dictionary of a binary property list by editing its object graph, without
 * decoding it into values. Graph::load checks the trailer and the offset table, then reads every
 * object the root reaches into a vector indexed by object number. Scalars keep their bytes as
 * views into the input, and containers keep lists of references. editBinaryPlist changes the
 * root's key and value references, grafting in each new key or value as its own encoded list whose
 * objects are appended and rebased. It then marks what the root still reaches, numbers those
 * objects in index order, and writes the objects, the offset table and the trailer afresh.
 */
#include "Platform/Foundation/PlistEdit.h"

#include "Platform/Foundation/BinaryPlistWriter.h"
#include "Platform/Foundation/Utf8.h"

#include <cstdint>
#include <vector>

namespace kvn {

namespace {

constexpr std::string_view kMagic = "bplist00";
// The trailer holds six leading bytes that are copied through, then the offset width, the
// reference width, and three 8-byte big-endian fields: the object count, the top index and the
// offset table position.
constexpr std::size_t kTrailerBytes = 32;

// Reads `width` bytes, most significant first; for example, bytes 01 02 give 0x0102. Widths up to
// 8 cannot overflow.
std::uint64_t readBigEndian(const unsigned char* p, std::size_t width)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | p[i];
    return value;
}

using bplist::appendBigEndian;
using bplist::widthFor;

// A container (high nibble A to D) leaves raw empty and is rebuilt from refs on output; every
// other kind leaves refs empty.
struct Object {
    unsigned high = 0;      // the marker's high nibble
    std::string_view raw;   // a scalar: its bytes as they stand
    std::vector<std::uint64_t> refs;  // a container: its references (a dictionary's keys, then values)
    bool container() const { return high == 0xA || high == 0xB || high == 0xC || high == 0xD; }
};

// The objects of one binary property list, each read when first reached from its root.
class Graph {
public:
    bool load(std::string_view bytes)
    {
        // The smallest input accepted is the magic, one object byte and the trailer.
        if (bytes.size() < kMagic.size() + 1 + kTrailerBytes || !bytes.starts_with(kMagic)) return false;
        data_ = reinterpret_cast<const unsigned char*>(bytes.data());
        const unsigned char* trailer = data_ + bytes.size() - kTrailerBytes;
        trailerHead_.assign(bytes.data() + bytes.size() - kTrailerBytes, 6);
        const std::size_t offsetSize = trailer[6];
        refSize_ = trailer[7];
        const std::uint64_t count = readBigEndian(trailer + 8, 8);
        top_ = readBigEndian(trailer + 16, 8);
        tableOffset_ = readBigEndian(trailer + 24, 8);
        const std::size_t tableEnd = bytes.size() - kTrailerBytes;
        // Dividing instead of multiplying count by offsetSize keeps the check from overflowing and
        // places the whole table before the trailer.
        if (offsetSize < 1 || offsetSize > 8 || refSize_ < 1 || refSize_ > 8 || count == 0 || top_ >= count
            || tableOffset_ < kMagic.size() || tableOffset_ > tableEnd || count > (tableEnd - tableOffset_) / offsetSize) {
            return false;
        }
        offsets_.resize(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            offsets_[i] = readBigEndian(data_ + tableOffset_ + i * offsetSize, offsetSize);
            // Every object starts after the magic and before the table, so parse can always read
            // its marker byte.
            if (offsets_[i] < kMagic.size() || offsets_[i] >= tableOffset_) return false;
        }
        // Objects the root never reaches stay nullopt and are never written.
        objects_.assign(count, std::nullopt);
        return read(top_);
    }

    std::uint64_t top() const { return top_; }
    const std::string& trailerHead() const { return trailerHead_; }
    std::vector<std::optional<Object>>& objects() { return objects_; }

private:
    // Reads the object and, breadth first, every object it reaches.
    bool read(std::uint64_t root)
    {
        std::vector<std::uint64_t> pending {root};
        while (!pending.empty()) {
            const std::uint64_t index = pending.back();
            pending.pop_back();
            // An object that is shared or on a cycle is parsed once, since objects_ is filled
            // before any of its references are popped.
            if (objects_[index]) continue;
            Object object;
            if (!parse(offsets_[index], object)) return false;
            for (std::uint64_t ref : object.refs) {
                // References are bounded here, before anything indexes objects_ with them.
                if (ref >= objects_.size()) return false;
                if (!objects_[ref]) pending.push_back(ref);
            }
            objects_[index] = std::move(object);
        }
        return true;
    }

    // The count after a marker: its low nibble, or an integer object that follows.
    bool readCount(unsigned low, std::size_t& pos, std::uint64_t& count) const
    {
        // A low nibble of 0xF means an integer object of 1, 2, 4 or 8 bytes follows; for example,
        // 0x5F 0x10 0x14 gives a count of 20 and moves pos past both bytes.
        if (low != 0xF) {
            count = low;
            return true;
        }
        if (pos >= tableOffset_ || (data_[pos] >> 4) != 0x1 || (data_[pos] & 0xF) > 3) return false;
        const std::size_t width = std::size_t {1} << (data_[pos] & 0xF);
        if (tableOffset_ - pos - 1 < width) return false;
        count = readBigEndian(data_ + pos + 1, width);
        pos += 1 + width;
        return true;
    }

    bool parse(std::size_t offset, Object& object) const
    {
        const unsigned marker = data_[offset];
        const unsigned high = marker >> 4, low = marker & 0xF;
        std::size_t pos = offset + 1;
        std::uint64_t length = 0;  // bytes after the marker (and its count)
        object.high = high;
        switch (high) {
        case 0x0: length = 0; break;                                    // null, false, true, fill
        // A low nibble of 0 to 4 gives 1 to 16 payload bytes.
        case 0x1: case 0x2: length = std::uint64_t {1} << low; if (low > 4) return false; break;  // integer, real
        case 0x3: length = 8; break;                                    // date
        // A UID with low nibble n has n + 1 bytes.
        case 0x8: length = low + 1; break;                              // UID
        case 0x4: case 0x5: case 0x7:                                   // data, ASCII and UTF-8 strings
            if (!readCount(low, pos, length)) return false;
            break;
        case 0x6: {                                                     // UTF-16 string
            // Dividing by 2 keeps the doubling below from overflowing and the characters before
            // the table.
            if (!readCount(low, pos, length) || length > (tableOffset_ - pos) / 2) return false;
            length *= 2;
            break;
        }
        case 0xA: case 0xB: case 0xC: case 0xD: {                       // array, ordered set, set, dictionary
            std::uint64_t count = 0;
            if (!readCount(low, pos, count)) return false;
            const std::uint64_t refs = high == 0xD ? 2 * count : count;
            // The count bound keeps 2 * count from overflowing, and the division places every
            // reference before the table.
            if (count > tableOffset_ || refs > (tableOffset_ - pos) / refSize_) return false;
            object.refs.reserve(refs);
            for (std::uint64_t k = 0; k < refs; ++k) object.refs.push_back(readBigEndian(data_ + pos + k * refSize_, refSize_));
            return true;
        }
        default: return false;
        }
        if (length > tableOffset_ - pos) return false;
        // raw spans the marker, any count integer and the payload, so appending it reproduces the
        // object byte for byte.
        object.raw = std::string_view(reinterpret_cast<const char*>(data_) + offset, pos - offset + length);
        return true;
    }

    // Points into the caller's bytes, which must outlive every raw view taken from them.
    const unsigned char* data_ = nullptr;
    std::size_t refSize_ = 0;
    std::uint64_t top_ = 0;
    std::uint64_t tableOffset_ = 0;
    std::string trailerHead_;
    // Object start positions from the table, indexed by object number.
    std::vector<std::uint64_t> offsets_;
    std::vector<std::optional<Object>> objects_;
};

// The text of a string object, as UTF-8 (nullopt for anything else).
std::optional<std::string> stringOf(const Object& object)
{
    std::string_view raw = object.raw;
    if (object.high != 0x5 && object.high != 0x6 && object.high != 0x7) return std::nullopt;
    // Past the marker and its count: the payload is the object's tail.
    std::size_t header = 1;
    // With an extended count, the header is the marker, the integer marker and its bytes; for
    // example, 0x5F 0x10 0x14 gives a header of 3.
    if ((static_cast<unsigned char>(raw[0]) & 0xF) == 0xF) header += 1 + (std::size_t {1} << (raw[1] & 0xF));
    std::string_view payload = raw.substr(header);
    if (object.high != 0x6) return std::string(payload);
    std::string text;
    for (std::size_t i = 0; i + 1 < payload.size(); i += 2) {
        std::uint32_t unit = readBigEndian(reinterpret_cast<const unsigned char*>(payload.data() + i), 2);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < payload.size()) {
            const std::uint32_t next = readBigEndian(reinterpret_cast<const unsigned char*>(payload.data() + i + 2), 2);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // Joins a surrogate pair; for example, D83D DE00 gives 0x10000 + (0x3D << 10) +
                // 0x200 = 0x1F600.
                unit = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
                i += 2;
            }
        }
        appendUtf8(text, unit);
    }
    return text;
}

// Adds the objects of `value`, encoded on its own, to `objects`; answers the index of its root.
std::optional<std::uint64_t> graft(std::vector<std::optional<Object>>& objects, std::vector<std::string>& storage,
    const Value& value)
{
    // Encoding the value alone and loading it back gives its objects the same form as the
    // original's.
    std::optional<std::string> encoded = encodePlist(value, PlistFormat::Binary);
    if (!encoded) return std::nullopt;
    storage.push_back(std::move(*encoded));  // the grafted scalars' bytes live here
    Graph part;
    if (!part.load(storage.back())) return std::nullopt;
    const std::uint64_t base = objects.size();
    for (auto& object : part.objects()) {
        if (object) {
            // The part numbers its objects from 0, and adding base points them at the appended
            // copies; with 10 objects already present, the part's object 2 becomes 12.
            for (auto& ref : object->refs) ref += base;
        }
        objects.push_back(std::move(object));
    }
    return base + part.top();
}

}  // namespace

std::optional<std::string> editBinaryPlist(std::string_view bytes, const ValueDictionary& changes)
{
    Graph graph;
    if (!graph.load(bytes)) return std::nullopt;
    auto& objects = graph.objects();
    const std::uint64_t top = graph.top();
    // objects[top] is always loaded, because load reads from the top.
    if (objects[top]->high != 0xD) return std::nullopt;

    std::vector<std::string> storage;
    // Each change grafts at most twice (its value and a new key), so storage never reallocates;
    // reallocating could move the bytes of short strings that raw views point into.
    storage.reserve(2 * changes.size());
    // A dictionary's references are its keys, then its values, half each.
    std::vector<std::uint64_t> keys(objects[top]->refs.begin(), objects[top]->refs.begin() + objects[top]->refs.size() / 2);
    std::vector<std::uint64_t> values(objects[top]->refs.begin() + keys.size(), objects[top]->refs.end());
    for (const auto& [key, value] : changes) {
        std::size_t at = 0;
        while (at < keys.size() && stringOf(*objects[keys[at]]) != key) ++at;
        if (value.isNull()) {
            if (at < keys.size()) {
                keys.erase(keys.begin() + at);
                values.erase(values.begin() + at);
            }
            continue;
        }
        // A replaced value's objects lose this reference, and the reachability pass drops them
        // unless another object still refers to them.
        std::optional<std::uint64_t> root = graft(objects, storage, value);
        if (!root) return std::nullopt;
        if (at < keys.size()) {
            values[at] = *root;
            continue;
        }
        std::optional<std::uint64_t> keyRoot = graft(objects, storage, Value(key));
        if (!keyRoot) return std::nullopt;
        keys.push_back(*keyRoot);
        values.push_back(*root);
    }
    objects[top]->refs = keys;
    objects[top]->refs.insert(objects[top]->refs.end(), values.begin(), values.end());

    // Keep what the root still reaches, in the order the objects had.
    constexpr std::uint64_t kDropped = UINT64_MAX;
    // A 0 here only marks an object as reached; the real numbers are assigned below.
    std::vector<std::uint64_t> renumbered(objects.size(), kDropped);
    std::vector<std::uint64_t> pending {top};
    renumbered[top] = 0;
    while (!pending.empty()) {
        const std::uint64_t index = pending.back();
        pending.pop_back();
        // Every reached object is loaded, because original references were followed by load and
        // grafted ones by the part's own load.
        for (std::uint64_t ref : objects[index]->refs) {
            if (renumbered[ref] == kDropped) {
                renumbered[ref] = 0;
                pending.push_back(ref);
            }
        }
    }
    // Numbering in index order keeps the original objects in their relative order, with grafted
    // ones after them; keeping indices 0, 2 and 5 numbers them 0, 1 and 2.
    std::uint64_t kept = 0;
    for (auto& number : renumbered) {
        if (number != kDropped) number = kept++;
    }

    // kept is at least 1 because the top is always kept, and the widest number is kept - 1.
    const std::size_t refSize = widthFor(kept - 1);
    std::string out(kMagic);
    std::vector<std::uint64_t> offsets;
    offsets.reserve(kept);
    for (std::uint64_t index = 0; index < objects.size(); ++index) {
        if (renumbered[index] == kDropped) continue;
        offsets.push_back(out.size());
        const Object& object = *objects[index];
        if (!object.container()) {
            out.append(object.raw);
            continue;
        }
        const std::uint64_t count = object.high == 0xD ? object.refs.size() / 2 : object.refs.size();
        // A count under 15 goes in the low nibble; otherwise the nibble is 0xF and an integer
        // object follows.
        out.push_back(static_cast<char>((object.high << 4) | (count < 15 ? count : 0xF)));
        if (count >= 15) {
            const std::size_t width = widthFor(count);
            // The integer marker's low nibble is log2 of the width: 1 gives 0, 2 gives 1, 4 gives
            // 2, and any other width gives 3.
            out.push_back(static_cast<char>(0x10 | (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3)));
            appendBigEndian(out, count, width);
        }
        for (std::uint64_t ref : object.refs) appendBigEndian(out, renumbered[ref], refSize);
    }
    const std::uint64_t tableOffset = out.size();
    // Offsets only grow, so the last one needs the widest field.
    const std::size_t offsetSize = widthFor(offsets.empty() ? 0 : offsets.back());
    for (std::uint64_t offset : offsets) appendBigEndian(out, offset, offsetSize);
    out.append(graph.trailerHead());
    out.push_back(static_cast<char>(offsetSize));
    out.push_back(static_cast<char>(refSize));
    appendBigEndian(out, kept, 8);
    // This is the top's new number, its rank among the kept objects, which need not be 0.
    appendBigEndian(out, renumbered[top], 8);
    appendBigEndian(out, tableOffset, 8);
    return out;
}

}  // namespace kvn

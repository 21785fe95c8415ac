#include "Platform/Foundation/PlistScan.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace kvn::plist_scan {

std::size_t nodeLimitForSize(std::size_t size)
{
    constexpr std::size_t kHardCap = 1'000'000;
    return size > kHardCap ? kHardCap : std::min(kHardCap, 4 * size + 1024);
}

namespace {

// ---- Binary property lists -------------------------------------------------------------------

constexpr std::size_t kHeaderSize = 8;   // "bplist00"
constexpr std::size_t kTrailerSize = 32;

std::uint64_t readBigEndian(const unsigned char* p, std::size_t n)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

// The widths of offsets and references that the library writes (it takes three bytes for a list of
// more than 64 KiB) and reads.
bool isIntegerWidth(std::size_t n)
{
    return n == 1 || n == 2 || n == 3 || n == 4 || n == 8;
}

class BinaryScanner {
public:
    BinaryScanner(std::string_view bytes, const Limits& limits)
        : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()), limits_(limits)
    {
    }

    bool run()
    {
        if (size_ < kHeaderSize + 1 + 1 + kTrailerSize || std::memcmp(data_, "bplist00", kHeaderSize) != 0)
            return false;
        const unsigned char* trailer = data_ + size_ - kTrailerSize;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        const std::uint64_t objects = readBigEndian(trailer + 8, 8);
        const std::uint64_t root = readBigEndian(trailer + 16, 8);
        const std::uint64_t table = readBigEndian(trailer + 24, 8);
        if (!isIntegerWidth(offsetSize_) || !isIntegerWidth(refSize_))
            return false;
        // Every object takes at least one byte, and there are no more nodes than the limit allows.
        if (objects == 0 || objects > size_ || objects > limits_.maxNodes || root >= objects)
            return false;
        const std::size_t objectsEnd = size_ - kTrailerSize;
        if (table < kHeaderSize + 1 || table > objectsEnd || (objectsEnd - table) / offsetSize_ < objects)
            return false;
        objectCount_ = objects;
        tableOffset_ = table;
        for (std::uint64_t i = 0; i < objects; ++i) {
            const std::uint64_t offset = objectOffset(i);
            if (offset < kHeaderSize || offset >= tableOffset_)
                return false;
        }
        entries_.assign(objects, Entry{});
        Entry rootSummary;
        return visit(root, 1, rootSummary);
    }

private:
    enum class Kind : std::uint8_t { Scalar, String, Array, Dictionary };
    enum class State : std::uint8_t { New, Active, Done };

    // What one object expands into, kept once the object is done.
    struct Entry {
        std::uint32_t nodes = 0;
        std::uint32_t bytes = 0;
        std::uint8_t height = 0;  // containers nested within, this one included
        State state = State::New;
    };

    struct Object {
        Kind kind = Kind::Scalar;
        std::uint64_t count = 0;       // references of a container
        std::size_t refs = 0;          // where they start
        std::uint64_t payloadBytes = 0;
    };

    std::uint64_t objectOffset(std::uint64_t index) const
    {
        return readBigEndian(data_ + tableOffset_ + index * offsetSize_, offsetSize_);
    }

    std::uint64_t reference(std::size_t at) const { return readBigEndian(data_ + at, refSize_); }

    // The length that follows a marker: the low nibble, or an integer object after it.
    bool readCount(unsigned low, std::size_t& pos, std::uint64_t& count) const
    {
        if (low != 0xF) {
            count = low;
            return true;
        }
        if (pos >= tableOffset_)
            return false;
        const unsigned marker = data_[pos];
        if ((marker >> 4) != 0x1 || (marker & 0xF) > 3)
            return false;
        const std::size_t width = std::size_t{1} << (marker & 0xF);
        if (tableOffset_ - pos - 1 < width)
            return false;
        count = readBigEndian(data_ + pos + 1, width);
        pos += 1 + width;
        return true;
    }

    // The library's UTF-16 conversion trips over unpaired surrogates and NUL units: refuse them.
    static bool validUtf16(const std::uint8_t* units, std::uint64_t count)
    {
        for (std::uint64_t i = 0; i < count; ++i) {
            const unsigned u = readBigEndian(units + 2 * i, 2);
            if (u == 0 || (u >= 0xDC00 && u <= 0xDFFF))
                return false;
            if (u >= 0xD800 && u <= 0xDBFF) {
                if (i + 1 == count)
                    return false;
                const unsigned next = readBigEndian(units + 2 * (i + 1), 2);
                if (next < 0xDC00 || next > 0xDFFF)
                    return false;
                ++i;
            }
        }
        return true;
    }

    bool parse(std::uint64_t index, Object& object) const
    {
        const std::size_t offset = objectOffset(index);
        const unsigned marker = data_[offset];
        const unsigned high = marker >> 4, low = marker & 0xF;
        std::size_t pos = offset + 1;
        const auto fits = [&](std::uint64_t n) { return n <= tableOffset_ - pos; };
        switch (high) {
        case 0x0:  // false, true; null and fill are not read
            return low == 0x8 || low == 0x9;
        case 0x1: {  // integer of 1, 2, 4, 8 or 16 bytes
            if (low > 4 || !fits(std::uint64_t{1} << low))
                return false;
            if (low == 4) {
                // Only the low 64 bits are read; refuse values that do not fit a signed 64-bit integer.
                const std::uint64_t upper = readBigEndian(data_ + pos, 8);
                const std::uint64_t lower = readBigEndian(data_ + pos + 8, 8);
                const bool negative = lower >> 63;
                if (upper != (negative ? ~std::uint64_t{0} : 0))
                    return false;
            }
            return true;
        }
        case 0x2:  // float or double
            return (low == 2 || low == 3) && fits(std::uint64_t{1} << low);
        case 0x3:  // date
            return low == 3 && fits(8);
        case 0x4:  // data
        case 0x5:  // ASCII string
        case 0x6: {  // UTF-16 string
            std::uint64_t count;
            if (!readCount(low, pos, count))
                return false;
            const std::uint64_t unit = high == 0x6 ? 2 : 1;
            if (count > (tableOffset_ - pos) / unit)
                return false;
            if (high == 0x6 && !validUtf16(data_ + pos, count))
                return false;
            // The library ends an ASCII string at its first NUL, so "version:\0junk" would read as
            // "version:": refuse what it would read as another string.
            if (high == 0x5 && std::memchr(data_ + pos, 0, count) != nullptr)
                return false;
            object.kind = high == 0x4 ? Kind::Scalar : Kind::String;
            // A UTF-16 unit becomes at most three bytes of UTF-8.
            object.payloadBytes = high == 0x6 ? count * 3 : count;
            return true;
        }
        case 0xA:  // array
        case 0xD: {  // dictionary: keys, then values
            std::uint64_t count;
            if (!readCount(low, pos, count))
                return false;
            const std::uint64_t perEntry = high == 0xD ? 2 * refSize_ : refSize_;
            if (count > (tableOffset_ - pos) / perEntry)
                return false;
            object.kind = high == 0xA ? Kind::Array : Kind::Dictionary;
            object.count = count;
            object.refs = pos;
            return true;
        }
        default:  // sets, UIDs and unassigned markers
            return false;
        }
    }

    // Visits the object `index` that sits inside `depth` - 1 containers. The recursion only descends
    // into containers and stops beyond maxDepth, so the stack stays shallow whatever the input.
    bool visit(std::uint64_t index, int depth, Entry& summary)
    {
        Entry& entry = entries_[index];
        if (entry.state == State::Done) {
            if (entry.height > 0 && depth + entry.height - 1 > limits_.maxDepth)
                return false;
            summary = entry;
            return true;
        }
        if (entry.state == State::Active)
            return false;  // a reference cycle
        Object object;
        if (!parse(index, object))
            return false;
        if (object.kind == Kind::Scalar || object.kind == Kind::String) {
            entry = Entry{1, static_cast<std::uint32_t>(std::min<std::uint64_t>(object.payloadBytes, UINT32_MAX)), 0,
                State::Done};
            summary = entry;
            return object.payloadBytes <= limits_.maxExpandedBytes;
        }
        if (depth > limits_.maxDepth)
            return false;
        entry.state = State::Active;
        const bool dictionary = object.kind == Kind::Dictionary;
        const std::uint64_t refs = dictionary ? 2 * object.count : object.count;
        std::uint64_t nodes = 1, bytes = 0;
        int height = 1;
        for (std::uint64_t k = 0; k < refs; ++k) {
            const std::uint64_t child = reference(object.refs + k * refSize_);
            if (child >= objectCount_)
                return false;
            if (dictionary && k < object.count) {
                Object key;
                if (!parse(child, key) || key.kind != Kind::String)
                    return false;
            }
            Entry sub;
            if (!visit(child, depth + 1, sub))
                return false;
            nodes += sub.nodes;
            bytes += sub.bytes;
            height = std::max(height, 1 + sub.height);
            if (nodes > limits_.maxNodes || bytes > limits_.maxExpandedBytes)
                return false;
        }
        // `entry` is still valid: the walk never resizes entries_.
        entry = Entry{static_cast<std::uint32_t>(nodes), static_cast<std::uint32_t>(bytes),
            static_cast<std::uint8_t>(height), State::Done};
        summary = entry;
        return true;
    }

    const unsigned char* data_;
    std::size_t size_;
    Limits limits_;
    std::size_t offsetSize_ = 0;
    std::size_t refSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::size_t tableOffset_ = 0;
    std::vector<Entry> entries_;
};

// ---- XML property lists ----------------------------------------------------------------------

bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
        c == '.' || c == '-';
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The element name right after position `at`, as far as name characters go.
std::string_view nameAt(std::string_view s, std::size_t at)
{
    std::size_t end = at;
    while (end < s.size() && isNameChar(s[end]))
        ++end;
    return s.substr(at, end - at);
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// "<array" or "<dict" at `p` that opens a container: anything but the plain empty forms
// "<array/>" and "<array />". Attributes count as opening, whatever their quotes hold.
bool opensContainer(std::string_view s, std::size_t p)
{
    const std::string_view name = nameAt(s, p + 1);
    if (name != "array" && name != "dict")
        return false;
    std::size_t i = p + 1 + name.size();
    while (i < s.size() && isSpace(s[i]))
        ++i;
    return s.substr(i, 2) != "/>";
}

bool validInteger(std::string_view text)
{
    text = trimmed(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        if (negative || text[2] == '+' || text[2] == '-')
            return false;
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0') {
        return false;  // leading zeros would be read as octal
    }
    if (text.empty() || text.front() == '+' || text.front() == '-')
        return false;
    std::uint64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (ec != std::errc() || ptr != text.data() + text.size())
        return false;
    constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
    return magnitude <= (negative ? kMax + 1 : kMax);
}

bool validReal(std::string_view text)
{
    text = trimmed(text);
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
        text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-')
        return false;
    double d;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    return (ec == std::errc() || ec == std::errc::result_out_of_range) && ptr == text.data() + text.size();
}

bool validDate(std::string_view text)
{
    // YYYY-MM-DDTHH:MM:SSZ
    static constexpr std::string_view kPattern = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != kPattern.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kPattern[i] == 'd' ? !digit : text[i] != kPattern[i])
            return false;
    }
    const auto number = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i)
            v = v * 10 + (text[i] - '0');
        return v;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1])
        return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap)
        return false;
    return number(11, 2) <= 23 && number(14, 2) <= 59 && number(17, 2) <= 59;
}

// The markup at `p`, which lies outside every comment, section and tag: sets `skipUntil` to its end
// and closes a container when it is "</array>" or "</dict>".
bool handleMarkup(std::string_view s, std::size_t p, std::size_t& skipUntil, int& depth)
{
    const auto endAfter = [&](std::string_view terminator, std::size_t from) {
        const std::size_t end = s.find(terminator, from);
        return end == std::string_view::npos ? s.size() : end + terminator.size();
    };
    const std::string_view rest = s.substr(p);
    if (rest.starts_with("<!--")) {
        skipUntil = endAfter("-->", p + 4);
    } else if (rest.starts_with("<![CDATA[")) {
        skipUntil = endAfter("]]>", p + 9);
    } else if (rest.starts_with("<?")) {
        skipUntil = endAfter("?>", p + 2);
    } else if (rest.starts_with("<!")) {
        // A document type declaration; an internal subset could declare entities, and no property
        // list has one.
        skipUntil = endAfter(">", p + 2);
        if (s.substr(p, skipUntil - p).find('[') != std::string_view::npos)
            return false;
    } else if (rest.starts_with("</")) {
        skipUntil = endAfter(">", p + 2);
        const std::string_view name = nameAt(s, p + 2);
        if ((name == "array" || name == "dict") && depth > 0)
            --depth;
    } else {
        // A start tag: its end is the first '>' outside quotes.
        std::size_t i = p + 1;
        char quote = 0;
        for (; i < s.size(); ++i) {
            if (quote != 0) {
                if (s[i] == quote)
                    quote = 0;
            } else if (s[i] == '"' || s[i] == '\'') {
                quote = s[i];
            } else if (s[i] == '>') {
                break;
            }
        }
        skipUntil = i < s.size() ? i + 1 : s.size();
        const std::string_view name = nameAt(s, p + 1);
        const bool integer = name == "integer", real = name == "real", date = name == "date";
        if (integer || real || date) {
            if (i >= s.size() || s[i - 1] == '/')
                return false;  // no text to read
            const std::size_t textEnd = s.find('<', skipUntil);
            if (textEnd == std::string_view::npos)
                return false;
            const std::string close = "</" + std::string(name) + ">";
            if (s.substr(textEnd, close.size()) != close)
                return false;
            const std::string_view text = s.substr(skipUntil, textEnd - skipUntil);
            if (integer ? !validInteger(text) : real ? !validReal(text) : !validDate(text))
                return false;
        }
    }
    return true;
}

}  // namespace

bool checkBinary(std::string_view bytes, const Limits& limits)
{
    return BinaryScanner(bytes, limits).run();
}

bool checkXml(std::string_view s, int maxDepth)
{
    // The nesting is over-estimated, never under-estimated: every "<array" or "<dict" counts as an
    // opening wherever it stands (inside comments, sections and attribute values too), while a
    // closing tag counts only where it is certainly markup. So no arrangement of the input can make
    // the count lower than the nesting the library builds.
    std::size_t skipUntil = 0;
    int depth = 0;
    for (std::size_t p = s.find('<'); p != std::string_view::npos; p = s.find('<', p + 1)) {
        if (opensContainer(s, p) && ++depth > maxDepth)
            return false;
        if (p >= skipUntil && !handleMarkup(s, p, skipUntil, depth))
            return false;
    }
    return true;
}

}  // namespace kvn::plist_scan

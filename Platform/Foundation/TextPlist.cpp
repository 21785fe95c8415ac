/*
 * Decodes the platform's text property lists and routes the other property-list forms.
 * decodeTextPlist converts the bytes to UTF-8 with toUtf8 and runs a recursive-descent Parser over
 * the result. decodeAnyPlist looks at the leading bytes and sends binary and XML input to
 * decodePlist instead, and readPlistFile reads a bounded regular file into decodeAnyPlist. The
 * Parser moves a single cursor, pos_, through the text; each production leaves pos_ just after
 * what it consumed, and skip runs before each lookahead so that white space and comments never
 * reach value parsing. The first failure is recorded with its line, and every caller passes
 * nullopt or false upward, so one error refuses the whole document.
 */
#include "Platform/Foundation/TextPlist.h"

#include "Platform/Foundation/Utf8.h"
#include "Platform/System/Paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>

namespace kvn {

namespace {

// A high surrogate followed by a low one encodes a single code point above U+FFFF; on its own,
// either half is refused.
bool isHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The document as UTF-8 without its byte-order mark; false with a reason when the encoding is broken.
bool toUtf8(std::string_view bytes, std::string& out, std::string* error)
{
    // The lambda captures bytes by reference, so after the UTF-8 mark is removed the UTF-16 tests
    // look at the remaining bytes.
    auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
    if (starts("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    // UTF-16 is recognised only by its byte-order mark; without one, the bytes must be valid
    // UTF-8.
    bool little = starts("\xFF\xFE");
    bool big = starts("\xFE\xFF");
    if (!little && !big) {
        if (!isValidUtf8(bytes)) {
            if (error) *error = "invalid UTF-8";
            return false;
        }
        out.assign(bytes);
        return true;
    }
    bytes.remove_prefix(2);
    if (bytes.size() % 2 != 0) {
        if (error) *error = "odd length of UTF-16 text";
        return false;
    }
    out.clear();
    out.reserve(bytes.size());
    auto unit = [&](std::size_t i) -> char32_t {
        auto b0 = static_cast<unsigned char>(bytes[i]);
        auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        // The bytes 41 00 read as 0x0041 when little-endian and as 0x4100 when big-endian.
        return little ? char32_t(b0 | (b1 << 8)) : char32_t((b0 << 8) | b1);
    };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t c = unit(i);
        if (isHighSurrogate(c)) {
            // The low half must be the very next unit and must exist, so a high surrogate in the
            // last unit is refused.
            if (i + 2 >= bytes.size() || !isLowSurrogate(unit(i + 2))) {
                if (error) *error = "unpaired surrogate in UTF-16 text";
                return false;
            }
            // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            // This skips the low unit; the loop then advances by one more unit.
            i += 2;
        } else if (isLowSurrogate(c)) {
            if (error) *error = "unpaired surrogate in UTF-16 text";
            return false;
        }
        appendUtf8(out, c);
    }
    return true;
}

// A recursive-descent parser over UTF-8 text. Nesting depth is passed down explicitly, with the
// outermost container at depth 1, so recursion is bounded by kPlistMaxDepth.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    std::optional<Value> document()
    {
        if (!skip()) return std::nullopt;
        // An empty document, or one holding only comments, reads as an empty dictionary.
        if (atEnd()) return Value(ValueDictionary{});
        // A strings file: a key followed by '=' or ';' at the top level.
        std::size_t start = pos_;
        // For a strings file, a key is read ahead; when '=' or ';' follows it, pos_ is rewound and
        // the whole text is read as dictionary entries ending at the end of the text. Otherwise
        // pos_ is rewound and the text is read as one value.
        if (peek() != '{' && peek() != '(' && peek() != '<') {
            std::optional<std::string> key = string();
            if (!key) return std::nullopt;
            if (!skip()) return std::nullopt;
            if (!atEnd() && (peek() == '=' || peek() == ';')) {
                pos_ = start;
                ValueDictionary entries;
                // Depth 1 gives the entry values depth 2, the same as the values inside a braced
                // dictionary at the top level.
                if (!dictionaryEntries(entries, '\0', 1)) return std::nullopt;
                return Value(std::move(entries));
            }
            pos_ = start;
        }
        std::optional<Value> value = parseValue(1);
        if (!value || !skip()) return std::nullopt;
        if (!atEnd()) return fail("unexpected text after the value");
        return value;
    }

    const std::string& error() const { return error_; }

private:
    std::nullopt_t fail(const std::string& what)
    {
        // Only the first failure is kept, so the generic failures of outer callers do not replace
        // the precise one. The line is counted only when a failure happens.
        if (error_.empty()) error_ = what + " at line " + std::to_string(line());
        return std::nullopt;
    }
    std::size_t line() const
    {
        std::size_t n = 1;
        for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) n += text_[i] == '\n';
        return n;
    }
    bool atEnd() const { return pos_ >= text_.size(); }
    // The caller must check atEnd first.
    char peek() const { return text_[pos_]; }

    // Skips white space and comments; false on an unterminated comment.
    bool skip()
    {
        while (!atEnd()) {
            char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (text_.substr(pos_, 2) == "//") {
                std::size_t end = text_.find('\n', pos_);
                // A line comment with no newline after it runs to the end of the text.
                pos_ = end == std::string_view::npos ? text_.size() : end + 1;
            } else if (text_.substr(pos_, 2) == "/*") {
                std::size_t end = text_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) {
                    fail("unterminated comment");
                    return false;
                }
                pos_ = end + 2;
            } else {
                break;
            }
        }
        return true;
    }

    static bool isWordCharacter(char c)
    {
        // Unquoted words may hold letters, digits and _ $ / : . -, as in a/b:c.d-e; any other
        // character ends the word.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
               c == '/' || c == ':' || c == '.' || c == '-';
    }

    std::optional<std::string> string()
    {
        if (atEnd()) return fail("missing value");
        if (peek() == '"' || peek() == '\'') return quoted();
        std::size_t start = pos_;
        while (!atEnd() && isWordCharacter(peek())) ++pos_;
        if (pos_ == start) return fail(std::string("unexpected character '") + peek() + "'");
        return std::string(text_.substr(start, pos_ - start));
    }

    static int hexDigit(char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // After a backslash and 'U': one to four hex digits.
    std::optional<char32_t> hexEscape()
    {
        char32_t value = 0;
        int digits = 0;
        // The loop stops at four digits or at the first non-hex character. "\U41" gives 'A', and
        // "\U00411" gives 'A' followed by a literal '1'.
        while (digits < 4 && !atEnd() && hexDigit(peek()) >= 0) {
            value = value * 16 + char32_t(hexDigit(peek()));
            ++pos_;
            ++digits;
        }
        if (digits == 0) return fail("\\U without hex digits");
        return value;
    }

    std::optional<std::string> quoted()
    {
        // A string ends only at the same quote character that opened it, so the other quote may
        // appear in it unescaped.
        const char quote = peek();
        ++pos_;
        std::string out;
        while (true) {
            if (atEnd()) return fail("unterminated string");
            char c = peek();
            ++pos_;
            if (c == quote) return out;
            if (c == '\0') return fail("NUL character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (atEnd()) return fail("unterminated string");
            char e = peek();
            ++pos_;
            switch (e) {
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            case '"': case '\'': case '\\': out += e; break;
            // A backslash before a newline keeps the newline.
            case '\n': out += '\n'; break;
            case 'U': case 'u': {
                std::optional<char32_t> unit = hexEscape();
                if (!unit) return std::nullopt;
                char32_t cp = *unit;
                if (isHighSurrogate(cp)) {
                    if (text_.substr(pos_, 2) != "\\U" && text_.substr(pos_, 2) != "\\u")
                        return fail("unpaired surrogate escape");
                    pos_ += 2;
                    std::optional<char32_t> low = hexEscape();
                    if (!low) return std::nullopt;
                    if (!isLowSurrogate(*low)) return fail("unpaired surrogate escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                } else if (isLowSurrogate(cp)) {
                    return fail("unpaired surrogate escape");
                }
                // \U0000 is refused like a literal NUL, so no decoded string ever holds a NUL.
                if (cp == 0) return fail("NUL character in a string");
                appendUtf8(out, cp);
                break;
            }
            default:
                // An octal escape takes the first digit plus up to two more. "\101" is 'A', and
                // "\400" = 256 is refused. A value from 0200 to 0377 is written as a code point,
                // so "\351" becomes U+00E9, the two bytes C3 A9, not one raw byte.
                if (e >= '0' && e <= '7') {
                    unsigned value = unsigned(e - '0');
                    for (int i = 0; i < 2 && !atEnd() && peek() >= '0' && peek() <= '7'; ++i, ++pos_)
                        value = value * 8 + unsigned(peek() - '0');
                    if (value > 0377) return fail("octal escape above \\377");
                    if (value == 0) return fail("NUL character in a string");
                    appendUtf8(out, value);
                    break;
                }
                return fail(std::string("unknown escape \\") + e);
            }
        }
    }

    // Entries up to `close` ('\0': the end of the text), each `key = value;` or `key;`.
    bool dictionaryEntries(ValueDictionary& entries, char close, int depth)
    {
        while (true) {
            if (!skip()) return false;
            // With close '\0' the entries end only at the end of the text. Otherwise they end at
            // the closing brace, which is consumed here.
            if (close == '\0' ? atEnd() : (!atEnd() && peek() == close)) {
                if (close != '\0') ++pos_;
                return true;
            }
            if (atEnd()) {
                fail("unterminated dictionary");
                return false;
            }
            std::optional<std::string> key = string();
            if (!key || !skip()) return false;
            if (!atEnd() && peek() == ';') {
                ++pos_;
                // The form `key;` stores the key as its own value.
                entries.insert_or_assign(*key, Value(*key));
                continue;
            }
            if (atEnd() || peek() != '=') {
                fail("missing '=' or ';' after a key");
                return false;
            }
            ++pos_;
            if (!skip()) return false;
            std::optional<Value> value = parseValue(depth + 1);
            if (!value || !skip()) return false;
            if (atEnd() || peek() != ';') {
                fail("missing ';'");
                return false;
            }
            ++pos_;
            // insert_or_assign lets a later duplicate key replace the earlier value.
            entries.insert_or_assign(*key, std::move(*value));
        }
    }

    std::optional<Value> parseValue(int depth)
    {
        if (atEnd()) return fail("missing value");
        char c = peek();
        if (c == '{' || c == '(') {
            // Only containers are checked, before their opening character is consumed. A scalar is
            // never refused for depth, and kPlistMaxDepth containers nested inside one another are
            // accepted.
            if (depth > kPlistMaxDepth) return fail("nesting too deep");
            ++pos_;
            if (c == '{') {
                ValueDictionary entries;
                if (!dictionaryEntries(entries, '}', depth)) return std::nullopt;
                return Value(std::move(entries));
            }
            return array(depth);
        }
        if (c == '<') return data();
        std::optional<std::string> s = string();
        if (!s) return std::nullopt;
        return Value(std::move(*s));
    }

    std::optional<Value> array(int depth)
    {
        ValueArray items;
        while (true) {
            if (!skip()) return std::nullopt;
            if (atEnd()) return fail("unterminated array");
            // Checking for ')' at the top of the loop accepts both "()" and a trailing comma, as
            // in "(a,)".
            if (peek() == ')') {
                ++pos_;
                return Value(std::move(items));
            }
            std::optional<Value> item = parseValue(depth + 1);
            if (!item || !skip()) return std::nullopt;
            items.push_back(std::move(*item));
            if (atEnd()) return fail("unterminated array");
            if (peek() == ',') {
                ++pos_;
            } else if (peek() != ')') {
                return fail("missing ',' in an array");
            }
        }
    }

    std::optional<Value> data()
    {
        ++pos_;
        ValueData bytes;
        int high = -1;
        while (true) {
            if (atEnd()) return fail("unterminated data");
            char c = peek();
            ++pos_;
            if (c == '>') break;
            // Only these four white-space characters may appear inside data; comments are not
            // skipped here.
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
            int d = hexDigit(c);
            if (d < 0) return fail("bad character in data");
            // Two hex digits make one byte, high digit first, and white space may fall between
            // them: "<0a 1B>" and "<0 a1B>" both give 0x0A 0x1B.
            if (high < 0) {
                high = d;
            } else {
                bytes.push_back(static_cast<std::uint8_t>(high * 16 + d));
                high = -1;
            }
        }
        if (high >= 0) return fail("odd number of hex digits in data");
        return Value(std::move(bytes));
    }

    // This views the UTF-8 string owned by decodeTextPlist, so a Parser must not outlive that
    // string.
    std::string_view text_;
    std::size_t pos_ = 0;
    std::string error_;
};

}  // namespace

std::optional<Value> decodeTextPlist(std::string_view bytes, std::string* error)
{
    std::string text;
    std::string reason;
    if (!toUtf8(bytes, text, &reason)) {
        if (error) *error = reason;
        return std::nullopt;
    }
    Parser parser(text);
    std::optional<Value> value = parser.document();
    if (!value && error) *error = parser.error();
    return value;
}

std::optional<Value> decodeAnyPlist(std::string_view bytes, std::size_t maxBytes, std::string* error)
{
    // The size is checked before anything else, including the text path, which has no limit of its
    // own.
    if (bytes.size() > maxBytes) {
        if (error) *error = "larger than " + std::to_string(maxBytes) + " bytes";
        return std::nullopt;
    }
    std::string_view body = bytes;
    // The UTF-8 mark is dropped only to detect the form; decodePlist and decodeTextPlist still
    // receive the bytes unchanged.
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    std::size_t first = body.find_first_not_of(" \t\r\n");
    std::string_view lead = first == std::string_view::npos ? std::string_view() : body.substr(first);
    // "bplist" must start the body exactly, while the XML markers may follow leading white space.
    bool binary = body.substr(0, 6) == "bplist";
    bool xml = lead.substr(0, 5) == "<?xml" || lead.substr(0, 9) == "<!DOCTYPE" || lead.substr(0, 6) == "<plist";
    if (binary || xml) {
        std::optional<Value> value = decodePlist(bytes, maxBytes);
        // decodePlist returns no reason, so only the detected form is reported.
        if (!value && error) *error = binary ? "malformed binary property list" : "malformed XML property list";
        return value;
    }
    // Everything else, UTF-16 text included, is read as a text property list.
    return decodeTextPlist(bytes, error);
}

std::optional<Value> readPlistFile(const std::string& path, std::size_t maxBytes, std::string* error)
{
    auto failed = [&](std::string why) -> std::optional<Value> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    int fd = openNoFollow(path, O_RDONLY | O_NONBLOCK);  // a FIFO would wait for a writer
    if (fd < 0) return failed(std::strerror(errno));
    struct stat st {};
    // fstat examines the descriptor actually opened, so the file checked is the one that gets
    // read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return failed("not a regular file");
    }
    // One byte more than allowed tells a file that is too large, whatever its size said.
    std::string bytes;
    bytes.resize(maxBytes + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved first because close may change it.
            int saved = errno;
            ::close(fd);
            return failed(std::strerror(saved));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // When maxBytes + 1 bytes were read, decodeAnyPlist refuses the input as too large.
    bytes.resize(got);
    return decodeAnyPlist(bytes, maxBytes, error);
}

}  // namespace kvn

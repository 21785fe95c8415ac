/*
 * Tests decodeTextPlist and readPlistFile. A table of accepted inputs, covering strings files,
 * braced lists, escapes, byte-order marks and UTF-16, is decoded and compared with expected
 * Values. A second table of malformed text must fail with a non-empty error. Where python3 exists,
 * a script writes a UTF-16 strings file, an XML plist and a binary plist of one table, and reading
 * each must give the same dictionary. The last test checks the file-size limit and that symbolic
 * links and missing paths are refused.
 */
#include "Platform/Foundation/TextPlist.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/ExternalTool.h"
#include "support/TempDir.h"
#include "support/ValuePrinting.h"

namespace kvn {
namespace {

// Prepends the byte-order mark and splits each UTF-16 code unit into two bytes in the chosen
// order, e.g. u'k' (0x006B) becomes 6B 00 little-endian. Characters above U+FFFF arrive from the
// literal as surrogate pairs.
std::string utf16(const std::u16string& text, bool little)
{
    std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
    for (char16_t c : text) {
        char lo = static_cast<char>(c & 0xFF);
        char hi = static_cast<char>(c >> 8);
        out += little ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
}

// Lets expectations be written as brace lists of key and value pairs.
Value dict(std::initializer_list<std::pair<const std::string, Value>> items)
{
    return Value::dictionary(items);
}

TEST(TextPlist, ReadsTheFormsOfStringsFilesAndBracedLists)
{
    struct Case {
        const char* name;
        std::string text;
        Value expected;
    };
    // In the escapes case, each octal escape yields one code point: \303 and \251 become U+00C3
    // and U+00A9, hence four UTF-8 bytes, while \U00e9 gives one character encoded as c3 a9.
    const Case cases[] = {
        {"strings file with both comment forms", "/* block\n comment */\n\"a\" = \"1\"; // line\n\"b\"=\"2\";",
            dict({{"a", "1"}, {"b", "2"}})},
        {"unquoted words and the key as its own value", "key = value.with-chars/$_:;\n\"only\";\nw = 12;",
            dict({{"key", "value.with-chars/$_:"}, {"only", "only"}, {"w", "12"}})},
        {"escapes", R"("e" = "\a\b\f\n\r\t\v\"\'\\ \101\303\251 \U00e9";)",
            dict({{"e", "\a\b\f\n\r\t\v\"'\\ A\xc3\x83\xc2\xa9 \xc3\xa9"}})},
        {"surrogate escapes join", R"("s" = "\UD83D\UDE00";)", dict({{"s", "\xf0\x9f\x98\x80"}})},
        {"single quotes and empty value", "'k' = '';", dict({{"k", ""}})},
        {"the last of duplicate keys wins", "\"k\" = \"first\"; \"k\" = \"second\";", dict({{"k", "second"}})},
        {"braced dictionary with nesting and data",
            "{ list = (a, \"b c\", (), {x = y;}, ); d = <0aFf 01>; e = {}; }",
            dict({{"list", Value::array({"a", "b c", Value::array(), dict({{"x", "y"}})})},
                {"d", Value::data("\x0a\xff\x01", 3)}, {"e", Value::dictionary()}})},
        {"empty document", "  // nothing\n", Value::dictionary()},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF\"k\" = \"\xc3\xbc\";", dict({{"k", "\xc3\xbc"}})},
        {"UTF-16 little-endian", utf16(u"\"k\" = \"\u00fc\U0001F600\";", true), dict({{"k", "\xc3\xbc\xf0\x9f\x98\x80"}})},
        {"UTF-16 big-endian", utf16(u"/* c */ \"k\" = \"v\";", false), dict({{"k", "v"}})},
        {"a single word", "hello", Value("hello")},
    };
    for (const Case& c : cases) {
        std::string error;
        // Every case must decode; error is printed only to explain a failure.
        std::optional<Value> value = decodeTextPlist(c.text, &error);
        ASSERT_TRUE(value) << c.name << ": " << error;
        EXPECT_EQ(*value, c.expected) << c.name;
    }
}

TEST(TextPlist, RefusesMalformedText)
{
    // One level past kPlistMaxDepth, so this input must fail whatever the limit is set to.
    std::string deep;
    for (int i = 0; i < kPlistMaxDepth + 1; ++i) deep += "(";
    for (int i = 0; i < kPlistMaxDepth + 1; ++i) deep += ")";
    struct Case {
        const char* name;
        std::string text;
    };
    // In the UTF-16 surrogate case, the bytes 3D D8 are the lone little-endian unit D83D, and
    // substr(2) drops the second byte-order mark so the bytes stay one document.
    const Case cases[] = {
        {"unterminated string", "\"k\" = \"v;"},
        {"missing semicolon", "\"a\" = \"1\"\n\"b\" = \"2\";"},
        {"missing semicolon at the end", "\"a\" = \"1\""},
        {"unknown escape", R"("k" = "\q";)"},
        {"\\U without digits", R"("k" = "\Uzz";)"},
        {"octal above 0377", R"("k" = "\777";)"},
        {"unpaired high surrogate escape", R"("k" = "\UD83Dx";)"},
        {"unpaired low surrogate escape", R"("k" = "\UDE00";)"},
        {"odd UTF-16 length", utf16(u"\"k\" = \"v\";", true) + "x"},
        {"unpaired surrogate in UTF-16", utf16(u"\"k\" = \"", true) + std::string("\x3D\xD8", 2) + utf16(u"\";", true).substr(2)},
        {"invalid UTF-8", "\"k\" = \"\xC3\x28\";"},
        {"unterminated comment", "\"k\" = \"v\"; /* open"},
        {"trailing text after a value", "{ a = b; } c"},
        {"unterminated dictionary", "{ a = b;"},
        {"nesting too deep", deep},
        {"NUL escape", R"("k" = "\000";)"},
    };
    for (const Case& c : cases) {
        std::string error;
        // Each refusal must also leave a non-empty message.
        EXPECT_FALSE(decodeTextPlist(c.text, &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

// Files written by Python the way the platform's tools write them: strings files in UTF-16 with a
// byte-order mark, and property lists in XML and binary.
TEST(TextPlist, ReadsFilesWrittenByPython)
{
    // Skipped rather than failed where python3 is missing.
    if (!test::toolAvailable("python3")) GTEST_SKIP() << "python3 is not available";
    test::TempDir dir;
    const std::string script = dir.file("write.py");
    // Python's utf-16 codec writes a byte-order mark, and q escapes backslashes, quotes, newlines
    // and tabs as backslash sequences the text format reads back.
    std::ofstream(script) << R"(import plistlib, sys
folder = sys.argv[1]
table = {"Install": "Installer", "Quote \"q\"": "\u00e9\U0001F600", "Multi\nline": "a\tb"}
def q(s):
    return '"' + s.replace('\\', '\\\\').replace('"', '\\"').replace('\n', '\\n').replace('\t', '\\t') + '"'
text = "".join("%s = %s;\n" % (q(k), q(v)) for k, v in table.items())
open(folder + "/utf16.strings", "wb").write(text.encode("utf-16"))
open(folder + "/xml.plist", "wb").write(plistlib.dumps(table, fmt=plistlib.FMT_XML))
open(folder + "/binary.plist", "wb").write(plistlib.dumps(table, fmt=plistlib.FMT_BINARY))
)";
    auto result = test::runCommand("python3 '" + script + "' '" + dir.path() + "'");
    ASSERT_TRUE(result && result->exitStatus == 0);
    const Value expected = dict({{"Install", "Installer"}, {"Quote \"q\"", "\xc3\xa9\xf0\x9f\x98\x80"}, {"Multi\nline", "a\tb"}});
    // All three files go through the same call with a 1 MiB limit and must yield one dictionary,
    // so readPlistFile has to tell the three formats apart.
    for (const char* name : {"utf16.strings", "xml.plist", "binary.plist"}) {
        std::string error;
        std::optional<Value> value = readPlistFile(dir.file(name), 1 << 20, &error);
        ASSERT_TRUE(value) << name << ": " << error;
        EXPECT_EQ(*value, expected) << name;
    }
}

TEST(TextPlist, RefusesFilesLargerThanTheLimitAndLinks)
{
    test::TempDir dir;
    const std::string path = dir.file("big.strings");
    std::string text = "\"k\" = \"" + std::string(2000, 'x') + "\";";
    std::ofstream(path) << text;
    std::string error;
    // The file holds over 2000 bytes, so a 1000-byte limit refuses it, with a message containing
    // "larger".
    EXPECT_FALSE(readPlistFile(path, 1000, &error));
    EXPECT_NE(error.find("larger"), std::string::npos) << error;
    // A limit equal to the file's size is accepted, so the limit is inclusive.
    EXPECT_TRUE(readPlistFile(path, text.size()));

    // A link to a readable file is still refused, and so is a path that does not exist.
    ASSERT_EQ(symlink(path.c_str(), dir.file("link.strings").c_str()), 0);
    EXPECT_FALSE(readPlistFile(dir.file("link.strings"), 1 << 20));
    EXPECT_FALSE(readPlistFile(dir.file("missing.strings"), 1 << 20));
}

}  // namespace
}  // namespace kvn

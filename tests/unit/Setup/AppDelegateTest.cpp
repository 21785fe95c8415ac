#include "Targets/Setup/AppDelegate.h"

#include <gtest/gtest.h>

namespace kvn::setup {
namespace {

TEST(AppDelegate, EscapeStringPutsOneBackslashBeforeSpacesParenthesesAndAmpersands)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a b", R"(a\ b)"},
        {"R&D (2)", R"(R\&D\ \(2\))"},
        {"((  ))", R"(\(\(\ \ \)\))"},
        // A backslash already there is left as it is, single.
        {R"(C:\dir)", R"(C:\dir)"},
        {R"(a\ b)", R"(a\\ b)"},
        {"caf\xc3\xa9 & t\xc3\xa9", "caf\xc3\xa9\\ \\&\\ t\xc3\xa9"},
    };
    AppDelegate delegate;
    for (const auto& [in, out] : cases) EXPECT_EQ(delegate.escapeString(in), out) << in;
}

}  // namespace
}  // namespace kvn::setup

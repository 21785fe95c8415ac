// The user's locale, as the platform's locale object reports it: the identifier ("en_US", "de_DE")
// that formats of one kind follow. Here it comes from the POSIX locale settings of the process
// environment: LC_ALL, else the category's own variable, else LANG; "C", "POSIX" or nothing read as
// "en_US_POSIX". Codeset and modifier (".UTF-8", "@euro") are left out.
#pragma once

#include <string>

namespace kvn {

enum class LocaleCategory { Time, Measurement };

std::string currentLocaleIdentifier(LocaleCategory category);

}  // namespace kvn

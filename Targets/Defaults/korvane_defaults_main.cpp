// korvane-defaults: reads and writes preference domains and shows what the preference module sees.
// A test and inspection tool; every answer is one line of JSON.
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Value.h"
#include "Platform/Notifications/NotificationCenter.h"
#include "Platform/Preferences/CFPreferences.h"
#include "Shared/Preferences/KVNPreferences.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using kvn::KVNBoolForKey;
using kvn::KVNCFPreferencesCopyAppValue;
using kvn::KVNCFPreferencesSetAppValue;
using kvn::KVNColorForKey;
using kvn::KVNDoubleForKey;
using kvn::KVNFloatForKey;
using kvn::KVNIntegerForKey;
using kvn::KVNObjectForKey;
using kvn::KVNPreferences;
using kvn::KVNSetObjectForKey;
using kvn::Value;
using kvn::kKVNMenubarThemeChangedNotification;
using kvn::kKVNPreferencesDomain;

namespace {

// Printed by usage() for every malformed command line. With --as, an absent single key still exits
// 1, but readCommand prints the typed value first.
constexpr const char* kUsage = R"(usage: korvane-defaults COMMAND
  read [--as bool|integer|float|double|color] DOMAIN [KEY...]
                             one key: its value (exit 1 when absent); several: an object of those
                             found; none: every stored key of the domain
  write DOMAIN KEY JSON      stores the value and reads it back
  delete DOMAIN KEY          removes the stored value
  builtin                    the built-in defaults
  appearance [--watch SECONDS]
                             the menu-bar appearance; with --watch, a line again at each change
  app-location               {"true": path or null, "current": path}
  open-section N             starts or finds the main app and asks it to open section N
The product's domain goes through the preference store (created first); other domains straight to
the platform's preferences.
)";

int usage()
{
    std::fputs(kUsage, stderr);
    // Exit status 2 marks a malformed command line, apart from the 1 that commands return when a
    // key is absent or nothing could be read.
    return 2;
}

void print(const Value& value)
{
    std::printf("%s\n", kvn::toJson(value).c_str());
    // Flushed at once, so that each line reaches a pipe as it is printed; appearance --watch
    // relies on this to deliver one line per change.
    std::fflush(stdout);
}

bool isProductDomain(const std::string& domain) { return domain == kKVNPreferencesDomain; }

// Callers pass only one of the five names readCommand accepts; any other text falls through to the
// untyped value.
Value typedRead(const std::string& as, const std::string& key)
{
    if (as == "bool") return Value::boolean(KVNBoolForKey(key));
    if (as == "integer") return Value::integer(KVNIntegerForKey(key));
    if (as == "float") return Value::real(KVNFloatForKey(key));
    if (as == "double") return Value::real(KVNDoubleForKey(key));
    if (as == "color") return Value(kvn::stringFromColor(KVNColorForKey(key)));
    return KVNObjectForKey(key);
}

int readCommand(std::vector<std::string> args)
{
    std::string as;
    // --as is only recognised as the first argument and must be followed by one of the five type
    // names, else usage.
    if (!args.empty() && args[0] == "--as") {
        if (args.size() < 2) return usage();
        as = args[1];
        if (as != "bool" && as != "integer" && as != "float" && as != "double" && as != "color") return usage();
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return usage();
    std::string domain = args[0];
    std::vector<std::string> keys(args.begin() + 1, args.end());
    // A refused domain name exits 1 without the usage text.
    if (!kvn::isValidPreferencesDomain(domain)) return 1;
    bool product = isProductDomain(domain);
    // The product domain needs the preference store to exist first; when it cannot be created the
    // read exits 1.
    if (product && !KVNPreferences::sharedPreferences()) return 1;
    // With no keys the whole domain is read straight from the platform, even for the product
    // domain, and --as is ignored.
    if (keys.empty()) {
        print(kvn::CFPreferencesCopyDomain(domain));
        return 0;
    }
    // Presence is judged on the untyped value, so a typed read never turns an absent key into a
    // present one. The type is applied only for the product domain; other domains ignore --as.
    auto lookup = [&](const std::string& key, bool* present) {
        Value value = product ? KVNObjectForKey(key) : KVNCFPreferencesCopyAppValue(key, domain);
        *present = !value.isNull();
        return product && !as.empty() ? typedRead(as, key) : value;
    };
    if (keys.size() == 1) {
        bool present = false;
        Value value = lookup(keys[0], &present);
        // Example: read --as integer on an absent key prints whatever KVNIntegerForKey returns and
        // exits 1, while a plain read prints nothing and exits 1.
        if (!present && as.empty()) return 1;
        print(value);
        return present ? 0 : 1;
    }
    // Absent keys are left out of the object; the command exits 0 even when none of the keys is
    // found.
    Value found = Value::dictionary();
    for (const auto& key : keys) {
        bool present = false;
        Value value = lookup(key, &present);
        if (present) found.set(key, value);
    }
    print(found);
    return 0;
}

int writeFailed(const std::string& domain, const std::string& key, const std::string& why)
{
    std::fprintf(stderr, "korvane-defaults: %s of %s was not written: %s\n", key.c_str(), domain.c_str(), why.c_str());
    return 1;
}

int writeCommand(const std::string& domain, const std::string& key, const Value& value)
{
    if (!kvn::isValidPreferencesDomain(domain)) return writeFailed(domain, key, "the domain name is refused");
    if (key.empty()) return writeFailed(domain, key, "the key is empty");
    if (isProductDomain(domain)) {
        if (!KVNPreferences::sharedPreferences()) return writeFailed(domain, key, "there is no preference store");
        // The store drops a failed write, as the platform does: ask the domain what became of it,
        // after forgetting whatever creating the store may have met.
        kvn::CFPreferencesAppSynchronize(domain);
        KVNSetObjectForKey(key, value);
    } else {
        KVNCFPreferencesSetAppValue(key, value, domain);
    }
    std::string why;
    // A failed synchronize reports the platform's reason as the cause.
    if (!kvn::CFPreferencesAppSynchronize(domain, &why)) return writeFailed(domain, key, why);
    // The read-back goes to the platform's store directly, for both kinds of domain. For delete,
    // value is null, so the check passes only when the key reads back as absent.
    Value back = kvn::CFPreferencesCopyAppValue(key, domain);
    return back == value ? 0 : writeFailed(domain, key, "the domain does not hold the value afterwards");
}

Value appearance(KVNPreferences& store)
{
    // DropdownTheme is read as an integer through the store's lookup, beside the three flags the
    // store reports itself.
    return Value::dictionary({{"dark", store.isMenubarDark()}, {"increaseContrast", store.increaseContrast()},
        {"transparent", store.isMenubarTransparent()}, {"DropdownTheme", Value::integer(KVNIntegerForKey("DropdownTheme"))}});
}

int appearanceCommand(const std::vector<std::string>& args)
{
    double watch = 0;
    if (!args.empty()) {
        if (args.size() != 2 || args[0] != "--watch") return usage();
        char* end = nullptr;
        watch = std::strtod(args[1].c_str(), &end);
        // Rejects an empty or non-numeric argument, trailing text and negatives; !(watch >= 0)
        // also rejects NaN. Example: --watch 0 prints one line and exits.
        if (end == args[1].c_str() || *end || !(watch >= 0)) return usage();
    }
    KVNPreferences* store = KVNPreferences::sharedPreferences();
    if (!store) return 1;
    print(appearance(*store));
    if (watch > 0) {
        // The observer prints a fresh line for each theme notification delivered while the main
        // queue runs for watch seconds; it is never removed, and the process exits afterwards.
        kvn::NotificationCenter::defaultCenter().addObserver(std::string(kKVNMenubarThemeChangedNotification), nullptr,
            [store](const kvn::Notification&) { print(appearance(*store)); });
        kvn::dispatch::runMainFor(watch);
    }
    return 0;
}

int openSectionCommand(const std::string& text)
{
    char* end = nullptr;
    long section = std::strtol(text.c_str(), &end, 10);
    // Base-10 only; empty text or trailing characters such as "12x" give the usage text.
    if (text.empty() || *end) return usage();
    KVNPreferences* store = KVNPreferences::sharedPreferences();
    if (!store) return 1;
    bool done = false;
    // done is set by the completion, and the main queue is run until it is or until the 60 limit
    // passes. A completion that never comes exits 1.
    store->launchPrefsToSection(section, [&done] { done = true; });
    kvn::dispatch::runMainUntil([&done] { return done; }, 60);
    return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    // The program name is dropped and then the command word, so each handler sees only its own
    // arguments.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    std::string command = args[0];
    args.erase(args.begin());

    if (command == "read") return readCommand(args);
    if (command == "write") {
        if (args.size() != 3) return usage();
        auto value = kvn::fromJson(args[2]);
        // JSON that does not parse is a malformed command line (exit 2), not a failed write.
        if (!value) return usage();
        return writeCommand(args[0], args[1], *value);
    }
    if (command == "delete") {
        if (args.size() != 2) return usage();
        // Deleting is writing a null value, so it goes through the same synchronize and read-back
        // check as write.
        return writeCommand(args[0], args[1], Value());
    }
    if (command == "builtin") {
        if (!args.empty()) return usage();
        KVNPreferences* store = KVNPreferences::sharedPreferences();
        if (!store) return 1;
        print(store->defaults());
        return 0;
    }
    if (command == "appearance") return appearanceCommand(args);
    if (command == "app-location") {
        if (!args.empty()) return usage();
        KVNPreferences* store = KVNPreferences::sharedPreferences();
        if (!store) return 1;
        auto found = store->trueAppLocation();
        // A true location that cannot be found is printed as null; the current location is always
        // present.
        print(Value::dictionary({{"true", found ? Value(*found) : Value()}, {"current", Value(store->currentAppLocation())}}));
        return 0;
    }
    if (command == "open-section") {
        if (args.size() != 1) return usage();
        return openSectionCommand(args[0]);
    }
    // An unknown command word gets the usage text and exit 2.
    return usage();
}

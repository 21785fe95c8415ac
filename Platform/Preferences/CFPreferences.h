// Preference domains of the current user: one property-list file per domain,
// $HOME/Library/Preferences/<domain>.plist (HOME, else the user's passwd entry, through realpath).
//
// - A domain name is 1 to 200 characters of [A-Za-z0-9._-], and not "." or "..". Any other name
//   is refused: it reads as absent and every write to it fails.
// - Files are read in either property-list format and written binary, mode 0600. The folders
//   "Library" and "Preferences" are created 0700 when missing.
// - Every write goes through at once, under an exclusive flock of "<domain>.plist.lock" (never
//   removed): the file is read again, only the keys of this call are applied, a temporary file
//   beside it is written and synced, and renamed over the file; the folder's sync, which makes the
//   rename durable, follows at once on a thread of the platform (coalesced per folder, and waited
//   for when the process exits). A crash leaves the old or the new file; temporary files met under
//   the lock are leftovers and are removed.
//   So writers of different keys in different processes both keep theirs.
// - Reads take no lock and see every finished write at once (a decoded file is kept while its
//   inode, size and times stay the same).
// - A damaged file (not a property list, not a dictionary, larger than 16 MiB) reads as empty and
//   is renamed to "<domain>.plist.damaged-<seconds>" before the next write replaces it (".2", ".3"
//   and so on appended when that name is taken: no set-aside file is ever replaced), with one log
//   line that names both files and what is wrong; a file that cannot be set aside is not replaced
//   either, and the write fails. A file that
//   cannot be read (no permission, a symbolic link, not a regular file) reads as empty and is never
//   overwritten: writes to its domain fail. Nothing but a regular file is ever opened, and never in
//   a way that blocks, so a FIFO in a file's place cannot hold a reader or writer up.
// - A write that readers would refuse is refused and the file is left untouched: a value nested
//   deeper than kPlistMaxDepth, or contents that would make the file larger than 16 MiB or hold
//   more values than the reader takes.
// - A failed write says why through `error` (and through the domain's next synchronisation).
// - Nothing tells another process of a change: readers that cache values keep them.
#pragma once

#include "Platform/Foundation/Value.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kvn {

// The special domains of the system's global and accessibility settings.
inline constexpr std::string_view kCFPreferencesGlobalDomain = ".GlobalPreferences";
inline constexpr std::string_view kCFPreferencesUniversalAccessDomain = "com.apple.universalaccess";

// A preference file larger than this counts as damaged.
inline constexpr std::size_t kPreferencesFileMaxBytes = 16 * 1024 * 1024;

bool isValidPreferencesDomain(std::string_view domain);
// Makes `home` the current user's home folder for this process ("" goes back to HOME), so that
// tests work in a folder of their own without changing the environment.
void setPreferencesHomeForTesting(std::string home);
// The current user's home folder, resolved ("" when there is none).
std::string userHomeFolder();
// The current user's preferences folder ("" when no home folder can be found).
std::string preferencesFolder();
// The domain's file; "" for a refused domain or without a home folder.
std::string preferencesFilePath(std::string_view domain);

// The stored value of the key, or null.
Value CFPreferencesCopyAppValue(std::string_view key, std::string_view domain);
// Every stored key and value of the domain (an empty dictionary when there are none).
Value CFPreferencesCopyDomain(std::string_view domain);
// The domain's keys, sorted.
std::vector<std::string> CFPreferencesCopyKeyList(std::string_view domain);
// Stores the value (null removes the key). Answers whether the domain now holds it; when not, and
// `error` is given, why.
bool CFPreferencesSetAppValue(std::string_view key, const Value& value, std::string_view domain,
    std::string* error = nullptr);
// Stores several keys and removes others in one write.
bool CFPreferencesSetMultiple(const ValueDictionary& keysToSet, const std::vector<std::string>& keysToRemove,
    std::string_view domain, std::string* error = nullptr);
// Writes are synchronous, so this only answers whether every write to the domain since the last
// synchronisation succeeded (false for a refused domain); when not, `error` gets the first failure.
bool CFPreferencesAppSynchronize(std::string_view domain, std::string* error = nullptr);
// Waits until every rename made by this process's writes so far is durable (its folder synced).
void waitForPreferencesSync();

// One locked update of a domain: from construction to commit the domain's lock is held, and the
// reads and writes of that domain made by this thread see the update's contents and join it
// instead of writing; commit writes the file once (nothing when nothing changed). Another
// process's writer waits meanwhile, so a read-then-write decision made inside stays true.
class PreferencesTransaction {
public:
    explicit PreferencesTransaction(std::string domain);
    // Commits when commit() has not been called.
    ~PreferencesTransaction();
    PreferencesTransaction(const PreferencesTransaction&) = delete;
    PreferencesTransaction& operator=(const PreferencesTransaction&) = delete;

    // False when the domain is refused or its lock could not be taken; the update then reads and
    // writes nothing of its own, and calls go to the file as without it.
    bool isActive() const;
    bool commit();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace kvn

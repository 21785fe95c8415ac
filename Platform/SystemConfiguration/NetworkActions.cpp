/*
 * Two kinds of action on the network configuration. forceConfigurationRefresh asks whichever
 * network service owns its name on the system bus, systemd-networkd before NetworkManager, to
 * apply an interface's configuration again. SCPreferences reads the preferences file whole and
 * keeps edits in changes_. commitChanges writes them back under a process mutex and a flock on a
 * side ".lock" file, only while the file still holds the bytes read, through a temporary file
 * renamed over it. Temporary files in flight are listed so abandonCommitsInProgress can remove
 * them, and removeLeftoverTemporaryFiles clears ones left by a process that stopped.
 */
#include "Platform/SystemConfiguration/NetworkActions.h"

#include "Platform/Bus/BusAddress.h"
#include "Platform/Bus/DBusSupport.h"
#include "Platform/Foundation/PlistEdit.h"
#include "Platform/Foundation/PlistScan.h"
#include "Platform/Logging/Log.h"
#include "Platform/System/Files.h"
#include "Platform/System/Paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

namespace kvn {

namespace {

constexpr const char* kNetworkd = "org.freedesktop.network1";
constexpr const char* kNetworkManager = "org.freedesktop.NetworkManager";
// One cap for reading, decoding and the bytes a commit would write, so whatever is written can be
// read back.
constexpr std::size_t kMaxPreferencesBytes = 4 * 1024 * 1024;

bool nameHasOwner(DBusConnection* connection, const char* name)
{
    // A failed call or an unparsable reply counts as not owned, so that service is passed over.
    dbus::Message reply = dbus::callBus(connection, "NameHasOwner", name);
    dbus_bool_t owned = FALSE;
    if (!reply || !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_BOOLEAN, &owned, DBUS_TYPE_INVALID)) return false;
    return owned;
}

// Sends a call and waits a bounded time; the reply, or null with the bus's error logged.
dbus::Message send(DBusConnection* connection, DBusMessage* call, const char* what)
{
    dbus::Error error;
    // Waits at most dbus::kCallTimeoutMs; the bus's error text is logged escaped.
    dbus::Message reply(dbus_connection_send_with_reply_and_block(connection, call, dbus::kCallTimeoutMs, error.get()));
    if (!reply) KVN_LOG("{} failed: {}", what, logging::escaped(error.isSet() ? error.get()->message : "no reply"));
    return reply;
}

bool reconfigureWithNetworkd(DBusConnection* connection, int index)
{
    dbus::Message call(dbus_message_new_method_call(kNetworkd, "/org/freedesktop/network1",
        "org.freedesktop.network1.Manager", "ReconfigureLink"));
    dbus_int32_t link = index;
    if (!call || !dbus_message_append_args(call.get(), DBUS_TYPE_INT32, &link, DBUS_TYPE_INVALID)) return false;
    return send(connection, call.get(), "ReconfigureLink") != nullptr;
}

bool reapplyWithNetworkManager(DBusConnection* connection, const std::string& bsd)
{
    dbus::Message lookup(dbus_message_new_method_call(kNetworkManager, "/org/freedesktop/NetworkManager",
        "org.freedesktop.NetworkManager", "GetDeviceByIpIface"));
    const char* name = bsd.c_str();
    if (!lookup || !dbus_message_append_args(lookup.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) return false;
    // NetworkManager addresses devices by object path, so the interface name is looked up first
    // and Reapply goes to that path.
    dbus::Message device = send(connection, lookup.get(), "GetDeviceByIpIface");
    const char* path = nullptr;
    if (!device || !dbus_message_get_args(device.get(), nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID)) return false;

    dbus::Message reapply(dbus_message_new_method_call(kNetworkManager, path, "org.freedesktop.NetworkManager.Device", "Reapply"));
    if (!reapply) return false;
    DBusMessageIter args;
    DBusMessageIter settings;
    dbus_message_iter_init_append(reapply.get(), &args);
    dbus_uint64_t version = 0;
    dbus_uint32_t flags = 0;
    // Empty settings: the device's applied connection is applied again.
    if (!dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sa{sv}}", &settings)
        || !dbus_message_iter_close_container(&args, &settings)
        || !dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT64, &version)
        || !dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &flags)) {
        return false;
    }
    return send(connection, reapply.get(), "Reapply") != nullptr;
}

}  // namespace

int interfaceIndexForName(const std::string& bsd)
{
    // Empty names, and names that with their terminator would not fit IFNAMSIZ, answer 0 without
    // asking the kernel; if_nametoindex also answers 0 for an unknown name.
    if (bsd.empty() || bsd.size() >= IFNAMSIZ) return 0;
    return static_cast<int>(::if_nametoindex(bsd.c_str()));
}

RefreshOutcome forceConfigurationRefresh(const std::string& bsd, int index)
{
    dbus::Connection connection = dbus::connectToBus(kvn::bus::systemBusAddress(), {});
    if (!connection) {
        KVN_LOG("The configuration of {} is not refreshed: no system bus", logging::escaped(bsd));
        return RefreshOutcome::NoService;
    }
    // networkd wins when both are present, and a service that is found but fails answers Failed
    // without the other being tried.
    if (nameHasOwner(connection.get(), kNetworkd)) {
        return reconfigureWithNetworkd(connection.get(), index) ? RefreshOutcome::Networkd : RefreshOutcome::Failed;
    }
    if (nameHasOwner(connection.get(), kNetworkManager)) {
        return reapplyWithNetworkManager(connection.get(), bsd) ? RefreshOutcome::NetworkManager : RefreshOutcome::Failed;
    }
    KVN_LOG("The configuration of {} is not refreshed: no network service on the system bus", logging::escaped(bsd));
    return RefreshOutcome::NoService;
}

// ---- Preferences ----

namespace {

std::mutex gPreferencesMutex;

// A commit's temporary file is "<file>.tmp-" and six letters or digits (mkostemp's).
constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr std::string_view kTemporaryLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTemporaryTailLength = 6;

// The temporary files of commits being written, so that a stop can remove them; once the process
// stops committing no new one is made.
std::mutex gTemporaryMutex;
std::vector<std::string> gTemporaryFiles;
bool gCommitsAbandoned = false;

// For file "prefs.plist", "prefs.plist.tmp-a1B2c3" matches. The same name with five or seven tail
// characters, or a character outside letters and digits, does not.
bool isTemporaryName(std::string_view name, std::string_view fileName)
{
    const std::size_t tail = fileName.size() + kTemporaryInfix.size();
    if (name.size() != tail + kTemporaryTailLength || !name.starts_with(fileName) ||
        name.substr(fileName.size(), kTemporaryInfix.size()) != kTemporaryInfix) {
        return false;
    }
    return name.substr(tail).find_first_not_of(kTemporaryLetters) == std::string_view::npos;
}

// The exclusive lock of the preferences file, held while the descriptor is open.
int lockPreferences(const std::string& path)
{
    // The lock file is opened without following links and must be a regular file; otherwise -1
    // with errno EINVAL, which commitChanges reports as such.
    int fd = openNoFollow(path + ".lock", O_RDWR | O_CREAT | O_NONBLOCK, 0600);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    // flock waits for any other holder and is retried on EINTR; other failures close the
    // descriptor and keep their errno.
    while (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return -1;
        }
    }
    return fd;
}

bool writeReplacing(const std::string& path, const std::string& bytes)
{
    // mkostemp replaces the six X's, giving exactly the names isTemporaryName recognises.
    std::string temporary = path + std::string(kTemporaryInfix) + std::string(kTemporaryTailLength, 'X');
    int fd = -1;
    {
        // The flag check and the recording happen under one lock: abandonCommitsInProgress either
        // sees this file and removes it, or this call sees the flag and makes none.
        std::lock_guard lock(gTemporaryMutex);
        if (gCommitsAbandoned) {
            errno = ECANCELED;
            return false;
        }
        fd = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0) return false;
        gTemporaryFiles.push_back(temporary);
    }
    // mkostemp creates the file 0600; it is widened before it takes the preferences' place.
    bool ok = ::fchmod(fd, 0644) == 0;
    std::size_t done = 0;
    // A short write continues where it stopped and EINTR retries; a zero or failed write ends in
    // failure.
    while (ok && done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // The contents reach the disk before the rename makes them the preferences.
    ok = ok && ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    // rename() replaces whatever is at the path, a link included, and never writes through it.
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        errno = saved;
    }
    // The name leaves the list whatever the outcome; after a rename or unlink nothing is left
    // under it.
    std::lock_guard lock(gTemporaryMutex);
    std::erase(gTemporaryFiles, temporary);
    return ok;
}

}  // namespace

std::unique_ptr<SCPreferences> SCPreferences::create(const std::string& clientName, DynamicStore& store)
{
    const std::string path = rootPath(kNetworkPreferencesPath);
    std::string bytes;
    std::optional<Value> contents;
    // Anything but a complete read within the cap, or contents that are not a dictionary, gives no
    // object; bytes are kept exactly for the commit's comparison.
    if (readTrustedFile(path, kMaxPreferencesBytes, bytes) == TrustedFileResult::Read) {
        contents = decodePlist(bytes, kMaxPreferencesBytes);
    }
    if (!contents || !contents->isDictionary()) {
        KVN_LOG("{}: the network preferences cannot be opened", clientName);
        return nullptr;
    }
    return std::unique_ptr<SCPreferences>(new SCPreferences(clientName, path, std::move(bytes), std::move(*contents), store));
}

SCPreferences::SCPreferences(std::string clientName, std::string path, std::string bytes, Value contents, DynamicStore& store)
    : clientName_(std::move(clientName)), path_(std::move(path)), bytes_(std::move(bytes)), contents_(std::move(contents)),
      store_(store)
{
}

void SCPreferences::setValue(const std::string& key, Value value)
{
    // contents_ serves reads and the XML encoding; changes_ drives the binary edit, and a key set
    // twice keeps its last value.
    contents_.set(key, value);
    changes_.insert_or_assign(key, std::move(value));
}

// The file's new bytes in the format it was read in: a binary file keeps every object that the
// changes leave alone as it stood; an XML file is written again from the values.
std::optional<std::string> SCPreferences::encodeChanges() const
{
    // A file starting with "bplist" is edited in place object by object; anything else is written
    // again as XML.
    if (bytes_.starts_with("bplist")) return editBinaryPlist(bytes_, changes_);
    return encodePlist(contents_, PlistFormat::Xml);
}

bool SCPreferences::commitChanges()
{
    // Nothing edited: nothing is written, and that counts as success.
    if (changes_.empty()) return true;
    std::optional<std::string> bytes = encodeChanges();
    // The new bytes are made and checked before any lock is taken; a result the read limits would
    // refuse is never written.
    if (!bytes || !plist_scan::passesReadLimits(*bytes, kMaxPreferencesBytes)) {
        KVN_LOG("{}: the network preferences are not written: the result would not be readable", clientName_);
        return false;
    }
    // The mutex orders commits within this process; the flock on the lock file orders them against
    // other processes.
    std::lock_guard processLock(gPreferencesMutex);
    const int lockFd = lockPreferences(path_);
    if (lockFd < 0) {
        KVN_LOG("{}: the network preferences cannot be locked: {}", clientName_,
            errno == EINVAL ? "the lock is not a regular file" : std::strerror(errno));
        return false;
    }
    std::string current;
    // The file must still hold exactly the bytes read at creation or at the last commit; another
    // writer's change, or a failed read, leaves it untouched.
    bool ok = readTrustedFile(path_, kMaxPreferencesBytes, current) == TrustedFileResult::Read && current == bytes_;
    if (!ok) {
        KVN_LOG("{}: the network preferences are not written: they changed since they were read", clientName_);
    } else if (!(ok = writeReplacing(path_, *bytes))) {
        KVN_LOG("{}: the network preferences cannot be written: {}", clientName_, std::strerror(errno));
    } else {
        // The written bytes become the new baseline, so the next commit compares against and edits
        // this version.
        bytes_ = std::move(*bytes);
        changes_.clear();
    }
    ::close(lockFd);
    return ok;
}

bool SCPreferences::hasSet(const std::string& identifier)
{
    struct Kept {
        bool valid = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified {};
        timespec changed {};
        std::set<std::string, std::less<>> identifiers;
    };
    static std::mutex mutex;
    static Kept kept;
    const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    struct stat st {};
    // A failed lstat leaves zeros; create then fails and the cache stays invalid, so each call
    // tries again.
    if (::lstat(rootPath(kNetworkPreferencesPath).c_str(), &st) != 0) st = {};
    std::lock_guard lock(mutex);
    // The cache is keyed on device, inode, size and both timestamps. A commit renames a new file
    // in, giving a new inode, so the next call reads it.
    if (!kept.valid || kept.device != st.st_dev || kept.inode != st.st_ino || kept.size != st.st_size ||
        !same(kept.modified, st.st_mtim) || !same(kept.changed, st.st_ctim)) {
        // A file replaced after the stat above is read in its new version and kept under the old
        // one's identity, which the next stat no longer matches: it is read again then.
        kept = Kept {};
        // The cache was reset just above, so a failed read leaves it invalid rather than answering
        // stale identifiers.
        std::unique_ptr<SCPreferences> prefs = create("KorvaneDaemon");
        if (!prefs) return false;
        const Value sets = prefs->getValue("Sets");
        if (sets.isDictionary()) {
            for (const auto& [name, set] : sets.dictionaryValue()) {
                // Only entries that are dictionaries count as sets.
                if (set.isDictionary()) kept.identifiers.insert(name);
            }
        }
        kept.valid = true;
        kept.device = st.st_dev;
        kept.inode = st.st_ino;
        kept.size = st.st_size;
        kept.modified = st.st_mtim;
        kept.changed = st.st_ctim;
    }
    return kept.identifiers.count(identifier) > 0;
}

void SCPreferences::abandonCommitsInProgress()
{
    std::lock_guard lock(gTemporaryMutex);
    // Set under the same mutex writeReplacing checks, so no commit makes a file after this point.
    gCommitsAbandoned = true;
    // A commit that loses its file fails at its rename and leaves the preferences as they were.
    for (const std::string& temporary : gTemporaryFiles) ::unlink(temporary.c_str());
    gTemporaryFiles.clear();
}

std::size_t SCPreferences::removeLeftoverTemporaryFiles()
{
    const std::string path = rootPath(kNetworkPreferencesPath);
    const std::string fileName = lastPathComponent(path);
    int folder = openFolderNoFollow(parentFolder(path), false);
    if (folder < 0) return 0;
    // A commit holds the lock while its file exists. Without the lock file no commit ever ran here;
    // while another process holds the lock, its file is its own.
    const std::string lockName = fileName + ".lock";
    // No O_CREAT, so a missing lock file ends the call; LOCK_NB below makes a held lock end it at
    // once rather than wait.
    int lockFd = ::openat(folder, lockName.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (lockFd < 0 || ::fstat(lockFd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        if (lockFd >= 0) ::close(lockFd);
        ::close(folder);
        return 0;
    }
    std::size_t removed = 0;
    // fdopendir takes over the descriptor it is given and closedir closes it, while folder is
    // still needed for fstatat and unlinkat.
    int listFd = ::dup(folder);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    // When fdopendir fails the duplicate is still open and closed here.
    if (!dir && listFd >= 0) ::close(listFd);
    while (dir) {
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        if (!isTemporaryName(entry->d_name, fileName)) continue;
        // Only our own regular files: a link is removed by nobody here, and never followed.
        if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid()) {
            continue;
        }
        // Only successful unlinks are counted and logged.
        if (::unlinkat(folder, entry->d_name, 0) == 0) ++removed;
    }
    if (dir) ::closedir(dir);
    ::close(lockFd);
    ::close(folder);
    if (removed > 0) {
        KVN_LOG("Removed {} temporary file{} of the network preferences left by a commit that did not finish", removed,
            removed == 1 ? "" : "s");
    }
    return removed;
}

bool SCPreferences::applyChanges()
{
    // CurrentSet must be "/Sets/<id>" naming a dictionary in Sets, such as "/Sets/1" reading
    // Sets["1"]; anything else answers false and publishes nothing.
    const std::string& current = contents_["CurrentSet"].stringValue();
    const std::string prefix = "/Sets/";
    if (current.rfind(prefix, 0) != 0) return false;
    const Value& set = contents_["Sets"][current.substr(prefix.size())];
    if (!set.isDictionary()) return false;
    Value setup = Value::dictionary();
    if (set["UserDefinedName"].isString()) setup.set("UserDefinedName", set["UserDefinedName"]);
    // "Setup:/" is published as a whole with only UserDefinedName, so its watchers hear it only
    // when that name differs from what is stored.
    store_.setValues({{"Setup:/", std::move(setup)}});
    return true;
}

}  // namespace kvn

#include "Platform/Preferences/CFPreferences.h"

#include "Platform/Foundation/PlistScan.h"
#include "Platform/Logging/Log.h"
#include "Platform/System/Paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace kvn {
namespace {

constexpr std::string_view kTemporarySuffix = ".tmp-";

// ---- Where the files live

std::mutex homeOverrideMutex;
std::string homeOverride;

std::string homeFolder()
{
    std::string home;
    {
        std::lock_guard lock(homeOverrideMutex);
        home = homeOverride;
    }
    if (!home.empty()) {
    } else if (const char* env = std::getenv("HOME"); env && *env) {
        home = env;
    } else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir) {
        home = pw->pw_dir;
    }
    if (home.empty()) return {};
    // Resolving is a handful of system calls: keep the answer for as long as HOME says the same.
    static std::mutex mutex;
    static std::string lastHome, lastResolved;
    std::lock_guard lock(mutex);
    if (home == lastHome) return lastResolved;
    char resolved[PATH_MAX];
    lastHome = home;
    lastResolved = ::realpath(home.c_str(), resolved) ? std::string(resolved) : std::string();
    return lastResolved;
}

bool ensurePreferencesFolder(const std::string& folder)
{
    static std::mutex mutex;
    static std::set<std::string> ensured;
    std::lock_guard lock(mutex);
    if (ensured.count(folder)) {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
        ensured.erase(folder);
    }
    if (!ensureDirectory(parentFolder(folder), 0700) || !ensureDirectory(folder, 0700)) return false;
    ensured.insert(folder);
    return true;
}

// ---- Reading, with a kept copy of each decoded file

enum class FileState { Absent, Readable, Damaged, Unreadable };

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified {};
    timespec changed {};

    static FileIdentity of(const struct stat& st)
    {
        return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    bool operator==(const FileIdentity& o) const
    {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec
            && modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec
            && changed.tv_nsec == o.changed.tv_nsec;
    }
};

struct DomainFile {
    FileState state = FileState::Absent;
    std::shared_ptr<const Value> contents;  // a dictionary; empty unless readable
    std::string damage;                     // what is wrong with a damaged file
};

const std::shared_ptr<const Value>& emptyDictionary()
{
    static const auto empty = std::make_shared<const Value>(Value::dictionary());
    return empty;
}

struct KeptFile {
    FileIdentity identity;
    std::shared_ptr<const Value> contents;
};
std::mutex keptMutex;
std::map<std::string, KeptFile, std::less<>> keptFiles;

std::shared_ptr<const Value> keptContents(const std::string& path, const FileIdentity& identity)
{
    std::lock_guard lock(keptMutex);
    auto it = keptFiles.find(path);
    if (it == keptFiles.end() || !(it->second.identity == identity)) return nullptr;
    return it->second.contents;
}

void keep(const std::string& path, const FileIdentity& identity, std::shared_ptr<const Value> contents)
{
    std::lock_guard lock(keptMutex);
    keptFiles[path] = KeptFile {identity, std::move(contents)};
}

DomainFile readDomainFile(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return {errno == ENOENT ? FileState::Absent : FileState::Unreadable, emptyDictionary()};
    }
    // A FIFO, a device or a socket in the file's place is never opened: opening one may block.
    if (!S_ISREG(st.st_mode)) return {FileState::Unreadable, emptyDictionary()};
    if (auto kept = keptContents(path, FileIdentity::of(st))) return {FileState::Readable, kept};
    // Without blocking all the same, should something else have taken the file's place meanwhile.
    int fd = openNoFollow(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return {errno == ENOENT ? FileState::Absent : FileState::Unreadable, emptyDictionary()};
    DomainFile result {FileState::Unreadable, emptyDictionary()};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (std::size_t(st.st_size) > kPreferencesFileMaxBytes) {
            result.state = FileState::Damaged;
            result.damage = "it holds " + std::to_string(st.st_size) + " bytes, more than the "
                + std::to_string(kPreferencesFileMaxBytes) + " a preference file may hold";
        } else {
            // The file is replaced by renaming, never rewritten, so its size is settled.
            std::string bytes(std::size_t(st.st_size), '\0');
            std::size_t done = 0;
            bool failed = false;
            while (done < bytes.size()) {
                ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    failed = n < 0;
                    break;
                }
                done += std::size_t(n);
            }
            bytes.resize(done);
            if (failed) {
                result.state = FileState::Unreadable;
            } else if (auto decoded = decodePlist(bytes, kPreferencesFileMaxBytes); decoded && decoded->isDictionary()) {
                result = {FileState::Readable, std::make_shared<const Value>(std::move(*decoded)), {}};
                keep(path, FileIdentity::of(st), result.contents);
            } else {
                result.state = FileState::Damaged;
                result.damage = decoded ? "its top level is not a dictionary" : "it is not a readable property list";
            }
        }
    }
    ::close(fd);
    return result;
}

// ---- Writing

int nestingDepth(const Value& value)
{
    int deepest = 0;
    if (value.isArray()) {
        for (const Value& v : value.arrayValue()) deepest = std::max(deepest, nestingDepth(v));
        return deepest + 1;
    }
    if (value.isDictionary()) {
        for (const auto& [key, v] : value.dictionaryValue()) deepest = std::max(deepest, nestingDepth(v));
        return deepest + 1;
    }
    return 0;
}

// Values of one write go one level below the domain's dictionary.
bool storable(const Value& value) { return nestingDepth(value) < kPlistMaxDepth; }

void removeLeftovers(const std::string& folder, const std::string& fileName)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::string prefix = fileName + std::string(kTemporarySuffix);
    while (dirent* entry = ::readdir(dir)) {
        if (std::string_view(entry->d_name).starts_with(prefix)) ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

// Moves a damaged file out of the way, under the domain's lock, to a name that no earlier set-aside
// holds: "<file>.damaged-<seconds>", else "<file>.damaged-<seconds>.2", ".3" and so on. Nothing is
// ever renamed over an existing file. Answers false, with `why`, when the file stays where it is.
bool setAsideDamaged(const std::string& path, const std::string& damage, std::string& why)
{
    constexpr int kNamesTried = 1000;
    const std::string base = path + ".damaged-" + std::to_string(std::time(nullptr));
    for (int n = 1; n <= kNamesTried; ++n) {
        const std::string aside = n == 1 ? base : base + "." + std::to_string(n);
        bool moved = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0;
        if (!moved && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without renames that refuse to replace: a new link refuses just as well.
            // Should the old name stay, the write that follows replaces only that one.
            moved = ::link(path.c_str(), aside.c_str()) == 0;
            if (moved) ::unlink(path.c_str());
        }
        if (moved) {
            KVN_LOG("Preference file {} is set aside as {}: {}", logging::escaped(path),
                logging::escaped(lastPathComponent(aside)), damage);
            return true;
        }
        if (errno == ENOENT) return true;  // gone already: there is nothing left to keep
        if (errno != EEXIST) {
            why = "the damaged file cannot be set aside: " + std::string(std::strerror(errno));
            KVN_LOG("Preference file {} is damaged ({}) and cannot be set aside: {}", logging::escaped(path), damage,
                std::strerror(errno));
            return false;
        }
    }
    why = "the damaged file cannot be set aside: every name for it is taken";
    KVN_LOG("Preference file {} is damaged ({}) and cannot be set aside: every name for it is taken",
        logging::escaped(path), damage);
    return false;
}

// Makes renames in preference folders durable. The folder's fsync, which is most of a write's
// cost, follows on a thread of its own right after the rename: the new file is already what every
// process reads, and a crash leaves the old or the new file either way. Requests for the same
// folder made while one is pending share its fsync; the process waits for them when it exits.
class FolderSyncer {
public:
    static FolderSyncer& shared()
    {
        static std::once_flag once;
        std::call_once(once, [] {
            instance = new FolderSyncer();  // lives until exit: its thread may outlast statics
            std::atexit([] { instance->waitUntilIdle(); });
            // A forked child has no syncer thread, and the parent's locks and waits are not its
            // own: it starts afresh, leaving the parent's pending folders to the parent.
            ::pthread_atfork([] { instance->mutex_.lock(); }, [] { instance->mutex_.unlock(); },
                [] { instance = new FolderSyncer(); });
        });
        return *instance;
    }

    void request(const std::string& folder)
    {
        std::lock_guard lock(mutex_);
        pending_.insert(folder);
        if (!running_) {
            running_ = true;
            std::thread([this] { run(); }).detach();
        }
        wake_.notify_one();
    }

    void waitUntilIdle()
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return pending_.empty() && !syncing_; });
    }

private:
    FolderSyncer() = default;
    static inline FolderSyncer* instance = nullptr;

    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !pending_.empty(); });
            std::set<std::string> folders;
            folders.swap(pending_);
            syncing_ = true;
            lock.unlock();
            for (const std::string& folder : folders) {
                int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (dirFd >= 0) {
                    ::fsync(dirFd);
                    ::close(dirFd);
                }
            }
            lock.lock();
            syncing_ = false;
            if (pending_.empty()) idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::set<std::string> pending_;
    bool running_ = false;
    bool syncing_ = false;
};

bool writeFileAtomically(const std::string& path, const std::string& bytes)
{
    std::string folder = parentFolder(path);
    std::string pattern = path + std::string(kTemporarySuffix) + "XXXXXX";
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0;
    for (std::size_t done = 0; ok && done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += std::size_t(n);
    }
    ok = ok && ::fsync(fd) == 0 && ::rename(pattern.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(pattern.c_str());
    ::close(fd);
    if (ok) FolderSyncer::shared().request(folder);
    return ok;
}

// Encodes and writes a domain's contents. A damaged file is set aside first. Contents that every
// reader would refuse (too large, too many values) are not written: the file stays as it is.
bool writeDomainFile(const std::string& path, const Value& contents, FileState current, const std::string& damage,
    std::string& why)
{
    auto bytes = encodePlist(contents, PlistFormat::Binary);
    if (!bytes) {
        why = "the values cannot be encoded as a property list";
        return false;
    }
    if (bytes->size() > kPreferencesFileMaxBytes) {
        why = "the domain would take " + std::to_string(bytes->size()) + " bytes, more than the "
            + std::to_string(kPreferencesFileMaxBytes) + " a preference file may hold";
        return false;
    }
    if (!plist_scan::passesReadLimits(*bytes, kPreferencesFileMaxBytes)) {
        why = "the domain would hold more values than a preference file may hold";
        return false;
    }
    // The damaged file is kept: when it cannot be set aside, it is not replaced either.
    if (current == FileState::Damaged && !setAsideDamaged(path, damage, why)) return false;
    if (!writeFileAtomically(path, *bytes)) {
        why = std::string("the file cannot be written: ") + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) keep(path, FileIdentity::of(st), std::make_shared<const Value>(contents));
    return true;
}

// The exclusive lock of a domain, held while its descriptor is open. Only a regular file serves
// (opened without blocking, so a FIFO in its place cannot hold the writer up).
int lockDomain(const std::string& path, std::string& why)
{
    const std::string lockPath = path + ".lock";
    int fd = openNoFollow(lockPath, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
    if (fd < 0) {
        why = "the domain's lock file cannot be opened: " + std::string(std::strerror(errno));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        why = "the domain's lock file is not a regular file";
        return -1;
    }
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            why = "the domain cannot be locked: " + std::string(std::strerror(errno));
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

constexpr const char* kUnreadableFile = "the domain's file is not a regular file that can be read, and is left as it is";

// The first failure of a write to each domain since its last synchronisation.
std::mutex failuresMutex;
std::map<std::string, std::string, std::less<>> failedDomains;

void noteWrite(std::string_view domain, bool ok, const std::string& why)
{
    if (ok) return;
    std::lock_guard lock(failuresMutex);
    failedDomains.emplace(std::string(domain), why);
}

}  // namespace

// ---- Transactions

struct PreferencesTransaction::State {
    std::string domain;
    std::string path;
    int lockFd = -1;
    FileState fileState = FileState::Absent;
    std::string damage;
    Value contents;
    bool changed = false;
};

namespace {

thread_local std::vector<PreferencesTransaction::State*> openTransactions;

PreferencesTransaction::State* openTransaction(std::string_view domain)
{
    for (auto* state : openTransactions) {
        if (state->domain == domain) return state;
    }
    return nullptr;
}

// Applies one write: into this thread's open update of the domain, else to the file under its lock.
bool applyWrite(std::string_view domain, const std::function<void(Value&)>& apply, std::string& why)
{
    if (auto* open = openTransaction(domain)) {
        Value before = open->contents;
        apply(open->contents);
        if (!(open->contents == before)) open->changed = true;
        return true;
    }
    std::string path = preferencesFilePath(domain);
    if (path.empty() || !ensurePreferencesFolder(parentFolder(path))) {
        why = "the user's preferences folder cannot be found or made";
        return false;
    }
    int lockFd = lockDomain(path, why);
    if (lockFd < 0) return false;
    removeLeftovers(parentFolder(path), lastPathComponent(path));
    DomainFile file = readDomainFile(path);
    bool ok = false;
    if (file.state == FileState::Unreadable) {
        why = kUnreadableFile;
    } else {
        Value contents = *file.contents;
        apply(contents);
        ok = (contents == *file.contents && file.state != FileState::Damaged)
            || writeDomainFile(path, contents, file.state, file.damage, why);
    }
    ::close(lockFd);
    return ok;
}

}  // namespace

PreferencesTransaction::PreferencesTransaction(std::string domain)
{
    if (openTransaction(domain)) return;  // the outer update already covers this thread
    std::string path = preferencesFilePath(domain);
    std::string why;
    if (path.empty() || !ensurePreferencesFolder(parentFolder(path))) return;
    int lockFd = lockDomain(path, why);
    if (lockFd < 0) return;
    removeLeftovers(parentFolder(path), lastPathComponent(path));
    DomainFile file = readDomainFile(path);
    if (file.state == FileState::Unreadable) {
        ::close(lockFd);
        return;
    }
    state_ = std::make_unique<State>();
    state_->domain = std::move(domain);
    state_->path = std::move(path);
    state_->lockFd = lockFd;
    state_->fileState = file.state;
    state_->damage = std::move(file.damage);
    state_->contents = *file.contents;
    openTransactions.push_back(state_.get());
}

PreferencesTransaction::~PreferencesTransaction() { commit(); }

bool PreferencesTransaction::isActive() const { return state_ != nullptr; }

bool PreferencesTransaction::commit()
{
    if (!state_) return false;
    std::string why;
    bool ok = !state_->changed || writeDomainFile(state_->path, state_->contents, state_->fileState, state_->damage, why);
    noteWrite(state_->domain, ok, why);
    std::erase(openTransactions, state_.get());
    ::close(state_->lockFd);
    state_.reset();
    return ok;
}

// ---- Public calls

void setPreferencesHomeForTesting(std::string home)
{
    std::lock_guard lock(homeOverrideMutex);
    homeOverride = std::move(home);
}

bool isValidPreferencesDomain(std::string_view domain)
{
    if (domain.empty() || domain.size() > 200 || domain == "." || domain == "..") return false;
    return std::all_of(domain.begin(), domain.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_'
            || c == '-';
    });
}

std::string userHomeFolder() { return homeFolder(); }

std::string preferencesFolder()
{
    std::string home = homeFolder();
    return home.empty() ? std::string() : (home == "/" ? "" : home) + "/Library/Preferences";
}

std::string preferencesFilePath(std::string_view domain)
{
    if (!isValidPreferencesDomain(domain)) return {};
    std::string folder = preferencesFolder();
    if (folder.empty()) return {};
    return folder + "/" + std::string(domain) + ".plist";
}

Value CFPreferencesCopyDomain(std::string_view domain)
{
    if (auto* open = openTransaction(domain)) return open->contents;
    std::string path = preferencesFilePath(domain);
    if (path.empty()) return Value::dictionary();
    return *readDomainFile(path).contents;
}

Value CFPreferencesCopyAppValue(std::string_view key, std::string_view domain)
{
    if (auto* open = openTransaction(domain)) return open->contents[key];
    std::string path = preferencesFilePath(domain);
    if (path.empty()) return {};
    return (*readDomainFile(path).contents)[key];
}

std::vector<std::string> CFPreferencesCopyKeyList(std::string_view domain)
{
    std::vector<std::string> keys;
    const Value contents = CFPreferencesCopyDomain(domain);
    for (const auto& [key, value] : contents.dictionaryValue()) keys.push_back(key);
    return keys;
}

bool CFPreferencesSetMultiple(const ValueDictionary& keysToSet, const std::vector<std::string>& keysToRemove,
    std::string_view domain, std::string* error)
{
    std::string why;
    bool ok = isValidPreferencesDomain(domain);
    if (!ok) why = "the domain name is refused";
    for (const auto& [key, value] : keysToSet) {
        if (ok && !storable(value)) {
            ok = false;
            why = "the value of " + key + " is nested deeper than a preference file may hold";
        }
    }
    if (ok) {
        ok = applyWrite(domain, [&](Value& contents) {
            for (const auto& key : keysToRemove) contents.remove(key);
            for (const auto& [key, value] : keysToSet) {
                if (value.isNull()) contents.remove(key);
                else contents.set(key, value);
            }
        }, why);
    }
    noteWrite(domain, ok, why);
    if (!ok && error) *error = why;
    return ok;
}

bool CFPreferencesSetAppValue(std::string_view key, const Value& value, std::string_view domain, std::string* error)
{
    ValueDictionary one;
    one.emplace(std::string(key), value);
    return CFPreferencesSetMultiple(one, {}, domain, error);
}

void waitForPreferencesSync() { FolderSyncer::shared().waitUntilIdle(); }

bool CFPreferencesAppSynchronize(std::string_view domain, std::string* error)
{
    if (!isValidPreferencesDomain(domain)) {
        if (error) *error = "the domain name is refused";
        return false;
    }
    std::lock_guard lock(failuresMutex);
    auto it = failedDomains.find(domain);
    if (it == failedDomains.end()) return true;
    if (error) *error = it->second;
    failedDomains.erase(it);
    return false;
}

}  // namespace kvn

// The cost of the preference domains' file work on a domain the size of the product's defaults
// (264 keys), each beside its floor:
//   write-through: one key set as its caller waits for it (lock, read again, merge, encode,
//                  temporary file, fsync, rename; the folder's fsync follows off the caller's path
//                  and is waited for outside the measurement) beside writing the same bytes to a
//                  temporary file, fsync, rename, and beside that with the folder's fsync as well;
//   stored read:   the first read after another process wrote the domain beside reading the file
//                  and decoding it.
// Medians of many rounds, printed with their ratios.
//
//   preferences_bench [--rounds N]
#include "Platform/Foundation/Value.h"
#include "Platform/Preferences/CFPreferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace kvn;

extern char** environ;

namespace {

constexpr const char* kDomain = "com.dunmere.bench";

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

std::string readWhole(const std::string& path)
{
    std::string bytes;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, std::size_t(n));
    ::close(fd);
    return bytes;
}

// The floor of a write: the same bytes to a temporary file beside the target, synced and renamed.
void plainWrite(const std::string& path, const std::string& bytes, bool syncFolder = false)
{
    std::string temporary = path + ".floor";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || ::fsync(fd) != 0) std::abort();
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0) std::abort();
    if (syncFolder) {
        int dir = ::open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::fsync(dir);
        ::close(dir);
    }
}

// Another process writes one key of the domain: this program run again with "--write-other N".
// It is spawned, not forked, so that this process's memory is not left copy-on-write for the
// measurement that follows.
std::string home;

void writeFromAnotherProcess(int round)
{
    std::string value = std::to_string(round);
    char* argv[] = {const_cast<char*>("preferences_bench"), const_cast<char*>("--write-other"), value.data(),
        const_cast<char*>(home.c_str()), nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) std::abort();
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--write-other") == 0) {
        setPreferencesHomeForTesting(argv[3]);
        return CFPreferencesSetAppValue("other", std::atoi(argv[2]), kDomain) ? 0 : 1;
    }
    int rounds = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(10, std::atoi(argv[i + 1]));
    }
    home = std::filesystem::temp_directory_path() / ("korvane-prefs-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    setPreferencesHomeForTesting(home);

    // A domain of 264 keys of the kinds the product stores.
    ValueDictionary contents;
    for (int i = 0; i < 264; ++i) {
        std::string key = "Section_Key" + std::to_string(i);
        switch (i % 4) {
        case 0: contents.emplace(key, Value(i)); break;
        case 1: contents.emplace(key, Value("0.22 0.22 0.22 1.0")); break;
        case 2: contents.emplace(key, Value::array({Value::dictionary({{"key", "100"}}), Value::dictionary({{"key", "6"}})})); break;
        default: contents.emplace(key, Value::real(0.5)); break;
        }
    }
    if (!CFPreferencesSetMultiple(contents, {}, kDomain)) {
        std::fprintf(stderr, "cannot write the domain under %s\n", home.c_str());
        return 1;
    }
    std::string path = preferencesFilePath(kDomain);
    std::string floorPath = path + ".copy";

    std::vector<double> writes, floorWrites, syncedFloorWrites, reads, floorReads;
    for (int round = 0; round < rounds; ++round) {
        // The three writes take turns at going first, as the reads below do.
        ValueDictionary next = CFPreferencesCopyDomain(kDomain).dictionaryValue();
        next.insert_or_assign("CPU_ProcessCount", Value(round + 1));
        std::string bytes = *encodePlist(Value(next), PlistFormat::Binary);
        std::function<void()> steps[] = {
            [&] {
                double start = now();
                CFPreferencesSetAppValue("CPU_ProcessCount", round, kDomain);
                writes.push_back(now() - start);
                // The folder's sync that follows the write must not run into the floors' time.
                waitForPreferencesSync();
            },
            [&] {
                double start = now();
                plainWrite(floorPath, bytes);
                floorWrites.push_back(now() - start);
            },
            [&] {
                double start = now();
                plainWrite(floorPath, bytes, true);
                syncedFloorWrites.push_back(now() - start);
            },
        };
        for (int step = 0; step < 3; ++step) steps[(round + step) % 3]();

        // The two reads take turns at going first, so that neither gains from the other's warm-up.
        auto ourRead = [&](int value) {
            writeFromAnotherProcess(value);
            double start = now();
            Value read = CFPreferencesCopyAppValue("other", kDomain);
            reads.push_back(now() - start);
            if (read.integerValue() != value) std::abort();
        };
        auto floorRead = [&](int value) {
            writeFromAnotherProcess(value);
            double start = now();
            auto decoded = decodePlist(readWhole(path), kPreferencesFileMaxBytes);
            floorReads.push_back(now() - start);
            if (!decoded || (*decoded)["other"].integerValue() != value) std::abort();
        };
        if (round % 2) {
            ourRead(2 * round);
            floorRead(2 * round + 1);
        } else {
            floorRead(2 * round);
            ourRead(2 * round + 1);
        }
    }
    std::size_t fileBytes = readWhole(path).size();
    std::filesystem::remove_all(home);

    double w = median(writes), fw = median(floorWrites), r = median(reads), fr = median(floorReads);
    std::printf("domain of %zu keys, %zu bytes, %d rounds (medians)\n", contents.size() + 2, fileBytes,
        rounds);
    std::printf("write-through   %9.1f us   floor (temp file, fsync, rename) %9.1f us   ratio %.2f (target 1.50)\n",
        w * 1e6, fw * 1e6, w / fw);
    double sw = median(syncedFloorWrites);
    std::printf("                              floor and folder fsync           %9.1f us   ratio %.2f\n", sw * 1e6,
        w / sw);
    std::printf("stored read     %9.1f us   floor (read file, decode)        %9.1f us   ratio %.2f (target 1.50)\n",
        r * 1e6, fr * 1e6, r / fr);
    return 0;
}

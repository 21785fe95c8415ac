// The cost of the preference domains' file work on a domain the size of the product's defaults
// (264 keys), each beside its floor:
//   write-through: one key set (lock, read again, merge, encode, temporary file, fsync, rename,
//                  folder fsync) beside writing the same bytes to a temporary file, fsync, rename;
//   stored read:   the first read after another process wrote the domain beside reading the file
//                  and decoding it.
// Medians of many rounds, printed with their ratios.
//
//   preferences_bench [--rounds N]
#include "Platform/Foundation/Value.h"
#include "Platform/Preferences/CFPreferences.h"

#include <fcntl.h>
#include <sys/stat.h>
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
void plainWrite(const std::string& path, const std::string& bytes)
{
    std::string temporary = path + ".floor";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || ::fsync(fd) != 0) std::abort();
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0) std::abort();
}

// Another process writes one key of the domain.
void writeFromAnotherProcess(int round)
{
    pid_t child = ::fork();
    if (child == 0) {
        CFPreferencesSetAppValue("other", round, kDomain);
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(10, std::atoi(argv[i + 1]));
    }
    std::string home = std::filesystem::temp_directory_path() / ("korvane-prefs-bench-" + std::to_string(::getpid()));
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

    std::vector<double> writes, floorWrites, reads, floorReads;
    for (int round = 0; round < rounds; ++round) {
        double t0 = now();
        CFPreferencesSetAppValue("CPU_ProcessCount", round, kDomain);
        double t1 = now();
        writes.push_back(t1 - t0);

        ValueDictionary next = CFPreferencesCopyDomain(kDomain).dictionaryValue();
        next.insert_or_assign("CPU_ProcessCount", Value(round + 1));
        std::string bytes = *encodePlist(Value(next), PlistFormat::Binary);
        t0 = now();
        plainWrite(floorPath, bytes);
        t1 = now();
        floorWrites.push_back(t1 - t0);

        writeFromAnotherProcess(round);
        t0 = now();
        Value read = CFPreferencesCopyAppValue("other", kDomain);
        t1 = now();
        if (read.integerValue() != round) std::abort();
        reads.push_back(t1 - t0);

        writeFromAnotherProcess(round + 1);
        t0 = now();
        auto decoded = decodePlist(readWhole(path), kPreferencesFileMaxBytes);
        t1 = now();
        if (!decoded || (*decoded)["other"].integerValue() != round + 1) std::abort();
        floorReads.push_back(t1 - t0);
    }
    std::size_t fileBytes = readWhole(path).size();
    std::filesystem::remove_all(home);

    double w = median(writes), fw = median(floorWrites), r = median(reads), fr = median(floorReads);
    std::printf("domain of %zu keys, %zu bytes, %d rounds (medians)\n", contents.size() + 2, fileBytes,
        rounds);
    std::printf("write-through   %9.1f us   floor (temp file, fsync, rename) %9.1f us   ratio %.2f\n", w * 1e6,
        fw * 1e6, w / fw);
    std::printf("stored read     %9.1f us   floor (read file, decode)        %9.1f us   ratio %.2f\n", r * 1e6,
        fr * 1e6, r / fr);
    return 0;
}

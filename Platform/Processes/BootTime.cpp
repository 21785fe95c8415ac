/*
 * Reports the boot time in seconds since 1970 by reading btime from /proc/stat and the kernel boot
 * id, then consulting a record file keyed by that id. The first positive reading of a boot is
 * written to the record through a side file and a rename. Later calls with the same boot id return
 * that kept value instead of the live btime. With no boot id or no record path the live value is
 * returned, and with no btime it is 0.
 */
#include "Platform/Processes/BootTime.h"

#include "Platform/System/Paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

namespace kvn {

namespace {

// Reads at most `limit` bytes of a file, following no link in its last component.
std::optional<std::string> readBounded(const std::string& path, std::size_t limit)
{
    int fd = openNoFollow(path, O_RDONLY);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[8192];
    // Reads until end of file or limit bytes, retrying reads cut by a signal; anything past limit
    // is left unread and the parsers see the truncated text.
    while (text.size() < limit) {
        ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::optional<std::int64_t> parseSeconds(std::string_view text)
{
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be one positive number: "12345" passes, while "0", "-5" or "12 " do not.
    if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

// The boot id: 36 characters of hexadecimal digits and dashes.
std::optional<std::string> parseBootId(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    // The length is checked after trailing newlines and spaces are trimmed.
    if (text.size() != 36) return std::nullopt;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return std::nullopt;
    }
    return std::string(text);
}

// A kept reading: "<boot id> <seconds>\n".
std::optional<std::int64_t> keptBootTime(const std::string& record, const std::string& bootId)
{
    std::optional<std::string> text = readBounded(record, 128);
    if (!text) return std::nullopt;
    std::string_view line(*text);
    // A record must end in a newline, so a torn line is refused, and its id must equal the current
    // boot id exactly.
    if (line.empty() || line.back() != '\n') return std::nullopt;
    line.remove_suffix(1);
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.substr(0, space) != bootId) return std::nullopt;
    return parseSeconds(line.substr(space + 1));
}

void keepBootTime(const std::string& record, const std::string& bootId, std::int64_t seconds)
{
    if (!ensureDirectory(parentFolder(record))) return;
    // Writing a side file and renaming it over the record means readers see either the old line or
    // the whole new one; a leftover side file is removed first because O_EXCL refuses an existing
    // file.
    std::string temporary = record + ".new";
    (void)::unlink(temporary.c_str());
    int fd = openNoFollow(temporary, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return;
    char line[96];
    int length = std::snprintf(line, sizeof line, "%s %lld\n", bootId.c_str(), static_cast<long long>(seconds));
    bool ok = length > 0 && ::write(fd, line, static_cast<std::size_t>(length)) == length;
    ok = ::close(fd) == 0 && ok;
    // If the write, close or rename fails, the side file is removed and nothing is kept.
    if (!ok || ::rename(temporary.c_str(), record.c_str()) != 0) (void)::unlink(temporary.c_str());
}

}  // namespace

BootTimeSources systemBootTimeSources()
{
    BootTimeSources sources;
    sources.record = rootPath("/run/korvane/boottime");
    return sources;
}

std::optional<std::int64_t> parseProcStatBootTime(std::string_view procStat)
{
    std::size_t pos = 0;
    while (pos < procStat.size()) {
        std::size_t end = procStat.find('\n', pos);
        if (end == std::string_view::npos) end = procStat.size();
        std::string_view line = procStat.substr(pos, end - pos);
        if (line.starts_with("btime ")) return parseSeconds(line.substr(6));
        pos = end + 1;
    }
    return std::nullopt;
}

std::int64_t bootTime()
{
    // The sources are fixed on the first call.
    static const BootTimeSources sources = systemBootTimeSources();
    return bootTime(sources);
}

std::int64_t bootTime(const BootTimeSources& sources)
{
    // /proc/stat grows with the number of processors; 4 MiB holds thousands of them.
    std::optional<std::string> stat = readBounded(sources.procStat, 4u << 20);
    std::int64_t current = stat ? parseProcStatBootTime(*stat).value_or(0) : 0;

    std::optional<std::string> idText = readBounded(sources.bootId, 128);
    std::optional<std::string> bootId = idText ? parseBootId(*idText) : std::nullopt;
    if (!bootId || sources.record.empty()) return current;

    // A kept value for this boot wins over the live btime even when the clock has since been
    // stepped; only a positive live value is ever kept.
    if (std::optional<std::int64_t> kept = keptBootTime(sources.record, *bootId)) return *kept;
    if (current > 0) keepBootTime(sources.record, *bootId, current);
    return current;
}

}  // namespace kvn

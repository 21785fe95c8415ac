/*
 * Reads a bundle's Contents/Info.plist, capped at the preference files' size, and decodes it into
 * a dictionary; bundleInfoValue reads the file again on each call and looks up one key.
 */
#include "Platform/Preferences/Bundle.h"

#include "Platform/Preferences/CFPreferences.h"
#include "Platform/System/Paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvn {

Value bundleInfoDictionary(const std::string& bundlePath)
{
    // Without blocking: a FIFO in the file's place would wait for a writer. Only a regular file is read.
    int fd = openNoFollow(bundlePath + "/Contents/Info.plist", O_RDONLY | O_NONBLOCK);
    if (fd < 0) return Value::dictionary();
    struct stat st {};
    std::string bytes;
    // Only a regular file no larger than kPreferencesFileMaxBytes is read; otherwise bytes stays
    // empty.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && std::size_t(st.st_size) <= kPreferencesFileMaxBytes) {
        bytes.resize(std::size_t(st.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            // An error or an early end of file stops the loop, and the resize below keeps only the
            // bytes read.
            if (n <= 0) break;
            done += std::size_t(n);
        }
        bytes.resize(done);
    }
    ::close(fd);
    auto decoded = decodePlist(bytes, kPreferencesFileMaxBytes);
    // A result that is not a dictionary becomes an empty one.
    return decoded && decoded->isDictionary() ? *decoded : Value::dictionary();
}

Value bundleInfoValue(const std::string& bundlePath, std::string_view key)
{
    return bundleInfoDictionary(bundlePath)[key];
}

}  // namespace kvn

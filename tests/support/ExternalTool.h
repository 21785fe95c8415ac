// Running the real tools that tests check our output against (python3, plistutil, ...), and the
// temporary folders they exchange files in.
#pragma once

#include "support/TempDir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/wait.h>

namespace kvn::test {


struct CommandResult {
    int exitStatus = -1;  // -1 when the command did not exit normally
    std::string output;   // standard output; standard error passes through to the test log
};

// Runs `command` through the shell and collects its standard output.
inline std::optional<CommandResult> runCommand(const std::string& command)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return std::nullopt;
    CommandResult result;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        result.output.append(buffer, n);
    const int status = pclose(pipe);
    result.exitStatus = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// True when `tool` is on the PATH.
inline bool toolAvailable(const std::string& tool)
{
    const auto result = runCommand("command -v '" + tool + "' >/dev/null 2>&1");
    return result && result->exitStatus == 0;
}

inline std::string shellQuoted(const std::string& s)
{
    std::string out = "'";
    for (const char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

inline bool writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kvn::test

// Runs a shell command for a test and answers its standard output.
#pragma once

#include <cstdio>
#include <string>

namespace kvn::test {

// Single-quotes a word for the shell.
inline std::string shellQuote(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// The command's standard output; `status` receives its exit status when given.
inline std::string runCommand(const std::string& command, int* status = nullptr)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        if (status) *status = -1;
        return output;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int rc = ::pclose(pipe);
    if (status) *status = rc;
    return output;
}

// What the sqlite3 command-line tool prints for `sql` on the file at `path`.
inline std::string sqlite3Output(const std::string& path, const std::string& sql)
{
    return runCommand("sqlite3 " + shellQuote(path) + " " + shellQuote(sql) + " 2>&1");
}

}  // namespace kvn::test

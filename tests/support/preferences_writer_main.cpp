// Test helper: one process that writes COUNT keys "<PREFIX>-<i>" = i into a preference domain,
// one write at a time, so that tests can run several writers at once without a process per key.
//   korvane-preferences-writer DOMAIN PREFIX COUNT
#include "Platform/Preferences/CFPreferences.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fputs("usage: korvane-preferences-writer DOMAIN PREFIX COUNT\n", stderr);
        return 2;
    }
    int count = std::atoi(argv[3]);
    for (int i = 0; i < count; ++i) {
        std::string error;
        if (!kvn::CFPreferencesSetAppValue(std::string(argv[2]) + "-" + std::to_string(i), i, argv[1], &error)) {
            std::fprintf(stderr, "korvane-preferences-writer: %s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}

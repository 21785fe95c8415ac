// Command-line helpers shared by the benchmark programs.
#pragma once

#include <cstdlib>
#include <vector>

namespace kvn::bench {

// "100,1000,4000" as numbers; stops at the first character that is neither a digit nor a comma.
inline std::vector<long> parseList(const char* text)
{
    std::vector<long> values;
    for (const char* p = text; *p;) {
        char* end = nullptr;
        values.push_back(std::strtol(p, &end, 10));
        if (end == p) break;
        p = end;
        if (*p == ',') ++p;
        else if (*p) break;
    }
    return values;
}

}  // namespace kvn::bench

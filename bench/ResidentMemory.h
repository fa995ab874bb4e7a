#pragma once

#include <fstream>
#include <string>

// Resident memory of this process: VmRSS from /proc/self/status, in bytes;
// 0 when it cannot be read.
inline double residentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return 1024.0 * std::stod(line.substr(6)); // "VmRSS:   12345 kB"
    return 0.0;
}

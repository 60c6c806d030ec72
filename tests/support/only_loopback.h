// Whether this process's network namespace has no interface but lo, as under
// scripts/ctest-isolated.sh: tests that start the whole program (which searches the network) run
// only then. Reads /proc/self/net/dev (sysfs may show another namespace); false when it cannot.
#pragma once

#include <fstream>
#include <string>

namespace test_support {

inline bool OnlyLoopback() {
    std::ifstream dev("/proc/self/net/dev");
    if (!dev) {
        return false;
    }
    std::string line;
    while (std::getline(dev, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;  // the two header lines
        }
        const std::size_t start = line.find_first_not_of(' ');
        if (line.substr(start, colon - start) != "lo") {
            return false;
        }
    }
    return true;
}

}  // namespace test_support

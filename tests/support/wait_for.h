// Polls a condition in real time until it holds or `seconds` pass, for tests that watch real
// servers and threads. True when the condition held.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

template <typename Pred>
bool WaitFor(Pred pred, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace test_support

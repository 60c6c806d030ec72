/*
 * Keeps one atomic count of armed failures per Fault: FailNext overwrites it and ConsumeFault
 * takes one off.
 */
#include "platform/fault_injection.h"

#include <array>
#include <atomic>
#include <cstddef>

namespace platform {
namespace {

std::array<std::atomic<int>, static_cast<std::size_t>(Fault::Count_)> g_armed{};

std::atomic<int>& Slot(Fault fault) { return g_armed[static_cast<std::size_t>(fault)]; }

}  // namespace

void FailNext(Fault fault, int count) { Slot(fault).store(count); }

void ClearFaults() {
    for (auto& slot : g_armed) {
        slot.store(0);
    }
}

bool ConsumeFault(Fault fault) {
    auto& slot = Slot(fault);
    int left = slot.load();
    // A failed exchange reloads left, so two threads racing for the last failure cannot both get
    // it or push the count below zero.
    while (left > 0) {
        if (slot.compare_exchange_weak(left, left - 1)) {
            return true;
        }
    }
    return false;
}

}  // namespace platform

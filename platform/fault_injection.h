// Scripted failures of platform services, for tests.
//
// Only the tests' build of the services that can fail this way (sync.cpp, com.cpp, built again with
// SONVELLE_FAULT_HOOKS into sonvelle_test_support) asks the armed faults, under
// `if constexpr (kFaultHooks)`; in the program's build that code is discarded at compile time and
// the functions below are not linked.
//
// A test arms a fault with FailNext(fault, count): the next `count` calls of that service fail as
// the real service could (a null handle, a failure code). Armed faults are process-wide; a test
// disarms what it armed with ClearFaults(), or uses ScopedFault.
//
// Threads: any thread; counts are atomic.
#pragma once

namespace platform {

enum class Fault {
    CreateThread,
    CreateEvent,
    CoInitialize,
    Count_  // number of faults, not a fault
};

void FailNext(Fault fault, int count = 1);
void ClearFaults();
// Called by the platform service: true when this call is to fail (and uses one armed failure).
bool ConsumeFault(Fault fault);

#ifdef SONVELLE_FAULT_HOOKS
inline constexpr bool kFaultHooks = true;
#else
inline constexpr bool kFaultHooks = false;
#endif

class ScopedFault {
public:
    explicit ScopedFault(Fault fault, int count = 1) { FailNext(fault, count); }
    ~ScopedFault() { ClearFaults(); }
    ScopedFault(const ScopedFault&) = delete;
    ScopedFault& operator=(const ScopedFault&) = delete;
};

}  // namespace platform

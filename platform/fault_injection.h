// Scripted failures of platform services, for tests.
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

class ScopedFault {
public:
    explicit ScopedFault(Fault fault, int count = 1) { FailNext(fault, count); }
    ~ScopedFault() { ClearFaults(); }
    ScopedFault(const ScopedFault&) = delete;
    ScopedFault& operator=(const ScopedFault&) = delete;
};

}  // namespace platform

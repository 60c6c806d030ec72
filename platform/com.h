// Per-thread apartment set-up.
//
// The program's threads enter an "apartment" before they use platform objects and leave it when
// they end. On this platform there is nothing to set up: the calls keep a per-thread count so that
// unbalanced use shows in tests, and in the tests' build CoInitializeEx can be made to fail
// (fault_injection.h).
#pragma once

#include "platform/result.h"

namespace platform {

constexpr unsigned COINIT_APARTMENTTHREADED = 0x2;

// S_OK on the first call of a thread, S_FALSE on nested calls; a failure code when faulted.
HRESULT CoInitializeEx(void* reserved, unsigned flags);
void CoUninitialize();
// Nesting depth of the calling thread (for tests).
int CoInitializeDepth();

}  // namespace platform

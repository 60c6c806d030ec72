/*
 * Keeps a per-thread nesting count; an injected failure returns before the count moves, so a
 * failed CoInitializeEx needs no matching CoUninitialize.
 */
#include "platform/com.h"

#include "platform/fault_injection.h"

namespace platform {
namespace {
thread_local int t_depth = 0;
}

HRESULT CoInitializeEx(void* /*reserved*/, unsigned /*flags*/) {
    if constexpr (kFaultHooks) {
        if (ConsumeFault(Fault::CoInitialize)) {
            return E_UNEXPECTED;
        }
    }
    return t_depth++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
    if (t_depth > 0) {
        --t_depth;
    }
}

int CoInitializeDepth() { return t_depth; }

}  // namespace platform

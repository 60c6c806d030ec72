// Scheduling class of a thread doing time-critical audio work.
//
// AvSetMmThreadCharacteristicsW puts the calling thread into the named task ("Audio") and returns a
// handle for AvRevertMmThreadCharacteristics, which the same thread calls when its work is done.
// Both go to the installed audio system (audio_system.h). The real one raises the thread's
// priority as far as the process may (best effort: a thread that may not be raised runs on as it is,
// and still gets a handle); only an unknown task name gives null.
#pragma once

#include <cstdint>

namespace platform {

// What a task handle remembers: the thread and the priority to put back.
struct MmThreadTask {
    int threadId = 0;
    int previousNice = 0;
    bool raised = false;
};
using MMTASK_HANDLE = MmThreadTask*;

MMTASK_HANDLE AvSetMmThreadCharacteristicsW(const char16_t* taskName, std::uint32_t* taskIndex);
bool AvRevertMmThreadCharacteristics(MMTASK_HANDLE task);

}  // namespace platform

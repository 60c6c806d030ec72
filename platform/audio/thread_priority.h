// The real "Audio" thread task: a best-effort raise of the calling thread's priority.
#pragma once

#include <cstdint>

#include "platform/audio/thread_task.h"

namespace platform {

// Raises the calling thread's priority (nice -11, the usual level of audio threads) when the process
// may; otherwise leaves it. Null only for a task name other than "Audio".
MMTASK_HANDLE EnterAudioThreadTask(const char16_t* taskName, std::uint32_t* taskIndex);
// Puts the thread's previous priority back and frees the handle. False for a null handle.
bool LeaveAudioThreadTask(MMTASK_HANDLE task);

}  // namespace platform

// Threads, manual-reset events and critical sections.
//
// A HANDLE names a thread or an event. The creator owns it and gives it up with CloseHandle().
// WaitForSingleObject() supports the two waits the program makes: a poll (timeout 0) and a wait
// without limit (INFINITE). On a thread it waits for the thread to return; on an event for it to be
// set. Results: WAIT_OBJECT_0 (signalled / ended), WAIT_TIMEOUT (poll found it not signalled),
// WAIT_FAILED (null handle or unsupported timeout).
//
// Threads: all functions may be called from any thread. A handle must not be closed while another
// thread still waits on it. Closing a thread handle whose thread still runs detaches the thread.
#pragma once

#include <cstdint>
#include <mutex>

namespace platform {

class WaitableObject;
using HANDLE = WaitableObject*;

constexpr std::uint32_t INFINITE = 0xFFFFFFFFu;
constexpr std::uint32_t WAIT_OBJECT_0 = 0;
constexpr std::uint32_t WAIT_TIMEOUT = 258;
constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFFu;

using ThreadStartRoutine = std::uint32_t (*)(void* parameter);

// Starts `start(parameter)` on a new thread at once. Null when the thread could not be created.
HANDLE CreateThread(ThreadStartRoutine start, void* parameter);

// An event, not signalled or signalled as asked. Only manual reset is offered: the program uses no
// other kind, so `manualReset` false fails (null). Null also when creation fails.
HANDLE CreateEventW(bool manualReset, bool initialState);
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);

std::uint32_t WaitForSingleObject(HANDLE handle, std::uint32_t timeoutMs);
bool CloseHandle(HANDLE handle);

// Exit code of an ended thread; false while it runs or for a non-thread handle.
bool GetExitCodeThread(HANDLE thread, std::uint32_t* exitCode);

// A critical section: a recursive mutex, entered and left by the same thread.
using CriticalSection = std::recursive_mutex;
using CriticalSectionLock = std::lock_guard<CriticalSection>;

}  // namespace platform

/*
 * Lowers the calling thread's nice value for audio work and keeps in the returned handle what is
 * needed to undo it, so each handle from the enter call has to go once through the leave call,
 * which also frees it.
 */
#include "platform/audio/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string_view>

namespace platform {
namespace {

constexpr int kAudioNice = -11;

int CurrentThreadId() {
    return static_cast<int>(::syscall(SYS_gettid));
}

}  // namespace

MMTASK_HANDLE EnterAudioThreadTask(const char16_t* taskName, std::uint32_t* taskIndex) {
    if (taskName == nullptr || std::u16string_view(taskName) != u"Audio") {
        return nullptr;
    }
    auto* task = new (std::nothrow) MmThreadTask;
    if (task == nullptr) {
        return nullptr;
    }
    task->threadId = CurrentThreadId();
    // On Linux a thread's nice value is its own (setpriority with its thread id).
    errno = 0;
    // -1 is a valid nice value as well as the error return, so only errno, cleared just before,
    // tells them apart.
    const int previous = ::getpriority(PRIO_PROCESS, static_cast<id_t>(task->threadId));
    if (errno == 0) {
        task->previousNice = previous;
        // A thread already at -11 or below, say -15, is left alone, and `raised` stays false so
        // that leaving does not touch it either.
        if (previous > kAudioNice &&
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(task->threadId), kAudioNice) == 0) {
            task->raised = true;
        }
    }
    if (taskIndex != nullptr) {
        *taskIndex = 1;
    }
    return task;
}

bool LeaveAudioThreadTask(MMTASK_HANDLE task) {
    if (task == nullptr) {
        return false;
    }
    if (task->raised) {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(task->threadId), task->previousNice);
    }
    delete task;
    return true;
}

}  // namespace platform

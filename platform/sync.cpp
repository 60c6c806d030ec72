/*
 * Builds waitable handles on the C++ standard library. A handle is a pointer to a common base
 * whose virtual Wait is implemented by a thread and by an event, so one wait function serves both.
 * Each object keeps a flag, guarded by its own mutex, and a condition variable that announces the
 * change. Operations that fit one kind alone find it by dynamic_cast, which turns a null handle
 * and a handle of the other kind into the same failure.
 */
#include "platform/sync.h"

#include <condition_variable>
#include <new>
#include <thread>

#include "platform/fault_injection.h"

namespace platform {

class WaitableObject {
public:
    virtual ~WaitableObject() = default;
    virtual std::uint32_t Wait(std::uint32_t timeoutMs) = 0;
};

namespace {

class Event final : public WaitableObject {
public:
    explicit Event(bool signalled) : m_signalled(signalled) {}

    void Set() {
        std::lock_guard lock(m_mutex);
        m_signalled = true;
        // Notifying with the lock still held keeps a woken waiter from returning, and its owner
        // from closing the event, before notify_all has finished.
        m_cv.notify_all();
    }
    // A waiter tests the flag again after waking, so a Reset that takes the lock ahead of it sends
    // it back to sleep.
    void Reset() {
        std::lock_guard lock(m_mutex);
        m_signalled = false;
    }
    std::uint32_t Wait(std::uint32_t timeoutMs) override {
        std::unique_lock lock(m_mutex);
        if (timeoutMs == 0) {
            return m_signalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        }
        if (timeoutMs != INFINITE) {
            return WAIT_FAILED;
        }
        // The predicate covers an event set before the wait began as well as spurious wake-ups.
        // The flag stays set afterwards, so later waits pass at once until Reset.
        m_cv.wait(lock, [&] { return m_signalled; });
        return WAIT_OBJECT_0;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_signalled;
};

class Thread final : public WaitableObject {
public:
    Thread(ThreadStartRoutine start, void* parameter) : m_thread([this, start, parameter] {
        // The routine runs without the lock, so polls and exit code queries can answer while it
        // works.
        const std::uint32_t code = start(parameter);
        std::lock_guard lock(m_mutex);
        // The code is stored before the flag and under the same lock: whoever sees m_ended true
        // also sees the final exit code.
        m_exitCode = code;
        m_ended = true;
        m_cv.notify_all();
    }) {}

    ~Thread() override {
        if (m_thread.joinable()) {
            if (m_thread.get_id() == std::this_thread::get_id()) {
                m_thread.detach();
            } else {
                std::unique_lock lock(m_mutex);
                if (m_ended) {
                    lock.unlock();
                    m_thread.join();
                } else {
                    // Windows semantics: closing the handle does not end the thread.
                    lock.unlock();
                    m_thread.detach();
                }
            }
        }
    }

    std::uint32_t Wait(std::uint32_t timeoutMs) override {
        std::unique_lock lock(m_mutex);
        if (timeoutMs == 0) {
            return m_ended ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        }
        if (timeoutMs != INFINITE) {
            return WAIT_FAILED;
        }
        m_cv.wait(lock, [&] { return m_ended; });
        return WAIT_OBJECT_0;
    }

    bool ExitCode(std::uint32_t* code) {
        std::lock_guard lock(m_mutex);
        if (!m_ended) {
            return false;
        }
        *code = m_exitCode;
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_ended = false;
    std::uint32_t m_exitCode = 0;
    std::thread m_thread;  // last: starts after the members it uses exist
};

}  // namespace

HANDLE CreateThread(ThreadStartRoutine start, void* parameter) {
    if (start == nullptr) {
        return nullptr;
    }
    if constexpr (kFaultHooks) {
        // Tested after the argument check, so a call with a null routine does not use up a
        // requested fault.
        if (ConsumeFault(Fault::CreateThread)) {
            return nullptr;
        }
    }
    try {
        return new Thread(start, parameter);
    } catch (...) {  // std::system_error when the system has no thread left, std::bad_alloc
        return nullptr;
    }
}

HANDLE CreateEventW(bool manualReset, bool initialState) {
    if (!manualReset) {
        return nullptr;
    }
    if constexpr (kFaultHooks) {
        if (ConsumeFault(Fault::CreateEvent)) {
            return nullptr;
        }
    }
    return new (std::nothrow) Event(initialState);
}

bool SetEvent(HANDLE event) {
    // The cast gives null for a null handle and for a thread, so both end in false.
    auto* e = dynamic_cast<Event*>(event);
    if (e == nullptr) {
        return false;
    }
    e->Set();
    return true;
}

bool ResetEvent(HANDLE event) {
    auto* e = dynamic_cast<Event*>(event);
    if (e == nullptr) {
        return false;
    }
    e->Reset();
    return true;
}

std::uint32_t WaitForSingleObject(HANDLE handle, std::uint32_t timeoutMs) {
    if (handle == nullptr) {
        return WAIT_FAILED;
    }
    return handle->Wait(timeoutMs);
}

bool CloseHandle(HANDLE handle) {
    if (handle == nullptr) {
        return false;
    }
    delete handle;
    return true;
}

bool GetExitCodeThread(HANDLE thread, std::uint32_t* exitCode) {
    auto* t = dynamic_cast<Thread*>(thread);
    return t != nullptr && exitCode != nullptr && t->ExitCode(exitCode);
}

}  // namespace platform

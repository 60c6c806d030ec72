// A call that any thread asks for and the main thread makes, from whichever Qt event loop runs
// there (the dialog's modal run, the headless run). Asks that come before the call is made are
// folded into one call. The ask is a write to an eventfd that a QSocketNotifier on the main thread
// watches, so nothing but the file descriptor crosses the threads (and the thread sanitizer sees
// the hand-over).
//
// Threads: construction and destruction on the main thread; Ask from any thread, until the object
// is destroyed (the caller makes sure no thread asks any more by then).
#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

class CMainThreadCall {
public:
    explicit CMainThreadCall(std::function<void()> call);
    ~CMainThreadCall();
    CMainThreadCall(const CMainThreadCall&) = delete;
    CMainThreadCall& operator=(const CMainThreadCall&) = delete;

    // Any thread: the call is made soon on the main thread.
    void Ask();

private:
    void OnReadable();

    int m_fd = -1;
    std::function<void()> m_call;
    std::unique_ptr<QSocketNotifier> m_pNotifier;
};

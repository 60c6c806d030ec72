// SIGTERM, SIGINT, SIGHUP and SIGQUIT as requests to end the program the way closing its dialog
// does (the speakers are restored, everything stops in order, exit code 0).
//
// BlockShutdownSignals() must run first in main, before any thread exists, so that every thread
// inherits the blocked mask and the signals are never delivered asynchronously. CShutdownSignals
// then reads them from a signalfd watched by the Qt event loop and calls its handler on the UI
// thread, from whichever event loop runs (the dialog's modal run). Signals that arrive when no event
// loop runs wait until one does; after the object is gone they are ignored (still blocked), so a
// second signal during the orderly stop neither interrupts nor undoes it.
//
// Threads: UI thread only.
#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

void BlockShutdownSignals();

class CShutdownSignals {
public:
    explicit CShutdownSignals(std::function<void()> onSignal);
    ~CShutdownSignals();
    CShutdownSignals(const CShutdownSignals&) = delete;
    CShutdownSignals& operator=(const CShutdownSignals&) = delete;

    // False when the signalfd could not be opened (the signals then stay blocked and unanswered).
    bool IsWatching() const { return m_fd >= 0; }

private:
    void OnReadable();

    int m_fd = -1;
    std::function<void()> m_onSignal;
    std::unique_ptr<QSocketNotifier> m_pNotifier;
};

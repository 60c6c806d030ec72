/*
 * Turns the four end signals into one handler call on the Qt event loop. BlockShutdownSignals and
 * the signalfd use the same set, which must stay so: a signal watched here but not blocked would
 * still take its default action.
 */
#include "app/shutdown_signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace {

sigset_t ShutdownSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);   // the terminal that started the program closed
    sigaddset(&set, SIGQUIT);
    return set;
}

}  // namespace

void BlockShutdownSignals() {
    const sigset_t set = ShutdownSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

CShutdownSignals::CShutdownSignals(std::function<void()> onSignal) : m_onSignal(std::move(onSignal)) {
    const sigset_t set = ShutdownSignalSet();
    m_fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_fd < 0) {
        return;
    }
    m_pNotifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    QObject::connect(m_pNotifier.get(), &QSocketNotifier::activated, [this] { OnReadable(); });
}

CShutdownSignals::~CShutdownSignals() {
    // The notifier goes before the descriptor it watches is closed.
    m_pNotifier.reset();
    if (m_fd >= 0) {
        close(m_fd);
    }
}

void CShutdownSignals::OnReadable() {
    bool any = false;
    signalfd_siginfo info;
    // Reads until nothing is pending, so SIGINT and SIGTERM arriving together make one call.
    while (read(m_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        any = true;
    }
    if (any && m_onSignal) {
        m_onSignal();
    }
}

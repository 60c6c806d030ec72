/*
 * Ask adds to an eventfd counter; the notifier on the event loop then runs OnReadable, which makes
 * the call.
 */
#include "app/main_thread_call.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include <QSocketNotifier>

CMainThreadCall::CMainThreadCall(std::function<void()> call) : m_call(std::move(call)) {
    m_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_fd < 0) {
        return;
    }
    m_pNotifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    QObject::connect(m_pNotifier.get(), &QSocketNotifier::activated, [this] { OnReadable(); });
}

CMainThreadCall::~CMainThreadCall() {
    // The notifier goes first, so it is not left watching a closed descriptor.
    m_pNotifier.reset();
    if (m_fd >= 0) {
        close(m_fd);
    }
}

void CMainThreadCall::Ask() {
    if (m_fd < 0) {
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(m_fd, &one, sizeof one);
}

void CMainThreadCall::OnReadable() {
    std::uint64_t asks = 0;
    // The read empties the counter before the call: three asks give asks = 3 and one call, while
    // an ask during m_call brings another.
    if (read(m_fd, &asks, sizeof asks) == static_cast<ssize_t>(sizeof asks) && asks != 0 && m_call) {
        m_call();
    }
}

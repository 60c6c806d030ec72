/*
 * Repeats a caller's start function on a QTimer: Start creates the timer, each timeout runs Try,
 * and the first success stops it.
 */
#include "app/http_daemon_retry.h"

#include <QTimer>

#include "http/http_server.h"
#include "platform/log.h"

CHttpDaemonRetry::CHttpDaemonRetry(std::function<bool()> tryStart) : m_tryStart(std::move(tryStart)) {}

CHttpDaemonRetry::~CHttpDaemonRetry() = default;

void CHttpDaemonRetry::Start() {
    // A second call keeps the existing timer, so tries do not double up and the warning is not
    // repeated.
    if (m_timer != nullptr) {
        return;
    }
    platform::LogLinef(platform::LogPriority::Warning,
                       "the stream server cannot listen on port %u (a copy of the program still ending, or "
                       "another program, has it): trying again every second",
                       static_cast<unsigned>(kHttpPort));
    m_timer = std::make_unique<QTimer>();
    m_timer->setInterval(kRetryMs);
    QObject::connect(m_timer.get(), &QTimer::timeout, [this] { Try(); });
    m_timer->start();
}

bool CHttpDaemonRetry::Trying() const {
    return m_timer != nullptr && m_timer->isActive();
}

void CHttpDaemonRetry::Try() {
    if (!m_tryStart()) {
        return;
    }
    // The timer is only stopped, not deleted, because this runs inside its own timeout signal.
    m_timer->stop();
    platform::LogLinef(platform::LogPriority::Notice, "the stream server listens on port %u now",
                       static_cast<unsigned>(kHttpPort));
}

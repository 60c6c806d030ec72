// Starting the HTTP daemon again while it cannot listen on its port: a copy of the program that is
// still ending holds port 8989 for a moment, or another program holds it. Once a second, on the
// main thread's event loop (the dialog's modal run), until the daemon runs; one line on stderr
// when the retries begin and one when the daemon runs, never one per try.
//
// Threads: main thread only (construction, Start, destruction, and the tries on its event loop).
// The try function guards what it shares with other threads itself.
#pragma once

#include <functional>
#include <memory>

class QTimer;

class CHttpDaemonRetry {
public:
    static constexpr int kRetryMs = 1000;

    // `tryStart`: one try; true once the daemon runs (started by it, or by anyone else meanwhile).
    explicit CHttpDaemonRetry(std::function<bool()> tryStart);
    // Stops trying.
    ~CHttpDaemonRetry();
    CHttpDaemonRetry(const CHttpDaemonRetry&) = delete;
    CHttpDaemonRetry& operator=(const CHttpDaemonRetry&) = delete;

    // The first start failed: says so and tries again every kRetryMs.
    void Start();
    bool Trying() const;

private:
    void Try();

    std::function<bool()> m_tryStart;
    std::unique_ptr<QTimer> m_timer;
};

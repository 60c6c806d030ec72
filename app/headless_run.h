// The program's life without a dialog (--headless): an event loop on the main thread, no window, no
// tray and no display, until End (a shutdown signal) ends it. Meanwhile it makes the control point
// drive the renderer the selection model makes current, and keeps the service manager's status line
// up to date (service_status.h).
//
// Driving: the control point itself drives every renderer the selection model makes current
// (renderer_selection.h); the run only says where it plays and what it waits for.
//
// Threads: construction, Run, End and destruction on the main thread. The selection's listener runs
// on the discovery thread and only asks the main thread to look (main_thread_call.h); it is removed
// before Run returns, and nothing it asked for runs after that.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/text.h"

class CUpnpControlPoint;
class CServiceNotifier;
class QEventLoop;

class CHeadlessRun {
public:
    // Neither is owned; both outlive the run.
    CHeadlessRun(CUpnpControlPoint& controlPoint, CServiceNotifier& notifier);
    ~CHeadlessRun();
    CHeadlessRun(const CHeadlessRun&) = delete;
    CHeadlessRun& operator=(const CHeadlessRun&) = delete;

    // Runs until End. A call of End before Run makes Run return at once.
    void Run();
    void End();

    // How often the control point's selection and the status line are brought up to date besides
    // the selection's changes.
    static constexpr int kStatusPeriodMs = 1000;
    // How long chosen renderers are missing before stderr says so (two searches).
    static constexpr std::uint64_t kWaitingSaidAfterMs = 10000;

private:
    // One stderr line for each renderer that has become current since the last look.
    void SayWhereItPlays();
    void UpdateStatus();

    CUpnpControlPoint& m_controlPoint;
    CServiceNotifier& m_notifier;
    bool m_bEnded = false;
    QEventLoop* m_pLoop = nullptr;  // while Run runs
    std::vector<platform::WString> m_said;  // identities of the current renderers already said
    // The chosen renderers not on the network, since when, and whether stderr said so.
    std::string m_waiting;
    std::uint64_t m_waitingSince = 0;
    bool m_bWaitingSaid = false;
};

// The application object: brings the system up on the main thread, runs the dialog, tears it down.
//
// Owns the capture engine, the HTTP daemon and the control point for the whole run. Threads: every
// member runs on the main thread, except RestartHttpServer, which the streaming supervisor calls on
// its thread while it holds the control point's lock. m_daemonLock guards m_hDaemon while both may
// act on it: the supervisor's restarts, and the main thread's retries of a daemon that could not
// start (the supervisor has ended before ExitInstance stops the daemon).
//
// Every start step that fails leaves its component inert and the program runs on: no playback
// device (no capture thread), a control point that cannot start (no discovery, no supervisor), no
// network (no local address). The dialog opens all the same. Port 8989 taken (a copy of the program
// still ending, another program): the daemon is tried again every second while the dialog runs
// (http_daemon_retry.h), so the stream starts as soon as the port is free.
#pragma once

#include <mutex>

struct MHD_Daemon;
class CLoopbackCapture;
class CUpnpControlPoint;
class CDialogEx;
class IAppServices;

class CSonvellerApp {
public:
    CSonvellerApp() = default;
    virtual ~CSonvellerApp() = default;
    CSonvellerApp(const CSonvellerApp&) = delete;
    CSonvellerApp& operator=(const CSonvellerApp&) = delete;

    // Starts everything, runs the dialog modally, restores the speakers. Always false.
    bool InitInstance();
    // Stops control point, daemon and capture engine, in that order. The process exit code.
    int ExitInstance();

    // Stops the HTTP daemon, waits 1000 ms, starts it again; true when the new daemon runs.
    // Virtual so that tests can watch the supervisor's calls.
    virtual bool RestartHttpServer();

    // Ends the dialog's modal run (and any box open over it) as its close button does; the program
    // then shuts down in order. For the entry's signal handling.
    void EndMainDialog();

    CLoopbackCapture* m_pCapture = nullptr;
    CUpnpControlPoint* m_pControlPoint = nullptr;
    MHD_Daemon* m_hDaemon = nullptr;
    std::mutex m_daemonLock;
    // The main dialog while InitInstance runs it, else null.
    CDialogEx* m_pMainWnd = nullptr;
    // What the start and stop steps call (not owned); null: the program's real components.
    IAppServices* m_pServices = nullptr;
};

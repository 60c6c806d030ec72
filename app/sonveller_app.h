// The application object: brings the system up on the main thread, runs the dialog, tears it down.
//
// Owns the capture engine, the HTTP daemon and the control point for the whole run. Threads: every
// member runs on the main thread, except RestartHttpServer, which the streaming supervisor calls on
// its thread while it holds the control point's lock (the supervisor has ended before ExitInstance
// stops the daemon, so the two never act on m_hDaemon at once).
#pragma once

struct MHD_Daemon;
class CLoopbackCapture;
class CUpnpControlPoint;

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

    CLoopbackCapture* m_pCapture = nullptr;
    CUpnpControlPoint* m_pControlPoint = nullptr;
    MHD_Daemon* m_hDaemon = nullptr;
};

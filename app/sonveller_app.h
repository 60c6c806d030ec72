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
// still ending, another program): the daemon is tried again every second while the program runs
// (http_daemon_retry.h), so the stream starts as soon as the port is free.
//
// Headless (m_bHeadless), the dialog's place is taken by a run without any window (headless_run.h)
// that makes the control point drive the renderer its selection makes current; the rest is the
// same. Either way the settings (m_settings) go to the control point before its discovery thread
// starts (with the dialog, also the renderers it chose in the last run, taken unless names were
// given; each pick in the dialog is written down for the next run), a service manager hears
// READY=1 once the start is done with port 8989 served and STOPPING=1 as the end begins
// (service_status.h), and a renderer name that matches several renderers ends the run (one stderr
// line per candidate) with exit code 2.
#pragma once

#include <mutex>
#include <string>

#include "app/service_status.h"
#include "upnp/renderer_settings.h"

class CHeadlessRun;
struct MHD_Daemon;
class CLoopbackCapture;
class CServedStreams;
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
    // Stops control point, daemon and capture engine, in that order. The process exit code: 0, or 2
    // when a renderer name was ambiguous.
    int ExitInstance();

    // Stops the HTTP daemon, waits 1000 ms, starts it again; true when the new daemon runs.
    // Virtual so that tests can watch the supervisor's calls.
    virtual bool RestartHttpServer();

    // Ends the dialog's modal run (and any box open over it) as its close button does, or the
    // headless run; the program then shuts down in order. For the entry's signal handling.
    void EndMainDialog();

    CLoopbackCapture* m_pCapture = nullptr;
    // The forms of the stream served from the capture's rings (owned; made with the capture engine,
    // deleted after the daemon has stopped and before the capture engine closes).
    CServedStreams* m_pStreams = nullptr;
    CUpnpControlPoint* m_pControlPoint = nullptr;
    MHD_Daemon* m_hDaemon = nullptr;
    std::mutex m_daemonLock;
    // The main dialog while InitInstance runs it, else null.
    CDialogEx* m_pMainWnd = nullptr;
    // What the start and stop steps call (not owned); null: the program's real components.
    IAppServices* m_pServices = nullptr;
    // Set before InitInstance: no dialog, and what the command line and the config file asked for.
    bool m_bHeadless = false;
    ProgramSettings m_settings;
    // Where the dialog's choice is remembered (app/remembered_renderers.h); empty: the state
    // directory ($XDG_STATE_HOME/sonvelle).
    std::string m_strStateDirectory;
    // The headless run while InitInstance runs it, else null.
    CHeadlessRun* m_pHeadless = nullptr;

private:
    // Main thread: a renderer name matched several renderers. Says so and ends the run, exit code 2.
    void OnSelectionFailed();

    CServiceNotifier m_notifier;
    int m_exitCode = 0;
};

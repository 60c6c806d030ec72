// What the program tells a service manager of itself (platform/service/service_manager.h): READY=1
// once port 8989 serves, STATUS= lines a person reads in `systemctl --user status` ("waiting for
// Kitchen", "streaming to Kitchen", "idle: no sound (Kitchen)"), STOPPING=1 as the orderly end
// begins. Without a service manager (no NOTIFY_SOCKET) nothing is sent and nothing changes.
//
// Threads: main thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/text.h"

// What the status line is made of.
struct StreamingFacts {
    platform::WString renderer;              // the friendly name of the renderer driven; empty: none
    std::vector<platform::WString> waiting;  // renderers chosen but not on the network now
    bool sound = false;                      // the computer plays (captured audio, not idle)
    bool streaming = false;                  // a renderer takes the stream
};

// "streaming to Kitchen", "starting Kitchen", "idle: no sound (Kitchen)", "waiting for Kitchen, Den",
// "searching for renderers"; with a renderer driven and others waited for, "; waiting for ..." after.
std::string StatusText(const StreamingFacts& facts);

class CServiceNotifier {
public:
    // READY=1, the first time only.
    void Ready();
    // STATUS=`text`, when it differs from the last one sent.
    void Status(const std::string& text);
    // STOPPING=1, the first time only.
    void Stopping();

private:
    bool m_bReady = false;
    bool m_bStopping = false;
    std::string m_lastStatus;
};

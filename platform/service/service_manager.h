// The service manager the program may run under (systemd, for a user unit of Type=notify): what the
// program tells it of its state, in sd_notify(3)'s words: "READY=1" once it serves, "STATUS=..." a
// line a person reads in `systemctl --user status`, "STOPPING=1" as it begins to end.
//
// Behind the calls sits an IServiceManager: the real one by default (sd_notify to the socket that
// NOTIFY_SOCKET names; nothing at all without it), a FakeServiceManager (fake_service_manager.h)
// installed by a test.
//
// Threads: Notify may be called from any thread; SetServiceManager only while no other thread uses
// the service.
#pragma once

#include <string>

namespace platform {

class IServiceManager {
public:
    virtual ~IServiceManager() = default;
    // Whether a service manager listens (the program was started with NOTIFY_SOCKET).
    virtual bool Listening() = 0;
    // Sends one message of newline-separated assignments; false when none listens or it failed.
    virtual bool Notify(const std::string& state) = 0;
};

IServiceManager& RealServiceManager();
// Null: the real one again.
void SetServiceManager(IServiceManager* manager);
IServiceManager& ServiceManager();

}  // namespace platform

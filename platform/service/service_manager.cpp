#include "platform/service/service_manager.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdlib>

namespace platform {

namespace {

class CSystemdServiceManager final : public IServiceManager {
public:
    bool Listening() override {
        const char* socket = std::getenv("NOTIFY_SOCKET");
        return socket != nullptr && socket[0] != '\0';
    }
    bool Notify(const std::string& state) override {
        // NOTIFY_SOCKET stays set: the program sends more than one message. Its only child, the
        // speaker guardian, sends none.
        return sd_notify(0, state.c_str()) > 0;
    }
};

CSystemdServiceManager g_systemdServiceManager;
std::atomic<IServiceManager*> g_serviceManager{&g_systemdServiceManager};

}  // namespace

IServiceManager& RealServiceManager() {
    return g_systemdServiceManager;
}

void SetServiceManager(IServiceManager* manager) {
    g_serviceManager.store(manager != nullptr ? manager : &g_systemdServiceManager,
                           std::memory_order_release);
}

IServiceManager& ServiceManager() {
    return *g_serviceManager.load(std::memory_order_acquire);
}

}  // namespace platform

/*
 * Builds the real UPnP service and decides which service the process uses. UpnpSystem returns the
 * installed one if there is one, otherwise a default built on first use. The finders a system
 * creates share its constant options and keep them alive.
 */
#include "platform/upnp/real_upnp_system.h"

#include <atomic>
#include <utility>

#include "platform/upnp/device_finder.h"
#include "platform/upnp/http_client.h"

namespace platform {

namespace upnp {

CRealUpnpSystem::CRealUpnpSystem(UpnpNetworkOptions options)
    : m_options(std::make_shared<const UpnpNetworkOptions>(std::move(options))) {
    EnsureCurlInitialised();
}

HRESULT CRealUpnpSystem::CreateDeviceFinder(std::shared_ptr<IUPnPDeviceFinder>* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = std::make_shared<CUpnpDeviceFinder>(m_options);
    return S_OK;
}

}  // namespace upnp

namespace {
// Not owned: whoever installs a system must keep it alive while it can still be used. Null selects
// the real one.
std::atomic<IUpnpSystem*> g_installedSystem{nullptr};
}  // namespace

IUpnpSystem& RealUpnpSystem() {
    // The language makes this first construction thread-safe.
    static upnp::CRealUpnpSystem system;
    return system;
}

IUpnpSystem& UpnpSystem() {
    IUpnpSystem* installed = g_installedSystem.load();
    return installed != nullptr ? *installed : RealUpnpSystem();
}

void SetUpnpSystem(IUpnpSystem* system) {
    g_installedSystem.store(system);
}

}  // namespace platform

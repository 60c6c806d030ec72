// The real UPnP control point service: SSDP search on this host's IPv4 interfaces, device and
// service descriptions over HTTP, actions as SOAP calls.
//
// RealUpnpSystem() (upnp.h) is a CRealUpnpSystem with the default options. Tests and benchmarks
// build their own with shorter windows or a fixed set of interfaces.
//
// Time-outs here are real time (the kernel and libcurl measure them), not the platform clock: a
// test's fake clock does not stretch or shrink a network wait.
//
// Threads: CreateDeviceFinder and every object it leads to may be called from any thread; a
// search or an action blocks its caller for at most its window or time-out.
#pragma once

#include <memory>

#include "platform/upnp.h"
#include "platform/upnp/network_options.h"

namespace platform::upnp {

class CRealUpnpSystem final : public IUpnpSystem {
public:
    explicit CRealUpnpSystem(UpnpNetworkOptions options = {});
    HRESULT CreateDeviceFinder(std::shared_ptr<IUPnPDeviceFinder>* out) override;

private:
    std::shared_ptr<const UpnpNetworkOptions> m_options;
};

}  // namespace platform::upnp

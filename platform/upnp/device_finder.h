// The device finder: a synchronous search for devices of one type.
//
// Threads: any; concurrent searches are independent. CancelSearches ends them all (and every later
// one) from any thread.
#pragma once

#include <memory>

#include "platform/upnp.h"
#include "platform/upnp/network_options.h"
#include "platform/upnp/ssdp_search.h"

namespace platform::upnp {

class CUpnpDeviceFinder final : public IUPnPDeviceFinder {
public:
    explicit CUpnpDeviceFinder(std::shared_ptr<const UpnpNetworkOptions> options)
        : m_options(std::move(options)) {}

    // Searches for `deviceType` (flags are ignored) and returns every device of that type (or a
    // later version of it) in the descriptions fetched, root and embedded devices alike, in the
    // order the answers came and, within a description, in document order. A device whose UDN
    // was already returned by this search is not returned again.
    HRESULT FindByType(const WString& deviceType, std::uint32_t flags,
                       std::shared_ptr<IUPnPDevices>* out) override;
    void CancelSearches() override { m_cancel.Cancel(); }

private:
    const std::shared_ptr<const UpnpNetworkOptions> m_options;
    CSearchCancel m_cancel;
};

}  // namespace platform::upnp

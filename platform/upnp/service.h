// One service of a found device: InvokeAction as a SOAP call to the service's control URL.
//
// Argument names, directions and UPnP data types come from the service's own description (SCPD),
// fetched on the first action and kept once it has been read; a failed fetch is tried again on the
// next action. Requests go only to the host the device answered the search from.
//
// Threads: any. Concurrent actions are allowed; the first fetch of the SCPD is made once, under a
// lock that other callers wait on (bounded by the fetch time-out).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/upnp.h"
#include "platform/upnp/description_parser.h"
#include "platform/upnp/network_options.h"
#include "platform/upnp/scpd_parser.h"

namespace platform::upnp {

class CUpnpService final : public IUPnPService {
public:
    CUpnpService(const ServiceInfo& info, std::string host,
                 std::shared_ptr<const UpnpNetworkOptions> options);

    HRESULT InvokeAction(const WString& actionName, const VARIANT& inArgs, VARIANT* outArgs,
                         VARIANT* retVal) override;
    HRESULT get_ServiceTypeIdentifier(WString* out) override;

private:
    std::shared_ptr<const Scpd> LoadScpd(std::uint32_t budgetMs);

    const std::string m_serviceType;
    const std::optional<std::string> m_controlUrl;
    const std::optional<std::string> m_scpdUrl;
    const std::string m_host;
    const std::shared_ptr<const UpnpNetworkOptions> m_options;

    std::mutex m_scpdLock;  // guards m_scpd and serialises its fetch
    std::shared_ptr<const Scpd> m_scpd;
};

}  // namespace platform::upnp

// A device found by a search (a root or an embedded device) and its services by serviceId.
//
// Threads: any; the objects do not change after construction.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/upnp.h"
#include "platform/upnp/description_parser.h"
#include "platform/upnp/network_options.h"

namespace platform::upnp {

class CUpnpServices final : public IUPnPServices {
public:
    explicit CUpnpServices(std::vector<std::pair<WString, std::shared_ptr<IUPnPService>>> services)
        : m_services(std::move(services)) {}
    HRESULT get_Item(const WString& serviceId, std::shared_ptr<IUPnPService>* out) override;

private:
    const std::vector<std::pair<WString, std::shared_ptr<IUPnPService>>> m_services;  // (serviceId, service)
};

class CUpnpDevice final : public IUPnPDevice {
public:
    // `location`: the URL its description was fetched from (the search answer's LOCATION).
    // `host`: the address the device answered the search from; its services talk only to it.
    // `searchLocal`: the local address of the search socket its answer came in on.
    CUpnpDevice(const DeviceInfo& info, const std::string& location, const std::string& host,
                const std::string& searchLocal, const std::shared_ptr<const UpnpNetworkOptions>& options);

    HRESULT get_FriendlyName(std::optional<WString>* out) override;
    HRESULT get_ManufacturerName(std::optional<WString>* out) override;
    HRESULT get_PresentationURL(std::optional<WString>* out) override;
    HRESULT get_UniqueDeviceName(std::optional<WString>* out) override;
    HRESULT get_DescriptionURL(std::optional<WString>* out) override;
    HRESULT get_Services(std::shared_ptr<IUPnPServices>* out) override;
    // `host`.
    HRESULT get_NetworkAddress(std::optional<WString>* out) override;
    // The local address the routing table picks toward `host` now; the search socket's address when
    // the table has no route (answered on an interface the routes no longer lead to).
    HRESULT get_LocalAddress(std::optional<WString>* out) override;

private:
    const std::optional<WString> m_friendlyName;
    const std::optional<WString> m_manufacturer;
    const std::optional<WString> m_presentationUrl;
    const std::optional<WString> m_udn;
    const WString m_location;
    const std::string m_host;
    const std::string m_searchLocal;
    const std::shared_ptr<IUPnPServices> m_services;
};

}  // namespace platform::upnp

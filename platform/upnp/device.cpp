/*
 * Turns one parsed device description into an object that hands out its values through getters.
 * The constructor converts the description's texts to wide strings once and builds a service
 * object for each described service; after that the members are constant, so getters need no lock.
 * Apart from the local address, the device getters go through CopyOut and share its null check.
 * The local address is worked out anew on each call, since the route toward the device can change
 * during the object's life.
 */
#include "platform/upnp/device.h"

#include "platform/net/sockets.h"
#include "platform/upnp/service.h"

namespace platform::upnp {

namespace {

std::optional<WString> WidenOptional(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    return Widen(*text);
}

// Keeps the services in description order, one entry for each, without merging equal ids.
std::shared_ptr<IUPnPServices> MakeServices(const DeviceInfo& info, const std::string& host,
                                            const std::shared_ptr<const UpnpNetworkOptions>& options) {
    std::vector<std::pair<WString, std::shared_ptr<IUPnPService>>> services;
    for (const ServiceInfo& service : info.services) {
        services.emplace_back(Widen(service.serviceId),
                              std::make_shared<CUpnpService>(service, host, options));
    }
    return std::make_shared<CUpnpServices>(std::move(services));
}

// An absent optional is copied like any other value, so a device without a manufacturer gives S_OK
// and an empty result; callers have to test the value as well as the HRESULT.
template <typename T>
HRESULT CopyOut(const T& value, T* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = value;
    return S_OK;
}

}  // namespace

HRESULT CUpnpServices::get_Item(const WString& serviceId, std::shared_ptr<IUPnPService>* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    // A linear scan: when two services carry the same id, the first one listed is returned.
    for (const auto& [id, service] : m_services) {
        if (id == serviceId) {
            *out = service;
            return S_OK;
        }
    }
    // An unknown id clears the output, so a caller that reuses one pointer does not keep the
    // service of an earlier lookup.
    out->reset();
    return E_INVALIDARG;
}

CUpnpDevice::CUpnpDevice(const DeviceInfo& info, const std::string& location, const std::string& host,
                         const std::string& searchLocal, const std::shared_ptr<const UpnpNetworkOptions>& options)
    : m_friendlyName(WidenOptional(info.friendlyName)),
      m_manufacturer(WidenOptional(info.manufacturer)),
      m_presentationUrl(WidenOptional(info.presentationUrl)),
      m_udn(WidenOptional(info.udn)),
      m_location(Widen(location)),
      m_host(host),
      m_searchLocal(searchLocal),
      m_services(MakeServices(info, host, options)) {}

HRESULT CUpnpDevice::get_FriendlyName(std::optional<WString>* out) {
    return CopyOut(m_friendlyName, out);
}
HRESULT CUpnpDevice::get_ManufacturerName(std::optional<WString>* out) {
    return CopyOut(m_manufacturer, out);
}
HRESULT CUpnpDevice::get_PresentationURL(std::optional<WString>* out) {
    return CopyOut(m_presentationUrl, out);
}
HRESULT CUpnpDevice::get_UniqueDeviceName(std::optional<WString>* out) {
    return CopyOut(m_udn, out);
}
HRESULT CUpnpDevice::get_DescriptionURL(std::optional<WString>* out) {
    return CopyOut(std::optional<WString>(m_location), out);
}
HRESULT CUpnpDevice::get_Services(std::shared_ptr<IUPnPServices>* out) {
    return CopyOut(m_services, out);
}
HRESULT CUpnpDevice::get_NetworkAddress(std::optional<WString>* out) {
    return CopyOut(std::optional<WString>(Widen(m_host)), out);
}
HRESULT CUpnpDevice::get_LocalAddress(std::optional<WString>* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    std::string local;
    if (LocalAddressToward(m_host, &local)) {
        *out = Widen(local);
        return S_OK;
    }
    // With no route to ask, the address that received the search answer is the next best, as the
    // device could reach it then.
    if (!m_searchLocal.empty()) {
        *out = Widen(m_searchLocal);
        return S_OK;
    }
    out->reset();
    return E_FAIL;
}

}  // namespace platform::upnp

/*
 * Runs one device search on the calling thread, from the network to the finished collection.
 * Fetched descriptions are parsed one after another, and their devices pass a count limit, a type
 * filter and a duplicate filter before being wrapped as objects that share the finder's options.
 */
#include "platform/upnp/device_finder.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/upnp/description_parser.h"
#include "platform/upnp/device.h"
#include "platform/upnp/device_collection.h"
#include "platform/upnp/ssdp_message.h"
#include "platform/upnp/ssdp_search.h"

namespace platform::upnp {

HRESULT CUpnpDeviceFinder::FindByType(const WString& deviceType, std::uint32_t /*flags*/,
                                      std::shared_ptr<IUPnPDevices>* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    // Cleared before the search, so a failed or cancelled one leaves no old collection behind.
    out->reset();
    const std::string type = Narrow(deviceType);
    std::vector<FetchedDescription> descriptions;
    const HRESULT hr = SearchAndFetch(*m_options, type, &descriptions, &m_cancel);
    if (Failed(hr)) {
        return hr;
    }
    DeviceList found;
    std::set<std::string> udns;
    std::vector<DeviceInfo> devices;
    for (const FetchedDescription& description : descriptions) {
        if (!ParseDeviceDescription(description.body, description.location, &devices)) {
            continue;  // not a description: that device is left out
        }
        for (const DeviceInfo& device : devices) {
            // This leaves only the inner loop; later descriptions are still parsed, but add
            // nothing.
            if (found.size() >= m_options->maxDevicesPerSearch) {
                break;
            }
            if (!TypeSatisfies(type, device.deviceType)) {
                continue;
            }
            // Tested after the type, so a device of another type does not use up a UDN. Devices
            // with a missing or empty UDN cannot be compared and are all kept.
            if (device.udn && !device.udn->empty() && !udns.insert(*device.udn).second) {
                continue;
            }
            found.push_back(std::make_shared<CUpnpDevice>(device, description.location, description.host,
                                                         description.local, m_options));
        }
    }
    *out = std::make_shared<CUpnpDevices>(std::move(found));
    return S_OK;
}

}  // namespace platform::upnp
